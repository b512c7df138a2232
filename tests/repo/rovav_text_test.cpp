// Lower-casing, character properties, identifier splitting and the PCRE2
// wrapper that the repository graph and the relevance gate stand on.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/repo/regex.h"
#include "vireton/repo/terms.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

TEST(RovavLower, FullUnicodeRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello_World42", "hello_world42"},
      {"\xC3\x80\xC3\x89t\xC3\xA9", "\xC3\xA0\xC3\xA9t\xC3\xA9"},  // ÀÉté -> àété
      // Final sigma: a capital sigma at the end of a word becomes ς, inside σ.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"\xCE\xA3\xCE\x91\xCE\xA3 x", "\xCF\x83\xCE\xB1\xCF\x82 x"},
      // İ lower-cases to i and a combining dot above, one character to two.
      {"\xC4\xB0", "i\xCC\x87"},
      // Invalid bytes come out as U+FFFD, so the result is valid UTF-8.
      {"A\xFF\xC3\x89", "a\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(RovavLower, CaseProperties) {
  EXPECT_TRUE(is_uppercase(U'A'));
  EXPECT_TRUE(is_uppercase(U'\u00DC'));  // Ü
  EXPECT_TRUE(is_uppercase(U'\u216B'));  // Roman numeral twelve: Uppercase, not a letter
  EXPECT_FALSE(is_uppercase(U'a'));
  EXPECT_FALSE(is_uppercase(U'7'));
  EXPECT_TRUE(is_lowercase(U'\u00EF'));  // ï
  EXPECT_TRUE(is_lowercase(U'\u00AA'));  // ª: Lowercase, though its category is Lo
  EXPECT_FALSE(is_lowercase(U'_'));
}

TEST(RovavSplitIdentifierWords, Examples) {
  struct Case {
    std::string part;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"JSONParser", {"json", "parser"}},
      {"getJSONValue", {"get", "json", "value"}},
      {"utf8Decoder", {"utf8", "decoder"}},
      {"ABC", {"abc"}},
      {"HTTPServer2Go", {"http", "server2", "go"}},
      {"aB", {"a", "b"}},
      {"lower", {"lower"}},
      {"", {}},
      // Only ASCII letters are lowered; non-ASCII case still splits.
      {"\xC3\x9Cn\xC3\xAF" "code", {"\xC3\x9Cn\xC3\xAF" "code"}},
      {"\xC3\x80\xC3\x89" "b", {"\xC3\x80", "\xC3\x89" "b"}},
      {"foo\xE2\x85\xAB" "bar", {"foo", "\xE2\x85\xAB" "bar"}},
      // A bad byte is kept and has no case.
      {"ab\xFF" "Cd", {"ab\xFF", "cd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_identifier_words(c.part), c.words) << c.part;
}

TEST(RovavRegex, UnicodeWordsBoundariesAndCase) {
  const Regex word(R"(\w+)");
  auto m = word.search("  h\xC3\xA9llo!");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 2u);
  EXPECT_EQ(m->end, 8u);

  // é is a word character, so there is no boundary between "our" and it.
  const Regex our(R"(\bour\b)");
  EXPECT_FALSE(our.is_match("our\xC3\xA9tude"));
  EXPECT_TRUE(our.is_match("our \xC3\xA9tude"));

  EXPECT_TRUE(Regex("(?i)\xC3\xA9lan").is_match("\xC3\x89LAN"));
  EXPECT_TRUE(Regex("x", {.caseless = true, .match_limit = {}}).is_match("X"));
  EXPECT_TRUE(Regex(R"(\s)").is_match("a\xE2\x80\x83" "b"));  // em space
  EXPECT_FALSE(Regex("a.b").is_match("a\nb"));
  EXPECT_TRUE(Regex("a.b").is_match("a-b"));
  EXPECT_FALSE(word.search("abc", 4));
}

TEST(RovavRegex, Errors) {
  try {
    Regex bad("a(b");
    FAIL() << "compiled";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Regex("a").search("a\xFF"), Error);
  EXPECT_THROW(Regex("a").for_each_match("a\xFF", [](const RegexMatch&) { return true; }), Error);

  const std::string subject = std::string(40, 'a') + "b";
  const Regex runaway("(a|aa)+$", {.caseless = false, .match_limit = 1000});
  try {
    runaway.search(subject);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
  // Without a limit the same search ends with no match.
  const Regex unlimited("(a|aa)+c");
  EXPECT_FALSE(unlimited.search("aaaaab"));
}

TEST(RovavRegex, ForEachMatch) {
  std::vector<std::pair<size_t, size_t>> found;
  Regex(R"(\w+)").for_each_match("a1 b2, c3", [&](const RegexMatch& m) {
    found.emplace_back(m.start, m.end);
    return true;
  });
  EXPECT_EQ(found, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {3, 5}, {7, 9}}));

  // Empty matches step over whole characters, never into the middle of é.
  found.clear();
  Regex("x*").for_each_match("\xC3\xA9" "a", [&](const RegexMatch& m) {
    found.emplace_back(m.start, m.end);
    return true;
  });
  EXPECT_EQ(found, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {2, 2}, {3, 3}}));

  int seen = 0;
  Regex("a").for_each_match("aaaa", [&](const RegexMatch&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(RovavRegex, SharedBetweenThreads) {
  const Regex re(R"(\bwhere is\b)");
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (re.is_match(i % 2 ? "so where is it" : "nowhere isle")) ++hits[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 250);
}

}  // namespace
}  // namespace vireton::repo
