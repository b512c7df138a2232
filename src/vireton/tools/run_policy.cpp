#include "vireton/tools/run_policy.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vireton/base/utf8.h"

namespace vireton::tools {
namespace {

template <typename List>
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

template <typename List>
std::string joined(const List& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// An option's name: the word up to its "=".
std::string_view option_name(std::string_view word) {
  return word.substr(0, word.find('='));
}

bool is_option(std::string_view word) { return word.starts_with('-'); }

// The word is the long option `full`, alone or with "=value", or an
// abbreviation of it at least `shortest` bytes long (git's option parser
// accepts unambiguous abbreviations for many subcommands).
bool names_long_option(std::string_view word, std::string_view full, std::size_t shortest) {
  const std::string_view name = option_name(word);
  if (name == full) return true;
  return name.size() >= shortest && name.size() < full.size() && full.starts_with(name);
}

// -------------------------------------------------------------------------
// cargo

struct CargoScan {
  std::optional<std::string> subcommand;
  // The values of every --config before the subcommand.
  std::vector<std::string> configs;
};

// cargo's global options that take a value; the value may follow as the
// next word, so it must not be taken for the subcommand.
constexpr std::array<std::string_view, 3> kCargoLongWithValue = {"--config", "--color",
                                                                 "--explain"};
constexpr std::string_view kCargoShortWithValue = "CZ";

CargoScan scan_cargo(std::span<const std::string> args) {
  CargoScan scan;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A rustup toolchain override ("+stable") is not a subcommand.
    if (word.starts_with('+')) continue;
    if (word.starts_with("--")) {
      const std::string_view name = option_name(word);
      if (!listed(kCargoLongWithValue, name)) continue;
      std::optional<std::string> value;
      if (name.size() < word.size()) {
        value = word.substr(name.size() + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (name == "--config" && value) scan.configs.push_back(*value);
      continue;
    }
    if (is_option(word)) {
      // A cluster of short options: the first one that takes a value takes
      // the rest of the word, or the next word when nothing is left.
      for (std::size_t j = 1; j < word.size(); ++j) {
        if (kCargoShortWithValue.find(word[j]) == std::string_view::npos) continue;
        if (j + 1 == word.size()) ++i;
        break;
      }
      continue;
    }
    scan.subcommand = word;
    return scan;
  }
  return scan;
}

// A --config value that defines cargo aliases: its key (before the first
// "="), read without white space and quotes, begins with "alias", or uses
// an escape that could spell it. A value without "=" names a file, which
// cannot be judged from here.
bool defines_alias(std::string_view value) {
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) return false;
  std::string key;
  for (char c : value.substr(0, eq)) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'') continue;
    key.push_back(c);
  }
  if (key.find('\\') != std::string::npos) return true;
  return key == "alias" || key.starts_with("alias.");
}

std::optional<std::string> check_cargo(std::span<const std::string> args) {
  const CargoScan scan = scan_cargo(args);
  for (const std::string& config : scan.configs) {
    if (defines_alias(config)) {
      return fmt::format(
          "cargo --config `{}` is not allowed: an alias could stand for a refused subcommand",
          config);
    }
  }
  if (scan.subcommand && listed(kRefusedCargoSubcommands, *scan.subcommand)) {
    return fmt::format("cargo {} is not allowed", *scan.subcommand);
  }
  return std::nullopt;
}

// -------------------------------------------------------------------------
// git

// git's own options that only mean something before the subcommand; after
// it the same spellings are the subcommand's (`git log -c`, `git blame -C`).
std::optional<std::string> refused_git_global_option(std::string_view word) {
  if (word == "-c") return std::string("git -c is not allowed: it changes git's configuration");
  if (word == "-C") return std::string("git -C is not allowed: git runs in the workspace root");
  return std::nullopt;
}

// Options refused wherever they stand, each with the reason it would break
// the read-only promise.
std::optional<std::string> refused_git_option(std::string_view word) {
  const std::string_view name = option_name(word);
  if (name == "--config-env") {
    return std::string("git --config-env is not allowed: it changes git's configuration");
  }
  if (name == "--git-dir") {
    return std::string(
        "git --git-dir is not allowed: git reads only the workspace's own repository");
  }
  if (name == "--work-tree") {
    return std::string(
        "git --work-tree is not allowed: git reads only the workspace's own working tree");
  }
  if (name == "--exec-path") {
    return std::string(
        "git --exec-path is not allowed: it changes where git finds the programs it runs");
  }
  if (names_long_option(word, "--output", 5)) {
    return std::string(
        "git --output is not allowed: it writes a file (the output is returned here anyway)");
  }
  if (word == "--no-index") {
    return std::string(
        "git --no-index is not allowed: it compares files outside the repository");
  }
  // git blame's "--co" is ambiguous, so "--con" is the shortest form git takes.
  if (names_long_option(word, "--contents", 5)) {
    return std::string("git --contents is not allowed: it reads a file from outside the repository");
  }
  if (names_long_option(word, "--ext-diff", 5)) {
    return std::string("git --ext-diff is not allowed: external diff programs stay off");
  }
  // "--text" itself is a diff option; only longer prefixes mean textconv.
  if (names_long_option(word, "--textconv", 7)) {
    return std::string("git --textconv is not allowed: textconv filters stay off");
  }
  return std::nullopt;
}

// Global options that may come before the subcommand: flags without a
// value, none of which points git elsewhere. Any other could take the next
// word as its value and make a later word the real subcommand.
constexpr std::array<std::string_view, 8> kGitGlobalFlags = {
    "--no-pager",         "-P",                "--no-replace-objects", "--literal-pathspecs",
    "--glob-pathspecs",   "--noglob-pathspecs", "--icase-pathspecs",   "--no-optional-locks"};

// What every git run gets before the model's own words: no pager (an editor
// terminal would wait on it), no hooks, no file-system monitor program, and
// no bare repository found by discovery (a workspace could fake one whose
// configuration then applies).
constexpr std::array<std::string_view, 7> kGitSafetyOptions = {
    "--no-pager",
    "-c", "core.hooksPath=/dev/null",
    "-c", "core.fsmonitor=false",
    "-c", "safe.bareRepository=explicit"};

// Options put right after the subcommand, where it shows file contents.
std::vector<std::string_view> git_subcommand_safety(std::string_view subcommand) {
  if (subcommand == "diff" || subcommand == "log" || subcommand == "show") {
    return {"--no-ext-diff", "--no-textconv"};
  }
  if (subcommand == "blame") return {"--no-textconv"};
  return {};
}

// git branch only lists. These options list, filter or format.
constexpr std::array<std::string_view, 13> kBranchFlags = {
    "--all",      "--remotes",  "--verbose", "--list",      "--show-current",
    "--ignore-case", "--color", "--no-color", "--column",   "--no-column",
    "--abbrev",   "--no-abbrev", "--omit-empty"};
constexpr std::array<std::string_view, 10> kBranchWithInlineValue = {
    "--color", "--column", "--abbrev", "--sort", "--format",
    "--contains", "--no-contains", "--merged", "--no-merged", "--points-at"};
// Options whose value may be the next word.
constexpr std::array<std::string_view, 3> kBranchWithValue = {"--sort", "--format",
                                                              "--points-at"};
// Filters: they put git branch in listing mode, so a plain word after them
// is a pattern, never a new branch.
constexpr std::array<std::string_view, 5> kBranchFilters = {"--contains", "--no-contains",
                                                            "--merged", "--no-merged",
                                                            "--points-at"};
constexpr std::string_view kBranchShortFlags = "arvli";

std::string branch_refusal(std::string_view word) {
  return fmt::format(
      "git branch {} is not allowed; only the listing forms of git branch run "
      "(e.g. `git branch -a -v`, `git branch --list <pattern>`)",
      word);
}

// Whether the words after "branch" only list branches. A plain word
// creates a branch unless listing was asked for explicitly.
std::optional<std::string> check_git_branch(std::span<const std::string> args) {
  bool listing = false;
  std::vector<std::string_view> plain;
  bool after_dashes = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (after_dashes || !is_option(word) || word == "-") {
      plain.push_back(word);
      continue;
    }
    if (word == "--") {
      after_dashes = true;
      continue;
    }
    const std::string_view name = option_name(word);
    const bool inline_value = name.size() < word.size();
    if (word.starts_with("--")) {
      if (inline_value ? !listed(kBranchWithInlineValue, name)
                       : !(listed(kBranchFlags, name) || listed(kBranchWithValue, name) ||
                           listed(kBranchFilters, name))) {
        return branch_refusal(word);
      }
      if (name == "--list" || listed(kBranchFilters, name)) listing = true;
      if (!inline_value && listed(kBranchWithValue, name) && i + 1 < args.size()) ++i;
      continue;
    }
    for (char c : std::string_view(word).substr(1)) {
      if (kBranchShortFlags.find(c) == std::string_view::npos) return branch_refusal(word);
      if (c == 'l') listing = true;
    }
  }
  if (!listing && !plain.empty()) return branch_refusal(plain.front());
  return std::nullopt;
}

