#include "vireton/repo/revivozar/tokenize.h"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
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

// The bytes of a block of 64, one bit each (bit i for byte i).
struct BlockBits {
  std::uint64_t word = 0;        // word bytes
  std::uint64_t high = 0;        // bytes from 0x80 up
  std::uint64_t upper = 0;       // A to Z
  std::uint64_t underscore = 0;  // "_"
};

inline BlockBits block_bits(const char* p) {
  BlockBits bits;
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    // Signed compares leave the bytes from 0x80 up out of every range.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
    const __m128i underscore = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
    const __m128i word =
        _mm_or_si128(_mm_or_si128(digit, underscore), _mm_or_si128(upper, lower));
    const auto mask = [&](__m128i m) {
      return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(m))} << (16 * i);
    };
    bits.word |= mask(word);
    bits.high |= mask(v);
    bits.upper |= mask(upper);
    bits.underscore |= mask(underscore);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const unsigned char cls = byte_class(p[i]);
    if (cls == kWordByte) bits.word |= bit;
    if (cls == kOther) bits.high |= bit;
    if (ascii::is_upper(p[i])) bits.upper |= bit;
    if (p[i] == '_') bits.underscore |= bit;
  }
#endif
  return bits;
}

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
      bool upper = false;
      bool underscore = false;
      for (const char c : w) {
        upper |= ascii::is_upper(c);
        underscore |= c == '_';
      }
      ascii_word(w, upper, underscore);
    } else {
      unicode_word(w);
    }
  }

  // Most source text is ASCII: lower-casing is then byte-wise and every
  // piece is a slice of the lower-cased word at the same offsets, so nothing
  // is allocated per word. Without capitals the word is its own lower-case
  // form, and without capitals or "_" it has no piece but itself. The
  // caller says whether the word holds capitals and "_".
  void ascii_word(std::string_view w, bool upper, bool underscore) {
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

 private:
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

namespace {

// Hands each word to `on_word(word, ascii, bits)`; `bits`, when not null,
// holds the word's block, which tells its capitals and "_" without a pass
// over the word (the word starts at bit `begin` of it).
template <typename OnWord>
void scan_words(std::string_view text, OnWord&& on_word) {
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  bool ascii = true;
  while (pos < n) {
    // A block of 64 ASCII bytes: its words are where the word-byte mask
    // turns on and off, found without a test per byte. A word open at
    // either edge carries over.
    if (pos + 64 <= n) {
      const BlockBits bits = block_bits(data + pos);
      if (bits.high == 0) {
        unsigned i = 0;
        while (i < 64) {
          if (word_start != std::string_view::npos) {
            const std::uint64_t others = ~bits.word >> i;
            if (others == 0) break;
            const unsigned end = i + static_cast<unsigned>(std::countr_zero(others));
            const std::string_view w = text.substr(word_start, pos + end - word_start);
            if (word_start >= pos) {
              // Wholly inside the block: its bits tell capitals and "_".
              const unsigned begin = static_cast<unsigned>(word_start - pos);
              const std::uint64_t span = ((std::uint64_t{1} << (end - begin)) - 1) << begin;
              on_word(w, true, (bits.upper & span) != 0, (bits.underscore & span) != 0, true);
            } else {
              on_word(w, ascii, false, false, false);
            }
            word_start = std::string_view::npos;
            i = end;
          } else {
            const std::uint64_t words = bits.word >> i;
            if (words == 0) break;
            i += static_cast<unsigned>(std::countr_zero(words));
            word_start = pos + i;
            ascii = true;
          }
        }
        pos += 64;
        continue;
      }
    }
    // Otherwise one character at a time, to the end of the block (or just
    // past it, when a character straddles the edge).
    const std::size_t stop = std::min(pos + 64, n);
    while (pos < stop) {
      const std::size_t at = pos;
      bool inside;
      const char byte = data[pos];
      if (static_cast<unsigned char>(byte) < 0x80) {
        inside = byte_class(byte) == kWordByte;
        ++pos;
      } else {
        // A byte that does not start a well-formed character separates
        // words.
        const std::optional<char32_t> c = utf8::decode_char(text, pos);
        inside = c && is_word_char(*c);
      }
      if (inside) {
        if (word_start == std::string_view::npos) {
          word_start = at;
          ascii = true;
        }
        if (pos - at > 1 || static_cast<unsigned char>(byte) >= 0x80) ascii = false;
      } else if (word_start != std::string_view::npos) {
        on_word(text.substr(word_start, at - word_start), ascii, false, false, false);
        word_start = std::string_view::npos;
      }
    }
  }
  if (word_start != std::string_view::npos) {
    on_word(text.substr(word_start), ascii, false, false, false);
  }
}

}  // namespace

void for_each_term(std::string_view text, TermSink& sink) {
  Tokenizer tokenizer(sink);
  scan_words(text, [&](std::string_view w, bool ascii, bool upper, bool underscore, bool known) {
    if (known) {
      tokenizer.ascii_word(w, upper, underscore);
    } else {
      tokenizer.word(w, ascii);
    }
  });
}

void for_each_word(std::string_view text, WordSink& sink) {
  scan_words(text, [&](std::string_view w, bool ascii, bool, bool, bool) { sink.word(w, ascii); });
}

void for_each_word_term(std::string_view word, bool ascii, TermSink& sink) {
  Tokenizer(sink).word(word, ascii);
}

std::vector<std::string> tokenize_terms(std::string_view text) {
  ListSink sink;
  for_each_term(text, sink);
  return std::move(sink.terms);
}

}  // namespace vireton::repo
