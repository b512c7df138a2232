/*
 * Exercises the workspace boundary in two stages: path decisions made by name and link, then file
 * operations that check again when they open. The plain tests cover resolve_in_workspace,
 * display_workspace_path and check_not_protected. The JailedFsTest cases run reads, writes,
 * removals and listings once per value of the openat2 switch, and expect identical results and
 * messages from both. Each case builds its own LinkedWorkspace, a tree with links that stay
 * inside, lead out or dangle, so changes to it do not carry over. Refusals are compared as text,
 * which makes the wording part of the contract.
 */
#include "vireton/tools/jail.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure.h"
#include "support/special_files.h"
#include "tools/workspace_fixture.h"
#include "vireton/base/error.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/jailed_fs.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::failure;
using vireton::testing::LinkedWorkspace;

TEST(ResolveInWorkspace, JudgesLexicalPathsAndRealLinks) {
  LinkedWorkspace ws;
  const stdfs::path& root = ws.root();
  // Lets a case step out of the root and back in by name: "../" plus this name plus "/src/main.rs"
  // must resolve to src/main.rs.
  const std::string root_name = root.filename().string();
  struct Case {
    std::string path;
    // The resolved path relative to the root, or the failure text.
    std::string expected;
    // Needed because an empty expected text is a valid success, meaning the root itself.
    bool ok;
  };
  // Only refusals decided on the path text carry this ending; those found by following a link do
  // not.
  const std::string outside_msg = " resolves outside " + root.string();
  // The "-sibling" case begins with the root's own text, so containment must be judged by whole
  // path components and not by string prefix. The NUL cases pass an explicit length, 16 for 11
  // characters, the NUL and 4 more, because a plain literal would end at the NUL. Paths that do
  // not exist yet, such as new/dir/file.txt, still resolve, but a dangling link is an error even
  // when its target would lie inside.
  const std::vector<Case> cases = {
      {"", "", true},
      {".", "", true},
      {"src/main.rs", "src/main.rs", true},
      {"src/./main.rs", "src/main.rs", true},
      {"src/../Cargo.toml", "Cargo.toml", true},
      {"src//lib.rs", "src/lib.rs", true},
      {"../" + root_name + "/src/main.rs", "src/main.rs", true},
      {"new/dir/file.txt", "new/dir/file.txt", true},
      {root.string() + "/src/main.rs", "src/main.rs", true},
      {root.string(), "", true},
      // Links that stay inside resolve and keep their own names.
      {"in_rel/main.rs", "in_rel/main.rs", true},
      {"in_abs/new.rs", "in_abs/new.rs", true},
      {"file_link", "file_link", true},
      // The jail is about the workspace, not the metadata folder.
      {"git_link/config", "git_link/config", true},
      {".git/config", ".git/config", true},
      {"../x", "path escapes the workspace: ../x" + outside_msg, false},
      {"src/../../x", "path escapes the workspace: src/../../x" + outside_msg, false},
      {"/etc/passwd", "path escapes the workspace: /etc/passwd" + outside_msg, false},
      {root.string() + "-sibling/x", "path escapes the workspace: " + root.string() + "-sibling/x" + outside_msg, false},
      {"out_link/secret.txt", "path escapes the workspace via a symlink: out_link/secret.txt", false},
      {"out_link/not-there.txt", "path escapes the workspace via a symlink: out_link/not-there.txt", false},
      {"out_link", "path escapes the workspace via a symlink: out_link", false},
      {"rel_out/secret.txt", "path escapes the workspace via a symlink: rel_out/secret.txt", false},
      {"in_rel/../out_link/x", "path escapes the workspace via a symlink: in_rel/../out_link/x", false},
      {"dangling", "resolving dangling: No such file or directory", false},
      {"dangling/x.txt", "resolving dangling/x.txt: No such file or directory", false},
      {"dangling_out", "resolving dangling_out: No such file or directory", false},
      // The system would see only the text before the NUL, while stamps and
      // staging would key the whole.
      {std::string("src/main.rs\0.bak", 16), "path contains a NUL byte: src/main.rs\\u{0}.bak", false},
      {std::string("\0", 1), "path contains a NUL byte: \\u{0}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.ok) {
      // Joining an empty path would add a trailing separator, and that path compares unequal to
      // the root, so the root is used as it is.
      stdfs::path want = c.expected.empty() ? root : root / c.expected;
      EXPECT_EQ(resolve_in_workspace(root, c.path), want);
    } else {
      EXPECT_EQ(failure([&] { resolve_in_workspace(root, c.path); }), c.expected);
    }
  }
}

