// The term vocabulary's fast paths against plain references: word cutting,
// name terms, stop words and the three term fields, over tricky and random
// inputs. The references are the straightforward map- and string-based
// forms these functions had before they were made fast.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "vireton/base/ascii.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/revivozar/tokenize.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/repo/rovav/vocabulary.h"
#include "vireton/repo/terms.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

using RefCounts = std::map<std::string, std::uint64_t>;

// ---- the references ----

struct RefChar {
  // Points into the part being cut, so that part must outlive the entry. It spans one byte for
  // ASCII and otherwise the whole unit that next_unit reports.
  std::string_view bytes;
  // The flags stay false for bytes that are not valid UTF-8, so such bytes neither open a new word
  // nor cause a cut before the capital that follows them. The digit flag is set for ASCII digits
  // alone.
  bool upper = false;
  bool lower = false;
  bool digit = false;
};

// Cuts the part into units without dropping a byte, so joining the views gives the part back. For
// example, "\xC3\x9C" followed by "b" becomes two entries, the first two bytes long and marked
// upper, the second one byte long and marked lower.
std::vector<RefChar> ref_chars_of(std::string_view part) {
  std::vector<RefChar> out;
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
    RefChar c{part.substr(pos, unit.len)};
    if (unit.valid) {
      // Decoding works on its own copy of the position, so pos moves on by unit.len alone, whether
      // or not a code point comes out.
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

// Cuts before a capital that follows a lowercase letter or a digit, or that comes just before a
// lowercase letter. In "getJSONValue" the J follows "t" and starts a word, S, O and N meet neither
// condition, and V is followed by "a", which gives "get", "json", "value". In "abc9DEF" the digit
// before D gives "abc9", "def".
std::vector<std::string> ref_split_ascii(std::string_view part) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (i > 0 && upper(c)) {
      const char prev = part[i - 1];
      // The last capital of a run belongs to the word after it, as the S in "HTTPServer" does. The
      // bounds test makes a capital at the very end count as having no lowercase neighbour, so
      // "ABC" stays whole.
      const bool next_lower = i + 1 < part.size() && lower(part[i + 1]);
      if ((lower(prev) || digit(prev) || next_lower) && !current.empty()) {
        pieces.push_back(std::move(current));
        // A moved-from string holds an unspecified value, so it must be cleared before the next
        // word is gathered in it.
        current.clear();
      }
    }
    current.push_back(upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<std::string> ref_split_identifier_words(std::string_view part) {
  // Both branches apply the same cutting rule; the second only looks at characters where the first
  // looks at bytes. An empty part passes the ASCII test and gives no words.
  if (std::all_of(part.begin(), part.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ref_split_ascii(part);
  }
  const std::vector<RefChar> chars = ref_chars_of(part);
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const RefChar& c = chars[i];
    if (i > 0 && c.upper) {
      const RefChar& prev = chars[i - 1];
      const bool next_lower = i + 1 < chars.size() && chars[i + 1].lower;
      if ((prev.lower || prev.digit || next_lower) && !current.empty()) {
        pieces.push_back(std::move(current));
        current.clear();
      }
    }
    // Only ASCII capitals change, and other characters keep their bytes, so a word is as long as
    // the span it came from. "\xC3\x9C" "berBlick" therefore gives a first word that still begins
    // with the capital bytes C3 9C, then "blick".
    if (c.bytes.size() == 1 && c.bytes[0] >= 'A' && c.bytes[0] <= 'Z') {
      current.push_back(static_cast<char>(c.bytes[0] - 'A' + 'a'));
    } else {
      current.append(c.bytes);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// A digit may continue an identifier but not start one, so "9abc x_1" gives "abc" and "x_1". Bytes
// from 0x80 up end an identifier, which cuts "na\xC3\xAFve" into "na" and "ve". The results are
// views into the text and last no longer than it does.
std::vector<std::string_view> ref_identifier_matches(std::string_view text) {
  const auto starts = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  const auto continues = [&](unsigned char c) { return starts(c) || (c >= '0' && c <= '9'); };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!starts(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && continues(static_cast<unsigned char>(text[j]))) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ref_is_stop_word(std::string_view term) {
  // The binary search needs stop_words() to be in ascending byte order. The comparison is
  // case-sensitive, so callers pass terms that are already lowercased.
  const auto& words = stop_words();
  return std::binary_search(words.begin(), words.end(), term);
}

// The lowercased whole name always comes first, even when it is empty or short; the words follow
// in order of appearance, each one once. "parse_parse" gives "parse_parse" and "parse", while
// plain "parse" gives a single term because its only word equals the whole name.
std::vector<std::string> ref_name_terms(std::string_view name) {
  std::vector<std::string> terms;
  terms.push_back(to_lower(name));
  std::size_t pos = 0;
  // Position name.size() is still a valid start for substr, so a name ending in an underscore
  // takes one more turn with an empty part. Then pos becomes size + 1 and the loop ends: for
  // "trailing_" it goes from 0 to 9 to 10.
  while (pos <= name.size()) {
    std::size_t underscore = name.find('_', pos);
    if (underscore == std::string_view::npos) underscore = name.size();
    const std::string_view part = name.substr(pos, underscore - pos);
    if (!part.empty()) {
      for (std::string& word : ref_split_identifier_words(part)) {
        // The limit counts bytes, not characters, and applies to the cut words but not to the
        // whole name added above.
        if (word.size() < 3) continue;
        if (std::find(terms.begin(), terms.end(), word) != terms.end()) continue;
        terms.push_back(std::move(word));
      }
    }
    pos = underscore + 1;
  }
  return terms;
}

RefCounts ref_identifier_terms(std::string_view text) {
  RefCounts counts;
  for (std::string_view ident : ref_identifier_matches(text)) {
    // An identifier that is short or a stop word is dropped before it is cut, so none of its words
    // count either. One that passes adds 1 to each of its distinct terms per occurrence: "parse
    // PARSE parse_parse" gives "parse" 3 and "parse_parse" 1, provided neither is a stop word.
    if (ident.size() < 3 || ref_is_stop_word(ascii::lower(ident))) continue;
    for (std::string& term : ref_name_terms(ident)) {
      if (ref_is_stop_word(term)) continue;
      counts[std::move(term)] += 1;
    }
  }
  return counts;
}

void ref_count_terms(RefCounts& counts, std::string_view name, std::uint64_t weight,
                     std::size_t min_len) {
  for (std::string& term : ref_name_terms(name)) {
    // Words shorter than three bytes are gone by now, so min_len decides only about the whole
    // name. With 2, the "rs" of a path can count while an empty part cannot; with 0, a name of any
    // length passes this test.
    if (term.size() < min_len || ref_is_stop_word(term)) continue;
    counts[std::move(term)] += weight;
  }
}

// Cuts at both kinds of slash and at dots, and treats each part as a name. Stop words aside,
// "src/OrderBook.rs" gives "src", "orderbook", "order", "book" and "rs", each with count 1.
RefCounts ref_path_terms_of(std::string_view path) {
  RefCounts counts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = path.find_first_of("/\\.", pos);
    // Without a further separator npos goes in as the length, which makes substr run to the end,
    // so the last part is counted before the loop breaks.
    ref_count_terms(counts, path.substr(pos, sep == std::string_view::npos ? sep : sep - pos), 1,
                    2);
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return counts;
}

RefCounts ref_symbol_terms_of(const std::vector<Symbol>& symbols) {
  RefCounts counts;
  // Whether a symbol lies in a test module is taken from symbol_items, not worked out here. Use
  // symbols and those in test modules add nothing. A struct, enum or trait adds 2 to each of its
  // terms and every other kind adds 1.
  for (const SymbolItem& item : symbol_items(symbols)) {
    const Symbol& s = *item.symbol;
    if (s.kind == SymbolKind::Use || item.in_test_module) continue;
    const bool heavy =
        s.kind == SymbolKind::Struct || s.kind == SymbolKind::Enum || s.kind == SymbolKind::Trait;
    ref_count_terms(counts, s.name, heavy ? 2 : 1, 0);
  }
  return counts;
}

// The pairs in their stored order: a sorted array must hold each term once,
// in the byte order a map has.
std::vector<std::pair<std::string, std::uint64_t>> pairs_of(const TermCounts& counts) {
  return {counts.begin(), counts.end()};
}
std::vector<std::pair<std::string, std::uint64_t>> pairs_of(const RefCounts& counts) {
  return {counts.begin(), counts.end()};
}

// ---- inputs ----

// Names and parts that stress the cut: case runs, digits, underscores, stop
// words, Unicode case, bytes that are not UTF-8, and very long names.
std::vector<std::string> tricky_names() {
  // Some literals are split right after an escape because a hex escape takes in every hex digit
  // that follows. Written as one literal, "\x9C" before "berBlick" would swallow the "b" and "e"
  // too.
  std::vector<std::string> out = {
      "", "_", "__", "a", "ab", "abc", "ABC", "aB", "Ab", "getJSONValue", "utf8Decoder",
      "JSONParser", "HTTPServer2Go", "XMLHttpRequest", "IOError", "ID", "iD", "a1B2c3",
      "v2Beta", "x86_64", "u8", "U8", "Self", "self", "self_test", "test_self", "__init__",
      "load_orders", "LoadOrders", "LOAD_ORDERS", "load__orders_", "_private", "trailing_",
      "parse", "parse_parse", "Parse_parse", "abcABCabc", "ABCabc", "abc9Def", "abc9DEF",
      "none_Some_OK", "string_String", "continue_", "mutMut", "implImpl", "ptrStr",
      "\xC3\x9C" "berBlick", "\xC3\x9Cn\xC3\xAF" "code", "\xC3\x80\xC3\x89" "b",
      "foo\xE2\x85\xAB" "bar", "ab\xFF" "Cd", "\xFF\xFE", "Stra\xC3\x9F" "e",
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xA3\xCE\x91\xCE\xA3_\xCE\xB1\xCE\xB2\xCE\xB3",
      "\xC4\xB0" "stanbul", "\xC7\x85" "ab",  // İstanbul, a title-case letter
      "abc\xC3", "abc\xE2\x82", "\xC3\x28" "Abc", "na\xC3\xAFveName", "\xC3\xA9t\xC3\xA9" "Ete",
      "a_\xC3\x9C" "ber_CASE", "getHTTP\xC3\x9C" "ber", "\xF0\x9F\x98\x80" "Emoji",
  };
  // "Of" runs into the next lowercase "segment", so the words are "segment", "number0",
  // "ofsegment", "number1" and so on. After duplicates and the final two-byte "of" are dropped, 43
  // terms remain: the whole name, 40 numbered words, "segment" and "ofsegment".
  std::string long_camel;
  for (int i = 0; i < 40; ++i) long_camel += "segmentNumber" + std::to_string(i) + "Of";
  out.push_back(long_camel);
  out.push_back(std::string(300, 'a'));
  out.push_back(std::string(300, 'A') + "b");
  // Longer than the blocks term bytes are kept in.
  out.push_back("huge_" + std::string(20000, 'q') + "_Tail");
  return out;
}

// A random name over an alphabet weighted towards what splits differently.
std::string random_name(std::mt19937& rng) {
  // No piece begins with a UTF-8 continuation byte, so the cut-off sequences "\xC3" and "\xE2\x82"
  // stay invalid whatever piece lands after them.
  static const std::vector<std::string> pieces = {
      "a", "b", "z", "A", "B", "Z", "0", "7", "_", "x", "Q", "self", "mut", "Err", "OK",
      "JSON", "Value", "utf8", "\xC3\x9C", "\xC3\xAF", "\xCE\xA3", "\xCE\xB1", "\xE2\x85\xAB",
      "\xFF", "\xC3", "\xE2\x82", "\xC7\x85", "\xC4\xB0", "str", "String", "vec"};
  std::string out;
  const std::size_t n = rng() % 14;
  for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

// A random text: identifiers drawn from a pool (so they repeat) between
// separators, digits and bytes that are not identifier bytes.
std::string random_text(std::mt19937& rng, std::size_t pool_size, std::size_t words) {
  // At least one name is needed, since the draw below takes a remainder by the pool's size. Names
  // may be empty, and the gaps "", "9" and "42" can extend an identifier or join two, so the text
  // holds more identifiers than the pool does.
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < pool_size; ++i) pool.push_back(random_name(rng));
  static const std::vector<std::string> gaps = {" ", "\n", "(", ".", "::", "9", "42",
                                                "\xC3\xA9", "\xFF", "\t", "->", ""};
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    out += pool[rng() % pool.size()];
    out += gaps[rng() % gaps.size()];
  }
  return out;
}

// A text's distinct words with their counts, in order of first appearance;
// the views point into the counter.
class TextWordCounts final : public WordSink, public TermSink {
 public:
  explicit TextWordCounts(std::string_view text) {
    // This calls word() for each word, which calls term() for the terms of a word not met before.
    // The arrays below are filled from what those calls gathered, so it has to run first.
    for_each_word(text, *this);
    // Words keep views into the map's keys, which stay put.
    terms_.resize(term_numbers_.size());
    // The map walks its terms in byte order, while the numbers follow first appearance, so each
    // term is placed by its number. The hashes are then added in that same order, which keeps
    // terms_[n] and hashes_[n] about one term.
    for (const auto& [term, number] : term_numbers_) terms_[number] = term;
    for (const std::string_view term : terms_) hashes_.push_back(detail::hash_bytes(term));
    // Handed over only after the three arrays have stopped growing, so nothing in cut can refer to
    // storage that a later insertion would move.
    cut.numbers = numbers_;
    cut.terms = terms_;
    cut.hashes = hashes_;
  }
  void word(std::string_view w, bool ascii) override {
    // The size is read before the new entry is pushed, so it is the index that entry will get. A
    // word met again finds its old index and is only counted, not cut again.
    const auto [at, added] = index_.try_emplace(std::string(w), cut.words.size());
    if (added) {
      CutWords::Word entry;
      entry.text = at->first;
      // The word's terms are the half-open range from begin to end in numbers_. New words append
      // one after another, so each begins where the previous new word ended.
      entry.begin = static_cast<std::uint32_t>(numbers_.size());
      for_each_word_term(w, ascii, *this);
      entry.end = static_cast<std::uint32_t>(numbers_.size());
      entry.ascii = ascii;
      cut.words.push_back(entry);
    }
    ++cut.words[at->second].count;
  }
  void term(std::string_view t) override {
    // The map's size before the insertion is the new term's number, so numbers run from 0 without
    // gaps. A known term keeps its number, which is still appended, because the word being cut
    // needs it in its own range.
    const auto [at, added] =
        term_numbers_.try_emplace(std::string(t), static_cast<std::uint32_t>(term_numbers_.size()));
    numbers_.push_back(at->second);
  }
  // Its words view keys held by this object, so it must not be used after the object is gone. A
  // temporary is enough when the call that reads cut sits in the same full expression.
  CutWords cut;

 private:
  std::vector<std::uint32_t> numbers_;
  std::vector<std::string_view> terms_;
  std::vector<std::uint64_t> hashes_;
  std::map<std::string, std::size_t> index_;
  std::map<std::string, std::uint32_t> term_numbers_;
};

// ---- tests ----

// The block-wise scanner against the pattern written out: every byte value
// at the ends of a 64-byte block and near them, identifiers and digit runs
// that cross one or several blocks, and random runs.
TEST(RovavTermsReference, IdentifierMatches) {
  // The characters "@[`{/:" are the direct neighbours of A to Z, a to z and 0 to 9, so a range
  // test off by one shows up here.
  std::vector<std::string> texts = {"", "a", "9", "_", "9abc x_1 na\xC3\xAFve _ 12", "@[`{/:",
                                    std::string(15, 'a') + "9" + std::string(17, 'Z'),
                                    std::string(31, ' ') + "x" + std::string(33, '_')};
  for (std::size_t len : {63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
    texts.push_back(std::string(len, 'a'));
    texts.push_back(std::string(len, '9') + "x");
    texts.push_back("x" + std::string(len, '9') + " y");
    texts.push_back(std::string(len, '.') + "ab");
    texts.push_back(std::string(len - 1, '.') + "a");
    texts.push_back(std::string(len, '_') + "\xC3\xA9" + std::string(len, 'Q'));
  }
  // Each byte value is tried inside a long identifier, alone among dots, and after a run of
  // digits. With '.' at index 63 of the first text, the matches are 63 and 76 bytes long.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at : {0u, 1u, 14u, 15u, 16u, 17u, 31u, 32u, 62u, 63u, 64u, 65u, 127u, 128u}) {
      std::string t(140, 'q');
      t[at] = static_cast<char>(b);
      texts.push_back(t);
      std::string u(140, '.');
      u[at] = static_cast<char>(b);
      texts.push_back(u);
      std::string v(at, '7');
      v += static_cast<char>(b);
      v += "b7";
      texts.push_back(v);
    }
  }
  std::mt19937 rng(31337);
  static const std::string bytes =
      "aZz_09 AQ\t\n.@[`{/:\x7F\x80\xC3\xA9\xFF";
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    const std::size_t n = rng() % 100;
    for (std::size_t k = 0; k < n; ++k) {
      // Runs, so that identifiers and gaps span block ends.
      t.append(1 + rng() % (k % 7 == 0 ? 150 : 20), bytes[rng() % bytes.size()]);
    }
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(identifier_matches(text), ref_identifier_matches(text)) << text;
  }
}

TEST(RovavTermsReference, SplitIdentifierWords) {
  std::mt19937 rng(20261212);
  std::vector<std::string> inputs = tricky_names();
  for (int i = 0; i < 3000; ++i) inputs.push_back(random_name(rng));
  for (const std::string& part : inputs) {
    const std::vector<std::string> want = ref_split_identifier_words(part);
    EXPECT_EQ(split_identifier_words(part), want) << part;
    // The spans are the same words, contiguous and covering the part.
    std::vector<std::string> from_spans;
    // The end of the previous span. Each span must start there and the last must reach
    // part.size(), so a gap, an overlap or a lost tail fails even when the words look right. An
    // empty part has no spans and leaves it at 0.
    std::size_t next = 0;
    for_each_identifier_word(part, [&](std::size_t start, std::size_t size) {
      EXPECT_EQ(start, next) << part;
      next = start + size;
      std::string word(part.substr(start, size));
      for (char& ch : word) ch = ascii::to_lower(ch);
      from_spans.push_back(std::move(word));
    });
    EXPECT_EQ(next, part.size()) << part;
    EXPECT_EQ(from_spans, want) << part;
  }
}

TEST(RovavTermsReference, StopWords) {
  std::vector<std::string> inputs = {"", "f", "fn", "Fn", std::string("fn\0", 3), "u8", "u9",
                                     "self", "selfs", "sel", "continue", "continuE",
                                     "continues", "string", "strin", "ok", "okay", "i128"};
  for (std::string_view w : stop_words()) {
    inputs.emplace_back(w);
    inputs.push_back(std::string(w) + "x");
    inputs.push_back(std::string(w).substr(1));
    std::string nul(w);
    // The same length as the stop word but with a zero last byte, so "fn" becomes "f" and a zero.
    // A lookup that ignored length or padded with zeros could take it for a shorter term.
    nul.back() = '\0';
    inputs.push_back(nul);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) inputs.push_back(random_name(rng));
  for (const std::string& w : inputs) EXPECT_EQ(is_stop_word(w), ref_is_stop_word(w)) << w;
}

TEST(RovavTermsReference, NameTerms) {
  std::mt19937 rng(99);
  std::vector<std::string> inputs = tricky_names();
  for (int i = 0; i < 3000; ++i) inputs.push_back(random_name(rng));
  NameTermCutter cutter;  // reused, as the scan reuses it
  for (const std::string& name : inputs) {
    const std::vector<std::string> want = ref_name_terms(name);
    EXPECT_EQ(name_terms(name), want) << name;
    // The views are copied into strings on the next line, before the cutter is used for another
    // name.
    const std::vector<std::string_view>& cut = cutter.cut(name);
    EXPECT_EQ(std::vector<std::string>(cut.begin(), cut.end()), want) << name;
  }
}

TEST(RovavTermsReference, IdentifierTerms) {
  std::vector<std::string> texts = {
      "", "fn load_orders(book: &mut OrderBook)", "Self self_test self_mut",
      "parse parse Parse PARSE parse_parse", "3dmodel 9abc x9y getJSONValue utf8Decoder",
      "err ok none Some String vec_string VecString", "na\xC3\xAFve caf\xC3\xA9 \xFF" "abc\xFF",
  };
  std::string names_text;
  for (const std::string& n : tricky_names()) names_text += n + " ";
  texts.push_back(names_text);
  // Enough distinct identifiers for the tables to grow several times.
  std::string many;
  // Each turn adds two new terms, such as "identnumber7" and "number7", so 10000 distinct ones
  // build up while "shared_name" keeps coming back.
  for (int i = 0; i < 5000; ++i) many += "identNumber" + std::to_string(i) + " shared_name ";
  texts.push_back(many);
  std::mt19937 rng(424242);
  for (int i = 0; i < 300; ++i) {
    texts.push_back(random_text(rng, 1 + rng() % 400, rng() % 2000));
  }
  // Calls one after another reuse the per-thread tables; each result must
  // stand alone, whatever came before.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      const auto want = pairs_of(ref_identifier_terms(text));
      EXPECT_EQ(pairs_of(identifier_terms(text)), want) << text.substr(0, 200);
      // The same from the text's words, as the chunk index's tokeniser
      // finds and counts them.
      EXPECT_EQ(pairs_of(identifier_terms_of_words(TextWordCounts(text).cut)), want)
          << text.substr(0, 200);
    }
  }
}

// The words the chunk index's cut hands over give the identifier terms
// reading the text gives, file after file on one thread (whose tables the
// cuts reuse): each word's ASCII flag and each term's hash are as the word
// and the term are.
TEST(RovavTermsReference, CutWordsHandedOverGiveTheTextsIdentifierTerms) {
  std::vector<std::string> texts = {
      "", "\n\n", "fn load_orders(book: &mut OrderBook)\nSelf self_test self_mut\n",
      "parse parse Parse PARSE\r\nparse_parse \xC3\xA9t\xC3\xA9 getJSONValue\r\n",
      "3dmodel 9abc x9y utf8Decoder na\xC3\xAFve caf\xC3\xA9 \xFF" "abc\xFF err ok none"};
  std::mt19937 rng(8086);
  for (int i = 0; i < 200; ++i) {
    std::string text = random_text(rng, 1 + rng() % 300, rng() % 1500);
    // Lines, so that the text is cut into several windows, some with "\r".
    for (std::size_t at = rng() % 64; at < text.size(); at += 1 + rng() % 200) {
      // Line ends overwrite bytes instead of being inserted, so the length stays the same. They
      // may land inside a multi-byte character and leave it invalid, which gives the cut more
      // damaged text to handle.
      text[at] = '\n';
      if (at > 0 && rng() % 4 == 0) text[at - 1] = '\r';
    }
    texts.push_back(std::move(text));
  }
  ChunkIndexMerger merger("/ws", texts.size(), 2);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    CutWords words;
    // The results are checked within the same turn, before the next cut reuses the thread's
    // tables. finish() is called only after the last text has been cut.
    merger.cut(i, "f" + std::to_string(i) + ".rs", text, {}, &words);
    ASSERT_EQ(words.hashes.size(), words.terms.size()) << i;
    for (std::size_t n = 0; n < words.terms.size(); ++n) {
      ASSERT_EQ(words.hashes[n], detail::hash_bytes(words.terms[n])) << words.terms[n];
    }
    for (const CutWords::Word& word : words.words) {
      const bool ascii = std::all_of(word.text.begin(), word.text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      ASSERT_EQ(word.ascii, ascii) << word.text;
    }
    EXPECT_EQ(pairs_of(identifier_terms_of_words(words)),
              pairs_of(ref_identifier_terms(utf8::is_valid(text) ? text
                                                                 : utf8::decode_lossy(text))))
        << text.substr(0, 200);
  }
  merger.finish();
}

TEST(RovavTermsReference, PathAndSymbolTerms) {
  std::vector<std::string> paths = {"", "src/OrderBook.rs", "a/mod.rs\\x..tests/self.py",
                                    "go/src/net/http/httputil/reverseproxy_test.go",
                                    "\xC3\x9C" "ber/na\xC3\xAFve.md", "a\xFF/b.c", "..//..",
                                    "x/JSONParser_v2.Test.go"};
  std::mt19937 rng(5150);
  for (int i = 0; i < 500; ++i) {
    std::string p;
    const std::size_t parts = rng() % 6;
    for (std::size_t k = 0; k < parts; ++k) {
      p += random_name(rng);
      // The index runs from 0 to 2 and picks one of the three separators, never the literal's
      // closing zero. Names can be empty, so separators also end up side by side.
      p += "/\\."[rng() % 3];
    }
    p += random_name(rng);
    paths.push_back(p);
  }
  for (const std::string& p : paths) {
    EXPECT_EQ(pairs_of(path_terms_of(p)), pairs_of(ref_path_terms_of(p))) << p;
  }

  const std::vector<std::string> names = tricky_names();
  static constexpr SymbolKind kKinds[] = {SymbolKind::Fn, SymbolKind::Struct,
                                          SymbolKind::Enum,     SymbolKind::Trait,
                                          SymbolKind::Impl,     SymbolKind::Mod,
                                          SymbolKind::Use};
  for (int file = 0; file < 200; ++file) {
    std::vector<Symbol> symbols;
    const std::size_t count = rng() % 30;
    for (std::size_t k = 0; k < count; ++k) {
      Symbol s;
      s.kind = kKinds[rng() % std::size(kKinds)];
      s.name = rng() % 3 == 0 ? names[rng() % names.size()] : random_name(rng);
      // Start lines lie between 1 and 50 and a symbol spans up to 20 lines, so ranges often
      // overlap. Naming a third of the modules "tests" lets other symbols fall within the lines of
      // such a module.
      if (s.kind == SymbolKind::Mod && rng() % 3 == 0) s.name = "tests";
      s.start_line = 1 + rng() % 50;
      s.end_line = s.start_line + rng() % 20;
      s.path = "src/f.rs";
      symbols.push_back(std::move(s));
    }
    EXPECT_EQ(pairs_of(symbol_terms_of(symbols)), pairs_of(ref_symbol_terms_of(symbols)))
        << "file " << file;
  }
}

TEST(RovavTermsReference, TermCountsBehavesAsASortedMap) {
  // "zeta" is given twice, and as in a map the first value, 1, wins over the later 9. Six entries
  // remain in unsigned byte order, so "" comes first and the term starting with 0xC3 comes after
  // "zeta".
  const TermCounts counts = {{"zeta", 1}, {"Alpha", 2}, {"beta", 3}, {"zeta", 9}, {"", 4},
                             {"\xC3\xA9t\xC3\xA9", 5}, {"beta\xFF", 6}};
  const RefCounts ref = {{"zeta", 1}, {"Alpha", 2}, {"beta", 3}, {"zeta", 9}, {"", 4},
                         {"\xC3\xA9t\xC3\xA9", 5}, {"beta\xFF", 6}};
  EXPECT_EQ(pairs_of(counts), pairs_of(ref));
  for (std::string_view term : {"zeta", "Alpha", "alpha", "beta", "bet", "", "beta\xFF", "zz"}) {
    auto it = counts.find(term);
    auto want = ref.find(std::string(term));
    // Both lookups must agree on whether the term is there before either iterator is read. "alpha"
    // differs from a stored term only in case, "bet" is a prefix of one, and "zz" falls between
    // two.
    ASSERT_EQ(it == counts.end(), want == ref.end()) << term;
    if (want != ref.end()) {
      EXPECT_EQ(it->first, want->first);
      EXPECT_EQ(it->second, want->second);
    }
  }
  EXPECT_TRUE(TermCounts{}.empty());
  // from_sorted gets its pairs already in order, while the braced list gives them reversed, so
  // equality shows that the list form sorts.
  EXPECT_EQ(TermCounts::from_sorted({{"a", 1}, {"b", 2}}), (TermCounts{{"b", 2}, {"a", 1}}));
}

// Handing the scan the text it would read gives the record reading gives,
// also for text that is not UTF-8, and leaves the handed text as it was.
TEST(RovavTermsReference, HandedTextGivesTheRecordReadingGives) {
  testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ok.py", "def load_orders(book):\n    return book.items\n"},
      {"bad.py", "def f\xFF" "oo(self):\n    pass  # caf\xC3\xA9 \xC3\n"},
      {"notes.md", "# Title\nSome getJSONValue text\xFE\n"},
  };
  // No full scan runs on this graph; each file is written and then examined directly as a single
  // candidate, once from disk and once from the handed text.
  RepoGraph graph(dir.path(), boxed_language_set(dir.path()));
  for (const auto& [name, text] : files) {
    dir.write(name, text);
    const ScanCandidate c{name, dir.path() / name};
    const ScannedFile read = examine_scan_candidate(graph, c);
    ASSERT_EQ(read.kind, ScannedFile::Kind::Parsed) << name;
    // A separate copy is handed over, so the comparison with text afterwards would reveal any
    // repair made in place to the bytes that are not UTF-8.
    const std::string handed = text;
    const ScannedFile given = examine_scan_candidate(graph, c, handed);
    EXPECT_EQ(given.kind, ScannedFile::Kind::Parsed) << name;
    EXPECT_EQ(given.file, read.file) << name;
    EXPECT_EQ(handed, text) << name;
    EXPECT_EQ(pairs_of(read.file.identifier_terms),
              pairs_of(ref_identifier_terms(utf8::is_valid(text) ? text
                                                                 : utf8::decode_lossy(text))))
        << name;
  }
}

}  // namespace
}  // namespace vireton::repo
