#pragma once
// Decoding reply bodies to UTF-8 by the charset their content type names.
//
//   net::TextDecoder d(response.header("content-type").value_or(""));
//   std::string text = d.push(piece1) + d.push(piece2) + d.finish();
//
// UTF-8 (or no charset, or one ICU does not know) is decoded by our own
// lossy decoder; any other charset through an ICU converter. Either way a
// sequence cut by a piece boundary is carried over to the next piece, and
// malformed or unmappable input becomes U+FFFD. Labels follow the web's
// rules where they differ from ICU's: latin1 and ASCII mean windows-1252.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/utf8.h"

namespace vireton::net {

// The value of the content type's "charset" parameter, unquoted and
// trimmed; nothing when there is none.
std::optional<std::string> charset_of(std::string_view content_type);

class TextDecoder {
 public:
  explicit TextDecoder(std::string_view content_type);
  ~TextDecoder();
  TextDecoder(TextDecoder&&) noexcept;
  TextDecoder& operator=(TextDecoder&&) noexcept;

  // The text decodable so far; bytes of an unfinished character wait.
  std::string push(std::string_view bytes);
  // The end of the input: an unfinished character becomes U+FFFD.
  std::string finish();
  // The ICU name of the charset in use, or "UTF-8".
  const std::string& encoding() const { return encoding_; }

 private:
  struct Icu;
  std::string encoding_ = "UTF-8";
  utf8::StreamDecoder utf8_;
  std::unique_ptr<Icu> icu_;  // null for UTF-8
};

}  // namespace vireton::net
