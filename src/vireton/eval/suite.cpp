/*
 * Turns the text of a case suite into checked EvalCase records, or throws an Error that names the
 * suite or the case. The JSON elements are first all read into RawCase records, and only then do
 * the per-case checks begin, so a malformed late element is reported before a bad value in an
 * early one. The duplicate-path and held-out checks both compare paths by the components that
 * case_path_components yields. The built-in suite takes the same route as a file, and the digest
 * covers the raw text, not the parsed cases.
 */
#include "vireton/eval/suite.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vireton/app/session.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/write.h"
#include "vireton/base/utf8.h"

namespace vireton::eval {

// The case file's binding: only this file reads the record.
inline const auto& json_binding(std::type_identity<RawCase>) {
  using R = RawCase;
  using json::Presence;
  // Static because the function returns a reference to it; an ordinary local would be gone before
  // the caller used it.
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct RawCase", .surplus = json::Surplus::fewer_in_array},
      json::member("id", &R::id), json::member("prompt", &R::prompt),
      json::member("files", &R::files), json::member("fail_to_pass", &R::fail_to_pass),
      json::member("pass_to_pass", &R::pass_to_pass, Presence::defaulted),
      json::member("held_out", &R::held_out, Presence::defaulted),
      json::member("held_out_pass", &R::held_out_pass, Presence::defaulted),
      json::member("kind", &R::kind, Presence::defaulted),
      json::member("tier", &R::tier, Presence::defaulted),
      json::member("note", &R::note, Presence::defaulted),
      json::member("expected_action", &R::expected_action, Presence::defaulted));
  return kBinding;
}

namespace {

// Suites are read whole; this only keeps a stray huge file from exhausting
// memory.
constexpr std::size_t kMaxSuiteBytes = std::size_t{1} << 30;

// Every value that `expected_action` may take. "edit" alone must come with a fail_to_pass node,
// and "clarify" alone is excused by case_verdict from halting as done.
constexpr std::string_view kActions[] = {"edit", "no_op", "clarify", "edit_preserve"};

// The match is exact, so "Edit" and an empty string are refused rather than turned into the
// default.
bool known_action(std::string_view action) {
  for (std::string_view a : kActions) {
    if (a == action) return true;
  }
  return false;
}

// No component holds a "/", so two equal results always mean equal component lists. That lets the
// joined text serve as the identity of a file.
std::string joined(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, "/"));
}

// The map keyed by normalised paths; a path that cannot be used, or two
// that name one file, end the load.
std::map<std::string, std::string> normalised_paths(const std::map<std::string, std::string>& in,
                                                    const std::string& label) {
  std::map<std::string, std::string> out;
  // Normalised path to the spelling in the case, kept so that the clash message can quote both
  // spellings.
  std::map<std::string, std::string> written_as;
  for (const auto& [path, text] : in) {
    const auto components = case_path_components(path);
    if (!components) {
      throw Error::format(
          "{}: unsafe case path {}: case paths must be relative and stay inside the case folder",
          label, json::quote(path));
    }
    std::string key = joined(*components);
    // "./a.py" and "a.py" both become "a.py". The first of them in map order is already recorded,
    // so the second ends the load instead of silently losing one of the two texts.
    if (auto seen = written_as.find(key); seen != written_as.end()) {
      throw Error::format("{}: case paths {} and {} name the same file", label,
                          json::quote(seen->second), json::quote(path));
    }
    written_as.emplace(key, path);
    // The key is moved here, so this has to stay after the line that copies it into `written_as`.
    out.emplace(std::move(key), text);
  }
  return out;
}

// The ids in the order first written. An id that pytest would read as an
// option is refused.
std::vector<std::string> checked_node_ids(const std::vector<std::string>& ids,
                                          const std::string& label) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (id.starts_with('-')) {
      throw Error::format("{}: node id {} may not start with \"-\"", label, json::quote(id));
    }
    // The set spots repeats while the vector keeps the order: b, a, b gives b, a. Repeats have to
    // go because case_verdict takes its totals from the sizes of these lists but its passed counts
    // from outcomes looked up by id.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace

// A doubled backslash before an n reaches the JSON parser as an escape and becomes a line feed in
// the Python file. With the `mean` given here the empty list divides by zero, so the fail_to_pass
// test fails at the start while the pass_to_pass one holds. Any edit, even to spacing, changes the
// suite digest.
const std::string_view kBuiltinSuiteText =
    "[\n"
    "  {\n"
    "    \"id\": \"mean-empty\",\n"
    "    \"prompt\": \"mean([]) should return 0 instead of raising\",\n"
    "    \"kind\": \"bugfix\",\n"
    "    \"tier\": \"core\",\n"
    "    \"files\": {\n"
    "      \"stats.py\": \"def mean(xs):\\n    return sum(xs) / len(xs)\\n\",\n"
    "      \"tests/test_stats.py\": \"from stats import mean\\n\\ndef test_mean_of_values():\\n"
    "    assert mean([2, 4]) == 3\\n\\ndef test_mean_of_empty_is_zero():\\n    assert mean([]) "
    "== 0\\n\"\n"
    "    },\n"
    "    \"fail_to_pass\": [\"tests/test_stats.py::test_mean_of_empty_is_zero\"],\n"
    "    \"pass_to_pass\": [\"tests/test_stats.py::test_mean_of_values\"]\n"
    "  }\n"
    "]\n";

// Works on the text alone and never touches the disk. "a/./b" gives a, b; "a//b" and "a/" are
// refused for their empty component, and "a/../b" is refused although it would stay inside the
// folder. A NUL is refused because system calls end a path there and would name a different file.
std::optional<std::vector<std::string>> case_path_components(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  // The exit test comes after the checks so that the last component is checked too. For "a/" the
  // second round starts at the end of the text, where substr is still valid and yields an empty
  // part.
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "..") return std::nullopt;
    if (part != ".") out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Reached by paths made only of "." components, which name the folder and no file.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> held_out_overlap(const std::map<std::string, std::string>& held_out,
                                          const std::map<std::string, std::string>& files) {
  std::set<std::string> visible;
  // Unusable paths are skipped on both sides here, not reported; parse_eval_suite_text has already
  // refused them through normalised_paths before it calls this.
  for (const auto& [path, text] : files) {
    if (auto c = case_path_components(path)) visible.insert(joined(*c));
  }
  std::vector<std::string> out;
  for (const auto& [path, text] : held_out) {
    const auto c = case_path_components(path);
    if (c && visible.contains(joined(*c))) out.push_back(path);
  }
  return out;
}

std::string suite_digest(std::string_view bytes) { return "sha1:" + sha1_hex(bytes); }

namespace {

// The JSON reader's words name neither the file nor the case: `where` goes
// in front ("suite.json: …", "suite.json[2]: …").
template <typename F>
auto reading(std::string_view where, F&& read) -> decltype(read()) {
  // The declared return type keeps a reference when `read` returns one; a plain auto would copy
  // the whole case array in parse_eval_suite_text. Only Error is caught, so other exceptions pass
  // through without the prefix.
  try {
    return read();
  } catch (const Error& e) {
    throw Error::format("{}: {}", where, e.alternate());
  }
}

// The index counts from zero: "[2]" is the third case.
std::string case_label(std::string_view name, std::size_t index) {
  return fmt::format("{}[{}]", name, index);
}

}  // namespace

