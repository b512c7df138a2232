#include "vireton/tools/vurori/test_names.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include "vireton/base/ascii.h"
#include "vireton/base/json/cursor.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/diagnostics.h"
#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {
namespace {

// "src/lib.rs:2:5" -> "src/lib.rs": the line and column move with every
// edit above them.
std::string_view without_position(std::string_view location) {
  for (int part = 0; part < 2; ++part) {
    const std::size_t colon = location.rfind(':');
    if (colon == std::string_view::npos || !ascii::all_digits(location.substr(colon + 1))) break;
    location = location.substr(0, colon);
  }
  return location;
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
  if (space != std::string_view::npos && ascii::all_digits(rest.substr(0, space)) &&
      (rest.substr(space).starts_with(" target failed") ||
       rest.substr(space).starts_with(" targets failed"))) {
    return false;
  }
  return true;
}

// How bad an outcome is: of two reports of one test, the worse stands, so
// a line a test printed can never make another test's failure a pass.
int severity(TestOutcome outcome) {
  switch (outcome) {
    case TestOutcome::passed:
    case TestOutcome::xpassed:
      return 0;
    case TestOutcome::skipped:
    case TestOutcome::xfailed:
      return 1;
    case TestOutcome::failed:
    case TestOutcome::error:
      break;
  }
  return 2;
}

void record(TestOutcomes& run, std::string id, TestOutcome outcome) {
  const auto [at, added] = run.tests.emplace(std::move(id), outcome);
  if (!added && severity(outcome) > severity(at->second)) at->second = outcome;
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
  if (!ascii::all_digits(s)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// "running 3 tests", "running 1 test": libtest's first line, printed before
// any test runs.
std::optional<std::uint64_t> announced_tests(std::string_view line) {
  if (!line.starts_with("running ")) return std::nullopt;
  line.remove_prefix(std::string_view("running ").size());
  if (line.ends_with(" tests")) {
    line.remove_suffix(std::string_view(" tests").size());
  } else if (line.ends_with(" test")) {
    line.remove_suffix(std::string_view(" test").size());
  } else {
    return std::nullopt;
  }
  return whole_number(line);
}

struct CargoSummary {
  bool ok = false;
  std::uint64_t failed = 0;
};

// "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0
// filtered out; finished in 0.00s": libtest's last line.
std::optional<CargoSummary> summary_of(std::string_view line) {
  CargoSummary s;
  if (line.starts_with("test result: ok. ")) {
    s.ok = true;
    line.remove_prefix(std::string_view("test result: ok. ").size());
  } else if (line.starts_with("test result: FAILED. ")) {
    line.remove_prefix(std::string_view("test result: FAILED. ").size());
  } else {
    return std::nullopt;
  }
  for (const std::string_view word : {" passed", " failed", " ignored", " measured"}) {
    const std::size_t end = line.find("; ");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = line.substr(0, end);
    if (!part.ends_with(word)) return std::nullopt;
    part.remove_suffix(word.size());
    const std::optional<std::uint64_t> n = whole_number(part);
    if (!n) return std::nullopt;
    if (word == " failed") s.failed = *n;
    line.remove_prefix(end + 2);
  }
  return s;
}

struct CargoResult {
  std::string name;
  TestOutcome outcome;
};

// "test tests::area ... ok", "test tests::slow ... ignored, needs the
// network", "test tests::boom - should panic ... FAILED". The name is kept
// as the list of failures names it, without " - should panic".
std::optional<CargoResult> result_of(std::string_view line) {
  if (!line.starts_with("test ")) return std::nullopt;
  line.remove_prefix(std::string_view("test ").size());
  std::optional<TestOutcome> outcome;
  std::string_view name;
  if (line.ends_with(" ... ok")) {
    outcome = TestOutcome::passed;
    name = line.substr(0, line.size() - std::string_view(" ... ok").size());
  } else if (line.ends_with(" ... FAILED")) {
    outcome = TestOutcome::failed;
    name = line.substr(0, line.size() - std::string_view(" ... FAILED").size());
  } else if (line.ends_with(" ... ignored")) {
    outcome = TestOutcome::skipped;
    name = line.substr(0, line.size() - std::string_view(" ... ignored").size());
  } else if (const std::size_t at = line.find(" ... ignored, "); at != std::string_view::npos) {
    outcome = TestOutcome::skipped;
    name = line.substr(0, at);
  } else {
    return std::nullopt;  // a benchmark's line, or one a test printed
  }
  if (name.ends_with(" - should panic")) {
    name.remove_suffix(std::string_view(" - should panic").size());
  }
  if (name.empty()) return std::nullopt;
  return CargoResult{std::string(name), *outcome};
}

// A doctest's name without the line it starts at ("src/lib.rs - area
// (line 3) - compile" -> "src/lib.rs - area - compile", 3); nothing for a
// name that is not a doctest's.
std::optional<std::pair<std::string, std::uint64_t>> doctest_base(std::string_view name) {
  std::size_t from = name.size();
  while (from > 0) {
    const std::size_t open = name.rfind(" (line ", from - 1);
    if (open == std::string_view::npos) break;
    const std::size_t digits = open + std::string_view(" (line ").size();
    const std::size_t close = name.find(')', digits);
    if (close != std::string_view::npos) {
      const std::optional<std::uint64_t> line = whole_number(name.substr(digits, close - digits));
      const std::string_view after = name.substr(close + 1);
      if (line && (after.empty() || after.starts_with(" - ")) &&
          name.substr(0, open + 1).find(" - ") != std::string_view::npos) {
        return std::pair{std::string(name.substr(0, open)) + std::string(after), *line};
      }
    }
    from = open;
  }
  return std::nullopt;
}

// One test target as cargo's status lines on standard error name it.
struct CargoTarget {
  std::string label;  // "geo src/lib.rs", "geo doctests"
  bool doc = false;
  // Its binary exited with a failure ("error: test failed, to rerun ...").
  bool failed = false;
  // ... abnormally: a signal, or an exit status other than a failed test's.
  bool abnormal = false;
};

// "geo-95acdaeb2d7fee5b" -> "geo": cargo's hash changes with the toolchain
// and the dependencies, the target does not.
std::string_view without_hash(std::string_view file) {
  const std::size_t dash = file.rfind('-');
  if (dash == std::string_view::npos || file.size() - dash - 1 != 16) return file;
  const std::string_view hash = file.substr(dash + 1);
  const bool hex = std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex ? file.substr(0, dash) : file;
}

// "unittests src/lib.rs (target/debug/deps/geo-95acdaeb2d7fee5b)" -> "geo
// src/lib.rs"; "tests/square.rs (/t/debug/deps/square-77c7e69ce1878303)" ->
// "square tests/square.rs".
std::string running_label(std::string_view rest) {
  if (rest.starts_with("unittests ")) rest.remove_prefix(std::string_view("unittests ").size());
  if (!rest.ends_with(")")) return std::string(rest);
  // The source comes first and ends in ".rs"; either path may hold " (".
  std::size_t split = std::string_view::npos;
  for (std::size_t at = rest.find(" ("); at != std::string_view::npos;
       at = rest.find(" (", at + 1)) {
    if (rest.substr(0, at).ends_with(".rs")) {
      split = at;
      break;
    }
  }
  if (split == std::string_view::npos) split = rest.rfind(" (");
  if (split == std::string_view::npos) return std::string(rest);
  const std::string_view source = rest.substr(0, split);
  const std::string_view exe = rest.substr(split + 2, rest.size() - split - 3);
  const std::size_t slash = exe.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  return std::string(without_hash(file)) + " " + std::string(source);
}

struct CargoStatus {
  std::vector<CargoTarget> targets;
  std::set<std::string> build_errors;
};

// Cargo's standard error: its build errors, then one status line for each
// test target it runs, followed by what it says of how the target's
// binary ended.
CargoStatus read_cargo_status(std::string_view err) {
  CargoStatus status;
  const std::vector<std::string_view> lines = split_lines_dropping_ends(err);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("     Running ")) {
      status.targets.push_back(
          {running_label(line.substr(std::string_view("     Running ").size())), false});
      continue;
    }
    if (line.starts_with("   Doc-tests ")) {
      status.targets.push_back(
          {std::string(line.substr(std::string_view("   Doc-tests ").size())) + " doctests",
           true});
      continue;
    }
    const std::string_view trimmed = utf8::trim_white_space(line);
    if (!status.targets.empty()) {
      // What a test writes to its standard error lands here too, so only
      // the target it belongs to can be marked by it.
      if (is_failed_target(trimmed)) status.targets.back().failed = true;
      if (trimmed.starts_with("process didn't exit successfully: ")) {
        status.targets.back().failed = true;
        status.targets.back().abnormal = true;
      }
      continue;
    }
    // Nothing ran: the build failed.
    if (!is_error_headline(line)) continue;
    std::string error(line);
    for (std::size_t j = i + 1; j < lines.size() && !utf8::is_blank(lines[j]); ++j) {
      const std::string_view next = utf8::trim_white_space(lines[j]);
      if (next.starts_with("error") || next.starts_with("warning")) break;
      if (next.starts_with("--> ")) {
        error = std::string(without_position(next.substr(4))) + ": " + error;
        break;
      }
    }
    status.build_errors.insert(utf8::escape_invalid(error));
  }
  // Two targets that read the same (tests/it.rs of two crates) are told
  // apart by the order cargo runs them in.
  std::map<std::string, int> seen;
  for (CargoTarget& t : status.targets) {
    const int n = ++seen[t.label];
    if (n > 1) t.label += " (" + std::to_string(n) + ")";
    t.label = utf8::escape_invalid(t.label);
  }
  return status;
}

// What one test binary printed on standard output: a run of libtest from
// "running N tests" to its "test result:", or text of a harness of its own
// (a `harness = false` target) between two such runs.
struct CargoUnit {
  bool foreign = false;
  std::uint64_t announced = 0;
  std::vector<CargoResult> results;
  std::optional<CargoSummary> summary;
  // Its summary was not found where libtest puts it, after the list of
  // exactly the tests that failed: a test printed lines that looked like
  // libtest's own.
  bool irregular = false;
  // rustdoc's "all doctests ran in ..." follows: the doctests of one crate
  // end here.
  bool doctests_end = false;
  bool doctest_names = false;
  bool other_names = false;
};

std::vector<std::string> failed_names(const CargoUnit& unit) {
  std::vector<std::string> names;
  for (const CargoResult& r : unit.results) {
    if (r.outcome == TestOutcome::failed) names.push_back(r.name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Reads the runs of libtest in cargo's standard output. A test's own
// output is captured and shown only under "failures:" when it failed, so
// what follows that line up to the summary is skipped: the summary is the
// one that follows the list of exactly the unit's failing tests.
std::vector<CargoUnit> read_cargo_units(const std::vector<std::string_view>& lines) {
  std::vector<std::size_t> summaries;
  // The list of failures before each summary -> where such summaries are.
  std::map<std::vector<std::string>, std::vector<std::size_t>> ends;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (!summary_of(lines[j])) continue;
    summaries.push_back(j);
    if (j < 2 || !lines[j - 1].empty()) continue;
    std::size_t k = j - 1;
    std::vector<std::string> listed;
    while (k > 0 && lines[k - 1].starts_with("    ")) {
      --k;
      listed.emplace_back(lines[k].substr(4));
    }
    if (k == 0 || lines[k - 1] != "failures:") continue;
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    ends[std::move(listed)].push_back(j);
  }
  auto next_after = [](const std::vector<std::size_t>& at, std::size_t i) {
    const auto found = std::upper_bound(at.begin(), at.end(), i);
    return found == at.end() ? std::nullopt : std::optional<std::size_t>(*found);
  };

  std::vector<CargoUnit> units;
  bool in_run = false;
  bool in_text = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (const std::optional<std::uint64_t> n = announced_tests(line)) {
      // A run still open here never got to its summary: its binary died.
      units.emplace_back().announced = *n;
      in_run = true;
      in_text = false;
      continue;
    }
    if (!in_run) {
      if (utf8::is_blank(line)) continue;
      if (line.starts_with("all doctests ran in ") && !in_text && !units.empty() &&
          !units.back().foreign) {
        units.back().doctests_end = true;
        continue;
      }
      if (!in_text) units.emplace_back().foreign = true;
      in_text = true;
      continue;
    }
    CargoUnit& unit = units.back();
    if (std::optional<CargoResult> r = result_of(line)) {
      (doctest_base(r->name) ? unit.doctest_names : unit.other_names) = true;
      unit.results.push_back(std::move(*r));
      continue;
    }
    if (std::optional<CargoSummary> s = summary_of(line)) {
      unit.summary = s;
      in_run = false;
      continue;
    }
    if (line != "failures:") continue;
    const std::vector<std::string> failed = failed_names(unit);
    if (failed.empty()) continue;  // libtest lists failures only when there are some
    std::optional<std::size_t> end;
    if (const auto listed = ends.find(failed); listed != ends.end()) {
      end = next_after(listed->second, i);
    }
    if (!end) {
      unit.irregular = true;
      end = next_after(summaries, i);
    }
    in_run = false;
    if (!end) {
      i = lines.size();
      break;
    }
    unit.summary = summary_of(lines[*end]);
    i = *end;
  }
  return units;
}

constexpr int kImpossible = std::numeric_limits<int>::max() / 4;

// Fits the units of standard output to the targets of standard error. The
// two streams are read apart, so which run is whose follows from their
// order alone: each target takes the units after the previous one's. The
// fit that needs the fewest irregular targets (a target with no output, a
// target whose tests printed lines that split its run) wins; a target that
// fits two ways among the best is left without outcomes.
class CargoFit {
 public:
  CargoFit(const std::vector<CargoTarget>& targets, const std::vector<CargoUnit>& units)
      : targets_(targets), units_(units) {
    unfit_for_binary_.assign(units.size() + 1, 0);
    for (std::size_t u = 0; u < units.size(); ++u) {
      const CargoUnit& unit = units[u];
      const bool unfit = unit.doctests_end || (unit.doctest_names && !unit.other_names);
      unfit_for_binary_[u + 1] = unfit_for_binary_[u] + (unfit ? 1 : 0);
    }
    const std::size_t surplus = units.size() > targets.size() ? units.size() - targets.size() : 0;
    longest_ = surplus + 2;
  }

  // For each target, the units it takes [first, end), or nothing when the
  // output does not tell.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> fit() const {
    const std::size_t t_count = targets_.size();
    const std::size_t u_count = units_.size();
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> runs(t_count);
    // Far more runs than targets: a test printed run after run, and no fit
    // is worth looking for.
    if (u_count > t_count + 64) return runs;
    const auto at = [u_count](std::size_t t, std::size_t u) { return t * (u_count + 1) + u; };
    std::vector<int> ahead((t_count + 1) * (u_count + 1), kImpossible);
    std::vector<int> behind((t_count + 1) * (u_count + 1), kImpossible);
    if (ahead.empty() || behind.empty()) return runs;  // never: both hold (0, 0)
    ahead[at(0, 0)] = 0;
    for (std::size_t t = 0; t < t_count; ++t) {
      for (std::size_t a = 0; a <= u_count; ++a) {
        if (ahead[at(t, a)] >= kImpossible) continue;
        for (std::size_t len = 0; len <= longest(t) && a + len <= u_count; ++len) {
          const int c = cost(t, a, len);
          if (c >= kImpossible) continue;
          int& next = ahead[at(t + 1, a + len)];
          next = std::min(next, ahead[at(t, a)] + c);
        }
      }
    }
    behind[at(t_count, u_count)] = 0;
    for (std::size_t t = t_count; t-- > 0;) {
      for (std::size_t a = 0; a <= u_count; ++a) {
        for (std::size_t len = 0; len <= longest(t) && a + len <= u_count; ++len) {
          const int rest = behind[at(t + 1, a + len)];
          if (rest >= kImpossible) continue;
          const int c = cost(t, a, len);
          if (c >= kImpossible) continue;
          behind[at(t, a)] = std::min(behind[at(t, a)], c + rest);
        }
      }
    }
    const int best = ahead[at(t_count, u_count)];
    if (best >= kImpossible) return runs;
    for (std::size_t t = 0; t < t_count; ++t) {
      int ways = 0;
      std::pair<std::size_t, std::size_t> run;
      for (std::size_t a = 0; a <= u_count && ways < 2; ++a) {
        if (ahead[at(t, a)] >= kImpossible) continue;
        for (std::size_t len = 0; len <= longest(t) && a + len <= u_count; ++len) {
          const int rest = behind[at(t + 1, a + len)];
          const int c = cost(t, a, len);
          if (rest >= kImpossible || c >= kImpossible || ahead[at(t, a)] + c + rest != best) {
            continue;
          }
          ++ways;
          run = {a, a + len};
        }
      }
      if (ways == 1) runs[t] = run;
    }
    return runs;
  }

 private:
  std::size_t longest(std::size_t t) const { return targets_[t].doc ? 2 : longest_; }

  // Whether the way the units ended agrees with what cargo said of the
  // target's binary.
  bool agrees(const CargoTarget& target, const CargoUnit& last) const {
    if (last.foreign || !last.summary) return true;
    if (!last.summary->ok) return target.failed;
    return !target.failed || target.abnormal;
  }

  int cost(std::size_t t, std::size_t a, std::size_t len) const {
    const CargoTarget& target = targets_[t];
    if (len == 0) return 1;
    if (target.doc) {
      // One run of libtest, or rustdoc's merged doctests and then those
      // that run on their own, before "all doctests ran in".
      for (std::size_t u = a; u < a + len; ++u) {
        if (units_[u].foreign || units_[u].other_names) return kImpossible;
      }
      if (len == 2 && (units_[a].doctests_end || !units_[a + 1].doctests_end)) {
        return kImpossible;
      }
      const bool failed = std::any_of(units_.begin() + a, units_.begin() + a + len,
                                      [](const CargoUnit& u) {
                                        return u.summary && !u.summary->ok;
                                      });
      const bool ended = std::all_of(units_.begin() + a, units_.begin() + a + len,
                                     [](const CargoUnit& u) { return u.summary.has_value(); });
      if (failed && !target.failed) return kImpossible;
      if (ended && !failed && target.failed && !target.abnormal) return kImpossible;
      return 0;
    }
    if (unfit_for_binary_[a + len] != unfit_for_binary_[a]) return kImpossible;
    if (!agrees(target, units_[a + len - 1])) return kImpossible;
    return static_cast<int>(len) - 1;
  }

  const std::vector<CargoTarget>& targets_;
  const std::vector<CargoUnit>& units_;
  std::vector<std::size_t> unfit_for_binary_;
  std::size_t longest_ = 2;
};

// Whether the target's units show a binary that did not get to the end of
// its tests, failed without a failing test, or whose tests printed what
// reads as its own reports.
bool cut_short(const CargoTarget& target, const std::vector<CargoUnit>& units, std::size_t first,
               std::size_t end) {
  if (target.abnormal) return true;
  if (first == end) return target.failed;
  bool any_failed = false;
  for (std::size_t u = first; u < end; ++u) {
    const CargoUnit& unit = units[u];
    if (unit.foreign) continue;  // a harness of its own: only its exit tells
    if (!unit.summary || unit.irregular) return true;
    std::set<std::string_view> names;
    std::uint64_t failed = 0;
    for (const CargoResult& r : unit.results) {
      names.insert(r.name);
      if (r.outcome == TestOutcome::failed) {
        ++failed;
        any_failed = true;
      }
    }
    // Fewer names than announced: some test never got its line. More: a
    // test wrote lines that read like results, and what the target says of
    // its tests cannot be told from what they printed.
    if (names.size() != unit.announced || failed < unit.summary->failed) return true;
  }
  return target.failed && !any_failed;
}

void record_cargo_target(TestOutcomes& run, const CargoTarget& target,
                         const std::vector<CargoUnit>& units, std::size_t first,
                         std::size_t end) {
  if (!target.doc) {
    for (std::size_t u = first; u < end; ++u) {
      for (const CargoResult& r : units[u].results) {
        record(run, target.label + "::" + utf8::escape_invalid(r.name), r.outcome);
      }
    }
    return;
  }
  // Doctests that read the same without their line are numbered in line
  // order.
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> by_base;
  for (std::size_t u = first; u < end; ++u) {
    for (const CargoResult& r : units[u].results) {
      const auto base = doctest_base(r.name);
      auto& same = by_base[base ? base->first : r.name];
      const std::pair<std::uint64_t, std::string> entry{base ? base->second : 0, r.name};
      if (std::find(same.begin(), same.end(), entry) == same.end()) same.push_back(entry);
    }
  }
  std::map<std::string, std::string> ids;
  for (auto& [base, same] : by_base) {
    std::sort(same.begin(), same.end());
    for (std::size_t k = 0; k < same.size(); ++k) {
      std::string id = target.label + "::" + utf8::escape_invalid(base);
      if (k > 0) id += " (" + std::to_string(k + 1) + ")";
      ids[same[k].second] = std::move(id);
    }
  }
  for (std::size_t u = first; u < end; ++u) {
    for (const CargoResult& r : units[u].results) record(run, ids.at(r.name), r.outcome);
  }
}

// "FAIL\texample.com/geo [build failed]": the go command's own line for a
// package whose test binary could not be built, never inside a record.
std::optional<std::string_view> unbuilt_package(std::string_view line) {
  if (!line.starts_with("FAIL\t")) return std::nullopt;
  line.remove_prefix(5);
  for (const std::string_view why : {" [build failed]", " [setup failed]"}) {
    if (line.ends_with(why)) return line.substr(0, line.size() - why.size());
  }
  return std::nullopt;
}

struct GoPackage {
  // Tests that started and have not ended yet.
  std::set<std::string> open;
  bool any_failed = false;
  // The test binary's last line was its own "FAIL", printed once every
  // test had ended; a binary that died (a panic, an exit) has none.
  bool closed = false;
  // The package's own "pass", "fail" or "skip".
  std::string result;
};

// The go command's own line after a package's run ("FAIL\tpkg\t0.01s").
bool go_command_line(std::string_view output) {
  return output.starts_with("FAIL\t") || output.starts_with("ok  \t") ||
         output.starts_with("exit status ");
}

// A record of `go test -json` as far as it is read: the members it needs,
// where they are strings.
struct GoRecord {
  std::optional<std::string> action;
  std::optional<std::string> package;
  std::optional<std::string> test;
  std::optional<std::string> output;
};

// The record on the line, read straight from its text; nothing when the
// line is not a JSON object (a record cut off at the end of a stopped run)
// or names one of the members twice.
std::optional<GoRecord> read_go_record(std::string_view line) {
  GoRecord r;
  try {
    vireton::json::Cursor c(line);
    c.begin_object();
    std::string_view name;
    while (c.next_member(name)) {
      std::optional<std::string>* member = name == "Action"    ? &r.action
                                           : name == "Package" ? &r.package
                                           : name == "Test"    ? &r.test
                                           : name == "Output"  ? &r.output
                                                               : nullptr;
      if (member == nullptr || c.peek() != vireton::json::Kind::string) {
        if (member != nullptr && member->has_value()) return std::nullopt;
        c.skip();
        continue;
      }
      if (member->has_value()) return std::nullopt;
      c.string(member->emplace());
    }
    c.finish();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

// What the go command says on standard error that is no error of the
// tests: its notes, and the modules it fetched, which one run may and the
// next need not.
bool go_command_note(std::string_view line) {
  for (const std::string_view note :
       {"go: warning: ", "go: downloading ", "go: extracting ", "go: finding "}) {
    if (line.starts_with(note)) return true;
  }
  return false;
}

// Where the output of a package's build on the go command's standard
// error ends: at the next package's heading or a line of the go command's
// own.
bool ends_build_output(std::string_view line) {
  return line.starts_with("# ") || unbuilt_package(line) || go_command_note(line) ||
         line.starts_with("package ");
}

// What a C compiler prints around its warnings and errors: where they are
// ("cg.go: In function 'leak':", "In file included from x.h:1,") and the
// source line with its marks ("    4 | static int* leak()", "      |   ^~").
bool compiler_context_line(std::string_view line) {
  const std::string_view t = utf8::trim_white_space(line);
  std::size_t digits = 0;
  while (digits < t.size() && ascii::is_digit(t[digits])) ++digits;
  if (t.substr(digits).starts_with(" |") || t.substr(digits).starts_with("|")) return true;
  return t.find(": In function ") != std::string_view::npos ||
         t.find(": In member function ") != std::string_view::npos ||
         t.ends_with(": At top level:") || t.starts_with("In file included from ") ||
         (t.starts_with("from ") && (t.ends_with(",") || t.ends_with(":")));
}

// A warning or note of a compiler, or what it prints around one: never an
// error of the build.
bool build_remark_line(std::string_view line) {
  if (compiler_context_line(line)) return true;
  const std::vector<VerifierDiagnostic> read = parse_diagnostic_lines(line);
  return !read.empty() && !read.front().is_error();
}

// A line of a package's build output that says its build failed: an error
// of a file, or any other line that names an error ("collect2: error: ld
// returned 1 exit status").
bool build_error_line(std::string_view line) {
  if (utf8::is_blank(line) || build_remark_line(line)) return false;
  if (!parse_diagnostic_lines(line).empty()) return true;
  return line.find("error") != std::string_view::npos;
}

// What the readers may keep of a run's records, about as much as a stream
// of it may hold when captured whole.
constexpr std::size_t kMaxKept = kSandboxOutputLimit;
// Far longer than any line the readers need: go splits a test's output
// into records of about a kilobyte, and libtest's lines are as long as a
// test's name. A longer line is text a test printed.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// What both readers share: the excerpt of the text, and the count of what
// they keep.
class RecordReader : public TestOutputReader {
 public:
  std::string shown() const override { return shown_.text(); }

 protected:
  // Counts what is kept; past the bound the run is cut off.
  bool keep_bytes(std::size_t bytes) {
    kept_ += bytes;
    if (kept_ <= kMaxKept) return true;
    cut();
    return false;
  }
  void release(std::size_t bytes) { kept_ -= std::min(kept_, bytes); }

  TextExcerpt shown_;

 private:
  std::size_t kept_ = 0;
};

// go's records, one a line, read as they arrive: what the text of the run
// holds is kept only as an excerpt.
class GoTestReader final : public RecordReader {
 public:
  std::optional<TestOutcomes> outcomes(std::string_view err) override;

 protected:
  void line(std::string_view line) override;
  void over_long(std::string_view start) override {
    shown_.append(start);
    shown_.append("\n");
  }

 private:
  TestOutcomes run_;
  std::map<std::string, GoPackage> packages_;
  std::set<std::string> unbuilt_;
};

void GoTestReader::line(std::string_view line) {
  const auto show = [this](std::string_view text) {
    shown_.append(text);
    shown_.append("\n");
  };
  if (!line.starts_with('{')) {
    if (const auto package = unbuilt_package(line); package && keep_bytes(package->size())) {
      unbuilt_.emplace(*package);
    }
    show(line);
    return;
  }
  const std::optional<GoRecord> event = read_go_record(line);
  if (!event) {
    show(line);  // cut off at the end of a run that was stopped
    return;
  }
  const std::optional<std::string>& action = event->action;
  const std::optional<std::string>& output = event->output;
  if (action && *action == "output" && output) shown_.append(*output);
  if (!action || !event->package || event->package->empty()) return;
  const std::string package = utf8::escape_invalid(*event->package);
  auto found = packages_.find(package);
  if (found == packages_.end()) {
    if (!keep_bytes(package.size() + sizeof(GoPackage))) return;
    found = packages_.emplace(package, GoPackage{}).first;
  }
  GoPackage& p = found->second;
  const std::optional<std::string>& test = event->test;
  const bool ends = *action == "pass" || *action == "fail" || *action == "skip";
  if (!test || test->empty()) {
    if (ends) p.result = *action;
    if (*action == "output") {
      const std::string_view text = output ? std::string_view(*output) : std::string_view();
      if (text == "FAIL\n") {
        p.closed = true;
      } else if (!go_command_line(text)) {
        p.closed = false;
      }
    }
    return;
  }
  p.closed = false;
  std::string name = utf8::escape_invalid(*test);
  if (!ends) {
    if (*action != "bench" && !p.open.contains(name) && keep_bytes(name.size())) {
      p.open.insert(std::move(name));
    }
    return;
  }
  if (p.open.erase(name) > 0) release(name.size());
  const TestOutcome outcome = *action == "pass"   ? TestOutcome::passed
                              : *action == "fail" ? TestOutcome::failed
                                                  : TestOutcome::skipped;
  if (outcome == TestOutcome::failed) p.any_failed = true;
  std::string id = package + "." + name;
  if (!run_.tests.contains(id) && !keep_bytes(id.size())) return;
  record(run_, std::move(id), outcome);
}

std::optional<TestOutcomes> GoTestReader::outcomes(std::string_view err) {
  TestOutcomes run = run_;
  for (const auto& [package, p] : packages_) {
    if (p.result == "pass" || p.result == "skip") continue;
    // No result at all (the go command was stopped), a test that never
    // ended, a failure without a failing test, or no closing "FAIL" of
    // the binary's own (it died).
    if (p.result.empty() || !p.open.empty() || !p.any_failed || !p.closed) {
      run.crashed.insert(package);
      // What it had started and never saw end, it counted.
      for (const std::string& name : p.open) run.unfinished.insert(package + "." + name);
    }
  }

  // The test binaries' output all goes into the records: the go command
  // writes nothing else there but what kept it from building or running
  // tests, a package's own ("# example.com/geo/square" and its errors, a
  // package without tests that does not build included, which has no
  // record) or the module's, and its notes. What a package that built
  // printed there (cgo's C compiler's warnings) is no error.
  std::set<std::string> unbuilt = unbuilt_;
  const std::vector<std::string_view> err_lines = split_lines_dropping_ends(err);
  for (const std::string_view line : err_lines) {
    if (const auto package = unbuilt_package(line)) unbuilt.emplace(*package);
  }
  std::vector<bool> passed_over(err_lines.size(), false);
  for (std::size_t i = 0; i < err_lines.size(); ++i) {
    if (!err_lines[i].starts_with("# ")) continue;
    std::size_t end = i + 1;
    while (end < err_lines.size() && !ends_build_output(err_lines[end])) ++end;
    std::string_view package = err_lines[i].substr(2);
    package = package.substr(0, package.find(' '));
    bool failed = unbuilt.contains(std::string(package));
    for (std::size_t k = i + 1; k < end && !failed; ++k) failed = build_error_line(err_lines[k]);
    for (std::size_t k = i + 1; k < end; ++k) {
      passed_over[k] = !failed || build_remark_line(err_lines[k]);
    }
    i = end - 1;
  }
  for (std::size_t i = 0; i < err_lines.size(); ++i) {
    const std::string_view line = err_lines[i];
    if (passed_over[i] || utf8::is_blank(line) || line.starts_with("# ") || unbuilt_package(line) ||
        go_command_note(line)) {
      continue;
    }
    // A package that did not load ("package example.com/geo"), its errors
    // indented under it, read as the go build tier reads them.
    if (const std::size_t end = go_package_error_end(err_lines, i); end > i) {
      const std::string_view block(line.data(), err_lines[end - 1].data() +
                                                    err_lines[end - 1].size() - line.data());
      for (const VerifierDiagnostic& d : parse_diagnostic_lines(block)) {
        run.collection_errors.insert(
            utf8::escape_invalid(d.file ? *d.file + ": " + d.message : d.message));
      }
      i = end - 1;
      continue;
    }
    std::string error;
    // "square/square_test.go:6:17: cannot use ..."
    if (const std::size_t go = line.find(".go:"); go != std::string_view::npos) {
      if (const std::size_t colon = line.find(": ", go); colon != std::string_view::npos) {
        std::string_view file = without_position(line.substr(0, colon));
        if (file.starts_with("./")) file.remove_prefix(2);
        error = std::string(file) + std::string(line.substr(colon));
      }
    }
    if (error.empty()) error = utf8::trim_white_space(line);
    run.collection_errors.insert(utf8::escape_invalid(error));
  }
  if (run.collection_errors.empty()) {
    for (const std::string& package : unbuilt) {
      run.collection_errors.insert(utf8::escape_invalid(package) + ": build failed");
    }
  }
  return run;
}

// libtest's lines that the reading of its runs goes by; the others count
// only as text, blank or not.
bool cargo_structure(std::string_view line) {
  return announced_tests(line) || result_of(line) || summary_of(line) || line == "failures:" ||
         line.starts_with("all doctests ran in ");
}

// Everything a test target's binaries print, read as it arrives. The
// lines of libtest's runs are kept as they are; of the text between them
// (what a test printed past the harness's capture, the output of failing
// tests, a harness of its own) only what read_cargo_units can tell apart
// is kept: whether any of it is not blank, and whether it ends with an
// empty line, which may close a list of failures. A list of failures
// ("failures:" and the names under it) is kept as it is.
class CargoTestReader final : public RecordReader {
 public:
  std::optional<TestOutcomes> outcomes(std::string_view err) override;

 protected:
  void line(std::string_view line) override;
  void over_long(std::string_view start) override {
    shown_.append(start);
    shown_.append("\n");
    in_list_ = false;
    ++text_lines_;
    text_printed_ = true;
    text_ends_empty_ = false;
  }

 private:
  void keep(std::string_view line) {
    if (!cut_off() && keep_bytes(line.size() + sizeof(std::string))) kept_.emplace_back(line);
  }

  // The text since the last line kept, as the few lines that read the same.
  void close_text() {
    if (text_lines_ == 0) return;
    if (text_printed_) keep("\x01");
    if (text_ends_empty_) {
      // What came before the empty line must not read as a list.
      if (text_lines_ > 1 && !text_printed_) keep(" ");
      keep("");
    }
    text_lines_ = 0;
    text_printed_ = false;
    text_ends_empty_ = false;
  }

  std::vector<std::string> kept_;
  // The last line kept was "failures:" or a name under it.
  bool in_list_ = false;
  std::size_t text_lines_ = 0;
  bool text_printed_ = false;
  bool text_ends_empty_ = false;
};

void CargoTestReader::line(std::string_view line) {
  shown_.append(line);
  shown_.append("\n");
  if (cargo_structure(line) || (in_list_ && line.starts_with("    "))) {
    close_text();
    keep(line);
    in_list_ = line == "failures:" || line.starts_with("    ");
    return;
  }
  in_list_ = false;
  ++text_lines_;
  if (!utf8::is_blank(line)) text_printed_ = true;
  text_ends_empty_ = line.empty();
}

TestOutcomes cargo_outcomes(const std::vector<std::string_view>& out_lines, std::string_view err) {
  TestOutcomes run;
  const CargoStatus status = read_cargo_status(err);
  run.collection_errors = status.build_errors;
  const std::vector<CargoUnit> units = read_cargo_units(out_lines);
  const CargoFit fit(status.targets, units);
  const auto runs = fit.fit();
  for (std::size_t t = 0; t < status.targets.size(); ++t) {
    const CargoTarget& target = status.targets[t];
    if (!runs[t]) {
      run.crashed.insert(target.label);
      continue;
    }
    const auto [first, end] = *runs[t];
    if (cut_short(target, units, first, end)) run.crashed.insert(target.label);
    record_cargo_target(run, target, units, first, end);
  }
  return run;
}

std::optional<TestOutcomes> CargoTestReader::outcomes(std::string_view err) {
  close_text();
  const std::vector<std::string_view> lines(kept_.begin(), kept_.end());
  return cargo_outcomes(lines, err);
}

// node's test runner's TAP (node 18 and 20 print the same form): "#
// Subtest: {name}" before each test, "ok {n} - {name}" or "not ok {n} -
// {name}" with " # SKIP" or " # TODO" after it when it ends, a YAML block
// under it ("  ---" to "  ..."), each subtest four spaces deeper, and at
// the end the summary ("# tests 7", "# pass 5", ...). What a test prints
// comes as "# " lines, which no reading takes for its own. A file whose
// run ended without reporting tests is a test at the top named by its
// path, its YAML holding the exit code or signal its run ended with.
class NodeTapReader final : public RecordReader {
 public:
  explicit NodeTapReader(std::string root) : root_(std::move(root)) {}
  std::optional<TestOutcomes> outcomes(std::string_view err) override;
  std::string shown() const override { return tap_ ? shown_.text() : utf8::decode_lossy(before_); }

 protected:
  void line(std::string_view line) override;
  void over_long(std::string_view start) override {
    shown_.append(start);
    shown_.append("\n");
    // What is not TAP is kept for a script without it, a line past a
    // megabyte as far as it goes: no finding is that long.
    if (!tap_ && keep_bytes(start.size() + 1)) {
      before_.append(start);
      before_.append("\n");
    }
  }

 private:
  struct Pending {
    std::string id;
    TestOutcome outcome;
    bool file = false;   // named by an absolute path
    bool ended = false;  // its YAML names an exit code or a signal
  };
  void settle();
  void add(std::string id, TestOutcome outcome);

  std::string root_;
  bool tap_ = false;
  std::string before_;
  // The names of the subtests open at each depth.
  std::vector<std::string> open_;
  // Inside a YAML block indented this far.
  std::optional<std::size_t> yaml_;
  // The last test at the top, until its YAML block has been read.
  std::optional<Pending> pending_;
  bool summary_ = false;
  TestOutcomes run_;
  std::map<std::string, std::uint64_t> seen_;
};

struct TapResult {
  bool ok = false;
  std::string_view name;
  std::string_view directive;  // "SKIP ...", "TODO ...", or empty
};

// "ok 2 - perimeter", "not ok 5 - todo # TODO", "ok 4 - skipped # SKIP
// not now". A "#" in a name is written "\#".
std::optional<TapResult> tap_result(std::string_view line) {
  TapResult r;
  if (line.starts_with("ok ")) {
    r.ok = true;
    line.remove_prefix(3);
  } else if (line.starts_with("not ok ")) {
    line.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::size_t digits = 0;
  while (digits < line.size() && ascii::is_digit(line[digits])) ++digits;
  if (digits == 0 || !line.substr(digits).starts_with(" - ")) return std::nullopt;
  line.remove_prefix(digits + 3);
  for (std::size_t at = line.find(" # "); at != std::string_view::npos;
       at = line.find(" # ", at + 1)) {
    const std::string_view directive = line.substr(at + 3);
    if (directive.starts_with("SKIP") || directive.starts_with("TODO") ||
        directive.starts_with("skip") || directive.starts_with("todo")) {
      r.directive = directive;
      line = line.substr(0, at);
      break;
    }
  }
  r.name = line;
  if (r.name.empty()) return std::nullopt;
  return r;
}

TestOutcome tap_outcome(const TapResult& r) {
  const bool skip = r.directive.starts_with("SKIP") || r.directive.starts_with("skip");
  const bool todo = r.directive.starts_with("TODO") || r.directive.starts_with("todo");
  if (skip) return TestOutcome::skipped;
  // A test marked as not done yet fails without failing the run.
  if (todo) return r.ok ? TestOutcome::xpassed : TestOutcome::xfailed;
  return r.ok ? TestOutcome::passed : TestOutcome::failed;
}

void NodeTapReader::add(std::string id, TestOutcome outcome) {
  // The name, counted once, and the id it is kept under.
  if (!keep_bytes(2 * id.size() + 16)) return;
  const std::uint64_t n = ++seen_[id];
  if (n > 1) id += " (" + std::to_string(n) + ")";
  record(run_, utf8::escape_invalid(id), outcome);
}

void NodeTapReader::settle() {
  if (!pending_) return;
  Pending p = std::move(*pending_);
  pending_.reset();
  if (!p.file) {
    add(std::move(p.id), p.outcome);
    return;
  }
  // A file's own line: its tests, when it reported any, have lines of
  // their own.
  if (p.outcome == TestOutcome::failed || p.ended) {
    if (keep_bytes(p.id.size())) run_.crashed.insert(utf8::escape_invalid(p.id));
  }
}

void NodeTapReader::line(std::string_view line) {
  shown_.append(line);
  shown_.append("\n");
  if (line == "TAP version 13" || line == "TAP version 14") {
    settle();
    tap_ = true;
    release(before_.size());
    before_.clear();
    before_.shrink_to_fit();
    open_.clear();
    yaml_.reset();
    return;
  }
  if (!tap_) {
    if (keep_bytes(line.size() + 1)) {
      before_.append(line);
      before_.append("\n");
    }
    return;
  }
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  const std::string_view text = line.substr(indent);
  if (yaml_) {
    if (indent == *yaml_ && text == "...") {
      yaml_.reset();
      settle();
    } else if (pending_ && indent == *yaml_ &&
               (text.starts_with("exitCode: ") || text.starts_with("signal: "))) {
      const std::string_view value = text.substr(text.find(' ') + 1);
      if (value != "~" && value != "null" && value != "0") pending_->ended = true;
    }
    return;
  }
  if (text == "---") {
    yaml_ = indent;
    return;
  }
  settle();
  if (text.starts_with("# Subtest: ")) {
    const std::size_t depth = indent / 4;
    open_.resize(std::min(open_.size(), depth));
    while (open_.size() < depth) open_.emplace_back();
    open_.emplace_back(text.substr(std::string_view("# Subtest: ").size()));
    return;
  }
  if (indent == 0 && text.starts_with("# tests ")) {
    summary_ = true;
    return;
  }
  const std::optional<TapResult> result = tap_result(text);
  if (!result) return;
  const std::size_t depth = indent / 4;
  std::string id;
  for (std::size_t k = 0; k < depth && k < open_.size(); ++k) {
    id += open_[k];
    id += " > ";
  }
  open_.resize(std::min(open_.size(), depth));
  std::string_view name = result->name;
  bool file = false;
  if (depth == 0 && name.starts_with('/')) {
    file = true;
    if (!root_.empty() && name.starts_with(root_) && name.size() > root_.size() &&
        name[root_.size()] == '/') {
      name.remove_prefix(root_.size() + 1);
    }
  }
  id += name;
  Pending p{std::move(id), tap_outcome(*result), file, false};
  if (depth > 0) {
    add(std::move(p.id), p.outcome);
  } else {
    pending_ = std::move(p);
  }
}

std::optional<TestOutcomes> NodeTapReader::outcomes(std::string_view) {
  settle();
  if (!tap_) return std::nullopt;
  TestOutcomes run = run_;
  // It never got to its summary: the runner itself was ended.
  if (!summary_) run.crashed.insert("node --test");
  return run;
}

}  // namespace

TestOutputReader::TestOutputReader() : LineStream(kMaxLine) {}

std::unique_ptr<TestOutputReader> test_output_reader(repo::TestOutput kind, std::string root) {
  switch (kind) {
    case repo::TestOutput::cargo:
      return std::make_unique<CargoTestReader>();
    case repo::TestOutput::go:
      return std::make_unique<GoTestReader>();
    case repo::TestOutput::node:
      return std::make_unique<NodeTapReader>(std::move(root));
    case repo::TestOutput::none:
      break;
  }
  return nullptr;
}

TestErrorReader::TestErrorReader(repo::TestOutput kind) : LineStream(kMaxLine), kind_(kind) {}

void TestErrorReader::line(std::string_view text) {
  shown_.append(text);
  shown_.append("\n");
  bool keep = true;
  if (kind_ == repo::TestOutput::cargo) {
    // Once its targets run, what cargo says of them is all that is read:
    // the rest is what their tests write.
    const std::string_view trimmed = utf8::trim_white_space(text);
    const bool status = text.starts_with("     Running ") || text.starts_with("   Doc-tests ");
    keep = !targets_started_ || status || is_failed_target(trimmed) ||
           trimmed.starts_with("process didn't exit successfully: ");
    targets_started_ = targets_started_ || status;
  }
  if (!keep || cut_off()) return;
  if (kept_.size() + text.size() + 1 > kMaxKept) {
    cut();
    return;
  }
  kept_.append(text);
  kept_.push_back('\n');
}

void TestErrorReader::over_long(std::string_view start) {
  shown_.append(start);
  shown_.append("\n");
  // A line cargo reads is never that long; go's are all read.
  if (kind_ != repo::TestOutput::cargo || !targets_started_) cut();
}

TestOutcomes parse_cargo_test_outcomes(std::string_view out, std::string_view err) {
  CargoTestReader reader;
  reader.take(out);
  reader.finish();
  return *reader.outcomes(err);
}

TestOutcomes parse_cargo_test_outcomes_whole(std::string_view out, std::string_view err) {
  return cargo_outcomes(split_lines_dropping_ends(out), err);
}

TestOutcomes parse_go_test_outcomes(std::string_view out, std::string_view err,
                                    std::string* shown) {
  GoTestReader reader;
  reader.take(out);
  reader.finish();
  if (shown != nullptr) *shown += reader.shown();
  return *reader.outcomes(err);
}

std::string go_test_text(std::string_view out) {
  GoTestReader reader;
  reader.take(out);
  reader.finish();
  return reader.shown();
}

std::optional<TestOutcomes> parse_node_test_outcomes(std::string_view out, std::string_view root) {
  NodeTapReader reader{std::string(root)};
  reader.take(out);
  reader.finish();
  return reader.outcomes({});
}

std::optional<TestOutcomes> parse_test_outcomes(repo::TestOutput kind, std::string_view out,
                                                std::string_view err, std::string_view root) {
  const std::unique_ptr<TestOutputReader> reader = test_output_reader(kind, std::string(root));
  if (!reader) return std::nullopt;
  reader->take(out);
  reader->finish();
  return reader->outcomes(err);
}

}  // namespace vireton::tools
