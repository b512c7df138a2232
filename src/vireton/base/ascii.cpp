/*
 * Applies the header's single-character helpers to whole strings, byte by byte, so case changes
 * keep the length and leave UTF-8 sequences intact.
 */
#include "vireton/base/ascii.h"

namespace vireton::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For " a b " the first kept byte is 1 and the last 3, giving length 3; the view still points
  // into the caller's bytes.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace vireton::ascii
