#pragma once
// Gitignore patterns: one compiled line, one compiled file, the inverted-sense
// override glob of the search walk, and the lookup of the user's global
// excludes file.

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"

namespace vireton::repo {

// Patterns longer than this are refused rather than compiled: no real one
// comes near it, and a hostile one (from a workspace's ignore file or a
// tool argument) could otherwise cost memory and time without bound.
inline constexpr size_t kMaxGlobBytes = size_t{1} << 20;

// A gitignore wildcard pattern compiled for matching. '*', '?' and bracket
// expressions never match '/'; "**" matches across folders where it stands as
// a whole path component. Matching is byte-wise and case-sensitive.
class Glob {
 public:
  // Compiles `pattern` (escapes, classes and stars already in gitignore form).
  // `path_pattern` selects the rules for patterns matched against a relative
  // path; basename patterns treat every star alike. Returns nothing and sets
  // `error` when the pattern cannot match anything git would match, or is
  // longer than kMaxGlobBytes.
  static std::optional<Glob> compile(std::string_view pattern, bool path_pattern,
                                     std::string* error);

  // Runs the pattern as a set of live positions over the text, without
  // recursion. A pattern that needs more bytes than the text has is refused
  // at once; otherwise it is at most a few times as long as the text, and
  // memory stays in proportion to the text.
  bool matches(std::string_view text) const;

 private:
  // Byte and Class consume one byte; Star, AnyPath and DirPrefix are the
  // zero-width forms that can repeat.
  enum class Kind : std::uint8_t { Byte, One, Star, AnyPath, DirPrefix, Class };
  struct Token {
    Kind kind;
    std::uint32_t a = 0;  // Byte: the byte; Class: index into classes_
  };
  enum class Fast : std::uint8_t { None, Literal, Suffix };

  void push(Token t);
  // Adds `state` and what it reaches without consuming to `set`, each once
  // (`live` marks what `set` holds).
  void enter(std::uint32_t state, std::vector<std::uint32_t>& set,
             std::vector<std::uint8_t>& live) const;

  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> classes_;
  // Per position: how many tokens before it can consume a '/'.
  std::vector<std::uint32_t> segment_;
  // Bytes every match consumes at least; with no zero-width token, exactly.
  size_t min_length_ = 0;
  bool fixed_length_ = true;
  Fast fast_ = Fast::None;
  std::string fast_text_;
};

// What the last matching rule of a list says about a path.
enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

// One line of an ignore file.
class IgnorePattern {
 public:
  // Parses one line (without its line break; a "\r" before it already
  // dropped). Blank lines, comments and patterns that can never match give
  // nothing; for the latter `error` is set when given.
  static std::optional<IgnorePattern> parse(std::string_view line,
                                            std::string* error = nullptr);

  // `rel` is the path relative to the folder the pattern belongs to;
  // `basename` its last component.
  bool matches(std::string_view rel, std::string_view basename, bool is_dir) const;
  bool negated() const { return negated_; }

 private:
  IgnorePattern(Glob glob, bool negated, bool dir_only, bool basename_only)
      : glob_(std::move(glob)),
        negated_(negated),
        dir_only_(dir_only),
        basename_only_(basename_only) {}

  Glob glob_;
  bool negated_;
  bool dir_only_;
  bool basename_only_;
};

// The rules of one ignore file, compiled once.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  // Parses a whole file: lines split at "\n", a "\r" before it dropped, a
  // leading UTF-8 byte-order mark skipped.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }
  // The last pattern that matches decides.
  IgnoreMatch match(std::string_view rel, std::string_view basename, bool is_dir) const;
  // Why lines were left out for their size, one text per line ("line 3 of
  // ... bytes is longer than ..."), for the caller to report.
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  std::vector<IgnorePattern> patterns_;
  std::vector<std::string> refused_;
};

// One glob in gitignore syntax with the sense inverted: a plain glob admits
// only the files it matches, a glob beginning with "!" excludes what it
// matches. Paths are relative to the walk's root.
class OverrideGlob {
 public:
  // Throws vireton::Error with the parser's message when the glob is invalid.
  static OverrideGlob parse(std::string_view glob);

  bool excludes() const { return pattern_.negated(); }
  bool matches(std::string_view rel, std::string_view basename, bool is_dir) const {
    return pattern_.matches(rel, basename, is_dir);
  }

 private:
  explicit OverrideGlob(IgnorePattern p) : pattern_(std::move(p)) {}
  IgnorePattern pattern_;
};

// Where the user's global git excludes file is, by git's own lookup:
// core.excludesFile from the global configuration ($GIT_CONFIG_GLOBAL when
// set, otherwise $XDG_CONFIG_HOME/git/config and then ~/.gitconfig, the later
// winning), with "~/" expanded; without that setting
// $XDG_CONFIG_HOME/git/ignore ($HOME/.config when XDG_CONFIG_HOME is unset or
// empty). The system-wide and repository configuration and [include]
// sections are not consulted. Nothing when no location can be formed.
std::optional<std::filesystem::path> global_git_excludes_path(const EnvLookup& env);

// The value of core.excludesFile in one git configuration text, if set.
std::optional<std::string> git_config_excludes_file(std::string_view config);

}  // namespace vireton::repo
