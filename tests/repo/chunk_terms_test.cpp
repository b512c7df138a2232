#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vireton/repo/revivozar/tokenize.h"
#include "vireton/repo/terms.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

using Words = std::vector<std::string>;

struct TermCase {
  std::string input;
  Words want;
};

TEST(ChunkSplitIdentifierWords, SplitsAtCaseChangesAndLowersOnlyAscii) {
  const std::vector<TermCase> cases = {
      {"JSONParser", {"json", "parser"}},
      {"getJSONValue", {"get", "json", "value"}},
      {"utf8Decoder", {"utf8", "decoder"}},
      {"ABC", {"abc"}},
      {"aB", {"a", "b"}},
      {"a1B", {"a1", "b"}},
      {"AbC", {"ab", "c"}},
      {"parseJSONRequest", {"parse", "json", "request"}},
      // Upper and lower case come from the Unicode properties, but only
      // ASCII letters are lowered.
      {"\xC3\x9Cn\xC3\xAF" "code", {"\xC3\x9Cn\xC3\xAF" "code"}},          // Ünïcode
      {"\xC3\x89" "coleNormale", {"\xC3\x89" "cole", "normale"}},          // ÉcoleNormale
      {"x\xC3\x89t\xC3\xA9", {"x", "\xC3\x89t\xC3\xA9"}},                  // xÉté
      {"", {}},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(split_identifier_words(c.input), c.want);
  }
}

TEST(ChunkTokenizeTerms, EmitsWholeWordsAndIdentifierPieces) {
  const std::vector<TermCase> cases = {
      {"parseJSONRequest_v2", {"parsejsonrequest_v2", "parse", "json", "request", "v2"}},
      {"x_y", {"x_y"}},
      {"Foo", {"foo"}},
      {"__init__", {"__init__", "init"}},
      {"foo_foo", {"foo_foo", "foo", "foo"}},
      {"3.14", {"14"}},
      {"a + b", {}},
      {"", {}},
      {"HTTPServer_v2Beta", {"httpserver_v2beta", "http", "server", "v2", "beta"}},
      {"fn run(self) -> Result<u8>",
       {"fn", "run", "self", "result", "u8"}},
      // Repeats stay.
      {"cache cache", {"cache", "cache"}},
      // Ünïcode: the whole word is lowered by Unicode rules, the piece only
      // by ASCII rules, so both are emitted.
      {"\xC3\x9Cn\xC3\xAF" "code", {"\xC3\xBCn\xC3\xAF" "code", "\xC3\x9Cn\xC3\xAF" "code"}},
      // A single two-byte character is long enough; a single ASCII one is not.
      {"\xC3\xA9 e", {"\xC3\xA9"}},
      // Full lower-casing: a final sigma, and dotted capital I becoming i
      // with a combining dot above.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",                                // ΟΔΟΣ
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}},
      {"\xC4\xB0x", {"i\xCC\x87x", "\xC4\xB0x"}},                          // İx
      // Number categories join words: Nd (Arabic-Indic digits), No
      // (superscript two), Nl (Roman numeral twelve, which also has case).
      {"\xD9\xA3\xD9\xA4", {"\xD9\xA3\xD9\xA4"}},
      {"x\xC2\xB2y", {"x\xC2\xB2y"}},
      {"\xE2\x85\xAB", {"\xE2\x85\xBB", "\xE2\x85\xAB"}},
      // Ideographs are alphabetic.
      {"\xE6\xBC\xA2\xE5\xAD\x97", {"\xE6\xBC\xA2\xE5\xAD\x97"}},
      // No-break space, ellipsis, minus sign and invalid bytes separate.
      {"ab\xC2\xA0" "cd\xE2\x80\xA6" "ef\xE2\x88\x92gh\xFFij", {"ab", "cd", "ef", "gh", "ij"}},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tokenize_terms(c.input), c.want);
  }
}

// The terms of one word exactly as the rules state them, built from the
// shared pieces; the tokenizer's byte-wise path for ASCII words must agree.
Words reference_word_terms(const std::string& word) {
  Words out;
  const std::string whole = to_lower(word);
  if (whole.size() >= 2) out.push_back(whole);
  size_t start = 0;
  while (start <= word.size()) {
    size_t end = word.find('_', start);
    if (end == std::string::npos) end = word.size();
    if (end > start) {
      for (const std::string& p : split_identifier_words(word.substr(start, end - start))) {
        if (p.size() >= 2 && p != whole) out.push_back(p);
      }
    }
    start = end + 1;
  }
  return out;
}

TEST(ChunkTokenizeTerms, AsciiAndUnicodeWordsFollowTheSameRules) {
  const std::vector<std::string> alphabet = {"a", "b", "Z", "Y", "0", "7", "_", "\xC3\xA9",
                                             "\xC3\x89"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string word;
    const int len = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) word += alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(word);
    ASSERT_EQ(tokenize_terms(word), reference_word_terms(word));
  }
}

}  // namespace
}  // namespace vireton::repo
