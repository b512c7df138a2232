/*
 * Checks how a session's file reads and writes are remembered, so that outside changes are noticed
 * and its own writes can be undone. A read leaves a stamp of the text, which a later check
 * compares with the disk or, for editor text, with the editor. A write first leaves an undo entry
 * holding the old bytes or the fact that no file was there. Checkpoints are named positions in the
 * list of undo entries, and a rewind walks back from the newest entry to such a position. The
 * tests work on real files in a temporary folder.
 */
#include "vireton/tools/edit_history.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tools/fake_client_io.h"
#include "vireton/base/error.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using vireton::testing::FakeClientIo;
using vireton::testing::TempDir;

// Exact values are pinned, so a change to the keys, the rounds or the end mark fails here. The
// longest text has 33 bytes: four whole 8-byte SipHash words and one byte left over.
TEST(ContentHash, IsSipHash13WithZeroKeysOverTheBytesAndAnEndMark) {
  // Reference values from an independent SipHash-1-3 implementation.
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  for (const Case& c : {Case{"", 0x30406ea523c53defULL}, Case{"a", 0x719b50b9a4f0e9f3ULL},
                        Case{"abc", 0xef09e0f4895a251dULL},
                        Case{"hello world\n", 0xba41c75f85fca5d4ULL},
                        Case{"0123456789abcdef0123456789abcdef!", 0xbbc6007ee259d9d6ULL}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_hash(c.text), c.hash);
  }
}

class EditHistoryTest : public ::testing::Test {
 protected:
  // The root is canonical because the tests compare whole paths for equality, and a temporary
  // folder may itself lie behind a symlink. The members are initialized in the order they are
  // declared, so dir must come before root and root before history.
  EditHistoryTest() : root(stdfs::canonical(dir.path())), history(root) {}

  // Changes the disk without telling the history, so it serves both for starting content and for a
  // change made by someone else.
  stdfs::path put(const std::string& rel, std::string_view text) {
    dir.write(rel, text);
    return root / rel;
  }
  // A write as the file layer does it: undo entry first, then the disk.
  void write(const stdfs::path& path, std::string_view text) {
    history.record_before_write(path);
    stdfs::create_directories(path.parent_path());
    dir.write(path.lexically_relative(root).string(), text);
    // Without this new stamp, the session's own write would later look like an outside change.
    history.record_read(path, text);
  }

  TempDir dir;
  stdfs::path root;
  EditHistory history;
};

TEST_F(EditHistoryTest, FreshnessComparesTheDiskWithTheStamp) {
  // A file that was never stamped has nothing to be compared with, and counts as fresh.
  const stdfs::path never = put("never.txt", "x");
  EXPECT_EQ(history.check_read_fresh(never), Freshness::fresh);

  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> meanwhile;
    Freshness expected;
  };
  // "alpha" and "omega" have the same length, so a comparison of sizes alone would miss that
  // change. Text that can no longer be read as UTF-8, or a folder in the file's place, is reported
  // as gone, just like a deleted file.
  const std::vector<Case> cases = {
      {"untouched", [](const stdfs::path&) {}, Freshness::fresh},
      {"same text rewritten", [&](const stdfs::path& p) { dir.write(p.filename().string(), "alpha\n"); }, Freshness::fresh},
      {"same length, other text", [&](const stdfs::path& p) { dir.write(p.filename().string(), "omega\n"); }, Freshness::changed},
      {"grown", [&](const stdfs::path& p) { dir.write(p.filename().string(), "alpha\nbeta\n"); }, Freshness::changed},
      {"deleted", [](const stdfs::path& p) { stdfs::remove(p); }, Freshness::gone},
      {"not UTF-8 any more", [&](const stdfs::path& p) { dir.write(p.filename().string(), "alp\xff\n"); }, Freshness::gone},
      {"a folder now", [](const stdfs::path& p) { stdfs::remove(p); stdfs::create_directory(p); }, Freshness::gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, so no stamp is left over from the case before.
    const stdfs::path path = put(c.name + ".txt", "alpha\n");
    history.record_read(path, "alpha\n");
    c.meanwhile(path);
    EXPECT_EQ(history.check_read_fresh(path), c.expected);
  }
}

