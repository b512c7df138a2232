/*
 * Checks where a workspace read or write ends up: in the staging overlay while preview is on,
 * otherwise in the connected editor or on disk. The tests drive everything through one context,
 * whose preview flag, client, overlay and edit history together decide the route and record the
 * result. Staged text reaches the disk only when the overlay is applied, and that step repeats the
 * protection check made at staging. Real reads and writes leave a stamp, which later tells whether
 * the file changed behind the context's back, and real writes add an undo entry as well.
 */
#include "vireton/tools/workspace_files.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure.h"
#include "tools/fake_client_io.h"
#include "tools/workspace_fixture.h"
#include "vireton/base/error.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/staging.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using vireton::testing::FakeClientIo;
using vireton::testing::failure;
using vireton::testing::LinkedWorkspace;

class WorkspaceFilesTest : public ::testing::Test {
 protected:
  WorkspaceFilesTest() : context(ws.root()) {}
  // An empty name gives the workspace root itself, which the refusal test for folders uses as one
  // of its targets.
  stdfs::path at(const std::string& rel) const { return ws.root() / rel; }

  // Must stay declared before the context: members are initialised in declaration order, and the
  // context is built from this workspace's root.
  LinkedWorkspace ws;
  ToolContext context;
};

TEST_F(WorkspaceFilesTest, PreviewWritesComposeInTheOverlayAndLeaveTheDisk) {
  context.preview = true;
  write_workspace_file(context, at("src/main.rs"), "fn main() { a() }\n");
  // The second write to the same path replaces the staged text, so the overlay holds one entry for
  // it, and the read below gets the newest text rather than the disk's.
  write_workspace_file(context, at("src/main.rs"), "fn main() { b() }\n");
  write_workspace_file(context, at("new/deep/file.txt"), "fresh\n");
  EXPECT_EQ(read_workspace_file(context, at("src/main.rs")), "fn main() { b() }\n");
  // The order is that of the paths, not of the writes: new/deep/file.txt was staged last and comes
  // first.
  EXPECT_THAT(staged_changes(context),
              ElementsAre(Pair(at("new/deep/file.txt"), "fresh\n"),
                          Pair(at("src/main.rs"), "fn main() { b() }\n")));
  EXPECT_EQ(ws.read("src/main.rs"), "fn main() {}\n");
  // Staging creates no parent folders either, so a discarded preview leaves nothing to clean up.
  EXPECT_FALSE(stdfs::exists(at("new")));
  EXPECT_TRUE(context.history->undo_log().empty());
  EXPECT_FALSE(context.history->stamp(at("src/main.rs"))) << "staged reads are not stamped";

  discard_staged(context);
  EXPECT_TRUE(staged_changes(context).empty());
  // With the overlay empty the same read falls through to the disk even though preview is still
  // on, and this time it leaves a stamp.
  EXPECT_EQ(read_workspace_file(context, at("src/main.rs")), "fn main() {}\n");
  EXPECT_TRUE(context.history->stamp(at("src/main.rs")));
}

TEST_F(WorkspaceFilesTest, RealWritesRecordUndoAndStamp) {
  write_workspace_file(context, at("a/b/new.txt"), "one\n");
  write_workspace_file(context, at("src/main.rs"), "fn main() { x() }\n");
  EXPECT_EQ(ws.read("a/b/new.txt"), "one\n");
  EXPECT_EQ(ws.read("src/main.rs"), "fn main() { x() }\n");
  const std::vector<UndoEntry> log = context.history->undo_log();
  ASSERT_EQ(log.size(), 2u);
  // No previous text means the file did not exist, which sets a new file apart from one that was
  // empty. The second entry holds the full text from before the write.
  EXPECT_EQ(log[0].previous, std::nullopt);
  EXPECT_EQ(log[1].previous, "fn main() {}\n");
  // Nothing read the file first: the write itself stamps it, so the context's own change does not
  // count as a foreign one. The direct write below bypasses the context and leaves the stamp out
  // of date.
  EXPECT_EQ(context.history->check_read_fresh(at("src/main.rs")), Freshness::fresh);
  ws.write("src/main.rs", "someone else\n");
  EXPECT_EQ(context.history->check_read_fresh(at("src/main.rs")), Freshness::changed);
}

