#include "vireton/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/exit_holder.h"
#include "support/log_capture.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/cancel.h"
#include "vireton/base/fs.h"
#include "vireton/base/process_tree.h"

namespace vireton::process {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vireton::testing::eventually;
using vireton::testing::ExitHolder;
using vireton::testing::grandchild_pids;
using vireton::testing::LogCapture;
using vireton::testing::own_children;
using vireton::testing::probe_path;
using vireton::testing::reaped;
using vireton::testing::running;
using vireton::testing::TempDir;

Command probe(std::vector<std::string> args) {
  Command c;
  c.program = probe_path();
  c.args = std::move(args);
  // A safety net only; the tests that need a deadline set a short one.
  c.timeout = 20s;
  return c;
}

// For Child, which takes no time-out.
Command child_probe(std::vector<std::string> args) {
  Command c;
  c.program = probe_path();
  c.args = std::move(args);
  return c;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read_retry(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char ch : text) {
    if (ch == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The pid printed by the probe's "grandchild" action.
pid_t grandchild_pid(const std::string& out) {
  auto at = out.find("grandchild ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(out.substr(at + 11)));
}

pid_t parent_in_proc(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

// SIGKILL takes effect asynchronously; allow it a moment.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Process, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("VIRETON_TEST_MUST_NOT_LEAK", "secret", 1);
  Command c = probe({"env"});
  c.env = {{"B", "2"}, {"A", "one two"}, {"EMPTY", ""}, {"EQ", "x=y"}};
  Outcome o = run(c);
  ::unsetenv("VIRETON_TEST_MUST_NOT_LEAK");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_THAT(split(o.out, '\0'), ElementsAre("B=2", "A=one two", "EMPTY=", "EQ=x=y"));

  c.env.clear();
  EXPECT_EQ(run(c).out, "");
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  Command c = probe({"args", "two words", "", "$HOME", "*", "'q'", "-x", "\xff\xfe"});
  Outcome o = run(c);
  EXPECT_THAT(split(o.out, '\0'),
              ElementsAre(probe_path(), "args", "two words", "", "$HOME", "*", "'q'", "-x",
                          "\xff\xfe"));
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  // Descriptors this process holds without close-on-exec.
  int plain = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(plain, 0);
  for (bool with_stdin : {false, true}) {
    SCOPED_TRACE(with_stdin);
    Command c = probe({"fds"});
    if (with_stdin) c.stdin_data = "input";
    Outcome o = run(c);
    EXPECT_EQ(o.out, "0 1 2\n");
  }
  // From a Child as well.
  Child child = Child::spawn(child_probe({"fds"}));
  UniqueFd out = child.take_stdout();
  EXPECT_EQ(read_all(out.get()), "0 1 2\n");
  EXPECT_EQ(child.wait().exit_code, 0);
  ::close(plain);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Process, SignalMaskAndDispositionsAreReset) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGINT);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_term {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term), 0);

  Outcome o = run(probe({"signals"}));

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(o.out, "blocked=\nignored=\n");
}

TEST(Process, ExitCodesAndSignalDeathsAreMapped) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::optional<int> sig;
  };
  const Case cases[] = {
      {{}, 0, std::nullopt},
      {{"exit", "3"}, 3, std::nullopt},
      {{"exit", "255"}, 255, std::nullopt},
      {{"raise", "15"}, std::nullopt, SIGTERM},
      {{"raise", "9"}, std::nullopt, SIGKILL},
      {{"raise", "6"}, std::nullopt, SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = run(probe(c.args));
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_EQ(o.signal, c.sig);
    EXPECT_FALSE(o.timed_out);
    EXPECT_FALSE(o.cancelled);
  }
}

TEST(Process, CapturesBothStreamsAndFeedsStdin) {
  Command c = probe({"print", "to out", "eprint", "to err", "echo-stdin"});
  c.stdin_data = "fed\n";
  Outcome o = run(c);
  EXPECT_EQ(o.out, "to out\nfed\n");
  EXPECT_EQ(o.err, "to err\n");
  EXPECT_EQ(o.exit_code, 0);

  // Without stdin data the child reads an empty /dev/null.
  Outcome none = run(probe({"echo-stdin", "print", "done"}));
  EXPECT_EQ(none.out, "done\n");
}

TEST(Process, LargeStdinAndOutputFlowTogether) {
  // Far more than a pipe holds in either direction: writing all input
  // before reading any output would deadlock.
  std::string input(8 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  Command c = probe({"echo-stdin"});
  c.stdin_data = input;
  Outcome o = run(c);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_TRUE(o.out == input);
}

TEST(Process, ChildThatIgnoresStdinDoesNotHurtTheParent) {
  // The child exits without reading: the parent's writes fail with EPIPE,
  // which must neither kill this process with SIGPIPE nor hang the run.
  Command c = probe({"exit", "0"});
  c.stdin_data = std::string(4 << 20, 'x');
  Outcome o = run(c);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_FALSE(o.timed_out);
}

TEST(Process, HundredMegabytesOnBothStreamsDrainWithoutDeadlock) {
  const size_t total = 100u << 20;
  const size_t cap = 1u << 20;
  Command c = probe({"flood", std::to_string(total), std::to_string(total), "print", "after"});
  c.capture_limit = cap;
  Outcome o = run(c);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0);
  ASSERT_EQ(o.out.size(), cap);
  ASSERT_EQ(o.err.size(), cap);
  EXPECT_TRUE(o.out_truncated);
  EXPECT_TRUE(o.err_truncated);
  for (size_t i : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, cap - 1}) {
    EXPECT_EQ(o.out[i], static_cast<char>('0' + i % 10)) << i;
    EXPECT_EQ(o.err[i], static_cast<char>('a' + i % 26)) << i;
  }
}

