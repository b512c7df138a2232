#include "vireton/repo/terms.h"

#include <optional>

#include "vireton/base/utf8.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

struct Char {
  std::string_view bytes;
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
      out.push_back({part.substr(pos, 1), ch >= 'A' && ch <= 'Z', ch >= 'a' && ch <= 'z',
                     ch >= '0' && ch <= '9'});
      ++pos;
      continue;
    }
    const utf8::Unit unit = utf8::next_unit(part, pos);
    Char c{part.substr(pos, unit.len)};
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

bool is_ascii(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// The same rule on bytes, for the common all-ASCII part.
std::vector<std::string> split_ascii(std::string_view part) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (i > 0 && upper(c)) {
      const char prev = part[i - 1];
      const bool next_lower = i + 1 < part.size() && lower(part[i + 1]);
      if ((lower(prev) || digit(prev) || next_lower) && !current.empty()) {
        pieces.push_back(std::move(current));
        current.clear();
      }
    }
    current.push_back(upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace

std::vector<std::string> split_identifier_words(std::string_view part) {
  if (is_ascii(part)) return split_ascii(part);
  const std::vector<Char> chars = chars_of(part);
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (i > 0 && c.upper) {
      const Char& prev = chars[i - 1];
      const bool next_lower = i + 1 < chars.size() && chars[i + 1].lower;
      if ((prev.lower || prev.digit || next_lower) && !current.empty()) {
        pieces.push_back(std::move(current));
        current.clear();
      }
    }
    if (c.bytes.size() == 1 && c.bytes[0] >= 'A' && c.bytes[0] <= 'Z') {
      current.push_back(static_cast<char>(c.bytes[0] - 'A' + 'a'));
    } else {
      current.append(c.bytes);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace vireton::repo
