// Graph records: symbol items, the name index and the cached statistics.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "rovav_support.h"
#include "vireton/base/hash.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

using testing::field_file;
using testing::make_file;
using testing::sym;

TEST(RovavSymbolItems, ContainersAndTestModules) {
  const std::string p = "src/store.rs";
  RepoFile file;
  file.path = p;
  file.symbols = {
      sym("top", SymbolKind::Fn, 1, 3, p),
      sym("Store", SymbolKind::Impl, 5, 20, p),
      sym("get", SymbolKind::Fn, 6, 8, p),
      sym("tests", SymbolKind::Mod, 22, 60, p),
      sym("Fake", SymbolKind::Impl, 24, 40, p),
      sym("fake_get", SymbolKind::Fn, 25, 30, p),
      sym("helper", SymbolKind::Fn, 45, 50, p),
      // Same lines, other path: never enclosed by this file's symbols.
      sym("elsewhere", SymbolKind::Fn, 26, 27, "src/other.rs"),
      sym("Tests", SymbolKind::Mod, 62, 70, p),
      sym("not_test", SymbolKind::Fn, 63, 64, p),
      sym("after", SymbolKind::Fn, 80, 81, p),
  };
  struct Want {
    std::optional<std::string_view> container;
    bool in_test;
    std::string label;
  };
  const std::vector<Want> want = {
      {std::nullopt, false, "top"},
      {std::nullopt, false, "Store"},
      {"Store", false, "Store::get"},
      {std::nullopt, false, "tests"},
      {"tests", true, "tests::Fake"},
      {"Fake", true, "Fake::fake_get"},
      {"tests", true, "tests::helper"},
      {std::nullopt, false, "elsewhere"},
      {std::nullopt, false, "Tests"},
      {"Tests", false, "Tests::not_test"},  // the test-module rule is case-sensitive
      {std::nullopt, false, "after"},
  };
  const std::vector<SymbolItem> items = symbol_items(file);
  ASSERT_EQ(items.size(), want.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].symbol, &file.symbols[i]);
    EXPECT_EQ(items[i].container, want[i].container) << i;
    EXPECT_EQ(items[i].in_test_module, want[i].in_test) << i;
    EXPECT_EQ(symbol_label(items[i]), want[i].label) << i;
    const SymbolItem one = symbol_item_at(file, i);
    EXPECT_EQ(one.container, items[i].container) << i;
    EXPECT_EQ(one.in_test_module, items[i].in_test_module) << i;
  }
}

// The table numbers keys in the order first added and finds each again
// through growth, whatever their length or shared prefixes; keys never
// added are absent.
TEST(RovavViewTable, NumbersKeysAndFindsThemThroughGrowth) {
  struct Case {
    std::size_t keys;
    std::string prefix;
  };
  const std::vector<Case> cases = {{0, ""}, {1, ""}, {31, "k"}, {33, "k"}, {5000, "shared_prefix_"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.keys; ++i) keys.push_back(c.prefix + std::to_string(i));
    if (c.keys == 1) keys[0].clear();  // the empty text is a key like any other
    ViewTable<std::uint32_t> table;
    EXPECT_EQ(table.find("absent"), table.end());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(table.intern(keys[i]), i);
      table.value(static_cast<std::uint32_t>(i)) = static_cast<std::uint32_t>(3 * i);
    }
    // Adding again keeps the first number and value.
    for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(table.intern(keys[i]), i);
    ASSERT_EQ(table.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto found = table.find(keys[i]);
      ASSERT_NE(found, table.end()) << keys[i];
      EXPECT_EQ(found->first, keys[i]);
      EXPECT_EQ(found->second, 3 * i);
      EXPECT_EQ(table.at(keys[i]), 3 * i);
    }
    for (const std::string& absent : {c.prefix + "x", c.prefix + std::to_string(c.keys), std::string("absent")}) {
      EXPECT_FALSE(table.contains(absent)) << absent;
      EXPECT_THROW((void)table.at(absent), std::out_of_range);
    }
  }
}

