#include "vireton/tools/vurori/test_names.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <ostream>

#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "src/lib.rs:2:5" -> "src/lib.rs": the line and column move with every
// edit above them.
std::string_view without_position(std::string_view location) {
  for (int part = 0; part < 2; ++part) {
    const std::size_t colon = location.rfind(':');
    if (colon == std::string_view::npos || !all_digits(location.substr(colon + 1))) break;
    location = location.substr(0, colon);
  }
  return location;
}

// The N of "test result: FAILED. 1 passed; N failed; 0 ignored; ...".
std::optional<std::uint64_t> failed_count(std::string_view result) {
  while (!result.empty()) {
    const std::size_t semicolon = result.find(';');
    std::string_view part = utf8::trim_white_space(result.substr(0, semicolon));
    result = semicolon == std::string_view::npos ? std::string_view{}
                                                 : result.substr(semicolon + 1);
    if (!part.ends_with(" failed")) continue;
    part.remove_suffix(std::string_view(" failed").size());
    part = part.substr(part.rfind(' ') + 1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

bool is_failed_target(std::string_view line) {
  return line.starts_with("error: test failed, to rerun pass") ||
         line.starts_with("error: doctest failed, to rerun pass");
}

// A headline of rustc or cargo ("error[E0308]: mismatched types", "error:
// failed to load manifest ..."), not one of the lines that only sum up
// what the others said.
bool is_error_headline(std::string_view line) {
  if (!line.starts_with("error:") && !line.starts_with("error[")) return false;
  if (is_failed_target(line)) return false;
  if (line.starts_with("error: could not compile") || line.starts_with("error: aborting due to")) {
    return false;
  }
  // "error: 3 targets failed:", "error: 1 target failed:"
  const std::string_view rest = line.substr(std::string_view("error: ").size());
  const std::size_t space = rest.find(' ');
  if (space != std::string_view::npos && all_digits(rest.substr(0, space)) &&
      (rest.substr(space).starts_with(" target failed") ||
       rest.substr(space).starts_with(" targets failed"))) {
    return false;
  }
  return true;
}

// Each test target's run ends in a summary; a failing one's is preceded by
// the list of its failing tests, which is printed whatever the output
// format (the "test NAME ... FAILED" and "NAME --- FAILED" progress lines
// depend on it, and interleave with what tests print). Cargo says on its
// standard error which targets failed, so a target that crashed before its
// summary shows as one that is missing.
TestFailures parse_cargo_test_failures(std::string_view out, std::string_view err) {
  TestFailures f;
  f.complete = true;
  const std::vector<std::string_view> lines = split_lines_dropping_ends(out);
  std::size_t summaries = 0;
  std::optional<std::size_t> list;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "failures:") {
      list = i;
      continue;
    }
    if (!lines[i].starts_with("test result: FAILED.")) continue;
    ++summaries;
    std::size_t named = 0;
    for (std::size_t j = list ? *list + 1 : i; j < i && lines[j].starts_with("    "); ++j) {
      const std::string_view name = utf8::trim_white_space(lines[j]);
      if (name.empty()) break;
      f.tests.emplace_back(name);
      ++named;
    }
    const std::optional<std::uint64_t> failed = failed_count(lines[i]);
    if (!failed || *failed != named) f.complete = false;
    list.reset();
  }

  const std::vector<std::string_view> err_lines = split_lines_dropping_ends(err);
  std::size_t failed_targets = 0;
  for (std::size_t i = 0; i < err_lines.size(); ++i) {
    const std::string_view line = err_lines[i];
    if (is_failed_target(line)) ++failed_targets;
    if (!is_error_headline(line)) continue;
    std::string error(line);
    // rustc gives the primary location on the lines that follow:
    // "  --> src/lib.rs:2:5".
    for (std::size_t j = i + 1; j < err_lines.size() && !utf8::is_blank(err_lines[j]); ++j) {
      const std::string_view next = utf8::trim_white_space(err_lines[j]);
      if (next.starts_with("error") || next.starts_with("warning")) break;
      if (next.starts_with("--> ")) {
        error = std::string(without_position(next.substr(4))) + ": " + error;
        break;
      }
    }
    f.errors.push_back(std::move(error));
  }
  if (summaries != failed_targets || (summaries == 0 && f.errors.empty())) f.complete = false;
  return f;
}

// Each package's output is printed whole, its failing tests ("--- FAIL:
// NAME (0.00s)", indented for subtests) before its result line ("FAIL\tPKG\t
// 0.01s"), so names take the package of the result line that follows
// them. Build errors are on standard error, under a "# PKG" heading.
TestFailures parse_go_test_failures(std::string_view out, std::string_view err) {
  TestFailures f;
  f.complete = true;
  std::vector<std::string> names;
  // The package's test binary printed its own closing "FAIL", or stopped
  // at a panic in the test it names: either way nothing failed unnamed.
  bool ended = false;
  std::size_t unbuilt = 0;
  for (const std::string_view line : split_lines_dropping_ends(out)) {
    const std::string_view trimmed = utf8::trim_white_space_start(line);
    if (trimmed.starts_with("--- FAIL: ")) {
      std::string_view name = trimmed.substr(std::string_view("--- FAIL: ").size());
      if (const std::size_t time = name.rfind(" ("); time != std::string_view::npos) {
        name = name.substr(0, time);
      }
      names.emplace_back(name);
      ended = false;
      continue;
    }
    if (line == "FAIL") {
      ended = true;
      continue;
    }
    // testing recovers a test's panic to report the test, then panics on.
    if (line.starts_with("panic: ") && line.find(" [recovered") != std::string_view::npos &&
        !names.empty()) {
      ended = true;
      continue;
    }
    if (line.starts_with("FAIL\t")) {
      const std::string_view rest = line.substr(5);
      const std::string_view package = rest.substr(0, rest.find_first_of("\t "));
      if (rest.find(" [build failed]") != std::string_view::npos ||
          rest.find(" [setup failed]") != std::string_view::npos) {
        ++unbuilt;
      } else if (names.empty() || !ended) {
        f.complete = false;  // it exited early, crashed, or named nothing
      }
      for (const std::string& name : names) f.tests.push_back(std::string(package) + "." + name);
      names.clear();
      ended = false;
      continue;
    }
    if (line.starts_with("ok  \t") || line.starts_with("?   \t")) {
      names.clear();
      ended = false;
    }
  }
  // Without a result line there is no package to put them in.
  if (!names.empty()) f.complete = false;
  f.tests.insert(f.tests.end(), names.begin(), names.end());

  for (const std::string_view line : split_lines_dropping_ends(err)) {
    if (utf8::is_blank(line) || line.starts_with("# ")) continue;
    // "square/square_test.go:6:17: cannot use ..."
    const std::size_t go = line.find(".go:");
    if (go != std::string_view::npos) {
      const std::size_t colon = line.find(": ", go);
      if (colon != std::string_view::npos) {
        f.errors.push_back(std::string(without_position(line.substr(0, colon))) +
                           std::string(line.substr(colon)));
        continue;
      }
    }
    f.errors.emplace_back(utf8::trim_white_space(line));
  }
  if (unbuilt > 0 && f.errors.empty()) f.complete = false;
  if (f.tests.empty() && f.errors.empty()) f.complete = false;
  return f;
}

}  // namespace

