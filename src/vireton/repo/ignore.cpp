/*
 * Compiles gitignore lines into token lists, runs them over paths and finds the user's global
 * excludes file. IgnoreRules::parse cuts a file into lines, IgnorePattern::parse strips the
 * markers of a line and Glob::compile turns what remains into tokens. Matching goes down the same
 * way: IgnoreRules::match asks its patterns from last to first, and each gives the path or just
 * the basename to Glob::matches. A compile error travels up as a string, which OverrideGlob::parse
 * turns into an exception. The excludes lookup stands apart and needs only an environment function
 * and the file reader.
 */
#include "vireton/repo/ignore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/detail/read.h"

namespace vireton::repo {

namespace {

// `known` lets the caller tell a name that is no class from a byte that is merely outside the
// class. Bytes from 0x80 up are answered before the ctype calls, whose result for them depends on
// the locale.
bool named_class(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  int ch = c;
  if (c >= 0x80) {
    // Classes are ASCII-only, as in git.
    if (name == "alnum" || name == "alpha" || name == "blank" || name == "cntrl" ||
        name == "digit" || name == "graph" || name == "lower" || name == "print" ||
        name == "punct" || name == "space" || name == "upper" || name == "xdigit") {
      return false;
    }
    *known = false;
    return false;
  }
  if (name == "alnum") return std::isalnum(ch) != 0;
  if (name == "alpha") return std::isalpha(ch) != 0;
  if (name == "blank") return ch == ' ' || ch == '\t';
  if (name == "cntrl") return std::iscntrl(ch) != 0;
  if (name == "digit") return std::isdigit(ch) != 0;
  if (name == "graph") return std::isgraph(ch) != 0;
  if (name == "lower") return std::islower(ch) != 0;
  if (name == "print") return std::isprint(ch) != 0;
  if (name == "punct") return std::ispunct(ch) != 0;
  if (name == "space") return std::isspace(ch) != 0;
  if (name == "upper") return std::isupper(ch) != 0;
  if (name == "xdigit") return std::isxdigit(ch) != 0;
  *known = false;
  return false;
}

// Parses the bracket expression starting at pat[i] == '['. On success sets
// `end` to the index after the closing ']'.
bool parse_class(std::string_view pat, size_t i, std::bitset<256>& set, size_t& end,
                 std::string* error) {
  const size_t n = pat.size();
  auto uc = [&](size_t k) { return static_cast<unsigned char>(pat[k]); };
  size_t j = i + 1;
  bool negated = false;
  if (j < n && (pat[j] == '!' || pat[j] == '^')) {
    negated = true;
    ++j;
  }
  // The last single member, which a '-' may use as the low end of a range. It is -1 after a range
  // or a named class, so "[a-c-e]" holds a to c, '-' and 'e', but not 'd'.
  int prev = -1;
  // A ']' standing first is an ordinary member: "[]a]" holds ']' and 'a'.
  bool first = true;
  for (;;) {
    if (j >= n) {
      *error = "unclosed character class";
      return false;
    }
    unsigned char c = uc(j);
    if (c == ']' && !first) break;
    first = false;
    if (c == '\\') {
      if (++j >= n) {
        *error = "unclosed character class";
        return false;
      }
      c = uc(j);
      set.set(c);
      prev = c;
      ++j;
      continue;
    }
    // A '-' right before the closing ']' is an ordinary member, so "[a-]" holds 'a' and '-'.
    if (c == '-' && prev >= 0 && j + 1 < n && pat[j + 1] != ']') {
      ++j;
      unsigned char e = uc(j);
      if (e == '\\') {
        if (++j >= n) {
          *error = "unclosed character class";
          return false;
        }
        e = uc(j);
      }
      // The int counter lets a range end at byte 255 without wrapping. The low end is already in
      // the set, so a reversed range such as "[c-a]" holds just 'c'.
      for (int ch = prev; ch <= e; ++ch) set.set(static_cast<size_t>(ch));
      prev = -1;
      ++j;
      continue;
    }
    if (c == '[' && j + 1 < n && pat[j + 1] == ':') {
      size_t s = j + 2;
      size_t p = s;
      while (p < n && pat[p] != ']') ++p;
      if (p >= n) {
        *error = "unclosed character class";
        return false;
      }
      // The length test keeps the ':' of "[[:]" from counting as both the opening and the closing
      // one.
      if (p < s + 1 || pat[p - 1] != ':') {
        // Not a "[:name:]": the '[' is an ordinary member.
        set.set('[');
        prev = '[';
        ++j;
        continue;
      }
      std::string_view name = pat.substr(s, p - 1 - s);
      bool known = true;
      // An unknown name shows in the first round, before it has added a member.
      for (int ch = 0; ch < 256; ++ch) {
        if (named_class(name, static_cast<unsigned char>(ch), &known)) {
          set.set(static_cast<size_t>(ch));
        }
        if (!known) {
          *error = "unknown character class [:" + std::string(name) + ":]";
          return false;
        }
      }
      prev = -1;
      j = p + 1;
      continue;
    }
    set.set(c);
    prev = c;
    ++j;
  }
  if (negated) set.flip();
  // This must follow the flip, which would otherwise put '/' into a class like "[!a]".
  // Glob::matches relies on it and has no '/' test of its own for classes.
  set.reset('/');
  end = j + 1;
  return true;
}

// git's trailing-space rule: unescaped trailing blanks (spaces only) go.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      // A lone backslash at the end leaves the line whole, and Glob::compile then refuses it.
      if (i >= line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

}  // namespace

// Keeps min_length_ and fixed_length_ in step with tokens_, so tokens must be added through here
// alone.
void Glob::push(Token t) {
  // "**/" twice in a row says no more than once; folding the runs keeps
  // every chain of zero-width tokens a few long.
  if (t.kind == Kind::DirPrefix && !tokens_.empty() && tokens_.back().kind == Kind::DirPrefix) {
    return;
  }
  switch (t.kind) {
    case Kind::Byte:
    case Kind::One:
    case Kind::Class:
      ++min_length_;
      break;
    case Kind::Star:
    case Kind::AnyPath:
    case Kind::DirPrefix:
      fixed_length_ = false;
      break;
  }
  tokens_.push_back(t);
}

// One pass over the bytes emits the tokens; segment_ and the fast form are worked out afterwards,
// as both need the complete list.
std::optional<Glob> Glob::compile(std::string_view pat, bool path_pattern,
                                  std::string* error) {
  const size_t n = pat.size();
  if (n > kMaxGlobBytes) {
    *error = fmt::format("pattern of {} bytes is longer than the limit of {} bytes", n,
                         kMaxGlobBytes);
    return std::nullopt;
  }
  Glob g;
  // git compares the part before the first wildcard literally and matches
  // the rest as a pattern of its own, so a "**" right after that part counts
  // as standing at the start.
  const size_t first_wild = std::min(pat.find_first_of("*?[\\"), n);
  auto push_byte = [&](char c) {
    g.push({Kind::Byte, static_cast<unsigned char>(c)});
  };
  size_t i = 0;
  while (i < n) {
    char c = pat[i];
    if (c == '\\') {
      if (i + 1 >= n) {
        *error = "trailing backslash";
        return std::nullopt;
      }
      push_byte(pat[i + 1]);
      i += 2;
    } else if (c == '?') {
      g.push({Kind::One});
      ++i;
    } else if (c == '[') {
      std::bitset<256> set;
      size_t end = 0;
      if (!parse_class(pat, i, set, end, error)) return std::nullopt;
      // The index is taken before the set is appended, so the size at this point is the slot the
      // set will get.
      g.push({Kind::Class, static_cast<std::uint32_t>(g.classes_.size())});
      g.classes_.push_back(set);
      i = end;
    } else if (c == '*') {
      size_t k = i;
      while (k < n && pat[k] == '*') ++k;
      bool left = i == 0 || pat[i - 1] == '/' || i == first_wild;
      if (path_pattern && k - i >= 2 && left) {
        if (k == n) {
          // AnyPath is pushed only here, at the end of the pattern, so it is always the last
          // token. The early return in Glob::matches depends on that.
          g.push({Kind::AnyPath});
          i = k;
          continue;
        }
        if (pat[k] == '/') {
          g.push({Kind::DirPrefix});
          i = k + 1;
          continue;
        }
        if (pat[k] == '\\' && k + 1 < n && pat[k + 1] == '/') {
          g.push({Kind::DirPrefix});
          i = k + 2;
          continue;
        }
      }
      // Any other run of stars, however long, acts as a single '*' and stops at '/'.
      g.push({Kind::Star});
      i = k;
    } else {
      push_byte(c);
      ++i;
    }
  }
  g.segment_.reserve(g.tokens_.size() + 1);
  std::uint32_t segment = 0;
  for (const Token& t : g.tokens_) {
    g.segment_.push_back(segment);
    const bool slash = (t.kind == Kind::Byte && t.a == '/') || t.kind == Kind::DirPrefix ||
                       t.kind == Kind::AnyPath;
    if (slash) ++segment;
  }
  g.segment_.push_back(segment);
  auto all_bytes = [&](size_t from) {
    return std::all_of(g.tokens_.begin() + static_cast<std::ptrdiff_t>(from), g.tokens_.end(),
                       [](const Token& t) { return t.kind == Kind::Byte; });
  };
  auto bytes_from = [&](size_t from) {
    std::string text;
    for (size_t k = from; k < g.tokens_.size(); ++k) text.push_back(static_cast<char>(g.tokens_[k].a));
    return text;
  };
  // An empty token list also lands here, as a literal empty text, so front() below has a token to
  // look at.
  if (all_bytes(0)) {
    g.fast_ = Fast::Literal;
    g.fast_text_ = bytes_from(0);
  } else if (g.tokens_.front().kind == Kind::Star && all_bytes(1)) {
    // "*.o" becomes the suffix ".o"; a lone "*" has an empty suffix and matches any text without
    // '/'.
    g.fast_ = Fast::Suffix;
    g.fast_text_ = bytes_from(1);
  }
  return g;
}

void Glob::enter(std::uint32_t state, std::vector<std::uint32_t>& set,
                 std::vector<std::uint8_t>& live) const {
  const size_t n = tokens_.size();
  for (;;) {
    if (live[state] == 0) {
      live[state] = 1;
      set.push_back(state);
    }
    // State n means the whole pattern is used up. It has no token, so this test must come before
    // the lookup.
    if (state == n) return;
    const Kind kind = tokens_[state].kind;
    // The zero-width forms may match nothing, so the next token is live too.
    if (kind != Kind::Star && kind != Kind::AnyPath && kind != Kind::DirPrefix) return;
    ++state;
  }
}

bool Glob::matches(std::string_view s) const {
  switch (fast_) {
    case Fast::Literal:
      return s == fast_text_;
    case Fast::Suffix:
      // The length test guards the subtractions after it, which would wrap for a text shorter than
      // the suffix.
      return s.size() >= fast_text_.size() &&
             s.compare(s.size() - fast_text_.size(), fast_text_.size(), fast_text_) == 0 &&
             s.substr(0, s.size() - fast_text_.size()).find('/') == std::string_view::npos;
    case Fast::None:
      break;
  }
  // Past this check the pattern is no longer than a few times the text:
  // zero-width tokens never stand more than two in a row.
  if (s.size() < min_length_ || (fixed_length_ && s.size() != min_length_)) return false;
  // The cast loses nothing: each token comes from at least one byte of a pattern that compile
  // limits to kMaxGlobBytes.
  const auto n = static_cast<std::uint32_t>(tokens_.size());
  std::vector<std::uint32_t> now;
  std::vector<std::uint32_t> next;
  std::vector<std::uint8_t> in_next(n + 1, 0);
  enter(0, now, in_next);
  // in_next must be all zero before each byte. Clearing just the marked entries avoids a sweep
  // over the whole array for every byte of the text.
  for (const std::uint32_t state : now) in_next[state] = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    next.clear();
    for (const std::uint32_t state : now) {
      // The accepting state consumes nothing, so a match that ends before the text does dies here.
      if (state == n) continue;
      const Token& t = tokens_[state];
      switch (t.kind) {
        case Kind::Byte:
          if (c == t.a) enter(state + 1, next, in_next);
          break;
        case Kind::One:
          if (c != '/') enter(state + 1, next, in_next);
          break;
        case Kind::Class:
          if (classes_[t.a].test(c)) enter(state + 1, next, in_next);
          break;
        case Kind::Star:
          if (c != '/') enter(state, next, in_next);
          break;
        case Kind::AnyPath:
          enter(state, next, in_next);
          break;
        case Kind::DirPrefix:
          // Inside "**/" the empty choice is gone: only a '/' ends it.
          if (in_next[state] == 0) {
            in_next[state] = 1;
            next.push_back(state);
          }
          if (c == '/') enter(state + 1, next, in_next);
          break;
      }
    }
    if (next.empty()) return false;
    for (const std::uint32_t state : next) in_next[state] = 0;
    // Each state adds itself or the next few, so this is nearly sorted.
    for (size_t i = 1; i < next.size(); ++i) {
      // Ascending order is needed by the backward walk below and by the final look at now.back().
      for (size_t k = i; k > 0 && next[k - 1] > next[k]; --k) std::swap(next[k - 1], next[k]);
    }
    // A live '*' stands for every live state before it with no '/' between
    // them: it can absorb whatever bytes those would still need to reach it.
    // Dropping them keeps the live set small however many stars there are.
    now.clear();
    // No segment has this number, so the first state visited sets its own. For "*a*b" after one
    // 'a' the live states are 0 to 3; 3 and the star at 2 stay, while 1 and 0 are dropped.
    std::uint32_t segment = ~0u;
    bool star_seen = false;
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      const std::uint32_t state = *it;
      if (segment_[state] != segment) {
        segment = segment_[state];
        star_seen = false;
      }
      if (star_seen) continue;
      // AnyPath is the last token and takes every byte, '/' included, so the rest of the text
      // cannot change the answer.
      if (state < n && tokens_[state].kind == Kind::AnyPath) return true;
      if (state < n && tokens_[state].kind == Kind::Star) star_seen = true;
      now.push_back(state);
    }
    // The walk collected the states from high to low; this restores the ascending order.
    std::reverse(now.begin(), now.end());
  }
  // The accepting state has the highest number, so if it is live it stands last. An empty text is
  // judged by the states entered at the start.
  return !now.empty() && now.back() == n;
}

