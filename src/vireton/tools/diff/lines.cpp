/*
 * Tests a line's last byte for its terminator, checking for empty first because back() on an empty
 * view is undefined.
 */
#include "vireton/tools/diff/lines.h"

namespace vireton::tools::diff {

bool has_terminator(std::string_view line) {
  return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

std::string_view without_line_feed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace vireton::tools::diff