TestFailures parse_test_failures(repo::TestOutput kind, std::string_view out,
                                 std::string_view err) {
  switch (kind) {
    case repo::TestOutput::cargo:
      return parse_cargo_test_failures(out, err);
    case repo::TestOutput::go:
      return parse_go_test_failures(out, err);
    case repo::TestOutput::none:
      break;
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const TestFailures& f) {
  os << "TestFailures{tests [";
  for (const std::string& t : f.tests) os << "\n  \"" << t << "\"";
  os << "], errors [";
  for (const std::string& e : f.errors) os << "\n  \"" << e << "\"";
  return os << "], complete " << f.complete << "}";
}

TestOutcomes parse_test_outcomes(repo::TestOutput kind, std::string_view out,
                                 std::string_view err) {
  TestOutcomes o;
  if (kind == repo::TestOutput::none) return o;
  const TestFailures f = parse_test_failures(kind, out, err);
  for (const std::string& t : f.tests) o.tests[t] = TestOutcome::failed;
  for (const std::string& e : f.errors) o.collection_errors.insert(e);
  return o;
}

std::string test_failure_key(std::string_view name) {
  // "src/lib.rs - area (line 3)"
  if (name.ends_with(")")) {
    const std::size_t open = name.rfind(" (line ");
    if (open != std::string_view::npos &&
        all_digits(name.substr(open + 7, name.size() - 1 - (open + 7)))) {
      return std::string(name.substr(0, open));
    }
  }
  return std::string(name);
}

}  // namespace vireton::tools
