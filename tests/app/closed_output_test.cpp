// The built program writing into a pipe whose reader has gone, as
// `vireton index | head -1` and `… 2>&1 | head -1` leave it once head has
// what it wants: it ends quietly with the status a shell gives a program
// the closed pipe ended, and never aborts; what is only a note (on
// standard error) is dropped and the work goes on. The reader is gone
// before the program starts, so every write meets it closed, whatever the
// timing. And the program started with a standard stream closed
// (`vireton chat hi >&-`): nothing meant for it reaches a file or a socket
// the program opens, output that could not be written is no success, and
// a closed input is the end of input.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::vireton::testing::FakeHttpServer;
using ::vireton::testing::FakeReply;
using ::vireton::testing::RecordedRequest;

struct Ended {
  int status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;
  std::string err;  // standard error, when it was not the closed pipe
};

// Runs the program with standard output into a pipe nobody reads, and
// standard error into the same pipe or into one that is read here; `env`
// is added to this process's own.
Ended run_into_closed_pipe(const std::vector<std::string>& args, bool errors_too,
                           const process::Environment& env = {}) {
  process::Command command;
  command.program = ::vireton::testing::driver_path("app", "closed_pipe_driver");
  command.args = {errors_too ? "both" : "out", ::vireton::testing::binary_path()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  for (const auto& [name, value] : process::current_environment()) {
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || given.first == name;
    if (!replaced) command.env.emplace_back(name, value);
  }
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out);
  Ended ended;
  ended.status = outcome.exit_code.value_or(-1);
  ended.signal = outcome.signal.value_or(0);
  ended.err = outcome.err;
  return ended;
}

TEST(ClosedOutput, APipeWhoseReaderLeftEndsTheProgramQuietly) {
  ::vireton::testing::TempDir workspace;
  workspace.write("calc.py", "def add(a, b):\n    return a + b\n");
  for (const bool errors_too : {true, false}) {
    SCOPED_TRACE(errors_too ? "standard error into the same pipe" : "standard output alone");
    const Ended ended =
        run_into_closed_pipe({"--workspace", workspace.path().string(), "index", "--full"},
                             errors_too);
    EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
    EXPECT_EQ(ended.status, 128 + SIGPIPE);
    EXPECT_EQ(ended.err, "");
  }
}

// chat's reply is its result: one that cannot be written ends the program
// as it ends `index`, not with success.
TEST(ClosedOutput, AChatReplyThatCannotBeWrittenIsNoSuccess) {
  for (const bool errors_too : {true, false}) {
    SCOPED_TRACE(errors_too ? "standard error into the same pipe" : "standard output alone");
    ::vireton::testing::FakeHttpServer server;
    server.enqueue({.headers = {{"Content-Type", "application/json"}},
                    .body = R"({"model":"m","message":{"role":"assistant","content":"Hello."},)"
                            R"("done":true,"prompt_eval_count":3,"eval_count":2})"});
    const Ended ended =
        run_into_closed_pipe({"--engine", "ollama", "--model", "m", "chat", "hi"}, errors_too,
                             {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", server.port())}});
    EXPECT_EQ(server.requests().size(), 1U) << "the model was asked";
    EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
    EXPECT_EQ(ended.status, 128 + SIGPIPE);
    EXPECT_EQ(ended.err, "");
  }
}

// ...while its status line is only a note: with standard error closed the
// reply still arrives and chat succeeds.
TEST(ClosedOutput, AChatWhoseNotesCannotBeWrittenStillSucceeds) {
  ::vireton::testing::FakeHttpServer server;
  server.enqueue({.headers = {{"Content-Type", "application/json"}},
                  .body = R"({"model":"m","message":{"role":"assistant","content":"Hello."},)"
                          R"("done":true,"prompt_eval_count":3,"eval_count":2})"});
  process::Command command;
  command.program = ::vireton::testing::driver_path("app", "closed_pipe_driver");
  command.args = {"err", ::vireton::testing::binary_path(), "--engine", "ollama", "--model", "m",
                  "chat", "hi"};
  command.env = process::current_environment();
  std::erase_if(command.env, [](const auto& entry) { return entry.first == "OLLAMA_HOST"; });
  command.env.emplace_back("OLLAMA_HOST", fmt::format("127.0.0.1:{}", server.port()));
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.signal.value_or(0), 0);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "Hello.\n");
}

