// Tool names the hosted APIs refuse travel as aliases and come back as the
// registry's names: the aliases themselves, and the Anthropic adapter
// against a stand-in that refuses names as the Messages API does.
#include "vireton/engine/tool_names.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http_engine_test_util.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "vireton/engine/anthropic.h"

namespace vireton::engine {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using vireton::testing::FakeHttpServer;
using vireton::testing::FakeReply;
using vireton::testing::RecordedRequest;

bool fits_the_pattern(const std::string& name) {
  static const std::regex pattern("[a-zA-Z0-9_-]{1,64}");
  return std::regex_match(name, pattern);
}

EngineRequest offering(const std::vector<std::string>& names) {
  EngineRequest request;
  request.messages = {Message{Role::user, {Content::Text{"go"}}}};
  for (const std::string& name : names) request.tools.push_back({name, "d", json::object()});
  request.max_tokens = 100;
  return request;
}

TEST(WireToolNames, EveryNameGetsAUniqueAliasInThePatternThatMapsBack) {
  const std::string nul_name("s.a\0b", 5);
  const std::vector<std::string> names = {
      "read_file",
      "everything.echo",
      "everything_echo",  // what sanitising the one above gives
      "srv.with space",
      "srv.with/slash",
      "srv.with_slash",
      nul_name,
      "srv." + std::string(5000, 'x'),
      "srv." + std::string(5000, 'x') + "y",  // the same first 64 bytes
      std::string(64, 'k'),
      std::string(65, 'k'),
      "caf\xc3\xa9.t\xc3\xa9",
      "",
  };
  const EngineRequest request = offering(names);
  const WireToolNames aliases(request);
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string& wire = aliases.to_wire(name);
    EXPECT_TRUE(fits_the_pattern(wire)) << "alias of " << json(name).dump() << ": " << wire;
    EXPECT_TRUE(seen.insert(wire).second) << "two names share " << wire;
    EXPECT_EQ(aliases.from_wire(wire), name);
  }
  // Names the providers take stay as they are; the others keep what they
  // can of their text.
  EXPECT_EQ(aliases.to_wire("read_file"), "read_file");
  EXPECT_EQ(aliases.to_wire(std::string(64, 'k')), std::string(64, 'k'));
  EXPECT_THAT(aliases.to_wire("everything.echo"), ::testing::StartsWith("everything_echo_"));
  EXPECT_THAT(aliases.to_wire("srv.with space"), ::testing::StartsWith("srv_with_space_"));
}

TEST(WireToolNames, AnAliasIsTheSameInEveryRequestAndCoversPastCalls) {
  EngineRequest first = offering({"s.one", "s.two"});
  EngineRequest later = offering({"s.two", "other"});
  later.messages.push_back(
      Message{Role::assistant, {Content::ToolUse{"t1", "s.one", json::object()}}});
  const WireToolNames a(first);
  const WireToolNames b(later);
  EXPECT_EQ(a.to_wire("s.two"), b.to_wire("s.two"));
  EXPECT_EQ(a.to_wire("s.one"), b.to_wire("s.one"));

  const EngineRequest wire = to_wire_tool_names(later, b);
  EXPECT_EQ(wire.tools[0].name, b.to_wire("s.two"));
  EXPECT_EQ(wire.tools[1].name, "other");
  EXPECT_EQ(std::get<Content::ToolUse>(wire.messages.back().content[0].value).name,
            b.to_wire("s.one"));

  // A name the model made up passes back unchanged, for dispatch to refuse.
  Response reply;
  reply.content = {Content::ToolUse{"a", b.to_wire("s.two"), json::object()},
                   Content::ToolUse{"b", "invented", json::object()}};
  from_wire_tool_names(reply, b);
  EXPECT_EQ(std::get<Content::ToolUse>(reply.content[0].value).name, "s.two");
  EXPECT_EQ(std::get<Content::ToolUse>(reply.content[1].value).name, "invented");
}

// The stand-in answers a call of the offered tool whose name starts with
// "srv_"; it refuses names outside the pattern with the API's 400.
FakeReply call_the_server_tool(const RecordedRequest& request, bool* refused) {
  const json body = json::parse(request.body);
  if (auto refusal = vireton::testing::anthropic_name_refusal(body)) {
    *refused = true;
    return *refusal;
  }
  std::string offered;
  for (const json& tool : body["tools"]) {
    if (tool["name"].get<std::string>().starts_with("srv_")) offered = tool["name"];
  }
  const vireton::testing::Turn turn{"", {{offered, {{"q", 1}}}}};
  if (body.value("stream", false)) {
    return FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                     .body = vireton::testing::anthropic_sse(turn)};
  }
  return FakeReply{.headers = {{"Content-Type", "application/json"}},
                   .body = vireton::testing::anthropic_message_json(turn)};
}

TEST(WireToolNames, TheAnthropicAdapterSendsAliasesAndReturnsRegistryNames) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    FakeHttpServer server;
    bool refused = false;
    server.set_handler([&](const RecordedRequest& r) { return call_the_server_tool(r, &refused); });
    AnthropicEngine engine(std::make_shared<net::HttpClient>(), "key", "m", server.url());
    EngineRequest request = offering({"read_file", "srv.look up/it"});
    request.messages.push_back(
        Message{Role::assistant, {Content::ToolUse{"t0", "srv.look up/it", json::object()}}});
    request.messages.push_back(Message{Role::user, {Content::ToolResult{"t0", "ok", false}}});
    test::SinkLog log;
    const Response reply = stream ? engine.stream(request, log.sink()) : engine.complete(request);
    EXPECT_FALSE(refused);
    ASSERT_EQ(reply.content.size(), 1U);
    const auto* use = reply.content[0].as_tool_use();
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->name, "srv.look up/it");
    EXPECT_EQ(use->input, json({{"q", 1}}));
    // The past call went out under the alias the tool is offered under.
    const json sent = json::parse(server.requests().back().body);
    EXPECT_EQ(sent["messages"][1]["content"][0]["name"], sent["tools"][1]["name"]);
  }
}

}  // namespace
}  // namespace vireton::engine
