// What a power loss can take from a run's records. After one, only what was
// synced is there, and a new name only once its folder was synced too. The
// calls of real `vireton task` runs, recorded with strace, show every folder
// on the way to a record synced into its parent after it was made and
// before the journal records anything that depends on it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/syscall_trace.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using ::testing::HasSubstr;
using namespace vireton::testing;

constexpr std::string_view kCalls = "mkdir,mkdirat,fsync,fdatasync,write,pwrite64,writev";

// Runs `vireton --workspace <ws> <args>` against the engine at `server`
// under strace.
std::optional<SyscallTrace> traced_vireton(const std::filesystem::path& ws,
                                           const FakeHttpServer& server,
                                           std::vector<std::string> args) {
  process::Command command;
  command.program = binary_path();
  command.args = {"--workspace", ws.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", ws.string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", server.url()}};
  command.timeout = std::chrono::milliseconds(120'000);
  std::optional<SyscallTrace> trace = run_traced(std::move(command), kCalls);
  if (trace) {
    EXPECT_FALSE(trace->outcome.timed_out) << "vireton did not finish within 120 s";
  }
  return trace;
}

// The index of the first line written to a mission journal from `from` on.
std::size_t journal_write(const std::vector<Syscall>& calls, std::size_t from = 0) {
  return first_call(
      calls,
      [](const Syscall& c) {
        return (c.name == "write" || c.name == "pwrite64" || c.name == "writev") &&
               c.succeeded() && c.descriptor_path().ends_with("/journal.jsonl");
      },
      from);
}

// A run that changes nothing still leaves a resumable mission: ".vireton",
// "missions" and the mission's folder must each be in its parent for good
// before the first event is. The trace, not the mission store, is what
// makes ".vireton" in such a run.
TEST(RecordDurability, AReadOnlyRunSyncsEveryFolderOnTheWayToItsJournal) {
  CalcRepo repo;
  FakeHttpServer server;
  const ScriptedAgent reader = [](int done, bool) {
    return done == 0 ? Turn{"Reading it.", {{"read_file", {{"path", "calc.py"}}}}}
                     : Turn{"add subtracts its second argument from its first.", {}};
  };
  server.set_handler([reader](const RecordedRequest& r) { return anthropic_reply(r, reader); });
  const std::filesystem::path ws = std::filesystem::canonical(repo.dir.path());
  const std::optional<SyscallTrace> run =
      traced_vireton(ws, server, {"task", "What does add do?", "--persist-conversation"});
  if (!run) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  EXPECT_THAT(run->outcome.err, HasSubstr("Conversation checkpoint retained for mission "));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy) << "the run changed nothing";

  const std::vector<Syscall>& calls = run->calls;
  const std::size_t first_event = journal_write(calls);
  ASSERT_LT(first_event, calls.size()) << "no journal line was written";
  const std::filesystem::path mission =
      std::filesystem::path(calls[first_event].descriptor_path()).parent_path();
  ASSERT_EQ(mission.parent_path(), ws / ".vireton" / "missions");
  for (const std::filesystem::path& folder : {ws / ".vireton", mission.parent_path(), mission}) {
    EXPECT_EQ(made_and_synced_before(calls, folder.string(), first_event), "");
  }
}

// A file the model writes into folders that were not there is reported
// written (and journalled) only once those folders are in their parents
// for good.
TEST(RecordDurability, FoldersAWriteMakesAreSyncedBeforeTheJournalRecordsIt) {
  CalcRepo repo;
  FakeHttpServer server;
  const ScriptedAgent writer = [](int done, bool) {
    return done == 0 ? Turn{"Writing it down.",
                            {{"write_file",
                              {{"path", "notes/today/add.md"}, {"content", "add subtracts\n"}}}}}
                     : Turn{"Noted.", {}};
  };
  server.set_handler([writer](const RecordedRequest& r) { return anthropic_reply(r, writer); });
  const std::filesystem::path ws = std::filesystem::canonical(repo.dir.path());
  const std::optional<SyscallTrace> run =
      traced_vireton(ws, server, {"task", "Note what add does"});
  if (!run) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  EXPECT_EQ(repo.dir.read("notes/today/add.md"), "add subtracts\n") << run->outcome.err;

  const std::vector<Syscall>& calls = run->calls;
  const std::size_t made = first_call(
      calls, [&](const Syscall& c) { return c.made_folder() == (ws / "notes").string(); });
  ASSERT_LT(made, calls.size()) << "the write made no folder";
  const std::size_t recorded = journal_write(calls, made);
  ASSERT_LT(recorded, calls.size()) << "the journal never recorded the write";
  for (const std::filesystem::path& folder : {ws / "notes", ws / "notes" / "today"}) {
    EXPECT_EQ(made_and_synced_before(calls, folder.string(), recorded), "");
  }
}

}  // namespace
}  // namespace vireton::app