TEST_F(WorkspaceFilesTest, ReadFailuresCarryTheDiskError) {
  EXPECT_EQ(failure([&] { read_workspace_file(context, at("absent.txt")); }),
            "reading " + at("absent.txt").string() + ": No such file or directory");
  // The byte 0xff occurs nowhere in valid UTF-8, so the file opens and the read fails on its
  // content. A read that fails this way leaves no stamp.
  ws.write("bin.dat", "\xff\xfe");
  EXPECT_EQ(failure([&] { read_workspace_file(context, at("bin.dat")); }),
            "reading " + at("bin.dat").string() + ": file is not valid UTF-8");
  EXPECT_FALSE(context.history->stamp(at("bin.dat")));
}

TEST_F(WorkspaceFilesTest, TheEditorIsAskedFirstAndTheDiskIsTheFallback) {
  auto editor = std::make_shared<FakeClientIo>();
  context.set_client(editor);
  editor->set_buffer(at("src/main.rs"), "fn main() { unsaved() }\n");

  EXPECT_EQ(read_workspace_file(context, at("src/main.rs")), "fn main() { unsaved() }\n");
  EXPECT_EQ(context.history->stamp(at("src/main.rs"))->source, ReadSource::editor);
  // No buffer for this one: the disk answers and stamps.
  EXPECT_EQ(read_workspace_file(context, at("notes.txt")), "notes\n");
  EXPECT_EQ(context.history->stamp(at("notes.txt"))->source, ReadSource::disk);

  write_workspace_file(context, at("src/main.rs"), "fn main() { saved() }\n");
  EXPECT_EQ(editor->buffer(at("src/main.rs")), "fn main() { saved() }\n");
  EXPECT_EQ(ws.read("src/main.rs"), "fn main() {}\n") << "the editor took the write";
  // The undo entry is recorded even though the disk was not touched, so the log covers writes
  // through the editor too.
  EXPECT_EQ(context.history->undo_log().size(), 1u);
  // Given the editor, the freshness check compares against its buffer. This is the last read in
  // the request list below; without the editor the check would look at a disk file that still has
  // the old text.
  EXPECT_EQ(context.history->check_read_fresh(at("src/main.rs"), editor.get()), Freshness::fresh);
  // notes.txt appears although the editor had no buffer for it: the editor is asked before the
  // disk is tried. The write needs no read request of its own.
  EXPECT_THAT(editor->requests(),
              ElementsAre("read " + at("src/main.rs").string(), "read " + at("notes.txt").string(),
                          "write " + at("src/main.rs").string(),
                          "read " + at("src/main.rs").string()));

  // The disk takes the write only when the editor never took it on: it
  // lacks the capability or the connection is down.
  for (bool disconnected : {false, true}) {
    SCOPED_TRACE(disconnected);
    // Each round isolates one cause. With false the editor is connected but lacks the first two
    // capabilities; with true it has them but the link is down.
    auto limited = std::make_shared<FakeClientIo>(
        FakeClientIo::Capabilities{disconnected, disconnected, false, false});
    limited->set_disconnected(disconnected);
    limited->set_buffer(at("notes.txt"), "never seen\n");
    context.set_client(limited);
    EXPECT_EQ(read_workspace_file(context, at("notes.txt")), "notes\n");
    EXPECT_EQ(context.history->stamp(at("notes.txt"))->source, ReadSource::disk);
    // The text differs per round, so what the first round wrote could not satisfy the second. The
    // file is put back at the end because each round begins by expecting the original text.
    write_workspace_file(context, at("notes.txt"), disconnected ? "by disk 2\n" : "by disk 1\n");
    EXPECT_EQ(ws.read("notes.txt"), disconnected ? "by disk 2\n" : "by disk 1\n");
    EXPECT_TRUE(limited->requests().empty());
    ws.write("notes.txt", "notes\n");
  }
}

