// TermCounts keeps its terms packed in one block; every way of building,
// copying, searching and comparing it must behave as the sorted map it
// stands for, whatever the terms' bytes and however large the counts, and
// whether its terms are numbered by the term table or kept in the block.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/repo/rovav/vocabulary.h"

namespace vireton::repo {
namespace {

using RefCounts = std::map<std::string, std::uint64_t>;
using Adds = std::vector<std::pair<std::string, std::uint64_t>>;

constexpr std::uint64_t k32 = 0xFFFFFFFFull;

RefCounts summed(const Adds& adds) {
  RefCounts ref;
  for (const auto& [term, count] : adds) ref[term] += count;
  return ref;
}

TermCounts tallied(TermTally& tally, const Adds& adds,
                   TermSource source = TermSource::kRecord) {
  for (const auto& [term, count] : adds) tally.add(term, count);
  return tally.take(source);
}

// How many of the terms the counts keep in their own block.
std::size_t kept_in_block(const TermCounts& counts) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts.number_at(i) >= term_table::kFirstLocal) ++kept;
  }
  return kept;
}

// Terms near `term` in byte order that may or may not be present.
std::vector<std::string> probes_around(const std::string& term) {
  std::vector<std::string> out = {term + std::string(1, '\0'), term + "\xFF", "\xFF" + term};
  if (!term.empty()) out.push_back(term.substr(0, term.size() - 1));
  return out;
}

void expect_like(const TermCounts& counts, const RefCounts& ref, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(counts.size(), ref.size());
  EXPECT_EQ(counts.empty(), ref.empty());
  std::vector<std::pair<std::string, std::uint64_t>> walked;
  for (const auto& [term, count] : counts) walked.emplace_back(term, count);
  EXPECT_EQ(walked, Adds(ref.begin(), ref.end()));
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    auto found = counts.find(it->first);
    ASSERT_TRUE(found == it) << it->first;
    EXPECT_EQ((*found).second, it->second);
  }
  std::vector<std::string> probes = {"", "\xFF\xFF", std::string(1, '\0')};
  for (const auto& [term, count] : ref) {
    for (std::string& p : probes_around(term)) probes.push_back(std::move(p));
  }
  for (const std::string& p : probes) {
    auto want = ref.find(p);
    auto got = counts.find(p);
    ASSERT_EQ(got == counts.end(), want == ref.end()) << p;
    if (want != ref.end()) {
      EXPECT_EQ(got->first, want->first);
      EXPECT_EQ(got->second, want->second);
    }
  }
}

// Copies and moves carry the contents and compare equal; a moved-from
// value is empty.
void expect_copies_keep(const TermCounts& counts) {
  const TermCounts copy(counts);
  EXPECT_EQ(copy, counts);
  TermCounts assigned = {{"before", 1}};
  assigned = copy;
  EXPECT_EQ(assigned, counts);
  TermCounts moved(std::move(assigned));
  EXPECT_EQ(moved, counts);
  EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned, TermCounts{});
  TermCounts move_assigned;
  move_assigned = std::move(moved);
  EXPECT_EQ(move_assigned, counts);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(RovavTermCounts, TrickyListsActAsASortedMap) {
  struct Case {
    std::string label;
    Adds adds;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"empty term alone", {{"", 3}}},
      {"empty term first", {{"b", 1}, {"", 2}, {"a", 3}}},
      {"nul and high bytes",
       {{std::string("a\0b", 3), 1}, {"a", 2}, {"a\xFF", 3}, {std::string("a\0", 2), 4}, {"\xC3\xA9", 5}}},
      {"long terms",
       {{std::string(16, 'x'), 1}, {std::string(100, 'x'), 2}, {std::string(99, 'x') + "y", 3},
        {"x", 4}}},
      {"zero counts", {{"zero", 0}, {"one", 1}}},
      {"largest small count, odd length", {{"c", 255}, {"d", 1}, {"e", 2}}},
      {"count past small, even length", {{"c", 256}, {"d", 1}}},
      {"largest narrow count", {{"edge", k32}, {"small", 1}}},
      {"count past 32 bits", {{"edge", k32 + 1}, {"small", 1}}},
      {"largest count", {{"max", UINT64_MAX}, {"", 0}}},
      {"sums cross 32 bits", {{"sum", k32}, {"other", 7}, {"sum", 1}}},
      {"repeats sum", {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"c", 5}}},
      {"bytes of one term split otherwise", {{"ab", 1}, {"abc", 2}, {"c", 3}}},
  };
  TermTally tally;
  for (const Case& c : cases) {
    const RefCounts ref = summed(c.adds);
    // Taken first, so the terms no earlier case held stay in the block.
    const std::uint32_t table_size = term_table::size();
    const TermCounts request = tallied(tally, c.adds, TermSource::kRequest);
    EXPECT_EQ(term_table::size(), table_size) << c.label;
    expect_like(request, ref, c.label + " (request)");
    expect_copies_keep(request);
    const TermCounts from_tally = tallied(tally, c.adds);
    EXPECT_EQ(request, from_tally) << c.label;
    EXPECT_EQ(from_tally, request) << c.label;
    expect_like(from_tally, ref, c.label + " (tally)");
    const TermCounts from_sorted = TermCounts::from_sorted(Adds(ref.begin(), ref.end()));
    expect_like(from_sorted, ref, c.label + " (sorted)");
    EXPECT_EQ(from_tally, from_sorted) << c.label;
    expect_copies_keep(from_tally);
  }
  // The list form keeps the first of a repeated term, wide counts included.
  const TermCounts listed = {{"w", k32 + 5}, {"n", 1}, {"w", 2}, {"", 0}};
  expect_like(listed, {{"w", k32 + 5}, {"n", 1}, {"", 0}}, "list");
  expect_copies_keep(listed);
}

