#include "vireton/app/chat.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_vireton.h"
#include "support/fake_http_server.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using vireton::testing::run_vireton;
using vireton::testing::FakeHttpServer;


constexpr std::string_view kOllamaReply =
    R"({"model":"m","created_at":"2023-12-12T14:13:43.416799Z","message":{"role":"assistant","content":"Hello! How are you today?"},)"
    R"("done":true,"done_reason":"stop","total_duration":5191566416,"prompt_eval_count":26,"eval_count":298})";

TEST(ChatCommand, OllamaReplyAndUsageLine) {
  FakeHttpServer server;
  server.enqueue({.headers = {{"Content-Type", "application/json; charset=utf-8"}},
                  .body = std::string(kOllamaReply),
                  .piece_size = 4});
  const process::Outcome run =
      run_vireton({"--engine", "ollama", "--model", "m", "chat", "hi"},
                  {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", server.port())}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Hello! How are you today?\n");
  EXPECT_EQ(run.err, "[ollama:m | in 26 out 298]\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[0].body,
            R"({"model":"m","messages":[{"role":"system","content":"You are Vireton, a precise coding assistant."},)"
            R"({"role":"user","content":"hi"}],"stream":false,"options":{"temperature":0.0,"num_predict":8192,"num_ctx":32768}})");
}

TEST(ChatCommand, EngineFailureIsTheProgramsError) {
  FakeHttpServer server;
  const std::string body = R"({"error":"model \"m\" not found, try pulling it first"})";
  server.enqueue({.status = 404, .body = body});  // not retried
  const process::Outcome run =
      run_vireton({"--engine", "ollama", "--model", "m", "chat", "hi"},
                  {{"OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", server.port())}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, fmt::format("Error: Ollama returned 404: {}\n", body));
  EXPECT_EQ(server.requests().size(), 1u);

  const process::Outcome none = run_vireton({"--engine", "none", "chat", "hi"}, {});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Error: this command needs an engine; pass --engine\n");
}

// A blank prompt is a usage error, as a blank task is: nothing reaches the
// model.
TEST(ChatCommand, BlankPromptIsRefusedBeforeAnyRequest) {
  for (const std::string prompt : {"", " \t\n"}) {
    SCOPED_TRACE(prompt);
    FakeHttpServer server;
    const process::Outcome run =
        run_vireton({"--engine", "ollama", "--model", "m", "chat", prompt},
                    {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", server.port())}});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("for '<PROMPT>': it is empty or only white space"), std::string::npos)
        << run.err;
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(ChatCommand, AnthropicKeyTravelsOnlyInItsHeader) {
  FakeHttpServer server;
  server.enqueue({.body = R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi there."}],)"
                          R"("stop_reason":"end_turn","usage":{"input_tokens":14,"output_tokens":4}})"});
  const std::string key = "sk-ant-api03-e2e-secret";
  const process::Outcome run = run_vireton(
      {"--model", "claude-t", "chat", "hi"}, {{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_BASE_URL", server.url()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Hi there.\n");
  EXPECT_EQ(run.err, "[anthropic:claude-t | in 14 out 4]\n");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0].raw;
  EXPECT_NE(raw.find(fmt::format("\r\nx-api-key: {}\r\n", key)), std::string::npos);
  EXPECT_EQ(raw.find(key), raw.rfind(key));  // nowhere else
  EXPECT_EQ(run.out.find(key), std::string::npos);
  EXPECT_EQ(run.err.find(key), std::string::npos);
}

TEST(ChatCommand, AnthropicWithoutAKeySaysSoOnceAndAnswersWithoutAModel) {
  const process::Outcome run = run_vireton({"--engine", "anthropic", "chat", "  where is main?"}, {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "No language model is loaded, so I cannot edit the tree. Retrieved context from the "
            "workspace follows.\n\n  where is main?\n");
  EXPECT_EQ(run.err, fmt::format("{}\n[retrieval | in 0 out 0]\n", engine::kNoAnthropicKeyNotice));
}

TEST(ChatCommand, EngineSettingsCarryTheConfiguration) {
  Config config;
  config.engine = engine::EngineKind::openai;
  config.model = "m";
  config.provider = "p";
  config.anthropic_base_url = "a";
  config.ollama_base_url = "o";
  config.ollama_native_tools = false;
  config.ollama_num_ctx = std::nullopt;
  config.ollama_think = true;
  config.openai_base_url = "b";
  config.max_tokens = 7;
  const engine::EngineSettings s = engine_settings(config);
  EXPECT_EQ(s.engine, engine::EngineKind::openai);
  EXPECT_EQ(s.model, "m");
  EXPECT_EQ(s.provider, "p");
  EXPECT_EQ(s.anthropic_base_url, "a");
  EXPECT_EQ(s.ollama_base_url, "o");
  EXPECT_FALSE(s.ollama_native_tools);
  EXPECT_EQ(s.ollama_num_ctx, std::nullopt);
  EXPECT_EQ(s.ollama_think, true);
  EXPECT_EQ(s.openai_base_url, "b");
  EXPECT_EQ(s.max_tokens, 7u);
}

}  // namespace
}  // namespace vireton::app
