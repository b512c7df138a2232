// The journal and the execution lock against real processes: a driver
// killed with SIGKILL mid-append, and lock holders that die or leave
// children behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mission/mission_fixture.h"
#include "support/build_paths.h"
#include "support/failure.h"
#include "support/sanitizer_options.h"
#include "support/shell_run.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"
#include "vireton/base/process.h"
#include "vireton/mission/checkpoint.h"
#include "vireton/mission/store.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::create_mission;
using testing::knowledge;
using vireton::testing::failure;
using vireton::testing::TempDir;

// Passes the fixture's default id, so the driver works on the mission that create_mission(root)
// has put on disk.
process::Child start_driver(const std::string& mode, const fsys::path& root) {
  process::Command c;
  c.program = ::vireton::testing::driver_path("mission", "journal_driver");
  c.args = {mode, root.string(), "m-1"};
  c.env = ::vireton::testing::with_sanitizer_options({});
  return process::Child::spawn(c);
}

// One line of the child's output, or nothing at the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds within) {
  // Fixed once, before the loop, so output that trickles in byte by byte cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check, which is what ends
    // the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the line feed in the pipe. If the child
    // closes its output before a line feed, the partial line is dropped and the caller gets
    // nothing.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

const std::string kLockHeld = "mission already has an active executor";

