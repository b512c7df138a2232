// Landlock write rules: the rights and scopes each ABI takes over,
// rulesets that refuse what cannot be ruled, and real programs kept to
// their places.

#include "vireton/base/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"

namespace vireton::landlock {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using vireton::testing::TempDir;

// These are the bits of LANDLOCK_ACCESS_FS_REFER and LANDLOCK_ACCESS_FS_TRUNCATE, which kernel
// headers from before ABI 2 and ABI 3 do not define.
constexpr std::uint64_t kRefer = 1ULL << 13;
constexpr std::uint64_t kTruncate = 1ULL << 14;
constexpr std::uint64_t kScopes = 0b11;  // abstract unix sockets, signals

// The kernel rejects a ruleset naming rights it does not know, so the masks must follow the ABI
// exactly. ABI 2 adds moving or linking between folders, ABI 3 truncation and ABI 6 the scopes.
TEST(Landlock, EachAbiTakesOverTheWriteRightsAndScopesItKnows) {
  const std::uint64_t writes =
      LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  const std::uint64_t devices = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;
  struct Row {
    int abi;
    // Rights the ruleset takes over: each is denied everywhere unless a rule grants it for a
    // place.
    std::uint64_t handled;
    // What a rule on a single file may grant. Creating and removing entries are rights on the
    // containing folder, so they do not appear here.
    std::uint64_t file;
    std::uint64_t scopes;
  };
  const std::vector<Row> rows = {
      {0, 0, 0, 0},
      {1, writes, LANDLOCK_ACCESS_FS_WRITE_FILE, 0},
      {2, writes | kRefer, LANDLOCK_ACCESS_FS_WRITE_FILE, 0},
      {3, writes | kRefer | kTruncate, LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate, 0},
      {5, writes | kRefer | kTruncate, LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate, 0},
      {6, writes | kRefer | kTruncate, LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate, kScopes},
      // Later rights (device ioctls, ...) are left alone.
      {7, writes | kRefer | kTruncate, LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate, kScopes},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(handled_rights(row.abi), row.handled) << row.abi;
    // Making a device node is handled, so refused, and granted nowhere.
    EXPECT_EQ(folder_rights(row.abi), row.handled & ~devices) << row.abi;
    EXPECT_EQ(file_rights(row.abi), row.file) << row.abi;
    EXPECT_EQ(scopes(row.abi), row.scopes) << row.abi;
    // Reading and running stay allowed everywhere.
    EXPECT_EQ(handled_rights(row.abi) & (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                                         LANDLOCK_ACCESS_FS_EXECUTE),
              0U);
  }
}

// A place that is missing or of the wrong kind must be an error rather than be dropped, and the
// message must tell which of these it was.
TEST(Landlock, PlacesThatCannotBeRuledAreRefused) {
  const int abi = abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir dir;
  const fsys::path file = dir.write("file.txt", "x");
  struct Row {
    WritablePlaces places;
    std::string complaint;
  };
  const std::vector<Row> rows = {
      {{.folders = {dir.path() / "missing"}, .files = {}},
       "letting writes into " + (dir.path() / "missing").string() + ": No such file"},
      {{.folders = {file}, .files = {}}, "it is not a folder"},
      {{.folders = {}, .files = {dir.path()}}, "it is a folder"},
  };
  for (const Row& row : rows) {
    // Caught by hand because the message is checked as well as the throw. ADD_FAILURE does not end
    // the test, so the remaining rows still run.
    try {
      write_ruleset(row.places, abi);
      ADD_FAILURE() << "accepted; wanted " << row.complaint;
    } catch (const Error& e) {
      EXPECT_THAT(e.alternate(), HasSubstr(row.complaint));
    }
  }
  // ABI 0 stands for a kernel without Landlock. Asking for a ruleset there must throw, not return
  // one that restricts nothing.
  EXPECT_THROW(write_ruleset({}, 0), Error);
}

// Each step prints its name and whether the kernel let it happen.
constexpr std::string_view kAttempts = R"(cd "$1"
try() { name=$1; shift; if "$@" 2>&1; then echo "$name: done"; else echo "$name: refused"; fi; }
try "write inside" sh -c 'echo x > inside/new.txt'
try "make a folder inside" mkdir inside/sub
try "write a file deeper inside" sh -c 'echo x > inside/sub/deep.txt'
try "remove inside" rm inside/old.txt
try "write outside" sh -c 'echo x > outside/new.txt'
try "overwrite outside" sh -c 'echo x > outside/kept.txt'
try "make a folder outside" mkdir outside/sub
try "remove outside" rm outside/kept.txt
try "link outside" ln -s inside/new.txt outside/link
try "move inside out" mv inside/new.txt outside/moved.txt
try "write the allowed file" sh -c 'echo y > outside/allowed.txt'
try "remove the allowed file" rm outside/allowed.txt
)";