TEST(Process, TruncationMarksOnlyOutputBeyondTheCap) {
  struct Case {
    size_t bytes;
    bool truncated;
  };
  for (const Case& k : {Case{999, false}, Case{1000, false}, Case{1001, true}, Case{0, false}}) {
    SCOPED_TRACE(k.bytes);
    Command c = probe({"flood", std::to_string(k.bytes), std::to_string(k.bytes)});
    c.capture_limit = 1000;
    Outcome o = run(c);
    EXPECT_EQ(o.out.size(), std::min<size_t>(k.bytes, 1000));
    EXPECT_EQ(o.err.size(), std::min<size_t>(k.bytes, 1000));
    EXPECT_EQ(o.out_truncated, k.truncated);
    EXPECT_EQ(o.err_truncated, k.truncated);
  }
}

// A stream with a reader is handed over as it arrives, past any capture
// limit, and is not captured; a reader that throws gets nothing more, its
// stream reads as truncated, and the child still runs to its end.
TEST(Process, AReaderTakesAStreamInPlaceOfItsCapture) {
  struct Counting : OutputReader {
    size_t bytes = 0;
    size_t calls = 0;
    size_t flood = 0;  // the probe's bytes, each '0' + its place % 10
    bool in_order = true;
    bool throws = false;
    void take(std::string_view chunk) override {
      for (size_t i = 0; i < chunk.size() && bytes + i < flood; ++i) {
        in_order = in_order && chunk[i] == static_cast<char>('0' + (bytes + i) % 10);
      }
      bytes += chunk.size();
      ++calls;
      if (throws) throw std::runtime_error("full");
    }
  };
  const size_t total = 10u << 20;
  Counting reader;
  reader.flood = total;
  Command c = probe({"flood", std::to_string(total), "3000", "print", "after"});
  c.capture_limit = 1000;
  c.stdout_reader = &reader;
  Outcome o = run(c);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(reader.bytes, total + std::string_view("after\n").size());
  EXPECT_TRUE(reader.in_order);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(o.out_truncated);
  EXPECT_EQ(o.err.size(), 1000u);
  EXPECT_TRUE(o.err_truncated);

  Counting failing;
  failing.throws = true;
  c.stdout_reader = nullptr;
  c.stderr_reader = &failing;
  o = run(c);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(failing.calls, 1u);
  EXPECT_TRUE(o.err_truncated);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.size(), 1000u);
}