TEST(RovavContentDigest, KeepsTheBytesItsHexSpells) {
  const std::vector<std::string> texts = {"", "fn main() {}\n", std::string(1000, '\xFF')};
  for (const std::string& text : texts) {
    const std::string hex = sha1_hex(text);
    const ContentDigest digest = ContentDigest::of(text);
    EXPECT_EQ(digest.hex(), hex);
    EXPECT_EQ(digest.bytes[0], std::stoul(hex.substr(0, 2), nullptr, 16)) << hex;
    EXPECT_EQ(digest.bytes[19], std::stoul(hex.substr(38, 2), nullptr, 16)) << hex;
  }
  EXPECT_NE(ContentDigest::of("a"), ContentDigest::of("b"));
}

TEST(RovavNameIndex, StemsSymbolsAndTestFiles) {
  RepoGraph graph("/ws", nullptr);
  graph.put_file(make_file("src/OrderBook.rs", "x",
                           {sym("load_orders", SymbolKind::Fn, 1, 1, "src/OrderBook.rs"),
                            sym("Id", SymbolKind::Struct, 2, 2, "src/OrderBook.rs")}));
  graph.put_file(make_file("tests/api_check.rs", "x",
                           {sym("ApiClient", SymbolKind::Struct, 1, 5, "tests/api_check.rs"),
                            sym("tests", SymbolKind::Mod, 7, 20, "tests/api_check.rs"),
                            sym("hidden_helper", SymbolKind::Fn, 8, 9, "tests/api_check.rs")}));
  graph.put_file(make_file("README.md", "x"));
  graph.put_file(make_file("a/b.c/Makefile", "x"));

  const NameIndex names = build_name_index(graph);
  const auto paths = [&](const std::string& key) {
    std::set<std::string> out;
    for (const std::string_view path : names.paths(key)) out.emplace(path);
    return out;
  };
  EXPECT_EQ(paths("orderbook"), std::set<std::string>{"src/OrderBook.rs"});
  EXPECT_EQ(paths("readme"), std::set<std::string>{"README.md"});
  EXPECT_EQ(paths("makefile"), std::set<std::string>{"a/b.c/Makefile"});
  // Symbol name terms of 4 bytes or more.
  EXPECT_EQ(paths("load_orders"), std::set<std::string>{"src/OrderBook.rs"});
  EXPECT_EQ(paths("load"), std::set<std::string>{"src/OrderBook.rs"});
  EXPECT_EQ(paths("orders"), std::set<std::string>{"src/OrderBook.rs"});
  EXPECT_FALSE(names.contains("id"));
  // A test file's stem never enters; its symbols outside test modules do.
  EXPECT_FALSE(names.contains("api_check"));
  EXPECT_EQ(paths("apiclient"), std::set<std::string>{"tests/api_check.rs"});
  EXPECT_EQ(paths("client"), std::set<std::string>{"tests/api_check.rs"});
  EXPECT_FALSE(names.contains("hidden_helper"));
  EXPECT_FALSE(names.contains("helper"));
}

// The frequency limit is the integer part of max(files / 4, 3).
TEST(RovavNameIndex, FrequencyLimit) {
  struct Case {
    std::size_t files;
    std::size_t using_files;  // files whose text uses the name
    bool kept;
  };
  const std::vector<Case> cases = {
      {8, 3, true},  {8, 4, false}, {15, 3, true},   {15, 4, false}, {16, 4, true},
      {16, 5, false}, {100, 25, true}, {100, 26, false}, {8, 0, true},
  };
  for (const Case& c : cases) {
    RepoGraph graph("/ws", nullptr);
    for (std::size_t i = 0; i < c.files; ++i) {
      const std::string path = "src/f" + std::to_string(i) + ".rs";
      std::vector<Symbol> symbols;
      if (i == 0) symbols.push_back(sym("Widget", SymbolKind::Struct, 1, 2, path));
      graph.put_file(make_file(path, i < c.using_files ? "let w = widget();" : "nothing here",
                               std::move(symbols)));
    }
    const NameIndex names = build_name_index(graph);
    EXPECT_EQ(names.contains("widget"), c.kept) << c.files << " files, " << c.using_files;
    // A stem that no file's text uses stays whatever the counts.
    EXPECT_TRUE(names.contains("f1") || c.files < 2);
  }
}

