// The process-wide term table: every thread gets one number per term
// however the terms arrive, counts built anywhere compare and walk alike,
// records outlive their graph, scanning a tree again adds no terms, and
// requests add none.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/ranking.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/repo/rovav/vocabulary.h"

namespace vireton::repo {
namespace {

// Terms that tell slots and entries apart only by their later bytes, their
// length, or bytes a C string would stop at; lengths around the varint's
// and the tag's limits; then enough plain ones that every shard's table
// grows several times while the threads work.
std::vector<std::string> table_terms() {
  std::vector<std::string> out = {"",
                                  std::string(1, '\0'),
                                  std::string(2, '\0'),
                                  "a",
                                  "ab",
                                  std::string("ab\0", 3),
                                  "abcdefgh",
                                  std::string("abcdefgh\0", 9),
                                  "abcdefghX",
                                  "abcdefghY",
                                  "abcdefghXY",
                                  "\xFF\xFE",
                                  "\xC3\xA9t\xC3\xA9"};
  for (const std::size_t length : {127, 128, 129, 254, 255, 256, 300, 20000}) {
    out.push_back(std::string(length, 'q'));
    out.push_back(std::string(length - 1, 'q') + "r");
  }
  for (int i = 0; i < 60000; ++i) out.push_back("table_term_" + std::to_string(i * 7919));
  return out;
}

TEST(RovavTermTable, EveryThreadGetsOneNumberPerTerm) {
  const std::vector<std::string> terms = table_terms();
  constexpr int kThreads = 4;
  std::vector<std::vector<std::uint32_t>> numbers(kThreads,
                                                  std::vector<std::uint32_t>(terms.size()));
  // Numbers a reader saw while the others were still adding terms.
  std::vector<std::map<std::size_t, std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::size_t> order(terms.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<term_table::Key> batch;
      std::vector<std::size_t> batch_at;
      for (const std::size_t i : order) {
        if (rng() % 5 == 0) {
          const std::uint32_t found = term_table::find(terms[i]);
          if (found != term_table::kNoTerm) seen[t][i] = found;
        }
        // Some one by one, some in batches, as records and tallies ask.
        if (t % 2 == 0) {
          numbers[t][i] = term_table::intern(terms[i]);
          continue;
        }
        batch.push_back({terms[i], detail::hash_bytes(terms[i])});
        batch_at.push_back(i);
        if (batch.size() == 1 + rng() % 40) {
          std::vector<std::uint32_t> got(batch.size());
          term_table::intern_all(batch, got);
          for (std::size_t k = 0; k < got.size(); ++k) numbers[t][batch_at[k]] = got[k];
          batch.clear();
          batch_at.clear();
        }
      }
      std::vector<std::uint32_t> got(batch.size());
      term_table::intern_all(batch, got);
      for (std::size_t k = 0; k < got.size(); ++k) numbers[t][batch_at[k]] = got[k];
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The tables outgrown while they worked are read by no thread now: all
  // freed, and every term is still found in what is left.
  EXPECT_EQ(term_table::free_replaced_tables(), 0u);
  std::set<std::uint32_t> distinct;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::uint32_t number = numbers[0][i];
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(numbers[t][i], number) << i;
    for (int t = 0; t < kThreads; ++t) {
      if (seen[t].contains(i)) {
        ASSERT_EQ(seen[t].at(i), number) << i;
      }
    }
    ASSERT_EQ(term_table::text(number), terms[i]) << i;
    ASSERT_EQ(term_table::find(terms[i]), number) << i;
    ASSERT_EQ(term_table::intern(terms[i]), number) << i;
    ASSERT_LT(number, term_table::size());
    distinct.insert(number);
  }
  EXPECT_EQ(distinct.size(), terms.size());
  for (const std::string& absent :
       {std::string("abcdefghZ"), std::string(301, 'q'), std::string("table_term_1")}) {
    EXPECT_EQ(term_table::find(absent), term_table::kNoTerm) << absent.size();
  }
}

// A thread asking for the same terms batch after batch, as the files of a
// scan do, gets the numbers the table holds every time: far more terms than
// a thread remembers, so that they displace one another; terms alike but
// for their last byte, their length or a zero byte, around the length a
// thread remembers and past it; and a term repeated within one batch.
TEST(RovavTermTable, BatchesAskedAgainGetTheTableNumbers) {
  std::vector<std::string> terms = {"", std::string(1, '\0'), "a", "ab", std::string("a\0b", 3),
                                    std::string("a\0c", 3), "\xC3\xA9t\xC3\xA9"};
  for (std::size_t length = 15; length <= 24; ++length) {
    terms.push_back(std::string(length, 'w'));
    terms.push_back(std::string(length - 1, 'w') + "v");
    terms.push_back("v" + std::string(length - 1, 'w'));
    std::string zero(length, 'w');
    zero[length / 2] = '\0';
    terms.push_back(zero);
  }
  for (std::uint64_t i = 0; i < 30000; ++i) terms.push_back("again_" + std::to_string(i * 104729));
  std::vector<std::uint32_t> want(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) want[i] = term_table::intern(terms[i]);

  const auto ask_all = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::size_t> order(terms.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t at = 0; at < order.size();) {
      std::vector<term_table::Key> batch;
      std::vector<std::size_t> batch_at;
      for (std::size_t n = 1 + rng() % 300; n > 0 && at < order.size(); --n, ++at) {
        const std::size_t i = order[at];
        const std::size_t times = rng() % 8 == 0 ? 2 : 1;
        for (std::size_t k = 0; k < times; ++k) {
          batch.push_back({terms[i], detail::hash_bytes(terms[i])});
          batch_at.push_back(i);
        }
      }
      std::vector<std::uint32_t> got(batch.size(), 0);
      term_table::intern_all(batch, got);
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k], want[batch_at[k]]) << "seed " << seed << " term " << batch_at[k];
      }
    }
  };
  for (unsigned round = 1; round <= 3; ++round) ask_all(round);
  // Another thread, remembering nothing yet.
  std::thread([&] { ask_all(4); }).join();
  for (std::size_t i = 0; i < terms.size(); ++i) ASSERT_EQ(term_table::text(want[i]), terms[i]);
}

