// What a power loss can take from a run's records. After one, only what was
// synced is there, and a new name only once its folder was synced too. The
// calls of real `vireton task` runs, recorded with strace, show every folder
// on the way to a record synced into its parent after it was made and
// before the journal records anything that depends on it, and a file an
// undo removes gone for good before the undo is reported.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/syscall_trace.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using ::testing::HasSubstr;
using namespace vireton::testing;

constexpr std::string_view kCalls =
    "mkdir,mkdirat,unlink,unlinkat,fsync,fdatasync,write,pwrite64,writev";

// Runs `vireton --workspace <ws> <args>` against the engine at `server`
// under strace.
std::optional<SyscallTrace> traced_vireton(const std::filesystem::path& ws,
                                           const FakeHttpServer& server,
                                           std::vector<std::string> args,
                                           std::optional<std::string> input = std::nullopt,
                                           std::size_t string_bytes = 32) {
  process::Command command;
  command.program = binary_path();
  command.args = {"--workspace", ws.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", ws.string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", server.url()}};
  command.stdin_data = std::move(input);
  command.timeout = std::chrono::milliseconds(120'000);
  std::optional<SyscallTrace> trace = run_traced(std::move(command), kCalls, string_bytes);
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
// The durability tests below read strace's log: a call it missed would
// pass for one never made.
TEST(StraceLog, EveryFinishedCallIsReadWhereItEnds) {
  const std::vector<Syscall> calls = parse_strace(
      "7  unlink(\"notes.md\")                = 0\n"
      "8  write(1<pipe:[9]>, \"{\\\"a\\\": 1}\\n\", 8 <unfinished ...>\n"
      "7  fsync(11</w/ws>) = 0\n"
      "8  <... write resumed>)              = 8\n"
      "7  openat(AT_FDCWD</w>, \"x = y\", O_RDONLY) = -1 ENOENT (No such file or directory)\n"
      "7  +++ exited with 0 +++\n");
  ASSERT_EQ(calls.size(), 4u);
  const std::string seen[][3] = {
      {"unlink", "\"notes.md\"", "0"},
      {"fsync", "11</w/ws>", "0"},
      {"write", "1<pipe:[9]>, \"{\\\"a\\\": 1}\\n\", 8", "8"},
      {"openat", "AT_FDCWD</w>, \"x = y\", O_RDONLY", "-1 ENOENT (No such file or directory)"},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].name, seen[i][0]);
    EXPECT_EQ(calls[i].args, seen[i][1]);
    EXPECT_EQ(calls[i].result, seen[i][2]);
  }
  EXPECT_EQ(calls[2].pid, 8);
}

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

bool is_write(const Syscall& c) {
  return (c.name == "write" || c.name == "pwrite64" || c.name == "writev") && c.succeeded();
}

