/*
 * Cuts identifier parts into words at changes of case. A part is decoded into a list of sizes and
 * case flags, and one pass over that list adds up the sizes, so the cuts come out as byte offsets.
 * split_identifier_words goes through for_each_identifier_word, which turns to
 * identifier_word_spans when the part holds a non-ASCII byte, then copies and lowers each span.
 */
#include "vireton/repo/terms.h"

#include <optional>

#include "vireton/base/utf8.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

struct Char {
  std::size_t size = 0;
  bool upper = false;
  bool lower = false;
  bool digit = false;
};

std::vector<Char> chars_of(std::string_view part) {
  std::vector<Char> out;
  out.reserve(part.size());
  std::size_t pos = 0;
  while (pos < part.size()) {
    const auto ch = static_cast<unsigned char>(part[pos]);
    if (ch < 0x80) {
      out.push_back({1, ch >= 'A' && ch <= 'Z', ch >= 'a' && ch <= 'z', ch >= '0' && ch <= '9'});
      ++pos;
      continue;
    }
    const utf8::Unit unit = utf8::next_unit(part, pos);
    // An invalid unit keeps its length with the case flags false, so offsets summed from these
    // sizes still line up with the part.
    Char c{unit.len};
    if (unit.valid) {
      std::size_t at = pos;
      if (std::optional<char32_t> cp = utf8::decode_char(part, at)) {
        c.upper = is_uppercase(*cp);
        c.lower = is_lowercase(*cp);
      }
    }
    out.push_back(c);
    pos += unit.len;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> identifier_word_spans(std::string_view part) {
  const std::vector<Char> chars = chars_of(part);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t start = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    // In "getJSONValue" J follows t, giving (0, 3); S, O and N have no lower-case neighbour; V
    // precedes a, giving (3, 4); the end gives (7, 5).
    if (i > 0 && c.upper) {
      const Char& prev = chars[i - 1];
      const bool next_lower = i + 1 < chars.size() && chars[i + 1].lower;
      if (prev.lower || prev.digit || next_lower) {
        spans.emplace_back(start, pos - start);
        start = pos;
      }
    }
    pos += c.size;
  }
  if (pos > start) spans.emplace_back(start, pos - start);
  return spans;
}

std::vector<std::string> split_identifier_words(std::string_view part) {
  std::vector<std::string> pieces;
  for_each_identifier_word(part, [&](std::size_t start, std::size_t size) {
    std::string& word = pieces.emplace_back(part.substr(start, size));
    for (char& ch : word) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  });
  return pieces;
}

}  // namespace vireton::repo
