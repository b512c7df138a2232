/*
 * Wraps PCRE2's C interface in a movable class whose handles are freed by their owners. The
 * constructor compiles the pattern into the Impl, which the match calls then only read. Both
 * search and for_each_match allocate match data of their own and go through match_at, which turns
 * PCRE2's return codes into a match, no match or a thrown Error.
 */
#include "vireton/repo/regex.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit library; offsets
// are therefore bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"

namespace vireton::repo {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

MatchData new_match_data(const pcre2_code* code) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw Error("out of memory matching a regular expression");
  return data;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;
  bool jit = false;

  // Both free functions accept null, so this also cleans up when the constructor throws with only
  // some of the handles made.
  ~Impl() {
    pcre2_match_context_free(match_context);
    pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, RegexOptions options)
    : impl_(std::make_unique<Impl>()), pattern_(pattern) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) throw Error("out of memory compiling a regular expression");
  // "." stops at a line feed whatever PCRE2 was built with.
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                              flags, &error_code, &error_offset, cc);
  // Freed before the result is checked, so the throw below does not leak it.
  pcre2_compile_context_free(cc);
  if (impl_->code == nullptr) {
    throw Error::format("invalid regular expression at offset {}: {}", error_offset,
                        pcre2_message(error_code));
  }
  // Without JIT support the interpreter serves; the results are the same.
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
  // Without a limit the match context stays null, and pcre2_match then uses its defaults.
  if (options.match_limit) {
    impl_->match_context = pcre2_match_context_create(nullptr);
    if (impl_->match_context == nullptr) throw Error("out of memory compiling a regular expression");
    pcre2_set_match_limit(impl_->match_context, *options.match_limit);
  }
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::jit() const { return impl_->jit; }

std::optional<RegexMatch> Regex::match_at(pcre2_real_match_data_8* data, std::string_view subject,
                                          std::size_t start, std::uint32_t flags) const {
  // The whole subject is passed with an offset, not a substring, so lookbehind and "\b" still see
  // the text before `start`.
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, flags, data, impl_->match_context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw Error(pcre2_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return RegexMatch{ovector[0], ovector[1]};
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  // A start equal to the size is allowed, since an empty match can lie at the very end.
  if (start > subject.size()) return std::nullopt;
  MatchData data = new_match_data(impl_->code);
  return match_at(data.get(), subject, start, 0);
}

void Regex::for_each_match(std::string_view subject,
                           const std::function<bool(const RegexMatch&)>& on_match) const {
  // This one check is what permits PCRE2_NO_UTF_CHECK below; with that flag, invalid UTF-8 would
  // be undefined behaviour.
  if (!utf8::is_valid(subject)) throw Error("the text to search is not valid UTF-8");
  MatchData data = new_match_data(impl_->code);
  std::size_t pos = 0;
  // With "x*" on "axb" the matches are [0,0), [1,2), [2,2) and [3,3); the last needs the "<=".
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m = match_at(data.get(), subject, pos, PCRE2_NO_UTF_CHECK);
    if (!m) return;
    if (!on_match(*m)) return;
    if (m->end > m->start) {
      pos = m->end;
    } else {
      // Step over one whole character so the next search starts on a
      // boundary.
      if (m->end >= subject.size()) return;
      pos = m->end + utf8::next_unit(subject, m->end).len;
    }
  }
}

}  // namespace vireton::repo
