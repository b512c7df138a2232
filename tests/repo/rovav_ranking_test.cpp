// Relevance ranking over the graph's three term fields, and importers.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rovav_support.h"
#include "vireton/repo/rovav/ranking.h"

namespace vireton::repo {
namespace {

using testing::field_file;
using testing::make_file;
using testing::sym;

// The ranking written out as plainly as possible, recomputing every
// statistic per call; the cached implementation must agree bit for bit.
std::map<std::string, double> reference_relevance(const RepoGraph& graph, const TermCounts& query,
                                                  TermField field) {
  const double n_files = static_cast<double>(std::max<std::size_t>(graph.files().size(), 1));
  std::map<std::string, std::uint64_t> df;
  std::map<std::string, std::uint64_t> dl;
  for (const auto& [key, file] : graph.files()) {
    const std::string path(key);
    std::uint64_t len = 0;
    for (const auto& [term, tf] : field_of(file, field)) {
      ++df[std::string(term)];
      len += tf;
    }
    dl[path] = len;
  }
  std::uint64_t sum = 0;
  std::uint64_t non_empty = 0;
  for (const auto& [path, len] : dl) {
    if (len > 0) {
      sum += len;
      ++non_empty;
    }
  }
  const double avgdl = non_empty ? static_cast<double>(sum) / static_cast<double>(non_empty) : 1.0;
  std::map<std::string, double> out;
  for (const auto& [key, file] : graph.files()) {
    const std::string path(key);
    if (dl[path] == 0) continue;
    const double k = 1.5 * (0.25 + 0.75 * static_cast<double>(dl[path]) / avgdl);
    double score = 0.0;
    for (const auto& [term, unused] : query) {
      const auto& f = field_of(file, field);
      auto it = f.find(term);
      if (it == f.end() || it->second == 0) continue;
      const double n = static_cast<double>(df[std::string(term)]);
      const double idf = std::log((n_files - n + 0.5) / (n + 0.5) + 1.0);
      const double tf = static_cast<double>(it->second);
      score += idf * tf * 2.5 / (tf + k);
    }
    if (score > 0) out[path] = score;
  }
  return out;
}

std::vector<RankedFile> reference_rank(const RepoGraph& graph, std::string_view text) {
  const TermCounts q = identifier_terms(text);
  if (q.empty()) return {};
  auto c = reference_relevance(graph, q, TermField::Identifier);
  auto s = reference_relevance(graph, q, TermField::Symbol);
  auto p = reference_relevance(graph, q, TermField::Path);
  std::vector<RankedFile> out;
  for (const auto& [key, file] : graph.files()) {
    const std::string path(key);
    double score = (c[path] + 2.5 * s[path]) + 2.0 * p[path];
    if (!(score > 0)) continue;
    if (is_test_path(path)) score *= 0.6;
    out.push_back({path, score});
  }
  std::sort(out.begin(), out.end(), [](const RankedFile& a, const RankedFile& b) {
    return a.score != b.score ? a.score > b.score : a.path < b.path;
  });
  return out;
}

TEST(RovavRanking, WorkedExampleOneField) {
  RepoGraph graph("/ws", nullptr);
  graph.put_file(field_file("A", {{"foo", 2}, {"bar", 1}}));
  graph.put_file(field_file("B", {{"bar", 1}}));
  const auto scores = rank_relevance(graph, {{"foo", 7}}, TermField::Identifier);
  ASSERT_EQ(scores.size(), 1u);
  // idf(foo) = ln 2, K for A = 2.0625.
  EXPECT_EQ(scores.at("A"), std::log(2.0) * 2.0 * 2.5 / (2.0 + 2.0625));
  EXPECT_NEAR(scores.at("A"), 0.8531, 1e-4);
  EXPECT_TRUE(rank_relevance(graph, {{"foo", 1}}, TermField::Symbol).empty());
}

TEST(RovavRanking, IdfStaysPositive) {
  RepoGraph one("/ws", nullptr);
  one.put_file(field_file("only.rs", {{"foo", 1}}));
  const auto s = rank_relevance(one, {{"foo", 1}}, TermField::Identifier);
  // idf = ln(0.5 / 1.5 + 1) ≈ 0.2877; dl = avgdl so K = 1.5.
  EXPECT_NEAR(std::log(0.5 / 1.5 + 1.0), 0.2877, 1e-4);
  EXPECT_EQ(s.at("only.rs"), std::log(0.5 / 1.5 + 1.0) * 1.0 * 2.5 / (1.0 + 1.5));

  RepoGraph many("/ws", nullptr);
  for (int i = 0; i < 200; ++i) many.put_file(field_file("f" + std::to_string(i), {{"common", 1}}));
  const auto all = rank_relevance(many, {{"common", 1}}, TermField::Identifier);
  ASSERT_EQ(all.size(), 200u);
  for (const auto& [path, score] : all) EXPECT_GT(score, 0.0) << path;
}

// One term "widget" placed in one field of one file at a time: the ranked
// score is that field's BM25 times the field's weight, times 0.6 for tests.
TEST(RovavRanking, FieldWeightsAndTestDamping) {
  struct Case {
    std::string path;
    TermField field;
    double weight;
  };
  const std::vector<Case> cases = {
      {"src/a.rs", TermField::Identifier, 1.0},
      {"src/a.rs", TermField::Symbol, 2.5},
      {"src/a.rs", TermField::Path, 2.0},
      {"tests/a.rs", TermField::Identifier, 0.6},
      {"src/a_test.rs", TermField::Symbol, 2.5 * 0.6},
  };
  for (const Case& c : cases) {
    RepoGraph graph("/ws", nullptr);
    TermCounts fields[3];
    fields[static_cast<int>(c.field)] = {{"widget", 3}, {"other", 1}};
    graph.put_file(field_file(c.path, fields[0], fields[1], fields[2]));
    graph.put_file(field_file("src/z.rs", {{"other", 2}}, {{"other", 1}}, {{"other", 1}}));
    const double field_score = rank_relevance(graph, {{"widget", 1}}, c.field).at(c.path);
    const auto ranked = rank_files(graph, "widget");
    ASSERT_EQ(ranked.size(), 1u) << c.path;
    EXPECT_EQ(ranked[0].path, c.path);
    EXPECT_DOUBLE_EQ(ranked[0].score, field_score * c.weight) << c.path;
  }
}

// A count past 32 bits scores as large as it is, to a part in 10^8 (the
// score is all but saturated there): it must never wrap around to a small
// one.
TEST(RovavRanking, HugeCountsScoreAsTheirSize) {
  for (const std::uint64_t huge : {(std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33,
                                   (std::uint64_t{1} << 40) + 7}) {
    RepoGraph graph("/ws", nullptr);
    graph.put_file(field_file("big", {{"x", huge}}));
    graph.put_file(field_file("small", {{"x", 2}}));
    graph.put_file(field_file("none", {{"y", 1}}));
    const auto scores = rank_relevance(graph, {{"x", 1}}, TermField::Identifier);
    ASSERT_EQ(scores.size(), 2u) << huge;
    EXPECT_GT(scores.at("big"), scores.at("small")) << huge;
    const double tf = static_cast<double>(huge);
    const double average = (tf + 2.0 + 1.0) / 3.0;
    const double k = 1.5 * (0.25 + 0.75 * tf / average);
    const double idf = std::log((3.0 - 2.0 + 0.5) / (2.0 + 0.5) + 1.0);
    const double exact = idf * tf * 2.5 / (tf + k);
    EXPECT_NEAR(scores.at("big"), exact, exact * 1e-8) << huge;
  }
}

// Counts on either side of what a posting holds in itself (the bits the
// file index leaves: 30 in a graph of three files) score as counted.
TEST(RovavRanking, CountsAroundWhatAPostingHoldsScoreAsCounted) {
  constexpr std::uint64_t kHeld = (std::uint64_t{1} << 30) - 1;
  for (const std::uint64_t count : {kHeld - 1, kHeld, kHeld + 1, std::uint64_t{0xFFFFFFFFu}}) {
    RepoGraph graph("/ws", nullptr);
    graph.put_file(field_file("a", {{"x", count}, {"y", 3}}));
    graph.put_file(field_file("b", {{"x", 2}, {"y", count}}));
    graph.put_file(field_file("c", {{"y", 1}}));
    for (const TermCounts& query : {TermCounts{{"x", 1}}, TermCounts{{"x", 1}, {"y", 2}}}) {
      EXPECT_EQ(rank_relevance(graph, query, TermField::Identifier),
                reference_relevance(graph, query, TermField::Identifier))
          << count;
    }
  }
}

TEST(RovavRanking, OrderAndEdges) {
  RepoGraph graph("/ws", nullptr);
  EXPECT_TRUE(rank_files(graph, "anything at all").empty());
  // Equal scores come out in byte order: upper-case first.
  graph.put_file(field_file("a.rs", {{"token", 1}}));
  graph.put_file(field_file("B.rs", {{"token", 1}}));
  graph.put_file(field_file("c.rs", {{"other", 1}}));
  auto ranked = rank_files(graph, "token");
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].path, "B.rs");
  EXPECT_EQ(ranked[1].path, "a.rs");
  EXPECT_EQ(ranked[0].score, ranked[1].score);
  // No terms in the text: nothing, whatever the graph holds.
  EXPECT_TRUE(rank_files(graph, "a + b == 12").empty());
  EXPECT_TRUE(rank_files(graph, "self mut fn").empty());
}

TEST(RovavRanking, TestFileCanFallBelowOtherFile) {
  // The plain file has one more unrelated term, so before damping it
  // scores lower than the test file.
  RepoGraph graph("/ws", nullptr);
  graph.put_file(field_file("tests/a.rs", {{"widget", 1}}));
  graph.put_file(field_file("src/b.rs", {{"widget", 1}, {"other", 1}}));
  const auto ranked = rank_files(graph, "widget");
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked, reference_rank(graph, "widget"));
  EXPECT_EQ(ranked[0].path, "src/b.rs");
  // Undamped, the test file would have come first.
  EXPECT_GT(ranked[1].score / kTestFileFactor, ranked[0].score);
}