TEST(Process, DeadlineKillsTheWholeGroupIncludingAGrandchild) {
  // The grandchild keeps the output pipes open and the child ignores
  // SIGTERM: only a SIGKILL to the group ends this run.
  Command c = probe({"ignore-term", "grandchild", "-", "30000", "print", "started", "sleep", "30000"});
  // A loaded machine (or a sanitizer build) may not start both processes
  // before the deadline: then again, with twice the time.
  Outcome o;
  for (c.timeout = 1000ms;; *c.timeout *= 2) {
    o = run(c);
    if (o.out.find("started\n") != std::string::npos || *c.timeout >= 64s) break;
  }
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_FALSE(o.exit_code.has_value());
  EXPECT_THAT(o.out, HasSubstr("started\n"));
  EXPECT_LT(o.elapsed, *c.timeout + 4s);
  pid_t grandchild = grandchild_pid(o.out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Process, DescendantHoldingThePipesMakesTheRunTimeOut) {
  // The child itself exits at once; its grandchild keeps stdout open.
  Command c = probe({"grandchild", "-", "30000", "exit", "4"});
  // Time enough for the child's own exit to be seen first, on a loaded
  // machine and in a sanitizer build (whose exit runs a leak check).
  c.timeout = 3000ms;
  Outcome o = run(c);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit_code, 4);
  pid_t grandchild = grandchild_pid(o.out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Process, LeftoversOfANormalRunAreKilled) {
  Command c = probe({"grandchild", "detach", "30000", "exit", "0"});
  Outcome o = run(c);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0);
  pid_t grandchild = grandchild_pid(o.out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Process, DescendantsThatLeftTheGroupAreEndedAndReaped) {
  struct Case {
    std::vector<std::string> args;
    bool timed_out;
    size_t grandchildren;
  };
  const Case cases[] = {
      // Left behind by a program that ended normally: one in the group, one
      // in a session of its own.
      {{"grandchild", "detach", "30000", "grandchild", "setsid,detach", "30000", "exit", "0"}, false,
       2},
      // A program that ended but whose setsid descendant holds the pipes.
      {{"grandchild", "setsid", "30000", "exit", "0"}, true, 1},
      // Killed at the deadline together with the program.
      {{"grandchild", "setsid,detach", "30000", "sleep", "30000"}, true, 1},
  };
  for (const Case& k : cases) {
    Command c = probe(k.args);
    // From another thread than the main one, which adopts the orphans.
    Outcome o;
    if (k.timed_out) {
      // A loaded machine (or a sanitizer build) may not start the
      // grandchildren before the deadline: then again, with twice the time.
      for (c.timeout = 1000ms;; *c.timeout *= 2) {
        std::thread([&] { o = run(c); }).join();
        if (grandchild_pids(o.out).size() == k.grandchildren || *c.timeout >= 64s) break;
      }
    } else {
      // It ends on its own: the deadline is only the probe's safety net.
      std::thread([&] { o = run(c); }).join();
    }
    EXPECT_EQ(o.timed_out, k.timed_out);
    const std::vector<pid_t> pids = grandchild_pids(o.out);
    EXPECT_EQ(pids.size(), k.grandchildren) << o.out;
    // Reaped by the time run() returns: no waiting, and no zombies left.
    for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
    EXPECT_THAT(own_children(), ::testing::IsEmpty());
  }
}

TEST(Process, OverlappingRunsEndOnlyTheirOwnDescendants) {
  // Run B's worker is a grandchild in a session of its own whose parent
  // exits at once; it holds B's output open and reports when it wakes.
  TempDir dir;
  const auto started = dir.path() / "started";
  Outcome b;
  std::atomic<bool> b_done{false};
  std::thread run_b([&] {
    Command c = probe({"grandchild", "setsid,report", "1500", "touch", started.string(), "exit", "0"});
    b = run(c);
    b_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << "run B did not start its worker within 10 s";
  // Other runs start and end meanwhile; their clean-up must leave B's
  // worker alone.
  while (!b_done && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(run(probe({"exit", "0"})).exit_code, 0);
  }
  run_b.join();
  EXPECT_FALSE(b.timed_out);
  EXPECT_EQ(b.exit_code, 0);
  const std::vector<pid_t> workers = grandchild_pids(b.out);
  ASSERT_EQ(workers.size(), 1u) << b.out;
  EXPECT_THAT(b.out, HasSubstr("woke " + std::to_string(workers[0]) + "\n"));
  EXPECT_TRUE(reaped(workers[0]));
  EXPECT_THAT(own_children(), ::testing::IsEmpty());
}

// A program that starts a daemon in a session of its own and then kills
// its keeper: the daemon still ends with the job, whether or not it holds
// the job's streams open, and is reaped by the time the job is over.
TEST(Process, ADaemonWhoseProgramKilledItsKeeperEndsWithTheJob) {
  for (const char* flags : {"setsid", "setsid,detach"}) {
    SCOPED_TRACE(flags);
    const std::vector<std::string> args = {"grandchild", flags,   "30000",
                                           "kill-parent", "sleep", "30000"};
    Outcome o = run(probe(args));
    EXPECT_FALSE(o.timed_out);
    const std::vector<pid_t> daemons = grandchild_pids(o.out);
    ASSERT_EQ(daemons.size(), 1u) << o.out;
    EXPECT_TRUE(reaped(daemons[0])) << "run: the daemon outlived its job";

    Child child = Child::spawn(child_probe(args));
    UniqueFd out = child.take_stdout();
    std::string line;
    char ch;
    while (read_retry(out.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const pid_t daemon = grandchild_pid(line);
    ASSERT_GT(daemon, 0) << line;
    child.wait();
    EXPECT_TRUE(reaped(daemon)) << "Child: the daemon outlived its job";
    EXPECT_THAT(own_children(), ::testing::IsEmpty());
  }
}

// The job's program starts a middle process that this test holds at its
// exit, and the middle one a writer in a session of its own. However the
// job ends, the writer (which only the walk down the tree finds: its parent
// cannot be ended and it left the job's group) ends with it, and the middle
// one is named as a survivor, in the outcome and in a warning.
TEST(ProcessTree, WhatAProcessHeldAtItsExitStartedEndsAndItIsNamed) {
  enum class Way { run_cancelled, child_killed, keeper_killed_by_the_program };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {{"run() cancelled", Way::run_cancelled},
                        {"a Child killed", Way::child_killed},
                        {"a keeper killed by its program", Way::keeper_killed_by_the_program}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string go = (dir.path() / "go").string();
    std::vector<std::string> args = {"tree", dir.path().string()};
    if (c.way == Way::keeper_killed_by_the_program) {
      args.insert(args.end(), {"wait-file", go, "kill-parent"});
    }
    args.insert(args.end(), {"sleep", "30000"});
    LogCapture logs;
    ExitHolder holder;
    CancelToken token;
    Outcome outcome;
    std::optional<Child> child;
    std::thread runner;
    if (c.way == Way::child_killed) {
      child.emplace(Child::spawn(child_probe(args)));
    } else {
      runner = std::thread([&] { outcome = run(probe(args), &token); });
    }

    // Not an ASSERT: the job must still be ended below, whatever happened.
    const bool named =
        eventually([&] { return std::filesystem::exists(dir.path() / "pids"); });
    EXPECT_TRUE(named) << "the probe never named its processes";
    pid_t middle = -1;
    pid_t writer = -1;
    if (named) std::istringstream(dir.read("pids")) >> middle >> writer;
    const bool held = named && holder.hold(middle);
    if (named) {
      EXPECT_TRUE(held) << "tracing refused: " << std::strerror(errno);
      // The writer opened its log before the middle one named it.
      EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(dir.path() / "log") > 0; }));
    }
    switch (c.way) {
      case Way::run_cancelled:
        token.cancel();
        break;
      case Way::child_killed:
        child->kill_group();
        child->wait();
        break;
      case Way::keeper_killed_by_the_program:
        dir.write("go", "");
        break;
    }
    if (runner.joinable()) runner.join();

    EXPECT_FALSE(running(writer)) << "the writer outlived its job";
    if (held) {
      const std::string survivor = std::to_string(middle) + " (vireton_probe)";
      if (c.way != Way::child_killed) {
        EXPECT_EQ(describe(outcome.survivors), survivor);
      }
      std::string warned;
      for (const std::string& line : logs.lines()) {
        if (line.find("could not be ended") != std::string::npos) warned += line;
      }
      EXPECT_THAT(warned, HasSubstr(survivor));
    }

    // Released, the middle one ends; whoever holds what is left (its keeper,
    // which stayed, or this process, which a run's end then cleans) reaps it.
    holder.release();
    EXPECT_EQ(run(probe({"exit", "0"})).exit_code, 0);
    child.reset();
    EXPECT_TRUE(eventually([] { return own_children().empty(); }));
    if (named) {
      EXPECT_TRUE(reaped(middle));
      EXPECT_TRUE(reaped(writer));
      if (running(writer)) ::kill(writer, SIGKILL);
    }
  }
}

// A process whose main thread has ended while another thread lives on,
// which /proc shows as a zombie, is alive. However its job ends (its
// program leaves it behind, or kills its keeper so that it comes to this
// process as a stray), it ends with the job, and so does the child its live
// thread started; held at its exit, so that it cannot end, it is named.
TEST(ProcessTree, AProcessWhoseMainThreadEndedEndsWithItsJobOrIsNamed) {
  struct Case {
    const char* name;
    bool keeper_killed;
    bool held;
  };
  const Case cases[] = {{"left by its program", false, false},
                        {"a stray", true, false},
                        {"left by its program, held at its exit", false, true},
                        {"a stray, held at its exit", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"leader-exit", dir.path().string(), "wait-file",
                                     (dir.path() / "go").string()};
    if (c.keeper_killed) {
      args.insert(args.end(), {"kill-parent", "sleep", "30000"});
    } else {
      args.insert(args.end(), {"exit", "0"});
    }
    LogCapture logs;
    ExitHolder holder;
    Outcome outcome;
    std::thread runner([&] { outcome = run(probe(args)); });

    // Not an ASSERT: the job must still be ended below, whatever happened.
    const bool started = eventually([&] { return std::filesystem::exists(dir.path() / "pids"); });
    EXPECT_TRUE(started) << "the probe never named its processes";
    pid_t process = -1;
    pid_t thread = -1;
    pid_t child = -1;
    if (started) std::istringstream(dir.read("pids")) >> process >> thread >> child;
    bool held = false;
    if (c.held && started) {
      held = holder.hold(thread);
      EXPECT_TRUE(held) << "tracing refused: " << std::strerror(errno);
    }
    dir.write("go", "");
    runner.join();

    EXPECT_FALSE(running(child)) << "the live thread's child outlived its job";
    const std::string survivor = std::to_string(process) + " (vireton_probe)";
    if (held) {
      EXPECT_EQ(describe(outcome.survivors), survivor);
      std::string warned;
      for (const std::string& line : logs.lines()) {
        if (line.find("could not be ended") != std::string::npos) warned += line;
      }
      EXPECT_THAT(warned, HasSubstr(survivor));
    } else if (started) {
      EXPECT_THAT(outcome.survivors, ::testing::IsEmpty());
      EXPECT_TRUE(reaped(process)) << "the process outlived its job";
      EXPECT_TRUE(reaped(child));
      EXPECT_THAT(own_children(), ::testing::IsEmpty());
    }

    // Released, the held one ends; whoever holds what is left (its keeper,
    // which stayed, or this process, which a job's end then reaps) reaps it.
    holder.release();
    EXPECT_EQ(run(probe({"exit", "0"})).exit_code, 0);
    EXPECT_TRUE(eventually([] { return own_children().empty(); }));
    if (started) {
      EXPECT_TRUE(reaped(process));
      EXPECT_TRUE(reaped(child));
      for (const pid_t pid : {process, child}) {
        if (running(pid)) ::kill(pid, SIGKILL);
      }
    }
  }
}

// Forks as many children as its second argument says, each waiting, and
// names them in the file "pids" of the folder its first argument names.
constexpr const char* kWaitingChildren = R"py(import os, signal, sys

folder, count = sys.argv[1], int(sys.argv[2])
children = []
for _ in range(count):
    child = os.fork()
    if child == 0:
        signal.pause()
        os._exit(0)
    children.append(child)
with open(os.path.join(folder, "pids.part"), "w") as f:
    f.write(" ".join(map(str, children)))
os.rename(os.path.join(folder, "pids.part"), os.path.join(folder, "pids"))
signal.pause()
)py";

// Killed processes that the kernel is still ending once the grace period
// has passed (here held at their exit and let go one at a time, each well
// within the grace period of the one before, as a loaded machine ends
// them) are waited for: none is named as a survivor, and all have ended
// when the run returns.
TEST(ProcessTree, KilledProcessesThatKeepEndingAreWaitedForNotNamed) {
  constexpr int kChildren = 24;
  TempDir dir;
  Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-I", "-c", kWaitingChildren, dir.path().string(), std::to_string(kChildren)};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = 60s;
  LogCapture logs;
  CancelToken token;
  Outcome outcome;
  std::thread runner([&] { outcome = run(command, &token); });
  // Not an ASSERT: the job must still be ended below, whatever happened.
  const bool started = eventually([&] { return std::filesystem::exists(dir.path() / "pids"); });
  EXPECT_TRUE(started) << "the children were never named";
  std::vector<pid_t> children;
  if (started) {
    std::istringstream named(dir.read("pids"));
    for (pid_t pid = 0; named >> pid;) children.push_back(pid);
  }
  EXPECT_EQ(children.size(), static_cast<std::size_t>(kChildren));
  // A holder each, so that each can be let go alone.
  std::vector<std::unique_ptr<ExitHolder>> holders;
  for (const pid_t child : children) {
    holders.push_back(std::make_unique<ExitHolder>());
    EXPECT_TRUE(holders.back()->hold(child)) << "tracing refused: " << std::strerror(errno);
  }
  token.cancel();
  for (const auto& holder : holders) {
    std::this_thread::sleep_for(kKillGrace / 10);
    holder->release();
  }
  runner.join();

  EXPECT_TRUE(outcome.cancelled);
  EXPECT_THAT(outcome.survivors, ::testing::IsEmpty()) << describe(outcome.survivors);
  for (const std::string& line : logs.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("could not be ended")));
  }
  for (const pid_t child : children) {
    EXPECT_TRUE(reaped(child)) << child;
    if (running(child)) ::kill(child, SIGKILL);
  }
}

