#pragma once
// The line splitters, each named for what counts as a line end and whether
// the end stays with the line. The views point into the text.

#include <string_view>
#include <vector>

namespace vireton {

// Lines end at "\n", which is dropped together with one "\r" before it; a
// final "\n" gives no empty last line, and the empty text has no lines.
// For reading source text line by line (numbering, outlines, excerpts).
std::vector<std::string_view> split_lines_dropping_ends(std::string_view text);

// Lines end after "\n", after "\r\n" or after a lone "\r", and keep their
// end, so joining them gives back the text byte for byte. A final line
// without an end is a line too; the empty text has no lines. For diffs and
// hunks, where every byte counts.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text);

}  // namespace vireton
