// `vireton acp` started the way an editor starts it: what it says on
// standard error, what it refuses, and which engine its sessions use.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/acp_editor.h"
#include "support/build_paths.h"
#include "support/fake_http_server.h"
#include "support/run_vireton.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"

namespace vireton::acp {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;

FakeReply json_reply(std::string body) {
  return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

// A Zelto node that serves "m" and answers every chat with one line.
FakeReply zelto_node(const RecordedRequest& r) {
  // The probe's path gets the node's description; every other target, even an unexpected one,
  // falls through to the chat reply. A wrong path doesn't fail here, so the test has to look at
  // the recorded targets.
  if (r.target == "/api/engines") {
    return json_reply(
        R"({"contract_version":"zelto-engine/v1","openai_base_path":"/v1","models":["m.gguf"],)"
        R"("node":"box","auth_required":false,"engine_state":"ready","capabilities":{"chat_completions":true},)"
        R"("model_profiles":[],"limits":{"max_request_bytes":1000000,"max_completion_tokens":1024}})");
  }
  return json_reply(R"({"choices":[{"message":{"content":"Hi."},"finish_reason":"stop"}],)"
                    R"("usage":{"prompt_tokens":4,"completion_tokens":2}})");
}

// The whole conversation is built before the program starts, so the prompt can't take its session
// id from the reply to session/new. It counts on the first session being called s1.
std::vector<json> editor_input(const std::filesystem::path& cwd) {
  // An inner list of key and value pairs becomes a JSON object, and one more pair of braces around
  // it makes the one-element prompt array. The empty server list needs json::array(), since bare
  // braces would give null.
  return {json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
               {"params", {{"protocolVersion", 1}}}},
          json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"},
               {"params", {{"cwd", cwd.string()}, {"mcpServers", json::array()}}}},
          json{{"jsonrpc", "2.0"},
               {"id", 3},
               {"method", "session/prompt"},
               {"params",
                {{"sessionId", "s1"}, {"prompt", {{{"type", "text"}, {"text", "say hi"}}}}}}}};
}

testing::EditorRun run_acp(const std::vector<std::string>& args, process::Environment env,
                           const std::vector<json>& input) {
  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = args;
  command.env = ::vireton::testing::with_sanitizer_options(std::move(env));
  return testing::run_as_editor(command, input, std::chrono::milliseconds(60'000));
}

TEST(AcpStartUp, SessionsRunOnTheZeltoNodeTheProbeFound) {
  testing::TempDir home;
  testing::TempDir ws;
  ws.write("main.py", "print('hi')\n");
  FakeHttpServer node;
  node.set_handler(zelto_node);
  // The canonical form resolves symlinks, which a temporary directory can sit behind, so
  // --workspace and the session's cwd spell the directory alike.
  const std::filesystem::path root = std::filesystem::canonical(ws.path());
  const testing::EditorRun run =
      run_acp({"--workspace", root.string(), "acp"},
              {{"PATH", "/usr/bin:/bin"},
               {"HOME", home.path().string()},
               {"ZELTO_MODEL", "m"},
               {"ZELTO_BASE_URL", node.url("/v1")}},
              editor_input(root));
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.ended.exit_code, 0) << run.err;
  // Only the beginning is compared, since this run goes on to serve a session and may print more;
  // the next test sends no requests and demands the exact text.
  EXPECT_TRUE(run.err.starts_with("vireton acp — Zelto/m — waiting for an editor\n")) << run.err;

  std::vector<std::string> targets;
  bool asked_for_m = false;
  for (const RecordedRequest& r : node.requests()) {
    targets.push_back(r.target);
    if (r.target == "/v1/chat/completions") {
      // Stays true once a chat request has named m; the short circuit then skips parsing later
      // bodies.
      asked_for_m = asked_for_m || json::parse(r.body).value("model", "") == "m";
    }
  }
  // This check has to be fatal: front() on an empty vector is undefined.
  ASSERT_FALSE(targets.empty()) << "the node was never asked\n" << run.err;
  EXPECT_EQ(targets.front(), "/api/engines") << "the probe asks first";
  EXPECT_TRUE(asked_for_m) << "the session's turn went to the node\n"
                           << json(targets).dump() << "\n" << run.err;
}

TEST(AcpStartUp, TheStartLineNamesTheEngineAndModelAndResumeIsRefused) {
  testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"acp"}, 0, "vireton acp — Anthropic/default — waiting for an editor\n"},
      {{"--engine", "ollama", "--model", "qwen", "acp"},
       0,
       "vireton acp — Ollama/qwen — waiting for an editor\n"},
      {{"acp", "--resume-mission", "x"},
       1,
       "Error: ACP restores per workspace: start with --persist-conversation and pass "
       "resumeMission to session/new\n"},
  };
  for (const Case& c : cases) {
    // The leading colons pick GoogleTest's namespace; a plain testing would find vireton::testing
    // from here.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The editor sends nothing, so an accepted start has to print its line without being asked and
    // still exit with 0.
    const testing::EditorRun run =
        run_acp(c.args, {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}}, {});
    // A timeout ends the whole test, while the EXPECT lines below let the remaining cases run.
    ASSERT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.ended.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "") << "nothing but protocol on standard output";
  }
}

}  // namespace
}  // namespace vireton::acp
