/*
 * Turns a description into a test name in one pass, dropping separators and using them only to
 * mark where the next word starts.
 */
#include "support/case_name.h"

namespace vireton::testing {

std::string case_name(std::string_view description) {
  std::string name;
  bool word_start = true;
  for (const char c : description) {
    // "library's" is one word.
    if (c == '\'') continue;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) {
      word_start = true;
      continue;
    }
    // A digit also uses up the word start: "2nd try" gives "2ndTry".
    name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return name;
}

}  // namespace vireton::testing