TEST_F(EditHistoryTest, AnEditorStampIsJudgedAgainstTheEditor) {
  const stdfs::path path = put("buffer.rs", "on disk\n");
  auto editor = std::make_shared<FakeClientIo>();
  editor->set_buffer(path, "unsaved edit\n");
  history.record_read(path, "unsaved edit\n", ReadSource::editor);

  // The disk never held the stamped text; the editor still does.
  EXPECT_EQ(history.check_read_fresh(path, editor.get()), Freshness::fresh);
  editor->set_buffer(path, "typed more\n");
  EXPECT_EQ(history.check_read_fresh(path, editor.get()), Freshness::changed);
  // An editor that cannot answer leaves the disk to decide.
  editor->set_cancelled(true);
  // The disk now holds the stamped text while the buffer still says "typed more". Fresh can
  // therefore only come from the disk.
  dir.write("buffer.rs", "unsaved edit\n");
  EXPECT_EQ(history.check_read_fresh(path, editor.get()), Freshness::fresh);
  EXPECT_EQ(history.check_read_fresh(path, nullptr), Freshness::fresh);

  // A disk stamp is not asked of the editor.
  const stdfs::path other = put("other.rs", "disk\n");
  history.record_read(other, "disk\n", ReadSource::disk);
  // The editor answers again and holds different text, so asking it would give changed. Fresh
  // shows that the source kept in the stamp decides who is asked.
  editor->set_cancelled(false);
  editor->set_buffer(other, "buffer differs\n");
  EXPECT_EQ(history.check_read_fresh(other, editor.get()), Freshness::fresh);
}

TEST_F(EditHistoryTest, RecordBeforeWriteKeepsBytesOrAbsenceAndNeverFails) {
  // The length is given because the first byte is NUL: without it the string would end before it
  // began.
  const stdfs::path binary = put("blob.bin", std::string("\x00\xff\xfe raw", 7));
  const stdfs::path missing = root / "new/file.txt";
  stdfs::create_directory(root / "folder");
  history.record_before_write(binary);
  history.record_before_write(missing);
  history.record_before_write(root / "folder");        // unreadable: not recorded
  history.record_before_write(root / "../outside.txt");  // outside the jail: not recorded
  const std::vector<UndoEntry> log = history.undo_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, binary);
  EXPECT_EQ(log[0].previous, std::string("\x00\xff\xfe raw", 7));
  EXPECT_EQ(log[1].path, missing);
  // Absence is kept as no value, distinct from an empty string, so a rewind can tell a file to
  // delete from one to empty.
  EXPECT_EQ(log[1].previous, std::nullopt);
}

TEST_F(EditHistoryTest, RewindRestoresNewestFirstAndDeletesCreatedFiles) {
  const stdfs::path kept = put("kept.txt", "v0\n");
  const stdfs::path binary = put("blob.bin", "\xff\xfe\x01");
  history.mark_turn();
  write(kept, "v1\n");
  write(binary, "text now\n");
  const stdfs::path created = root / "made/new.txt";
  write(created, "a\n");
  write(created, "b\n");
  write(created, "c\n");
  write(kept, "v2\n");

  RewindResult result = history.rewind_to("turn");
  // The six undo entries are kept, binary, created three times, then kept again. Walking back from
  // the newest, a path is listed once, where it is first met.
  EXPECT_THAT(result.restored, ElementsAre(kept, created, binary));
  EXPECT_TRUE(result.failed.empty());
  EXPECT_EQ(dir.read("kept.txt"), "v0\n");
  EXPECT_EQ(dir.read("blob.bin"), "\xff\xfe\x01") << "bytes that are not UTF-8 come back too";
  EXPECT_FALSE(stdfs::exists(created));
  EXPECT_TRUE(stdfs::exists(root / "made")) << "folders made on the way stay";
  EXPECT_TRUE(history.undo_log().empty());
  // Stamps follow the disk: the deleted file has none, nor has the file
  // that is not text; a later write to them is not stale.
  EXPECT_FALSE(history.stamp(created));
  EXPECT_FALSE(history.stamp(binary));
  ASSERT_TRUE(history.stamp(kept));
  EXPECT_TRUE(history.stamp(kept)->same_text(ReadStamp::of("v0\n", ReadSource::disk)));
  EXPECT_EQ(history.check_read_fresh(created), Freshness::fresh);

  // The checkpoint survives and can be rewound to again, with nothing to do.
  RewindResult again = history.rewind_to("turn");
  EXPECT_TRUE(again.restored.empty());
  EXPECT_TRUE(again.failed.empty());
  // The value is the number of undo entries that existed when the checkpoint was set, here none.
  EXPECT_EQ(history.checkpoints(), (std::map<std::string, std::uint64_t>{{"turn", 0}}));
}