// A file the model created and an undo removed again is gone for good (its
// folder synced after the unlink) before anything reports the undo: serve's
// `undo` and `revert` events and the journal's "reverted", or, after the
// rollback of a stalled attempt, the trace's "redirected" and what follows.
// A file found gone already, removed by a program nobody synced after, is
// made gone for good too.
TEST(RecordDurability, AnUndoneFileIsGoneForGoodBeforeTheUndoIsReported) {
  // Creates notes.md, then fixes add: the task ends verified.
  const ScriptedAgent noting_fixer = [](int done, bool) {
    if (done == 0) {
      return Turn{"Noting it first.",
                  {{"write_file", {{"path", "notes.md"}, {"content", "add subtracts\n"}}}}};
    }
    return done == 1 ? calc_edit_to("return a + b") : Turn{"add now adds.", {}};
  };
  // Creates a module that does not parse, then claims to be done: the
  // stalled attempt is rolled back.
  const ScriptedAgent stalling = [](int done, bool) {
    if (done == 0) {
      return Turn{"Adding a helper.",
                  {{"write_file", {{"path", "helper.py"}, {"content", "def broken(:\n"}}}}};
    }
    return Turn{"Done.", {}};
  };
  // Creates notes.md, removes it by a program of the workspace (no sync),
  // then fixes add: the undo finds the file gone already.
  const ScriptedAgent tidying_fixer = [](int done, bool) {
    if (done == 0) {
      return Turn{"Noting it first.",
                  {{"write_file", {{"path", "notes.md"}, {"content", "add subtracts\n"}}}}};
    }
    if (done == 1) return Turn{"Tidying up.", {{"run", {{"command", "python3 tidy.py"}}}}};
    return done == 2 ? calc_edit_to("return a + b") : Turn{"add now adds.", {}};
  };
  struct Case {
    const char* name;
    ScriptedAgent agent;
    std::string created;
    std::vector<std::string> args;
    std::optional<std::string> input;
    // The serve event that reports the undo, as strace shows it.
    std::string event;
  };
  const Case cases[] = {
      {"serve revert", noting_fixer, "notes.md", {"serve"},
       "{\"cmd\":\"task\",\"text\":\"make add add\"}\n"
       "{\"cmd\":\"revert\",\"reason\":\"wrong approach\"}\n",
       R"({\"event\":\"mission_decision\")"},
      {"serve undo", noting_fixer, "notes.md", {"serve"},
       "{\"cmd\":\"task\",\"text\":\"make add add\"}\n{\"cmd\":\"undo\"}\n",
       R"({\"event\":\"undone\")"},
      {"serve undo of a file removed already", tidying_fixer, "notes.md", {"serve"},
       "{\"cmd\":\"task\",\"text\":\"make add add\"}\n{\"cmd\":\"undo\"}\n",
       R"({\"event\":\"undone\")"},
      {"a stalled attempt's rollback", stalling, "helper.py", {"task", "make add add"},
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalcRepo repo;
    repo.dir.write("tidy.py", "import os\nos.remove('notes.md')\n");
    FakeHttpServer server;
    server.set_handler([agent = c.agent](const RecordedRequest& r) {
      return anthropic_reply(r, agent, {"Fix add in calc.py"});
    });
    const std::filesystem::path ws = std::filesystem::canonical(repo.dir.path());
    // Whole writes shown: serve may write the undo's event after others in
    // one call.
    const std::optional<SyscallTrace> run =
        traced_vireton(ws, server, c.args, c.input, std::size_t{1} << 20);
    if (!run) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
    EXPECT_FALSE(std::filesystem::exists(ws / c.created)) << run->outcome.out << run->outcome.err;

    const std::vector<Syscall>& calls = run->calls;
    const std::size_t unlinked = first_call(calls, [&](const Syscall& call) {
      // Failing with ENOENT when the file was gone already.
      return call.name == "unlinkat" && call.descriptor_path() == ws.string() &&
             call.string_argument() == c.created;
    });
    ASSERT_LT(unlinked, calls.size()) << c.created << " was never unlinked:\n"
                                      << run->outcome.out << run->outcome.err;
    const int undoer = calls[unlinked].pid;
    // The undo's report: what the thread that undid writes next to the
    // journal, the trace or standard output, or the serve event of the
    // undo, which another thread writes (after events queued before it).
    const std::size_t reported = first_call(
        calls,
        [&](const Syscall& call) {
          if (!is_write(call)) return false;
          const std::string path = call.descriptor_path();
          const bool to_stdout = call.args.starts_with("1<");
          const bool record = to_stdout || path.ends_with("/journal.jsonl") ||
                              std::filesystem::path(path).filename().string().starts_with("trace-");
          return (call.pid == undoer && record) ||
                 (to_stdout && !c.event.empty() && call.args.find(c.event) != std::string::npos);
        },
        unlinked + 1);
    ASSERT_LT(reported, calls.size()) << "nothing was reported after the undo:\n"
                                      << run->outcome.out << run->outcome.err;
    const std::size_t synced = first_call(
        calls,
        [&](const Syscall& call) {
          return (call.name == "fsync" || call.name == "fdatasync") && call.succeeded() &&
                 call.pid == undoer && call.descriptor_path() == ws.string();
        },
        unlinked + 1);
    // The calls from the unlink to the report, to show what came between.
    std::string between;
    for (std::size_t i = unlinked; i < calls.size() && i <= reported; ++i) {
      between += fmt::format("\n  [{}] {}({}) = {}", calls[i].pid, calls[i].name,
                             calls[i].args.substr(0, 100), calls[i].result);
    }
    EXPECT_LT(synced, reported) << "the workspace was not synced after " << c.created
                                << " was unlinked and before the undo was reported:" << between
                                << "\n" << run->outcome.out << run->outcome.err;
  }
}

}  // namespace
}  // namespace vireton::app