std::vector<EvalCase> parse_eval_suite_text(std::string_view text, std::string_view name) {
  // The generic value keeps one member per name, the later one, and no
  // positions: errors about a case carry neither.
  const json::Value document =
      reading(name, [&] { return json::from_generic(json::to_generic(json::parse(text))); });
  // Points into `document`, as `elements` does below, so `document` must stay alive and unchanged
  // until the last element is read.
  const json::Value* list = nullptr;
  if (document.is_array()) {
    list = &document;
  } else if (document.is_object()) {
    list = document.find("cases");
  }
  if (list == nullptr) throw Error::format("{}: expected a list or {{cases: [...]}}", name);
  const json::Array& elements = reading(name, [&]() -> const json::Array& {
    return json::sequence_ref(*list);
  });
  std::vector<RawCase> raw;
  raw.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    raw.push_back(reading(case_label(name, i), [&] { return json::read<RawCase>(elements[i]); }));
  }
  // Both an empty list and an object with an empty `cases` end here.
  if (raw.empty()) throw Error::format("{}: expected a non-empty list of cases", name);

  std::vector<EvalCase> out;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    RawCase& c = raw[i];
    const std::string label = case_label(name, i);
    // Catches members that are present but empty, such as a prompt of "".
    if (c.id.empty() || c.prompt.empty() || c.files.empty()) {
      throw Error::format("{}: missing id, prompt, or files", label);
    }
    if (!known_action(c.expected_action)) {
      throw Error::format("{}: unknown expected_action {}", label, c.expected_action);
    }
    // The other actions may leave the list empty; case_verdict then compares 0 with 0 and the
    // group counts as met.
    if (c.expected_action == "edit" && c.fail_to_pass.empty()) {
      throw Error::format("{}: edit cases need at least one fail_to_pass node", label);
    }
    if (!c.held_out_pass.empty() && c.held_out.empty()) {
      throw Error::format("{}: `held_out_pass` without `held_out` files", label);
    }
    std::map<std::string, std::string> files = normalised_paths(c.files, label);
    std::map<std::string, std::string> held_out = normalised_paths(c.held_out, label);
    std::vector<std::string> fail_to_pass = checked_node_ids(c.fail_to_pass, label);
    std::vector<std::string> pass_to_pass = checked_node_ids(c.pass_to_pass, label);
    std::vector<std::string> held_out_pass = checked_node_ids(c.held_out_pass, label);
    // Takes the maps as written, not the normalised ones, so that the message shows the case's own
    // spelling.
    if (const auto clash = held_out_overlap(c.held_out, c.files); !clash.empty()) {
      throw Error::format("{}: `held_out` may not overwrite visible files: {}", label,
                          fmt::join(clash, ", "));
    }
    // Must come before the move of `c.id` below, which would leave nothing dependable to compare.
    if (!ids.insert(c.id).second) throw Error::format("{}: duplicate case id {}", name, c.id);
    // Empties the raw record, which is not read again. An empty `kind` or `tier` gets its default
    // here, so one written as "" is treated like one left out.
    out.push_back(EvalCase{.id = std::move(c.id),
                           .prompt = std::move(c.prompt),
                           .files = std::move(files),
                           .fail_to_pass = std::move(fail_to_pass),
                           .pass_to_pass = std::move(pass_to_pass),
                           .held_out = std::move(held_out),
                           .held_out_pass = std::move(held_out_pass),
                           .kind = c.kind.empty() ? "bugfix" : std::move(c.kind),
                           .tier = c.tier.empty() ? "core" : std::move(c.tier),
                           .note = std::move(c.note),
                           .expected_action = std::move(c.expected_action)});
  }
  return out;
}

namespace {

// Returns the bytes unaltered, since load_eval_suite also hashes them.
std::string read_suite_bytes(const std::filesystem::path& path) {
  // The read names the file itself.
  std::string bytes = fs::read_whole_file(path, kMaxSuiteBytes);
  if (!utf8::is_valid(bytes)) {
    throw Error("stream did not contain valid UTF-8")
        .context(fmt::format("reading {}", app::display_path(path)));
  }
  return bytes;
}

}  // namespace

std::vector<EvalCase> parse_eval_cases(const std::filesystem::path& path) {
  return parse_eval_suite_text(read_suite_bytes(path), app::display_path(path));
}

std::vector<EvalCase> load_builtin_eval_suite() {
  return parse_eval_suite_text(kBuiltinSuiteText, "bundled core");
}

// Does not go through parse_eval_cases, which drops the bytes. Hashing after a second read could
// describe a file that had changed since the cases were parsed.
LoadedSuite load_eval_suite(const std::optional<std::filesystem::path>& path) {
  if (!path) return LoadedSuite{load_builtin_eval_suite(), suite_digest(kBuiltinSuiteText)};
  const std::string bytes = read_suite_bytes(*path);
  return LoadedSuite{parse_eval_suite_text(bytes, app::display_path(*path)), suite_digest(bytes)};
}

}  // namespace vireton::eval
