/*
 * Exercises the fallback that gives tool use to engines without native support: tools are
 * described in the system prompt, and fenced JSON in the reply is turned back into tool calls. The
 * first tests pin the prompt text and the reply parser separately. The FallbackCallTest cases then
 * run both halves together through complete_with_tool_fallback and stream_with_tool_fallback, with
 * scripted engines in place of real ones. A request goes out with its tools moved into the prompt,
 * and the reply is rewritten on the way back. Native engines and requests without tools skip both
 * steps.
 */
#include "vireton/engine/prompt_fallback.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/fake_engine.h"
#include "engine/http_engine_test_util.h"
#include "vireton/base/error.h"
#include "vireton/engine/engine_error.h"
#include "vireton/engine/wire.h"

namespace vireton::engine {
namespace {

using Json = nlohmann::json;
using testing::OutcomeEngine;

// This is the exact tail of every prompt expected below, so a change of wording in the library has
// to be repeated here. The size check in the catalogue test catches a slip in this copy before the
// long comparison does.
constexpr std::string_view kRules =
    "\n"
    "# Calling tools\n"
    "\n"
    "You do not have native tool access. To call a tool, emit a fenced JSON block:\n"
    "\n"
    "```json\n"
    "{\"tool\": \"<tool_name>\", \"input\": { ... }}\n"
    "```\n"
    "\n"
    "Rules:\n"
    "- One tool call per block. You may emit several blocks in one reply.\n"
    "- `input` must satisfy that tool's schema exactly.\n"
    "- Emit nothing after a tool call block except further tool call blocks.\n"
    "- When you are done and need no tools, reply with prose and no JSON block.\n";

// The schema keys are given as type, required, properties, which is not the order expected in the
// prompt. The second tool has an empty description and an empty schema, to show what the catalogue
// prints for them.
std::vector<ToolDefinition> sample_tools() {
  return {
      {"read_file", "Read a file.",
       Json::parse(R"({"type":"object","required":["path"],)"
                   R"("properties":{"path":{"type":"string"},"opts":{}}})")},
      {"list_dir", "", Json::object()},
  };
}

TEST(AppendToolPrompt, CatalogueTextIsExact) {
  ASSERT_EQ(kRules.size(), 426U);
  // nlohmann::json keeps object keys sorted, so the schema prints as properties, required, type
  // whatever order it was parsed in. An empty description still takes up its line, which is why
  // three line feeds follow "## list_dir".
  const std::string expected = std::string(
      "Be careful.\n\n# Available tools\n"
      "\n## read_file\nRead a file.\n\nInput schema:\n```json\n"
      "{\n"
      "  \"properties\": {\n"
      "    \"opts\": {},\n"
      "    \"path\": {\n"
      "      \"type\": \"string\"\n"
      "    }\n"
      "  },\n"
      "  \"required\": [\n"
      "    \"path\"\n"
      "  ],\n"
      "  \"type\": \"object\"\n"
      "}\n```\n"
      "\n## list_dir\n\n\nInput schema:\n```json\n{}\n```\n") + std::string(kRules);
  EXPECT_EQ(append_tool_prompt("Be careful.", sample_tools()), expected);
  // With neither a system text nor tools, the heading and the rules are still written, including
  // the two line feeds that would separate them from a system text.
  EXPECT_EQ(append_tool_prompt("", {}),
            "\n\n# Available tools\n" + std::string(kRules));
}

// Each string becomes its own text block, which lets a case test numbering and trimming across
// blocks. The fixed usage of 5 and 6 is there so the test can see that parsing leaves it alone.
Response reply(std::vector<std::string> texts,
               StopReason stop = StopReason::end_turn()) {
  Response r;
  for (auto& t : texts) r.content.emplace_back(Content::Text{std::move(t)});
  r.stop_reason = stop;
  r.usage = Usage{5, 6};
  return r;
}

Content call(std::string id, std::string name, Json input) {
  return Content::ToolUse{std::move(id), std::move(name), std::move(input)};
}

TEST(ParseFencedToolCalls, RewritesReplies) {
  struct Case {
    const char* label;
    Response in;
    std::vector<Content> content;
    StopReason stop;
  };
  const Json path = Json{{"path", "a.rs"}};
  // Four fenced blocks, each failing in a different way: not JSON, an array instead of an object,
  // an object without "tool", and a "tool" that is not a string. None may become a call, so the
  // text has to come back byte for byte.
  const std::string invalid_blocks =
      "a\n```json\n{not json}\n```\nb\n```\n[1]\n```\n"
      "```json\n{\"input\":{}}\n```\n```json\n{\"tool\":5}\n```";
  // Prose around the calls of one text block is joined and put before them. In the second case the
  // pieces "Before.\n", "\nbetween\n" and " after " join and are trimmed at the ends only, giving
  // "Before.\n\nbetween\n after". A block with no prose left yields no text at all. The stop
  // reason changes to tool_use only when a call was found; otherwise it stays as it came,
  // max_tokens included.
  const Case cases[] = {
      {"one call after prose",
       reply({"Let me look.\n```json\n{\"tool\":\"read_file\",\"input\":{\"path\":\"a.rs\"}}\n```"}),
       {Content::Text{"Let me look."}, call("call_0", "read_file", path)},
       StopReason::tool_use()},
      {"two calls, prose joined before them",
       reply({"Before.\n```json\n{\"tool\":\"a\"}\n```\nbetween\n```\n{\"tool\":\"b\"}\n``` after "}),
       {Content::Text{"Before.\n\nbetween\n after"}, call("call_0", "a", Json::object()),
        call("call_1", "b", Json::object())},
       StopReason::tool_use()},
      {"numbering continues in a second text block",
       reply({"```\n{\"tool\":\"a\"}\n```", "x ```rust\n{\"tool\":\"b\",\"args\":[1]}\n```"}),
       {call("call_0", "a", Json::object()), Content::Text{"x"},
        call("call_1", "b", Json::array({1}))},
       StopReason::tool_use()},
      {"input wins over args; null input kept; empty tool name",
       reply({"```json\n{\"tool\":\"\",\"args\":1,\"input\":null,\"x\":2}\n```"}),
       {call("call_0", "", Json())},
       StopReason::tool_use()},
      {"any tag, body trimmed of Unicode white space",
       reply({"```anything goes here\n \u00a0{\"tool\":\"t\",\"input\":{\"b\":1,\"a\":2}}\u3000\n```"}),
       {call("call_0", "t", Json{{"a", 2}, {"b", 1}})},
       StopReason::tool_use()},
      {"blocks that are not calls stay as written",
       reply({invalid_blocks}, StopReason::max_tokens()),
       {Content::Text{invalid_blocks}},
       StopReason::max_tokens()},
      {"an opening fence without a line feed",
       reply({"see ```json {\"tool\":\"t\"}```"}),
       {Content::Text{"see ```json {\"tool\":\"t\"}```"}},
       StopReason::end_turn()},
      {"an opening fence without a closing one",
       reply({"x\n```json\n{\"tool\":\"t\"}\n"}),
       {Content::Text{"x\n```json\n{\"tool\":\"t\"}"}},
       StopReason::end_turn()},
      {"an unterminated block at the start",
       reply({"```json\n{\"tool\":\"t\"}"}),
       {Content::Text{"```json\n{\"tool\":\"t\"}"}},
       StopReason::end_turn()},
      {"white-space text blocks vanish, others are trimmed",
       reply({" \n\t", "  kept  "}),
       {Content::Text{"kept"}},
       StopReason::end_turn()},
  };
  for (const Case& c : cases) {
    // Parsing rewrites the response in place, so each case works on a copy of its constant input.
    Response r = c.in;
    parse_fenced_tool_calls(r);
    EXPECT_EQ(r.content, c.content) << c.label;
    EXPECT_EQ(r.stop_reason, c.stop) << c.label;
    EXPECT_EQ(r.usage, (Usage{5, 6})) << c.label;
  }
}

TEST(ParseFencedToolCalls, KeepsOtherBlocksInPlaceAndHonoursTheDepthLimit) {
  std::string deep = "{\"tool\":\"t\",\"input\":";
  // The object and 127 arrays: 128 levels, the most a body may nest.
  for (int i = 0; i < 127; ++i) deep += "[";
  // Copied before the closing brackets are added, so it holds 128 arrays inside the object, 129
  // levels in all and one past the limit.
  std::string too_deep = deep + "[";
  for (int i = 0; i < 127; ++i) deep += "]";
  // One closer more than above keeps this body well formed, so depth is the only reason left to
  // refuse it.
  for (int i = 0; i < 128; ++i) too_deep += "]";
  deep += "}";
  too_deep += "}";

  Response r;
  r.content = {Content::ToolResult{"x", "out", false},
               Content::Text{"```\n" + too_deep + "\n```"},
               Content::Text{"```\n" + deep + "\n```"}};
  parse_fenced_tool_calls(r);
  ASSERT_EQ(r.content.size(), 3U);
  EXPECT_EQ(r.content[0], (Content{Content::ToolResult{"x", "out", false}}));
  EXPECT_EQ(r.content[1], (Content{Content::Text{"```\n" + too_deep + "\n```"}}));
  ASSERT_TRUE(std::holds_alternative<Content::ToolUse>(r.content[2].value));
  // The refused block before this one used up no number, so the first accepted call is still
  // call_0.
  EXPECT_EQ(std::get<Content::ToolUse>(r.content[2].value).id, "call_0");
}

// The fenced bodies of one reply share its budget of JSON values: a body
// past what is left stays prose.
TEST(ParseFencedToolCalls, FencedBodiesShareTheReplysBudgetOfValues) {
  // Half the limit plus ten: one body fits by itself, while two ask for more than the limit
  // together.
  const std::string half = test::zeros(wire::kMaxReplyValues / 2 + 10);
  const std::string fence = "```\n{\"tool\":\"t\",\"input\":" + half + "}\n```";
  Response r;
  r.content = {Content::Text{fence}, Content::Text{fence}};
  parse_fenced_tool_calls(r);
  ASSERT_EQ(r.content.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<Content::ToolUse>(r.content[0].value));
  EXPECT_EQ(r.content[1], (Content{Content::Text{fence}}));
}

class FallbackCallTest : public ::testing::Test {
 protected:
  // Builds a new request on each call, so a test can compare the one it passed in with an
  // untouched copy.
  EngineRequest request() const {
    EngineRequest r;
    r.system = "sys";
    r.messages = {{Role::user, {Content::Text{"hi"}}}};
    r.tools = sample_tools();
    r.max_tokens = 100;
    r.temperature = 0.5F;
    return r;
  }
  const std::string fenced = "ok\n```json\n{\"tool\":\"read_file\",\"input\":{}}\n```";
};

// Covers the two ways round the protocol: a native engine with tools, and a non-native engine
// without any. The scripted reply contains a valid fenced call, so getting it back as plain text
// proves that the parser did not run.
TEST_F(FallbackCallTest, NativeToolsOrNoToolsGoUnchanged) {
  for (bool native : {true, false}) {
    auto engine = std::make_shared<OutcomeEngine>("e", native);
    EngineRequest req = request();
    if (!native) req.tools.clear();
    // Two replies are queued because the engine is asked twice, once by the complete call and once
    // by the stream call.
    engine->push_reply(fenced);
    engine->push_reply(fenced);
    EXPECT_EQ(complete_with_tool_fallback(*engine, req), Response::from_text(fenced));
    EXPECT_EQ(stream_with_tool_fallback(*engine, req, [](StreamDelta) {}),
              Response::from_text(fenced));
    for (const EngineRequest& seen : engine->requests()) {
      EXPECT_EQ(write_request(seen), write_request(req));
    }
  }
}

TEST_F(FallbackCallTest, OtherEnginesGetTheProtocol) {
  auto engine = std::make_shared<OutcomeEngine>("e", false);
  const EngineRequest req = request();
  engine->push_reply(fenced);
  const Response r = complete_with_tool_fallback(*engine, req);
  EXPECT_EQ(r.content, (std::vector<Content>{Content::Text{"ok"},
                                             call("call_0", "read_file", Json::object())}));
  EXPECT_EQ(r.stop_reason, StopReason::tool_use());

  ASSERT_EQ(engine->requests().size(), 1U);
  const EngineRequest sent = engine->requests()[0];
  EngineRequest expected = req;
  // The tools travel in the system text only. Clearing the list as well is part of the protocol,
  // since this engine has no native use for it.
  expected.system = append_tool_prompt("sys", req.tools);
  expected.tools.clear();
  EXPECT_EQ(write_request(sent), write_request(expected));
  EXPECT_EQ(write_request(req), write_request(request()));  // caller's unchanged
}

// Streams its text in two fragments, then returns it whole.
class FragmentEngine final : public Engine {
 public:
  std::string text;
  Response complete(const EngineRequest&) override { return Response::from_text(text); }
  Response stream(const EngineRequest&, const DeltaSink& sink) override {
    // The first three characters of the fixture's text are "ok\n", so the second fragment starts
    // right at the fence. The text must have at least three characters, because substr throws when
    // its start lies past the end.
    sink(StreamDelta::Text{text.substr(0, 3)});
    sink(StreamDelta::Text{text.substr(3)});
    return Response::from_text(text);
  }
  std::string_view name() const override { return "fragments"; }
  bool supports_native_tools() const override { return false; }
};

TEST_F(FallbackCallTest, StreamingHandsTheRawTextToTheSink) {
  FragmentEngine engine;
  engine.text = fenced;
  std::string seen;
  const Response r = stream_with_tool_fallback(
      engine, request(), [&](StreamDelta d) { seen += std::get<StreamDelta::Text>(d.value).text; });
  // The sink receives the fence as the engine wrote it. Only the returned response is parsed, so a
  // caller showing fragments will show the raw JSON block too.
  EXPECT_EQ(seen, fenced);
  EXPECT_EQ(r.stop_reason, StopReason::tool_use());
  EXPECT_EQ(r.content.size(), 2U);
}

TEST_F(FallbackCallTest, EngineErrorsPassUnchanged) {
  auto engine = std::make_shared<OutcomeEngine>("e", false);
  engine->push_error(EngineError::status("p", 500, "boom"));
  try {
    complete_with_tool_fallback(*engine, request());
    // FAIL returns from the test at once, so it cannot be mistaken for the expected exception.
    FAIL();
  } catch (const Error& e) {
    ASSERT_NE(e.find<EngineError>(), nullptr);
    // A chain of one message shows that the fallback adds no context of its own, and the lookup
    // above shows that the typed cause survives.
    EXPECT_EQ(e.chain(), std::vector<std::string>{"p returned 500: boom"});
  }
}

}  // namespace
}  // namespace vireton::engine