// The markers come off in a fixed order. "!/build/" loses its '!' and its last '/', which set
// `negated` and `dir_only`, and then its first '/'; "build" is compiled as a path pattern.
std::optional<IgnorePattern> IgnorePattern::parse(std::string_view line,
                                                  std::string* error) {
  std::string scratch;
  // Glob::compile writes through `error` without a check, so it needs a target even when the
  // caller gives none.
  if (error == nullptr) error = &scratch;
  if (line.empty() || line.front() == '#') return std::nullopt;
  line = trim_trailing_spaces(line);
  bool negated = false;
  if (!line.empty() && line.front() == '!') {
    negated = true;
    line.remove_prefix(1);
  }
  bool dir_only = false;
  if (!line.empty() && line.back() == '/') {
    dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  // Decided before the leading '/' is dropped; otherwise "/build" would match that name at any
  // depth instead of only at the top.
  bool basename_only = line.find('/') == std::string_view::npos;
  if (!basename_only && line.front() == '/') line.remove_prefix(1);
  auto glob = Glob::compile(line, !basename_only, error);
  if (!glob) return std::nullopt;
  return IgnorePattern(std::move(*glob), negated, dir_only, basename_only);
}

// A pattern like "build/" is true for the folder itself and false for the files in it, so the
// caller has to ask about the folder.
bool IgnorePattern::matches(std::string_view rel, std::string_view basename,
                            bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  return glob_.matches(basename_only_ ? basename : rel);
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  // Left in place, the mark would become part of the first pattern. A text shorter than three
  // bytes just compares unequal.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  LineCursor lines(text);
  size_t number = 0;
  while (std::optional<std::string_view> line_or_end = lines.next()) {
    std::string_view line = *line_or_end;
    // git reads a last line without its line feed as if it had one, so a
    // carriage return ending it goes too.
    if (!lines.ended() && line.ends_with('\r')) line.remove_suffix(1);
    // Blank and comment lines count too, so the number in a refusal is the line's place in the
    // file.
    ++number;
    if (line.size() > kMaxGlobBytes) {
      // Only the size is worth telling: other unusable lines are skipped
      // silently, as git does.
      rules.refused_.push_back(fmt::format("line {} of {} bytes is longer than the limit of {} bytes",
                                           number, line.size(), kMaxGlobBytes));
    } else if (auto p = IgnorePattern::parse(line)) {
      rules.patterns_.push_back(std::move(*p));
    }
  }
  return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view rel, std::string_view basename,
                               bool is_dir) const {
  // Going backwards, the first hit is the last matching rule. With "*.o" followed by "!keep.o",
  // "keep.o" gives Whitelist and "a.o" gives Ignore.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->matches(rel, basename, is_dir)) {
      return it->negated() ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
  }
  return IgnoreMatch::None;
}

