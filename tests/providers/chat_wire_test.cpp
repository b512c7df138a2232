#include "vireton/providers/chat_wire.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/http_engine_test_util.h"
#include "vireton/engine/wire.h"

namespace vireton::providers {
namespace {

using engine::Content;
using engine::EngineRequest;
using engine::Message;
using engine::Role;
using engine::test::error_of;

Message user(std::vector<Content> blocks) { return Message{Role::user, std::move(blocks)}; }
Message assistant(std::vector<Content> blocks) {
  return Message{Role::assistant, std::move(blocks)};
}
Content text(std::string t) { return Content::Text{std::move(t)}; }
Content use(std::string id, std::string name, nlohmann::json input) {
  return Content::ToolUse{std::move(id), std::move(name), std::move(input)};
}
Content result(std::string id, std::string content) {
  return Content::ToolResult{std::move(id), std::move(content), false};
}

// A conversation with every kind of block: a tool call, its result and
// the user's words after it.
EngineRequest tool_round() {
  EngineRequest r;
  r.system = "Be brief.";
  r.messages = {user({text("list files")}),
                assistant({text("Looking."), use("call_1", "ls", {{"path", "."}, {"all", true}})}),
                user({result("call_1", "a.txt\nb.txt"), text("thanks")})};
  r.tools = {{"ls", "List a folder", {{"type", "object"}}}};
  r.max_tokens = 4096;
  r.temperature = 0.2F;
  return r;
}

ChatBodySwitches native(std::uint32_t cap = 8192) { return {.output_cap = cap}; }

TEST(ChatBody, GoldenBytesOfANativeToolRound) {
  EXPECT_EQ(
      build_chat_body("m1", tool_round(), native()),
      R"({"max_tokens":4096,"messages":[{"content":"Be brief.","role":"system"},)"
      R"({"content":"list files","role":"user"},)"
      R"({"content":"Looking.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"all\":true,\"path\":\".\"}","name":"ls"},"id":"call_1","type":"function"}]},)"
      R"({"content":"a.txt\nb.txt","role":"tool","tool_call_id":"call_1"},)"
      R"({"content":"thanks","role":"user"}],"model":"m1","temperature":0.20000000298023224,)"
      R"("tools":[{"function":{"description":"List a folder","name":"ls","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(ChatBody, GoldenBytesWithEveryRefusalLearned) {
  ChatBodySwitches s{.fold_system = true,
                     .tool_role = false,
                     .sampling_params = false,
                     .native_tools = true,
                     .output_cap = 1024,
                     .stream = true};
  EXPECT_EQ(
      build_chat_body("m1", tool_round(), s),
      R"({"max_tokens":1024,"messages":[{"content":"Be brief.\n\nlist files","role":"user"},)"
      R"({"content":"Looking.\n```json\n{\"input\":{\"all\":true,\"path\":\".\"},\"tool\":\"ls\"}\n```","role":"assistant"},)"
      R"({"content":"## Tool results\n\n### tool\na.txt\nb.txt","role":"user"},)"
      R"({"content":"thanks","role":"user"}],"model":"m1","stream":true,)"
      R"("tools":[{"function":{"description":"List a folder","name":"ls","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(ChatBody, TemperatureIsNullWhenNotFiniteAndAbsentWithoutSampling) {
  EngineRequest r;
  r.messages = {user({})};
  r.max_tokens = 10;
  for (float t : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    r.temperature = t;
    EXPECT_EQ(build_chat_body("m", r, native()),
              R"({"max_tokens":10,"messages":[{"content":"","role":"user"}],"model":"m","temperature":null})")
        << "a user message with no blocks still sends empty content";
  }
  ChatBodySwitches off = native();
  off.sampling_params = false;
  EXPECT_EQ(build_chat_body("m", r, off),
            R"({"max_tokens":10,"messages":[{"content":"","role":"user"}],"model":"m"})");
}

TEST(ChatBody, ToolsWithoutNativeSupportAreRefusedBeforeAnything) {
  ChatBodySwitches s = native();
  s.native_tools = false;
  const Error err = error_of([&] { build_chat_body("m", tool_round(), s); });
  EXPECT_EQ(err.message(), "native tool calls are not advertised by this backend");
  EXPECT_NE(err.find<engine::RequestRefused>(), nullptr);
  EngineRequest no_tools = tool_round();
  no_tools.tools.clear();
  EXPECT_EQ(build_chat_body("m", no_tools, s).find("\"tools\""), std::string::npos);
}

TEST(ChatBody, SizeLimitCountsTheWholeBodyAndAcceptsExactFit) {
  const std::string whole = build_chat_body("m", tool_round(), native());
  ChatBodySwitches s = native();
  s.max_request_bytes = whole.size();
  EXPECT_EQ(build_chat_body("m", tool_round(), s), whole);
  s.max_request_bytes = whole.size() - 1;
  const Error err = error_of([&] { build_chat_body("m", tool_round(), s); });
  EXPECT_EQ(err.message(),
            fmt::format("request exceeds advertised max_request_bytes ({})", whole.size() - 1));
  EXPECT_NE(err.find<engine::RequestRefused>(), nullptr);
}

ChatMessage msg(std::string role, std::string content) {
  return ChatMessage{std::move(role), std::move(content), {}, {}};
}
ChatMessage tool_msg(std::string id, std::string content) {
  return ChatMessage{"tool", std::move(content), {}, std::move(id)};
}

TEST(ChatMessages, ConversionCases) {
  struct Case {
    const char* label;
    EngineRequest request;
    bool fold_system;
    bool tool_role;
    std::vector<ChatMessage> want;
  };
  const auto req = [](std::string system, std::vector<Message> messages) {
    EngineRequest r;
    r.system = std::move(system);
    r.messages = std::move(messages);
    return r;
  };
  const Case cases[] = {
      {"empty system gives nothing, folded or not", req("", {user({text("hi")})}), true, true,
       {msg("user", "hi")}},
      {"system folds into the first user message only",
       req("S", {assistant({text("a")}), user({text("T")}), user({text("U")})}), true, true,
       {msg("assistant", "a"), msg("user", "S\n\nT"), msg("user", "U")}},
      {"system with no user message leads alone", req("S", {assistant({text("a")})}), true, true,
       {msg("user", "S"), msg("assistant", "a")}},
      {"results go first, in order, then the user's text",
       req("", {user({result("A", "ra"), text("t"), result("B", "rb")})}), false, true,
       {tool_msg("A", "ra"), tool_msg("B", "rb"), msg("user", "t")}},
      {"assistant: line feed only between non-empty texts",
       req("", {assistant({text(""), text("b")})}), false, true, {msg("assistant", "b")}},
      {"user: every text joins, empty ones included", req("", {user({text(""), text("b")})}),
       false, true, {msg("user", "\nb")}},
      {"assistant with no blocks", req("", {assistant({})}), false, true,
       {msg("assistant", "")}},
      {"tool fold: calls become fenced JSON; trailing results flush",
       req("", {assistant({use("c", "run", nlohmann::json::object())}),
                user({result("c", "r1"), result("d", "r2")})}),
       false, false,
       {msg("assistant", "```json\n{\"input\":{},\"tool\":\"run\"}\n```"),
        msg("user", "## Tool results\n\n### tool\nr1\n\n### tool\nr2")}},
      {"tool fold: results split by a message give two result messages",
       req("", {user({result("a", "x")}), assistant({text("mid")}), user({result("b", "y")})}),
       false, false,
       {msg("user", "## Tool results\n\n### tool\nx"), msg("assistant", "mid"),
        msg("user", "## Tool results\n\n### tool\ny")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_chat_messages(c.request, c.fold_system, c.tool_role), c.want) << c.label;
  }
}

TEST(ChatMessages, ToolCallKeepsItsIdAndCompactInput) {
  EngineRequest r;
  r.messages = {assistant({use("id9", "edit", {{"b", 1}, {"a", "x"}})})};
  const std::vector<ChatMessage> got = build_chat_messages(r, false, true);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].content, "");
  EXPECT_EQ(got[0].tool_calls, (std::vector<ChatToolCall>{{"id9", "edit", R"({"a":"x","b":1})"}}));
}

TEST(ChatReply, ReadsTheFirstChoice) {
  const ChatReply reply = read_chat_reply(
      R"({"id":"x","choices":[{"message":{"role":"assistant","content":"Hi","reasoning":"r",)"
      R"("tool_calls":[{"id":"","type":"function","function":{"name":"ls","arguments":"{\"p\":1"}},)"
      R"({"id":"c2","function":{"name":"cat","arguments":"[1]"}}]},"finish_reason":null},)"
      R"({"message":{"content":"second"}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
  EXPECT_EQ(reply.content,
            (std::vector<Content>{text("Hi"), use("", "ls", nlohmann::json::object()),
                                  use("c2", "cat", nlohmann::json::array({1}))}));
  EXPECT_EQ(reply.finish_reason, std::nullopt);
  EXPECT_EQ(reply.usage, (engine::Usage{7, 3}));
}

