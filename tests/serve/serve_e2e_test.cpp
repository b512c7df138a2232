// `vireton serve` driven end to end as a user interface drives it: command
// lines on its standard input, event lines read back from its standard
// output, against the loopback Anthropic stand-in and the calc project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"

namespace vireton::serve {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vireton::testing;

using Repo = CalcRepo;

// Builds the command both drivers start. The workspace option goes before the "serve" word, while
// a test's extra flags go after it, so "--dry-run" in `extra` gives `--workspace DIR serve
// --dry-run`.
process::Command serve_command(const Repo& repo, const FakeHttpServer& server,
                               const std::vector<std::string>& extra) {
  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = {"--workspace", repo.dir.path().string(), "serve"};
  command.args.insert(command.args.end(), extra.begin(), extra.end());
  // The environment is spelled out here: HOME is the temporary repository, so files kept under the
  // home directory land there, and the base URL points at the test's own server.
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", repo.dir.path().string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", server.url()}};
  command.env = with_sanitizer_options(std::move(command.env));
  return command;
}

// Standard output split into serve events and trace lines (which alone
// carry "schema_version").
struct Lines {
  std::vector<json> events;
  std::vector<json> trace;
  // Every serve event's name, in order.
  std::vector<std::string> names() const {
    // `at` throws when a line has no "event" key, so an output line of an unexpected shape fails
    // the test rather than passing unseen.
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e.at("event"));
    return out;
  }
  // The first event with that name at or after `from`.
  const json& first(const std::string& name, std::size_t from = 0) const {
    // `from` is a position in `events`, which leaves trace lines out, so it matches the positions
    // in names().
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].at("event") == name) return events[i];
    }
    // The function returns a reference, so the failure path needs an object that outlives the
    // call. It is a null value, and a caller that goes on to use `at` on it gets an exception,
    // which ends that test.
    static const json none;
    ADD_FAILURE() << "no " << name << " event";
    return none;
  }
};

// Cuts the captured output at newlines, parses each piece and files it by whether it has
// "schema_version". Order is kept within the two lists, but where a trace line stood among the
// events is lost.
Lines split_lines(const std::string& out) {
  Lines lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "an unterminated output line: " << out.substr(start);
    // A tail without its newline has been reported just above. Leaving the loop here keeps half a
    // line from reaching the parser and hiding that report behind an exception.
    if (end == std::string::npos) break;
    const json line = json::parse(out.substr(start, end - start));
    (line.contains("schema_version") ? lines.trace : lines.events).push_back(line);
    if (!line.contains("schema_version")) {
      // Checks the raw text because the parsed object no longer knows which key was written first:
      // this json type keeps its keys sorted. Nine is the length of `{"event":`.
      EXPECT_EQ(out.substr(start, 9), "{\"event\":") << "the tag comes first";
    }
    start = end + 1;
  }
  return lines;
}

// The result of one whole run. A status of -1 stands for a program that gave no exit code.
struct Finished {
  int status = -1;
  Lines lines;
  std::string err;
};

// Serve mode over a whole input written at once; it ends at end of input.
Finished serve_input(const Repo& repo, const FakeHttpServer& server, const std::string& input,
                     const std::vector<std::string>& extra = {}) {
  process::Command command = serve_command(repo, server, extra);
  command.stdin_data = input;
  // Bounds the whole run, so a serve process that hangs becomes a failed expectation instead of a
  // stuck test program.
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "serve did not end within 120 s";
  return Finished{outcome.exit_code.value_or(-1), split_lines(outcome.out), outcome.err};
}

// Serve mode driven line by line, reading events as they come.
class LiveServe {
 public:
  // Members are built in the order they are declared, so the child exists before `in_` takes its
  // input pipe. The threads start in the body, when the mutex, the condition and the event list
  // they use are ready.
  LiveServe(const Repo& repo, const FakeHttpServer& server,
            const std::vector<std::string>& extra = {})
      : child_(process::Child::spawn(serve_command(repo, server, extra))),
        in_(child_.take_stdin()) {
    // The lambda owns the descriptor it captured, so the pipe stays open for as long as the reader
    // thread needs it.
    out_reader_ = std::thread([this, fd = child_.take_stdout()] { drain(fd, true); });
    // Standard error gets its own reader because a child that fills an unread pipe blocks in its
    // write, and the events a test waits for would then not come.
    err_reader_ = std::thread([this, fd = child_.take_stderr()] { drain(fd, false); });
  }
  ~LiveServe() {
    // The readers leave their loops when their pipes end, so the child is killed before the joins;
    // joining a reader of a live child could wait without end. After finish() the threads are no
    // longer joinable and the joins are skipped.
    child_.kill_group();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  void send(const std::string& line) {
    // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole test
    // program. With the signal held off, the write returns an error and the assertion below
    // reports it.
    ScopedSigpipeBlock block;
    const std::string text = line + "\n";
    // One write carries the whole text, so several commands joined by newlines go out together. A
    // text larger than the pipe holds makes the call wait until the child has read enough. The
    // assertion leaves this function but not the calling test.
    ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the write end is what the child sees as the end of its input; the child's own output
  // can still be read afterwards.
  void close_input() { in_.reset(); }

  // The next serve event named `name` after those already taken; fails
  // when none comes in time.
  json next(const std::string& name) {
    std::unique_lock lock(mu_);
    // The predicate moves the cursor past events with other names, so they are skipped for good:
    // after next("outcome") an earlier "plan" can no longer be taken. The end of output also ends
    // the wait, so a program that died early is reported without waiting out the limit.
    const bool seen = changed_.wait_for(lock, kWaitLimit, [&] {
      for (; taken_ < events_.size(); ++taken_) {
        if (events_[taken_].at("event") == name) return true;
      }
      return closed_;
    });
    // Two cases arrive here: the time ran out, or the output closed with nothing left to take. In
    // the second case `seen` is true, which is why the cursor is checked too.
    if (!seen || taken_ >= events_.size()) {
      // Reads `err_` directly because the lock is already held; err() would lock the same
      // non-recursive mutex again.
      ADD_FAILURE() << "no " << name << " event arrived; stderr:\n" << err_;
      return json();
    }
    // Returns a copy and steps over the event, so a second call with the same name finds the
    // following one.
    return events_[taken_++];
  }

  // Waits for the program to end; its exit status and every event.
  int finish(std::vector<std::string>* names = nullptr, std::vector<json>* events = nullptr) {
    const std::optional<int> status = wait_exit();
    // The readers finish when the pipes close, so after these joins the lists are complete and
    // nobody else writes to them. That is why the code below reads `events_` without the lock.
    out_reader_.join();
    err_reader_.join();
    if (names != nullptr) {
      for (const json& e : events_) names->push_back(e.at("event"));
    }
    if (events != nullptr) *events = events_;
    return status.value_or(-1);
  }

  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // Polls for the exit so that a child that stays alive can be given up on. Past the limit it
  // records a failure, kills the process group and then waits, so the child is reaped and the
  // pipes close for the joins in finish().
  std::optional<int> wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_.try_wait()) return status->exit_code;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // err() takes the lock itself, which works here because this function holds none while the
    // reader threads are still adding text.
    ADD_FAILURE() << "serve did not end in time; stderr:\n" << err();
    child_.kill_group();
    return child_.wait().exit_code;
  }

