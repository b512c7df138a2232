// The term vocabulary of the repository graph.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vireton/repo/rovav/vocabulary.h"

namespace vireton::repo {
namespace {

TEST(RovavVocabulary, StopWords) {
  // Both totals are pinned, so adding, dropping or respelling a stop word can fail here until the
  // numbers are brought in line.
  EXPECT_EQ(kStopWordsText.size(), 295u);
  EXPECT_EQ(stop_words().size(), 60u);
  for (std::string_view w : {"self", "cls", "fn", "u8", "continue", "ok", "string", "none"}) {
    EXPECT_TRUE(is_stop_word(w)) << w;
  }
  // Exact bytes: callers lower-case first.
  for (std::string_view w : {"Self", "selfs", "sel", "", "i128", "tests"}) {
    EXPECT_FALSE(is_stop_word(w)) << w;
  }
}

TEST(RovavVocabulary, IdentifierMatches) {
  // A leading digit is stepped over, so "9abc" gives "abc". Only ASCII counts here: the two bytes
  // of ï cut the word into "na" and "ve". A lone underscore is a match, a run of digits is not.
  EXPECT_EQ(identifier_matches("9abc x_1 na\xC3\xAFve _ 12"),
            (std::vector<std::string_view>{"abc", "x_1", "na", "ve", "_"}));
  EXPECT_TRUE(identifier_matches("12 + 3.5").empty());
}

TEST(RovavVocabulary, NameTerms) {
  struct Case {
    std::string name;
    std::vector<std::string> terms;
  };
  // The whole lowered name comes first, then its words in order, with repeats dropped: "test_test"
  // gives its whole name and one "test". The one-letter parts of "a_b" do not come through, and an
  // empty name still gives one empty term.
  const std::vector<Case> cases = {
      {"load_orders", {"load_orders", "load", "orders"}},
      {"XMLParser", {"xmlparser", "xml", "parser"}},
      {"OrderBook", {"orderbook", "order", "book"}},
      {"__init__", {"__init__", "init"}},
      {"a_b", {"a_b"}},
      {"ID", {"id"}},
      {"", {""}},
      {"test_test", {"test_test", "test"}},
      {"getJSONValue", {"getjsonvalue", "get", "json", "value"}},
      // The whole name is lowered by the full rules; the words by ASCII only.
      {"\xC3\x9C" "berBlick", {"\xC3\xBC" "berblick", "\xC3\x9C" "ber", "blick"}},
  };
  for (const Case& c : cases) EXPECT_EQ(name_terms(c.name), c.terms) << c.name;
}

TEST(RovavVocabulary, IdentifierTerms) {
  struct Case {
    std::string text;
    TermCounts terms;
  };
  // Each occurrence counts its whole name and its words once. In the first case "book" reaches 2
  // from the parameter and from OrderBook, while "order" and "orders" stay apart because nothing
  // is stemmed. "Parse" adds one to "parse", not two, as its only word equals the whole name.
  const std::vector<Case> cases = {
      {"fn load_orders(book: &mut OrderBook)",
       {{"book", 2}, {"load", 1}, {"load_orders", 1}, {"order", 1}, {"orderbook", 1}, {"orders", 1}}},
      // A stop word as a whole is skipped; inside a longer name only that part is.
      {"Self self_test", {{"self_test", 1}, {"test", 1}}},
      {"self_mut", {{"self_mut", 1}}},
      {"a bc 12 + ;", {}},
      {"", {}},
      {"parse parse Parse", {{"parse", 3}}},
      {"test_test", {{"test", 1}, {"test_test", 1}}},
      {"3dmodel", {{"dmodel", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(identifier_terms(c.text), c.terms) << c.text;
}

TEST(RovavVocabulary, TestPaths) {
  struct Case {
    std::string path;
    bool test;
  };
  // Folder names are compared whole and without regard to case, so "testing" and "a.tests" do not
  // count. A folder called "test" does, but a file called "test.py" does not. A backslash does not
  // separate folders.
  const std::vector<Case> cases = {
      {"tests/api.rs", true},        {"src/Test/util.py", true},   {"benches/load.rs", true},
      {"fixtures/data.json", true},  {"src/test_utils.py", true},  {"pkg/store_test.go", true},
      {"tests.py", true},            {"Tests/x.rs", true},         {"a/FIXTURES/b/c.md", true},
      {"src/Test_Main.rs", true},    {"test.py", false},           {"conftest.py", false},
      {"bench/load.rs", false},      {"src/testing/x.rs", false},  {"web/foo.test.ts", false},
      {"foo_spec.rb", false},        {"", false},                  {"src/tests", true},
      {"tests\\x.rs", false},        {"a.tests/b.rs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_test_path(c.path), c.test) << c.path;
}

TEST(RovavVocabulary, DedupKeepFirst) {
  // The second "b" and "a" go, and the survivors keep the order of their first appearance rather
  // than being sorted.
  EXPECT_EQ(dedup_keep_first({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(dedup_keep_first({}).empty());
}

}  // namespace
}  // namespace vireton::repo