// The index made the plain way: every file in path order, each name
// checked against the identifier counts wherever it is met.
std::map<std::string, std::set<std::string>> reference_names(const RepoGraph& graph) {
  const auto stats = graph.stats();
  const FieldStats& identifiers = stats->field(TermField::Identifier);
  const auto limit = static_cast<std::uint64_t>(
      std::max(0.25 * static_cast<double>(graph.files().size()), 3.0));
  std::map<std::string, std::set<std::string>> out;
  const auto add = [&](const std::string& name, const std::string& path) {
    const std::optional<FieldStats::Term> term = identifiers.find(name);
    if (term && term->document_frequency > limit) return;
    out[name].insert(path);
  };
  for (const auto& [path, file] : graph.files()) {
    if (is_test_path(path)) continue;
    std::string last = path.str().substr(path.str().rfind('/') + 1);
    if (last.rfind('.') != std::string::npos) last.resize(last.rfind('.'));
    add(to_lower(last), path.str());
  }
  for (const auto& [path, file] : graph.files()) {
    for (const SymbolItem& item : symbol_items(file)) {
      if (item.in_test_module) continue;
      std::string symbol_path = item.symbol->path.str();
      std::replace(symbol_path.begin(), symbol_path.end(), '\\', '/');
      for (const std::string& term : name_terms(item.symbol->name)) {
        if (term.size() >= 4) add(term, symbol_path);
      }
    }
  }
  return out;
}

// Random graphs against the plain reference: stems of test and other
// files, names too common to enter, test modules, use declarations, names
// met again and again in one file and in many, and symbols whose path names
// another file or spells the file's with backslashes. In the graphs with
// bare files, which intern no terms, and words no other test uses, some
// names are terms and some the term table lacks; the largest fill several
// of the index's blocks.
TEST(RovavNameIndex, AsThePlainBuilderMakesIt) {
  struct Case {
    std::size_t files;
    bool other_paths;
    unsigned seed;
    bool bare = false;  // every other file carries no term counts
  };
  const std::vector<Case> cases = {{0, false, 1},       {1, false, 2},       {40, false, 3},
                                   {40, true, 4},       {1500, false, 5},    {1500, true, 6},
                                   {40, false, 7, true}, {1200, false, 8, true},
                                   {1200, true, 9, true}};
  const std::vector<std::string> common_words = {
      "Order", "book", "load", "HTTP", "parse", "Widget", "item",  "test",
      "tests", "net",  "Stream", "über", "frame", "reader", "id", "Conn"};
  const std::vector<std::string> dirs = {"src/", "src/net/", "tests/", "lib/x.y/", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::mt19937 random(c.seed);
    std::vector<std::string> words = common_words;
    if (c.bare) {
      for (std::string& word : words) word += std::string("zqx") + static_cast<char>('a' + c.seed);
    }
    const auto pick = [&](const std::vector<std::string>& from) {
      return from[random() % from.size()];
    };
    const auto name = [&] {
      std::string out = pick(words);
      for (unsigned n = random() % 3; n > 0; --n) out += (random() % 2 ? "_" : "") + pick(words);
      return out;
    };
    RepoGraph graph("/ws", nullptr);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.files; ++i) {
      paths.push_back(pick(dirs) + name() + std::to_string(i % 7) +
                      (random() % 4 ? ".rs" : random() % 2 ? ".md" : ""));
    }
    for (const std::string& path : paths) {
      std::vector<Symbol> symbols;
      std::uint64_t line = 1;
      for (unsigned n = random() % 6; n > 0; --n) {
        std::string at = path;
        if (c.other_paths && random() % 8 == 0) at = pick(paths);
        if (random() % 10 == 0) std::replace(at.begin(), at.end(), '/', '\\');
        switch (random() % 5) {
          case 0:
            symbols.push_back(sym(random() % 2 ? "tests" : "test", SymbolKind::Mod, line, line + 3, at));
            symbols.push_back(sym(name(), SymbolKind::Fn, line + 1, line + 2, at));
            break;
          case 1: symbols.push_back(sym("crate::" + name(), SymbolKind::Use, line, line, at)); break;
          default: symbols.push_back(sym(name(), SymbolKind::Fn, line, line + 1, at)); break;
        }
        line += 5;
      }
      std::string text;
      for (unsigned n = random() % 6; n > 0; --n) text += to_lower(name()) + " ";
      if (c.bare && random() % 2 == 0) {
        RepoFile file = field_file(path, {});
        file.symbols = std::move(symbols);
        graph.put_file(std::move(file));
      } else {
        graph.put_file(make_file(path, text, std::move(symbols)));
      }
    }
    const std::map<std::string, std::set<std::string>> want = reference_names(graph);
    if (c.bare) {
      std::size_t terms = 0;
      for (const auto& entry : want) terms += term_table::find(entry.first) != term_table::kNoTerm;
      EXPECT_GT(terms, 0u);
      EXPECT_LT(terms, want.size());
    }
    const NameIndex names = build_name_index(graph);
    EXPECT_EQ(names.size(), want.size());
    for (const auto& [key, files] : want) {
      const std::vector<std::string_view> got = names.paths(key);
      ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()),
                std::vector<std::string>(files.begin(), files.end()))
          << key;
      EXPECT_EQ(names.path_count(key), files.size()) << key;
    }
    // Names met but too common, and short ones, stay out.
    for (const std::string& word : words) {
      const std::string key = to_lower(word);
      EXPECT_EQ(names.contains(key), want.contains(key)) << key;
    }
    // Terms the table takes later, as another scan would add them, change
    // no answer: names it lacked when the index was built, and a word that
    // is no name.
    if (c.bare) {
      const std::string stranger = "laterterm" + std::to_string(c.seed);
      (void)term_table::intern(stranger);
      for (const auto& entry : want) (void)term_table::intern(entry.first);
      EXPECT_FALSE(names.contains(stranger));
      for (const auto& [key, files] : want) {
        const std::vector<std::string_view> got = names.paths(key);
        ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()),
                  std::vector<std::string>(files.begin(), files.end()))
            << key;
      }
    }
  }
}