// Cached statistics give exactly what recomputing per call gives, on random
// graphs, before and after the graph changes.
TEST(RovavRanking, CachedStatisticsMatchPerCallComputation) {
  std::mt19937 rng(12345);
  const std::vector<std::string> vocab = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                          "theta", "kappa", "lambda", "omega", "sigma",  "tau"};
  const auto random_terms = [&](int max_terms) {
    std::map<std::string, std::uint64_t> t;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_terms + 1));
    for (int i = 0; i < n; ++i) t[vocab[rng() % vocab.size()]] += 1 + rng() % 4;
    return TermCounts::from_sorted({t.begin(), t.end()});
  };
  RepoGraph graph("/ws", nullptr);
  for (int i = 0; i < 60; ++i) {
    const std::string path = (i % 7 == 0 ? "tests/f" : "src/f") + std::to_string(i) + ".rs";
    graph.put_file(field_file(path, random_terms(8), random_terms(3), random_terms(2)));
  }
  const std::vector<std::string> queries = {"alpha", "beta gamma", "kappa lambda omega tau",
                                            "alpha alpha zeta", "nothing", "theta sigma delta"};
  for (int round = 0; round < 3; ++round) {
    // Each with a word no file holds, new each round: the request keeps it
    // out of the term table until the reference's counts add it.
    std::vector<std::string> asked = queries;
    for (const std::string& q : queries) {
      asked.push_back(q + " unheld_word_" + std::to_string(round));
    }
    for (const std::string& q : asked) {
      EXPECT_EQ(rank_files(graph, q), reference_rank(graph, q)) << q << " round " << round;
      for (TermField f : {TermField::Identifier, TermField::Symbol, TermField::Path}) {
        EXPECT_EQ(rank_relevance(graph, request_identifier_terms(q), f),
                  reference_relevance(graph, identifier_terms(q), f));
        EXPECT_EQ(rank_relevance(graph, identifier_terms(q), f),
                  reference_relevance(graph, identifier_terms(q), f));
      }
    }
    // Change the graph: replace one file, add one, drop one.
    graph.put_file(field_file("src/f1.rs", random_terms(8), random_terms(3), random_terms(2)));
    graph.put_file(field_file("src/new" + std::to_string(round) + ".rs", random_terms(8)));
    graph.remove_file("src/f" + std::to_string(2 + round) + ".rs");
  }
}

