// `vireton task` with a declared MCP server, run as a user runs it against
// the loopback Anthropic stand-in: the banner names the server, the model is
// offered its tool, and a call's result comes back into the conversation.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_fixtures.h"
#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "vireton/base/process.h"

namespace vireton::rpc {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace vireton::testing;

TEST(McpInTheProgram, ATaskCallsADeclaredServersTool) {
  TempDir repo;
  repo.write("calc.py", kCalcBuggy);
  repo.write("test_calc.py", kCalcTest);
  const json plan = {{"tools", {{{"name", "raw"}, {"description", "Echoes a result"}}}}};
  repo.write(".vireton/mcp.json",
             json{{"mcpServers",
                   {{"s", {{"command", "/usr/bin/python3"},
                           {"args", {mcp_testing::scripted_server_path(), plan.dump()}}}}}}}
                 .dump());

  const ScriptedAgent agent = [](int done, bool) -> Turn {
    if (done == 0) return Turn{"", {{"s.raw", {{"result", {{"content", "from the server"}}}}}}};
    if (done == 1) return calc_edit_to("return a + b");
    return Turn{"add now adds.", {}};
  };
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent); });

  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = {"--workspace", repo.path().string(), "task", "make add add"};
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", repo.path().string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", server.url()}};
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome run = process::run(command);
  ASSERT_FALSE(run.timed_out) << "vireton did not finish within 120 s";
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("mcp          s \u2014 1 tool(s)\n"));

  bool offered = false;
  bool answered = false;
  for (const RecordedRequest& request : server.requests()) {
    const json body = json::parse(request.body, nullptr, false);
    offered = offered || offers_tool(body, "s.raw");
    for (const json& message : body.value("messages", json::array())) {
      const json content = message.value("content", json::array());
      if (!content.is_array()) continue;
      for (const json& block : content) {
        if (block.value("type", "") == "tool_result" &&
            block.value("content", json()).dump().find("from the server") != std::string::npos) {
          answered = true;
        }
      }
    }
  }
  EXPECT_TRUE(offered) << "the model was never offered the server's tool";
  EXPECT_TRUE(answered) << "the tool's result never reached the model";
}

}  // namespace
}  // namespace vireton::rpc
