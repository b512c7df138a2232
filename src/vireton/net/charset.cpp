/*
 * Turns bytes in the charset a content type names into UTF-8, piece by piece. The constructor
 * takes the label through charset_of and settles once which path push and finish will use: the
 * built-in UTF-8 decoder while icu_ is null, otherwise an ICU converter. On the ICU path bytes
 * become UTF-16 in a fixed buffer, which is then re-encoded as UTF-8. Both paths keep unfinished
 * input between calls, so pieces must arrive in order and finish must come last to flush what is
 * held.
 */
#include "vireton/base/ascii.h"
#include "vireton/net/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace vireton::net {

namespace {

// The labels the web reads as windows-1252, where ICU would read true
// ISO-8859-1 or ASCII; servers that name them mean windows-1252.
bool means_windows_1252(std::string_view label) {
  // Matching is exact, so the caller lowercases the label first.
  static constexpr std::array<std::string_view, 17> kLabels = {
      "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
      "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
      "windows-1252",   "x-cp1252"};
  return std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end();
}

// Malformed and unmappable input becomes U+FFFD (ICU's own substitute is
// U+001A for some single-byte charsets).
void substitute_fffd(const void* /*context*/, UConverterToUnicodeArgs* args, const char* /*bytes*/,
                     int32_t /*length*/, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar kReplacementChar = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The error code is cleared before this write because ICU calls do nothing when handed a failing
  // code, and one left set would stop the conversion.
  ucnv_cbToUWriteUChars(args, &kReplacementChar, 1, 0, err);
}

}  // namespace

// The first charset parameter wins, and its value keeps its case. An empty value comes back as an
// empty string, not as nullopt.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = ascii::trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii::lower(ascii::trim(param.substr(0, eq))) == "charset") {
      std::string_view value = ascii::trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(ascii::trim(value));
    }
    // next counts from the start of rest, one past semi. In "a/b; x=1; charset=y", semi 3 and next
    // 4 give 8, the second semicolon.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

// Owns the converter and closes it on destruction.
struct TextDecoder::Icu {
  UConverter* converter = nullptr;
  UChar pending_lead = 0;  // a high surrogate waiting for its pair

  ~Icu() {
    if (converter != nullptr) ucnv_close(converter);
  }

  // Runs the converter over `bytes` and appends the result as UTF-8.
  void convert(std::string_view bytes, bool flush, std::string& out) {
    std::array<UChar, 4096> buffer{};
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    while (true) {
      UChar* target = buffer.data();
      UErrorCode err = U_ZERO_ERROR;
      ucnv_toUnicode(converter, &target, buffer.data() + buffer.size(), &source, source_end,
                     nullptr, flush ? 1 : 0, &err);
      append_utf16(buffer.data(), target, out);
      // ICU advances source itself, so after a full buffer the next round resumes where this one
      // stopped.
      if (err != U_BUFFER_OVERFLOW_ERROR) break;
    }
    if (flush && pending_lead != 0) {
      out += utf8::kReplacement;
      pending_lead = 0;
    }
  }

  void append_utf16(const UChar* begin, const UChar* end, std::string& out) {
    for (const UChar* p = begin; p != end; ++p) {
      const UChar u = *p;
      if (pending_lead != 0) {
        const UChar lead = std::exchange(pending_lead, UChar{0});
        if (u >= 0xDC00 && u <= 0xDFFF) {
          // For example, D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          utf8::append_char(out, 0x10000 + ((char32_t{lead} - 0xD800) << 10) + (u - 0xDC00));
          continue;
        }
        // The unpaired lead is replaced, then u is still handled below, as it may be a lead
        // itself.
        out += utf8::kReplacement;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        pending_lead = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out += utf8::kReplacement;
      } else {
        utf8::append_char(out, u);
      }
    }
  }
};

TextDecoder::TextDecoder(std::string_view content_type) {
  const std::optional<std::string> label = charset_of(content_type);
  if (!label || label->empty()) return;
  std::string name = ascii::lower(*label);
  if (means_windows_1252(name)) name = "windows-1252";
  UErrorCode err = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err) || converter == nullptr) return;  // unknown: read as UTF-8
  const char* canonical = ucnv_getName(converter, &err);
  if (U_FAILURE(err) || std::strcmp(canonical, "UTF-8") == 0) {
    ucnv_close(converter);
    return;
  }
  ucnv_setToUCallBack(converter, substitute_fffd, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) {
    ucnv_close(converter);
    return;
  }
  // Ownership passes to Icu only once setup has succeeded; each earlier exit closes the converter
  // by hand and leaves icu_ null.
  icu_ = std::make_unique<Icu>();
  icu_->converter = converter;
  encoding_ = canonical;
}

// Defaulted here because Icu is incomplete in the header.
TextDecoder::~TextDecoder() = default;
TextDecoder::TextDecoder(TextDecoder&&) noexcept = default;
TextDecoder& TextDecoder::operator=(TextDecoder&&) noexcept = default;

std::string TextDecoder::push(std::string_view bytes) {
  if (!icu_) return utf8_.push(bytes);
  std::string out;
  icu_->convert(bytes, false, out);
  return out;
}

std::string TextDecoder::finish() {
  if (!icu_) return utf8_.finish();
  std::string out;
  // Flushing with no input makes ICU report a cut-off sequence to the callback, which writes
  // U+FFFD.
  icu_->convert({}, true, out);
  ucnv_resetToUnicode(icu_->converter);
  return out;
}

}  // namespace vireton::net
