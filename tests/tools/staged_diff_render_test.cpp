/*
 * Checks, without touching the disk, how two texts become a diff and how a diff's hunks turn the
 * old text back into the new one. Rendering tests compare exact bytes: the whole unified text,
 * each hunk's header and body, and the summary over several diffs. Applying tests take the hunks
 * of a rendered diff, choose some by id and run them against the same old text the diff was made
 * from. A random test then measures the results with an edit distance computed apart from the code
 * under test.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "diff_oracle.h"
#include "vireton/tools/staged_diff.h"

namespace vireton::tools {
namespace {

using difftest::edit_distance;
using difftest::random_edit;
using difftest::random_text;

// Lines run from 1, so the default -1 matches none of them and leaves the text unchanged:
// render_numbered(3, 2) gives l1, X2, l3, each ended by a line feed.
std::string render_numbered(int n, int changed_at = -1, int changed_at2 = -1) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += (i == changed_at || i == changed_at2 ? "X" : "l") + std::to_string(i) + "\n";
  }
  return out;
}

TEST(StagedDiffRender, NewTwoLineFile) {
  const StagedDiff d = render_unified_diff("src/new.txt", std::nullopt, "one\ntwo\n");
  // A missing old text, not an empty one, is what marks the file as new and puts /dev/null in the
  // unified text.
  EXPECT_FALSE(d.existed);
  EXPECT_EQ(d.added, 2u);
  EXPECT_EQ(d.removed, 0u);
  EXPECT_EQ(d.unified,
            "--- /dev/null\n"
            "+++ b/src/new.txt\n"
            "@@ -0,0 +1,2 @@\n"
            "+one\n"
            "+two\n");
  ASSERT_EQ(d.hunks.size(), 1u);
  const StagedHunk& h = d.hunks[0];
  EXPECT_EQ(h.id, 0u);
  // A hunk's own header differs from the one in the unified text: it writes both counts even when
  // they are 1, and an empty side starts at 1 here, where the unified text has -0,0.
  EXPECT_EQ(h.header, "@@ -1,0 +1,2 @@");
  EXPECT_EQ(h.body, "+one\n+two\n");
  EXPECT_EQ(h.added, 2u);
  EXPECT_EQ(h.removed, 0u);
  EXPECT_EQ(h.old_start, 0u);
  EXPECT_EQ(h.old_count, 0u);
  // new_lines keep each line's own ending. The body can't stand in for them, since it adds a line
  // feed to a line that lacks one.
  EXPECT_EQ(h.new_lines, (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(StagedDiffRender, GoldenBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> old_text;
    std::string new_text;
    std::string unified;
    // One entry for each hunk, in order. The "No newline at end of file" marker is expected in the
    // unified text only, so the bodies here leave it out.
    std::vector<std::string> headers;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"only line of a one-line file changed", "old\n", "new\n",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1 +1 @@\n-old\n+new\n",
       {"@@ -1,1 +1,1 @@"}, {"-old\n+new\n"}},
      {"last line without line break deleted", "a\nb", "a\n",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1,2 +1 @@\n a\n-b\n\\ No newline at end of file\n",
       {"@@ -1,2 +1,1 @@"}, {" a\n-b\n"}},
      {"line break added at the end", "a\nb", "a\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n",
       {"@@ -1,2 +1,2 @@"}, {" a\n-b\n+b\n"}},
      {"CRLF lines keep their carriage returns", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n",
       {"@@ -1,3 +1,3 @@"}, {" a\r\n-b\r\n+B\r\n c\r\n"}},
      {"lone CR lines each end a diff line", "a\rb\rc", "a\rB\rc",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\n\\ No newline at end of file\n",
       {"@@ -1,3 +1,3 @@"}, {" a\r\n-b\r\n+B\r\n c\n"}},
      {"only the line ending changed", "a\nb\n", "a\r\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1,2 +1,2 @@\n-a\n+a\r\n b\n",
       {"@@ -1,2 +1,2 @@"}, {"-a\n+a\r\n b\n"}},
      {"insertion after the first line", "a\nb\n", "a\nnew\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1,2 +1,3 @@\n a\n+new\n b\n",
       {"@@ -1,2 +1,3 @@"}, {" a\n+new\n b\n"}},
      {"a file emptied", "a\n", "",
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1 +0,0 @@\n-a\n",
       {"@@ -1,1 +1,0 @@"}, {"-a\n"}},
      {"changes 6 lines apart share a hunk", render_numbered(30), render_numbered(30, 10, 17),
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -7,14 +7,14 @@\n l7\n l8\n l9\n-l10\n+X10\n l11\n l12\n l13\n l14\n l15\n l16\n"
       "-l17\n+X17\n l18\n l19\n l20\n",
       {"@@ -7,14 +7,14 @@"},
       {" l7\n l8\n l9\n-l10\n+X10\n l11\n l12\n l13\n l14\n l15\n l16\n-l17\n+X17\n l18\n l19\n"
        " l20\n"}},
      {"changes 7 lines apart make two hunks", render_numbered(30), render_numbered(30, 10, 18),
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+X10\n l11\n l12\n l13\n"
       "@@ -15,7 +15,7 @@\n l15\n l16\n l17\n-l18\n+X18\n l19\n l20\n l21\n",
       {"@@ -7,7 +7,7 @@", "@@ -15,7 +15,7 @@"},
       {" l7\n l8\n l9\n-l10\n+X10\n l11\n l12\n l13\n",
        " l15\n l16\n l17\n-l18\n+X18\n l19\n l20\n l21\n"}},
      {"unreadable old text counts as new", std::nullopt, "x",
       "--- /dev/null\n+++ b/f.txt\n"
       "@@ -0,0 +1 @@\n+x\n\\ No newline at end of file\n",
       {"@@ -1,0 +1,1 @@"}, {"+x\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which outlives the call. The optional is spelt
    // out because a plain string and nullopt have no common type for the conditional.
    const StagedDiff d =
        render_unified_diff("f.txt", c.old_text ? std::optional<std::string_view>(*c.old_text)
                                                : std::nullopt,
                            c.new_text);
    EXPECT_EQ(d.unified, c.unified);
    std::vector<std::string> headers;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < d.hunks.size(); ++i) {
      // Ids equal positions in the list, which is why the applying tests can pick hunks with
      // literal numbers such as 0 and 1.
      EXPECT_EQ(d.hunks[i].id, i);
      headers.push_back(d.hunks[i].header);
      bodies.push_back(d.hunks[i].body);
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(bodies, c.bodies);
  }
}

TEST(StagedDiffRender, IdenticalTextsGiveNoDiffAndTheEmptySummary) {
  const StagedDiff d = render_unified_diff("f.txt", "same\n", "same\n");
  EXPECT_TRUE(d.unified.empty());
  EXPECT_TRUE(d.hunks.empty());
  EXPECT_EQ(d.added + d.removed, 0u);
  // An empty diff doesn't mean a missing file: the old text was given, so the file still counts as
  // existing.
  EXPECT_TRUE(d.existed);
  EXPECT_EQ(render_diff_summary({}), "No changes proposed.");
}

TEST(StagedDiffRender, SummaryGolden) {
  const std::vector<StagedDiff> diffs{
      render_unified_diff("src/a.rs", "fn a() {}\n", "fn a() { b() }\n"),
      render_unified_diff("src/new.rs", std::nullopt, "x\ny\n"),
  };
  // The totals are sums over the files, +1 -1 and +2 -0 making +3 -1. A blank line follows every
  // diff, the last one too.
  EXPECT_EQ(render_diff_summary(diffs),
            "2 file(s) changed, +3 -1\n"
            "\n"
            "  src/a.rs  +1 -1\n"
            "  src/new.rs  +2 -0 (new)\n"
            "\n"
            "--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-fn a() {}\n+fn a() { b() }\n"
            "\n"
            "--- /dev/null\n+++ b/src/new.rs\n@@ -0,0 +1,2 @@\n+x\n+y\n"
            "\n");
}

TEST(StagedDiffApply, ChosenHunksOnly) {
  const std::string old_text = render_numbered(30);
  const std::string new_text = render_numbered(30, 10, 18);
  const StagedDiff d = render_unified_diff("f", old_text, new_text);
  ASSERT_EQ(d.hunks.size(), 2u);
  const std::vector<std::size_t> second{1};
  EXPECT_EQ(apply_hunks(old_text, d.hunks, second), render_numbered(30, 18));
  const std::vector<std::size_t> none;
  EXPECT_EQ(apply_hunks(old_text, d.hunks, none), old_text);
  // Naming a hunk twice applies it once, and 7, which no hunk has, is ignored rather than failing.
  const std::vector<std::size_t> twice_and_unknown{0, 0, 7};
  EXPECT_EQ(apply_hunks(old_text, d.hunks, twice_and_unknown), render_numbered(30, 10));
  // The order of the ids doesn't matter: hunks land at their places in the old text, not one after
  // another as listed.
  const std::vector<std::size_t> both{1, 0};
  EXPECT_EQ(apply_hunks(old_text, d.hunks, both), new_text);
}

TEST(StagedDiffApply, LineEndingsSurviveOnBothSides) {
  struct Case {
    const char* name;
    std::optional<std::string> old_text;
    std::string new_text;
  };
  // Each old/new pair has two hunks; the first only is applied, the rest of
  // the file keeps its own endings.
  const std::string lf_tail = "\n1\n2\n3\n4\n5\n6\n7\n8\n";
  // Eight unchanged lines separate the two changes, more than the six that would join them into
  // one hunk. Each case must have an old text, since the loop dereferences it unchecked.
  const Case cases[] = {
      {"CRLF file", "a\r\n" + std::string("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n") + "z\r\n",
       "A\r\n" + std::string("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n") + "Z\r\n"},
      {"lone CR file", "a\r1\r2\r3\r4\r5\r6\r7\r8\rz", "A\r1\r2\r3\r4\r5\r6\r7\r8\rZ"},
      {"no final line break, line added at the end",
       "a\r\n1\n2\n3\n4\n5\n6\n7\n8\nz", "A\r\n1\n2\n3\n4\n5\n6\n7\n8\nz\nmore\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StagedDiff d = render_unified_diff("f", *c.old_text, c.new_text);
    ASSERT_EQ(d.hunks.size(), 2u);
    const std::vector<std::size_t> first{0};
    const std::string partly = apply_hunks(*c.old_text, d.hunks, first);
    // Exactly the first hunk's change went in: the rest is the old text's.
    EXPECT_EQ(edit_distance(*c.old_text, partly), d.hunks[0].added + d.hunks[0].removed);
    EXPECT_EQ(edit_distance(partly, c.new_text), d.hunks[1].added + d.hunks[1].removed);
    // The last three bytes tell the sides apart: the lone CR file must still end in 8, CR, z,
    // where the new text has a capital Z. A second hunk applied by mistake or a changed ending
    // would show here.
    EXPECT_EQ(partly.substr(partly.size() - 3), c.old_text->substr(c.old_text->size() - 3));
    const std::vector<std::size_t> all{0, 1};
    EXPECT_EQ(apply_hunks(*c.old_text, d.hunks, all), c.new_text);
  }
}

TEST(StagedDiffApply, NewFileWithoutFinalLineBreakAppliesExactly) {
  const StagedDiff d = render_unified_diff("f", std::nullopt, "a\r\nb");
  const std::vector<std::size_t> all{0};
  EXPECT_EQ(apply_hunks(std::nullopt, d.hunks, all), "a\r\nb");
  // With no hunk chosen a missing old text gives an empty string, so the result alone can't tell
  // "no file" from "empty file"; a caller has to keep that apart.
  EXPECT_EQ(apply_hunks(std::nullopt, d.hunks, {}), "");
}

// For random old/new texts: every hunk applied gives the new text, none the
// old, and any subset applies exactly the chosen changes: the distance from
// the old text to the result is the chosen hunks' +/- count, and from the
// result to the new text the others'. Counts match an independent LCS.
TEST(StagedDiffApply, PropertyAgainstIndependentLcs) {
  // The fixed seed repeats the same rounds on each run, so a failure can be replayed. An extra
  // draw anywhere in the loop changes all later rounds.
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    const bool absent = round % 10 == 0;
    // Rounds divisible by 10 have no old text, so the larger size goes to rounds 5, 15, 25 and so
    // on.
    const std::string old_text = absent ? "" : random_text(rng, round % 5 == 0 ? 80 : 20);
    const std::string new_text =
        round % 3 == 0 ? random_text(rng, 20) : random_edit(rng, old_text);
    // Only the renderer and apply_hunks see the difference between absent and empty; the distance
    // checks use the empty old_text for both.
    const std::optional<std::string_view> old_opt =
        absent ? std::nullopt : std::optional<std::string_view>(old_text);
    SCOPED_TRACE(::testing::PrintToString(old_text) + " -> " +
                 ::testing::PrintToString(new_text));

    const StagedDiff d = render_unified_diff("f", old_opt, new_text);
    std::size_t hunk_changes = 0;
    for (const StagedHunk& h : d.hunks) hunk_changes += h.added + h.removed;
    ASSERT_EQ(d.added + d.removed, edit_distance(old_text, new_text));
    ASSERT_EQ(hunk_changes, d.added + d.removed);
    ASSERT_EQ(d.hunks.empty(), old_text == new_text);

    std::vector<std::size_t> all;
    for (const StagedHunk& h : d.hunks) all.push_back(h.id);
    ASSERT_EQ(apply_hunks(old_opt, d.hunks, all), new_text);
    ASSERT_EQ(apply_hunks(old_opt, d.hunks, {}), old_text);

    std::vector<std::size_t> chosen;
    std::size_t chosen_changes = 0;
    for (const StagedHunk& h : d.hunks) {
      if (rng() % 2 == 0) {
        chosen.push_back(h.id);
        chosen_changes += h.added + h.removed;
      }
    }
    const std::string partly = apply_hunks(old_opt, d.hunks, chosen);
    ASSERT_EQ(edit_distance(old_text, partly), chosen_changes);
    // Together with the check above, the two distances add up to the full distance from old to
    // new, so the partial text lies on a shortest way between them and holds no stray change.
    ASSERT_EQ(edit_distance(partly, new_text), hunk_changes - chosen_changes);
  }
}

// The last argument limits the search for a small diff. Past it the diff may list more changes
// than needed, but it must stay correct and come out the same each time. The two texts run through
// the letters in different orders and mix line endings, so that a limit of 100 is really exceeded.
TEST(StagedDiffApply, PastTheWorkBudgetEveryHunkStillGivesTheNewText) {
  std::string old_text;
  std::string new_text;
  for (int i = 0; i < 300; ++i) {
    old_text += std::string(1, static_cast<char>('a' + (i * 3) % 5)) + "\r\n";
    new_text += std::string(1, static_cast<char>('a' + (i * 7) % 5)) + (i % 3 != 0 ? "\r\n" : "\r");
  }
  const StagedDiff exact = render_unified_diff("f", old_text, new_text);
  const StagedDiff coarse = render_unified_diff("f", old_text, new_text, 100);
  EXPECT_GT(coarse.added + coarse.removed, exact.added + exact.removed);
  EXPECT_EQ(render_unified_diff("f", old_text, new_text, 100), coarse);
  std::vector<std::size_t> all;
  for (const StagedHunk& h : coarse.hunks) all.push_back(h.id);
  EXPECT_EQ(apply_hunks(old_text, coarse.hunks, all), new_text);
}

}  // namespace
}  // namespace vireton::tools