// The steps of the script depend on each other: the first one makes inside/new.txt, which the
// later link and move steps use. Most steps run as child processes of the shell, so the
// restriction has to be inherited to show.
TEST(Landlock, AConfinedProgramAndWhatItStartsWriteOnlyWhereAllowed) {
  const int abi = abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir dir;
  dir.write("inside/old.txt", "old");
  dir.write("outside/kept.txt", "kept");
  dir.write("outside/allowed.txt", "allowed");
  // The command below borrows only the descriptor number, so this owner must stay alive until the
  // run is over.
  const UniqueFd rules = write_ruleset(
      {.folders = {dir.path() / "inside"}, .files = {dir.path() / "outside/allowed.txt"}}, abi);

  process::Command command;
  command.program = "/bin/sh";
  // The "sh" after the script fills $0, which makes the folder's path $1.
  command.args = {"-c", std::string(kAttempts), "sh", dir.path().string()};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  command.landlock_ruleset = rules.get();
  const process::Outcome out = process::run(command);
  // A refused step does not fail the script, since try ends with an echo either way. A nonzero
  // code means the script itself did not run through.
  ASSERT_EQ(out.exit_code, 0) << out.err;
  for (const char* line : {"write inside: done", "make a folder inside: done",
                           "write a file deeper inside: done", "remove inside: done",
                           "write outside: refused", "overwrite outside: refused",
                           "make a folder outside: refused", "remove outside: refused",
                           "link outside: refused", "move inside out: refused",
                           "write the allowed file: done", "remove the allowed file: refused"}) {
    EXPECT_THAT(out.out, HasSubstr(std::string(line) + "\n")) << out.out;
  }
  EXPECT_EQ(dir.read("outside/kept.txt"), "kept");
  // Overwriting the allowed file worked, and it is still there, because removing it needs a right
  // on the folder outside, which was not granted.
  EXPECT_EQ(dir.read("outside/allowed.txt"), "y\n");
  EXPECT_FALSE(fsys::exists(dir.path() / "outside/new.txt"));
  // symlink_status looks at the link itself. Following it would report nothing even if it had been
  // made, since its relative target would be sought under outside/inside.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(dir.path() / "outside/link")));
  EXPECT_TRUE(fsys::exists(dir.path() / "inside/new.txt"));

  // The ruleset binds only the programs started with it.
  command.landlock_ruleset = -1;
  // The same write that was refused above now succeeds, which shows that the ruleset stopped it
  // and not the folder's permissions.
  command.args = {"-c", "echo x > \"$1\"/outside/new.txt", "sh", dir.path().string()};
  EXPECT_EQ(process::run(command).exit_code, 0);
  EXPECT_EQ(dir.read("outside/new.txt"), "x\n");
}

// Failing to confine must stop the launch; falling back to an unconfined run would be the worst
// outcome. No skip is needed, as the restriction fails on any kernel.
TEST(Landlock, AProgramTheKernelWillNotConfineDoesNotStart) {
  TempDir dir;
  // A descriptor that is no ruleset: the kernel refuses to restrict by it,
  // with or without Landlock.
  const UniqueFd not_rules(::open(dir.path().c_str(), O_PATH | O_CLOEXEC));
  // A failed open would have to stop the test here, since -1 as the ruleset means running
  // unconfined.
  ASSERT_TRUE(not_rules);
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo ran > \"$1\"/ran", "sh", dir.path().string()};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  command.landlock_ruleset = not_rules.get();
  try {
    process::run(command);
    ADD_FAILURE() << "started unconfined";
  } catch (const Error& e) {
    // The match ends at the colon because the system error after it differs between kernels with
    // and without Landlock.
    EXPECT_THAT(e.alternate(), HasSubstr("spawning /bin/sh: confining its writes with Landlock: "));
  }
  // The shell's single action is to create this file, so its absence shows that the program never
  // ran, not merely that an error was reported.
  EXPECT_FALSE(fsys::exists(dir.path() / "ran"));
}

}  // namespace
}  // namespace vireton::landlock
