#pragma once
// What the run tool may start. A command line from the model is split into
// words without a shell and checked against a short allowlist of programs.
// cargo may not publish or install; git may only read, and whatever git
// runs it runs with hooks, the file-system monitor, external diff programs
// and textconv filters off, so a "read-only" subcommand cannot be turned
// into a way of running or writing something else.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::tools {

// The programs the run tool starts, in the order its refusal lists them.
inline constexpr std::array<std::string_view, 7> kRunPrograms = {
    "cargo", "rustc", "rustfmt", "git", "python", "python3", "pytest"};

inline constexpr std::array<std::string_view, 5> kRefusedCargoSubcommands = {
    "yank", "login", "owner", "publish", "install"};

inline constexpr std::array<std::string_view, 8> kReadOnlyGitSubcommands = {
    "status", "diff", "log", "show", "ls-files", "blame", "rev-parse", "branch"};

// Splits a command line into words: a double quote switches quoting on or
// off and is dropped; Unicode white space ends a word outside quotes. No
// escapes, no shell operators, no expansion; words are never empty.
std::vector<std::string> split_command(std::string_view command);

// The word's part after the last "/" or "\", without a trailing ".exe"
// (lower case only, and only from a name of at least four bytes).
std::string program_base_name(std::string_view word);

// The subcommand cargo will run: the first argument that is neither an
// option, nor the value of one of cargo's value-taking options, nor a
// "+toolchain" word. `args` are the words after the program.
std::optional<std::string> cargo_subcommand(std::span<const std::string> args);

// A command the run tool may start.
struct RunPlan {
  // The program's base name, as checked against the allowlist.
  std::string program;
  // What to start: the program as typed, then its arguments (for git with
  // the options that keep it from running anything else).
  std::vector<std::string> words;
};

// Either the text that refuses the command or the plan to run it.
struct RunCheck {
  std::optional<std::string> refusal;
  RunPlan plan;
};

// Checks the words of a command (program first) against `allowed`.
RunCheck check_run_command(std::vector<std::string> words,
                           std::span<const std::string> allowed);

}  // namespace vireton::tools