// The same sums built on other threads, from the terms in other orders and
// other ways, compare equal and walk alike, so records built in a parallel
// scan equal those of a scan one file after another.
TEST(RovavTermTable, CountsBuiltOnAnyThreadInAnyOrderAreEqual) {
  std::mt19937_64 rng(77);
  const std::vector<std::string> pool = {"alpha", "beta", "b", "", "abcdefgh", "abcdefghi",
                                         "abcdefghj", std::string("x\0y", 3), "\xFF", "zeta"};
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  for (int round = 0; round < 40; ++round) {
    Pairs adds;
    for (std::size_t n = rng() % 30; n > 0; --n) {
      const std::string term = rng() % 3 == 0 ? "fresh_" + std::to_string(rng() % 500)
                                               : pool[rng() % pool.size()];
      adds.emplace_back(term, rng() % 7 == 0 ? (std::uint64_t{1} << 33) : 1 + rng() % 5);
    }
    std::map<std::string, std::uint64_t> sums;
    for (const auto& [term, count] : adds) sums[term] += count;
    const Pairs want(sums.begin(), sums.end());
    std::vector<TermCounts> built(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < built.size(); ++t) {
      Pairs shuffled = adds;
      std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(t)));
      threads.emplace_back([&built, t, shuffled] {
        TermTally tally;
        for (const auto& [term, count] : shuffled) tally.add(term, count);
        built[t] = tally.take();
      });
    }
    for (std::thread& thread : threads) thread.join();
    const TermCounts here = TermCounts::from_sorted(want);
    for (std::size_t t = 0; t < built.size(); ++t) {
      ASSERT_EQ(built[t], here) << "round " << round << " thread " << t;
      Pairs walked;
      for (const auto& [term, count] : built[t]) walked.emplace_back(term, count);
      ASSERT_EQ(walked, want) << "round " << round << " thread " << t;
    }
  }
}

// A record copied out of its graph keeps its terms after the graph is
// gone; scanning the same tree again, into the same graph or another, and
// going back and forth between two versions of a file, adds no term.
TEST(RovavTermTable, RecordsOutliveTheirGraphAndRescansAddNoTerms) {
  testing::TempDir dir;
  const std::string first = "fn table_rescan_alpha() { table_rescan_beta(); }\n";
  const std::string second = "struct TableRescanGamma { table_rescan_delta: u8 }\n";
  dir.write("src/lib.rs", first);
  dir.write("src/other.rs", "fn table_rescan_other_file() {}\n");
  dir.write("README.md", "table rescan readme words\n");
  const std::filesystem::path& root = dir.path();
  RepoFile kept;
  {
    RepoGraph graph(root, boxed_language_set(root));
    scan_repository(graph);
    ASSERT_NE(graph.find("src/lib.rs"), nullptr);
    kept = *graph.find("src/lib.rs");
  }
  ASSERT_NE(kept.identifier_terms.find("alpha"), kept.identifier_terms.end());
  std::map<std::string, std::uint64_t> kept_terms;
  for (const auto& [term, count] : kept.identifier_terms) kept_terms.emplace(term, count);
  EXPECT_EQ(kept_terms.at("table_rescan_alpha"), 1u);

  RepoGraph graph(root, boxed_language_set(root));
  scan_repository(graph);
  ASSERT_NE(graph.find("src/lib.rs"), nullptr);
  EXPECT_EQ(*graph.find("src/lib.rs"), kept);
  dir.write("src/lib.rs", second);
  scan_repository(graph);
  const std::uint32_t after_both = term_table::size();
  for (int round = 0; round < 3; ++round) {
    dir.write("src/lib.rs", round % 2 == 0 ? first : second);
    std::filesystem::remove(root / "src/other.rs");
    scan_repository(graph);
    dir.write("src/other.rs", "fn table_rescan_other_file() {}\n");
    scan_repository_sequential(graph);
    RepoGraph again(root, boxed_language_set(root));
    scan_repository(again);
    EXPECT_EQ(again.files(), graph.files()) << round;
    EXPECT_EQ(term_table::size(), after_both) << round;
  }
  EXPECT_EQ(*graph.find("src/lib.rs"), kept);
}

