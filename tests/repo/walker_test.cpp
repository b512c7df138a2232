/*
 * Runs the workspace walk over small trees built on disk and checks which entries come out, in
 * what order, and how trouble is reported. Most tests let walk_all drain a whole walk, then
 * compare relative names; unreadable input lands in a separate error list instead of ending the
 * walk. Others step WorkspaceWalk::next by hand, where an item is a WalkEntry or a WalkError and
 * an empty result marks the end. Ignore files matter through their place on disk, so each test
 * writes its tree before the walk starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oracle.h"
#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/repo/ignore.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using vireton::testing::file_rels;
using vireton::testing::make_fifo;
using vireton::testing::rels;
using vireton::testing::run_program;
using vireton::testing::TempDir;
using vireton::testing::walk_all;

// gtest builds a new fixture for each test, so both folders start out fresh and no tree leaks from
// one test into the next.
class Walker : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir dir_;
};

TEST_F(Walker, EntryFilterRefusesAndPrunes) {
  // "target" appears both as a folder at the top and as a plain file under src, so a filter going
  // by name alone would give a different result.
  for (const char* f : {"target/debug/x", "src/target", "src/main.rs", "node_modules/a/b.js",
                        "lib/node_modules/c.js"}) {
    dir_.write(f, "x");
  }
  std::vector<stdfs::path> asked;
  WalkOptions o;
  o.filter = [&](const WalkEntry& e) {
    asked.push_back(e.path);
    std::string name = e.path.filename().string();
    // False refuses an entry. The is_dir check is what lets the file src/target through.
    return !(e.is_dir() && (name == "target" || name == "node_modules"));
  };
  auto walked = walk_all(dir_.path(), o);
  // "lib" stays although its one child was refused: pruning a folder does not remove its parent.
  EXPECT_THAT(rels(walked), ElementsAre("lib", "src", "src/main.rs", "src/target"));
  // Refused folders were asked about but never entered.
  for (const auto& p : asked) {
    EXPECT_EQ(p.string().find("debug"), std::string::npos) << p;
    EXPECT_EQ(p.string().find("a/b.js"), std::string::npos) << p;
  }
}

TEST_F(Walker, RootProblemsAndSingleFiles) {
  std::vector<WalkError> errors;
  // A missing root is reported as an error item; the constructor does not throw for it, unlike for
  // a bad glob below.
  auto walked = walk_all(dir_.path() / "missing", {}, &errors);
  EXPECT_TRUE(walked.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, dir_.path() / "missing");
  EXPECT_NE(errors[0].message.find("No such file or directory"), std::string::npos);

  stdfs::path file = dir_.write("one.rs", "fn x() {}");
  // A root that is a file yields itself as the one entry, and the next call ends the walk.
  WorkspaceWalk walk(file);
  auto item = walk.next();
  ASSERT_TRUE(item);
  auto* e = std::get_if<WalkEntry>(&*item);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, file);
  EXPECT_EQ(e->type, EntryType::File);
  EXPECT_FALSE(walk.next());

  WalkOptions bad;
  // An unclosed bracket is no valid glob, and it is refused at construction, before any call to
  // next.
  bad.override_glob = "[";
  EXPECT_THROW(WorkspaceWalk(dir_.path(), bad), Error);
}

TEST_F(Walker, IgnoreFilesAboveTheRootCount) {
  dir_.write(".ignore", "*.tmp\n");
  dir_.write(".gitignore", "*.log\n");  // no repository: inert
  dir_.write("ws/a.tmp", "x");
  dir_.write("ws/a.log", "x");
  dir_.write("ws/a.rs", "x");
  // a.tmp is hidden by the .ignore one level above the root, while a.log stays because .gitignore
  // needs a repository.
  EXPECT_THAT(rels(walk_all(dir_.path() / "ws")), ElementsAre("a.log", "a.rs"));
  // The path as given is kept, even when it is not canonical.
  stdfs::path dotted = dir_.path() / "ws" / ".." / "ws";
  WorkspaceWalk walk(dotted);
  auto item = walk.next();
  ASSERT_TRUE(item && std::holds_alternative<WalkEntry>(*item));
  // a.log sorts before a.rs and a.tmp is ignored, so a.log is the first item.
  EXPECT_EQ(std::get<WalkEntry>(*item).path, dotted / "a.log");
}

TEST_F(Walker, SpecialIgnoreFilesAreReportedNotRead) {
  // An empty .git folder is enough to make .gitignore count.
  stdfs::create_directories(dir_.path() / ".git");
  make_fifo(dir_.path() / ".gitignore");  // reading it would block for ever
  dir_.write("sub/.ignore/inner", "x");   // a folder named .ignore is no ignore file
  dir_.write("a.rs", "x");
  std::vector<WalkError> errors;
  auto walked = walk_all(dir_.path(), {}, &errors);
  EXPECT_THAT(file_rels(walked), ElementsAre("a.rs"));
  // The one error belongs to the fifo; the folder sub/.ignore adds none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, dir_.path() / ".gitignore");
  EXPECT_NE(errors[0].message.find("not a regular file"), std::string::npos);
}

TEST_F(Walker, IgnoreLinesBeyondTheGlobLimitAreReportedAndSkipped) {
  stdfs::create_directories(dir_.path() / ".git");
  // The second line is one byte over the limit in stars plus the "x": 1048576 + 1 + 1 = 1048578,
  // the newline not counted. The "*.o" before it must still work.
  dir_.write(".gitignore", "*.o\n" + std::string(kMaxGlobBytes + 1, '*') + "x\n");
  dir_.write("a.o", "x");
  dir_.write("a.rs", "x");
  std::vector<WalkError> errors;
  auto walked = walk_all(dir_.path(), {}, &errors);
  EXPECT_THAT(file_rels(walked), ElementsAre("a.rs"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, dir_.path() / ".gitignore");
  EXPECT_THAT(errors[0].message,
              ::testing::HasSubstr(": line 2 of 1048578 bytes is longer than the limit of 1048576 "
                                   "bytes; the line is skipped"));
}

TEST_F(Walker, StopsEarlyWithoutListingTheRest) {
  for (int i = 0; i < 10; ++i) dir_.write("d" + std::to_string(100 + i) + "/f.txt", "x");
  WorkspaceWalk walk(dir_.path());
  auto first = walk.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<WalkEntry>(*first).path, dir_.path() / "d100");
  // Folders are listed when entered, not ahead of time: a file removed from
  // a later folder before it is reached is simply not seen.
  stdfs::remove(dir_.path() / "d109/f.txt");
  std::vector<std::string> seen;
  while (auto item = walk.next()) {
    ASSERT_TRUE(std::holds_alternative<WalkEntry>(*item));
    seen.push_back(std::get<WalkEntry>(*item).path.filename().string());
  }
  // Ten folders and the nine files left, less d100, which was already taken: 18.
  EXPECT_EQ(seen.size(), 10u + 9u - 1u);
  EXPECT_EQ(seen.back(), "d109");
}

TEST_F(Walker, LinkedWorktreeUsesTheCommonExcludeFile) {
  // An empty HOME and no system configuration keep the machine's own git settings, such as a
  // global excludes file, out of the result.
  std::vector<std::string> env = {"HOME=" + home_.path().string(), "GIT_CONFIG_NOSYSTEM=1",
                                  "PATH=/usr/bin:/bin", "LC_ALL=C"};
  stdfs::path main = dir_.path() / "main";
  stdfs::create_directories(main);
  auto git = [&](std::vector<std::string> args, const stdfs::path& cwd) {
    args.insert(args.begin(), "git");
    auto r = run_program(args, cwd, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  git({"init", "-q", "."}, main);
  // The worktree needs a commit to check out, and the identity is passed here because the empty
  // HOME supplies none.
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m",
       "x"},
      main);
  git({"worktree", "add", "-q", "../wt"}, main);
  // In a linked worktree .git is a file that leads to main/.git, and info/exclude is read from
  // that shared folder, not from the worktree's own.
  dir_.write("main/.git/info/exclude", "*.secret\n");
  dir_.write("wt/a.secret", "x");
  dir_.write("wt/a.rs", "x");
  EXPECT_THAT(file_rels(walk_all(dir_.path() / "wt")), ElementsAre("a.rs"));
  // check-ignore exits with 0 when the path is ignored and 1 when it is not.
  auto r = run_program({"git", "check-ignore", "-q", "a.secret"}, dir_.path() / "wt", env);
  EXPECT_EQ(r.exit_code, 0) << "git itself ignores it too";
}

}  // namespace
}  // namespace vireton::repo