OverrideGlob OverrideGlob::parse(std::string_view glob) {
  std::string error;
  auto p = IgnorePattern::parse(glob, &error);
  if (!p) {
    // IgnorePattern::parse leaves no message for blank input, a '#' line or bare markers such as
    // "!".
    if (error.empty()) error = "empty glob";
    // A refused giant is named by its start only.
    constexpr size_t kShown = 200;
    if (glob.size() > kShown) {
      throw Error::format("invalid glob `{}...`: {}", utf8::cut(glob, kShown), error);
    }
    throw Error::format("invalid glob `{}`: {}", glob, error);
  }
  return OverrideGlob(std::move(*p));
}

namespace {

// A git configuration value: quotes removed, escapes resolved, an unquoted
// comment cut off, surrounding blanks trimmed.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  size_t keep = 0;  // length of `out` up to its last character that counts
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      // A quote makes the blanks before it count even if it adds no text.
      keep = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[++i];
      // Other escapes give the character itself, which covers an escaped quote and backslash. A
      // lone backslash at the end is kept as it is.
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
      keep = out.size();
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!out.empty()) out.push_back(c);
      continue;
    }
    out.push_back(c);
    keep = out.size();
  }
  // Drops trailing unquoted blanks: "a b  # c" stops at the '#' with "a b  " collected and `keep`
  // at 3, leaving "a b".
  out.resize(keep);
  return out;
}

