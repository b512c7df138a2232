// The program against a loopback chat-completions server, as a user runs
// it with a local OpenAI-compatible provider.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/run_vireton.h"
#include "support/fake_http_server.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using vireton::testing::run_vireton;
using vireton::testing::FakeHttpServer;


TEST(OpenAiChat, LocalProviderEndToEnd) {
  FakeHttpServer server;
  server.enqueue({.status = 400,
                  .headers = {{"content-type", "application/json"}},
                  .body = R"({"error":{"message":"max_tokens must be less than or equal to 2048"}})"});
  server.enqueue({.headers = {{"content-type", "application/json"}},
                  .body = R"({"choices":[{"message":{"role":"assistant","content":"Hi there."},)"
                          R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
                  .piece_size = 5});
  const process::Outcome run = run_vireton(
      {"--engine", "openai", "--provider", "local", "--base-url", server.url("/v1"), "chat",
       "say hi"},
      {{"LOCAL_LLM_HOST", "unused:1"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Hi there.\n");
  EXPECT_EQ(run.err, "[local:local-model | in 12 out 3]\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_NE(requests[0].body.find(R"("max_tokens":8192)"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[1].body.find(R"("max_tokens":2048)"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[1].body.find(R"({"content":"say hi","role":"user"})"), std::string::npos)
      << requests[1].body;
}

TEST(OpenAiChat, MissingKeyIsAPlainError) {
  const process::Outcome run = run_vireton({"--engine", "groq", "chat", "hi"}, {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with(
      "Error: GROQ_API_KEY is not set (needed for --engine / --provider groq)"))
      << run.err;
}

}  // namespace
}  // namespace vireton::app
