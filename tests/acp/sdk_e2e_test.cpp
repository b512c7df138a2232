// `vireton acp` driven by the editor-side SDK that editors use, over real
// pipes: initialize, open, list, fork, steer, prompt and close sessions,
// the prompt answered by the Anthropic stand-in.

#include <chrono>
#include <filesystem>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "vireton/base/process.h"

namespace vireton::acp {
namespace {

using nlohmann::json;

const std::filesystem::path kSdkEntry =
    std::filesystem::path(VIRETON_SOURCE_DIR) /
    "tests/peers/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js";

TEST(AcpWithTheEditorSdk, OpensListsForksAndClosesSessions) {
  ASSERT_TRUE(std::filesystem::exists(kSdkEntry))
      << "the pinned SDK is missing: run scripts/setup";
  vireton::testing::TempDir home;
  vireton::testing::TempDir ws;
  vireton::testing::TempDir other;
  ws.write("calc.py", vireton::testing::kCalcBuggy);
  ws.write("test_calc.py", vireton::testing::kCalcTest);
  vireton::testing::FakeHttpServer server;
  server.set_handler([](const vireton::testing::RecordedRequest& r) {
    return vireton::testing::anthropic_reply(r, vireton::testing::kCalcFixer);
  });

  process::Command command;
  command.program = "/usr/bin/node";
  command.args = {(std::filesystem::path(VIRETON_SOURCE_DIR) / "tests/acp/sdk_client.mjs").string(),
                  kSdkEntry.string(), VIRETON_BINARY_PATH,
                  std::filesystem::canonical(ws.path()).string(),
                  std::filesystem::canonical(other.path()).string()};
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", home.path().string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", server.url()}};
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  ASSERT_FALSE(outcome.timed_out) << "the client did not finish within two minutes\n" << outcome.err;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << "\n" << outcome.err;

  std::map<std::string, json> steps;
  std::size_t start = 0;
  for (std::size_t nl; (nl = outcome.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const json line = json::parse(outcome.out.substr(start, nl - start));
    steps[line["step"].get<std::string>()] = line;
  }
  const auto result = [&](const std::string& step) {
    const json& line = steps[step];
    EXPECT_TRUE(line.contains("result")) << step << ": " << line.dump() << "\n" << outcome.err;
    return line.value("result", json());
  };
  const auto error = [&](const std::string& step) {
    const json& line = steps[step];
    EXPECT_TRUE(line.contains("error")) << step << ": " << line.dump();
    return line.value("error", json());
  };

  const json init = result("initialize");
  EXPECT_EQ(init["protocolVersion"], 1);
  EXPECT_EQ(init["agentInfo"]["name"], "vireton");
  EXPECT_EQ(init["agentCapabilities"]["loadSession"], true);

  const json opened = result("new");
  EXPECT_EQ(opened["sessionId"], "s1");
  EXPECT_EQ(opened["modes"]["currentModeId"], "write");
  EXPECT_EQ(opened["resumedMission"], nullptr);
  EXPECT_EQ(result("new-other")["sessionId"], "s2");
  EXPECT_EQ(result("new-other")["context"]["assignedContext"], 10000);
  EXPECT_EQ(error("new-relative"),
            (json{{"code", -32602}, {"message", "cwd is not absolute: relative/dir"}}));
  const std::string gone = std::filesystem::canonical(ws.path()).string() + "/gone";
  EXPECT_EQ(error("new-missing"),
            (json{{"code", -32602},
                  {"message", "cannot open " + gone + ": No such file or directory"}}));

  EXPECT_EQ(result("list-all")["sessions"].size(), 2u);
  const json mine = result("list-workspace")["sessions"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0], (json{{"cwd", std::filesystem::canonical(ws.path()).string()},
                           {"sessionId", "s1"},
                           {"title", "New session"}}));

  // s3 went to the session that could not be opened: numbers are never
  // reused.
  EXPECT_EQ(result("fork")["sessionId"], "s4");
  (void)result("set-mode");
  EXPECT_EQ(result("interject"), (json{{"ok", true}}));
  EXPECT_TRUE(result("set-context")["context"].contains("inputLimit"));
  (void)result("load");
  const json prompted = result("prompt");
  EXPECT_EQ(prompted["stopReason"], "end_turn");
  EXPECT_TRUE(prompted["missionId"].is_string());
  EXPECT_EQ(ws.read("calc.py"), vireton::testing::kCalcFixed) << "a write-mode session writes";
  (void)result("close");
  (void)result("delete");
  const json left = result("list-after")["sessions"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["sessionId"], "s1");
  EXPECT_EQ(error("unknown"),
            (json{{"code", -32601}, {"message", "session/Prompt is not supported by this agent"}}));
  // The turn streamed its message, then reported the edit once it ran.
  std::vector<std::string> kinds;
  json edit;
  for (const json& update : result("updates")) {
    EXPECT_EQ(update["sessionId"], "s1");
    kinds.push_back(update["update"]["sessionUpdate"].get<std::string>());
    if (kinds.back() == "tool_call") edit = update["update"];
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "agent_message_chunk"), kinds.end());
  EXPECT_EQ(edit["title"], "edit_file calc.py");
  EXPECT_EQ(edit["kind"], "edit");
  EXPECT_EQ(edit["status"], "completed");
  const json asked = result("permissions");
  ASSERT_EQ(asked.size(), 1u) << "the edit was asked for first";
  EXPECT_EQ(asked[0]["toolCall"]["toolCallId"], edit["toolCallId"]);
  EXPECT_EQ(result("exit"), (json{{"code", 0}, {"signal", nullptr}}))
      << "the agent ends with its input";

  // Standard output carried protocol messages and nothing else.
  const std::string raw = result("stdout").get<std::string>();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  std::size_t lines = 0;
  for (std::size_t at = 0, nl; (nl = raw.find('\n', at)) != std::string::npos; at = nl + 1) {
    const json message = json::parse(raw.substr(at, nl - at), nullptr, false);
    EXPECT_TRUE(message.is_object() && message.value("jsonrpc", "") == "2.0")
        << raw.substr(at, nl - at);
    ++lines;
  }
  EXPECT_GE(lines, steps.size() - 3) << "one reply per request";
}

}  // namespace
}  // namespace vireton::acp