TEST(RovavGraphStats, ComputedOnceAndDroppedOnChange) {
  RepoGraph graph("/ws", nullptr);
  graph.put_file(field_file("a.rs", {{"foo", 2}, {"bar", 1}}));
  graph.put_file(field_file("b.rs", {{"bar", 1}}));
  const auto first = graph.stats();
  EXPECT_EQ(graph.stats(), first);
  const FieldStats& ids = first->field(TermField::Identifier);
  EXPECT_EQ(ids.at("bar").document_frequency, 2u);
  EXPECT_DOUBLE_EQ(ids.average_length, 2.0);
  // Lengths 3 and 1 against the average 2.
  EXPECT_EQ(ids.k, (std::vector<double>{2.0625, 0.9375}));

  graph.put_file(field_file("c.rs", {{"foo", 1}}));
  const auto second = graph.stats();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->field(TermField::Identifier).at("foo").document_frequency, 2u);
  EXPECT_TRUE(graph.remove_file("c.rs"));
  EXPECT_NE(graph.stats(), second);
  EXPECT_FALSE(graph.remove_file("c.rs"));
  // An empty field neither counts towards the average nor gets a length
  // factor.
  EXPECT_EQ(graph.stats()->field(TermField::Symbol).average_length, 1.0);
}

// The statistics come out the same however many threads make them: a
// generated graph whose fields share terms, with files of empty fields,
// repeated definitions and imports that share segments.
TEST(RovavGraphStats, SameOnOneThreadAsOnMany) {
  std::mt19937 random(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto terms = [&](std::size_t most) {
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    std::set<std::string> seen;
    for (std::size_t n = pick(most + 1); n > 0; --n) {
      std::string term = "t" + std::to_string(pick(60));
      if (seen.insert(term).second) pairs.emplace_back(term, 1 + pick(9));
    }
    std::sort(pairs.begin(), pairs.end());
    return TermCounts::from_sorted(pairs);
  };
  RepoGraph graph("/ws", nullptr);
  for (int i = 0; i < 120; ++i) {
    const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".rs";
    RepoFile file = field_file(path, terms(12), terms(4), terms(3));
    for (std::size_t n = pick(4); n > 0; --n) {
      const auto kind = pick(3) == 0 ? SymbolKind::Use : SymbolKind::Fn;
      file.symbols.push_back(sym("s" + std::to_string(pick(15)), kind, 1, 2, path));
    }
    for (std::size_t n = pick(3); n > 0; --n) {
      file.imports.push_back("crate::m" + std::to_string(pick(5)) + "::n" + std::to_string(pick(5)));
    }
    graph.put_file(std::move(file));
  }
  const auto one = compute_graph_stats(graph.files(), 1);
  testing::expect_stats_as_counted(graph);
  for (const unsigned workers : {2u, 3u, 4u}) {
    const auto many = compute_graph_stats(graph.files(), workers);
    EXPECT_EQ(many->files, one->files);
    EXPECT_EQ(many->test_path, one->test_path);
    for (std::size_t f = 0; f < one->fields.size(); ++f) {
      const FieldStats& a = one->fields[f];
      const FieldStats& b = many->fields[f];
      // Every number up to the largest given, held by the field or not.
      for (std::uint32_t number = 0; number <= term_table::size(); ++number) {
        const std::optional<FieldStats::Term> x = a.find(number);
        const std::optional<FieldStats::Term> y = b.find(number);
        ASSERT_EQ(y.has_value(), x.has_value()) << f << " " << number;
        if (!x) continue;
        EXPECT_EQ(y->idf, x->idf) << f << " " << number;
        EXPECT_EQ(y->document_frequency, x->document_frequency) << f << " " << number;
        EXPECT_EQ(testing::postings_of(b, *y), testing::postings_of(a, *x)) << f << " " << number;
      }
      EXPECT_EQ(b.k, a.k) << f;
      EXPECT_EQ(b.average_length, a.average_length) << f;
      EXPECT_EQ(b.n_files, a.n_files) << f;
      EXPECT_EQ(b.term_count, a.term_count) << f;
    }
    const auto same_lists = [](const auto& x, const auto& y) {
      ASSERT_EQ(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x.entries()[i].first, y.entries()[i].first);
        EXPECT_TRUE(std::ranges::equal(x.entries()[i].second, y.entries()[i].second))
            << x.entries()[i].first;
      }
    };
    EXPECT_EQ(many->definition_hashes, one->definition_hashes);
    EXPECT_EQ(many->definition_starts, one->definition_starts);
    same_lists(many->import_segments, one->import_segments);
    EXPECT_EQ(many->all_definitions, one->all_definitions);
    EXPECT_EQ(many->all_importers, one->all_importers);
  }
}