  // Body of both reader threads. Standard error is gathered as plain text; standard output is cut
  // into lines, parsed and added to `events_` for next() to find.
  void drain(const UniqueFd& fd, bool out) {
    // Holds the start of a line whose rest has not arrived. A read can end in the middle of a line
    // or bring several, so text is parsed once its newline is there.
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      // The lock is taken after the read, so a reader waiting for output does not keep next() or
      // err() from running.
      std::lock_guard lock(mu_);
      if (!out) {
        err_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        json line = json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        // Trace lines are dropped here, so the names given by finish() are serve events alone. The
        // key is looked up before the line is moved from.
        if (!line.contains("schema_version")) events_.push_back(std::move(line));
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    // The end of standard output alone marks the stream closed. If the end of standard error did
    // so too, next() could give up while events were still on their way.
    if (out) closed_ = true;
    changed_.notify_all();
  }

  process::Child child_;
  UniqueFd in_;
  // Guards the events, the cursor, the closed flag and the error text while the reader threads
  // run.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<json> events_;
  // Position of the first event that next() has not yet returned or skipped. It does not go back.
  std::size_t taken_ = 0;
  bool closed_ = false;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

FakeHttpServer& serve_agent(FakeHttpServer& server, ScriptedAgent agent) {
  // The handler holds its own copy of the agent, so the caller's may go out of scope while the
  // server still answers requests.
  server.set_handler([agent](const RecordedRequest& r) { return anthropic_reply(r, agent); });
  return server;
}

TEST(ServeMode, AnnouncesItselfAndEndsWithItsInput) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // Empty input ends at once, so what is left is what serve mode says unasked: one "ready", then
  // one "idle" to show it takes commands.
  const Finished run = serve_input(repo, server, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.lines.names(), ElementsAre("ready", "idle"));
  EXPECT_TRUE(run.lines.trace.empty());
  const json& ready = run.lines.events[0];
  EXPECT_EQ(ready.at("workspace"), repo.dir.path().string());
  EXPECT_EQ(ready.at("engine"), "anthropic:claude-opus-5");
  EXPECT_EQ(ready.at("constitution"), "built-in default");
  // The two files are calc.py and test_calc.py, the same ones the index command finds definitions
  // in.
  EXPECT_EQ(ready.at("files"), 2);
  EXPECT_EQ(ready.at("dry_run"), false);
  EXPECT_EQ(ready.at("max_steps"), 20);
  // Starting up must not contact the engine; a request here would mean that opening a session
  // already costs an exchange.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ServeMode, RunsATaskWithItsPlanToolCallsAndOutcome) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  const Finished run = serve_input(repo, server,
                                   "{\"cmd\":\"task\",\"text\":\"make add add\"}\n"
                                   "{\"cmd\":\"state\"}\n"
                                   "{\"cmd\":\"accept\",\"reason\":\"looks right\"}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // Pins the rhythm of the protocol: the opening "ready" and "idle", then for each command its own
  // events closed by an "idle". A client can therefore tell when the next command may be expected
  // to start.
  EXPECT_THAT(run.lines.names(), ElementsAre("ready", "idle", "plan", "outcome", "idle", "state",
                                             "idle", "mission_decision", "idle"));
  EXPECT_EQ(run.lines.first("plan").at("steps"), json({"Fix add in calc.py", "Run the tests"}));
  const json& outcome = run.lines.first("outcome");
  EXPECT_EQ(outcome.at("halt"), "done");
  EXPECT_EQ(outcome.at("succeeded"), true);
  EXPECT_EQ(outcome.at("changed"), json({"calc.py"}));
  EXPECT_EQ(outcome.at("dry_run"), false);
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  const json& state = run.lines.first("state");
  // A task that succeeded leaves its mission at "handoff", waiting for a decision. The accept that
  // follows depends on this phase.
  EXPECT_EQ(state.at("mission_phase"), "handoff");
  EXPECT_TRUE(state.at("mission_id").is_string());
  // Compares the whole object, so a field added to the event fails the test too. The list of files
  // is empty here because accepting leaves the disk as it is.
  EXPECT_EQ(run.lines.first("mission_decision"),
            json::parse(R"({"event":"mission_decision","decision":"accepted","phase":"accepted",)"
                        R"("files":[]})"));

  // The run's progress comes as trace lines among the events; the engine
  // exchanges never do.
  std::vector<std::string> kinds;
  for (const json& t : run.lines.trace) kinds.push_back(t.at("event"));
  EXPECT_THAT(kinds, ::testing::Contains("tool_call"));
  EXPECT_THAT(kinds, ::testing::Contains("plan_produced"));
  EXPECT_THAT(kinds, Not(::testing::Contains("exchange")));
  EXPECT_THAT(kinds, Not(::testing::Contains("exchange_delta")));
}

TEST(ServeMode, StagesADryRunAndAppliesOnlyTheSelectedHunks) {
  Repo repo;
  // Two far-apart lines to change, so the staged diff has two hunks.
  std::string calc(kCalcBuggy);
  for (int i = 0; i < 12; ++i) calc += "\n# filler " + std::to_string(i);
  calc += "\nNAME = 'calc'\n";
  repo.dir.write("calc.py", calc);
  FakeHttpServer server;
  // `done` picks the scripted turn: 0 fixes the function, 1 renames the constant near the end, and
  // a later value answers with text and no tool call, which ends the task.
  serve_agent(server, [](int done, bool) {
    if (done == 0) return calc_edit_to("return a + b");
    if (done == 1) {
      return Turn{"Renaming.",
                  {{"edit_file",
                    {{"path", "calc.py"},
                     {"old_string", "NAME = 'calc'"},
                     {"new_string", "NAME = 'adder'"}}}}};
    }
    return Turn{"add now adds.", {}};
  });
  // The selection names "./calc.py" while the staged diff calls it "calc.py", so paths have to be
  // matched after normalising. The second entry names a file with nothing staged and must be
  // passed over without an error.
  const Finished run =
      serve_input(repo, server,
                  "{\"cmd\":\"task\",\"text\":\"make add add\"}\n"
                  "{\"cmd\":\"apply_hunks\",\"selection\":[{\"path\":\"./calc.py\",\"hunks\":[0]},"
                  "{\"path\":\"nothing-staged.py\",\"hunks\":[0]}]}\n"
                  "{\"cmd\":\"discard\"}\n{\"cmd\":\"diffs\"}\n{\"cmd\":\"verify\"}\n",
                  {"--dry-run"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The dry run's outcome is followed by a "diffs" event nobody asked for, and so is "applied".
  // Later checks rely on these positions: "applied" is event 6 and the last "diffs" is event 11.
  EXPECT_THAT(run.lines.names(),
              ElementsAre("ready", "idle", "plan", "outcome", "diffs", "idle", "applied", "diffs",
                          "idle", "discarded", "idle", "diffs", "idle", "verdict", "idle"));
  EXPECT_EQ(run.lines.events[0].at("dry_run"), true);
  EXPECT_EQ(run.lines.first("outcome").at("dry_run"), true);

  // This is event 4, the staged work as reported right after the task, before the hunk was
  // applied.
  const json& staged = run.lines.first("diffs");
  ASSERT_EQ(staged.at("files").size(), 1U);
  const json& file = staged.at("files")[0];
  EXPECT_EQ(file.at("path"), "calc.py");
  EXPECT_EQ(file.at("existed"), true);
  EXPECT_THAT(file.at("content").get<std::string>(), HasSubstr("return a + b"));
  EXPECT_THAT(file.at("content").get<std::string>(), HasSubstr("NAME = 'adder'"));
  ASSERT_EQ(file.at("hunks").size(), 2U);
  EXPECT_EQ(file.at("hunks")[0].at("id"), 0);
  EXPECT_THAT(file.at("hunks")[0].at("body").get<std::string>(), HasSubstr("+    return a + b"));
  // Both edits replace one line, so the file's totals are two added and two removed over its two
  // hunks.
  EXPECT_EQ(file.at("added"), 2);
  EXPECT_EQ(file.at("removed"), 2);

  // Only the first hunk reached the disk; the other stays staged until
  // discarded.
  EXPECT_EQ(run.lines.first("applied").at("files"), json({"calc.py"}));
  // Position of "applied" in the list above. Searching from here skips the "diffs" at 4 and finds
  // the one at 7, which shows what applying left behind.
  const std::size_t applied_at = 6;
  const json& left = run.lines.first("diffs", applied_at);
  ASSERT_EQ(left.at("files").size(), 1U);
  // The hunk already written is gone from the staged diff, because the diff is now taken against
  // the changed file on disk.
  ASSERT_EQ(left.at("files")[0].at("hunks").size(), 1U);
  EXPECT_THAT(left.at("files")[0].at("hunks")[0].at("body").get<std::string>(),
              HasSubstr("+NAME = 'adder'"));
  const std::string on_disk = repo.dir.read("calc.py");
  EXPECT_THAT(on_disk, HasSubstr("return a + b"));
  EXPECT_THAT(on_disk, HasSubstr("NAME = 'calc'"));
  // Fourth from the end of fifteen events is event 11, the answer to the "diffs" command sent
  // after the discard.
  EXPECT_EQ(run.lines.events[run.lines.events.size() - 4],
            json::parse(R"({"event":"diffs","files":[]})"));

  // With nothing staged, a dry run's verification is the syntax check alone.
  const json& verdict = run.lines.first("verdict");
  EXPECT_EQ(verdict.at("passed"), true);
  EXPECT_EQ(verdict.at("dry_run"), true);
  ASSERT_EQ(verdict.at("tiers").size(), 1U);
  EXPECT_EQ(verdict.at("tiers")[0].at("label"), "syntax");
  // Counts the fields of the tier object, so an extra or missing field is noticed although only
  // the label is compared.
  EXPECT_EQ(verdict.at("tiers")[0].size(), 4U);
}

TEST(ServeMode, ReportsTheContextFiguresAndTheirOverrides) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // The second command sets a window of 1000. The third uses the array form, where null clears the
  // window again and 0 sets the compaction point. The last gives no values, which restores both
  // defaults.
  const Finished run = serve_input(repo, server,
                                   "{\"cmd\":\"state\"}\n"
                                   "{\"cmd\":\"set_context\",\"context_window\":1000}\n"
                                   "[\"set_context\",null,0]\n"
                                   "{\"cmd\":\"set_context\"}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // One expected row per "state" event. `engine` is json rather than a number because the engine
  // reports no window of its own here, which shows as null.
  struct Figures {
    json engine;
    int assigned, input, compact, completion, protocol;
  };
  // The figures fit together like this: a quarter of the window is kept for the completion, 512
  // for the protocol, and compaction starts at 80 percent of the rest, rounded down. For 1000 that
  // is 250, then 1000 - 250 - 512 = 238, then 190. For 32704 it is 8176, 24016 and 19212. In the
  // third row the requested compaction point of 0 comes out as 1.
  const Figures expected[] = {{nullptr, 32704, 24016, 19212, 8176, 512},
                              {nullptr, 1000, 238, 190, 250, 512},
                              {nullptr, 32704, 24016, 1, 8176, 512},
                              {nullptr, 32704, 24016, 19212, 8176, 512}};
  std::vector<json> states;
  for (const json& e : run.lines.events) {
    if (e.at("event") == "state") states.push_back(e);
  }
  // Also shows that set_context answers with a "state" event of its own. The check must stop the
  // test, since the loop uses the same index for both lists.
  ASSERT_EQ(states.size(), std::size(expected));
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    const json& s = states[i];
    EXPECT_EQ(s.at("engine_context_tokens"), expected[i].engine);
    EXPECT_EQ(s.at("assigned_context_tokens"), expected[i].assigned);
    EXPECT_EQ(s.at("input_limit_tokens"), expected[i].input);
    EXPECT_EQ(s.at("compact_at_tokens"), expected[i].compact);
    EXPECT_EQ(s.at("completion_reserve_tokens"), expected[i].completion);
    EXPECT_EQ(s.at("protocol_reserve_tokens"), expected[i].protocol);
    EXPECT_EQ(s.at("compaction_enabled"), true);
    EXPECT_EQ(s.at("mission_id"), nullptr);
    EXPECT_EQ(s.at("workspace_revision"), nullptr);
    EXPECT_EQ(s.at("pending_actions"), 0);
  }
}

TEST(ServeMode, ReportsBadLinesInTheirPlaceAndGoesOn) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // The blank line gets no answer at all, not even an "idle". The index command begins with a byte
  // order mark and ends in a carriage return, and must still be understood.
  const Finished run = serve_input(repo, server,
                                   "not json\n"
                                   "\n"
                                   "{\"cmd\":\"st\xC3\x28\"}\n"
                                   "\xEF\xBB\xBF{\"cmd\":\"index\",\"name\":\"add\"}\r\n"
                                   "{\"cmd\":\"undo\"}\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.lines.names(), ElementsAre("ready", "idle", "error", "idle", "error", "idle",
                                             "index", "idle", "error", "idle"));
  // `n` could begin null, so the parser fails at the `o` that follows it, in column 2.
  EXPECT_EQ(run.lines.events[2].at("message"), "bad command: expected ident at line 1 column 2");
  // Byte 11, counted from 1, is the 0xC3 after `{"cmd":"st`. It starts a two-byte sequence, and
  // the 0x28 behind it cannot continue one.
  EXPECT_EQ(run.lines.events[4].at("message"),
            "bad command: input is not valid UTF-8 (byte 11 of the line)");
  EXPECT_EQ(run.lines.events[6].at("hits"), json({"calc.py:1: def add(a, b)"}));
  EXPECT_EQ(run.lines.events[8].at("message"), "no checkpoint named `turn`");
}

