#pragma once
// Splitting identifiers into words, shared by the chunk index and the
// repository graph so both cut names the same way.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireton::repo {

// The pieces of one identifier part (a run without "_"): a new piece starts
// before an upper-case character that follows a lower-case character or an
// ASCII digit, or that is followed by a lower-case character; so
// "getJSONValue" gives get, json, value and "utf8Decoder" gives utf8,
// decoder. Only ASCII letters are lowered ("Ünïcode" stays as written).
// Case is the Unicode Uppercase and Lowercase properties. Bytes that are not
// valid UTF-8 are kept and count as neither case.
std::vector<std::string> split_identifier_words(std::string_view part);

// The same cut as (start, size) byte spans of `part`: the pieces are
// contiguous and cover the part, and each word is its span with ASCII
// letters lowered.
std::vector<std::pair<std::size_t, std::size_t>> identifier_word_spans(std::string_view part);

// Calls f(start, size) for each span identifier_word_spans lists, for a
// part known to be ASCII.
template <typename F>
void for_each_ascii_identifier_word(std::string_view part, F&& f) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t n = part.size();
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!upper(part[i])) continue;
    const char prev = part[i - 1];
    if (lower(prev) || digit(prev) || (i + 1 < n && lower(part[i + 1]))) {
      f(start, i - start);
      start = i;
    }
  }
  if (n > 0) f(start, n - start);
}

// Calls f(start, size) for each span identifier_word_spans lists, without
// allocating when the part is ASCII (every identifier of source text is).
template <typename F>
void for_each_identifier_word(std::string_view part, F&& f) {
  for (char c : part) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      for (const auto& [start, size] : identifier_word_spans(part)) f(start, size);
      return;
    }
  }
  for_each_ascii_identifier_word(part, f);
}

}  // namespace vireton::repo