// A posting keeps its count in the bits the file index leaves, and a count
// that does not fit there elsewhere: counts on either side of that edge,
// and past 32 bits, in graphs of one file (every bit free) and of a few.
TEST(RovavGraphStats, CountsTooLargeForTheirBitsKeptExactly) {
  struct Case {
    std::size_t files;
    unsigned tf_bits;
  };
  for (const Case c : {Case{1, 32}, Case{3, 30}, Case{5, 29}, Case{9, 28}}) {
    SCOPED_TRACE(c.files);
    const std::uint64_t mask = (std::uint64_t{1} << c.tf_bits) - 1;
    const std::vector<std::uint64_t> counts = {1,        mask - 1,         mask,        mask + 1,
                                               0xFFFFFFFFu, 0x100000000u, std::uint64_t{1} << 40};
    RepoGraph graph("/ws", nullptr);
    for (std::size_t i = 0; i < c.files; ++i) {
      std::vector<std::pair<std::string, std::uint64_t>> terms;
      for (std::size_t t = 0; t < counts.size(); ++t) {
        terms.emplace_back("c" + std::to_string(t), counts[(t + i) % counts.size()]);
      }
      std::sort(terms.begin(), terms.end());
      graph.put_file(field_file("f" + std::to_string(i) + ".rs", TermCounts::from_sorted(terms),
                                TermCounts{{"small", 1 + i}}, TermCounts{}));
    }
    testing::expect_stats_as_counted(graph);
  }
}