// A program started as `helper & exec program` has children before its
// first job, which are no job's: neither they nor what comes to it from
// them before a job's keeper is killed is taken for that job's stray,
// whose daemon still ends with it.
TEST(Process, ChildrenTheProgramHadBeforeItsFirstJobAreNoStrays) {
  TempDir dir;
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c",
            "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > \"$3/inherited\"\n"
            "(while [ ! -e \"$3/go\" ]; do sleep 0.01; done\n"
            " sleep 600 & echo $! > \"$3/orphan.tmp\" && mv \"$3/orphan.tmp\" \"$3/orphan\")"
            " </dev/null >/dev/null 2>&1 &\n"
            "exec \"$1\" \"$2\" \"$3\"\n",
            "sh", vireton::testing::driver_path("base", "inherited_driver"), probe_path(),
            dir.path().string()};
  c.env = vireton::testing::with_sanitizer_options({{"PATH", "/usr/bin:/bin"}});
  c.timeout = 120s;
  const Outcome o = run(c);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "inherited running\norphan running\ndaemon reaped\n");
}

// Each job has a session of its own, so it has no controlling terminal to
// open, read or push input into (TIOCSTI), even on the terminal's streams:
// asked in a stand-in for the program whose controlling terminal and
// standard input are a pseudo-terminal of its own.
TEST(Process, AJobHasASessionOfItsOwnWithoutTheTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  Command c;
  c.program = vireton::testing::driver_path("base", "terminal_jobs_driver");
  c.args = {::ptsname(master), probe_path()};
  c.env = vireton::testing::with_sanitizer_options({});
  c.timeout = 60s;
  const Outcome o = run(c);
  ::close(master);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "leader no-tty\nleader no-tty\nleader no-tty\n");
}