// stat follows symbolic links, so a link to a regular file passes. A missing file gives false,
// which lets the lookup skip it without an exception.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> git_config_excludes_file(std::string_view config) {
  std::optional<std::string> found;
  bool in_core = false;
  for (std::string_view line : split_lines_dropping_ends(config)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string_view header =
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
        header.remove_suffix(1);
      }
      // "[core]" only; a subsection ("[core \"x\"]" or "[core.x]") is another.
      in_core = ascii::lower(header) == "core";
      // Without a ']' the rest of the line was taken as the header, so no setting can follow on
      // it.
      if (close == std::string_view::npos) continue;
      // A setting may share the header's line, as in "[core] excludesFile = x".
      line = line.substr(close + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
      }
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\r')) {
      key.remove_suffix(1);
    }
    if (ascii::lower(key) != "excludesfile" || eq == std::string_view::npos) continue;
    std::string_view raw = line.substr(eq + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A later setting replaces an earlier one. An empty value is kept as an empty string, distinct
    // from no setting at all.
    found = config_value(raw);
  }
  return found;
}

std::optional<std::filesystem::path> global_git_excludes_path(const EnvLookup& env) {
  // Treats a variable set to the empty string as unset, so the fallbacks below apply to it as
  // well.
  auto nonempty = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  auto home = nonempty("HOME");
  std::optional<std::filesystem::path> xdg;
  if (auto x = nonempty("XDG_CONFIG_HOME")) {
    xdg = std::filesystem::path(*x);
  } else if (home) {
    xdg = std::filesystem::path(*home) / ".config";
  }

  std::vector<std::filesystem::path> configs;
  if (auto global = nonempty("GIT_CONFIG_GLOBAL")) {
    configs.emplace_back(*global);
  } else {
    // The order matters: the loop below overwrites `setting`, so a value in ~/.gitconfig wins over
    // the one in the XDG file.
    if (xdg) configs.push_back(*xdg / "git" / "config");
    if (home) configs.push_back(std::filesystem::path(*home) / ".gitconfig");
  }
  std::optional<std::string> setting;
  for (const auto& c : configs) {
    if (!is_regular(c)) continue;
    try {
      if (auto v = git_config_excludes_file(detail::read_file(c))) setting = std::move(v);
    } catch (const Error&) {
      // An unreadable configuration file sets nothing, as in git.
    }
  }
  if (setting) {
    // An empty setting means no excludes file, and the default location below is not tried either.
    if (setting->empty()) return std::nullopt;
    if (setting->rfind("~/", 0) == 0) {
      if (!home) return std::nullopt;
      // The '/' has to go together with the '~': appending an absolute path would replace the home
      // folder. With HOME=/home/u, "~/ig" gives "/home/u/ig".
      return std::filesystem::path(*home) / setting->substr(2);
    }
    return std::filesystem::path(*setting);
  }
  // Reached without a base folder only when both XDG_CONFIG_HOME and HOME are unset or empty.
  if (!xdg) return std::nullopt;
  return *xdg / "git" / "ignore";
}

}  // namespace vireton::repo
