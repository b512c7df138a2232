/*
 * Lower-cases text and tests character properties through ICU. to_lower sorts its input three
 * ways: ASCII text is lowered without ICU, valid UTF-8 goes straight to lower_valid, and other
 * bytes are decoded lossily first. lower_valid uses one shared case map, opened on first use; the
 * property tests do not need it.
 */
#include "vireton/repo/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/utf8.h"

namespace vireton::repo {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One root-locale case map for the process; ICU allows concurrent use of a
// map through its const operations.
const UCaseMap* root_case_map() {
  // A function static is initialised once even with concurrent callers; if the lambda throws, it
  // stays unset and the next call tries again.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
    if (U_FAILURE(err)) {
      throw Error::format("cannot open the Unicode case map: {}", u_errorName(err));
    }
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

std::string lower_valid(std::string_view text) {
  // ICU counts in 32-bit lengths.
  if (text.size() > (size_t{1} << 30)) throw Error("text too long to lower-case");
  // At the size limit of 2^30 this comes to 1.5 * 2^30 + 16 bytes, which still fits the int32_t
  // cast below.
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (;;) {
    // Reset on each round, because ICU does nothing when entered with a failure code.
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(),
                                           static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &err);
    // On overflow ICU returns the full length needed, so the next round has room.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) {
      throw Error::format("lower-casing failed: {}", u_errorName(err));
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    return ascii::lower(text);
  }
  if (!utf8::is_valid(text)) return lower_valid(utf8::decode_lossy(text));
  return lower_valid(text);
}

bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }
bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)) != 0; }
bool is_default_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

}  // namespace vireton::repo
