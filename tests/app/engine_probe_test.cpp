/*
 * Exercises probe_zelto_node against a scripted HTTP server. A test queues replies, runs the probe
 * with a map standing in for the environment, then checks the returned Config and the requests the
 * server recorded. The probe asks /api/engines first and may go on to /v1/models. When it decides
 * not to switch, the result must equal the Config passed in, so the failure tests compare whole
 * configs rather than single fields.
 */
#include "vireton/app/engine_probe.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/fake_http_server.h"
#include "vireton/base/error.h"
#include "vireton/engine/zelto_node.h"

namespace vireton::app {
namespace {

using vireton::testing::env_of;
using vireton::testing::FakeHttpServer;
using vireton::testing::FakeReply;

// Bounds the wait for a node that takes the request and never answers, as the no_response case
// does.
constexpr ProbeTimeouts kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

FakeReply json_reply(std::uint16_t status, std::string body) {
  return FakeReply{.status = status, .headers = {{"Content-Type", "application/json"}},
                   .body = std::move(body)};
}

// Points the probe at the fake server. emplace leaves an existing key alone, so a ZELTO_BASE_URL
// already in vars wins over the server's address. The URL ends in /v1/, yet the descriptor is
// requested at /api/engines, so the probe must work from the server's root and not append to the
// base path.
Config probe(FakeHttpServer& server, std::map<std::string, std::string> vars,
             EngineChoice given = {}, Config config = {}) {
  vars.emplace("ZELTO_BASE_URL", server.url("/v1/"));
  return probe_zelto_node(std::move(config), given, env_of(std::move(vars)), kQuick);
}

// The wanted name is matched with its blanks trimmed and the served file's extension dropped, so "
// qwen3 " finds "qwen3.gguf". The Config still takes the variable's text unchanged, blanks
// included.
TEST(ZeltoProbe, SwitchesWhenTheNodeServesTheModelStem) {
  FakeHttpServer server;
  server.enqueue(json_reply(200, R"({"models":["other","qwen3.gguf"]})"));
  const Config out = probe(server, {{"ZELTO_MODEL", " qwen3 "}, {"ZELTO_SERVE_KEY", "sk"}});
  EXPECT_EQ(out.engine, engine::EngineKind::zelto);
  EXPECT_EQ(out.model, " qwen3 ");
  EXPECT_EQ(out.openai_base_url, server.url("/v1/"));
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/api/engines");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk");
}

TEST(ZeltoProbe, FallsBackToTheModelsListOnlyWhenTheDescriptorIsMissing) {
  {
    FakeHttpServer server;
    server.enqueue(json_reply(404, "{}"));
    // Entries of the list may be malformed: the object without an id and the bare string do not
    // spoil the match on "m".
    server.enqueue(json_reply(200, R"({"data":[{"id":"m"},{"x":1},"m2"]})"));
    const Config out = probe(server, {{"ZELTO_MODEL", "m"}, {"ZELTO_CONSOLE_KEY", "ck"}});
    EXPECT_EQ(out.engine, engine::EngineKind::zelto);
    ASSERT_EQ(server.requests().size(), 2U);
    EXPECT_EQ(server.requests()[1].target, "/v1/models");
    // The console key is for starting servers only: reads carry none.
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
    EXPECT_FALSE(server.requests()[1].header("Authorization"));
  }
  {
    // An invalid descriptor ends the probe; the list is not asked.
    FakeHttpServer server;
    // The repeated name is what makes this descriptor invalid, even though the status is 200 and
    // the wanted model is in it.
    server.enqueue(json_reply(200, R"({"models":["m","m"]})"));
    const Config out = probe(server, {{"ZELTO_MODEL", "m"}});
    EXPECT_EQ(out, Config{});
    EXPECT_EQ(server.requests().size(), 1U);
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
  }
}

TEST(ZeltoProbe, LeavesTheConfigAloneWithoutAskingWhenItMustNotSwitch) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    EngineChoice given;
    engine::EngineKind engine;
  };
  // From the third row on, a usable model name is set, so the engine or the flag in that row is
  // the sole reason not to switch. No reply is queued because no request may be sent.
  const std::vector<Case> cases = {
      {"no model", {}, {}, engine::EngineKind::anthropic},
      {"blank model", {{"ZELTO_MODEL", " \t"}}, {}, engine::EngineKind::anthropic},
      {"other engine", {{"ZELTO_MODEL", "m"}}, {}, engine::EngineKind::ollama},
      {"--engine given", {{"ZELTO_MODEL", "m"}}, {.engine = true}, engine::EngineKind::anthropic},
      {"--model given", {{"ZELTO_MODEL", "m"}}, {.model = true}, engine::EngineKind::anthropic},
      {"--base-url given", {{"ZELTO_MODEL", "m"}}, {.base_url = true},
       engine::EngineKind::anthropic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    Config config;
    config.engine = c.engine;
    EXPECT_EQ(probe(server, c.vars, c.given, config), config);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(ZeltoProbe, NodeFailuresLeaveTheConfigAlone) {
  // Each inner list is the reply queue for one probe. The cases cover a model that is not served,
  // a body that is not JSON, server errors, a list of the wrong shape and a request left
  // unanswered.
  const std::vector<std::vector<FakeReply>> cases = {
      {json_reply(200, R"({"models":["x"]})")},
      {json_reply(200, "not json")},
      {json_reply(500, "{}"), json_reply(503, "{}")},
      {json_reply(404, "{}"), json_reply(200, "[1]")},
      {FakeReply{.no_response = true}},
  };
  for (const auto& replies : cases) {
    FakeHttpServer server;
    for (const FakeReply& r : replies) server.enqueue(r);
    EXPECT_EQ(probe(server, {{"ZELTO_MODEL", "m"}}), Config{});
  }
  // Calls the probe directly because probe() needs a running server, while this case needs an
  // address where the connection itself fails.
  const Config nobody = probe_zelto_node(
      Config{}, {},
      env_of({{"ZELTO_MODEL", "m"},
              {"ZELTO_BASE_URL", fmt::format("http://127.0.0.1:{}", testing::closed_port())}}),
      kQuick);
  EXPECT_EQ(nobody, Config{});
}

}  // namespace
}  // namespace vireton::app
