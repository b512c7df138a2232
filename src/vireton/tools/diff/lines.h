#pragma once
// The one line splitter of the differ and of hunk application. A line ends
// after "\n", after "\r\n" or after a lone "\r", and keeps its terminator,
// so joining the lines gives back the text byte for byte and hunk
// positions mean the same lines wherever they are used.

#include <string_view>
#include <vector>

namespace vireton::tools::diff {

// The lines of `text`; a final line without terminator is a line too, and
// the empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// True when the line ends in "\n" or "\r" (only a text's last line may not).
bool has_terminator(std::string_view line);

// The line with one trailing "\n" removed (a "\r" before it stays).
std::string_view without_line_feed(std::string_view line);

}  // namespace vireton::tools::diff
