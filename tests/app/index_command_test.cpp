/*
 * Runs the built program's index subcommand on small temporary workspaces and compares its output
 * and exit status exactly. write_fixture lays out a tree with known declarations and vireton_in
 * starts the program in a given directory, so the expected texts can be worked out from the
 * fixture by hand. The last test calls resolve_workspace_root directly, to check path handling and
 * the error chain that the command prints.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using vireton::testing::TempDir;
namespace stdfs = std::filesystem;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the built program in `cwd` with a bare environment whose HOME holds
// no global git settings.
Ran vireton_in(const stdfs::path& cwd, const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.program = ::vireton::testing::binary_path();
  cmd.args = args;
  cmd.cwd = cwd;
  // Output is compared byte for byte, so NO_COLOR is set to keep colour codes out of it.
  cmd.env = ::vireton::testing::with_sanitizer_options({{"HOME", cwd.string()}, {"NO_COLOR", "1"}});
  cmd.timeout = std::chrono::seconds(60);
  const process::Outcome o = process::run(cmd);
  // A run that ends without an exit code, for example one killed by a signal, becomes -1 and so
  // cannot match the 0 or 1 the tests expect.
  return {o.exit_code.value_or(-1), o.out, o.err};
}

// Two languages, a path-order trap (src/a/b.rs before src/a-b.rs), a name
// declared in three files and files the index must not read.
void write_fixture(const TempDir& ws) {
  ws.write("Cargo.toml", "[package]\nname = \"fixture\"\n");
  ws.write("pyproject.toml", "[project]\nname = \"fixture\"\n");
  ws.write("src/lib.rs",
           "use std::fmt;\n"
           "\n"
           "pub struct Parser;\n"
           "\n"
           "impl Parser {\n"
           "    pub fn new() -> Parser {\n"
           "        Parser\n"
           "    }\n"
           "}\n");
  // Paths must be ordered by component: "a" sorts before "a-b.rs", so src/a/b.rs comes first.
  // Comparing the whole strings would reverse the two, because '-' sorts before '/'.
  ws.write("src/a-b.rs", "pub fn new() {}\n");
  ws.write("src/a/b.rs", "fn helper() {}\n");
  ws.write("app.py", "class Service:\n    def new(self):\n        pass\n");
  // This file and the one in the hidden directory both mention new, but neither may add to the
  // counts or turn up in a lookup.
  ws.write("README.md", "fn new() is documented here\n");
  ws.write(".cache/old.py", "def new():\n    pass\n");
}

TEST(IndexCommand, CountLine) {
  TempDir ws;
  write_fixture(ws);
  const Ran run = vireton_in(ws.path(), {"index"});
  EXPECT_EQ(run.status, 0);
  // The eight are four in src/lib.rs (use, struct, impl and fn), one each in src/a-b.rs and
  // src/a/b.rs, and two in app.py.
  EXPECT_EQ(run.out, "8 symbols across 4 files (python+rust)\n");
  EXPECT_EQ(run.err, "");
}

TEST(IndexCommand, FullRendersTheWholeIndexWithoutUseDeclarations) {
  TempDir ws;
  write_fixture(ws);
  const Ran run = vireton_in(ws.path(), {"index", "--full"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "8 symbols across 4 files (python+rust)\n"
            "\n## app.py\n"
            "  1: class Service\n"
            "  2: def new(self)\n"
            "\n## src/a/b.rs\n"
            "  1: fn helper()\n"
            "\n## src/a-b.rs\n"
            "  1: pub fn new()\n"
            "\n## src/lib.rs\n"
            "  3: pub struct Parser\n"
            "  5: impl Parser\n"
            "  6: pub fn new() -> Parser\n");
  EXPECT_EQ(run.err, "");
}

TEST(IndexCommand, FileNamesCannotForgeLines) {
  TempDir ws;
  ws.write("Cargo.toml", "[package]\nname = \"fixture\"\n");
  // Printed raw, the line break in this name would end its heading early and start a second one
  // that reads "## forged.rs", a file that does not exist. The output must show the break as a
  // visible \n.
  ws.write("x\n## forged.rs", "fn forged() {}\n");
  // Covers a byte that is not valid UTF-8 and a carriage return, which must come out as the
  // visible escapes \xff and \r.
  ws.write("y\xff\r.rs", "fn forged() {}\n");
  const Ran full = vireton_in(ws.path(), {"index", "--full"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out,
            "2 symbols across 2 files (rust)\n"
            "\n## x\\n## forged.rs\n"
            "  1: fn forged()\n"
            "\n## y\\xff\\r.rs\n"
            "  1: fn forged()\n");
  const Ran lookup = vireton_in(ws.path(), {"index", "--lookup", "forged"});
  EXPECT_EQ(lookup.status, 0);
  // A lookup line holds path, line number, kind and signature. The doubled fn is the kind followed
  // by a signature that itself starts with fn.
  EXPECT_EQ(lookup.out,
            "x\\n## forged.rs:1: fn fn forged()\n"
            "y\\xff\\r.rs:1: fn fn forged()\n");
}

TEST(IndexCommand, LookupPrintsEveryDeclarationInIndexOrder) {
  TempDir ws;
  write_fixture(ws);
  // Run from elsewhere: the workspace option decides, and paths stay
  // relative to it.
  TempDir elsewhere;
  const Ran run = vireton_in(elsewhere.path(), {"--workspace", ws.path().string(), "index",
                                             "--lookup", "new"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "app.py:2: fn def new(self)\n"
            "src/a-b.rs:1: fn pub fn new()\n"
            "src/lib.rs:6: fn pub fn new() -> Parser\n");
  EXPECT_EQ(run.err, "");

  // --full is ignored with --lookup.
  const Ran both = vireton_in(ws.path(), {"index", "--full", "--lookup", "Parser"});
  // The struct and its impl block are both declarations of Parser. The function that merely
  // returns a Parser is not listed.
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.out, "src/lib.rs:3: struct pub struct Parser\nsrc/lib.rs:5: impl impl Parser\n");

  // Use declarations are left out of the full listing but can still be looked up, by their text
  // without the semicolon.
  const Ran use = vireton_in(ws.path(), {"index", "--lookup", "use std::fmt"});
  EXPECT_EQ(use.status, 0);
  EXPECT_EQ(use.out, "src/lib.rs:1: use use std::fmt\n");
}

TEST(IndexCommand, LookupOfAnUndeclaredNameExitsWithOne) {
  TempDir ws;
  write_fixture(ws);
  // Matching is case-sensitive, so New does not find new, and documented occurs only in the
  // README, which is not indexed.
  for (const std::string name : {"New", "documented", ""}) {
    SCOPED_TRACE(name);
    const Ran run = vireton_in(ws.path(), {"index", "--lookup", name});
    EXPECT_EQ(run.status, 1);
    // The answer goes to standard output and only the exit status marks the miss, so scripts can
    // test the status while standard error stays empty.
    EXPECT_EQ(run.out, "`" + name + "` is not declared anywhere in this workspace.\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(IndexCommand, WorkspaceWithoutSources) {
  TempDir ws;
  ws.write("notes.txt", "nothing to index\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"index"}, std::vector<std::string>{"index", "--full"}}) {
    const Ran run = vireton_in(ws.path(), args);
    EXPECT_EQ(run.status, 0);
    // An empty index is a success, not an error. The summary then names python although no source
    // was found, and --full adds nothing after it.
    EXPECT_EQ(run.out, "0 symbols across 0 files (python)\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(IndexCommand, MissingWorkspaceIsAnError) {
  TempDir ws;
  const std::string missing = (ws.path() / "gone").string();
  const Ran run = vireton_in(ws.path(), {"--workspace", missing, "index"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The error's outer message comes first and the system's reason follows under "Caused by",
  // matching the two-part chain checked in the last test.
  EXPECT_EQ(run.err, "Error: workspace does not exist: " + missing +
                         "\n\nCaused by:\n    No such file or directory\n");
}

TEST(ResolveWorkspaceRoot, IsCanonicalAndAbsolute) {
  TempDir ws;
  ws.write("real/x.py", "");
  stdfs::create_directory_symlink(ws.path() / "real", ws.path() / "link");
  const stdfs::path canonical = stdfs::canonical(ws.path() / "real");

  Config config;
  // Goes through the symbolic link, back up and through it again. Following the link leads to
  // real, whose parent is the workspace directory, so the path ends at real once more.
  config.workspace = ws.path() / "link" / ".." / "link";
  EXPECT_EQ(resolve_workspace_root(config), canonical);

  config.workspace = ws.path() / "nope";
  try {
    resolve_workspace_root(config);
    FAIL() << "a missing workspace resolved";
  } catch (const Error& e) {
    // The chain runs from the outermost message to the cause, and the message quotes the path as
    // configured, since no canonical form exists.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{
                             "workspace does not exist: " + config.workspace.string(),
                             "No such file or directory"}));
  }

  // x.py is a regular file, so a path that needs it to be a directory must be refused even though
  // the file exists.
  config.workspace = ws.path() / "real" / "x.py" / "";
  EXPECT_THROW(resolve_workspace_root(config), Error);
}

}  // namespace
}  // namespace vireton::app
