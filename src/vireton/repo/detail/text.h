#pragma once
// Small text helpers shared by the language adapters and the walker.

#include <string>
#include <string_view>
#include <vector>

namespace vireton::repo::detail {

bool is_valid_utf8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// Unicode white space (the White_Space property) at the front or back of a
// UTF-8 text. Bytes that are not valid UTF-8 count as other characters.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The text split into words at runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Lines split after every "\n", dropping it and one "\r" before it; a final
// "\n" does not produce an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vireton::repo::detail
