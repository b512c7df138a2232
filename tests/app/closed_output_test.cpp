// The built program writing into a pipe whose reader has gone, as
// `vireton index | head -1` and `… 2>&1 | head -1` leave it once head has
// what it wants: it ends quietly with the status a shell gives a program
// the closed pipe ended, and never aborts; what is only a note (on
// standard error) is dropped and the work goes on. The reader is gone
// before the program starts, so every write meets it closed, whatever the
// timing.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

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

}  // namespace
}  // namespace vireton::app
