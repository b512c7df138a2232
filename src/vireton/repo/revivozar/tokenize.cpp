#include "vireton/repo/revivozar/tokenize.h"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>
#include <optional>

#include "vireton/base/ascii.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/terms.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

constexpr bool is_ascii_word_byte(char c) { return ascii::is_alnum(c) || c == '_'; }

// Byte classes for the ASCII scan: a word byte, or an ASCII byte that
// separates words. Bytes from 0x80 up are neither: they need decoding.
enum : unsigned char { kOther = 0, kWordByte = 1, kSeparator = 2 };

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int b = 0; b < 0x80; ++b) {
    table[static_cast<std::size_t>(b)] =
        is_ascii_word_byte(static_cast<char>(b)) ? kWordByte : kSeparator;
  }
  return table;
}();

inline unsigned char byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_word_byte(static_cast<char>(c));
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

class Tokenizer {
 public:
  explicit Tokenizer(TermSink& sink) : sink_(sink) {}

  void word(std::string_view w, bool ascii) {
    if (ascii) {
      ascii_word(w);
    } else {
      unicode_word(w);
    }
  }

 private:
  // Most source text is ASCII: lower-casing is then byte-wise and every
  // piece is a slice of the lower-cased word at the same offsets, so nothing
  // is allocated per word. Without capitals the word is its own lower-case
  // form, and without capitals or "_" it has no piece but itself.
  void ascii_word(std::string_view w) {
    bool upper = false;
    bool underscore = false;
    for (const char c : w) {
      upper |= ascii::is_upper(c);
      underscore |= c == '_';
    }
    if (!upper) {
      if (w.size() >= 2) sink_.term(w);
      if (underscore) lower_parts(w);
      return;
    }
    lowered_.assign(w);
    for (char& c : lowered_) {
      c = ascii::to_lower(c);
    }
    const std::string_view whole = lowered_;
    if (whole.size() >= 2) sink_.term(whole);
    std::size_t part_start = 0;
    while (part_start < w.size()) {
      std::size_t part_end = w.find('_', part_start);
      if (part_end == std::string_view::npos) part_end = w.size();
      std::size_t piece_start = part_start;
      for (std::size_t i = part_start + 1; i < part_end; ++i) {
        if (!ascii::is_upper(w[i])) continue;
        const char prev = w[i - 1];
        const bool next_lower = i + 1 < part_end && ascii::is_lower(w[i + 1]);
        if (ascii::is_lower(prev) || ascii::is_digit(prev) || next_lower) {
          piece(whole, piece_start, i);
          piece_start = i;
        }
      }
      piece(whole, piece_start, part_end);
      part_start = part_end + 1;
    }
  }

  // The "_"-separated parts of a word without capitals: each is one piece.
  void lower_parts(std::string_view whole) {
    std::size_t part_start = 0;
    while (part_start < whole.size()) {
      std::size_t part_end = whole.find('_', part_start);
      if (part_end == std::string_view::npos) part_end = whole.size();
      piece(whole, part_start, part_end);
      part_start = part_end + 1;
    }
  }

  void piece(std::string_view whole, std::size_t begin, std::size_t end) {
    if (end - begin < 2) return;
    const std::string_view p = whole.substr(begin, end - begin);
    if (p != whole) sink_.term(p);
  }

  void unicode_word(std::string_view w) {
    const std::string whole = to_lower(w);
    if (whole.size() >= 2) sink_.term(whole);
    std::size_t part_start = 0;
    while (part_start < w.size()) {
      std::size_t part_end = w.find('_', part_start);
      if (part_end == std::string_view::npos) part_end = w.size();
      if (part_end > part_start) {
        for (const std::string& p :
             split_identifier_words(w.substr(part_start, part_end - part_start))) {
          if (p.size() >= 2 && p != whole) sink_.term(p);
        }
      }
      part_start = part_end + 1;
    }
  }

  TermSink& sink_;
  std::string lowered_;
};

class ListSink final : public TermSink {
 public:
  void term(std::string_view t) override { terms.emplace_back(t); }
  std::vector<std::string> terms;
};

}  // namespace

void for_each_term(std::string_view text, TermSink& sink) {
  Tokenizer tokenizer(sink);
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  bool ascii = true;
  while (pos < n) {
    const unsigned char cls = byte_class(data[pos]);
    if (cls == kWordByte) {
      if (word_start == std::string_view::npos) {
        word_start = pos;
        ascii = true;
      }
      ++pos;
      while (pos < n && byte_class(data[pos]) == kWordByte) ++pos;
      continue;
    }
    if (cls == kSeparator) {
      if (word_start != std::string_view::npos) {
        tokenizer.word(text.substr(word_start, pos - word_start), ascii);
        word_start = std::string_view::npos;
      }
      ++pos;
      while (pos < n && byte_class(data[pos]) == kSeparator) ++pos;
      continue;
    }
    // A byte that does not start a well-formed character separates words.
    const std::size_t at = pos;
    const std::optional<char32_t> c = utf8::decode_char(text, pos);
    if (c && is_word_char(*c)) {
      if (word_start == std::string_view::npos) word_start = at;
      ascii = false;
    } else if (word_start != std::string_view::npos) {
      tokenizer.word(text.substr(word_start, at - word_start), ascii);
      word_start = std::string_view::npos;
    }
  }
  if (word_start != std::string_view::npos) {
    tokenizer.word(text.substr(word_start), ascii);
  }
}

std::vector<std::string> tokenize_terms(std::string_view text) {
  ListSink sink;
  for_each_term(text, sink);
  return std::move(sink.terms);
}

}  // namespace vireton::repo
