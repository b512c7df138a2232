#pragma once
// UTF-8 checking, lossy decoding and cutting.
//
// Lossy decoding replaces each maximal invalid subpart with one U+FFFD: the
// longest run of bytes that starts a well-formed sequence but cannot be
// completed, or else a single bad byte. This is the substitution practice
// browsers and the Unicode standard recommend, so results match other
// decoders byte for byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vireton::utf8 {

// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoding unit: a well-formed character of `len` bytes, or a maximal
// invalid subpart of `len` bytes (what lossy decoding replaces with one
// U+FFFD); `truncated` when the input ended inside a well-formed prefix.
struct Unit {
  std::size_t len;
  bool valid;
  bool truncated;
};

// The unit starting at s[pos]; pos must be below s.size().
Unit next_unit(std::string_view s, std::size_t pos);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid(std::string_view bytes);

// Length of the longest well-formed prefix (bytes.size() when all is valid).
std::size_t valid_up_to(std::string_view bytes);

// `bytes` with every maximal invalid subpart replaced by U+FFFD; a truncated
// sequence at the end counts as one such subpart.
std::string decode_lossy(std::string_view bytes);

// `bytes` fit to show on one line, for names that come from the disk: line
// breaks, tabs and the other control characters (C0, DEL, C1) and the line
// and paragraph separators are written as \n, \r, \t or \u{..}, and bytes
// that are not UTF-8 as \xNN, so a hostile file name cannot forge lines of
// a listing. Everything else is kept as it is.
std::string escape_controls(std::string_view bytes);

// `bytes` with each byte that is not part of a well-formed character
// written as \xNN (upper-case hex), one escape per byte, and everything
// else kept as it is: text read from a tool's output made valid UTF-8
// without losing which bytes it held.
std::string escape_invalid(std::string_view bytes);

// The longest prefix of `text` that is at most `max_bytes` long and ends on
// a character boundary. On invalid input the units of decode_lossy count as
// the characters, so an invalid subpart is never split either.
std::string_view cut(std::string_view text, std::size_t max_bytes);

// Decodes the character at `pos` and advances past it. At a byte that does
// not start a well-formed sequence it yields nothing and advances by one
// byte, so a caller can show the bad byte itself.
std::optional<char32_t> decode_char(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c` (a scalar value).
void append_char(std::string& out, char32_t c);

// The Unicode White_Space property (a fixed, stable set).
bool is_white_space(char32_t c);

// `s` without White_Space characters at either end (or only at the start,
// or only at the end); invalid bytes count as non-space.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// Empty once White_Space is trimmed (stops at the first other character).
inline bool is_blank(std::string_view s) { return trim_white_space_start(s).empty(); }

// Decodes a byte stream that arrives in chunks. A sequence cut by a chunk
// boundary is held back until the next chunk completes or breaks it, so the
// concatenated output equals decode_lossy of the concatenated input.
class StreamDecoder {
 public:
  // The text decodable so far from this chunk and any bytes held back.
  std::string push(std::string_view chunk);
  // Ends the stream: an incomplete sequence still held back becomes U+FFFD.
  // The decoder is empty afterwards and can start a new stream.
  std::string finish();
  // True when bytes of an incomplete sequence are held back.
  bool has_pending() const { return pending_len_ != 0; }

 private:
  char pending_[3] = {};
  std::size_t pending_len_ = 0;
};

}  // namespace vireton::utf8
