#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diff_oracle.h"
#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/staged_diff.h"
#include "vireton/tools/staging.h"
#include "vireton/tools/tool.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using difftest::edit_distance;
using difftest::random_edit;
using difftest::random_text;

std::string overlay_numbered(int n, int changed_at = -1, int changed_at2 = -1) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += (i == changed_at || i == changed_at2 ? "X" : "l") + std::to_string(i) + "\r\n";
  }
  return out;
}

class StagedDiffOverlayTest : public ::testing::Test {
 protected:
  StagedDiffOverlayTest() : root(stdfs::canonical(dir.path())), context(root) {
    context.preview = true;
  }
  stdfs::path at(const std::string& rel) const { return root / rel; }
  void stage(const std::string& rel, const std::string& text) {
    write_workspace_file(context, at(rel), text);
  }
  std::string disk(const std::string& rel) const { return dir.read(rel); }
  bool staged(const std::string& rel) const { return context.staging->get(at(rel)).has_value(); }
  std::vector<stdfs::path> apply(const std::vector<HunkSelection>& selections) {
    return apply_selected_hunks(context, selections);
  }

  vireton::testing::TempDir dir;
  stdfs::path root;
  ToolContext context;
};

TEST_F(StagedDiffOverlayTest, DiffsOfStagedFilesInPathOrder) {
  dir.write("src/b.rs", "fn b() {}\n");
  dir.write("same.txt", "same\n");
  dir.write("bin.dat", "\xff\xfe\n");
  stage("src/b.rs", "fn b() { 1 }\n");
  stage("same.txt", "same\n");
  stage("a/new.txt", "one\ntwo\n");
  stage("bin.dat", "text now\n");
  stage("empty_new.txt", "");

  const std::vector<StagedDiff> diffs = staged_diffs(context);
  std::vector<std::string> paths;
  for (const StagedDiff& d : diffs) paths.push_back(d.path);
  // The file staged with its disk text is left out; the empty new file is
  // not, since applying would create it.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/new.txt", "bin.dat", "empty_new.txt", "src/b.rs"}));
  ASSERT_EQ(diffs.size(), 4u);
  EXPECT_EQ(diffs[0].unified, "--- /dev/null\n+++ b/a/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_FALSE(diffs[1].existed) << "a file that is not UTF-8 counts as new";
  EXPECT_EQ(diffs[1].unified.substr(0, 14), "--- /dev/null\n");
  EXPECT_FALSE(diffs[2].existed);
  EXPECT_TRUE(diffs[2].hunks.empty());
  EXPECT_EQ(diffs[3].unified,
            "--- a/src/b.rs\n+++ b/src/b.rs\n@@ -1 +1 @@\n-fn b() {}\n+fn b() { 1 }\n");
  EXPECT_EQ(render_diff_summary(diffs).substr(0, 28), "4 file(s) changed, +4 -1\n\n  ");
}

TEST_F(StagedDiffOverlayTest, NothingStagedOrNothingChanged) {
  EXPECT_EQ(render_diff_summary(staged_diffs(context)), "No changes proposed.");
  dir.write("x.txt", "x\n");
  stage("x.txt", "x\n");
  EXPECT_EQ(render_diff_summary(staged_diffs(context)), "No changes proposed.");
}

TEST_F(StagedDiffOverlayTest, HunkByHunkThenTheRest) {
  dir.write("f.txt", overlay_numbered(30));
  const std::string target = overlay_numbered(30, 10, 18);
  stage("f.txt", target);

  // Hunk 0 named twice applies hunk 0 only and keeps the file staged.
  EXPECT_EQ(apply({{"f.txt", {0, 0}}}), std::vector<stdfs::path>{at("f.txt")});
  EXPECT_EQ(disk("f.txt"), overlay_numbered(30, 10));
  EXPECT_TRUE(staged("f.txt"));
  const std::vector<UndoEntry> log = context.history->undo_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].previous, overlay_numbered(30));
  EXPECT_EQ(context.history->check_read_fresh(at("f.txt")), Freshness::fresh);

  // The next diff offers only what is left, as hunk 0.
  std::vector<StagedDiff> diffs = staged_diffs(context);
  ASSERT_EQ(diffs.size(), 1u);
  ASSERT_EQ(diffs[0].hunks.size(), 1u);
  EXPECT_EQ(diffs[0].hunks[0].header, "@@ -15,7 +15,7 @@");

  EXPECT_EQ(apply({{"f.txt", {0}}}), std::vector<stdfs::path>{at("f.txt")});
  EXPECT_EQ(disk("f.txt"), target);
  EXPECT_FALSE(staged("f.txt"));
  EXPECT_TRUE(staged_diffs(context).empty());
}

