#include "vireton/engine/unicode_space.h"

#include <cstdint>

namespace vireton::engine {
namespace {

bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Every white-space code point is at most three bytes long, so only the
// one-, two- and three-byte forms need decoding here.

// Length of the white-space character at the front of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const std::uint8_t b0 = byte_at(s, 0);
  if (b0 < 0x80) return is_space_code_point(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) {
    const std::uint8_t b1 = byte_at(s, 1);
    if ((b1 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t{b0 & 0x1FU} << 6) | (b1 & 0x3FU);
    return c >= 0x80 && is_space_code_point(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) {
    const std::uint8_t b1 = byte_at(s, 1);
    const std::uint8_t b2 = byte_at(s, 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t{b0 & 0x0FU} << 12) |
                       (char32_t{b1 & 0x3FU} << 6) | (b2 & 0x3FU);
    return c >= 0x800 && is_space_code_point(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the back of `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

}  // namespace vireton::engine