// These roots need not exist on disk: the answer comes from the path text alone.
TEST(DisplayWorkspacePath, RelativeInsideWholeOutside) {
  const stdfs::path root = "/work/ws";
  EXPECT_EQ(display_workspace_path(root, "/work/ws/src/main.rs"), "src/main.rs");
  EXPECT_EQ(display_workspace_path(root, "/work/ws"), "");
  // A trailing separator still means the root, so it gives the same empty text.
  EXPECT_EQ(display_workspace_path(root, "/work/ws/"), "");
  // "/work/wsx" shares the root's leading characters but is another folder, so it stays whole.
  EXPECT_EQ(display_workspace_path(root, "/work/wsx/a"), "/work/wsx/a");
  EXPECT_EQ(display_workspace_path(root, "/elsewhere/x"), "/elsewhere/x");
  // Names from a hostile repository cannot forge lines of a listing.
  EXPECT_EQ(display_workspace_path(root, "/work/ws/bad\xff.txt"), "bad\\xff.txt");
  EXPECT_EQ(display_workspace_path(root, "/work/ws/a\nsrc/main.rs:1: x"), "a\\nsrc/main.rs:1: x");
  // Escaping applies to paths shown whole as well as to relative ones.
  EXPECT_EQ(display_workspace_path(root, "/else\r/x"), "/else\\r/x");
}

TEST(CheckNotProtected, FollowsLinksIntoProtectedFolders) {
  LinkedWorkspace ws;
  // The protected folder sits below sub, which shows that protection is not limited to the top
  // level of the workspace.
  ws.write("sub/.vireton/state.json", "{}");
  // A relative link target is read from the folder holding the link, here the root.
  stdfs::create_directory_symlink("sub/.vireton", ws.root() / "state_link");
  // Here a single file is protected, not its folder: declarations_link/notes.md is accepted below
  // while declarations_link/mcp.json is refused.
  ws.write(".sarnovel/mcp.json", "{}");
  stdfs::create_directory_symlink(".sarnovel", ws.root() / "declarations_link");
  stdfs::create_symlink(".sarnovel/mcp.json", ws.root() / "servers.json");
  const auto& names = default_protected_folders();
  struct Case {
    std::string rel;
    // Empty when the path is allowed, since failure then has no text to return.
    std::string refusal;
  };
  // The refusal names the protected entry that was really reached, followed by the path as it was
  // asked for. A target that does not exist yet, such as git_link/hooks/new-hook, is refused too,
  // so a new file cannot be added there. The name .gitignore only begins like .git and is allowed.
  const std::vector<Case> cases = {
      {"git_link/config", "`.git` is protected; git_link/config resolves into it and is not part of the working tree"},
      {"git_link/hooks/new-hook", "`.git` is protected; git_link/hooks/new-hook resolves into it and is not part of the working tree"},
      {"state_link/x.json", "`.vireton` is protected; state_link/x.json resolves into it and is not part of the working tree"},
      {".git/config", "`.git` is protected; .git/config resolves into it and is not part of the working tree"},
      {"declarations_link/mcp.json", "`.sarnovel/mcp.json` is protected; declarations_link/mcp.json resolves into it and is not part of the working tree"},
      {"servers.json", "`.sarnovel/mcp.json` is protected; servers.json resolves into it and is not part of the working tree"},
      {"declarations_link/notes.md", ""},
      {"src/main.rs", ""},
      {"in_rel/new/deep.rs", ""},
      {"file_link", ""},
      {".gitignore", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(failure([&] { check_not_protected(ws.root(), ws.root() / c.rel, names); }), c.refusal);
  }
  // A file link whose target is inside the metadata folder.
  stdfs::create_symlink(".git/config", ws.root() / "config_link");
  EXPECT_THAT(failure([&] { check_not_protected(ws.root(), ws.root() / "config_link", names); }),
              ::testing::StartsWith("`.git` is protected; config_link"));
}

// The open-time checks, through openat2 and through the real-path route.
class JailedFsTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the route: true permits openat2, false forces the real-path checks even
  // where the kernel offers the call.
  void SetUp() override { set_openat2_allowed(GetParam()); }
  // The switch outlives the fixture, so it is turned back on; otherwise a false run would leave
  // later tests on the other route.
  void TearDown() override { set_openat2_allowed(true); }
  LinkedWorkspace ws;
};

