// The MCP client against a scripted server (tests/rpc/fixtures): the tool
// list, results turned into text, every failure as an output, one call in
// flight per server, dry runs, the stderr relay and the processes ended at
// shutdown.
#include "vireton/rpc/mcp_client.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/rpc/mcp_config.h"
#include "vireton/tools/registry.h"

namespace vireton::rpc {
namespace {

using namespace mcp_testing;
using nlohmann::json;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using testing::TempDir;

// The schema a remote tool gets when the server sends none, or one that is not an object.
json empty_schema() { return json{{"properties", json::object()}, {"type", "object"}}; }

// The server is named "s", so its tools appear as "s.<tool>" in the tests below.
std::shared_ptr<McpServer> launch_scripted(const json& plan, McpLaunch launch = quiet_launch()) {
  return mcp_launch(scripted("s", plan), launch);
}

const tools::Tool& tool_named(const std::vector<std::shared_ptr<const tools::Tool>>& tools,
                              std::string_view name) {
  for (const auto& tool : tools) {
    if (tool->name() == name) return *tool;
  }
  // Throwing makes a misspelt or unlisted tool fail the test at once, with its name in the
  // message.
  throw Error(fmt::format("no tool {}", name));
}

tools::ToolOutput call_tool(const std::shared_ptr<McpServer>& server, std::string_view name,
                            const json& arguments = json::object(), bool preview = false) {
  // The root does not exist on disk, so a call that depended on the folder would show up as a
  // failure.
  tools::ToolContext context{std::filesystem::path("/nonexistent-root")};
  context.preview = preview;
  // tool_named returns a reference into the list passed to it. That temporary list lives to the
  // end of the full expression, so the tool stays valid during the call.
  return tool_named(mcp_server_tools(server), fmt::format("s.{}", name)).call(arguments, context);
}

json all_tools(std::initializer_list<const char*> names) {
  json list = json::array();
  // A name is all an entry needs; description and schema are filled in by the client.
  for (const char* name : names) list.push_back({{"name", name}});
  return list;
}

TEST(McpClient, ListedToolsBecomeSpecsInOrder) {
  const json schema = {{"properties", {{"x", {{"type", "string"}}}}}, {"type", "object"}};
  // Seven entries go in and three come out. Those with no name, an empty name or a number as name
  // are dropped, as is the bare string, and none of them spoils the rest.
  auto server = launch_scripted(
      {{"tools", json::array({{{"name", "a"}, {"description", "A tool"}, {"inputSchema", schema}},
                              {{"description", "no name"}},
                              {{"name", ""}},
                              "junk",
                              {{"name", 7}},
                              {{"name", "b"}, {"description", ""}, {"inputSchema", "str"}},
                              {{"name", "c"}, {"inputSchema", json::array()}}})}});
  // An empty or absent description becomes "b via s" or "c via s", and a schema that is a string
  // or an array is replaced by the empty one.
  EXPECT_EQ(server->tools(), (std::vector<McpRemoteTool>{{"a", "s.a", "A tool", schema},
                                                       {"b", "s.b", "b via s", empty_schema()},
                                                       {"c", "s.c", "c via s", empty_schema()}}));
  const auto adapters = mcp_server_tools(server);
  ASSERT_EQ(adapters.size(), 3u);
  const engine::ToolDefinition definition = adapters[0]->definition();
  EXPECT_EQ(definition.name, "s.a");
  EXPECT_EQ(definition.description, "A tool");
  EXPECT_EQ(definition.input_schema, schema);
  // Remote tools count as mutating even though these entries say nothing about it.
  for (const auto& adapter : adapters) EXPECT_TRUE(adapter->is_mutating()) << adapter->name();

  // A list of the wrong shape means no tools, not a failed launch: here "tools" is an object, then
  // the whole result is an array, then a string.
  for (const json& list_result : {json{{"tools", json::object()}}, json::array(), json("x")}) {
    SCOPED_TRACE(list_result.dump());
    EXPECT_THAT(launch_scripted({{"list_result", list_result}})->tools(), IsEmpty());
  }
}

// Whole "tools/call" results, as the text and error flag the model gets.
TEST(McpClient, ResultsFlattenToText) {
  struct Case {
    json result;
    std::string text;
    bool is_error;
  };
  const json text_a = {{"text", "a"}, {"type", "text"}};
  // Items are joined with a newline and empty ones are left out: "a", "", "b" gives "a\nb",
  // without a blank line. Content may also be a single item or a bare value, while null gives no
  // text. Only the JSON value true sets the error flag, so the string "true" does not. A result
  // that is not an object gives an empty success.
  const std::vector<Case> cases = {
      {{{"content", json::array({text_a, {{"text", ""}, {"type", "text"}}, {{"text", "b"}, {"type", "text"}}})}},
       "a\nb", false},
      {{{"content", json::array({{{"type", "image"}, {"data", "AAAA"}}, text_a})}}, "[image content]\na",
       false},
      {{{"content", "plain string"}}, "plain string", false},
      {{{"content", nullptr}}, "", false},
      {{{"content", 12}}, "12", false},
      {{{"content", text_a}}, "a", false},
      {{{"content", json::array({text_a})}, {"isError", true}}, "a", true},
      {{{"content", json::array({text_a})}, {"isError", "true"}}, "a", false},
      {{{"isError", true}}, "", true},
      {json::array({1, 2}), "", false},
      {nullptr, "", false},
  };
  // One server handles all the cases; its "raw" tool sends back the "result" argument as the
  // result of the call.
  auto server = launch_scripted({{"tools", all_tools({"raw"})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.dump());
    const tools::ToolOutput output = call_tool(server, "raw", {{"result", c.result}});
    EXPECT_EQ(output, (tools::ToolOutput{c.text, {}, c.is_error}));
  }
}

// A member named twice in what the server sends counts as its later
// occurrence, as wherever a JSON member is looked up by name.
TEST(McpClient, ARepeatedMemberCountsAsItsLaterValue) {
  struct Case {
    // Kept as text because a json object holds one value per key: the repeated member would be
    // lost before it reached the server.
    std::string result;  // the result's JSON text as the server writes it
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {R"({"content":"first","content":"second"})", "second", false},
      {R"({"content":"a","isError":true,"isError":false})", "a", false},
      {R"({"content":[{"type":"text","text":"x","text":"y"}],"isError":false,"isError":true})",
       "y", true},
      {R"({"content":[{"type":"image","type":"text","text":"t"}]})", "t", false},
  };
  auto server = launch_scripted({{"tools", all_tools({"raw_text"})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // "raw_text" puts the given text into the reply as it stands, so the repeated members reach
    // the client's parser.
    const tools::ToolOutput output = call_tool(server, "raw_text", {{"text", c.result}});
    EXPECT_EQ(output, (tools::ToolOutput{c.text, {}, c.is_error}));
  }
}

TEST(McpClient, ContentItemsToText) {
  struct Case {
    json item;
    std::string text;
  };
  // The type decides how an item is read. Text that is not a string is written as JSON, so 42
  // becomes "42". A resource gives its text, or its uri when the text is empty or absent, and
  // nothing when "resource" is not an object. Other string types become a bracketed note, and a
  // missing or non-string type reads as unknown. A bare string stands for itself; other bare
  // values are written as JSON, so null becomes "null" here, although null as the whole content
  // gives an empty text.
  const std::vector<Case> cases = {
      {{{"type", "text"}, {"text", "hello"}}, "hello"},
      {{{"type", "text"}, {"text", 42}}, "42"},
      {{{"type", "text"}}, ""},
      {{{"type", "resource"}, {"resource", {{"text", "body"}, {"uri", "u://1"}}}}, "body"},
      {{{"type", "resource"}, {"resource", {{"text", ""}, {"uri", "u://2"}}}}, "u://2"},
      {{{"type", "resource"}, {"resource", {{"uri", ""}}}}, ""},
      {{{"type", "resource"}, {"resource", {{"mimeType", "text/plain"}}}}, ""},
      {{{"type", "resource"}}, ""},
      {{{"type", "resource"}, {"resource", "u://3"}}, ""},
      {{{"type", "image"}, {"data", "AAAA"}}, "[image content]"},
      {{{"type", "audio"}}, "[audio content]"},
      {{{"text", "untyped"}}, "[unknown content]"},
      {{{"type", 3}}, "[unknown content]"},
      {"bare", "bare"},
      {7, "7"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.dump());
    EXPECT_EQ(mcp_content_to_text(c.item), c.text);
  }
}

TEST(McpClient, FailedCallsAreErrorOutputs) {
  // Both tools are listed, so both calls get as far as the server, and what fails comes from
  // there.
  auto server = launch_scripted({{"tools", all_tools({"nope", "ask"})}});
  // The prefix is the tool's own name, without the "s." of the server.
  EXPECT_EQ(call_tool(server, "nope"), tools::ToolOutput::error("nope: unknown tool nope"));
  // The server's own request is refused; it passes on what it was told.
  EXPECT_EQ(call_tool(server, "ask"),
            tools::ToolOutput::ok("-32601 sampling/createMessage is not supported by this client"));
}

TEST(McpClient, ACallThatTimesOutLetsGoOfTheServer) {
  McpLaunch launch = quiet_launch();
  // Short enough to wait out; the scripted server answers others in far less.
  launch.timeouts.call = std::chrono::milliseconds(1500);
  auto server = launch_scripted({{"tools", all_tools({"hang", "raw"})}}, launch);
  EXPECT_EQ(call_tool(server, "hang"),
            tools::ToolOutput::error("hang: timed out waiting for reply to tools/call"));
  // A second call on the same server gets through only if the one that timed out has released the
  // call lock and left the connection open.
  EXPECT_EQ(call_tool(server, "raw", {{"result", {{"content", "still here"}}}}),
            tools::ToolOutput::ok("still here"));
}

TEST(McpClient, AServerThatExitsMidCall) {
  auto server = launch_scripted({{"tools", all_tools({"exit", "raw"})}});
  const tools::ToolOutput during = call_tool(server, "exit");
  EXPECT_TRUE(during.is_error);
  // Which message comes depends on whether the client notices the closed connection before or
  // while it waits for the reply, so both are accepted.
  EXPECT_THAT(during.content, AnyOf(Eq("exit: connection closed"),
                                    Eq("exit: peer closed before replying to tools/call")));
  // The reader notices the end of output on its own thread. Without this wait the next call could
  // still run into one of the messages above instead of being turned away up front.
  ASSERT_TRUE(testing::eventually([&] { return server->peer().closed(); }))
      << "the peer never saw the server's output end";
  EXPECT_EQ(call_tool(server, "raw", {{"result", {{"content", "x"}}}}),
            tools::ToolOutput::error("s is not connected"));
}

TEST(McpClient, CallsOfOneServerDoNotOverlap) {
  auto server = launch_scripted({{"tools", all_tools({"slow"})}});
  // Two threads are needed because a call blocks until its reply is in. Both go to the same
  // server, which reports the highest number of calls it saw open at once.
  auto first = std::async(std::launch::async, [&] { return call_tool(server, "slow"); });
  auto second = std::async(std::launch::async, [&] { return call_tool(server, "slow"); });
  // Without the call lock the server would see both in flight at once.
  EXPECT_EQ(first.get(), tools::ToolOutput::ok("most in flight: 1"));
  EXPECT_EQ(second.get(), tools::ToolOutput::ok("most in flight: 1"));
}

TEST(McpClient, ADryRunDoesNotCallTheServer) {
  auto server = launch_scripted({{"tools", all_tools({"exit", "raw"})}});
  // The refusal is an error output, so the model learns that nothing was run, and it uses the full
  // name "s.exit".
  EXPECT_EQ(call_tool(server, "exit", json::object(), /*preview=*/true),
            tools::ToolOutput::error("s.exit was not called: MCP tools do not run in a dry run"));
  // Had "exit" reached the server, it would be gone.
  EXPECT_EQ(call_tool(server, "raw", {{"result", {{"content", "alive"}}}}),
            tools::ToolOutput::ok("alive"));
}

TEST(McpClient, AFailedHandshakeEndsTheChild) {
  TempDir dir;
  const auto pidfile = dir.path() / "pid";
  // The launch throws, so the caller gets no server object whose destructor could end the child;
  // the launch has to do that itself.
  try {
    (void)launch_scripted({{"init_error", {{"code", -32000}, {"message", "not today"}}},
                           {"pidfile", pidfile.string()}});
    FAIL() << "the handshake was taken as a success";
  } catch (const Error& e) {
    // The text the server gave as its error is passed on unchanged.
    EXPECT_EQ(e.message(), "not today");
  }
  // Without a pid on file there would be no process to check, so the test first makes sure that
  // the server really ran.
  ASSERT_TRUE(waited_for_pidfile(pidfile)) << "the server never started";
  EXPECT_TRUE(gone(read_pid(pidfile))) << "the refused server still runs";
}

// A server started through a shell: the shell's other child is in the
// server's process group and must go with it.
TEST(McpClient, ShutdownEndsAWrappedServersWholeGroup) {
  TempDir dir;
  const auto sleeper = dir.path() / "sleeper.pid";
  const auto pidfile = dir.path() / "server.pid";
  const json plan = {{"tools", all_tools({"raw"})}, {"pidfile", pidfile.string()}};
  // The shell puts sleep in the background and writes its pid with $!, then runs the server on its
  // own input and output. The closing wait keeps the shell around for sleep after the server has
  // ended. Ending the server alone would therefore leave two processes for up to 300 seconds. The
  // plan sits in single quotes, so it must not contain any.
  const std::string script = fmt::format("sleep 300 & echo $! > '{}'; python3 '{}' '{}'; wait",
                                         sleeper.string(), scripted_server_path(), plan.dump());
  // This is the form with names as keys; the tests below use a plain array whose entries carry a
  // "name".
  const json declarations = {{"mcpServers", {{"wrapped", {{"command", "/bin/sh"}, {"args", {"-c", script}}}}}}};
  const auto config = dir.write("mcp.json", declarations.dump());

  auto registry = std::make_unique<tools::ToolRegistry>();
  EXPECT_THAT(attach_mcp_servers(*registry, dir.path(), config, quiet_launch()),
              ElementsAre("wrapped \u2014 1 tool(s)"));
  ASSERT_TRUE(waited_for_pidfile(sleeper)) << "the shell never started its other child";
  ASSERT_TRUE(waited_for_pidfile(pidfile));
  const pid_t grandchild = read_pid(sleeper);
  const pid_t server = read_pid(pidfile);
  // Both must be seen running first, or the checks after the reset would also pass for processes
  // that had ended by themselves.
  EXPECT_TRUE(alive(grandchild));
  EXPECT_TRUE(alive(server));

  // The registry holds the last references to the tools, and those hold the server, so dropping it
  // sets off the shutdown.
  registry.reset();
  EXPECT_TRUE(gone(grandchild)) << "the shell's other child outlived the session";
  EXPECT_TRUE(gone(server)) << "the server outlived the session";
}

TEST(McpClient, ServersAreKeptByTheirToolsAlone) {
  TempDir dir;
  const auto empty_pid = dir.path() / "empty.pid";
  const auto kept_pid = dir.path() / "kept.pid";
  const json declarations = json::array(
      {{{"name", "empty"}, {"command", "/usr/bin/python3"},
        {"args", {scripted_server_path(), json{{"pidfile", empty_pid.string()}}.dump()}}},
       {{"name", "kept"}, {"command", "/usr/bin/python3"},
        {"args", {scripted_server_path(),
                  json{{"pidfile", kept_pid.string()}, {"tools", all_tools({"raw"})}}.dump()}}}});
  auto registry = std::make_unique<tools::ToolRegistry>();
  // A server with no tools still gets its line in the report, but no adapter refers to it, so
  // nothing keeps it alive once attaching is done.
  EXPECT_THAT(attach_mcp_servers(*registry, dir.path(), dir.write("mcp.json", declarations.dump()),
                                 quiet_launch()),
              ElementsAre("empty \u2014 0 tool(s)", "kept \u2014 1 tool(s)"));
  ASSERT_TRUE(waited_for_pidfile(empty_pid));
  ASSERT_TRUE(waited_for_pidfile(kept_pid));
  EXPECT_TRUE(gone(read_pid(empty_pid))) << "a server with no tools outlived attaching";
  EXPECT_TRUE(alive(read_pid(kept_pid)));

  // A copy of an adapter keeps the server after the registry has gone.
  std::shared_ptr<const tools::Tool> held = registry->tools().at(0);
  registry.reset();
  tools::ToolContext context{dir.path()};
  EXPECT_EQ(held->call({{"result", {{"content", "held"}}}}, context), tools::ToolOutput::ok("held"));
  // This was the last reference; the server must end with it, although the registry went earlier.
  held.reset();
  EXPECT_TRUE(gone(read_pid(kept_pid)));
}

// Servers that never answer wait out their handshakes together: the start
// takes about one time-out however many there are, and the report keeps
// the declarations' order.
TEST(McpClient, ServersStartTogetherAndReportInDeclarationOrder) {
  TempDir dir;
  const auto silent_pid = dir.path() / "silent.pid";
  auto scripted_entry = [](const char* name, const json& plan) {
    return json{{"name", name},
                {"command", "/usr/bin/python3"},
                {"args", {scripted_server_path(), plan.dump()}}};
  };
  // Each silent server writes its pid and waits to see the others' while it
  // runs: started one after another, each would be stopped at its time-out
  // before the next began, and none would meet the others.
  const std::vector<std::string> silent_names = {"a", "b", "c"};
  auto pid_file = [&](const std::string& name) {
    // "a" uses the path that the check at the end reads; the others get a file named after them.
    return name == "a" ? silent_pid : dir.path() / (name + ".pid");
  };
  json pid_files = json::array();
  // The list holds all three pid files, and each silent server is given the whole of it.
  for (const std::string& name : silent_names) pid_files.push_back(pid_file(name).string());
  auto silent = [&](const std::string& name) {
    // A silent server leaves its .met file as proof that it saw the others, which the test looks
    // for afterwards.
    return scripted_entry(name.c_str(), {{"silent", true},
                                         {"pidfile", pid_file(name).string()},
                                         {"meet", pid_files},
                                         {"met", (dir.path() / (name + ".met")).string()}});
  };
  // Three silent servers are mixed with an entry without a command, a working server and a program
  // that does not exist, so one bad entry must not hold up or hide another.
  const json declarations = json::array(
      {silent("a"),
       {{"name", "broken"}},
       silent("b"),
       scripted_entry("ok", {{"tools", all_tools({"raw"})}}),
       silent("c"),
       {{"name", "ghost"}, {"command", "/nonexistent/mcp-server"}}});
  McpLaunch launch = quiet_launch();
  // Short enough to wait out, yet it must leave three Python processes time to start and find each
  // other's files.
  launch.timeouts.handshake = std::chrono::milliseconds(1500);
  tools::ToolRegistry registry;
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> lines =
      attach_mcp_servers(registry, dir.path(), dir.write("mcp.json", declarations.dump()), launch);
  const auto waited = std::chrono::steady_clock::now() - started;
  // Servers that failed come first, in the order declared, and attached ones follow: "ok" is
  // declared fourth but reported last.
  EXPECT_THAT(lines, ElementsAre("a: timed out waiting for reply to initialize",
                                 R"(unusable mcpServers entry: {"name":"broken"})",
                                 "b: timed out waiting for reply to initialize",
                                 "c: timed out waiting for reply to initialize",
                                 "ghost: starting /nonexistent/mcp-server", "ok \u2014 1 tool(s)"));
  // The clock proves just that the silent servers got their full time. That they ran side by side
  // is shown by the .met files, which a slow machine does not upset as an upper time limit would.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  for (const std::string& name : silent_names) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / (name + ".met")))
        << name << " never ran beside the other silent servers";
  }
  // The working server is usable although its neighbours failed.
  ASSERT_NE(registry.find("ok.raw"), nullptr);
  ASSERT_TRUE(waited_for_pidfile(silent_pid));
  // As with a refused handshake, a time-out must end the child before attaching returns.
  EXPECT_TRUE(gone(read_pid(silent_pid))) << "a server that never answered still runs";
}

// A local tool that takes a name before any server is attached. Its description, "built in", tells
// it apart from a remote tool of the same name.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "built in"; }
  json input_schema() const override { return empty_schema(); }
  bool is_mutating() const override { return false; }
  tools::ToolOutput call(const json&, const tools::ToolContext&) const override {
    return tools::ToolOutput::ok("built in");
  }

 private:
  std::string name_;
};

TEST(McpClient, TakenNamesAreSkipped) {
  TempDir dir;
  auto entry = [](const char* name, std::initializer_list<const char*> tools) {
    return json{{"name", name},
                {"command", "/usr/bin/python3"},
                {"args", {scripted_server_path(), json{{"tools", all_tools(tools)}}.dump()}}};
  };
  // "a" offers "a.b.c" first; server "a.b" would offer it again.
  const json declarations = json::array({entry("a", {"b.c", "x", "y", "y"}), entry("a.b", {"c", "d"})});
  tools::ToolRegistry registry;
  // It has to be in the registry before attaching, since the tool that is there first keeps the
  // name.
  registry.add_tool(std::make_shared<NamedTool>("a.x"));
  EXPECT_THAT(attach_mcp_servers(registry, dir.path(), dir.write("mcp.json", declarations.dump()),
                                 quiet_launch()),
              ElementsAre("a.x already exists; skipped", "a \u2014 3 tool(s)",
                          "a.b.c already exists; skipped", "a.b \u2014 1 tool(s)"));
  std::vector<std::string> names;
  for (const auto& tool : registry.tools()) names.push_back(tool->name());
  // Tools of one server are not compared with each other.
  EXPECT_THAT(names, ElementsAre("a.x", "a.b.c", "a.y", "a.y", "a.b.d"));
  // The skipped remote tool has not replaced the local one.
  EXPECT_EQ(registry.find("a.x")->description(), "built in");
}

TEST(McpClient, StandardErrorIsRelayedWhateverItHolds) {
  // Shared ownership lets the test read the lines while the launch's relay still adds to them from
  // another thread.
  auto captured = std::make_shared<Captured>();
  // Covers trailing blanks, bytes that are not valid UTF-8, an empty line and leading blanks, in
  // that order.
  const std::string first = "hello  \r\nbad \xff\xfe line\n\n  kept leading\n";
  std::string hex;
  // Sent as hex because a JSON string must be valid UTF-8, and dump would throw on the two bad
  // bytes.
  for (unsigned char byte : first) hex += fmt::format("{:02x}", byte);
  auto server = launch_scripted({{"tools", all_tools({"stderr"})}, {"stderr_hex", hex}},
                                quiet_launch(captured));
  // Far more than a pipe holds: written only if the relay still reads.
  std::string flood_hex;
  for (unsigned char byte : std::string(999, 'y') + "\n") flood_hex += fmt::format("{:02x}", byte);
  std::string many;
  // Each copy is one line of 999 letters and a newline, so 200 copies make 200,000 bytes, against
  // the 65,536 a Linux pipe holds by default. If the relay had stopped at the bad bytes, the
  // server would block on its write and "written" would not come back.
  for (int i = 0; i < 200; ++i) many += flood_hex;
  EXPECT_EQ(call_tool(server, "stderr", {{"hex", many + "656e640a"}}),
            tools::ToolOutput::ok("written"));

  // The reply and the error output travel on separate pipes, so the reply may arrive before the
  // last lines are relayed. The test waits for the closing "end" line before it counts.
  ASSERT_TRUE(testing::eventually([&] {
    auto lines = captured->snapshot();
    return !lines.empty() && lines.back() == "[mcp:s] end";
  })) << "the relay stopped before the server's last line";
  const auto lines = captured->snapshot();
  // Four lines from the start, 200 from the flood and the closing one: 205.
  ASSERT_EQ(lines.size(), 205u);
  // Trailing blanks are cut but leading ones stay, each bad byte turns into one replacement
  // character, and an empty line is still relayed as the bare prefix.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              ElementsAre("[mcp:s] hello", "[mcp:s] bad \uFFFD\uFFFD line", "[mcp:s] ",
                          "[mcp:s]   kept leading"));
  EXPECT_EQ(lines[4], "[mcp:s] " + std::string(999, 'y'));
}

// The names of this process's threads, as top and gdb show them.
std::vector<std::string> mcp_test_thread_names() {
  std::vector<std::string> names;
  // Linux keeps one folder per thread here, and its comm file holds the thread's name, cut to 15
  // characters.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read; its file then yields nothing and it is
    // left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(McpClient, TheConnectionsThreadsAreNamedForMcp) {
  auto server = launch_scripted({{"tools", all_tools({"echo"})}});
  // The names are read while server is still in scope, because the connection's threads have to be
  // running to be listed.
  const std::vector<std::string> names = mcp_test_thread_names();
  // Contains is used because the list also holds the test's main thread and whatever others are
  // running.
  EXPECT_THAT(names, ::testing::Contains("mcp-reader"));
  EXPECT_THAT(names, ::testing::Contains("mcp-worker"));
}

}  // namespace
}  // namespace vireton::rpc