// A request's words that no record holds stay out of the table: its
// counts keep them, walk, find and compare as the file way's counts do, and
// ranking and excerpts come out the same once the table holds them too.
TEST(RovavTermTable, RequestsAddNoTermsAndRankAsIfTheyHad) {
  testing::TempDir dir;
  dir.write("src/ledger.rs",
            "pub fn settle_ledger(entry: LedgerEntry) -> Balance {\n"
            "    let balance = entry.amount;\n    balance\n}\n");
  dir.write("src/report.rs", "use crate::ledger::settle_ledger;\nfn print_report() {}\n");
  dir.write("tests/ledger_test.rs", "fn ledger_settles() { settle_ledger(); }\n");
  RepoGraph graph(dir.path(), boxed_language_set(dir.path()));
  scan_repository(graph);
  // Words of the files, and words only this request holds, some cut from
  // one identifier with a held word.
  const std::string request =
      "Settle the ledger so requestonly_quokka balance: settle_ledger, "
      "LedgerRequestonlyWombat and requestonly_numbat_report";
  const std::vector<std::string> fresh = {"requestonly_quokka", "requestonly", "quokka",
                                          "ledgerrequestonlywombat", "wombat",
                                          "requestonly_numbat_report", "numbat"};
  for (const std::string& term : fresh) {
    ASSERT_EQ(term_table::find(term), term_table::kNoTerm) << term;
  }

  const std::uint32_t table_size = term_table::size();
  const TermCounts asked = request_identifier_terms(request);
  const std::vector<RankedFile> ranked = rank_files(graph, request);
  const std::vector<double> scores = rank_file_scores(graph, request);
  const std::vector<ContextExcerpt> excerpts = relevant_context(graph, request, 4000, 2);
  std::vector<std::map<std::string, double>> relevance;
  for (const TermField f : {TermField::Identifier, TermField::Symbol, TermField::Path}) {
    relevance.push_back(rank_relevance(graph, asked, f));
  }
  EXPECT_EQ(term_table::size(), table_size);
  ASSERT_FALSE(ranked.empty());
  ASSERT_FALSE(excerpts.empty());

  // Only the fresh terms are kept in the counts, and no field finds them.
  const std::shared_ptr<const GraphStats> stats = graph.stats();
  std::set<std::string> kept;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const std::uint32_t number = asked.number_at(i);
    if (number < term_table::kFirstLocal) continue;
    kept.emplace((*std::next(asked.begin(), static_cast<std::ptrdiff_t>(i))).first);
    for (const TermField f : {TermField::Identifier, TermField::Symbol, TermField::Path}) {
      EXPECT_FALSE(stats->field(f).find(number)) << number;
    }
  }
  EXPECT_EQ(kept, std::set<std::string>(fresh.begin(), fresh.end()));

  // The file way adds the fresh terms and builds the same counts.
  const TermCounts interned = identifier_terms(request);
  EXPECT_EQ(term_table::size(), table_size + fresh.size());
  EXPECT_EQ(asked, interned);
  EXPECT_EQ(interned, asked);
  std::vector<std::pair<std::string, std::uint64_t>> walked_asked;
  std::vector<std::pair<std::string, std::uint64_t>> walked_interned;
  for (const auto& [term, count] : asked) walked_asked.emplace_back(term, count);
  for (const auto& [term, count] : interned) walked_interned.emplace_back(term, count);
  EXPECT_EQ(walked_asked, walked_interned);
  for (const auto& [term, count] : interned) {
    const auto found = asked.find(term);
    ASSERT_NE(found, asked.end()) << term;
    EXPECT_EQ(found->second, count) << term;
  }
  EXPECT_EQ(asked.find("requestonly_quokk"), asked.end());

  EXPECT_EQ(rank_files(graph, request), ranked);
  EXPECT_EQ(rank_file_scores(graph, request), scores);
  EXPECT_EQ(relevant_context(graph, request, 4000, 2), excerpts);
  std::size_t field = 0;
  for (const TermField f : {TermField::Identifier, TermField::Symbol, TermField::Path}) {
    EXPECT_EQ(rank_relevance(graph, interned, f), relevance[field++]);
  }
}

}  // namespace
}  // namespace vireton::repo
