/*
 * Cuts a text into views of its lines, either by draining a LineCursor or by scanning for both
 * line-end characters.
 */
#include "vireton/base/lines.h"

namespace vireton {

std::vector<std::string_view> split_lines_dropping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  LineCursor cursor(text);
  while (const std::optional<std::string_view> line = cursor.next()) lines.push_back(*line);
  return lines;
}

std::vector<std::string_view> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    // Steps onto the "\n" of a pair so both bytes end one line: "a\r\nb" gives "a\r\n" and "b".
    if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
    lines.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace vireton
