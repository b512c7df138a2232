/*
 * Checks the line differ from splitting to hunk headers. Texts are split into lines that keep
 * their endings, diff_lines turns two such lists into a script of index ranges, and group_hunks
 * gathers the script into hunks with context. Random cases are judged by an independent oracle,
 * for validity and for shortest length, while fixed cases pin down line endings, empty sides, the
 * work budget and the header forms. The random generators have fixed seeds, so a failure comes
 * back on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "diff_oracle.h"
#include "vireton/base/lines.h"
#include "vireton/tools/diff/lines.h"
#include "vireton/tools/diff/myers.h"
#include "vireton/tools/diff/unified.h"

namespace vireton::tools::diff {
namespace {

using difftest::edit_distance;
using difftest::oracle_lines;
using difftest::random_edit;
using difftest::random_text;

// Copies the views into owned strings, so they can be compared with the oracle's lines.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

TEST(DiffLines, SplitKeepsEachTerminator) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  // A CR belongs to a following LF only when directly before it: "\r\r\n" is a lone CR and then a
  // CRLF, and "\n\r" is two terminators. Text after the last terminator is a line of its own, but
  // a final terminator adds no empty line.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"a\nb", {"a\n", "b"}},
      {"a\r\nb\r\n", {"a\r\n", "b\r\n"}},
      {"a\rb\r", {"a\r", "b\r"}},
      {"a\r\r\nb", {"a\r", "\r\n", "b"}},
      {"\n\n", {"\n", "\n"}},
      {"\r", {"\r"}},
      {"a\n\rb\r\n\nc", {"a\n", "\r", "b\r\n", "\n", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strings(split_lines_keeping_ends(c.text)), c.lines) << ::testing::PrintToString(c.text);
  }
}

TEST(DiffLines, SplitRejoinsToTheTextAndAgreesWithTheOracle) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    const std::string text = random_text(rng, 12);
    const auto lines = split_lines_keeping_ends(text);
    std::string joined;
    for (std::string_view l : lines) joined += l;
    ASSERT_EQ(joined, text);
    ASSERT_EQ(strings(lines), oracle_lines(text));
    // Only the last line may lack a terminator. Writing k + 1 < size() also keeps an empty list
    // from wrapping around, as size() - 1 would.
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) ASSERT_TRUE(has_terminator(lines[k]));
  }
}

TEST(DiffLines, WithoutLineFeedRemovesOnlyOneLineFeed) {
  // The CR of a CRLF stays, so a line that differs only in its ending still looks different
  // afterwards.
  EXPECT_EQ(without_line_feed("a\r\n"), "a\r");
  EXPECT_EQ(without_line_feed("a\n\n"), "a\n");
  EXPECT_EQ(without_line_feed("a\r"), "a\r");
  EXPECT_EQ(without_line_feed("a"), "a");
}

// The script must cover both sides in order, pair only equal lines, and
// alternate equal runs with single change runs.
void expect_valid_script(const LineDiff& d, const std::vector<std::string_view>& a,
                         const std::vector<std::string_view>& b) {
  // The first line of each side not yet covered. Each op must begin exactly there, so a gap or an
  // overlap fails at once.
  std::size_t i = 0;
  std::size_t j = 0;
  bool last_equal = false;
  bool first = true;
  for (const Op& op : d.ops) {
    ASSERT_EQ(op.old_begin, i);
    ASSERT_EQ(op.new_begin, j);
    ASSERT_LE(op.old_end, a.size());
    ASSERT_LE(op.new_end, b.size());
    const std::size_t old_n = op.old_end - op.old_begin;
    const std::size_t new_n = op.new_end - op.new_begin;
    switch (op.kind) {
      case OpKind::equal:
        ASSERT_EQ(old_n, new_n);
        ASSERT_GT(old_n, 0u);
        for (std::size_t k = 0; k < old_n; ++k) ASSERT_EQ(a[i + k], b[j + k]);
        // Two equal runs in a row should have been one.
        ASSERT_TRUE(first || !last_equal);
        break;
      case OpKind::remove:
        ASSERT_TRUE(old_n > 0 && new_n == 0);
        break;
      case OpKind::insert:
        ASSERT_TRUE(old_n == 0 && new_n > 0);
        break;
      case OpKind::replace:
        ASSERT_TRUE(old_n > 0 && new_n > 0);
        break;
    }
    if (op.kind != OpKind::equal) {
      // A change may only open the script or follow an equal run. A remove directly followed by an
      // insert therefore fails: it has to be a single replace.
      ASSERT_TRUE(first || last_equal);
    }
    last_equal = op.kind == OpKind::equal;
    first = false;
    i = op.old_end;
    j = op.new_end;
  }
  // Together with the checks on each op's start, this proves that both sides are covered to their
  // ends.
  ASSERT_EQ(i, a.size());
  ASSERT_EQ(j, b.size());
}

std::size_t changed_lines(const LineDiff& d) {
  std::size_t n = 0;
  for (const Op& op : d.ops) {
    // A replace counts both sides: 2 lines turned into 3 count 5, the same measure edit_distance
    // uses.
    if (op.kind != OpKind::equal) n += (op.old_end - op.old_begin) + (op.new_end - op.new_begin);
  }
  return n;
}

TEST(DiffMyers, ScriptIsShortestAgainstQuadraticLcs) {
  std::mt19937 rng(12);
  for (int round = 0; round < 4000; ++round) {
    // The rounds go in fours: 0 edits a text of up to 60 lines, 1 pairs a short text with an
    // unrelated one of up to 60, 2 edits a short text, and 3 pairs two unrelated short ones.
    const std::string old_text = random_text(rng, round % 4 == 0 ? 60 : 14);
    const std::string new_text =
        round % 2 == 0 ? random_edit(rng, old_text) : random_text(rng, round % 4 == 1 ? 60 : 14);
    const auto a = split_lines_keeping_ends(old_text);
    const auto b = split_lines_keeping_ends(new_text);
    const LineDiff d = diff_lines(a, b);
    SCOPED_TRACE(::testing::PrintToString(old_text) + " -> " + ::testing::PrintToString(new_text));
    expect_valid_script(d, a, b);
    // A coarse script need not be shortest, so the next comparison means something only when the
    // search ran to its end.
    ASSERT_FALSE(d.coarse);
    ASSERT_EQ(changed_lines(d), edit_distance(old_text, new_text));
  }
}

TEST(DiffMyers, LinesDifferingOnlyInTheirEndingAreDifferent) {
  const std::vector<std::string_view> a{"x\n", "y\r\n", "z"};
  const std::vector<std::string_view> b{"x\r\n", "y\r\n", "z\n"};
  const LineDiff d = diff_lines(a, b);
  // Each op gives its kind, then the old range and the new range, with ends exclusive. Only
  // "y\r\n" is the same on both sides.
  const std::vector<Op> want{{OpKind::replace, 0, 1, 0, 1},
                             {OpKind::equal, 1, 2, 1, 2},
                             {OpKind::replace, 2, 3, 2, 3}};
  EXPECT_EQ(d.ops, want);
}

TEST(DiffMyers, EmptySides) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> two{"a\n", "b\n"};
  // Two empty sides give no op at all, not an equal run of length zero.
  EXPECT_TRUE(diff_lines(none, none).ops.empty());
  EXPECT_EQ(diff_lines(none, two).ops, (std::vector<Op>{{OpKind::insert, 0, 0, 0, 2}}));
  EXPECT_EQ(diff_lines(two, none).ops, (std::vector<Op>{{OpKind::remove, 0, 2, 0, 0}}));
  EXPECT_EQ(diff_lines(two, two).ops, (std::vector<Op>{{OpKind::equal, 0, 2, 0, 2}}));
}

// Two orderings of the same few lines: many ties, a long search.
std::string scrambled_line(std::size_t i, bool second) {
  // Both orders repeat the same five letters, a d b e c against a c e b d, so no line belongs to
  // one side alone. For i = 1 the first gives 3 % 5, "d", and the second 7 % 5 = 2, "c".
  return std::string(1, static_cast<char>('a' + (i * (second ? 7 : 3)) % 5)) + "\n";
}

TEST(DiffMyers, PastTheBudgetTheScriptIsCoarserButStillExact) {
  std::vector<std::string> old_store;
  std::vector<std::string> new_store;
  for (std::size_t i = 0; i < 400; ++i) {
    old_store.push_back(scrambled_line(i, false));
    new_store.push_back(scrambled_line(i, true));
  }
  // The views point into the stores, which must not change or go away while the diff is in use.
  const std::vector<std::string_view> a(old_store.begin(), old_store.end());
  const std::vector<std::string_view> b(new_store.begin(), new_store.end());

  const LineDiff exact = diff_lines(a, b);
  ASSERT_FALSE(exact.coarse);
  // No budget, a tiny one, and a third of what the full search used: all of them stop it early.
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{50}, exact.work / 3}) {
    const LineDiff coarse = diff_lines(a, b, budget);
    SCOPED_TRACE(budget);
    EXPECT_TRUE(coarse.coarse);
    expect_valid_script(coarse, a, b);
    // The price of stopping early is a longer script, never an invalid one.
    EXPECT_GT(changed_lines(coarse), changed_lines(exact));
    // Counted, not timed: the same budget gives the same script every time.
    EXPECT_EQ(diff_lines(a, b, budget).ops, coarse.ops);
  }
  // A budget the search does not reach changes nothing.
  EXPECT_EQ(diff_lines(a, b, exact.work + 1).ops, exact.ops);
  // One unit more than the full search used is enough for it to finish.
  EXPECT_FALSE(diff_lines(a, b, exact.work + 1).coarse);
}

TEST(DiffMyers, LinesOnOneSideOnlyAreChangedWithoutSearching) {
  // Nothing in common: the answer needs no search work at all.
  std::vector<std::string> old_store;
  std::vector<std::string> new_store;
  for (int i = 0; i < 2000; ++i) {
    old_store.push_back("old " + std::to_string(i) + "\n");
    new_store.push_back("new " + std::to_string(i) + "\n");
  }
  const std::vector<std::string_view> a(old_store.begin(), old_store.end());
  const std::vector<std::string_view> b(new_store.begin(), new_store.end());
  // With a budget of 0 any counted search would turn the result coarse, yet it stays exact: a
  // single replace of all 2000 lines.
  const LineDiff d = diff_lines(a, b, 0);
  EXPECT_FALSE(d.coarse);
  EXPECT_EQ(d.ops, (std::vector<Op>{{OpKind::replace, 0, 2000, 0, 2000}}));
}

std::vector<Op> ops_for(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::vector<std::string_view> va(a.begin(), a.end());
  const std::vector<std::string_view> vb(b.begin(), b.end());
  // Ops hold indices, not text, so they stay usable after the views are gone.
  return diff_lines(va, vb).ops;
}

std::vector<std::string> numbered(int n, int changed_at = -1, int changed_at2 = -1) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back((i == changed_at || i == changed_at2 ? "X" : "l") + std::to_string(i) + "\n");
  }
  return out;
}

TEST(DiffGroup, ContextAndSplitting) {
  struct Case {
    const char* name;
    int lines;
    int first;
    int second;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"change in the middle", 20, 10, -1, {"@@ -7,7 +7,7 @@"}},
      {"change on the first line", 20, 1, -1, {"@@ -1,4 +1,4 @@"}},
      {"change on the last line", 20, 20, -1, {"@@ -17,4 +17,4 @@"}},
      // 6 unchanged lines between: one hunk; 7: two.
      {"six apart", 30, 10, 17, {"@@ -7,14 +7,14 @@"}},
      {"seven apart", 30, 10, 18, {"@@ -7,7 +7,7 @@", "@@ -15,7 +15,7 @@"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ops = ops_for(numbered(c.lines), numbered(c.lines, c.first, c.second));
    std::vector<std::string> headers;
    for (const Hunk& h : group_hunks(ops)) headers.push_back(hunk_header(h));
    EXPECT_EQ(headers, c.headers);
  }
}

TEST(DiffGroup, IdenticalTextsGiveNoHunks) {
  EXPECT_TRUE(group_hunks(ops_for(numbered(10), numbered(10))).empty());
  EXPECT_TRUE(group_hunks(ops_for({}, {})).empty());
}

TEST(DiffGroup, RangeForms) {
  struct Case {
    std::size_t begin;
    std::size_t count;
    const char* unified;
  };
  // `begin` counts from 0 and the printed start from 1, so {6, 1} gives "7", with a count of 1
  // left out. An empty range prints `begin` unchanged, which is the number of the line before it:
  // {4, 0} gives "4,0".
  const Case cases[] = {{0, 0, "0,0"}, {4, 0, "4,0"}, {0, 1, "1"},
                        {6, 1, "7"},   {0, 2, "1,2"}, {9, 12, "10,12"}};
  for (const Case& c : cases) EXPECT_EQ(unified_range(c.begin, c.count), c.unified);

  Hunk empty_old;
  empty_old.old_begin = empty_old.old_end = 0;
  empty_old.new_begin = 0;
  empty_old.new_end = 2;
  EXPECT_EQ(unified_hunk_header(empty_old), "@@ -0,0 +1,2 @@");
  // The two header forms part ways on an empty side: this one adds 1 to the start even when there
  // are no lines, giving "1,0" where the unified form has "0,0".
  EXPECT_EQ(hunk_header(empty_old), "@@ -1,0 +1,2 @@");
}

}  // namespace
}  // namespace vireton::tools::diff
