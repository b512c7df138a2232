#pragma once
// Evaluation case suites: the case file format, its checks and the built-in
// core suite. A suite is read once per run into validated EvalCase records.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::eval {

// One case as the file writes it, before any check.
struct RawCase {
  std::string id;
  std::string prompt;
  std::map<std::string, std::string> files;
  std::vector<std::string> fail_to_pass;
  std::vector<std::string> pass_to_pass;
  std::map<std::string, std::string> held_out;
  std::vector<std::string> held_out_pass;
  std::string kind;
  std::string tier;
  std::string note;
  std::string expected_action = "edit";
};

// A validated case. Paths of `files` and `held_out` are relative, free of
// "..", empty and "." components (a "./" written in the file is dropped),
// and no two name the same file; node ids never start with "-" and each
// list holds an id once, in the order first written; `kind` and `tier` are
// never empty; `expected_action` is one of the four actions.
struct EvalCase {
  std::string id;
  std::string prompt;
  std::map<std::string, std::string> files;
  std::vector<std::string> fail_to_pass;
  std::vector<std::string> pass_to_pass;
  std::map<std::string, std::string> held_out;
  std::vector<std::string> held_out_pass;
  std::string kind;
  std::string tier;
  std::string note;
  std::string expected_action;

  bool operator==(const EvalCase&) const = default;
};

// A suite as loaded, with the digest of the very bytes it was read from:
// "sha1:" and 40 lower-case hexadecimal digits.
struct LoadedSuite {
  std::vector<EvalCase> cases;
  std::string digest;
};

// The built-in core suite's text, byte for byte (its digest is part of the
// run's identity).
extern const std::string_view kBuiltinSuiteText;

// Reads and checks a suite file; errors carry the messages of the format
// ("reading {}" around a read failure, the JSON reader's own, or the
// "{label}: ..." checks). Never returns an empty list.
std::vector<EvalCase> parse_eval_cases(const std::filesystem::path& path);

// The built-in suite, parsed in memory; messages name it "bundled core".
std::vector<EvalCase> load_builtin_eval_suite();

// Checks the suite `text`; `name` stands for the suite in messages.
std::vector<EvalCase> parse_eval_suite_text(std::string_view text, std::string_view name);

// The suite file (or the built-in suite when none is named) and its digest,
// both from one read of the bytes.
LoadedSuite load_eval_suite(const std::optional<std::filesystem::path>& path);

// The suite's digest text over `bytes`.
std::string suite_digest(std::string_view bytes);

// Each `held_out` path that names the same file as a path of `files`
// (compared by normalised components), in ascending order, as written.
std::vector<std::string> held_out_overlap(const std::map<std::string, std::string>& held_out,
                                          const std::map<std::string, std::string>& files);

// The components of a case path, "." components dropped; nothing when the
// path is absolute, empty, climbs with "..", holds an empty component or a
// NUL byte, or has no component left.
std::optional<std::vector<std::string>> case_path_components(std::string_view path);

}  // namespace vireton::eval