struct GitCheck {
  std::optional<std::string> refusal;
  std::vector<std::string> args;  // the arguments to start git with
};

GitCheck check_git(std::span<const std::string> args) {
  const auto sub = std::find_if(args.begin(), args.end(),
                                [](const std::string& w) { return !is_option(w); });
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (auto refusal = refused_git_option(*it)) return {std::move(refusal), {}};
    if (it >= sub) continue;
    if (auto refusal = refused_git_global_option(*it)) return {std::move(refusal), {}};
  }
  if (sub == args.end()) return {std::string("git needs a subcommand"), {}};
  if (!listed(kReadOnlyGitSubcommands, *sub)) {
    return {fmt::format("git {} is not allowed; read-only subcommands only ({})", *sub,
                        joined(kReadOnlyGitSubcommands)),
            {}};
  }
  for (auto it = args.begin(); it != sub; ++it) {
    if (!listed(kGitGlobalFlags, *it)) {
      return {fmt::format("git {} is not allowed before the subcommand; only {} may stand there",
                          *it, joined(kGitGlobalFlags)),
              {}};
    }
  }
  const std::span<const std::string> rest(sub + 1, args.end());
  if (*sub == "branch") {
    if (auto refusal = check_git_branch(rest)) return {std::move(refusal), {}};
  }

  GitCheck check;
  check.args.assign(kGitSafetyOptions.begin(), kGitSafetyOptions.end());
  check.args.insert(check.args.end(), args.begin(), sub + 1);
  for (std::string_view option : git_subcommand_safety(*sub)) check.args.emplace_back(option);
  check.args.insert(check.args.end(), rest.begin(), rest.end());
  return check;
}

}  // namespace

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8::decode_char(command, pos);
    if (c == U'"') {
      quoted = !quoted;
    } else if (c && !quoted && utf8::is_white_space(*c)) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(command.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string program_base_name(std::string_view word) {
  const std::size_t sep = word.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? word : word.substr(sep + 1);
  if (base.size() >= 4 && base.ends_with(".exe")) base.remove_suffix(4);
  return std::string(base);
}

std::optional<std::string> cargo_subcommand(std::span<const std::string> args) {
  return scan_cargo(args).subcommand;
}

RunCheck check_run_command(std::vector<std::string> words,
                           std::span<const std::string> allowed) {
  RunCheck check;
  if (words.empty()) {
    check.refusal = "empty command";
    return check;
  }
  std::string program = program_base_name(words.front());
  if (std::find(allowed.begin(), allowed.end(), program) == allowed.end()) {
    check.refusal =
        fmt::format("`{}` is not on the allowlist ({})", program, fmt::join(allowed, ", "));
    return check;
  }
  const std::span<const std::string> args(words.begin() + 1, words.end());
  if (program == "cargo") {
    check.refusal = check_cargo(args);
    if (check.refusal) return check;
  } else if (program == "git") {
    GitCheck git = check_git(args);
    if (git.refusal) {
      check.refusal = std::move(git.refusal);
      return check;
    }
    words.resize(1);
    words.insert(words.end(), std::make_move_iterator(git.args.begin()),
                 std::make_move_iterator(git.args.end()));
  }
  check.plan = RunPlan{std::move(program), std::move(words)};
  return check;
}

}  // namespace vireton::tools
