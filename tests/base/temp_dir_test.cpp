/*
 * Tests private temporary folders: what their removal takes and spares, where they are placed, and
 * who owns them after a move. Two classes share a name here: plain TempDir is the one under test,
 * while vireton::testing::TempDir gives each case a scratch folder. The removal cases put links to
 * an Outside folder in the way, remove by leaving scope, by remove() or by remove_tree(), then
 * read the outside file back. The placement cases pass a made-up environment through env_of, so
 * the real variables play no part.
 */
#include "vireton/base/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure.h"
#include "support/temp_dir.h"

namespace vireton::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vireton::testing::failure;

// The returned function owns its map, so it can outlive this call. A variable set to an empty
// string comes back as an empty string, not as nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A folder outside the one being removed, with a file that must survive.
struct Outside {
  // Must be declared before keep, whose initializer writes into it: members are built in the order
  // of declaration.
  vireton::testing::TempDir dir;
  stdfs::path keep = dir.write("keep/precious.txt", "mine");
};

TEST(TempDirRemoval, TakesEverythingBeneathButNoLinksTarget) {
  Outside outside;
  vireton::testing::TempDir base;
  stdfs::path made;
  {
    TempDir dir = TempDir::create_in(base.path(), "run");
    made = dir.path();
    EXPECT_EQ(made.parent_path(), base.path());
    EXPECT_THAT(made.filename().string(), ::testing::StartsWith("run-"));
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    stdfs::create_directories(made / "a/b/c");
    base.write(stdfs::relative(made / "a/b/c/f.pyc", base.path()).string(), "x");
    stdfs::create_directory_symlink(outside.dir.path() / "keep", made / "a/to-folder");
    stdfs::create_symlink(outside.keep, made / "a/b/to-file");
    stdfs::create_symlink("/nonexistent/dangling", made / "dangling");
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(made)));
  EXPECT_EQ(outside.dir.read("keep/precious.txt"), "mine");
}

TEST(TempDirRemoval, EmptiesTheFolderItMadeNotOneMovedInUnderItsName) {
  Outside outside;
  vireton::testing::TempDir base;
  TempDir dir = TempDir::create_in(base.path(), "run");
  const stdfs::path made = dir.path();
  base.write(stdfs::relative(made / "x/y.txt", base.path()).string(), "ours");
  // What a program lent the folder could do: move it away and leave a link
  // to someone else's folder in its place.
  stdfs::rename(made, base.path() / "moved");
  stdfs::create_directory_symlink(outside.dir.path() / "keep", made);

  // The old name is now a link and the real folder has another, so a removal by path would reach
  // the file outside. The checks expect the moved folder emptied but left standing, and the link
  // left alone.
  dir.remove();
  EXPECT_FALSE(dir);
  EXPECT_EQ(outside.dir.read("keep/precious.txt"), "mine");
  EXPECT_TRUE(stdfs::is_symlink(made));
  EXPECT_TRUE(stdfs::is_empty(base.path() / "moved"));
}

TEST(TempDirRemoval, RemoveTreeRemovesALinkAsALink) {
  Outside outside;
  vireton::testing::TempDir base;
  stdfs::create_directory_symlink(outside.dir.path() / "keep", base.path() / "link");
  remove_tree(base.path() / "link");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(base.path() / "link")));
  EXPECT_EQ(outside.dir.read("keep/precious.txt"), "mine");

  base.write("tree/deep/er/file", "x");
  remove_tree(base.path() / "tree");
  EXPECT_FALSE(stdfs::exists(base.path() / "tree"));
  EXPECT_NO_THROW(remove_tree(base.path() / "never-was"));
}

TEST(TempDirPlace, FallsBackAsPythonsTempfileDoes) {
  vireton::testing::TempDir base;
  const stdfs::path here = stdfs::current_path();
  // The relative TMPDIR is joined to the current folder and the empty TEMP is dropped, so /tmp
  // follows /t directly; the current folder comes last.
  EXPECT_THAT(temp_dir_candidates(env_of({{"TMPDIR", "rel/dir"}, {"TMP", "/t"}, {"TEMP", ""}})),
              ElementsAre(here / "rel/dir", "/t", "/tmp", "/var/tmp", "/usr/tmp", here));

  // An unusable TMPDIR is passed over for the next place that works.
  const TempDir dir = TempDir::create(
      env_of({{"TMPDIR", (base.path() / "missing").string()}, {"TEMP", base.path().string()}}),
      "caches");
  EXPECT_EQ(dir.path().parent_path(), base.path());
}

TEST(TempDirPlace, ANamedParentThatCannotHoldItIsAnError) {
  vireton::testing::TempDir base;
  const std::string why = failure([&] { TempDir::create_in(base.path() / "missing", "x"); });
  EXPECT_THAT(why, HasSubstr("creating a private folder in " + (base.path() / "missing").string()));
  EXPECT_THAT(why, HasSubstr("No such file or directory"));
}

TEST(TempDirOwnership, MovingHandsTheFolderOver) {
  vireton::testing::TempDir base;
  TempDir first = TempDir::create_in(base.path(), "a");
  const stdfs::path made = first.path();
  TempDir second = std::move(first);
  // The moved-from object must hold no folder, or its destructor would remove the one that second
  // now owns.
  EXPECT_TRUE(first.path().empty());
  EXPECT_EQ(second.path(), made);
  second = TempDir::create_in(base.path(), "b");
  EXPECT_FALSE(stdfs::exists(made));  // the folder it held went when it took another
  EXPECT_TRUE(stdfs::exists(second.path()));
}

}  // namespace
}  // namespace vireton::fs