// A write the editor took on and failed may have happened in part: writing
// the disk as well could leave two different texts, so the tool fails and
// the disk keeps what it had.
TEST_F(WorkspaceFilesTest, AWriteTheEditorFailedIsNeverRepeatedOnDisk) {
  const std::string where = "writing " + at("notes.txt").string() + " through the editor: ";
  struct Failure {
    const char* name;
    std::function<void(FakeClientIo&)> setup;
    std::string error;
  };
  // The three ways to fail are an error answer, a cancelled turn and a thrown exception. All must
  // surface as a tool failure with the same prefix, with the exception's own text kept at the end.
  const Failure cases[] = {
      {"error answer",
       [](FakeClientIo& e) { e.set_write_answer(ClientWrite::failed("disk full (-32603)")); },
       where + "disk full (-32603)"},
      {"cancelled", [](FakeClientIo& e) { e.set_cancelled(true); },
       where + "the turn was cancelled"},
      {"broken link", [](FakeClientIo& e) { e.set_throws(true); },
       where + "the editor link failed: editor link broke"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    auto editor = std::make_shared<FakeClientIo>();
    c.setup(*editor);
    context.set_client(editor);
    EXPECT_EQ(failure([&] { write_workspace_file(context, at("notes.txt"), "lost\n"); }),
              c.error);
    EXPECT_EQ(ws.read("notes.txt"), "notes\n");
    EXPECT_EQ(editor->buffer(at("notes.txt")), std::nullopt);
  }
}

TEST_F(WorkspaceFilesTest, ApplyAllStagedWritesInPathOrderThenEmptiesTheOverlay) {
  // Applying an empty overlay is no error; it returns an empty list.
  EXPECT_TRUE(apply_all_staged(context).empty());
  context.preview = true;
  write_workspace_file(context, at("src/main.rs"), "fn main() { applied() }\n");
  write_workspace_file(context, at("docs/new.md"), "# new\n");
  // Preview is still on here: applying writes to disk regardless of the flag, and leaves undo
  // entries and stamps just as direct writes do.
  std::vector<stdfs::path> written = apply_all_staged(context);
  EXPECT_THAT(written, ElementsAre(at("docs/new.md"), at("src/main.rs")));
  EXPECT_EQ(ws.read("docs/new.md"), "# new\n");
  EXPECT_EQ(ws.read("src/main.rs"), "fn main() { applied() }\n");
  EXPECT_TRUE(staged_changes(context).empty());
  EXPECT_EQ(context.history->undo_log().size(), 2u);
  EXPECT_EQ(context.history->check_read_fresh(at("src/main.rs")), Freshness::fresh);
}

TEST_F(WorkspaceFilesTest, AFailedApplyKeepsEverythingStaged) {
  context.preview = true;
  write_workspace_file(context, at("a.txt"), "first\n");
  write_workspace_file(context, at("b/x.txt"), "second\n");
  write_workspace_file(context, at("c.txt"), "third\n");
  // After staging, a file appears where a folder is needed.
  ws.write("b", "a file where a folder is needed");
  // Path order decides where the apply stops: a.txt is already on disk when b/x.txt fails, and
  // c.txt is never reached. All three stay staged, including the one already written, so a later
  // apply starts again from the whole set.
  EXPECT_EQ(failure([&] { apply_all_staged(context); }),
            "writing " + at("b/x.txt").string() + ": Not a directory");
  EXPECT_EQ(ws.read("a.txt"), "first\n");
  EXPECT_FALSE(stdfs::exists(at("c.txt")));
  EXPECT_EQ(staged_changes(context).size(), 3u);
}

TEST_F(WorkspaceFilesTest, ProtectedRealLocationsAreRefusedBeforeStagingOrWriting) {
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview);
    context.preview = preview;
    // The check goes by where the path really leads, not by its spelling: git_link/config does not
    // mention .git, yet it is refused. The message shows the path as it was given.
    EXPECT_EQ(failure([&] { write_workspace_file(context, at("git_link/config"), "x"); }),
              "`.git` is protected; git_link/config resolves into it and is not part of the "
              "working tree");
  }
  EXPECT_TRUE(staged_changes(context).empty());
  EXPECT_TRUE(context.history->undo_log().empty());
  EXPECT_EQ(ws.read(".git/config"), "[core]\n");

  // A link retargeted after staging is caught when the overlay is applied.
  context.preview = true;
  ws.write("sub/ok.txt", "ok\n");
  write_workspace_file(context, at("sub/ok.txt"), "staged\n");
  // The staged path keeps its name while its folder is swapped for a link. The link's relative
  // target is taken from the workspace root, so sub/ok.txt now means .git/ok.txt, and a check made
  // only at staging would have missed it.
  stdfs::rename(at("sub"), at("sub-old"));
  stdfs::create_directory_symlink(".git", at("sub"));
  EXPECT_EQ(failure([&] { apply_all_staged(context); }),
            "`.git` is protected; sub/ok.txt resolves into it and is not part of the working tree");
  EXPECT_FALSE(stdfs::exists(at(".git/ok.txt")));
}

