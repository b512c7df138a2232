#pragma once
// A compiled PCRE2 pattern in UTF mode with Unicode properties ("\w", "\s",
// "\b" and case-insensitive matching follow Unicode), JIT-compiled when the
// platform allows. A compiled Regex is immutable and may be used from many
// threads at once: every match call makes its own match data.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_match_data_8;

namespace vireton::repo {

struct RegexOptions {
  bool caseless = false;
  // Limits the backtracking work of one match call; a call that reaches it
  // fails with an error instead of running on (patterns from outside).
  std::optional<std::uint32_t> match_limit;
};

// Byte offsets of a match in the subject.
struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Regex {
 public:
  // Throws vireton::Error with PCRE2's message and the offset of the fault
  // when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match at or after byte `start`, unanchored. The subject must
  // be valid UTF-8 and `start` on a character boundary; a subject that is
  // not, or a match that hits the match limit, throws vireton::Error.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;

  bool is_match(std::string_view subject) const { return search(subject).has_value(); }

  // Every non-overlapping match, left to right; `on_match` returns false to
  // stop. An empty match advances by one character. The subject is checked
  // for valid UTF-8 once, not per match.
  void for_each_match(std::string_view subject,
                      const std::function<bool(const RegexMatch&)>& on_match) const;

  const std::string& pattern() const { return pattern_; }
  // Whether the pattern was JIT-compiled.
  bool jit() const;

 private:
  std::optional<RegexMatch> match_at(pcre2_real_match_data_8* data, std::string_view subject,
                                     std::size_t start, std::uint32_t flags) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
};

}  // namespace vireton::repo
