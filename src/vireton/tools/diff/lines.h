#pragma once
// Lines as the differ and hunk application see them: split by
// split_lines_keeping_ends, so joining the lines gives back the text byte
// for byte and hunk positions mean the same lines wherever they are used.

#include <string_view>
#include <vector>

namespace vireton::tools::diff {

// True when the line ends in "\n" or "\r" (only a text's last line may not).
bool has_terminator(std::string_view line);

// The line with one trailing "\n" removed (a "\r" before it stays).
std::string_view without_line_feed(std::string_view line);

}  // namespace vireton::tools::diff
