// The console session on a real terminal (tmux): the prompt, an approval
// answered "Yes", an interjection typed while a slow turn waits on the
// engine, queued and shown to the agent at its next step, and the question
// a workspace's own MCP servers need before they start.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/terminal.h"
#include "repl_session.h"

namespace vireton::serve {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vireton::serve::testing;

// Holds the agent's first engine call until the test lets it go.
class Gate {
 public:
  void arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    changed_.notify_all();
    // Never longer than the test's own waits.
    changed_.wait_for(lock, std::chrono::seconds(90), [&] { return open_; });
  }
  [[nodiscard]] bool wait_arrived() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// The console session on the calc repository, under an environment of its
// own: the stand-in's, plus `extra` ("NAME=value").
std::vector<std::string> repl_command(const CalcRepo& repo, const FakeHttpServer& server,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> command = {"/usr/bin/env", "-i"};
  command.insert(command.end(), extra.begin(), extra.end());
  for (const auto& [name, value] : repl_env(repo, server)) command.push_back(name + "=" + value);
  command.push_back(::vireton::testing::binary_path());
  const std::vector<std::string> args = repl_args(repo, {});
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// `command` in a shell that writes its exit status ("130" for the
// default end by Ctrl-C) to `status` once it has ended: tmux does not
// always learn the status of a pane's program. The shell ignores Ctrl-C,
// which reaches both; the program sets its own handling.
std::vector<std::string> noting_exit(const std::vector<std::string>& command,
                                     const std::filesystem::path& status) {
  std::vector<std::string> wrapped = {
      "/bin/sh", "-c", "trap '' INT; \"$@\"; echo $? > '" + status.string() + "'", "sh"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

std::string exit_status(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(ReplTerminal, SteersASlowTurnAndAsksBeforeItWrites) {
  CalcRepo repo;
  FakeHttpServer server;
  Gate gate;
  server.set_handler([&gate](const RecordedRequest& r) {
    const bool agent_turn = r.body.find("submit_plan") == std::string::npos &&
                            r.body.find("submit_verdict") == std::string::npos;
    if (agent_turn && tool_results(nlohmann::json::parse(r.body, nullptr, false)) == 0) {
      gate.arrive();
    }
    return anthropic_reply(r, kCalcFixer);
  });
  const std::vector<std::string> command = repl_command(repo, server);
  Terminal terminal(repo.dir, command);
  ASSERT_TRUE(terminal.ok());

  ASSERT_TRUE(terminal.wait_for("vireton>")) << "no prompt:\n" << terminal.screen();
  terminal.type("make add add");
  ASSERT_TRUE(gate.wait_arrived()) << "the agent never called the engine:\n" << terminal.screen();

  // Typed while the turn waits on the engine: queued, not run.
  terminal.type("also keep the old name");
  ASSERT_TRUE(terminal.wait_for("  (queued \u2014 the agent will see it at the next step)"))
      << terminal.screen();
  gate.open();

  ASSERT_TRUE(terminal.wait_for("  edit_file calc.py\n  allow? [y/N]")) << terminal.screen();
  terminal.type("Yes");
  ASSERT_TRUE(terminal.wait_for("step(s)]")) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for("1 file(s) touched:\n  calc.py")) << terminal.screen();
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);

  // The interjection reached the agent at the step after the one it was
  // typed in.
  bool seen = false;
  for (const RecordedRequest& request : server.requests()) {
    if (request.body.find("also keep the old name") != std::string::npos) {
      seen = true;
      EXPECT_GE(tool_results(nlohmann::json::parse(request.body, nullptr, false)), 1);
    }
  }
  EXPECT_TRUE(seen) << "no engine request carried the interjection";

  terminal.type("/quit");
  EXPECT_TRUE(terminal.wait_ended()) << "the session did not end at /quit:\n" << terminal.screen();
}

std::size_t starts(const std::filesystem::path& marker) {
  std::ifstream in(marker);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(ReplTerminal, AsksBeforeTheWorkspacesOwnServersStartAndKeepsTheAnswer) {
  CalcRepo repo;
  TempDir user;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const std::filesystem::path marker = user.path() / "marker";
  auto declare = [&](std::string_view note) {
    repo.dir.write(
        ".vireton/mcp.json",
        nlohmann::json{{"note", note},
                       {"mcpServers",
                        {{"m", {{"command", "/bin/sh"},
                                {"args", {"-c", fmt::format("echo ran >> '{}'", marker.string())}}}}}}}
            .dump());
  };
  struct Step {
    const char* what;
    const char* note;  // the declarations' content
    const char* answer;  // none: not asked
    bool started;
  };
  const std::vector<Step> steps = {
      {"asked first, and declined", "first", "n", false},
      {"a refusal is not kept", "first", "y", true},
      {"the agreement is kept", "first", nullptr, true},
      {"asked again once the content changed", "second", "yes", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    declare(step.note);
    const std::vector<std::string> command =
        repl_command(repo, server, {"XDG_CONFIG_HOME=" + (user.path() / "config").string()});
    const std::size_t before = starts(marker);
    TempDir socket;
    Terminal terminal(socket, command);
    ASSERT_TRUE(terminal.ok());
    if (step.answer != nullptr) {
      ASSERT_TRUE(terminal.wait_for("Start them?")) << terminal.screen();
      EXPECT_THAT(terminal.screen(), HasSubstr("m: /bin/sh -c 'echo ran"));
      terminal.type(step.answer);
    }
    ASSERT_TRUE(terminal.wait_for("vireton>")) << "no prompt:\n" << terminal.screen();
    if (step.answer == nullptr) {
      EXPECT_THAT(terminal.screen(), Not(HasSubstr("Start them?")));
    }
    EXPECT_EQ(starts(marker), before + (step.started ? 1 : 0)) << terminal.screen();
    terminal.type("/quit");
    EXPECT_TRUE(terminal.wait_ended()) << terminal.screen();
  }
}

// Ctrl-C while a turn waits on the engine ends that turn through its
// cancelled halt and gives the prompt back with the conversation kept; at
// the prompt, Ctrl-C ends the session.
TEST(ReplTerminal, CtrlCEndsTheTurnAndKeepsTheConversation) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    const bool agent_turn = !offers_tool(body, "submit_plan") && !offers_tool(body, "submit_verdict");
    if (agent_turn && r.body.find("what did you get to?") == std::string::npos) {
      // The first turn's engine never answers.
      return FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                       .framing = FakeReply::Framing::chunked,
                       .stall = true};
    }
    return anthropic_reply(r, [](int, bool) { return Turn{"I had not started yet.", {}}; });
  });
  const std::vector<std::string> command = repl_command(repo, server);
  Terminal terminal(repo.dir, command);
  ASSERT_TRUE(terminal.ok());

  ASSERT_TRUE(terminal.wait_for("vireton>")) << "no prompt:\n" << terminal.screen();
  terminal.type("make add add");
  ASSERT_TRUE(terminal.wait_for("Plan:")) << terminal.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  terminal.keys("C-c");
  ASSERT_TRUE(terminal.wait_for("[cancelled in ")) << terminal.screen();
  ASSERT_TRUE(terminal.wait_for("Cancelled; 0 file(s) already changed.")) << terminal.screen();

  // The session goes on, and the next turn carries the first one's words.
  terminal.type("what did you get to?");
  // However the follow-up halts, its summary ends with the reply.
  ASSERT_TRUE(terminal.wait_for("I had not started yet.\n[")) << terminal.screen();
  bool carried = false;
  for (const RecordedRequest& request : server.requests()) {
    carried = carried || (request.body.find("what did you get to?") != std::string::npos &&
                          request.body.find("make add add") != std::string::npos);
  }
  EXPECT_TRUE(carried) << "the follow-up did not carry the interrupted turn's conversation";

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  terminal.keys("C-c");
  EXPECT_TRUE(terminal.wait_ended()) << "Ctrl-C at the prompt did not end it:\n" << terminal.screen();
}

// Polls `done` every 20 ms until it holds (true) or `limit` passes.
template <typename F>
bool soon(F&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool engine_saw(const FakeHttpServer& server, const std::string& text) {
  for (const RecordedRequest& request : server.requests()) {
    if (request.body.find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether a follow-up request carried the first turn's task.
bool follow_up_carried(const FakeHttpServer& server, const std::string& follow_up) {
  for (const RecordedRequest& request : server.requests()) {
    if (request.body.find(follow_up) != std::string::npos &&
        request.body.find("make add add") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Ctrl-C on a follow-up turn that changed nothing says so, though an
// earlier turn of the session changed a file, and shows no last message
// when the model never said one.
TEST(ReplTerminal, CtrlCOnATurnThatChangedNothingCountsOnlyThatTurn) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.body.find("now rename it") != std::string::npos) {
      return FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                       .framing = FakeReply::Framing::chunked,
                       .stall = true};
    }
    return anthropic_reply(r, kCalcFixer);
  });
  Terminal terminal(repo.dir, repl_command(repo, server));
  ASSERT_TRUE(terminal.ok());

  ASSERT_TRUE(terminal.wait_for("vireton>")) << "no prompt:\n" << terminal.screen();
  terminal.type("make add add");
  ASSERT_TRUE(terminal.see_turn_through(1)) << terminal.screen();
  ASSERT_EQ(repo.dir.read("calc.py"), kCalcFixed);

  terminal.type("now rename it");
  ASSERT_TRUE(soon([&] { return engine_saw(server, "now rename it"); })) << terminal.screen();
  terminal.keys("C-c");
  ASSERT_TRUE(terminal.wait_for_after("now rename it", "[cancelled in ")) << terminal.screen();
  const std::string shown = terminal.screen();
  const std::string turn = shown.substr(shown.rfind("now rename it"));
  EXPECT_THAT(turn, HasSubstr("\nCancelled; 0 file(s) already changed. Verification: never "
                              "reached verification.\n"));
  EXPECT_THAT(turn, Not(HasSubstr("Last message:")));
  terminal.type("/quit");
  EXPECT_TRUE(terminal.wait_ended()) << terminal.screen();
}

// Ctrl-C during a slash command that waits (/plan, on an engine that never
// answers) ends that command, not the session: the staged edit and the
// conversation stay. At the prompt, Ctrl-C ends the session the default
// way, but first warns that the staged change is lost, as /quit and the
// end of input do.
TEST(ReplTerminal, CtrlCEndsAPlanningCommandAndAtThePromptWarnsOfStagedChanges) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.body.find("rename add") != std::string::npos) {
      return FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                       .framing = FakeReply::Framing::chunked,
                       .stall = true};
    }
    if (r.body.find("what did you change?") != std::string::npos) {
      return anthropic_reply(r, [](int, bool) { return Turn{"I changed calc.py.", {}}; });
    }
    return anthropic_reply(r, kCalcFixer);
  });
  std::vector<std::string> command = repl_command(repo, server);
  command.push_back("--dry-run");
  TempDir marks;
  const std::filesystem::path status = marks.path() / "status";
  Terminal terminal(repo.dir, noting_exit(command, status));
  ASSERT_TRUE(terminal.ok());

  ASSERT_TRUE(terminal.wait_for("vireton>")) << "no prompt:\n" << terminal.screen();
  terminal.type("make add add");
  ASSERT_TRUE(terminal.see_turn_through(1)) << terminal.screen();
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy) << "a dry run wrote";

  terminal.type("/plan rename add");
  ASSERT_TRUE(soon([&] { return engine_saw(server, "rename add"); }))
      << terminal.screen();
  terminal.keys("C-c");
  ASSERT_TRUE(terminal.wait_for_after("/plan interrupted", "vireton>")) << terminal.screen();

  // The staged edit is still there, and so is the conversation.
  terminal.type("/diff");
  ASSERT_TRUE(terminal.wait_for_after("/diff", "+    return a + b")) << terminal.screen();
  terminal.type("what did you change?");
  ASSERT_TRUE(terminal.wait_for_after("I changed calc.py.", "vireton>")) << terminal.screen();
  EXPECT_TRUE(follow_up_carried(server, "what did you change?"))
      << "the follow-up did not carry the first turn's conversation";

  terminal.keys("C-c");
  ASSERT_TRUE(terminal.wait_ended()) << "Ctrl-C at the prompt did not end it:\n"
                                     << terminal.screen();
  EXPECT_THAT(terminal.screen(), HasSubstr("Warning: 1 staged change(s) were never applied."));
  EXPECT_EQ(exit_status(status), "130") << "not ended the default way for Ctrl-C";
}