TEST_F(EditHistoryTest, CheckpointsNameTurnsAndAttempts) {
  const stdfs::path a = put("a.txt", "a0");
  const stdfs::path b = put("b.txt", "b0");
  history.mark_turn();
  write(a, "a1");
  history.mark_turn();  // moves "turn" forward
  history.mark_attempt(1);
  write(b, "b1");
  history.mark_attempt(2);
  write(a, "a2");
  // The write of a1 is entry 0, so the moved turn and attempt-1 both stand at 1. The write of b1
  // brings attempt-2 to 2.
  EXPECT_EQ(history.checkpoints(),
            (std::map<std::string, std::uint64_t>{{"attempt-1", 1}, {"attempt-2", 2}, {"turn", 1}}));

  RewindResult attempt = history.rewind_to("attempt-1");
  EXPECT_THAT(attempt.restored, ElementsAre(a, b));
  EXPECT_EQ(dir.read("a.txt"), "a1");
  EXPECT_EQ(dir.read("b.txt"), "b0");
  // The list is cut back to one entry, so attempt-2 at position 2 points past its end and is
  // dropped. The turn at 1 still fits and stays.
  EXPECT_EQ(history.checkpoints(),
            (std::map<std::string, std::uint64_t>{{"attempt-1", 1}, {"turn", 1}}));

  RewindResult turn = history.rewind_to("turn");
  EXPECT_TRUE(turn.restored.empty()) << "only the writes after the moved checkpoint";
  EXPECT_EQ(dir.read("a.txt"), "a1");

  try {
    history.rewind_to("attempt-2");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no checkpoint named `attempt-2`");
  }
  // The failed lookup changed no checkpoint.
  EXPECT_EQ(history.checkpoints().size(), 2u);
}

TEST_F(EditHistoryTest, RewindReportsWhatItCouldNotRestore) {
  const stdfs::path gone_folder = put("e/y.txt", "old\n");
  const stdfs::path blocked = root / "d/x.txt";
  const stdfs::path fine = put("fine.txt", "before\n");
  history.checkpoint("start");
  write(gone_folder, "new\n");
  write(blocked, "created\n");
  write(fine, "after\n");
  // The restore of e/y.txt needs its folder, which rewinds do not make;
  // deleting d/x.txt meets a file where its folder was.
  stdfs::remove_all(root / "e");
  stdfs::remove_all(root / "d");
  dir.write("d", "now a file");
  // A file the rewind would delete that is already gone is in the state the
  // checkpoint had.
  const stdfs::path vanished = root / "vanished.txt";
  write(vanished, "short-lived\n");
  stdfs::remove(vanished);

  RewindResult result = history.rewind_to("start");
  EXPECT_THAT(result.restored, ElementsAre(vanished, fine));
  // A failure does not stop the walk: blocked fails before gone_folder is tried, because its entry
  // is newer.
  EXPECT_THAT(result.failed,
              ElementsAre(RewindFailure{blocked, "removing " + blocked.string() + ": Not a directory"},
                          RewindFailure{gone_folder, "writing " + gone_folder.string() +
                                                         ": No such file or directory"}));
  EXPECT_EQ(dir.read("fine.txt"), "before\n");
  EXPECT_FALSE(stdfs::exists(root / "e"));
}

TEST_F(EditHistoryTest, RewindWritesStayInsideTheWorkspace) {
  TempDir outside;
  outside.write("target.txt", "outside\n");
  const stdfs::path path = put("sub/f.txt", "original\n");
  history.mark_turn();
  write(path, "changed\n");
  // The folder is swapped for a link out of the workspace before the rewind.
  stdfs::remove_all(root / "sub");
  stdfs::create_directory_symlink(stdfs::canonical(outside.path()), root / "sub");
  // The outside file gets the same text as the workspace file had. Had the rewind followed the
  // link, it would now read "original".
  outside.write("f.txt", "changed\n");

  RewindResult result = history.rewind_to("turn");
  EXPECT_TRUE(result.restored.empty());
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].error, "path escapes the workspace via a symlink: sub/f.txt");
  EXPECT_EQ(outside.read("f.txt"), "changed\n");
}

}  // namespace
}  // namespace vireton::tools