// A field finds a term by number whether it keeps a start for every
// number in the range of those its files hold or, holding few of them,
// one for each number it holds: terms in runs of new numbers, the ends of
// that run alone, and terms spread over it; numbers around and between
// them are found in no field that lacks them.
TEST(RovavGraphStats, StartsByNumberOrForTheNumbersHeld) {
  std::vector<std::pair<std::string, std::uint64_t>> run;
  for (int i = 0; i < 200; ++i) run.emplace_back(fmt::format("startsprobe{:03}", i), 1 + i % 3);
  const TermCounts all = TermCounts::from_sorted(run);
  const TermCounts ends = TermCounts::from_sorted({run.front(), run.back()});
  std::vector<std::pair<std::string, std::uint64_t>> every_third;
  for (std::size_t i = 0; i < run.size(); i += 3) every_third.push_back(run[i]);
  RepoGraph graph("/ws", nullptr);
  graph.put_file(field_file("a.rs", all, TermCounts::from_sorted(every_third), ends));
  graph.put_file(field_file("b.rs", TermCounts::from_sorted(every_third), ends, TermCounts{}));
  const auto stats = graph.stats();
  for (const TermField f : {TermField::Identifier, TermField::Symbol, TermField::Path}) {
    const FieldStats& field = stats->field(f);
    std::map<std::uint32_t, std::uint32_t> holders;  // number to files
    for (const RepoFile* file : stats->files) {
      for (std::size_t j = 0; j < field_of(*file, f).size(); ++j) ++holders[field_of(*file, f).number_at(j)];
    }
    for (std::uint32_t number = holders.begin()->first - 2; number <= holders.rbegin()->first + 2;
         ++number) {
      const std::optional<FieldStats::Term> term = field.find(number);
      const auto held = holders.find(number);
      ASSERT_EQ(term.has_value(), held != holders.end()) << static_cast<int>(f) << " " << number;
      if (term) {
        EXPECT_EQ(term->document_frequency, held->second) << number;
      }
    }
  }
  testing::expect_stats_as_counted(graph);
}

// Definitions are found by a 32-bit hash of the name: names that share one
// stay apart, whether both are defined or one is only used.
TEST(RovavGraphStats, DefinitionsOfNamesSharingAHash) {
  const auto hash = [](std::string_view s) { return static_cast<std::uint32_t>(detail::hash_bytes(s)); };
  ASSERT_EQ(hash("name9717"), hash("name59454"));
  ASSERT_EQ(hash("name46197"), hash("name68844"));
  RepoGraph graph("/ws", nullptr);
  RepoFile a = make_file("a.rs", "", {});
  a.symbols = {sym("name59454", SymbolKind::Fn, 1, 2, "a.rs"), sym("name68844", SymbolKind::Use, 3, 3, "a.rs"),
               sym("name9717", SymbolKind::Struct, 4, 5, "a.rs")};
  RepoFile b = make_file("b.rs", "", {});
  b.symbols = {sym("name9717", SymbolKind::Fn, 1, 2, "b.rs"), sym("name46197", SymbolKind::Fn, 3, 4, "b.rs")};
  graph.put_file(std::move(a));
  graph.put_file(std::move(b));
  const auto stats = graph.stats();
  using At = GraphStats::SymbolAt;
  const auto defined = [&](std::string_view name) {
    const std::span<const At> got = stats->definitions(name);
    return std::vector<At>(got.begin(), got.end());
  };
  EXPECT_EQ(defined("name9717"), (std::vector<At>{{0, 2}, {1, 0}}));
  EXPECT_EQ(defined("name59454"), (std::vector<At>{{0, 0}}));
  EXPECT_EQ(defined("name46197"), (std::vector<At>{{1, 1}}));
  EXPECT_TRUE(defined("name68844").empty());
  testing::expect_stats_as_counted(graph);
}

// Records iterate in byte order of their paths ("a-b.rs" before "a/b.rs",
// unlike a path's component order), each under its own path's block,
// through replacements and removals.
TEST(RovavGraphRecords, KeyedByTheirOwnPathsInByteOrder) {
  RepoGraph graph("/ws", nullptr);
  for (const char* path : {"a/b.rs", "B.rs", "a.rs", "a-b.rs", "a/b/c.rs", "\xC3\xA9.rs"}) {
    graph.put_file(make_file(path, "one\n", {}));
  }
  // Replaced by a record of the same path text held in another block.
  graph.put_file(make_file(std::string("a/b.rs"), "one\ntwo\nthree\n", {}));
  EXPECT_TRUE(graph.remove_file(std::string_view("a.rs")));
  EXPECT_FALSE(graph.remove_file("a.rs"));
  std::vector<std::string> order;
  for (const auto& [path, file] : graph.files()) {
    order.push_back(path.str());
    EXPECT_EQ(path, file.path);
    EXPECT_EQ(path.data(), file.path.data()) << path;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"B.rs", "a-b.rs", "a/b.rs", "a/b/c.rs", "\xC3\xA9.rs"}));
  const RepoFile* replaced = graph.find("a/b.rs");
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->line_count, 4u);
  EXPECT_EQ(graph.find(std::string_view("a/b.rs/")), nullptr);
  EXPECT_EQ(graph.find("a"), nullptr);
}

}  // namespace
}  // namespace vireton::repo