// A name a session adds (the declarations file named on the command line)
// is refused like the built-in ones, through a link too; its neighbours
// are not.
TEST_F(WorkspaceFilesTest, ANameTheSessionProtectsIsRefusedWhereverThePathLeads) {
  ws.write("conf/servers.json", "{}");
  stdfs::create_directory_symlink("conf", at("alias"));
  // The name is relative to the workspace root and covers that single file. Both spellings below
  // are refused with a message that starts with the protected name, not the alias.
  context.protected_names.push_back("conf/servers.json");
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview);
    context.preview = preview;
    for (const char* path : {"conf/servers.json", "alias/servers.json"}) {
      EXPECT_THAT(failure([&] { write_workspace_file(context, at(path), "planted"); }),
                  ::testing::StartsWith("`conf/servers.json` is protected; "));
    }
    // The preview round only stages this file; the round with preview off puts it on disk, which
    // the last assertion reads.
    write_workspace_file(context, at("conf/other.json"), "fine");
  }
  EXPECT_EQ(ws.read("conf/servers.json"), "{}");
  EXPECT_EQ(ws.read("conf/other.json"), "fine");
}

TEST_F(WorkspaceFilesTest, APreviewRefusesWhatCouldNeverBeApplied) {
  // The same refusal a real write gives, so a folder or a path beneath a
  // file never sits in the overlay blocking every apply.
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview);
    context.preview = preview;
    // The root, a plain folder and a path that leads to a folder get the same refusal, with
    // preview on or off.
    for (const char* rel : {"", "src", "in_rel"}) {
      SCOPED_TRACE(rel);
      EXPECT_THAT(failure([&] { write_workspace_file(context, at(rel), "x"); }),
                  ::testing::EndsWith(": Is a directory"));
    }
    EXPECT_THAT(failure([&] { write_workspace_file(context, at("notes.txt/x"), "x"); }),
                ::testing::EndsWith(": Not a directory"));
  }
  EXPECT_TRUE(staged_changes(context).empty());

  // A file (or a link to one) and a new path below new folders stage, and
  // the overlay then applies.
  context.preview = true;
  // Writing through a link to a file changes the file it points to, so after the apply the new
  // text is found in src/main.rs.
  write_workspace_file(context, at("file_link"), "fn main() { y() }\n");
  write_workspace_file(context, at("new/dir/x.txt"), "x\n");
  EXPECT_EQ(apply_all_staged(context).size(), 2u);
  EXPECT_EQ(ws.read("src/main.rs"), "fn main() { y() }\n");
  EXPECT_EQ(ws.read("new/dir/x.txt"), "x\n");
}

}  // namespace
}  // namespace vireton::tools