TEST(Process, ChildThatClosesItsOutputsIsStillBoundByTheDeadline) {
  Command c = probe({"close-stdio", "sleep", "30000"});
  c.timeout = 200ms;
  Outcome o = run(c);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_LT(o.elapsed, 5s);
}

TEST(Process, CancellationKillsTheRun) {
  CancelToken token;
  TempDir dir;
  const auto started = dir.path() / "started";
  Command c = probe({"ignore-term", "grandchild", "-", "30000", "touch", started.string(),
                     "sleep", "30000"});
  c.timeout.reset();
  // Cancel only once the grandchild exists, however loaded the machine is.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    token.cancel();
  });
  Outcome o = run(c, &token);
  canceller.join();
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_LT(o.elapsed, 5s);
  pid_t grandchild = grandchild_pid(o.out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Process, AlreadyCancelledTokenStartsNothing) {
  CancelToken token;
  token.cancel();
  TempDir dir;
  auto marker = dir.path() / "ran";
  Command c = probe({"print", "x"});
  c.program = "/bin/touch";
  c.args = {marker.string()};
  Outcome o = run(c, &token);
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.exit_code.has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, WorkingDirectoryIsApplied) {
  TempDir dir;
  Command c = probe({"cwd"});
  c.cwd = dir.path();
  EXPECT_EQ(run(c).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailuresNameTheProgramAndTheReason) {
  TempDir dir;
  auto not_exec = dir.write("plain.txt", "not a program");
  struct Case {
    std::string name;
    Command command;
    std::string text;
  };
  auto with = [](std::string program, Environment env, std::filesystem::path cwd = {}) {
    Command c;
    c.program = std::move(program);
    c.env = std::move(env);
    c.cwd = std::move(cwd);
    return c;
  };
  const Case cases[] = {
      {"bare name not on PATH", with("vireton-no-such-program", {{"PATH", "/usr/bin:/bin"}}),
       "spawning vireton-no-such-program: program not found in the folders of PATH"},
      {"no PATH at all", with("true", {}), "spawning true: program not found: the environment has no PATH"},
      {"missing path", with("/no/such/program", {}), "spawning /no/such/program: No such file or directory"},
      {"not executable", with(not_exec.string(), {}), "spawning " + not_exec.string() + ": Permission denied"},
      {"missing working directory", with(probe_path(), {}, dir.path() / "gone"),
       std::string("spawning ") + probe_path() + ": changing directory to " +
           (dir.path() / "gone").string() + ": No such file or directory"},
      {"duplicate variable", with(probe_path(), {{"A", "1"}, {"A", "2"}}),
       std::string("spawning ") + probe_path() + ": environment variable A is given twice"},
      {"bad variable name", with(probe_path(), {{"A=B", "1"}}),
       std::string("spawning ") + probe_path() + ": invalid environment variable name \"A=B\""},
      {"empty program", with("", {}), "spawning: the program name is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.command);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.alternate(), c.text);
    }
  }
  Command nul = probe({std::string("a\0b", 3)});
  EXPECT_THROW(run(nul), Error);
}

TEST(Process, BareNamesUseOnlyAbsolutePathEntries) {
  TempDir dir;
  auto tool = dir.path() / "vireton-probe-link";
  std::filesystem::create_symlink(probe_path(), tool);
  Command c;
  c.program = "vireton-probe-link";
  c.args = {"print", "found"};

  c.env = {{"PATH", "/nonexistent::" + dir.path().string()}};
  EXPECT_EQ(resolve_program(c), tool.string());
  EXPECT_EQ(run(c).out, "found\n");

  // The same folder named relative to the current directory is skipped.
  auto relative = std::filesystem::relative(dir.path(), std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative());
  ASSERT_TRUE(std::filesystem::exists(relative / "vireton-probe-link"));
  c.env = {{"PATH", relative.string()}};
  EXPECT_THROW(run(c), Error);
  c.env = {{"PATH", ""}};
  EXPECT_THROW(run(c), Error);
}

TEST(Process, ConcurrentRunsKeepTheirOwnStreams) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string word = "t" + std::to_string(t) + "i" + std::to_string(i);
        Command c = probe({"print", word, "fds"});
        Outcome o = run(c);
        if (o.exit_code == 0 && o.out == word + "\n0 1 2\n") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(Child, TalksOverPipesAndReportsItsExit) {
  Child child = Child::spawn(child_probe({"eprint", "ready", "echo-stdin", "exit", "7"}));
  EXPECT_GT(child.pid(), 0);
  UniqueFd in = child.take_stdin();
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  EXPECT_FALSE(child.take_stdin().valid());
  write_all(in.get(), "{\"jsonrpc\":\"2.0\"}\n");
  in.reset();
  EXPECT_EQ(read_all(out.get()), "{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(read_all(err.get()), "ready\n");
  ExitStatus status = child.wait();
  EXPECT_EQ(status.exit_code, 7);
  EXPECT_FALSE(status.signal.has_value());
  ASSERT_TRUE(child.try_wait().has_value());
  EXPECT_EQ(child.try_wait()->exit_code, 7);
}

TEST(Child, KillGroupEndsChildAndDescendants) {
  Child child = Child::spawn(child_probe({"ignore-term", "grandchild", "detach", "30000", "sleep", "30000"}));
  UniqueFd out = child.take_stdout();
  std::string line;
  char ch;
  while (read_retry(out.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  pid_t grandchild = grandchild_pid(line);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(child.try_wait().has_value());
  child.kill_group();
  ExitStatus status = child.wait();
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(ends_soon(grandchild));
}

// A child told to end just as it ends on its own ends once, whichever
// comes first, and is reaped; the thread that waits for it and the one
// that ends it share what they touch only under the child's lock.
TEST(Child, KilledAsItEndsOnItsOwnItEndsOnceAndIsReaped) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    Child child = Child::spawn(child_probe({"exit", "0"}));
    const pid_t pid = child.pid();
    while (!child.try_wait()) child.kill_group();
    const ExitStatus status = child.wait();
    EXPECT_TRUE(status.exit_code == 0 || status.signal == SIGKILL);
    EXPECT_TRUE(reaped(pid));
  }
  EXPECT_THAT(own_children(), ::testing::IsEmpty());
}

TEST(Child, DestructorKillsAndReaps) {
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    Child child = Child::spawn(child_probe({"grandchild", "-", "30000", "sleep", "30000"}));
    pid = child.pid();
    UniqueFd out = child.take_stdout();
    std::string line;
    char ch;
    while (read_retry(out.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    grandchild = grandchild_pid(line);
  }
  // Reaped, not merely killed: the pid no longer exists at all.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Child, OrphansStayWithTheirLiveChildAndEndWithIt) {
  // The subshell starts a sleeper in a session of its own and exits, so the
  // sleeper is orphaned while the shell still runs.
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c",
            "(/usr/bin/setsid /usr/bin/sleep 30 </dev/null >/dev/null 2>&1 & echo $!); "
            "/usr/bin/sleep 30"};
  Child child = Child::spawn(c);
  UniqueFd out = child.take_stdout();
  std::string line;
  char ch;
  while (read_retry(out.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  const auto orphan = static_cast<pid_t>(std::stol(line));
  for (int i = 0; i < 200 && parent_in_proc(orphan) != child.pid(); ++i) std::this_thread::sleep_for(5ms);
  // Adopted by the shell, not by this process...
  ASSERT_EQ(parent_in_proc(orphan), child.pid()) << "after 1 s the orphan's parent is still not the shell";

  // ...so a run that ends meanwhile does not take it for a leftover of its own.
  Outcome o = run(probe({"exit", "0"}));
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(running(orphan));

  child.kill_group();
  child.wait();
  EXPECT_TRUE(reaped(orphan));
  EXPECT_THAT(own_children(), ::testing::IsEmpty());
}

TEST(Child, AMovedFromChildIsEmptyNotBroken) {
  Child child = Child::spawn(child_probe({"sleep", "30000"}));
  const pid_t pid = child.pid();
  Child moved = std::move(child);
  EXPECT_EQ(moved.pid(), pid);
  // NOLINTBEGIN(bugprone-use-after-move): what a moved-from Child does is the point.
  EXPECT_EQ(child.pid(), -1);
  child.kill_group();
  EXPECT_FALSE(child.try_wait().has_value());
  EXPECT_THROW(child.wait(), Error);
  // NOLINTEND(bugprone-use-after-move)
  moved.kill_group();
  EXPECT_EQ(moved.wait().signal, SIGKILL);
}

TEST(Child, SurvivesTheThreadThatSpawnedIt) {
  // The parent-death signal follows the forking thread; the child must
  // outlive a short-lived thread that asked for it.
  std::optional<Child> child;
  std::thread([&] { child.emplace(Child::spawn(child_probe({"echo-stdin"}))); }).join();
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(child->try_wait().has_value());
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  write_all(in.get(), "still here\n");
  in.reset();
  EXPECT_EQ(read_all(out.get()), "still here\n");
  EXPECT_EQ(child->wait().exit_code, 0);
}

TEST(Child, SpawnErrorsAndRefusedOptions) {
  Command missing;
  missing.program = "/no/such/server";
  EXPECT_THROW(Child::spawn(missing), Error);
  Command with_stdin = child_probe({});
  with_stdin.stdin_data = "x";
  EXPECT_THROW(Child::spawn(with_stdin), Error);
  Command with_timeout = child_probe({});
  with_timeout.timeout = 1s;
  EXPECT_THROW(Child::spawn(with_timeout), Error);
}

TEST(Child, LockDescriptorsDoNotReachChildren) {
  TempDir dir;
  auto path = dir.path() / "held.lock";
  std::optional<fs::FileLock> lock = fs::FileLock::try_lock(path);
  ASSERT_TRUE(lock.has_value());
  Child child = Child::spawn(child_probe({"sleep", "30000"}));
  lock.reset();
  // Were the lock's descriptor inherited, the sleeping child would hold it.
  EXPECT_TRUE(fs::FileLock::try_lock(path).has_value());
}

TEST(CancelToken, WakesWaitersAndPollers) {
  CancelToken token;
  EXPECT_FALSE(token.cancelled());
  EXPECT_FALSE(token.wait_for(1ms));
  int fd = token.wake_fd();
  std::thread([&] { token.cancel(); }).join();
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(token.wait_for(0ms));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  token.cancel();  // idempotent

  CancelToken early;
  early.cancel();
  pollfd q{early.wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);
}

}  // namespace
}  // namespace vireton::process
