/*
 * Splits text into words and counts its line feeds. The words are views into the caller's text, so
 * they are valid only as long as it is.
 */
#include "vireton/repo/detail/text.h"

#include <optional>

#include "vireton/base/utf8.h"

namespace vireton::repo::detail {

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t word = std::string_view::npos;
  while (i < text.size()) {
    size_t next = i;
    const std::optional<char32_t> c = utf8::decode_char(text, next);
    const size_t len = c && utf8::is_white_space(*c) ? next - i : 0;
    if (len != 0) {
      if (word != std::string_view::npos) {
        words.push_back(text.substr(word, i - word));
        word = std::string_view::npos;
      }
      i += len;
    } else {
      // Moves one byte, not one character, so a byte that does not decode simply stays in its
      // word.
      if (word == std::string_view::npos) word = i;
      ++i;
    }
  }
  if (word != std::string_view::npos) words.push_back(text.substr(word));
  return words;
}

std::size_t count_line_feeds(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  for (; at + 64 <= text.size(); at += 64) {
    count += static_cast<std::size_t>(std::popcount(LineFeeds::feeds_in_64(text.data() + at)));
  }
  // The last size % 64 bytes go one by one, so no block read passes the end: 70 bytes leave 6.
  for (; at < text.size(); ++at) count += text[at] == '\n' ? 1 : 0;
  return count;
}

}  // namespace vireton::repo::detail
