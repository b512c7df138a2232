#pragma once
// Trimming of Unicode white space (the White_Space property: the ASCII
// spaces and controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never
// white space.

#include <string_view>

namespace vireton::engine {

std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
inline bool is_blank(std::string_view text) {
  return trim_unicode_space(text).empty();
}

}  // namespace vireton::engine