TEST(RovavImporters, ModuleMatching) {
  RepoGraph graph("/ws", nullptr);
  const auto add = [&](const std::string& path, std::vector<std::string> imports) {
    RepoFile f = field_file(path, {});
    f.imports = std::move(imports);
    graph.put_file(std::move(f));
  };
  add("src/util/strings.rs", {});
  add("src/a.rs", {"crate::util::strings::trim"});
  add("src/b.rs", {"util::strings::{a, b}"});
  add("src/c.rs", {"crate::util::{strings, other}"});
  add("src/d.rs", {"crate::strings"});
  add("src/e.rs", {"std::io", "super :: util :: strings", "crate::util::strings"});
  add("src/rovav.rs", {"crate::util::strings::x"});
  add("src/f.rs", {"crate::rovav::RepoGraph"});
  add("src/g.rs", {"super::rovav::{a, b}"});
  add("src/engine/mod.rs", {});
  add("src/h.rs", {"crate::engine::Engine"});
  add("src/main.rs", {});
  add("src/lib.rs", {});
  add("mod.rs", {});
  add("x.rs", {"crate::main", "crate::lib", "crate::mod"});

  struct Case {
    std::string path;
    std::vector<std::string> importers;
  };
  const std::vector<Case> cases = {
      {"src/util/strings.rs", {"src/a.rs", "src/b.rs", "src/e.rs", "src/rovav.rs"}},
      {"src/rovav.rs", {"src/f.rs", "src/g.rs"}},
      {"src/engine/mod.rs", {"src/h.rs"}},
      {"src/main.rs", {}},
      {"src/lib.rs", {}},
      {"mod.rs", {}},
      {"src/a.rs", {}},
      // The last "." counts even in a folder name: the only part is "src/a".
      {"a.b/c", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_importers(graph, c.path), c.importers) << c.path;

  // A file never imports itself.
  add("src/self_ref.rs", {"crate::self_ref::X"});
  EXPECT_TRUE(find_importers(graph, "src/self_ref.rs").empty());
  // "a.b/c" has the single part "a".
  add("y.rs", {"crate::a"});
  EXPECT_EQ(find_importers(graph, "a.b/c"), std::vector<std::string>{"y.rs"});
  EXPECT_EQ(find_importers(graph, "a"), std::vector<std::string>{"y.rs"});
}

// The importers looked up through the graph's segment index are the ones a
// walk over every file finds, on random graphs, before and after changes.
TEST(RovavImporters, IndexedLookupMatchesWalkingEveryFile) {
  std::mt19937 rng(4242);
  const std::vector<std::string> segments = {"util", "strings", "engine", "mod", "main", "lib",
                                             "self", "crate", "super", "src", "a", "b"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto random_path = [&] {
    std::string path = pick(3) == 0 ? "" : "src/";
    for (std::size_t depth = pick(3); depth > 0; --depth) path += segments[pick(segments.size())] + "/";
    return path + segments[pick(segments.size())] + (pick(5) == 0 ? "" : ".rs");
  };
  const auto random_import = [&] {
    std::string import;
    for (std::size_t n = 1 + pick(4); n > 0; --n) {
      if (!import.empty()) import += pick(6) == 0 ? " :: " : "::";
      import += segments[pick(segments.size())];
    }
    if (pick(4) == 0) import += "::{" + segments[pick(segments.size())] + ", x}";
    return import;
  };
  RepoGraph graph("/ws", nullptr);
  const auto add_random_file = [&] {
    RepoFile f = field_file(random_path(), {});
    for (std::size_t n = pick(4); n > 0; --n) f.imports.push_back(random_import());
    graph.put_file(std::move(f));
  };
  for (int i = 0; i < 80; ++i) add_random_file();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> asked;
    for (const auto& [path, file] : graph.files()) asked.push_back(path.str());
    for (int i = 0; i < 20; ++i) asked.push_back(random_path());
    std::size_t found = 0;
    for (const std::string& path : asked) {
      const std::vector<std::string> want = testing::reference_importers(graph, path);
      ASSERT_EQ(find_importers(graph, path), want) << path << " round " << round;
      found += want.size();
    }
    EXPECT_GT(found, 0u) << "the random graphs must have importers to compare";
    testing::expect_stats_as_counted(graph);
    for (int i = 0; i < 10; ++i) add_random_file();
    graph.remove_file(graph.files().begin()->first);
  }
}

}  // namespace
}  // namespace vireton::repo