// Ctrl-C while /verify waits on a test ends the verification (and the
// test's process), not the session: the prompt comes back and the next
// turn goes on from the conversation.
TEST(ReplTerminal, CtrlCEndsAVerificationAndTheSessionGoesOn) {
  CalcRepo repo;
  TempDir marks;
  const std::filesystem::path gate = marks.path() / "gate";
  const std::filesystem::path started = marks.path() / "started";
  // Waits while the gate is there, once it has said so.
  repo.dir.write("test_slow.py",
                 fmt::format("import os, time\n\n\n"
                             "def test_waits_while_gated():\n"
                             "    if os.path.exists('{0}'):\n"
                             "        with open('{1}.tmp', 'w') as f:\n"
                             "            f.write(str(os.getpid()))\n"
                             "        os.rename('{1}.tmp', '{1}')\n"
                             "        while os.path.exists('{0}'):\n"
                             "            time.sleep(0.05)\n",
                             gate.string(), started.string()));
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.body.find("what did you get to?") != std::string::npos) {
      return anthropic_reply(r, [](int, bool) { return Turn{"I fixed add.", {}}; });
    }
    return anthropic_reply(r, kCalcFixer);
  });
  const std::filesystem::path status = marks.path() / "status";
  Terminal terminal(repo.dir, noting_exit(repl_command(repo, server), status));
  ASSERT_TRUE(terminal.ok());

  ASSERT_TRUE(terminal.wait_for("vireton>")) << "no prompt:\n" << terminal.screen();
  terminal.type("make add add");
  ASSERT_TRUE(terminal.see_turn_through(1)) << terminal.screen();
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);

  std::ofstream(gate).put('\n');
  terminal.type("/verify");
  const bool waiting =
      soon([&] { return std::filesystem::exists(started); }, std::chrono::seconds(120));
  std::ifstream pid_file(started);
  pid_t test_pid = -1;
  pid_file >> test_pid;
  if (!waiting) std::filesystem::remove(gate);
  ASSERT_TRUE(waiting) << "the tests never ran:\n" << terminal.screen();
  terminal.keys("C-c");
  const bool interrupted = terminal.wait_for_after("/verify interrupted", "vireton>");
  std::filesystem::remove(gate);
  ASSERT_TRUE(interrupted) << terminal.screen();
  // The interrupted tier's process was ended with it.
  EXPECT_TRUE(soon([&] {
    std::ifstream stat("/proc/" + std::to_string(test_pid) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  })) << "the test process outlived the interrupted verification";

  terminal.type("what did you get to?");
  ASSERT_TRUE(terminal.wait_for_after("I fixed add.", "vireton>")) << terminal.screen();
  EXPECT_TRUE(follow_up_carried(server, "what did you get to?"))
      << "the follow-up did not carry the first turn's conversation";
  terminal.type("/quit");
  ASSERT_TRUE(terminal.wait_ended()) << terminal.screen();
  EXPECT_EQ(exit_status(status), "0");
}

}  // namespace
}  // namespace vireton::serve