TEST(RovavTermCounts, EqualityIsByContents) {
  struct Case {
    std::string label;
    TermCounts a;
    TermCounts b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true},
      {"built in another order", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"a", 1}}, true},
      {"count differs", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}}, false},
      {"count differs past 32 bits", {{"a", 1}}, {{"a", 1 + (k32 + 1)}}, false},
      {"count either side of 8 bits", {{"a", 255}}, {{"a", 256}}, false},
      {"last of an odd list differs", {{"a", 1}, {"b", 1}, {"c", 1}}, {{"a", 1}, {"b", 1}, {"c", 2}}, false},
      {"odd list against one term more", {{"a", 1}, {"b", 1}, {"c", 1}},
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 0}}, false},
      {"same bytes, other cut", {{"ab", 1}, {"c", 1}}, {{"a", 1}, {"bc", 1}}, false},
      {"term differs in last byte", {{"abcdefghij", 1}}, {{"abcdefghik", 1}}, false},
      {"extra term", {{"a", 1}}, {{"a", 1}, {"b", 0}}, false},
      {"empty against empty term", {}, {{"", 0}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.label;
    EXPECT_EQ(c.b == c.a, c.equal) << c.label;
  }

  // Terms of a request no record holds are kept in its block, numbered
  // alike in any two requests: they compare by their bytes.
  struct KeptCase {
    std::string label;
    Adds a;
    Adds b;
    bool equal;
  };
  const std::vector<KeptCase> kept_cases = {
      {"same kept term", {{"eq_kept_one", 1}, {"a", 1}}, {{"eq_kept_one", 1}, {"a", 1}}, true},
      {"other kept term", {{"eq_kept_one", 1}}, {{"eq_kept_two", 1}}, false},
      {"kept prefix", {{"eq_kept_one", 1}}, {{"eq_kept_on", 1}}, false},
      {"kept term's count", {{"eq_kept_one", 1}}, {{"eq_kept_one", 2}}, false},
      {"kept against held", {{"eq_kept_one", 1}}, {{"a", 1}}, false},
      {"count past 32 bits", {{"eq_kept_one", 1}}, {{"eq_kept_one", 1 + (k32 + 1)}}, false},
  };
  TermTally tally;
  for (const KeptCase& c : kept_cases) {
    const TermCounts a = tallied(tally, c.a, TermSource::kRequest);
    const TermCounts b = tallied(tally, c.b, TermSource::kRequest);
    ASSERT_GT(kept_in_block(a), 0u) << c.label;
    EXPECT_EQ(a == b, c.equal) << c.label;
    EXPECT_EQ(b == a, c.equal) << c.label;
  }
}

// Random lists over a small alphabet (so terms share prefixes and repeat),
// through a tally that is reused and so hands out blocks over old bytes.
TEST(RovavTermCounts, RandomListsActAsASortedMap) {
  std::mt19937_64 rng(20261213);
  const std::string alphabet = std::string("ab_Z\xFF", 5) + std::string(1, '\0');
  const auto random_term = [&] {
    const std::size_t length = rng() % 4 == 0 ? rng() % 40 : rng() % 6;
    std::string term;
    for (std::size_t i = 0; i < length; ++i) term += alphabet[rng() % alphabet.size()];
    return term;
  };
  const auto random_count = [&]() -> std::uint64_t {
    switch (rng() % 4) {
      case 0: return k32 - rng() % 3;
      case 1: return rng() % 100 == 0 ? rng() : rng() % 1000;
      default: return rng() % 5;
    }
  };
  TermTally tally;
  // Requests of mixed terms: some kept in the block, some in the table.
  std::size_t mixed = 0;
  for (int round = 0; round < 300; ++round) {
    Adds adds;
    const std::size_t n = rng() % 3 == 0 ? rng() % 300 : rng() % 12;
    for (std::size_t i = 0; i < n; ++i) adds.emplace_back(random_term(), random_count());
    const RefCounts ref = summed(adds);
    const std::string label = "round " + std::to_string(round);
    const std::uint32_t table_size = term_table::size();
    const TermCounts request = tallied(tally, adds, TermSource::kRequest);
    ASSERT_EQ(term_table::size(), table_size) << label;
    const std::size_t kept = kept_in_block(request);
    if (kept > 0 && kept < request.size()) ++mixed;
    expect_like(request, ref, label + " (request)");
    expect_copies_keep(request);
    const TermCounts counts = tallied(tally, adds);
    expect_like(counts, ref, label);
    EXPECT_EQ(kept_in_block(counts), 0u) << label;
    EXPECT_EQ(counts, TermCounts::from_sorted(Adds(ref.begin(), ref.end()))) << label;
    EXPECT_EQ(request, counts) << label;
    EXPECT_EQ(counts, request) << label;
    // Now that the table holds them, a request numbers every term there.
    const TermCounts again = tallied(tally, adds, TermSource::kRequest);
    EXPECT_EQ(kept_in_block(again), 0u) << label;
    EXPECT_EQ(again, request) << label;
    if (!ref.empty()) {
      Adds changed(ref.begin(), ref.end());
      changed[rng() % changed.size()].second ^= 1;
      EXPECT_FALSE(counts == TermCounts::from_sorted(changed)) << label;
      EXPECT_FALSE(request == TermCounts::from_sorted(changed)) << label;
      EXPECT_FALSE(TermCounts::from_sorted(changed) == request) << label;
    }
  }
  EXPECT_GT(mixed, 10u) << "the random requests must mix kept and numbered terms";
  EXPECT_TRUE(tally.take().empty());
}

}  // namespace
}  // namespace vireton::repo
