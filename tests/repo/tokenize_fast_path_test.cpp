// The tokenizer's ASCII scan and its shortcuts for words without capitals
// or "_" against the plain one-character-at-a-time tokenizer they replaced,
// kept here as the reference: the same terms in the same order.

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/ascii.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/revivozar/tokenize.h"
#include "vireton/repo/terms.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

using Terms = std::vector<std::string>;

bool reference_ascii_word_byte(char c) { return ascii::is_alnum(c) || c == '_'; }

// Above ASCII, letters count by the Alphabetic property and numbers by their category. The
// superscript two (U+00B2) is no letter and gets in only as an "other number", while the euro sign
// is neither and ends a word.
bool reference_word_char(char32_t c) {
  if (c < 0x80) return reference_ascii_word_byte(static_cast<char>(c));
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Drops pieces of fewer than two bytes, and a piece that is the whole word, because the caller has
// already put that out. The offsets come from the original spelling and fit the lowered one, as
// ASCII lowering keeps the length.
void reference_piece(Terms& out, std::string_view whole, std::size_t begin, std::size_t end) {
  if (end - begin < 2) return;
  const std::string_view p = whole.substr(begin, end - begin);
  if (p != whole) out.emplace_back(p);
}

// Puts out the whole lowered word first, underscores included, then its pieces from left to right.
// "HTTPServer_v2" gives "httpserver_v2", "http", "server", "v2".
void reference_ascii_word(Terms& out, std::string_view w) {
  std::string lowered(w);
  for (char& c : lowered) c = ascii::to_lower(c);
  const std::string_view whole = lowered;
  if (whole.size() >= 2) out.emplace_back(whole);
  std::size_t part_start = 0;
  while (part_start < w.size()) {
    std::size_t part_end = w.find('_', part_start);
    if (part_end == std::string_view::npos) part_end = w.size();
    std::size_t piece_start = part_start;
    // Starting one past the part's first byte keeps w[i - 1] inside the part and never cuts an
    // empty piece off its front.
    for (std::size_t i = part_start + 1; i < part_end; ++i) {
      if (!ascii::is_upper(w[i])) continue;
      const char prev = w[i - 1];
      const bool next_lower = i + 1 < part_end && ascii::is_lower(w[i + 1]);
      // A capital starts a new piece after a lowercase letter or digit, or when a lowercase letter
      // follows it. In "getJSONValue" the J is cut by the t before it and the V by the a after it,
      // while S, O and N stay with J.
      if (ascii::is_lower(prev) || ascii::is_digit(prev) || next_lower) {
        reference_piece(out, whole, piece_start, i);
        piece_start = i;
      }
    }
    reference_piece(out, whole, piece_start, part_end);
    // Steps over the underscore. In "foo__bar" the next part is then empty, and the length check
    // in reference_piece drops it.
    part_start = part_end + 1;
  }
}

// Lowering may change the byte length outside ASCII, so the pieces are cut from the original
// spelling and not from offsets into whole. Lengths count bytes, so a lone two-byte letter is long
// enough to be a term.
void reference_unicode_word(Terms& out, std::string_view w) {
  const std::string whole = to_lower(w);
  if (whole.size() >= 2) out.push_back(whole);
  std::size_t part_start = 0;
  while (part_start < w.size()) {
    std::size_t part_end = w.find('_', part_start);
    if (part_end == std::string_view::npos) part_end = w.size();
    if (part_end > part_start) {
      for (const std::string& p :
           split_identifier_words(w.substr(part_start, part_end - part_start))) {
        if (p.size() >= 2 && p != whole) out.push_back(p);
      }
    }
    part_start = part_end + 1;
  }
}

Terms reference_terms(std::string_view text) {
  Terms out;
  const auto word = [&](std::string_view w, bool ascii) {
    if (ascii) {
      reference_ascii_word(out, w);
    } else {
      reference_unicode_word(out, w);
    }
  };
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  bool ascii = true;
  while (pos < text.size()) {
    const std::size_t at = pos;
    bool inside;
    const char byte = text[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      inside = reference_ascii_word_byte(byte);
      ++pos;
    } else {
      const std::optional<char32_t> c = utf8::decode_char(text, pos);
      // Bytes that do not decode are not part of any word, so they end one just as a space does.
      inside = c && reference_word_char(*c);
    }
    if (inside) {
      if (word_start == std::string_view::npos) {
        word_start = at;
        // The flag is reset before the next check can clear it; the other way round, a word whose
        // first character is not ASCII would be handed on as ASCII.
        ascii = true;
      }
      if (pos - at > 1 || static_cast<unsigned char>(byte) >= 0x80) ascii = false;
    } else if (word_start != std::string_view::npos) {
      word(text.substr(word_start, at - word_start), ascii);
      word_start = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text has no following character to close it.
  if (word_start != std::string_view::npos) word(text.substr(word_start), ascii);
  return out;
}

// Collects through the sink interface, the way the chunk index listens.
class Collect final : public TermSink {
 public:
  void term(std::string_view t) override { terms.emplace_back(t); }
  Terms terms;
};

// The words one by one, each cut into its terms on its own, the way the
// chunk index cuts a word once and reuses its terms.
class CollectWordTerms final : public WordSink {
 public:
  void word(std::string_view w, bool ascii) override { for_each_word_term(w, ascii, terms); }
  Collect terms;
};

// Checks three routes against the reference: terms through a sink, terms as a returned list, and
// words cut out first and then split one at a time. All must agree on order and repeats as well as
// on the terms.
void expect_same_tokens(std::string_view text) {
  const Terms want = reference_terms(text);
  Collect sink;
  for_each_term(text, sink);
  ASSERT_EQ(sink.terms, want) << text;
  ASSERT_EQ(tokenize_terms(text), want) << text;
  CollectWordTerms words;
  for_each_word(text, words);
  ASSERT_EQ(words.terms.terms, want) << text;
}

TEST(TokenizeFastPath, TrickyTextsGiveTheReferenceTerms) {
  // Some literals are split, as in "ab\xFF" "cd", because a hex escape takes in each hex digit
  // after it and would swallow the c and d.
  const std::vector<std::string> cases = {
      "", "a", "ab", "_", "__", "a_", "_a", "a_b", "ab_cd", "__init__", "x_y_z", "foo__bar",
      "lower", "UPPER", "Mixed", "camelCase", "HTTPServer", "getJSONValue", "utf8Decoder",
      "a1B", "v2", "V2", "ABC_def", "abc_DEF_ghi", "snake_case_name", "A", "aB", "Ab",
      "parseJSONRequest_v2", "HTTPServer_v2Beta", "x1y2Z3", "0x7F", "1e10", "3.14",
      "func (r *Reader) ReadRune() (ch rune, size int, err error) {",
      "package main\r\n\r\nimport \"fmt\"\r\n", "\xEF\xBB\xBFpackage main\n",
      "caf\xC3\xA9 na\xC3\xAFve Stra\xC3\x9F" "e \xCE\xA3\xCE\x91\xCE\xA3",
      "\xC3\x9Cn\xC3\xAF" "code_Gr\xC3\xB6\xC3\x9F" "e", "x\xC3\x89t\xC3\xA9",
      "ab\xFF" "cd", "ab\x80" "Cd", "ab\xC3" "cd", "ab\xE2\x82" "cd", "ab\xE2\x82\xAC" "cd",
      "word\xF0\x9F\x98\x80word", "\xF0\x9F\x98\x80", "a\xC2\xA0" "b", "\xD9\xA3\xD9\xA4x",
      "\xE2\x85\xA0\xE2\x85\xA1", "\xC2\xB2\xC2\xB3" "ab", "tab\there\vvert\fform",
      std::string("nul\0in_Side", 11), "\x7F" "del\x7F" "Del",
      std::string(100, 'a') + "B" + std::string(100, '_') + "c",
  };
  for (const std::string& c : cases) expect_same_tokens(c);
}

// Texts are read 64 bytes at a time when a block is all ASCII: words that
// end, start or run across a block edge, and a character that is not ASCII
// on either side of one or straddling it.
TEST(TokenizeFastPath, WordsAtBlockEdgesGiveTheReferenceTerms) {
  const std::vector<std::string> words = {
      "a", "ab", "Ab", "aB", "a_b", "_", "HTTPServer", "parseJSON_v2", "x1Y",
      "caf\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\xF0\x9F\x98\x80"};
  for (const std::string& w : words) {
    for (std::size_t at = 0; at < 140; ++at) {
      for (const char fill : {' ', 'q', '_', 'Q'}) {
        std::string text(200, fill);
        text.replace(at, w.size(), w);
        // The dot makes the word start exactly at this offset. What follows is still the fill, so
        // with 'q' the word "Ab" grows into one long word, while with a space it ends at once.
        // Offsets up to 139 pass the edges at 64 and 128.
        if (at > 0) text[at - 1] = '.';
        expect_same_tokens(text);
        expect_same_tokens(text.substr(0, at + w.size()));
      }
    }
  }
  // Fourteen "Part_" and 26 "word" make one word of 174 bytes, longer than two whole blocks.
  std::string long_word;
  for (int i = 0; i < 40; ++i) long_word += i % 3 == 0 ? "Part_" : "word";
  expect_same_tokens(long_word);
  expect_same_tokens(" " + long_word + " " + long_word);
  // The 64 brackets put the start of the word at byte 64. The accented letter then joins both
  // halves into a single word that is not ASCII, found only after 174 ASCII bytes of it.
  expect_same_tokens(std::string(64, '(') + long_word + "\xC3\xA9" + long_word);
}

// Long, mostly ASCII texts, so that most blocks take the 64-byte path.
TEST(TokenizeFastPath, RandomLongTextsGiveTheReferenceTerms) {
  const std::vector<std::string> pieces = {
      "func", "Name", "name_x", "HTTP", "v2", "_", " ", " ", "\t", "\n", "(", ")", ".",
      "ID", "getJSONValue", "x", "0", "\xC3\xA9", "\xFF", "\xE2\x85\xA0", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(77);
  // Leaves out the last four pieces, the ones that are not ASCII. New pieces must keep those four
  // at the end, or the all-ASCII rounds would no longer be so.
  std::uniform_int_distribution<std::size_t> ascii_pick(0, pieces.size() - 5);
  std::uniform_int_distribution<std::size_t> any_pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 300);
  std::uniform_int_distribution<int> roll(0, 99);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int rare = round % 3;  // in percent: some texts are all ASCII
    for (int n = length(rng); n > 0; --n) {
      text += pieces[roll(rng) < rare ? any_pick(rng) : ascii_pick(rng)];
    }
    expect_same_tokens(text);
  }
}

TEST(TokenizeFastPath, RandomTextsGiveTheReferenceTerms) {
  // Broken pieces can also meet and form a character: "\xE2\x82" followed by "\x80" is U+2080, a
  // subscript zero, which counts as a number and so belongs to a word.
  const std::vector<std::string> pieces = {
      "a", "b", "z", "A", "Q", "Z", "0", "7", "_", "__", " ", "\t", "\n", "\r\n", ".", "(",
      ")", "*", "-", "{", "\"", "\x7F", std::string(1, '\0'), "\xC3\xA9", "\xC3\x89",
      "\xC3\x9F", "\xCE\xA3", "\xE2\x82\xAC", "\xE2\x85\xA0", "\xC2\xB2", "\xC2\xA0",
      "\xF0\x9F\x98\x80", "\xEF\xBB\xBF", "\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82",
      "Server", "JSON", "get", "v2", "utf8", "HTTP", "id", "ID"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    expect_same_tokens(text);
  }
}

}  // namespace
}  // namespace vireton::repo
