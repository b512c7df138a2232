#include "vireton/repo/ignore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/repo/detail/read.h"

namespace vireton::repo {

namespace {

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
  int prev = -1;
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
      if (p < s + 1 || pat[p - 1] != ':') {
        // Not a "[:name:]": the '[' is an ordinary member.
        set.set('[');
        prev = '[';
        ++j;
        continue;
      }
      std::string_view name = pat.substr(s, p - 1 - s);
      bool known = true;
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
      if (i >= line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

}  // namespace

std::optional<Glob> Glob::compile(std::string_view pat, bool path_pattern,
                                  std::string* error) {
  Glob g;
  const size_t n = pat.size();
  // git compares the part before the first wildcard literally and matches
  // the rest as a pattern of its own, so a "**" right after that part counts
  // as standing at the start.
  const size_t first_wild = std::min(pat.find_first_of("*?[\\"), n);
  auto push_lit = [&](char c) {
    if (!g.tokens_.empty() && g.tokens_.back().kind == Kind::Lit &&
        g.tokens_.back().a + g.tokens_.back().b == g.literals_.size()) {
      g.tokens_.back().b++;
    } else {
      g.tokens_.push_back(
          {Kind::Lit, static_cast<std::uint32_t>(g.literals_.size()), 1});
    }
    g.literals_.push_back(c);
  };
  size_t i = 0;
  while (i < n) {
    char c = pat[i];
    if (c == '\\') {
      if (i + 1 >= n) {
        *error = "trailing backslash";
        return std::nullopt;
      }
      push_lit(pat[i + 1]);
      i += 2;
    } else if (c == '?') {
      g.tokens_.push_back({Kind::One});
      ++i;
    } else if (c == '[') {
      std::bitset<256> set;
      size_t end = 0;
      if (!parse_class(pat, i, set, end, error)) return std::nullopt;
      g.tokens_.push_back({Kind::Class, static_cast<std::uint32_t>(g.classes_.size())});
      g.classes_.push_back(set);
      i = end;
    } else if (c == '*') {
      size_t k = i;
      while (k < n && pat[k] == '*') ++k;
      ++g.stars_;
      bool left = i == 0 || pat[i - 1] == '/' || i == first_wild;
      if (path_pattern && k - i >= 2 && left) {
        if (k == n) {
          g.tokens_.push_back({Kind::AnyPath});
          i = k;
          continue;
        }
        if (pat[k] == '/') {
          g.tokens_.push_back({Kind::DirPrefix});
          i = k + 1;
          continue;
        }
        if (pat[k] == '\\' && k + 1 < n && pat[k + 1] == '/') {
          g.tokens_.push_back({Kind::DirPrefix});
          i = k + 2;
          continue;
        }
      }
      g.tokens_.push_back({Kind::Star});
      i = k;
    } else {
      push_lit(c);
      ++i;
    }
  }
  if (g.tokens_.size() == 1 && g.tokens_[0].kind == Kind::Lit) {
    g.fast_ = Fast::Literal;
    g.fast_text_ = g.literals_;
  } else if (g.tokens_.empty()) {
    g.fast_ = Fast::Literal;
  } else if (g.tokens_.size() == 2 && g.tokens_[0].kind == Kind::Star &&
             g.tokens_[1].kind == Kind::Lit) {
    g.fast_ = Fast::Suffix;
    g.fast_text_ = g.literals_;
  }
  return g;
}

bool Glob::matches(std::string_view s) const {
  switch (fast_) {
    case Fast::Literal:
      return s == fast_text_;
    case Fast::Suffix:
      return s.size() >= fast_text_.size() &&
             s.compare(s.size() - fast_text_.size(), fast_text_.size(), fast_text_) == 0 &&
             s.substr(0, s.size() - fast_text_.size()).find('/') == std::string_view::npos;
    case Fast::None:
      break;
  }
  if (stars_ < 2) return match_from(0, 0, s, nullptr);
  // Several stars: remember failed (token, position) pairs so that matching
  // stays polynomial.
  std::vector<std::uint8_t> failed((tokens_.size() + 1) * (s.size() + 1), 0);
  return match_from(0, 0, s, &failed);
}

bool Glob::match_from(size_t ti, size_t si, std::string_view s,
                      std::vector<std::uint8_t>* failed) const {
  const size_t n = tokens_.size();
  auto memo = [&](size_t t, size_t p) -> std::uint8_t* {
    return failed ? &(*failed)[t * (s.size() + 1) + p] : nullptr;
  };
  auto rest = [&](size_t t, size_t p) {
    std::uint8_t* m = memo(t, p);
    if (m && *m) return false;
    bool ok = match_from(t, p, s, failed);
    if (m && !ok) *m = 1;
    return ok;
  };
  while (ti < n) {
    const Token& t = tokens_[ti];
    switch (t.kind) {
      case Kind::Lit: {
        std::string_view lit(literals_.data() + t.a, t.b);
        if (s.substr(si, lit.size()) != lit) return false;
        si += lit.size();
        ++ti;
        continue;
      }
      case Kind::One:
        if (si >= s.size() || s[si] == '/') return false;
        ++si;
        ++ti;
        continue;
      case Kind::Class:
        if (si >= s.size() || !classes_[t.a].test(static_cast<unsigned char>(s[si]))) {
          return false;
        }
        ++si;
        ++ti;
        continue;
      case Kind::Star:
        if (ti + 1 == n) return s.find('/', si) == std::string_view::npos;
        for (size_t k = si;; ++k) {
          if (rest(ti + 1, k)) return true;
          if (k >= s.size() || s[k] == '/') return false;
        }
      case Kind::AnyPath:
        if (ti + 1 == n) return true;
        for (size_t k = si; k <= s.size(); ++k) {
          if (rest(ti + 1, k)) return true;
        }
        return false;
      case Kind::DirPrefix:
        if (rest(ti + 1, si)) return true;
        for (size_t k = si; k < s.size(); ++k) {
          if (s[k] == '/' && rest(ti + 1, k + 1)) return true;
        }
        return false;
    }
  }
  return si == s.size();
}

std::optional<IgnorePattern> IgnorePattern::parse(std::string_view line,
                                                  std::string* error) {
  std::string scratch;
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
  bool basename_only = line.find('/') == std::string_view::npos;
  if (!basename_only && line.front() == '/') line.remove_prefix(1);
  auto glob = Glob::compile(line, !basename_only, error);
  if (!glob) return std::nullopt;
  return IgnorePattern(std::move(*glob), negated, dir_only, basename_only);
}

bool IgnorePattern::matches(std::string_view rel, std::string_view basename,
                            bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  return glob_.matches(basename_only_ ? basename : rel);
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto p = IgnorePattern::parse(line)) rules.patterns_.push_back(std::move(*p));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view rel, std::string_view basename,
                               bool is_dir) const {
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
    if (error.empty()) error = "empty glob";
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
      keep = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[++i];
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
  out.resize(keep);
  return out;
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> git_config_excludes_file(std::string_view config) {
  std::optional<std::string> found;
  bool in_core = false;
  size_t start = 0;
  while (start <= config.size()) {
    size_t nl = config.find('\n', start);
    size_t end = nl == std::string_view::npos ? config.size() : nl;
    std::string_view line = config.substr(start, end - start);
    start = end + 1;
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
      if (close == std::string_view::npos) continue;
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
    found = config_value(raw);
  }
  return found;
}

std::optional<std::filesystem::path> global_git_excludes_path(const EnvLookup& env) {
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
    if (setting->empty()) return std::nullopt;
    if (setting->rfind("~/", 0) == 0) {
      if (!home) return std::nullopt;
      return std::filesystem::path(*home) / setting->substr(2);
    }
    return std::filesystem::path(*setting);
  }
  if (!xdg) return std::nullopt;
  return *xdg / "git" / "ignore";
}

}  // namespace vireton::repo
