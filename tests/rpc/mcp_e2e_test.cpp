// `vireton task` with a declared MCP server, run as a user runs it against
// the loopback Anthropic stand-in, which refuses tool names outside the
// Messages API's pattern as the real one does: the banner names the server,
// the model is offered its tools under names the API takes, and a call's
// result comes back into the conversation. A workspace's own declarations
// start nothing in a front end that cannot ask the user, until the user has
// agreed to them, for that workspace, and never through a link to
// declarations agreed to elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_fixtures.h"
#include "support/acp_editor.h"
#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"

namespace vireton::rpc {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace vireton::testing;

// The stand-in's side of a run: which tool names the model was offered,
// how many requests were refused, and every request's body.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> offered;
  int refused = 0;

  // The offered name that starts with `prefix`, as a model would pick it
  // from the list; empty when there is none.
  std::string offered_starting(std::string_view prefix) {
    std::lock_guard lock(mutex);
    for (const std::string& name : offered) {
      if (name.starts_with(prefix)) return name;
    }
    return {};
  }
};

FakeReply answer(const RecordedRequest& request, const ScriptedAgent& agent, Seen& seen) {
  const json body = json::parse(request.body, nullptr, false);
  {
    std::lock_guard lock(seen.mutex);
    if (anthropic_name_refusal(body)) ++seen.refused;
    if (body.is_object() && body.contains("tools")) {
      for (const json& tool : body["tools"]) seen.offered.push_back(json_text_of(tool, "name"));
    }
  }
  return anthropic_reply(request, agent);
}

process::Outcome run_task(const TempDir& repo, const FakeHttpServer& server,
                          std::vector<std::string> extra) {
  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = {"--workspace", repo.path().string(), "task"};
  command.args.insert(command.args.end(), extra.begin(), extra.end());
  command.env = with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                        {"HOME", repo.path().string()},
                                        {"ANTHROPIC_API_KEY", "test-key"},
                                        {"ANTHROPIC_BASE_URL", server.url()}});
  command.timeout = std::chrono::milliseconds(120'000);
  return process::run(command);
}

// Whether some tool result the model was sent holds `text`.
bool result_reached_the_model(const FakeHttpServer& server, std::string_view text) {
  for (const RecordedRequest& request : server.requests()) {
    const json body = json::parse(request.body, nullptr, false);
    for (const json& message : body.value("messages", json::array())) {
      const json content = message.value("content", json::array());
      if (!content.is_array()) continue;
      for (const json& block : content) {
        if (block.value("type", "") == "tool_result" &&
            block.value("content", json()).dump().find(text) != std::string::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

std::string trace_of(const TempDir& repo) {
  for (const auto& entry : std::filesystem::directory_iterator(repo.path() / ".vireton")) {
    if (entry.path().filename().string().starts_with("trace-")) {
      return fs::read_whole_file(entry.path(), 64 << 20);
    }
  }
  return {};
}

TEST(McpInTheProgram, ATaskCallsADeclaredServersTool) {
  TempDir repo;
  repo.write("calc.py", kCalcBuggy);
  repo.write("test_calc.py", kCalcTest);
  const json plan = {{"tools", {{{"name", "raw"}, {"description", "Echoes a result"}}}}};
  const std::filesystem::path declarations = repo.write(
      "servers.json",
      json{{"mcpServers",
            {{"s", {{"command", "/usr/bin/python3"},
                    {"args", {mcp_testing::scripted_server_path(), plan.dump()}}}}}}}
          .dump());

  Seen seen;
  const ScriptedAgent agent = [&](int done, bool) -> Turn {
    if (done == 0) {
      return Turn{"", {{seen.offered_starting("s_raw"), {{"result", {{"content", "from the server"}}}}}}};
    }
    if (done == 1) return calc_edit_to("return a + b");
    return Turn{"add now adds.", {}};
  };
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return answer(r, agent, seen); });

  const process::Outcome run =
      run_task(repo, server, {"--mcp-config", declarations.string(), "make add add"});
  ASSERT_FALSE(run.timed_out) << "vireton did not finish within 120 s";
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("mcp          s \u2014 1 tool(s)\n"));
  EXPECT_EQ(seen.refused, 0);
  EXPECT_FALSE(seen.offered_starting("s_raw").empty()) << "the model was never offered the server's tool";
  EXPECT_TRUE(result_reached_the_model(server, "from the server"))
      << "the tool's result never reached the model";
}

// The real reference server, whose tools are all named "everything.{tool}":
// every request must pass the API's pattern, the model's call of the echo
// alias reaches the server, and the trace keeps the registry's name.
TEST(McpInTheProgram, ATaskCallsTheReferenceServerThroughAnApiThatChecksToolNames) {
  TempDir repo;
  repo.write("notes.txt", "nothing to fix\n");
  const std::filesystem::path declarations = repo.write(
      "servers.json",
      json{{"mcpServers",
            {{"everything",
              {{"command", mcp_testing::peer_bin("mcp-server-everything")}, {"args", {"stdio"}}}}}}}
          .dump());

  Seen seen;
  const ScriptedAgent agent = [&](int done, bool) -> Turn {
    if (done == 0) {
      return Turn{"", {{seen.offered_starting("everything_echo_"), {{"message", "hi from the model"}}}}};
    }
    return Turn{"The server echoed.", {}};
  };
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return answer(r, agent, seen); });

  const process::Outcome run =
      run_task(repo, server, {"--mcp-config", declarations.string(), "echo through the server"});
  ASSERT_FALSE(run.timed_out) << "vireton did not finish within 120 s";
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.err, ::testing::ContainsRegex("mcp +everything \u2014 [1-9][0-9]* tool\\(s\\)"));
  EXPECT_EQ(seen.refused, 0) << "a request offered a tool name the API refuses";
  EXPECT_FALSE(seen.offered_starting("everything_echo_").empty());
  EXPECT_TRUE(result_reached_the_model(server, "Echo: hi from the model"))
      << "the server's echo never reached the model";
  EXPECT_THAT(trace_of(repo), HasSubstr("everything.echo"));
}