// Test name suffixes may hold only letters, digits and underscores, hence "real_path" without a
// hyphen.
std::string route_name(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "openat2" : "real_path";
}
INSTANTIATE_TEST_SUITE_P(Routes, JailedFsTest, ::testing::Values(true, false), route_name);

TEST_P(JailedFsTest, ReadsFollowLinksThatStayInside) {
  const stdfs::path& root = ws.root();
  EXPECT_EQ(read_beneath(root, root / "src/main.rs"), "fn main() {}\n");
  EXPECT_EQ(read_beneath(root, root / "in_rel/main.rs"), "fn main() {}\n");
  // An absolute link target is accepted as long as it lands inside the root.
  EXPECT_EQ(read_beneath(root, root / "in_abs/main.rs"), "fn main() {}\n");
  EXPECT_EQ(read_beneath(root, root / "file_link"), "fn main() {}\n");
  // Reading inside .git is allowed; the protected-folder refusal applies to writes and removals.
  EXPECT_EQ(read_beneath(root, root / "git_link/HEAD"), "ref: refs/heads/main\n");
  for (const char* out : {"out_link/secret.txt", "rel_out/secret.txt"}) {
    EXPECT_EQ(failure([&] { read_beneath(root, root / out); }),
              std::string("path escapes the workspace via a symlink: ") + out);
  }
  // System errors give the full path, while the escape refusals above give it relative to the
  // root.
  EXPECT_EQ(failure([&] { read_beneath(root, root / "nothing"); }),
            "reading " + (root / "nothing").string() + ": No such file or directory");
  EXPECT_EQ(failure([&] { read_beneath(root, root / "src"); }),
            "reading " + (root / "src").string() + ": Is a directory");
}

TEST_P(JailedFsTest, ALinkSwappedInAfterResolvingCannotLeadOut) {
  const stdfs::path& root = ws.root();
  ws.write("sub/secret.txt", "inside\n");
  ws.write("sub/keep.txt", "keep\n");
  // All three paths are resolved while sub is still a real folder, so the jail accepts them. The
  // swap must come after this, or resolving would already refuse and the open-time check would go
  // untested.
  const stdfs::path read_path = resolve_in_workspace(root, "sub/secret.txt");
  const stdfs::path write_path = resolve_in_workspace(root, "sub/keep.txt");
  // Neither the file nor its parents exist, which later tests whether creating folders can be led
  // through the swapped link.
  const stdfs::path deep_path = resolve_in_workspace(root, "sub/new/dir/file.txt");
  // Between the jail's decision and the open, the folder becomes a link
  // out of the workspace.
  stdfs::rename(root / "sub", root / "sub-old");
  stdfs::create_directory_symlink(ws.outside(), root / "sub");
  // Gives the outside folder a file of the same name, so a write or removal that followed the link
  // would have something to change.
  ws.outside_dir().write("keep.txt", "outside\n");

  const std::string refusal = "path escapes the workspace via a symlink: ";
  EXPECT_EQ(failure([&] { read_beneath(root, read_path); }), refusal + "sub/secret.txt");
  EXPECT_EQ(failure([&] { write_beneath(root, write_path, "changed", false); }),
            refusal + "sub/keep.txt");
  // Asks for missing parents to be made; following the link would leave a folder "new" outside,
  // which the last check rules out.
  EXPECT_EQ(failure([&] { write_beneath(root, deep_path, "new", true); }),
            refusal + "sub/new/dir/file.txt");
  EXPECT_EQ(failure([&] { remove_beneath(root, write_path); }), refusal + "sub/keep.txt");
  EXPECT_EQ(failure([&] { DirListing::open(root, root / "sub"); }), refusal + "sub");

  // The refusal text alone does not prove that nothing happened first, so the outside files are
  // compared as well.
  EXPECT_EQ(ws.outside_dir().read("keep.txt"), "outside\n");
  EXPECT_EQ(ws.outside_dir().read("secret.txt"), "secret\n");
  EXPECT_FALSE(stdfs::exists(ws.outside() / "new"));
}