TEST(ExecutionLock, OneHolderInThisProcess) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  {
    // The second attempt must fail although it comes from the same process. A classic fcntl record
    // lock belongs to the process and would let it through, so this pins down a lock that belongs
    // to its holder object. The text after the path is the system's own for EAGAIN.
    ExecutionLock first = acquire_execution_lock(m);
    EXPECT_EQ(first.path(), m.dir / "execution.lock");
    EXPECT_EQ(failure([&] { acquire_execution_lock(m); }),
              fmt::format("{}: locking {}: Resource temporarily unavailable", kLockHeld,
                          (m.dir / "execution.lock").string()));
    // A second Mission of the same journal is no way around it.
    Mission again = testing::reopen(m);
    EXPECT_TRUE(failure([&] { acquire_execution_lock(again); }).starts_with(kLockHeld));
  }
  // `first` went out of scope above, so the lock must be free again. The mode is compared exactly,
  // owner read and write and nothing more, and the size shows that taking the lock twice wrote
  // nothing into the file.
  ExecutionLock after = acquire_execution_lock(m);
  struct stat st {};
  ASSERT_EQ(::stat(after.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(ExecutionLock, LinkedLockFileIsRefused) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  // The target exists and is an ordinary empty file, so the refusal has to come from the link
  // itself and not from a dangling path.
  ws.write("elsewhere", "");
  fsys::create_symlink(ws.path() / "elsewhere", m.dir / "execution.lock");
  EXPECT_EQ(failure([&] { acquire_execution_lock(m); }),
            "mission storage path contains a symlink: " + (m.dir / "execution.lock").string());
}

TEST(ExecutionLock, HeldByAnotherProcessUntilItDiesEvenWithItsChildAlive) {
  TempDir ws;
  // The holder's log has a directory of its own, apart from the workspace whose mission is being
  // locked.
  TempDir logs;
  Mission m = create_mission(ws.path());
  // Under a shell stand-in, which keeps the holder's child once the holder
  // has died, as init would.
  vireton::testing::ShellRun holder(
      {::vireton::testing::driver_path("mission", "journal_driver"), "lock", ws.path().string(),
       "m-1"},
      {}, logs.path() / "holder.log");
  ASSERT_GT(holder.pid(), 0);
  std::string said;
  const auto told = std::chrono::steady_clock::now() + 20s;
  // Waits for the line feed and not just for some text: a log read halfway could end inside the
  // pid, and stoi would accept the shortened number.
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < told) {
    std::this_thread::sleep_for(10ms);
    said = logs.read("holder.log");
  }
  ASSERT_TRUE(said.starts_with("locked ")) << "the driver never reported its lock: " << said;
  // "locked " is seven characters long, so "locked 4312" gives 4312; stoi stops at the line feed.
  const pid_t grandchild = std::stoi(said.substr(7));

  EXPECT_TRUE(failure([&] { acquire_execution_lock(m); }).starts_with(kLockHeld));

  // Only the holder dies; the child it started (after exec) lives on.
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  // kill can return before the process is gone, so the first attempts may still find the lock
  // held. If the surviving child kept the lock through an inherited descriptor, the retries would
  // run out and the assertion below would fail.
  std::optional<ExecutionLock> lock;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!lock && std::chrono::steady_clock::now() < deadline) {
    try {
      lock.emplace(acquire_execution_lock(m));
    } catch (const Error&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(lock) << "the lock was not released within 20 s of the holder's death";
  // Signal 0 delivers nothing and asks whether the pid exists. With the child gone too, the
  // release above would say nothing about locks outliving their holder.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the holder's child should still be running";
}

TEST(ConversationCheckpointCrash, WriterKilledThenLoadedByANewProcess) {
  TempDir ws;
  // The writer gets this as JSON text on its command line and stores it; the comparison after the
  // kill reads it back from disk in this process, through nested arrays, numbers and strings.
  const nlohmann::json payload = {
      {"messages", {{{"role", "user"}, {"content", {{{"kind", "text"}, {"text", "tabs"}}}}}}},
      {"step", 3},
      {"attempt", "attempt-1"}};
  process::Command c;
  c.program = ::vireton::testing::driver_path("mission", "checkpoint_driver");
  c.args = {ws.path().string(), "777-1", payload.dump()};
  c.env = ::vireton::testing::with_sanitizer_options({});
  process::Child writer = process::Child::spawn(c);
  const UniqueFd out = writer.take_stdout();
  const auto line = read_line(out.get(), 20s);
  ASSERT_TRUE(line && line->starts_with("checkpointed ")) << "the writer never reported";
  // "checkpointed " is 13 characters long, so the rest of the line is the id. It is the "777-1"
  // passed in with "-1" added.
  const std::string id = line->substr(13);
  EXPECT_EQ(id, "777-1-1");

  // While the writer lives its mission is its own.
  const std::string held =
      failure([&] { acquire_execution_lock(open_mission(ws.path(), id)); });
  EXPECT_TRUE(held.starts_with(kLockHeld)) << held;
  writer.kill_group();
  // Besides reaping the writer, this proves that the kill ended it. A writer that had exited by
  // itself would have had time to clean up, and the test would no longer cover a crash.
  ASSERT_EQ(writer.wait().signal, SIGKILL) << "the writer ended before it was killed";

  // The resume: open, lock, open again, load.
  const Mission first = open_mission(ws.path(), id);
  std::optional<ExecutionLock> lock;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!lock && std::chrono::steady_clock::now() < deadline) {
    try {
      lock.emplace(acquire_execution_lock(first));
    } catch (const Error&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(lock) << "the lock was not released within 20 s of the writer's death";
  // `first` was opened before the lock was held, when another executor could still have appended.
  // The state read under the lock is the one to carry on from.
  Mission resumed = open_mission(ws.path(), id);
  EXPECT_EQ(load_conversation_checkpoint(resumed), payload);
  // The payload mentions no phase, so this value has to come from the stored mission.
  EXPECT_EQ(resumed.state.focus.phase, records::MissionPhase::baseline);

  // The resumed run carries on and checkpoints again.
  write_conversation_checkpoint(resumed, {{"step", 4}});
  // Loading through a fresh open shows that the new checkpoint reached the disk. Step 4 comes back
  // alone: a later checkpoint replaces the earlier payload and is not merged with it.
  EXPECT_EQ(load_conversation_checkpoint(open_mission(ws.path(), id)),
            nlohmann::json({{"step", 4}}));
}

// Thirty rounds share one growing journal. Each kills a driver while it appends, replays what is
// left, appends one event and replays again, so later rounds also build on what earlier kills left
// behind.
TEST(JournalCrash, KilledAppenderLeavesAValidChain) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  // The fixed seed repeats the delays from run to run; where in an append the kill lands still
  // depends on scheduling.
  std::mt19937 rng(20240301);
  // The last sequence known to be committed, carried from round to round as the lower bound for
  // the next replay.
  std::uint64_t seen = m.sequence;
  for (int round = 0; round < 30; ++round) {
    {
      // Taken before the driver starts; measured later, it could already include the first append
      // and the wait would look for a second one.
      const auto before = fsys::file_size(m.journal_path);
      process::Child driver = start_driver("append", ws.path());
      // The kill lands at a random moment after the driver's first append,
      // so every round tests a journal that moved, however slow the disk.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (fsys::file_size(m.journal_path) == before &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_GT(fsys::file_size(m.journal_path), before)
          << "round " << round << ": the driver appended nothing within 60 s";
      // Between 0 and 39999 microseconds, so just under 40 ms at most.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
      driver.kill_group();
      const process::ExitStatus status = driver.wait();
      ASSERT_EQ(status.signal, SIGKILL) << "round " << round << ": the driver ended early";
    }
    Mission opened;
    const std::string error = failure([&] { opened = testing::reopen(m); });
    ASSERT_EQ(error, "") << "round " << round;
    // Equality is allowed, because the file may have grown by just part of a line when the kill
    // came.
    ASSERT_GE(opened.sequence, seen) << "round " << round << ": committed events were lost";
    // Appending after the crash is tested as well as reading: were a torn tail still in the file,
    // this line would be joined to it and the next replay would fail.
    append_journal_event(opened, knowledge("survivor", fmt::format("round {}", round)));
    Mission again = testing::reopen(opened);
    ASSERT_EQ(again.sequence, opened.sequence) << "round " << round;
    ASSERT_EQ(again.state, opened.state) << "round " << round;
    seen = again.sequence;
  }
  // More than 31 means at least 32, the first multiple of 32, where the property test finds its
  // first snapshot.
  EXPECT_GT(seen, 31u) << "the driver should have reached at least one snapshot";
}

// ".vireton" and "missions" may have been made by another writer (the
// trace, the episodes memory, a run stopped before it synced them): a new
// mission's store syncs each into its parent anyway, before the journal's
// first line. The calls of a real process, recorded with strace, show it.
TEST(MissionFolders, FoldersOthersMadeAreSyncedBeforeTheFirstEvent) {
  TempDir ws;
  // Traced descriptor paths are compared as text below, so the root must have its symlinks
  // resolved first.
  const fsys::path root = fsys::canonical(ws.path());
  // Made here so that the driver finds both folders in place and cannot owe their syncs to having
  // created them.
  fsys::create_directories(root / ".vireton" / "missions");
  ws.write(".vireton/.gitignore", "*\n");
  process::Command c;
  c.program = ::vireton::testing::driver_path("mission", "begin_driver");
  c.args = {root.string(), "run"};
  c.timeout = 60s;
  // Positions in `calls` count just the system calls named in this filter.
  const std::optional<vireton::testing::SyscallTrace> run =
      vireton::testing::run_traced(c, "mkdir,mkdirat,fsync,fdatasync,write");
  if (!run) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  ASSERT_EQ(run->outcome.exit_code, 0) << run->outcome.err;
  ASSERT_EQ(run->outcome.out, "begun run-1\n");

  const std::vector<vireton::testing::Syscall>& calls = run->calls;
  const fsys::path mission = root / ".vireton" / "missions" / "run-1";
  // The boundary for all the checks below is the first write to the journal file. Without such a
  // write the index would not lie below calls.size(), and the assertion stops the test.
  const std::size_t first_event = vireton::testing::first_call(calls, [&](const auto& call) {
    return call.name == "write" && call.descriptor_path() == (mission / "journal.jsonl").string();
  });
  ASSERT_LT(first_event, calls.size());
  EXPECT_EQ(vireton::testing::made_and_synced_before(calls, mission.string(), first_event), "");
  // Syncing a folder makes the names in it durable: root holds the entry for .vireton, .vireton
  // the one for missions, and missions the one for run-1.
  for (const fsys::path& folder : {root, root / ".vireton", root / ".vireton" / "missions"}) {
    EXPECT_LT(vireton::testing::first_call(calls,
                                           [&](const auto& call) {
                                             // A failed fsync does not count. A folder without a
                                             // successful one fails the comparison just as a late
                                             // one does.
                                             return call.name == "fsync" && call.succeeded() &&
                                                    call.descriptor_path() == folder.string();
                                           }),
              first_event)
        << folder << " was not synced before the first event";
  }
}

}  // namespace
}  // namespace vireton::mission