// An editor that closes (or never reads) the agent's standard error still
// gets its answers: the start line nobody can read is dropped. The editor
// keeps the agent's input open until it has its answer, as editors do.
TEST(ClosedOutput, AnAcpAgentWithoutStandardErrorStillAnswersTheEditor) {
  ::vireton::testing::TempDir home;
  process::Command command;
  command.program = ::vireton::testing::driver_path("app", "closed_pipe_driver");
  command.args = {"err", ::vireton::testing::binary_path(), "acp"};
  command.env = ::vireton::testing::with_sanitizer_options(
      {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}});
  process::Child agent = process::Child::spawn(command);
  UniqueFd to_agent = agent.take_stdin();
  const UniqueFd from_agent = agent.take_stdout();
  const std::string initialize =
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params", {{"protocolVersion", 1}}}}
          .dump() +
      "\n";
  {
    ScopedSigpipeBlock block;
    ASSERT_EQ(::write(to_agent.get(), initialize.data(), initialize.size()),
              static_cast<ssize_t>(initialize.size()));
  }
  // Its first line, or all it wrote before it ended.
  std::string said;
  char buffer[4096];
  while (said.find('\n') == std::string::npos) {
    const ssize_t got = ::read(from_agent.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  to_agent.reset();
  const process::ExitStatus ended = agent.wait();
  EXPECT_EQ(ended.signal.value_or(0), 0);
  EXPECT_EQ(ended.exit_code, 0);
  const nlohmann::json reply =
      nlohmann::json::parse(said.substr(0, said.find('\n')), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << "no reply on standard output: " << said;
  EXPECT_EQ(reply.value("id", 0), 1) << said;
  ASSERT_TRUE(reply.contains("result")) << said;
  EXPECT_EQ(reply["result"].value("protocolVersion", 0), 1) << said;
}

// What the fake engine answers: a plain chat gets text; the planner, the
// agent and the judge get the calc fixer's turns.
FakeReply stand_in_reply(const RecordedRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object() && !body.contains("tools")) {
    return ::vireton::testing::anthropic_reply(
        request, [](int, bool) { return ::vireton::testing::Turn{"Hello from the model.", {}}; });
  }
  return ::vireton::testing::anthropic_reply(request, ::vireton::testing::kCalcFixer);
}

struct StreamRun {
  const char* what;
  const char* how;  // "closed" (`>&-`) or "null" (`>/dev/null`)
  int fd;
  std::vector<std::string> args;
  std::string input;  // standard input, when it is open
  int status;
  std::string out_has;
  std::string err_has;
  bool engine_asked;
};

// Every line of every record the run left in the workspace's .vireton
// folder is JSON: nothing meant for a standard stream reached one.
void expect_records_are_json(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const bool lines = name.ends_with(".jsonl");
    if (!lines && !name.ends_with(".json")) continue;
    const std::string text = fs::read_whole_file(entry.path(), 64 << 20);
    std::vector<std::string> pieces;
    if (lines) {
      for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(at, end - at));
      }
    } else {
      pieces.push_back(text);
    }
    for (const std::string& piece : pieces) {
      EXPECT_FALSE(nlohmann::json::parse(piece, nullptr, false).is_discarded())
          << entry.path() << " holds " << piece;
    }
  }
}