TEST_P(JailedFsTest, WritesGoThroughInsideLinksAndKeepThem) {
  const stdfs::path& root = ws.root();
  write_beneath(root, root / "file_link", "fn main() { run() }\n", false);
  // The write must change the target's content and not put a regular file in the link's place.
  EXPECT_TRUE(stdfs::is_symlink(root / "file_link"));
  EXPECT_EQ(ws.read("src/main.rs"), "fn main() { run() }\n");

  // Missing parents are made at the link's destination, so the new file shows up under src.
  write_beneath(root, root / "in_abs/new/mod.rs", "mod x;\n", true);
  EXPECT_EQ(ws.read("src/new/mod.rs"), "mod x;\n");

  write_beneath(root, root / "a/b/c.txt", "deep\n", true);
  EXPECT_EQ(ws.read("a/b/c.txt"), "deep\n");
  // Without the flag for making parents, a missing folder is an error, and x must not be left
  // behind.
  EXPECT_EQ(failure([&] { write_beneath(root, root / "x/y.txt", "no parents", false); }),
            "writing " + (root / "x/y.txt").string() + ": No such file or directory");
  EXPECT_FALSE(stdfs::exists(root / "x"));

  // Nothing is created through a link whose target is missing.
  EXPECT_THAT(failure([&] { write_beneath(root, root / "dangling", "x", true); }),
              ::testing::EndsWith("No such file or directory"));
  EXPECT_THAT(failure([&] { write_beneath(root, root / "dangling_out", "x", true); }),
              ::testing::EndsWith("No such file or directory"));
  // The dangling links point here and outside; opening with creation through them would have made
  // these targets even though an error was expected.
  EXPECT_FALSE(stdfs::exists(root / "missing"));
  EXPECT_FALSE(stdfs::exists(ws.outside() / "nothing-here"));

  // Removing a link removes the link, not its target.
  remove_beneath(root, root / "file_link");
  // symlink_status looks at the link itself, so the result does not depend on whether the target
  // exists.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "file_link")));
  EXPECT_TRUE(stdfs::exists(root / "src/main.rs"));
}