TEST_F(StagedDiffOverlayTest, ASelectionNamesItsFileHoweverThePathIsSpelt) {
  // Joined to the root and compared by components: "." and a trailing
  // separator name the same file; another file is skipped.
  struct Case {
    const char* path;
    bool names_it;
  };
  const Case cases[] = {
      {"sub/long.py", true},  {"./sub/long.py", true}, {"sub/./long.py", true},
      {"sub//long.py", true}, {"sub/long.py/", true},  {"sub/long", false},
      {"long.py", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    dir.write("sub/long.py", overlay_numbered(3));
    stage("sub/long.py", overlay_numbered(3, 2));
    const std::vector<stdfs::path> written = apply({{c.path, {0}}});
    if (c.names_it) {
      EXPECT_EQ(written, std::vector<stdfs::path>{at("sub/long.py")});
      EXPECT_EQ(disk("sub/long.py"), overlay_numbered(3, 2));
      EXPECT_FALSE(staged("sub/long.py"));
    } else {
      EXPECT_TRUE(written.empty());
      EXPECT_EQ(disk("sub/long.py"), overlay_numbered(3));
    }
    context.staging->clear();
  }
}

TEST_F(StagedDiffOverlayTest, EveryHunkWritesExactlyTheStagedText) {
  // Endings the old line-feed join would have lost: CRLF and lone CR lines
  // and a missing final line break, on a changed and on a new file.
  struct Case {
    const char* name;
    std::optional<std::string> disk_text;
    std::string staged_text;
  };
  const Case cases[] = {
      {"CRLF, no final break", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc"},
      {"lone CR", "a\rb\rc\r", "a\rb\rC\rd\r"},
      {"break removed at the end", "a\nb\n", "a\nb"},
      {"new file without final break", std::nullopt, "x\r\ny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.disk_text) dir.write("f.txt", *c.disk_text);
    stage("f.txt", c.staged_text);
    const StagedDiff d = staged_diffs(context).at(0);
    HunkSelection all{d.path, {}};
    for (const StagedHunk& h : d.hunks) all.hunks.push_back(h.id);
    EXPECT_EQ(apply({all}), std::vector<stdfs::path>{at("f.txt")});
    EXPECT_EQ(disk("f.txt"), c.staged_text);
    EXPECT_FALSE(staged("f.txt"));
    stdfs::remove(at("f.txt"));
  }
}

TEST_F(StagedDiffOverlayTest, NoHunkChosen) {
  // An existing file is rewritten from its own lines and stays staged.
  dir.write("old.txt", "a\r\nb\rc");
  stage("old.txt", "a\r\nB\rc");
  EXPECT_EQ(apply({{"old.txt", {}}}), std::vector<stdfs::path>{at("old.txt")});
  EXPECT_EQ(disk("old.txt"), "a\r\nb\rc");
  EXPECT_TRUE(staged("old.txt"));

  // A new file is not created empty; an unreadable one is not wiped.
  const std::string binary("\xff\x00\x01", 3);
  dir.write("bin.dat", binary);
  stage("new.txt", "n\n");
  stage("bin.dat", "t\n");
  EXPECT_TRUE(apply({{"new.txt", {}}, {"bin.dat", {5}}}).empty());
  EXPECT_FALSE(stdfs::exists(at("new.txt")));
  EXPECT_EQ(disk("bin.dat"), binary);
  EXPECT_TRUE(staged("new.txt"));
  EXPECT_TRUE(staged("bin.dat"));
}

TEST_F(StagedDiffOverlayTest, UnstagedSelectionsAreSkipped) {
  dir.write("kept.txt", "k\n");
  stage("s.txt", "s\n");
  EXPECT_EQ(apply({{"kept.txt", {0}}, {"never.txt", {0}}, {"s.txt", {0}}}),
            std::vector<stdfs::path>{at("s.txt")});
  EXPECT_EQ(disk("kept.txt"), "k\n");
  EXPECT_FALSE(stdfs::exists(at("never.txt")));
}

TEST_F(StagedDiffOverlayTest, AWriteFailureStopsButEarlierSelectionsStand) {
  stage("a.txt", "a\n");
  stage("blocker/inner.txt", "x\n");
  stage("z.txt", "z\n");
  // After staging, a file appears where a folder is needed.
  dir.write("blocker", "a file where a folder is needed\n");
  EXPECT_THROW(apply({{"a.txt", {0}}, {"blocker/inner.txt", {0}}, {"z.txt", {0}}}), Error);
  EXPECT_EQ(disk("a.txt"), "a\n");
  EXPECT_FALSE(staged("a.txt"));
  EXPECT_TRUE(staged("blocker/inner.txt"));
  EXPECT_TRUE(staged("z.txt"));
  EXPECT_FALSE(stdfs::exists(at("z.txt")));
}

// Random disk and staged texts through the overlay: a random subset applied
// leaves the staged text untouched, the disk holding exactly the chosen
// changes (by an independent LCS), the next diff offering exactly the rest,
// and applying that rest writes the staged text and empties the overlay.
// (Fewer rounds than the in-memory property test: each write is synced.)
TEST_F(StagedDiffOverlayTest, PropertySubsetsLeaveAConsistentOverlay) {
  std::mt19937 rng(77);
  for (int round = 0; round < 40; ++round) {
    const bool absent = round % 8 == 0;
    const std::string old_text = absent ? "" : random_text(rng, 30);
    std::string new_text = random_edit(rng, old_text);
    if (new_text == old_text) new_text += "tail\r";
    SCOPED_TRACE(::testing::PrintToString(old_text) + " -> " +
                 ::testing::PrintToString(new_text));
    if (!absent) dir.write("p.txt", old_text);
    stage("p.txt", new_text);

    const std::vector<StagedDiff> before = staged_diffs(context);
    ASSERT_EQ(before.size(), 1u);
    std::vector<std::size_t> chosen;
    std::size_t chosen_changes = 0;
    for (const StagedHunk& h : before[0].hunks) {
      if (rng() % 2 == 0) {
        chosen.push_back(h.id);
        chosen_changes += h.added + h.removed;
      }
    }
    const std::size_t total = before[0].added + before[0].removed;
    apply({{"p.txt", chosen}});
    const bool all = chosen.size() == before[0].hunks.size();
    ASSERT_EQ(staged("p.txt"), !all);
    if (all) {
      ASSERT_EQ(disk("p.txt"), new_text);
    } else if (absent) {
      ASSERT_FALSE(stdfs::exists(at("p.txt")));
    } else {
      const std::string partly = disk("p.txt");
      ASSERT_EQ(context.staging->get(at("p.txt")), new_text);
      ASSERT_EQ(edit_distance(old_text, partly), chosen_changes);
      const std::vector<StagedDiff> after = staged_diffs(context);
      ASSERT_EQ(after.size(), 1u);
      ASSERT_EQ(after[0].added + after[0].removed, total - chosen_changes);
      HunkSelection rest{"p.txt", {}};
      for (const StagedHunk& h : after[0].hunks) rest.hunks.push_back(h.id);
      apply({rest});
      ASSERT_EQ(disk("p.txt"), new_text);
      ASSERT_FALSE(staged("p.txt"));
    }
    discard_staged(context);
    stdfs::remove(at("p.txt"));
  }
}

}  // namespace
}  // namespace vireton::tools