TEST(ServeMode, EndsAtShutdownWithoutRunningWhatFollows) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  LiveServe serve(repo, server);
  // Both commands go out in a single write, so the task may already be in the program's buffer
  // when it acts on the shutdown, and must still be left alone.
  serve.send(R"({"cmd":"shutdown"})"
             "\n"
             R"({"cmd":"task","text":"make add add"})");
  // Input stays open: the shutdown alone ends serve mode.
  std::vector<std::string> names;
  EXPECT_EQ(serve.finish(&names), 0) << serve.err();
  EXPECT_THAT(names, ElementsAre("ready", "idle"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
}

// Holds every engine request until the test lets them through.
class EngineGate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    // The predicate lets a request through at once when the gate was opened earlier. The time
    // limit frees a held request even if a failing test never opens the gate.
    changed_.wait_for(lock, std::chrono::seconds(90), [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    // The gate stays open from here on, so later requests are not held.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A client that sends a task and then "shutdown", its input still open:
// the task and what was queued before the shutdown are carried out, and the
// task's writes are asked about and done as the client answers; serve mode
// then ends without carrying out what came after the shutdown.
TEST(ServeMode, ShutdownLetsTheCommandsBeforeItRunAndAskAsBefore) {
  Repo repo;
  FakeHttpServer server;
  EngineGate gate;
  server.set_handler([&gate](const RecordedRequest& r) {
    gate.pass();
    return anthropic_reply(r, kCalcFixer);
  });
  LiveServe serve(repo, server);
  serve.send(R"({"cmd":"capabilities","permissions":true})");
  serve.send(R"({"cmd":"task","text":"make add add"})");
  serve.send(R"({"cmd":"state"})");
  serve.send(R"({"cmd":"shutdown"})");
  serve.send(R"({"cmd":"task","text":"never asked for"})");
  // Refused at once by the reader, which has then read the shutdown; no
  // engine request has been answered yet, so nothing has asked.
  serve.send(R"({"cmd":"interject","text":"  "})");
  // Waiting for this error before opening the gate also fixes the order checked below: the error
  // comes ahead of the plan, because the planner has no answer yet.
  serve.next("error");
  gate.open();

  const json asked = serve.next("permission_request");
  ASSERT_FALSE(asked.is_null()) << "the task's write was not asked about";
  EXPECT_EQ(asked.at("id"), 1);
  EXPECT_EQ(asked.at("tool"), "edit_file");
  // This reply is written after the shutdown line, so it shows that the input is still read for
  // answers while the earlier commands are being carried out.
  serve.send(R"({"cmd":"permission","id":1,"allow":true})");
  std::vector<std::string> names;
  std::vector<json> events;
  EXPECT_EQ(serve.finish(&names, &events), 0) << serve.err();
  EXPECT_THAT(names, ElementsAre("ready", "idle", "error", "plan", "permission_request", "outcome",
                                 "idle", "state", "idle"));
  // The comparison above does not stop the test, so the fixed position is used only when the list
  // has its nine entries. Event 5 is then the outcome.
  if (names.size() == 9) {
    EXPECT_EQ(events[5].at("changed"), json({"calc.py"}));
  }
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  // The body of a request would hold the task's text had the second task been started, even if it
  // had been cancelled later.
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.body.find("never asked for"), std::string::npos) << "a command after it ran";
  }
}

// Serve mode whose standard output the client can no longer read, with
// its input held open: it must stop on its own.
class UnheardServe {
 public:
  // `shell` starts the program, "$0" and "$@" being it and its arguments.
  UnheardServe(const Repo& repo, const FakeHttpServer& server, const std::string& shell,
               const std::vector<std::string>& extra = {})
      : child_(process::Child::spawn(through_shell(serve_command(repo, server, extra), shell))),
        in_(child_.take_stdin()),
        out_(child_.take_stdout()) {
    // Standard error is still drained in the background, so the program can write its last message
    // without blocking and err() can show it.
    err_reader_ = std::thread([this, fd = child_.take_stderr()] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mu_);
        err_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~UnheardServe() {
    // As the error reader ends when its pipe does, the process group is killed before the join.
    child_.kill_group();
    if (err_reader_.joinable()) err_reader_.join();
  }

  void send(const std::string& line) {
    ScopedSigpipeBlock block;
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads up to the end of the first line, as `head -1` does.
  std::string first_line() {
    std::string read;
    char buffer[4096];
    while (read.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      read.append(buffer, static_cast<std::size_t>(n));
    }
    return read.substr(0, read.find('\n'));
  }
  // The reader leaves: every later write meets a pipe nobody reads.
  void leave() { out_.reset(); }

  // Waits for the program to end on its own, its input still open.
  process::ExitStatus finish() {
    const bool ended = eventually([&] {
      ended_ = child_.try_wait();
      return ended_.has_value();
    });
    if (!ended) {
      ADD_FAILURE() << "serve did not end while its input stayed open; stderr:\n" << err();
      child_.kill_group();
      ended_ = child_.wait();
    }
    err_reader_.join();
    // Set on both paths: either the poll found a status, or the wait after the kill supplied one.
    return *ended_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  static process::Command through_shell(process::Command command, const std::string& shell) {
    // The shell takes the first word after its script as "$0" and the rest as "$@". The call
    // becomes `/bin/sh -c SCRIPT BINARY --workspace DIR serve`, so the program's path must be
    // copied into the arguments before the next line replaces it.
    command.args.insert(command.args.begin(), {"-c", shell, command.program});
    command.program = "/bin/sh";
    return command;
  }

  process::Child child_;
  UniqueFd in_;
  UniqueFd out_;
  std::optional<process::ExitStatus> ended_;
  std::mutex mu_;
  std::string err_;
  std::thread err_reader_;
};

// `vireton serve | head -1`: the reader takes the first line and leaves
// while the planner is being asked. Serve mode stops at its next line: the
// task is cancelled before any step (no further engine request, calc.py
// untouched, the mission paused and kept), nothing queued runs, and it ends
// as a program whose output pipe closed. A later serve session resumes the
// mission.
TEST(ServeMode, AClientThatLeftStopsTheRunningTaskAtTheFirstLostLine) {
  Repo repo;
  FakeHttpServer server;
  EngineGate gate;
  // Set by the server's handler and read by the test, which run in different threads.
  std::atomic<bool> planning{false};
  server.set_handler([&](const RecordedRequest& r) {
    // `exchange` returns the old value, so it is false for the first request alone. That one is
    // held at the gate; later ones, including those of the resumed session, pass straight through.
    if (!planning.exchange(true)) gate.pass();
    return anthropic_reply(r, kCalcFixer);
  });
  {
    // `exec` puts the program in the shell's place, so the exit status seen below is its own and
    // not one the shell made of it.
    UnheardServe serve(repo, server, "exec \"$0\" \"$@\"", {"--persist-conversation"});
    serve.send(R"({"cmd":"task","text":"make add add"})");
    serve.send(R"({"cmd":"state"})");
    EXPECT_THAT(serve.first_line(), ::testing::StartsWith(R"({"event":"ready")"));
    // Without this wait the client could leave before the planner was asked, and the count of one
    // request below would not hold.
    ASSERT_TRUE(eventually([&] { return planning.load(); })) << "the planner was never asked";
    // The pipe is closed while the engine's answer is still held back. When the gate opens, the
    // next line the program writes is therefore certain to meet a pipe without a reader.
    serve.leave();
    gate.open();
    const process::ExitStatus ended = serve.finish();
    EXPECT_EQ(ended.signal, std::nullopt);
    // The program exits with this code itself, which is why no signal is reported above. With
    // SIGPIPE being 13 the code is 141, the value a shell shows for a program that signal killed.
    EXPECT_EQ(ended.exit_code, 128 + SIGPIPE) << serve.err();
    EXPECT_THAT(serve.err(), Not(HasSubstr("Error:")));
  }
  EXPECT_EQ(server.requests().size(), 1U) << "only the planner, asked before the client left";
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);

  std::vector<std::string> missions;
  // The directory names serve as mission ids. The iterator throws if the directory is missing, so
  // a mission that was not kept fails here.
  for (const auto& entry :
       std::filesystem::directory_iterator(repo.dir.path() / ".vireton" / "missions")) {
    missions.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(missions.size(), 1U);
  // The phase is asked for before the resume, which shows that the mission was stored as paused
  // and not merely paused in the memory of the first process.
  const Finished resumed = serve_input(repo, server,
                                       "{\"cmd\":\"state\"}\n"
                                       "{\"cmd\":\"resume\",\"text\":\"make add add\"}\n",
                                       {"--resume-mission", missions[0]});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.lines.first("state").at("mission_phase"), "paused");
  EXPECT_EQ(resumed.lines.first("outcome").at("succeeded"), true);
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

// `vireton serve >&-`: the first event cannot be written, so the task the
// client sent never runs, whenever serve mode reads it: at most the planner
// had been asked by then, and nothing is changed. It ends saying what it
// could not write, as before.
TEST(ServeMode, WithOutputClosedItCarriesOutNothingItIsSent) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // `>&-` closes descriptor 1 before the program starts. This differs from a reader that leaves:
  // the write fails with a bad descriptor, and the program ends with 1 and a message rather than
  // with the broken pipe code.
  UnheardServe serve(repo, server, "exec \"$0\" \"$@\" >&-");
  serve.send(R"({"cmd":"task","text":"make add add"})");
  const process::ExitStatus ended = serve.finish();
  EXPECT_EQ(ended.signal, std::nullopt);
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_THAT(serve.err(), HasSubstr("writing standard output"));
  EXPECT_THAT(serve.err(), HasSubstr("Bad file descriptor"));
  // An upper bound rather than an exact count, because the task may or may not have reached the
  // planner by the time the failed write is noticed.
  EXPECT_LE(server.requests().size(), 1U);
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
}

// Edits calc.py on each of the first two turns, then says it is done.
const ScriptedAgent kTwoEdits = [](int done, bool) {
  return done < 2 ? calc_edit_to("return a + b") : Turn{"add now adds.", {}};
};

TEST(ServeMode, AsksBeforeEachMutatingCallOnceTheClientAnswers) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kTwoEdits);
  LiveServe serve(repo, server);
  serve.send(R"({"cmd":"capabilities","permissions":true})");
  serve.send(R"({"cmd":"task","text":"make add add"})");

  const json first = serve.next("permission_request");
  EXPECT_EQ(first.at("id"), 1);
  EXPECT_EQ(first.at("tool"), "edit_file");
  EXPECT_EQ(first.at("input"), json::parse(R"({"new_string":"return a + b","old_string":)"
                                           R"("return a - b","path":"calc.py"})"));
  // An answer for a request that does not wait changes nothing.
  serve.send(R"({"cmd":"permission","id":99,"allow":true})");
  // The refusal follows the reply for the unknown id 99, so if that one had been taken for request
  // 1, the edit would have been allowed.
  serve.send(R"({"cmd":"permission","id":1,"allow":false})");
  const json second = serve.next("permission_request");
  // Numbers go on counting after a refusal, so a late answer to request 1 cannot be mistaken for
  // one to request 2.
  EXPECT_EQ(second.at("id"), 2);
  serve.send(R"({"cmd":"permission","id":2,"allow":true})");
  const json outcome = serve.next("outcome");
  EXPECT_EQ(outcome.at("succeeded"), true);
  // The task's closing "idle" is taken before the input is closed, so the end of input cannot
  // influence the task.
  serve.next("idle");
  serve.close_input();
  EXPECT_EQ(serve.finish(), 0);
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  // finish() has joined the error reader by now, so the text is complete when it is searched.
  EXPECT_THAT(serve.err(), HasSubstr("permission reply for unknown request 99\n"));

  // The model was told the first call was refused.
  bool told = false;
  for (const RecordedRequest& r : server.requests()) {
    // The refusal reaches the model as text in a later request, so the bodies of the requests are
    // searched for it.
    told = told || r.body.find("edit_file was not permitted") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

TEST(ServeMode, EndOfInputDeniesAWaitingRequestAndTheTaskStillFinishes) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // Lowers the limit of 20 steps that "ready" announces by default, which keeps the run short when
  // edits are refused.
  LiveServe serve(repo, server, {"--max-steps", "3"});
  serve.send(R"({"cmd":"capabilities","permissions":true})");
  serve.send(R"({"cmd":"task","text":"make add add"})");
  EXPECT_EQ(serve.next("permission_request").at("id"), 1);
  // The request has already been announced at this point, so closing the input must answer it with
  // a refusal instead of leaving the task waiting.
  serve.close_input();
  const json outcome = serve.next("outcome");
  EXPECT_EQ(outcome.at("succeeded"), false);
  // An empty array and not null: the field is present even when nothing was changed.
  EXPECT_EQ(outcome.at("changed"), json::array());
  serve.next("idle");
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
}

TEST(ServeMode, InputEndedBeforeARequestDeniesItAtOnceAndServeModeEnds) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // The whole input is read, and ends, before the task asks anything.
  const Finished run = serve_input(repo, server,
                                   "{\"cmd\":\"capabilities\",\"permissions\":true}\n"
                                   "{\"cmd\":\"task\",\"text\":\"make add add\"}\n",
                                   {"--max-steps", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Nobody is left to answer a request, so none is asked.
  EXPECT_THAT(run.lines.names(), ElementsAre("ready", "idle", "plan", "outcome", "idle"));
  const json& outcome = run.lines.first("outcome");
  EXPECT_EQ(outcome.at("succeeded"), false);
  EXPECT_EQ(outcome.at("changed"), json::array());
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
  bool told = false;
  for (const RecordedRequest& r : server.requests()) {
    told = told || r.body.find("edit_file was not permitted") != std::string::npos;
  }
  EXPECT_TRUE(told) << "the model was not told its edit was refused";
}

TEST(ServeMode, ANewTaskOrAResumeAfterResetBeginsItsOwnMission) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // Takes one session through a task, a follow-up, a reset, a resume with nothing to go on from,
  // and a new task, asking for the state after each so that the mission ids can be compared.
  const Finished run = serve_input(repo, server,
                                   "{\"cmd\":\"task\",\"text\":\"make add add\"}\n"
                                   "{\"cmd\":\"state\"}\n"
                                   "{\"cmd\":\"resume\",\"text\":\"also check the test\"}\n"
                                   "{\"cmd\":\"state\"}\n"
                                   "{\"cmd\":\"reset\"}\n"
                                   "{\"cmd\":\"state\"}\n"
                                   "{\"cmd\":\"resume\",\"text\":\"make add add\"}\n"
                                   "{\"cmd\":\"state\"}\n"
                                   "{\"cmd\":\"task\",\"text\":\"make add add\"}\n"
                                   "{\"cmd\":\"state\"}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // A "resume" is answered by an outcome without a plan, before the reset and after it; the two
  // "task" commands are planned first.
  EXPECT_THAT(run.lines.names(),
              ElementsAre("ready", "idle", "plan", "outcome", "idle", "state", "idle", "outcome",
                          "idle", "state", "idle", "reset", "idle", "state", "idle", "outcome",
                          "idle", "state", "idle", "plan", "outcome", "idle", "state", "idle"));
  std::vector<json> states;
  for (const json& e : run.lines.events) {
    if (e.at("event") == "state") states.push_back(e);
  }
  ASSERT_EQ(states.size(), 5U);
  const std::string first = states[0].at("mission_id");
  // A follow-up turn revises the same mission.
  EXPECT_EQ(states[1].at("mission_id"), first);
  // Reset empties the conversation but leaves the mission open.
  EXPECT_EQ(states[2].at("mission_id"), first);
  EXPECT_EQ(states[2].at("estimated_conversation_tokens"), 0);
  // With nothing to continue, the turn is a task of its own: a new mission.
  EXPECT_NE(states[3].at("mission_id"), first);
  EXPECT_NE(states[4].at("mission_id"), states[3].at("mission_id"));
  // Together with the two checks before it, this shows three different ids, so the last task has
  // not gone back to the first mission.
  EXPECT_NE(states[4].at("mission_id"), first);
}


TEST(ServeMode, RevertsAMissionAtHandoffAndRefusesWhatIsNotThere) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  // The blank reason is a space and a tab. It is refused without touching the mission, which stays
  // at handoff, so the proper revert after it still works. The revert then ends the handoff, which
  // is why the accept is refused.
  const Finished run = serve_input(repo, server,
                                   "{\"cmd\":\"revert\",\"reason\":\"no mission yet\"}\n"
                                   "{\"cmd\":\"task\",\"text\":\"make add add\"}\n"
                                   "{\"cmd\":\"revert\",\"reason\":\" \\t\"}\n"
                                   "{\"cmd\":\"revert\",\"reason\":\"wrong approach\"}\n"
                                   "{\"cmd\":\"accept\",\"reason\":\"too late\"}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.lines.names(),
              ElementsAre("ready", "idle", "error", "idle", "plan", "outcome", "idle", "error",
                          "idle", "mission_decision", "idle", "error", "idle"));
  EXPECT_EQ(run.lines.events[2].at("message"), "revert requires a mission at handoff");
  EXPECT_EQ(run.lines.events[7].at("message"), "revert reason is required");
  // Reverting lists the files it put back, whereas accepting the same change reports an empty
  // list.
  EXPECT_EQ(run.lines.first("mission_decision"),
            json::parse(R"({"event":"mission_decision","decision":"reverted","phase":"reverted",)"
                        R"("files":["calc.py"]})"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
  EXPECT_EQ(run.lines.events[11].at("message"), "accept requires a mission at handoff");
}


TEST(ServeMode, ActsOnInterjectionsAtOnceAndQueuesOtherLinesWhileATaskRuns) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  LiveServe serve(repo, server);
  serve.send(R"({"cmd":"capabilities","permissions":true})");
  serve.send(R"({"cmd":"task","text":"make add add"})");
  // The task is now blocked on its first mutating call.
  EXPECT_EQ(serve.next("permission_request").at("id"), 1);
  // Not valid as a command, yet it is queued like one: its error comes after the task, in the
  // place where the line was sent.
  serve.send("garbage");
  serve.send(R"({"cmd":"state"})");
  serve.send(R"({"cmd":"interject","text":"   "})");
  serve.send(R"({"cmd":"interject","text":"keep the signature of add"})");
  // This is the error for the blank interjection, although "garbage" was sent earlier, because
  // interjections are handled as they are read.
  EXPECT_EQ(serve.next("error").at("message"),
            "interjection not accepted: empty, or too many are already queued");
  serve.send(R"({"cmd":"permission","id":1,"allow":true})");
  // The reply stands before the end of input, so the edit is allowed and not refused as it would
  // be for a request still waiting when the input ends.
  serve.close_input();
  std::vector<std::string> names;
  EXPECT_EQ(serve.finish(&names), 0) << serve.err();
  // The queued lines come after the task's own idle, in their order.
  EXPECT_THAT(names, ElementsAre("ready", "idle", "plan", "permission_request", "error", "outcome",
                                 "idle", "error", "idle", "state", "idle"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  bool seen = false;
  for (const RecordedRequest& r : server.requests()) {
    // The accepted interjection becomes part of what is sent to the engine, so its text must turn
    // up in a request made after the task went on.
    seen = seen || r.body.find("keep the signature of add") != std::string::npos;
  }
  EXPECT_TRUE(seen) << "the interjection never reached the engine";
}


// A user interface polls "state" while its user decides on a permission:
// the commands pile up behind the task that waits for the reply, however
// many they are, until their lines reach the queue's bytes. Each one
// beyond is refused at once with an error naming it and its line, and the
// reply, an interjection, "shutdown" (which answers for a client that
// will not) and the end of input still act at once.
TEST(ServeMode, AFullQueueNeverHoldsBackWhatAWaitingTaskNeeds) {
  enum class Then { answer, close_input, shut_down };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {{"the reply comes", Then::answer},
                        {"input ends instead", Then::close_input},
                        {"shutdown, the request never answered", Then::shut_down}};
  // Many short polls all wait; of the long ones, lines of 1 MiB each, the
  // 32nd reaches the 32 MiB and the rest are refused.
  constexpr std::size_t kPolls = 400;
  // The 400 short polls take about 6 KB. With 31 long ones the queue is still under the limit, so
  // the 32nd is let in although it passes the limit, and the 33rd is the first refused.
  constexpr std::size_t kLongPolls = 40;
  constexpr std::size_t kLongQueued = 32;
  constexpr std::size_t kFirstPollLine = 3;
  const std::string prefix = R"({"cmd":"state","pad":")";
  const std::string long_poll =
      prefix + std::string((std::size_t{1} << 20) - prefix.size() - 3, 'x') + "\"}";
  // The 3 taken off above is for the closing quote, the brace and the newline that send() adds, so
  // a long poll takes exactly 1 MiB of input.
  ASSERT_EQ(long_poll.size() + 1, std::size_t{1} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    FakeHttpServer server;
    serve_agent(server, kCalcFixer);
    LiveServe serve(repo, server, {"--max-steps", "3"});
    serve.send(R"({"cmd":"capabilities","permissions":true})");
    serve.send(R"({"cmd":"task","text":"make add add"})");
    ASSERT_EQ(serve.next("permission_request").at("id"), 1);
    for (std::size_t i = 0; i < kPolls; ++i) serve.send(R"({"cmd":"state"})");
    for (std::size_t i = 0; i < kLongPolls; ++i) serve.send(long_poll);
    // Sent when the queue is already full, so it shows that an interjection does not need room
    // there.
    serve.send(R"({"cmd":"interject","text":"keep the signature of add"})");
    switch (c.then) {
      case Then::answer:
        serve.send(R"({"cmd":"permission","id":1,"allow":true})");
        serve.close_input();
        break;
      case Then::close_input:
        serve.close_input();
        break;
      case Then::shut_down:
        // Input stays open and the request is never answered: the
        // shutdown alone ends serve mode, and what follows it is never
        // run, nor refused.
        serve.send(R"({"cmd":"shutdown"})");
        for (int i = 0; i < 3; ++i) serve.send(R"({"cmd":"state"})");
        break;
    }
    std::vector<std::string> names;
    std::vector<json> events;
    const int status = serve.finish(&names, &events);
    EXPECT_EQ(status, 0) << serve.err();
    // Goes on to the next case, since the events of a run that failed would add misleading
    // failures.
    if (status != 0) continue;

    std::vector<std::string> refusals;
    std::size_t states = 0;
    // The number of events stands for "no outcome yet". A "state" seen before the outcome is then
    // compared with that number and fails, while an early refusal passes.
    std::size_t outcome_at = names.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (names[i] == "outcome") outcome_at = i;
      if (names[i] == "state") {
        ++states;
        EXPECT_GT(i, outcome_at) << "a queued command ran before the task ended";
      }
      if (names[i] == "error") {
        refusals.push_back(events[i].at("message"));
        EXPECT_LT(i, outcome_at) << "a refusal waited for the task";
      }
    }
    EXPECT_LT(outcome_at, names.size()) << "the task never ended";
    if (outcome_at == names.size()) continue;
    std::vector<std::string> expected;
    // Runs from 3 + 400 + 32 = 435 to 442: the eight long polls that found the queue full, in the
    // order they were sent.
    for (std::size_t line = kFirstPollLine + kPolls + kLongQueued;
         line < kFirstPollLine + kPolls + kLongPolls; ++line) {
      expected.push_back(fmt::format(
          "command not queued: \"state\" (line {}): the waiting commands already hold the "
          "limit of 32 MiB",
          line));
    }
    EXPECT_EQ(refusals, expected);
    // 400 + 32 = 432 answers: a poll that was let in must be answered once the task is over, even
    // after the input closed or a shutdown was sent.
    EXPECT_EQ(states, kPolls + kLongQueued);
    const bool allowed = c.then == Then::answer;
    // With the reply the edit goes through. Closed input and shutdown both count as a refusal, so
    // nothing is changed.
    EXPECT_EQ(events[outcome_at].at("changed"), allowed ? json({"calc.py"}) : json::array());
    EXPECT_EQ(repo.dir.read("calc.py"), allowed ? kCalcFixed : kCalcBuggy);
    bool seen = false;
    for (const RecordedRequest& r : server.requests()) {
      seen = seen || r.body.find("keep the signature of add") != std::string::npos;
    }
    EXPECT_TRUE(seen) << "the interjection never reached the engine";
  }
}

// A line of the longest length allowed, nearly all of it numbers, is a bad
// command once its values pass the limit, reported in its place; the
// reply written after it still reaches the waiting task.
TEST(ServeMode, ALineOfTooManyValuesIsABadCommandAndTheReplyBehindItActs) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  LiveServe serve(repo, server);
  serve.send(R"({"cmd":"capabilities","permissions":true})");
  serve.send(R"({"cmd":"task","text":"make add add"})");
  ASSERT_EQ(serve.next("permission_request").at("id"), 1);
  const std::string head = R"({"cmd":"state","pad":[)";
  std::string numbers = head;
  // The first number takes one byte and the others two with their comma; 3 bytes are left for `]}`
  // and the newline. With the 22 bytes of `head` that gives 8388595 numbers and a line of 16777214
  // bytes, just within 16 MiB.
  const std::size_t count = ((std::size_t{16} << 20) - head.size() - 3) / 2;
  numbers.reserve(std::size_t{16} << 20);
  for (std::size_t i = 0; i < count; ++i) numbers += i == 0 ? "0" : ",0";
  numbers += "]}";
  ASSERT_LE(numbers.size() + 1, std::size_t{16} << 20);
  serve.send(numbers);
  serve.send(R"({"cmd":"permission","id":1,"allow":true})");
  // The outcome is awaited before the error on purpose: next() does not go back, so this order
  // shows that the bad line waited for its turn behind the task.
  EXPECT_EQ(serve.next("outcome").at("changed"), json({"calc.py"}));
  serve.next("idle");
  const json refused = serve.next("error");
  // The outermost object, the name and the array take three values: the
  // first number past the limit is the one that fails.
  EXPECT_EQ(refused.at("message"),
            fmt::format("bad command: more than 65536 JSON values in one command at line 1 "
                        "column {}",
                        head.size() + 2 * (65536 - 3) + 1));
  serve.close_input();
  std::vector<std::string> names;
  EXPECT_EQ(serve.finish(&names), 0) << serve.err();
  EXPECT_THAT(names, ElementsAre("ready", "idle", "plan", "permission_request", "outcome", "idle",
                                 "error", "idle"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

TEST(ServeMode, AFailedRestoreEndsServeModeBeforeAnyEvent) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  const Finished run =
      serve_input(repo, server, "{\"cmd\":\"state\"}\n", {"--resume-mission", "missing-1"});
  EXPECT_EQ(run.status, 1);
  // Even "ready" is missing, so a client can take that event as proof that the mission was
  // restored.
  EXPECT_TRUE(run.lines.events.empty());
  EXPECT_TRUE(run.lines.trace.empty());
  // Compares the chain of causes from the outermost step down to the system's message, with the
  // exact path, so a lost or reordered cause is noticed.
  EXPECT_THAT(run.err, HasSubstr("Error: opening mission `missing-1`\n\nCaused by:\n"
                                 "    0: examining " +
                                 (repo.dir.path() / ".vireton/missions/missing-1/journal.jsonl")
                                     .string() +
                                 "\n    1: No such file or directory\n"));
}


TEST(ServeMode, ResumesAPersistedMissionInALaterServeSession) {
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  const Finished first = serve_input(repo, server,
                                     "{\"cmd\":\"task\",\"text\":\"make add add\"}\n"
                                     "{\"cmd\":\"state\"}\n",
                                     {"--persist-conversation"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string mission = first.lines.first("state").at("mission_id");

  const Finished second = serve_input(repo, server,
                                      "{\"cmd\":\"state\"}\n"
                                      "{\"cmd\":\"resume\",\"text\":\"now check the test\"}\n",
                                      {"--resume-mission", mission});
  ASSERT_EQ(second.status, 0) << second.err;
  // The resume is answered without a "plan" event, because it continues the restored mission
  // instead of planning a new one.
  EXPECT_THAT(second.lines.names(),
              ElementsAre("ready", "idle", "state", "idle", "outcome", "idle"));
  const json& state = second.lines.first("state");
  EXPECT_EQ(state.at("mission_id"), mission);
  EXPECT_GT(state.at("estimated_conversation_tokens").get<std::uint64_t>(), 0U);
  // The turn went on from the restored conversation.
  bool continued = false;
  for (const RecordedRequest& r : server.requests()) {
    // Both texts must be in the same request. The server also recorded the first session, whose
    // requests hold the task but not the follow-up, so one text alone would prove nothing.
    continued = continued || (r.body.find("now check the test") != std::string::npos &&
                              r.body.find("Task: make add add") != std::string::npos);
  }
  EXPECT_TRUE(continued);
}


TEST(ServeMode, AnswersEachCommandWithItsEventThenIdle) {
  struct Case {
    const char* command;
    const char* event;
  };
  // The commands run in one session in this order, and the expected answers count on it: no
  // mission exists when accept and revert are tried. The `j` delimiter is needed where the text
  // itself contains `)"`, which would end a plain raw string.
  const Case cases[] = {
      {R"({"cmd":"index","name":"nowhere"})",
       R"({"event":"index","symbols":2,"files":2,"hits":[]})"},
      {R"({"cmd":"index"})", R"({"event":"index","symbols":2,"files":2,"hits":[]})"},
      {R"({"cmd":"index","name":"test_add"})",
       R"j({"event":"index","symbols":2,"files":2,"hits":["test_calc.py:4: def test_add()"]})j"},
      {R"({"cmd":"apply"})", R"({"event":"applied","files":[]})"},
      {R"({"cmd":"diffs"})", R"({"event":"diffs","files":[]})"},
      {R"({"cmd":"discard"})", R"({"event":"discarded"})"},
      {R"({"cmd":"reset"})", R"({"event":"reset"})"},
      {R"({"cmd":"accept","reason":"   "})",
       R"({"event":"error","message":"acceptance reason is required"})"},
      {R"({"cmd":"accept","reason":"fine"})",
       R"({"event":"error","message":"accept requires a mission at handoff"})"},
      {R"({"cmd":"revert","reason":""})",
       R"({"event":"error","message":"revert reason is required"})"},
      {R"({"cmd":"undo"})", R"({"event":"error","message":"no checkpoint named `turn`"})"},
      {R"({"cmd":"plan","text":"make add add"})",
       R"({"event":"plan","steps":["Fix add in calc.py","Run the tests"]})"},
  };
  Repo repo;
  FakeHttpServer server;
  serve_agent(server, kCalcFixer);
  std::string input;
  for (const Case& c : cases) input += std::string(c.command) + "\n";
  const Finished run = serve_input(repo, server, input);
  ASSERT_EQ(run.status, 0) << run.err;
  // "ready" and "idle" come first, then two events for each command: 26 for these twelve. It must
  // hold before the loop, as one extra event would shift all the positions after it.
  ASSERT_EQ(run.lines.events.size(), 2 + 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    // The answer to command i stands at 2 + 2i and its "idle" right behind it. Whole objects are
    // compared, so unexpected fields fail as well.
    EXPECT_EQ(run.lines.events[2 + 2 * i], json::parse(cases[i].event));
    EXPECT_EQ(run.lines.events[3 + 2 * i], json::parse(R"({"event":"idle"})"));
  }
  // Planning alone changes nothing and opens no mission.
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
  EXPECT_FALSE(std::filesystem::exists(repo.dir.path() / ".vireton" / "missions"));
}

}  // namespace
}  // namespace vireton::serve