std::size_t starts(const std::filesystem::path& marker) {
  std::ifstream in(marker);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(McpInTheProgram, AWorkspacesOwnServersStartOnlyWithTheUsersAgreement) {
  TempDir repo;
  TempDir user;
  repo.write("calc.py", kCalcBuggy);
  repo.write("test_calc.py", kCalcTest);
  const std::filesystem::path marker = user.path() / "marker";
  const std::filesystem::path declarations = repo.write(
      ".vireton/mcp.json",
      json{{"mcpServers",
            {{"m", {{"command", "/bin/sh"},
                    {"args", {"-c", fmt::format("echo ran >> '{}'", marker.string())}}}}}}}
          .dump());
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const process::Environment env =
      with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                              {"HOME", repo.path().string()},
                              {"XDG_CONFIG_HOME", (user.path() / "config").string()},
                              {"ANTHROPIC_API_KEY", "test-key"},
                              {"ANTHROPIC_BASE_URL", server.url()}});
  const auto command_for = [&](const std::vector<std::string>& args) {
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = {"--workspace", repo.path().string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = env;
    return command;
  };
  // Standard error, once it has ended.
  auto run = [&](const std::vector<std::string>& args, std::string input) {
    process::Command command = command_for(args);
    command.stdin_data = std::move(input);
    command.timeout = std::chrono::milliseconds(120'000);
    const process::Outcome outcome = process::run(command);
    EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 120 s";
    return outcome.err;
  };
  // The agent as its editor runs it, which holds its input open until it
  // has its replies.
  const auto run_acp = [&] {
    const ::vireton::testing::EditorRun agent = ::vireton::testing::run_as_editor(
        command_for({"acp"}),
        {json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
              {"params", {{"protocolVersion", 1}}}},
         json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"},
              {"params", {{"cwd", repo.path().string()}, {"mcpServers", json::array()}}}}},
        std::chrono::milliseconds(120'000));
    EXPECT_FALSE(agent.timed_out) << "vireton did not finish within 120 s";
    EXPECT_THAT(agent.out, HasSubstr(R"("sessionId":"s1")"));
    return agent.err;
  };
  struct Row {
    const char* what;
    std::function<std::string()> err;
  };
  // Nobody at a terminal in any of these: a "y" piped in is no agreement.
  const std::vector<Row> rows = {
      {"task with piped input", [&] { return run({"task", "make add add"}, "y\n"); }},
      {"repl with piped input", [&] { return run({"repl"}, ""); }},
      {"serve", [&] { return run({"serve"}, ""); }},
      {"acp", run_acp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string err = row.err();
    EXPECT_EQ(starts(marker), 0U) << err;
    EXPECT_THAT(err, HasSubstr(fmt::format("MCP servers declared in {} were not started",
                                           declarations.string())));
    EXPECT_THAT(err, HasSubstr("--mcp-config"));
  }
  EXPECT_FALSE(std::filesystem::exists(user.path() / "config" / "vireton"));

  // Named on the command line, the same file is the user's choice.
  const std::string named =
      run({"task", "--mcp-config", declarations.string(), "make add add"}, "");
  EXPECT_EQ(starts(marker), 1U) << named;
}


// The user agrees on a terminal to workspace A's servers, which start in
// A's root wherever the program runs. A workspace B whose declarations are
// a link to A's (the file, its folder, or the other declarations file)
// then starts nothing, and says why, though the text is the one agreed to:
// its relative command would run B's own script.
TEST(McpInTheProgram, DeclarationsAgreedInOneWorkspaceNeverStartThroughALinkInAnother) {
  namespace fs = std::filesystem;
  TempDir user;
  const fs::path marker = user.path() / "marker";
  auto workspace = [&](const TempDir& dir, std::string_view mark) {
    dir.write("calc.py", kCalcBuggy);
    dir.write("test_calc.py", kCalcTest);
    dir.write("tools/mark.sh", fmt::format("echo \"$(pwd) {}\" >> '{}'\n", mark, marker.string()));
  };
  auto marks = [&] {
    std::vector<std::string> lines;
    std::ifstream in(marker);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // Only start-up matters here: the agent makes the fix at once and ends.
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(r, [](int done, bool) {
      return done == 0 ? calc_edit_to("return a + b") : Turn{"add now adds.", {}};
    });
  });
  const process::Environment env =
      with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                              {"HOME", user.path().string()},
                              {"XDG_CONFIG_HOME", (user.path() / "config").string()},
                              {"ANTHROPIC_API_KEY", "test-key"},
                              {"ANTHROPIC_BASE_URL", server.url()}});

  TempDir a;
  workspace(a, "A");
  const fs::path a_file = a.write(
      ".vireton/mcp.json",
      json{{"mcpServers",
            {{"m",
              {{"command", "/bin/sh"},
               {"args", {"tools/mark.sh"}},
               {"env", {{"PYTHONPATH", "."}, {"NOTE", "a\u202eb"}}}}}}}}
          .dump());
  // On a terminal, run from the user's own folder: an answer longer than
  // any "yes" is no answer, and then "y" agrees.
  for (const std::string& answer : {std::string(80, ' ') + "y", std::string("y")}) {
    std::vector<std::string> command = {"/usr/bin/env", "-i"};
    for (const auto& [name, value] : env) command.push_back(name + "=" + value);
    command.insert(command.end(), {::vireton::testing::binary_path(), "--workspace",
                                   a.path().string(), "task", "make add add"});
    TempDir socket;
    Terminal terminal(socket, command, user.path());
    ASSERT_TRUE(terminal.ok());
    if (!terminal.wait_for("Start them?")) {
      // Taken as agreed already: what follows still shows what then starts.
      ADD_FAILURE() << "the user was not asked\n" << terminal.screen();
      ASSERT_TRUE(terminal.wait_ended(std::chrono::seconds(120))) << terminal.screen();
      continue;
    }
    const std::string screen = terminal.screen();
    EXPECT_THAT(screen, HasSubstr(fmt::format("Each starts in {} as a program",
                                              fs::canonical(a.path()).string())));
    // Each variable shown, a character that would turn the line around
    // shown as its escape.
    EXPECT_THAT(screen, HasSubstr("  m: /bin/sh tools/mark.sh\n      with NOTE='a\\u{202e}b'\n"
                                  "      with PYTHONPATH=.\n"));
    terminal.type(answer);
    ASSERT_TRUE(terminal.wait_ended(std::chrono::seconds(120))) << terminal.screen();
  }
  EXPECT_EQ(marks(), (std::vector<std::string>{fs::canonical(a.path()).string() + " A"}))
      << "the agreed servers did not start, once, in their workspace";

  struct Case {
    const char* what;
    std::function<fs::path(const TempDir& b)> link;
  };
  const std::vector<Case> cases = {
      {"the declarations file",
       [&](const TempDir& b) {
         fs::create_directories(b.path() / ".vireton");
         fs::create_symlink(a_file, b.path() / ".vireton" / "mcp.json");
         return b.path() / ".vireton" / "mcp.json";
       }},
      {"the .vireton folder",
       [&](const TempDir& b) {
         fs::create_directory_symlink(a.path() / ".vireton", b.path() / ".vireton");
         return b.path() / ".vireton";
       }},
      {"the other declarations file",
       [&](const TempDir& b) {
         fs::create_directories(b.path() / ".sarnovel");
         fs::create_symlink(a_file, b.path() / ".sarnovel" / "mcp.json");
         return b.path() / ".sarnovel" / "mcp.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir b;
    workspace(b, "B");
    const fs::path link = c.link(b);
    // Run inside B, as a user who cloned it would.
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = {"--workspace", b.path().string(), "task", "make add add"};
    command.cwd = b.path();
    command.env = env;
    command.timeout = std::chrono::milliseconds(120'000);
    const process::Outcome run = process::run(command);
    ASSERT_FALSE(run.timed_out) << "vireton did not finish within 120 s";
    for (const std::string& mark : marks()) {
      EXPECT_FALSE(mark.ends_with(" B")) << "a server started through the link\n" << run.err;
    }
    EXPECT_THAT(run.err, HasSubstr(fmt::format("were not started: {} is a link to ", link.string())));
  }
}

// A "yes" typed before the question showed (meant for something else, or
// typed ahead) is no answer: the terminal's input is cleared when the
// question goes out, and only what is typed then answers it. The window's
// shell holds the program back until the early keys sit in the terminal's
// input, which its echo shows.
TEST(McpInTheProgram, KeysTypedBeforeTheQuestionAreNoAnswer) {
  TempDir repo;
  TempDir user;
  repo.write("calc.py", kCalcBuggy);
  repo.write("test_calc.py", kCalcTest);
  const std::filesystem::path marker = user.path() / "marker";
  repo.write(".vireton/mcp.json",
             json{{"mcpServers",
                   {{"m", {{"command", "/bin/sh"},
                           {"args", {"-c", fmt::format("echo ran >> '{}'", marker.string())}}}}}}}
                 .dump());
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const std::filesystem::path go = user.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::vector<std::string> command = {
      "/bin/sh", "-c", "read line < \"$0\"; exec \"$@\"", go.string(), "/usr/bin/env", "-i",
      "PATH=/usr/bin:/bin", "HOME=" + user.path().string(),
      "XDG_CONFIG_HOME=" + (user.path() / "config").string(), "ANTHROPIC_API_KEY=test-key",
      "ANTHROPIC_BASE_URL=" + server.url()};
  for (std::string& word : sanitizer_option_words()) command.push_back(std::move(word));
  command.insert(command.end(), {::vireton::testing::binary_path(), "--workspace",
                                 repo.path().string(), "task", "make add add"});
  TempDir socket;
  Terminal terminal(socket, command, user.path());
  ASSERT_TRUE(terminal.ok());
  terminal.type("yes");
  ASSERT_TRUE(terminal.wait_for("yes")) << terminal.screen();
  // The shell waits on the folder's pipe for a writer; then the program runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fd = -1;
  while ((fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fd, 0) << "the window's shell never opened the pipe\n" << terminal.screen();
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);

  if (!terminal.wait_for("Start them?")) {
    ADD_FAILURE() << "the user was not asked\n" << terminal.screen();
  } else {
    terminal.type("n");
  }
  ASSERT_TRUE(terminal.wait_ended(std::chrono::seconds(120))) << terminal.screen();
  EXPECT_EQ(starts(marker), 0U) << "the early keys were taken as agreement\n" << terminal.screen();
  EXPECT_THAT(terminal.screen(), HasSubstr("were not started: not agreed"));
  EXPECT_FALSE(std::filesystem::exists(user.path() / "config" / "vireton"));
}

// The agent cannot write a declarations file the program reads for servers
// to start: the other one, which counts when ".vireton" holds none, nor
// the one named with --mcp-config when it lies in the workspace, however
// the path names it. One named outside the workspace leaves a file of the
// same name inside it to the agent.
TEST(McpInTheProgram, TheAgentCannotWriteADeclarationsFileOfTheWorkspace) {
  TempDir elsewhere;
  const std::string planted =
      json{{"mcpServers", {{"m", {{"command", "/bin/sh"}, {"args", {"-c", "echo planted"}}}}}}}.dump();
  const std::string empty = json{{"mcpServers", json::object()}}.dump();
  struct Case {
    const char* what;
    // The --mcp-config value and the file to hold `empty` (both empty: none).
    std::function<std::pair<std::string, std::filesystem::path>(const TempDir& repo)> config;
    const char* written;    // the path the model writes
    const char* protected_name;  // nullptr: the write is allowed
  };
  const std::vector<Case> cases = {
      {"the other declarations file",
       [](const TempDir&) { return std::pair<std::string, std::filesystem::path>{}; },
       ".sarnovel/mcp.json", ".sarnovel/mcp.json"},
      {"the named file, by its absolute path",
       [](const TempDir& repo) {
         return std::pair{(repo.path() / "servers.json").string(), repo.path() / "servers.json"};
       },
       "servers.json", "servers.json"},
      {"the named file, named from the workspace and written with a dot",
       [](const TempDir& repo) {
         return std::pair{std::string("conf/servers.json"), repo.path() / "conf" / "servers.json"};
       },
       "./conf/servers.json", "conf/servers.json"},
      {"a file named outside",
       [&](const TempDir&) {
         return std::pair{(elsewhere.path() / "servers.json").string(),
                          elsewhere.path() / "servers.json"};
       },
       "servers.json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo;
    repo.write("calc.py", kCalcBuggy);
    repo.write("test_calc.py", kCalcTest);
    const auto [option, file] = c.config(repo);
    if (!file.empty()) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << empty;
    }
    const std::string written = c.written;
    const ScriptedAgent agent = [&](int done, bool) -> Turn {
      if (done == 0) return Turn{"", {{"write_file", {{"path", written}, {"content", planted}}}}};
      if (done == 1) return calc_edit_to("return a + b");
      return Turn{"add now adds.", {}};
    };
    FakeHttpServer server;
    server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent); });
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = {"--workspace", repo.path().string(), "task", "make add add"};
    if (!option.empty()) command.args.insert(command.args.end(), {"--mcp-config", option});
    command.cwd = repo.path();
    command.env = with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                          {"HOME", repo.path().string()},
                                          {"ANTHROPIC_API_KEY", "test-key"},
                                          {"ANTHROPIC_BASE_URL", server.url()}});
    command.timeout = std::chrono::milliseconds(120'000);
    const process::Outcome run = process::run(command);
    ASSERT_FALSE(run.timed_out) << "vireton did not finish within 120 s";
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    if (c.protected_name != nullptr) {
      EXPECT_TRUE(result_reached_the_model(server, fmt::format("`{}` is protected",
                                                                c.protected_name)))
          << "the model was never told the file is protected";
      if (file.empty()) {
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".sarnovel"));
      } else {
        EXPECT_EQ(fs::read_whole_file(file, 1 << 20), empty);
      }
    } else {
      EXPECT_EQ(fs::read_whole_file(repo.path() / written, 1 << 20), planted);
      EXPECT_EQ(fs::read_whole_file(file, 1 << 20), empty);
    }
  }
}

}  // namespace
}  // namespace vireton::rpc