// `vireton …` started with one standard stream closed (or on the null
// device), the others pipes this test holds.
TEST(ClosedOutput, AStreamClosedAtStartIsNeverTakenByWhatTheProgramOpens) {
  // Answered on the agent's reading thread, before it reads on: the answer
  // is written (or fails) before the end of input ends the agent.
  const std::string cancel =
      R"({"jsonrpc":"2.0","id":1,"method":"session/cancel","params":{"sessionId":"s"}})"
      "\n";
  const std::string lost = "writing standard output";
  const std::vector<StreamRun> runs = {
      // Output closed: what could not be written is said on standard error
      // and the command fails.
      {"chat >&-", "closed", 1, {"chat", "hi"}, "", 1, "", lost, true},
      {"plan >&-", "closed", 1, {"plan", "make add add"}, "", 1, "", lost, true},
      {"task >&-", "closed", 1, {"task", "make add add"}, "", 1, "", lost, true},
      {"index >&-", "closed", 1, {"index"}, "", 1, "", lost, false},
      {"verify >&-", "closed", 1, {"verify"}, "", 1, "", lost, false},
      {"repl >&-", "closed", 1, {"repl"}, "", 1, "",
       "Standard output closed: ending the session (writing standard output: Bad file "
       "descriptor)",
       false},
      {"serve >&-", "closed", 1, {"serve"}, "", 1, "", lost, false},
      {"acp >&-", "closed", 1, {"acp"}, cancel, 1, "", lost, false},
      {"eval >&-", "closed", 1, {"eval"}, "", 1, "", lost, false},
      {"--version >&-", "closed", 1, {"--version"}, "", 1, "", lost, false},
      // Input closed: the commands that read it see it end.
      {"repl <&-", "closed", 0, {"repl"}, "", 0, "Vireton interactive session.", "", false},
      {"serve <&-", "closed", 0, {"serve"}, "", 0, R"({"event":"ready")", "", false},
      {"acp <&-", "closed", 0, {"acp"}, "", 0, "", "waiting for an editor", false},
      {"task <&-", "closed", 0, {"task", "make add add"}, "", 0, "Changed 1 file(s)", "", true},
      // Standard error closed: its notes are lost, the output is not.
      {"chat 2>&-", "closed", 2, {"chat", "hi"}, "", 0, "Hello from the model.\n", "", true},
      {"task 2>&-", "closed", 2, {"--verbose", "task", "make add add"}, "", 0,
       "Changed 1 file(s)", "", true},
      {"serve 2>&-", "closed", 2, {"serve"}, "", 0, R"({"event":"ready")", "", false},
      {"acp 2>&-", "closed", 2, {"acp"}, cancel, 0, R"("id":1)", "", false},
      // Output sent to the null device on purpose is written, and fine.
      {"chat >/dev/null", "null", 1, {"chat", "hi"}, "", 0, "", "", true},
      {"index >/dev/null", "null", 1, {"index"}, "", 0, "", "", false},
      {"serve >/dev/null", "null", 1, {"serve"}, "", 0, "", "", false},
  };
  for (const StreamRun& run : runs) {
    SCOPED_TRACE(run.what);
    ::vireton::testing::CalcRepo repo;
    FakeHttpServer server;
    server.set_handler(stand_in_reply);
    process::Command command;
    command.program = ::vireton::testing::driver_path("app", "standard_stream_driver");
    command.args = {run.how, std::to_string(run.fd), ::vireton::testing::binary_path(),
                    "--workspace", repo.dir.path().string()};
    command.args.insert(command.args.end(), run.args.begin(), run.args.end());
    command.env = ::vireton::testing::with_sanitizer_options(
        {{"PATH", "/usr/bin:/bin"},
         {"HOME", repo.dir.path().string()},
         {"ANTHROPIC_API_KEY", "test-key"},
         {"ANTHROPIC_BASE_URL", server.url()}});
    if (run.fd != 0) command.stdin_data = run.input;
    command.timeout = std::chrono::milliseconds(120'000);
    const process::Outcome outcome = process::run(command);
    ASSERT_FALSE(outcome.timed_out) << "it did not end:\n" << outcome.out << outcome.err;
    EXPECT_EQ(outcome.signal.value_or(0), 0);
    EXPECT_EQ(outcome.exit_code, run.status) << outcome.out << outcome.err;
    if (run.how == std::string_view("closed") && run.fd == 1) {
      EXPECT_THAT(outcome.err, HasSubstr("Bad file descriptor"));
    }
    EXPECT_THAT(outcome.out, HasSubstr(run.out_has));
    EXPECT_THAT(outcome.err, HasSubstr(run.err_has));
    // Input that came from somewhere other than the user would show as a
    // command it could not read.
    EXPECT_THAT(outcome.out, Not(HasSubstr(R"("event":"error")")));
    EXPECT_THAT(outcome.out, Not(HasSubstr("Engine error")));
    const std::vector<RecordedRequest> requests = server.requests();
    EXPECT_EQ(!requests.empty(), run.engine_asked);
    for (const RecordedRequest& request : requests) {
      EXPECT_TRUE(request.raw.starts_with("POST /v1/messages HTTP/1.1\r\n")) << request.raw;
      EXPECT_FALSE(nlohmann::json::parse(request.body, nullptr, false).is_discarded())
          << request.raw;
    }
    expect_records_are_json(repo.dir.path() / ".vireton");
  }
}

}  // namespace
}  // namespace vireton::app