// The body and the arguments it carries as text share one reply's budget
// of JSON values.
TEST(ChatReply, AReplyHoldsAtMostSoManyJsonValues) {
  auto reply = [](const std::vector<std::string>& arguments) {
    std::string calls;
    for (const std::string& a : arguments) {
      calls += fmt::format(R"({}{{"id":"i","function":{{"name":"n","arguments":"{}"}}}})",
                           calls.empty() ? "" : ",", a);
    }
    return fmt::format(R"({{"choices":[{{"message":{{"tool_calls":[{}]}}}}]}})", calls);
  };
  const std::string half = engine::test::zeros(engine::wire::kMaxReplyValues / 2 + 10);
  EXPECT_EQ(read_chat_reply(reply({half})).content.size(), 1u);
  EXPECT_EQ(engine::test::error_of([&] { read_chat_reply(reply({half, half})); }).alternate(),
            engine::test::kTooManyReplyValues);
  EXPECT_EQ(engine::test::error_of([&] {
              read_chat_reply(fmt::format(R"({{"choices":[],"junk":{}}})",
                                          engine::test::zeros(engine::wire::kMaxReplyValues)));
            }).alternate(),
            fmt::format("decoding OpenAI-compat response: {}", engine::test::kTooManyReplyValues));
}

TEST(ChatReply, AbsentAndNullMembers) {
  const ChatReply empty =
      read_chat_reply(R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})");
  EXPECT_TRUE(empty.content.empty());
  EXPECT_EQ(empty.finish_reason, "stop");
  EXPECT_EQ(empty.usage, (engine::Usage{0, 0}));
  EXPECT_TRUE(read_chat_reply(R"({"choices":[{"message":{"content":null}}]})").content.empty());
  const ChatReply no_args = read_chat_reply(
      R"({"choices":[{"message":{"tool_calls":[{"id":"i","function":{"name":"n"}}]}}]})");
  EXPECT_EQ(no_args.content, (std::vector<Content>{use("i", "n", nlohmann::json::object())}));
}

TEST(ChatReply, RefusedShapes) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"choices":[]})", "OpenAI-compat response had no choices"},
      {R"({})", "decoding OpenAI-compat response: missing field `choices` at line 1 column 1"},
      {R"({"choices":[],"choices":[]})", "decoding OpenAI-compat response: duplicate field"},
      {R"({"choices":[{"message":{}}],"usage":null})", "decoding OpenAI-compat response: "},
      {R"({"choices":[{"message":{"tool_calls":null}}]})", "decoding OpenAI-compat response: "},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"i","function":{"name":"n","arguments":null}}]}}]})",
       "decoding OpenAI-compat response: "},
      {R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
       "decoding OpenAI-compat response: "},
      {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-1}})",
       "decoding OpenAI-compat response: "},
      {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":1.5}})",
       "decoding OpenAI-compat response: "},
  };
  for (const Case& c : cases) {
    const Error err = error_of([&] { read_chat_reply(c.body); });
    EXPECT_TRUE(err.message().starts_with(c.want)) << c.body << " gave " << err.message();
  }
}

}  // namespace
}  // namespace vireton::providers