TEST_P(JailedFsTest, WritesRefuseRealLocationsInProtectedFolders) {
  const stdfs::path& root = ws.root();
  stdfs::create_symlink(".git/config", root / "config_link");
  struct Case {
    std::string rel;
    std::string named;
  };
  // Covers a linked folder, a linked file, a missing parent and a direct path. Parents are
  // requested each time, so the protection check has to come before any folder is made: a late
  // refusal would leave .git/hooks behind.
  for (const Case& c : {Case{"git_link/config", "git_link/config"},
                        Case{"config_link", "config_link"},
                        Case{"git_link/hooks/pre-commit", "git_link/hooks/pre-commit"},
                        Case{".git/new", ".git/new"}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(failure([&] { write_beneath(root, root / c.rel, "pwned", true); }),
              "`.git` is protected; " + c.named +
                  " resolves into it and is not part of the working tree");
  }
  // Removal goes through a linked folder here, so it would delete a real file in .git. Removing a
  // link itself is a different case, since only the link goes.
  EXPECT_EQ(failure([&] { remove_beneath(root, root / "git_link/HEAD"); }),
            "`.git` is protected; git_link/HEAD resolves into it and is not part of the working tree");
  EXPECT_EQ(ws.read(".git/config"), "[core]\n");
  EXPECT_EQ(ws.read(".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(stdfs::exists(root / ".git/hooks"));
  EXPECT_FALSE(stdfs::exists(root / ".git/new"));
}

TEST_P(JailedFsTest, NothingButFilesAndFoldersIsOpened) {
  const stdfs::path& root = ws.root();
  // Opening this device fails; a refusal shows it was never opened.
  const stdfs::path dev = root / "dev";
  // Making device nodes usually needs privileges, so the test is skipped where that is not
  // possible.
  if (!vireton::testing::make_unopenable_device(dev)) GTEST_SKIP() << "cannot make device nodes";
  EXPECT_EQ(failure([&] { read_beneath(root, dev); }), "reading " + dev.string() + ": not a regular file");
  stdfs::create_symlink("dev", root / "dev_link");
  // The type check applies to what the link leads to, while the message keeps the link's own name.
  EXPECT_EQ(failure([&] { read_beneath(root, root / "dev_link"); }),
            "reading " + (root / "dev_link").string() + ": not a regular file");
  EXPECT_EQ(failure([&] { DirListing::open(root, dev); }),
            "listing " + dev.string() + ": Not a directory");
}

TEST_P(JailedFsTest, AFileAboveTheCapIsRefusedBeforeItIsRead) {
  const stdfs::path& root = ws.root();
  // The size is 20 GiB, or 21474836480 bytes, far above the cap of 67108864 (64 MiB). Being
  // sparse, the file takes up almost no disk space.
  vireton::testing::make_sparse_file(root / "huge.bin", std::uintmax_t{20} << 30);
  // The counter is cumulative, so it is sampled just before the call and only the difference is
  // judged.
  const std::uint64_t before = vireton::testing::bytes_read_so_far();
  EXPECT_EQ(failure([&] { read_beneath(root, root / "huge.bin"); }),
            "reading " + (root / "huge.bin").string() + ": file is larger than 67108864 bytes");
  // Growth below 1 MiB (1048576 bytes) leaves room for incidental reads but rules out reading up
  // to the cap before refusing.
  EXPECT_LT(vireton::testing::bytes_read_so_far() - before, std::uint64_t{1} << 20);
}

TEST_P(JailedFsTest, AFailedWriteRemovesTheFoldersItMade) {
  const stdfs::path& root = ws.root();
  // Past PATH_MAX, so the levels beyond it cannot be made.
  std::string too_deep = "d/";
  // Each component has 200 characters, within the usual limit of 255, so single names are fine.
  // The whole comes to 2 + 25 * 201 = 5027 characters, past the 4096 of PATH_MAX on Linux, so only
  // the total length can fail.
  for (int i = 0; i < 25; ++i) too_deep.append(200, 'd').append("/");
  struct Case {
    std::string rel;
    std::string error_end;
  };
  // In the last two cases the parents can be made and only the 300-character file name is too
  // long, so the failure comes after folders were created. The third starts in the existing src,
  // where new and deeper must go but src must stay.
  for (const Case& c : {Case{too_deep + "f.txt", "File name too long"},
                        Case{"a/b/" + std::string(300, 'n'), "File name too long"},
                        Case{"src/new/deeper/" + std::string(300, 'n'), "File name too long"}}) {
    // The trace is cut to 20 characters because the full names run to hundreds or thousands.
    SCOPED_TRACE(c.rel.substr(0, 20));
    EXPECT_THAT(failure([&] { write_beneath(root, root / c.rel, "x", true); }),
                ::testing::EndsWith(c.error_end));
    EXPECT_FALSE(stdfs::exists(root / "d"));
    EXPECT_FALSE(stdfs::exists(root / "a"));
    EXPECT_FALSE(stdfs::exists(root / "src/new"));
    EXPECT_EQ(ws.read("src/main.rs"), "fn main() {}\n") << "folders that were there stay";
  }
}

TEST_P(JailedFsTest, ListsEntriesWithTheirKinds) {
  const stdfs::path& root = ws.root();
  // The order of directory entries is up to the file system, so they are sorted by name before
  // comparing.
  std::vector<DirEntry> entries = DirListing::open(root, root).read_all();
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  using K = DirEntry::Kind;
  // The kind describes the entry and not what it points to: links to folders such as in_rel count
  // as other, just like the regular file notes.txt. The entries "." and ".." are left out.
  EXPECT_EQ(entries, (std::vector<DirEntry>{{".git", K::folder},
                                            {"dangling", K::other},
                                            {"dangling_out", K::other},
                                            {"file_link", K::other},
                                            {"git_link", K::other},
                                            {"in_abs", K::other},
                                            {"in_rel", K::other},
                                            {"notes.txt", K::other},
                                            {"out_link", K::other},
                                            {"rel_out", K::other},
                                            {"src", K::folder}}));
  // A link to a folder inside the root can itself be listed, although its own entry above is not
  // of kind folder.
  EXPECT_EQ(DirListing::open(root, root / "in_rel").read_all().size(), 2u);
  EXPECT_EQ(failure([&] { DirListing::open(root, root / "notes.txt"); }),
            "listing " + (root / "notes.txt").string() + ": Not a directory");
}

}  // namespace
}  // namespace vireton::tools
