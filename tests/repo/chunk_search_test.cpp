#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/revivozar/search.h"
#include "vireton/repo/revivozar/tokenize.h"

namespace vireton::repo {
namespace {

// One chunk per text (each a one-line file without declarations).
ChunkIndex index_on(const std::vector<std::string>& texts) {
  ChunkIndexMerger merger("/ws", texts.size());
  for (size_t i = 0; i < texts.size(); ++i) merger.cut(i, "f" + std::to_string(i) + ".py", texts[i], {});
  ChunkIndex index = merger.finish();
  EXPECT_EQ(index.chunks().size(), texts.size());
  return index;
}

struct Ranked {
  size_t chunk;  // position in the index
  double score;
};

std::vector<Ranked> ranked(const ChunkIndex& index, std::string_view query, size_t limit = 10) {
  std::vector<Ranked> out;
  for (const ChunkHit& h : search_chunks(index, query, limit)) {
    out.push_back({static_cast<size_t>(h.chunk - index.chunks().data()), h.score});
  }
  return out;
}

void expect_ranked(const std::vector<Ranked>& got, const std::vector<Ranked>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].chunk, want[i].chunk) << "hit " << i;
    EXPECT_NEAR(got[i].score, want[i].score, 1e-12) << "hit " << i;
  }
}

// Four chunks; lengths 3, 2, 4, 2, so the average length is 2.75.
//   0: cache×2 miss            1: cache hit
//   2: parse_json parse json input
//   3: json output
const std::vector<std::string> kCorpus = {"cache cache miss", "cache hit", "parse_json input",
                                          "json output"};

TEST(ChunkSearch, ScoresAreOkapiBm25) {
  const ChunkIndex index = index_on(kCorpus);
  ASSERT_DOUBLE_EQ(index.average_length(), 2.75);

  // cache: n = 2 of N = 4, idf = ln(2.5 / 2.5 + 1) = ln 2.
  //   chunk 0: tf 2, dl 3: 2 × 2.2 × ln 2 / ((3 / 2.75 × 0.75 + 0.25) × 1.2 + 2) = 0.929316…
  //   chunk 1: tf 1, dl 2: 1 × 2.2 × ln 2 / ((2 / 2.75 × 0.75 + 0.25) × 1.2 + 1) = 0.780193…
  expect_ranked(ranked(index, "cache"), {{0, 0.9293164415263533}, {1, 0.7801935706767756}});

  // parse_json gives the terms parse_json, parse and json, so chunks with
  // only a piece match too. Chunk 2: parse_json and parse (n = 1, idf
  // ln(3.5 / 1.5 + 1)) and json (n = 2, idf ln 2), tf 1 each, dl 4.
  // Chunk 3: json only, tf 1, dl 2, the same figure as chunk 1 above.
  expect_ranked(ranked(index, "parse_json"), {{2, 2.6148587281855744}, {3, 0.7801935706767756}});
  expect_ranked(ranked(index, "Parse"), {{2, ranked(index, "parse").at(0).score}});
}

TEST(ChunkSearch, IdfStaysPositiveForATermInEveryChunk) {
  // n = N = 3: idf = ln(0.5 / 3.5 + 1); with tf 1 and dl equal to the
  // average the factor 2.2 / (1.2 + 1) is 1.
  const ChunkIndex index = index_on({"shared", "shared", "shared"});
  const double idf = std::log(0.5 / 3.5 + 1.0);
  EXPECT_NEAR(idf, 0.13353139262452257, 1e-15);
  expect_ranked(ranked(index, "shared"), {{0, idf}, {1, idf}, {2, idf}});
}

TEST(ChunkSearch, AverageLengthBelowOneCountsAsOne) {
  // Lengths 1 and 0 average 0.5. With 1.0 in its place chunk 0 scores
  // 2.2 × ln 2 / ((1 × 0.75 + 0.25) × 1.2 + 1) = ln 2; with 0.5 it would be
  // 2.2 × ln 2 / 3.1.
  const ChunkIndex index = index_on({"xx", "}}}"});
  ASSERT_DOUBLE_EQ(index.average_length(), 0.5);
  expect_ranked(ranked(index, "xx"), {{0, std::log(2.0)}});
}

TEST(ChunkSearch, RepeatedQueryWordsCountAgain) {
  const ChunkIndex index = index_on(kCorpus);
  const std::vector<Ranked> once = ranked(index, "cache");
  const std::vector<Ranked> twice = ranked(index, "cache, CACHE");
  ASSERT_EQ(twice.size(), once.size());
  for (size_t i = 0; i < once.size(); ++i) {
    EXPECT_EQ(twice[i].chunk, once[i].chunk);
    EXPECT_DOUBLE_EQ(twice[i].score, 2 * once[i].score);
  }
}

