// The program against a loopback Zelto node, as a user runs it with
// `--engine zelto`.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/run_vireton.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using vireton::testing::FakeHttpServer;
using vireton::testing::FakeReply;
using vireton::testing::run_vireton;

FakeReply reply_json(std::uint16_t status, std::string body) {
  return {.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

TEST(ZeltoChat, DiscoversTheModelThenChats) {
  FakeHttpServer node;
  // Replies are queued in the order the program asks: discovery first, then the completion. The
  // list holds `qwen3.gguf` while the command line says `qwen3`, so the run also covers a name
  // given without its extension.
  node.enqueue(reply_json(
      200, R"({"contract_version":"zelto-engine/v1","openai_base_path":"/v1","models":["qwen3.gguf"],)"
           R"("node":"box","auth_required":true,"engine_state":"ready","capabilities":{"chat_completions":true},)"
           R"("model_profiles":[],"limits":{"max_request_bytes":100000,"max_completion_tokens":1024}})"));
  node.enqueue(reply_json(200, R"({"choices":[{"message":{"content":"Hi."},"finish_reason":"stop"}],)"
                               R"("usage":{"prompt_tokens":4,"completion_tokens":2}})"));
  // The two keys differ so that the header check below can tell which one was sent. The base URL
  // ends in `/v1`, yet discovery is expected at `/api/engines`, outside that prefix.
  const process::Outcome run =
      run_vireton({"--engine", "zelto", "--model", "qwen3", "chat", "say hi"},
                  {{"ZELTO_BASE_URL", node.url("/v1")}, {"ZELTO_SERVE_KEY", "sk"}, {"ZELTO_CONSOLE_KEY", "ck"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Hi.\n");
  // The counts are the reply's `prompt_tokens` and `completion_tokens`; they go to stderr so that
  // stdout holds the answer alone.
  EXPECT_EQ(run.err, "[zelto:qwen3 | in 4 out 2]\n");
  const auto requests = node.requests();
  // Fatal on a mismatch, because the indexing below needs both entries.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/api/engines");
  EXPECT_EQ(requests[1].target, "/v1/chat/completions");
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer sk") << r.target;
  // The node's completion limit caps the request.
  EXPECT_NE(requests[1].body.find(R"("max_tokens":1024)"), std::string::npos) << requests[1].body;
}

// No fake node is started, so the message must come without any server's reply.
TEST(ZeltoChat, NoModelIsAPlainError) {
  const process::Outcome run = run_vireton({"--engine", "zelto", "chat", "hi"}, {{"ZELTO_MODEL", ""}});
  EXPECT_EQ(run.exit_code, 1);
  // Only the beginning is fixed; text after it may change freely.
  EXPECT_TRUE(run.err.starts_with("Error: Zelto needs a model name (`--model` or ZELTO_MODEL)."))
      << run.err;
}

}  // namespace
}  // namespace vireton::app