TEST(ChunkSearch, EqualScoresKeepIndexOrderWhateverTheLimit) {
  const ChunkIndex index =
      index_on({"other words", "same text", "other", "same text", "same text", "same words here"});
  const std::vector<Ranked> all = ranked(index, "same", 100);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].chunk, 1u);
  EXPECT_EQ(all[1].chunk, 3u);
  EXPECT_EQ(all[2].chunk, 4u);
  EXPECT_EQ(all[3].chunk, 5u);  // the same tf in a longer chunk
  EXPECT_GT(all[2].score, all[3].score);
  for (size_t limit = 1; limit <= 4; ++limit) {
    SCOPED_TRACE(limit);
    const std::vector<Ranked> some = ranked(index, "same", limit);
    ASSERT_EQ(some.size(), limit);
    for (size_t i = 0; i < limit; ++i) EXPECT_EQ(some[i].chunk, all[i].chunk);
  }
}

TEST(ChunkSearch, NothingToFind) {
  const ChunkIndex index = index_on(kCorpus);
  EXPECT_TRUE(search_chunks(index, "a + b", 5).empty());  // no terms at all
  EXPECT_TRUE(search_chunks(index, "", 5).empty());
  EXPECT_TRUE(search_chunks(index, "cache", 0).empty());
  EXPECT_TRUE(search_chunks(index, "absent words", 5).empty());
  EXPECT_TRUE(search_chunks(index_on({}), "cache", 5).empty());
  // A chunk without terms never scores.
  EXPECT_TRUE(search_chunks(index_on({"{ }", "( )"}), "x", 5).empty());
}

TEST(ChunkSearch, HitsPointIntoTheIndex) {
  const ChunkIndex index = index_on(kCorpus);
  const std::vector<ChunkHit> hits = search_chunks(index, "output", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk, &index.chunks()[3]);
  EXPECT_EQ(index.text(*hits[0].chunk), "json output");
  EXPECT_EQ(hits[0].chunk->path(), "f3.py");
  EXPECT_GT(hits[0].score, 0.0);
}


// Every chunk scored with the formula as written, then a stable sort: what
// the search must return, whatever shortcuts it takes.
std::vector<ChunkHit> reference_search(const ChunkIndex& index, std::string_view query,
                                       size_t limit) {
  const std::vector<std::string> terms = tokenize_terms(query);
  std::vector<ChunkHit> hits;
  if (terms.empty() || index.chunks().empty()) return hits;
  const double n_chunks = static_cast<double>(index.chunks().size());
  for (const Chunk& c : index.chunks()) {
    if (index.length(c) == 0) continue;
    double score = 0.0;
    for (const std::string& t : terms) {
      const auto tf = static_cast<double>(index.term_count(c, t));
      if (tf == 0) continue;
      const auto n = static_cast<double>(index.document_frequency(t));
      const double dl = static_cast<double>(index.length(c));
      const double avg = std::max(index.average_length(), 1.0);
      const double idf = std::log((n_chunks - n + 0.5) / (n + 0.5) + 1.0);
      score += (tf * 2.2 * idf) / ((dl / avg * 0.75 + 0.25) * 1.2 + tf);
    }
    if (score > 0) hits.push_back({&c, score});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ChunkHit& a, const ChunkHit& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

TEST(ChunkSearch, AgreesWithScoringEveryChunk) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "parseJson",
                                          "read_file", "x", "{", "}", "cache"};
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string t = "w" + std::to_string(i % 17);  // never blank, some shared
    const int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) t += " " + words[rng() % words.size()];
    texts.push_back(t);
  }
  const ChunkIndex index = index_on(texts);
  for (int round = 0; round < 300; ++round) {
    std::string query;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < n; ++j) query += words[rng() % words.size()] + " ";
    if (round % 5 == 0) query += "w" + std::to_string(rng() % 20);
    const size_t limit = 1 + rng() % 40;
    SCOPED_TRACE(query + " limit " + std::to_string(limit));
    const std::vector<ChunkHit> got = search_chunks(index, query, limit);
    const std::vector<ChunkHit> want = reference_search(index, query, limit);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].chunk, want[i].chunk) << i;
      ASSERT_EQ(got[i].score, want[i].score) << i;
    }
  }
}

}  // namespace
}  // namespace vireton::repo
