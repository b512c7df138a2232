#include "vireton/engine/anthropic.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http_engine_test_util.h"
#include "support/fake_http_server.h"
#include "vireton/engine/wire.h"

namespace vireton::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::engine_error_as;
using test::error_of;
using test::expect_every_cut_keeps_characters;
using test::kTooManyReplyValues;
using test::SinkLog;
using test::text_delta;
using test::thinking_delta;
using test::zeros;
using vireton::testing::FakeHttpServer;
using vireton::testing::FakeReply;

constexpr std::string_view kKey = "sk-ant-test-5f3a";

EngineRequest tool_round_trip() {
  EngineRequest r;
  r.system = "You are terse.";
  r.messages = {
      Message{Role::user, {Content::Text{"Read a.rs"}}},
      Message{Role::assistant,
              {Content::ToolUse{"toolu_01", "read_file", nlohmann::json::parse(R"({"path":"a.rs"})")}}},
      Message{Role::user,
              {Content::ToolResult{"toolu_01", "fn main() {}\n", false},
               Content::ToolResult{"toolu_02", "missing", true}}},
  };
  r.tools = {ToolDefinition{
      "read_file", "Read a file",
      nlohmann::json::parse(
          R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})")}};
  r.max_tokens = 4096;
  r.temperature = 0.2F;
  return r;
}

constexpr std::string_view kToolRoundTripBody =
    R"({"model":"claude-test","max_tokens":4096,"temperature":0.2,"system":"You are terse.",)"
    R"("messages":[{"role":"user","content":[{"type":"text","text":"Read a.rs"}]},)"
    R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"read_file","input":{"path":"a.rs"}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"fn main() {}\n","is_error":false},)"
    R"({"type":"tool_result","tool_use_id":"toolu_02","content":"missing","is_error":true}]}],)"
    R"("tools":[{"name":"read_file","description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}]})";

// A reply as the Messages API documents it.
constexpr std::string_view kDocsReply = R"({
  "id": "msg_01XFDUDYJgAACzvnptvVoYEL",
  "type": "message",
  "role": "assistant",
  "content": [{"type": "text", "text": "Hello!"}],
  "model": "claude-3-5-sonnet-20241022",
  "stop_reason": "end_turn",
  "stop_sequence": null,
  "usage": {"input_tokens": 12, "output_tokens": 6}
})";

// The documented event stream of a short text reply.
constexpr std::string_view kDocsStream =
    "event: message_start\n"
    R"(data: {"type": "message_start", "message": {"id": "msg_1nZdL29xx5MUA1yADyHTEsnR8uuvGzszyY", "type": "message", "role": "assistant", "content": [], "model": "claude-3-5-sonnet-20241022", "stop_reason": null, "stop_sequence": null, "usage": {"input_tokens": 25, "output_tokens": 1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})"
    "\n\n"
    "event: ping\n"
    R"(data: {"type": "ping"})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello"}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "!"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type": "content_block_stop", "index": 0})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence":null}, "usage": {"output_tokens": 15}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type": "message_stop"})"
    "\n\n";

// Thinking, text, then a tool call whose input arrives in pieces.
constexpr std::string_view kToolStream =
    "event: message_start\r\n"
    R"(data: {"type":"message_start","message":{"usage":{"input_tokens":472,"output_tokens":2}}})"
    "\r\n\r\n"
    "event: content_block_delta\r\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user wants weather."}})"
    "\r\n\r\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Okay, let's check."}})"
    "\r\n\r\n"
    R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_weather","input":{}}})"
    "\r\n\r\n"
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})"
    "\r\n\r\n"
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"location\":"}})"
    "\r\n\r\n"
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":" \"San Francisco, CA\"}"}})"
    "\r\n\r\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}})"
    "\r\n\r\n"
    R"(data: {"type":"message_stop"})"
    "\r\n\r\n";

FakeReply sse_reply(std::string_view body, std::size_t piece_size) {
  return FakeReply{.headers = {{"content-type", "text/event-stream"}},
                   .body = std::string(body),
                   .framing = FakeReply::Framing::chunked,
                   .piece_size = piece_size};
}

class AnthropicEngineTest : public ::testing::Test {
 protected:
  AnthropicEngine engine(std::string base = {}) {
    return AnthropicEngine(std::make_shared<net::HttpClient>(), std::string(kKey), "claude-test",
                           base.empty() ? server.url() : base);
  }
  FakeHttpServer server;
};

TEST_F(AnthropicEngineTest, RequestBytesAndHeaderOrder) {
  server.enqueue({.body = std::string(kDocsReply)});
  AnthropicEngine e = engine();
  e.complete(tool_round_trip());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, fmt::format("POST /v1/messages HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:{}\r\n"
                                         "Accept: */*\r\n"
                                         "x-api-key: {}\r\n"
                                         "anthropic-version: 2023-06-01\r\n"
                                         "content-type: application/json\r\n"
                                         "Content-Length: {}\r\n"
                                         "\r\n{}",
                                         server.port(), kKey, kToolRoundTripBody.size(),
                                         kToolRoundTripBody));
  // The key travels in its header and nowhere else.
  EXPECT_EQ(test::count_of(requests[0].raw, kKey), 1u);
}

TEST_F(AnthropicEngineTest, StreamedRequestAddsStreamLast) {
  server.enqueue(sse_reply(kDocsStream, 0));
  AnthropicEngine e = engine();
  SinkLog log;
  e.stream(tool_round_trip(), log.sink());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string want(kToolRoundTripBody);
  want.insert(want.size() - 1, R"(,"stream":true)");
  EXPECT_EQ(requests[0].body, want);
  EXPECT_EQ(requests[0].header("x-api-key"), std::string(kKey));
}

TEST(AnthropicBody, EmptySystemNoToolsNoStream) {
  EngineRequest r;
  r.messages = {Message{Role::user, {}}, Message{Role::user, {Content::Text{""}}}};
  r.max_tokens = 8192;
  r.temperature = 0.0F;
  EXPECT_EQ(anthropic_request_body("m", r, false),
            R"({"model":"m","max_tokens":8192,"temperature":0.0,"system":"","messages":[)"
            R"({"role":"user","content":[]},{"role":"user","content":[{"type":"text","text":""}]}]})");
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THAT(anthropic_request_body("m", r, false), HasSubstr(R"("temperature":null,)"));
}

TEST(AnthropicReply, StopReasonOfAWholeReply) {
  struct Case {
    std::string json;  // the "stop_reason" member, or nothing
    StopReason want;
  };
  const Case cases[] = {
      {"", StopReason::end_turn()},
      {R"("stop_reason":null,)", StopReason::end_turn()},
      {R"("stop_reason":"end_turn",)", StopReason::end_turn()},
      {R"("stop_reason":"stop_sequence",)", StopReason::end_turn()},
      {R"("stop_reason":"tool_use",)", StopReason::tool_use()},
      {R"("stop_reason":"max_tokens",)", StopReason::max_tokens()},
      {R"("stop_reason":"refusal",)", StopReason::other("refusal")},
      {R"("stop_reason":"",)", StopReason::other("")},
  };
  for (const Case& c : cases) {
    // A tool_use block does not change the whole reply's reason.
    const std::string body = fmt::format(
        R"({{"content":[{{"type":"tool_use","id":"t","name":"n","input":{{}}}}],{}"usage":{{"input_tokens":1,"output_tokens":2}}}})",
        c.json);
    EXPECT_EQ(decode_anthropic_response(body).stop_reason, c.want) << c.json;
  }
}

TEST(AnthropicReply, DecodesBlocksAndUsage) {
  const Response r = decode_anthropic_response(
      R"({"content":[{"text":"a","type":"text","citations":null},)"
      R"({"type":"tool_use","id":"toolu_9","name":"edit","input":{"b":1,"a":[true]}},)"
      R"({"type":"tool_result","tool_use_id":"toolu_8","content":"out"}],)"
      R"("usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":5},"extra":1})");
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(r.content[0], Content(Content::Text{"a"}));
  EXPECT_EQ(r.content[1],
            Content(Content::ToolUse{"toolu_9", "edit", nlohmann::json::parse(R"({"a":[true],"b":1})")}));
  EXPECT_EQ(r.content[2], Content(Content::ToolResult{"toolu_8", "out", false}));
  EXPECT_EQ(r.usage, (Usage{10, 20}));
  // The array form of every record is read too.
  const Response a = decode_anthropic_response(
      R"([[{"type":"text","text":"x"},["text","y"]],"max_tokens",[3,4]])");
  EXPECT_EQ(a.content, (std::vector<Content>{Content::Text{"x"}, Content::Text{"y"}}));
  EXPECT_EQ(a.stop_reason, StopReason::max_tokens());
  EXPECT_EQ(a.usage, (Usage{3, 4}));
}

TEST(AnthropicReply, ReaderFailures) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"thinking","thinking":"hm"}],"usage":{"input_tokens":1,"output_tokens":1}})",
       "unknown variant `thinking`, expected one of `text`, `tool_use`, `tool_result` at line 1 column 21"},
      {R"({"content":[]})", "missing field `usage` at line 1 column 1"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1}})", "missing field `content` at line 1 column 1"},
      {R"({"content":[],"usage":{"input_tokens":-1,"output_tokens":1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"content":[],"usage":{"input_tokens":1.5,"output_tokens":1}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 39"},
      {R"({"content":[],"content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
       "duplicate field `content` at line 1 column 15"},
      {R"({"content":[{"type":"tool_use","id":"a","name":"b"}],"usage":{"input_tokens":1,"output_tokens":1}})",
       "missing field `input` at line 1 column 13"},
      {R"({"content":[{"type":"tool_result","tool_use_id":"a","content":["x"]}],"usage":{"input_tokens":1,"output_tokens":1}})",
       "invalid type: sequence, expected a string at line 1 column 63"},
      {R"("x")", "invalid type: string \"x\", expected struct WireResponse at line 1 column 1"},
      {R"({"content":[["tool_use","toolu_1"]],"usage":[1,2]})",
       "invalid length 1, expected struct variant WireContent::ToolUse with 3 elements at line 1 column 13"},
      {R"({"content":[["text"]],"usage":[1,2]})",
       "invalid length 0, expected struct variant WireContent::Text with 1 element at line 1 column 13"},
      {R"({"content":[{"type":true}],"usage":[1,2]})",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 21"},
      {R"({"content":{},"usage":[1,2]})",
       "invalid type: map, expected a sequence at line 1 column 12"},
      {R"([[]])", "invalid length 1, expected struct WireResponse with 3 elements at line 1 column 1"},
      {R"({"content":[],"usage":[1]})",
       "invalid length 1, expected struct WireUsage with 2 elements at line 1 column 23"},
      {R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}} x)",
       "trailing characters at line 1 column 61"},
  };
  for (const Case& c : cases) {
    const Error e = error_of([&] { decode_anthropic_response(c.body); });
    EXPECT_EQ(e.message(), c.want) << c.body;
  }
}

TEST_F(AnthropicEngineTest, WholeReplyFromTheFake) {
  server.enqueue({.headers = {{"content-type", "application/json"}},
                  .body = std::string(kDocsReply),
                  .piece_size = 3});
  const Response r = engine().complete(tool_round_trip());
  EXPECT_EQ(r, (Response{{Content::Text{"Hello!"}}, StopReason::end_turn(), Usage{12, 6}}));
}

TEST_F(AnthropicEngineTest, ErrorTexts) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  server.enqueue({.status = 529, .body = overloaded});
  const Error status = error_of([&] { engine().complete(tool_round_trip()); });
  EXPECT_EQ(test::engine_error_as<EngineError::Status>(status),
            (EngineError::Status{"Anthropic API", 529, overloaded}));
  EXPECT_EQ(status.message(), "Anthropic API returned 529: " + overloaded);

  server.enqueue({.body = "<html>oops</html>"});
  const Error decoding = error_of([&] { engine().complete(tool_round_trip()); });
  EXPECT_EQ(find_engine_error(decoding), nullptr);
  EXPECT_EQ(decoding.chain(), (std::vector<std::string>{
                                  "decoding Anthropic response: <html>oops</html>",
                                  "expected value at line 1 column 1"}));

  server.enqueue({.body = std::string(kDocsReply), .break_after = 10});
  const Error reading = error_of([&] { engine().complete(tool_round_trip()); });
  EXPECT_EQ(find_engine_error(reading), nullptr);
  ASSERT_EQ(reading.chain().size(), 2u);
  EXPECT_EQ(reading.chain()[0], "reading Anthropic response body");

  const std::string refused_url =
      fmt::format("http://127.0.0.1:{}", vireton::testing::closed_port());
  const Error transport = error_of([&] { engine(refused_url).complete(tool_round_trip()); });
  const auto t = test::engine_error_as<EngineError::Transport>(transport);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->provider, "Anthropic API");
  EXPECT_THAT(t->detail, StartsWith("request failed: "));
  EXPECT_THAT(transport.message(), StartsWith("Anthropic API: request failed: "));
  EXPECT_THAT(transport.message(), ::testing::Not(HasSubstr(kKey)));

  const Error stream_transport = error_of([&] {
    SinkLog log;
    engine(refused_url).stream(tool_round_trip(), log.sink());
  });
  EXPECT_THAT(stream_transport.message(), StartsWith("Anthropic API: stream request failed: "));
}

TEST_F(AnthropicEngineTest, HugeReplyBodiesAreShortenedInErrors) {
  const std::string huge = "{\"error\":\"" + std::string(8 << 20, 'e');
  server.enqueue({.status = 500, .body = huge});
  const Error status = error_of([&] { engine().complete(tool_round_trip()); });
  EXPECT_EQ(status.message(), "Anthropic API returned 500: " + huge.substr(0, kKeptBodyBytes) +
                                  "... (" + std::to_string(huge.size() - kKeptBodyBytes) +
                                  " more bytes left out)");
  server.enqueue({.body = huge});
  const Error decoding = error_of([&] { engine().complete(tool_round_trip()); });
  EXPECT_EQ(decoding.message(), "decoding Anthropic response: " + huge.substr(0, kKeptBodyBytes) +
                                    "... (" + std::to_string(huge.size() - kKeptBodyBytes) +
                                    " more bytes left out)");
}

TEST_F(AnthropicEngineTest, StreamsTheDocumentedReplyInOneBytePieces) {
  server.enqueue(sse_reply(kDocsStream, 1));
  SinkLog log;
  const Response r = engine().stream(tool_round_trip(), log.sink());
  EXPECT_EQ(log.deltas, (std::vector<StreamDelta>{text_delta("Hello"), text_delta("!")}));
  EXPECT_EQ(r, (Response{{Content::Text{"Hello!"}}, StopReason::end_turn(), Usage{25, 15}}));
}

TEST_F(AnthropicEngineTest, StreamsThinkingTextAndToolInput) {
  server.enqueue(sse_reply(kToolStream, 7));
  SinkLog log;
  const Response r = engine().stream(tool_round_trip(), log.sink());
  EXPECT_EQ(log.deltas, (std::vector<StreamDelta>{thinking_delta("The user wants weather."),
                                                  text_delta("Okay, let's check.")}));
  EXPECT_EQ(r, (Response{{Content::Text{"Okay, let's check."},
                          Content::ToolUse{"toolu_01T1x1fJ34qAmk2tNTrN7Up6", "get_weather",
                                           {{"location", "San Francisco, CA"}}}},
                         StopReason::tool_use(),
                         Usage{472, 89}}));
}

TEST_F(AnthropicEngineTest, StreamThatEndsEarlyIsARetryableTransportError) {
  for (const std::size_t cut : {std::size_t{0}, kDocsStream.find("\"!\""), kDocsStream.find("message_stop")}) {
    server.enqueue(sse_reply(kDocsStream.substr(0, cut), 16));
    SinkLog log;
    const Error e = error_of([&] { engine().stream(tool_round_trip(), log.sink()); });
    EXPECT_EQ(e.message(), "Anthropic API: the stream ended before message_stop") << cut;
    const EngineError* found = find_engine_error(e);
    ASSERT_NE(found, nullptr) << cut;
    EXPECT_NE(found->as_transport(), nullptr) << cut;
  }
}

TEST_F(AnthropicEngineTest, StreamErrorStatusFallsBackToAWholeCall) {
  const std::string limited = R"({"type":"error","error":{"type":"rate_limit_error"}})";
  server.enqueue({.status = 429, .body = "event: error\ndata: {}\n\n"});
  server.enqueue({.status = 429, .body = limited});
  SinkLog log;
  const Error e = error_of([&] { engine().stream(tool_round_trip(), log.sink()); });
  EXPECT_EQ(e.message(), "Anthropic API returned 429: " + limited);
  EXPECT_TRUE(log.deltas.empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("stream":true)"));
  EXPECT_EQ(requests[1].body, kToolRoundTripBody);

  server.enqueue({.status = 500, .body = "boom"});
  server.enqueue({.body = std::string(kDocsReply)});
  const Response r = engine().stream(tool_round_trip(), log.sink());
  EXPECT_EQ(response_text(r), "Hello!");
  EXPECT_TRUE(log.deltas.empty());
}

TEST_F(AnthropicEngineTest, BrokenStreamFailsAfterTheDeliveredFragments) {
  const std::size_t cut = kDocsStream.find("\"!\"");
  server.enqueue({.body = std::string(kDocsStream), .framing = FakeReply::Framing::chunked,
                  .piece_size = 16, .break_after = cut});
  SinkLog log;
  const Error e = error_of([&] { engine().stream(tool_round_trip(), log.sink()); });
  EXPECT_EQ(e.chain().at(0), "reading Anthropic stream");
  EXPECT_EQ(find_engine_error(e), nullptr);
  EXPECT_EQ(log.deltas, std::vector<StreamDelta>{text_delta("Hello")});
}

Response read_stream(std::string_view body, SinkLog& log) {
  const DeltaSink sink = log.sink();
  AnthropicStreamReader reader(sink);
  reader.push(body);
  return reader.finish();
}

std::string event(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// The event that makes a streamed reply whole.
const std::string kStop = event(R"({"type":"message_stop"})");

// A reply holds at most so many JSON values, its parts together, read whole
// or streamed: reading "[0,0,…]" takes tens of bytes for every two of its
// text, so more ends the call rather than the memory.
TEST_F(AnthropicEngineTest, AReplyHoldsAtMostSoManyJsonValues) {
  ASSERT_EQ(wire::kMaxReplyValues, std::size_t{1} << 20);
  auto whole = [](const std::string& input) {
    return fmt::format(R"({{"content":[{{"type":"tool_use","id":"t","name":"run","input":{}}}],)"
                       R"("stop_reason":"tool_use","usage":{{"input_tokens":1,"output_tokens":1}}}})",
                       input);
  };
  server.enqueue({.body = whole(fmt::format(R"({{"n":{}}})", zeros(wire::kMaxReplyValues)))});
  EXPECT_EQ(error_of([&] { engine().complete(tool_round_trip()); }).alternate(),
            fmt::format("decoding Anthropic response: {}", kTooManyReplyValues));
  server.enqueue({.body = whole(zeros(wire::kMaxReplyValues - 100))});
  EXPECT_EQ(engine().complete(tool_round_trip()).content.front().as_tool_use()->input->size(),
            wire::kMaxReplyValues - 100);

  // Streamed: each tool input is gathered as text, and all of them share
  // the reply's budget; an event is read on its own.
  auto block = [](int index, const std::string& input) {
    return event(fmt::format(
               R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"t{}","name":"run"}}}})",
               index, index)) +
           event(fmt::format(
               R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})",
               index, input));
  };
  const std::string half = zeros(wire::kMaxReplyValues / 2 + 10);
  SinkLog log;
  EXPECT_EQ(read_stream(block(0, half) + kStop, log).content.size(), 1u);
  EXPECT_EQ(error_of([&] { read_stream(block(0, half) + block(1, half) + kStop, log); }).alternate(),
            kTooManyReplyValues);
  EXPECT_EQ(error_of([&] {
              read_stream(event(fmt::format(R"({{"type":"ping","junk":{}}})",
                                            zeros(wire::kMaxReplyValues))) +
                              kStop,
                          log);
            }).alternate(),
            kTooManyReplyValues);
}

TEST(AnthropicStream, EventRules) {
  const std::string start_tool =
      event(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"run"}})");
  struct Case {
    std::string name;
    std::string body;
    std::vector<Content> content;
    StopReason stop;
    std::vector<StreamDelta> deltas;
  };
  const Case cases[] = {
      {"empty text delta reaches nothing",
       event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})"),
       {}, StopReason::end_turn(), {}},
      {"tool block without input gets an empty object", start_tool,
       {Content::ToolUse{"t1", "run", nlohmann::json::object()}}, StopReason::tool_use(), {}},
      {"cut-off input gets an empty object",
       start_tool + event(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
       {Content::ToolUse{"t1", "run", nlohmann::json::object()}}, StopReason::tool_use(), {}},
      {"input for an index with no tool block is dropped",
       event(R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{}"}})"),
       {}, StopReason::end_turn(), {}},
      {"tool block without a name is dropped",
       event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"x"}})"),
       {}, StopReason::end_turn(), {}},
      {"end_turn with a tool block means tool_use",
       start_tool + event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
       {Content::ToolUse{"t1", "run", nlohmann::json::object()}}, StopReason::tool_use(), {}},
      {"reasoning_delta falls back to text",
       event(R"({"type":"content_block_delta","delta":{"type":"reasoning_delta","text":"hmm"}})"),
       {}, StopReason::end_turn(), {test::thinking_delta("hmm")}},
      {"junk payloads skipped",
       event("not json") + event("[1]") + event(R"({"type":7})") + "data:\n\n",
       {}, StopReason::end_turn(), {}},
      {"text of several blocks runs together around a tool block",
       event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})") + start_tool +
           event(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"b"}})"),
       {Content::Text{"ab"}, Content::ToolUse{"t1", "run", nlohmann::json::object()}},
       StopReason::tool_use(), {test::text_delta("a"), test::text_delta("b")}},
  };
  for (const Case& c : cases) {
    SinkLog log;
    const Response r = read_stream(c.body + kStop, log);
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.stop_reason, c.stop) << c.name;
    EXPECT_EQ(log.deltas, c.deltas) << c.name;
  }
  // The last event counts without its closing blank line.
  SinkLog log;
  const Response r = read_stream(
      event(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"end"}})") +
          "data: " + R"({"type":"message_stop"})" + "\n",
      log);
  EXPECT_EQ(r.content, std::vector<Content>{Content::Text{"end"}});
}

// A member named twice counts as its later occurrence, as wherever a JSON
// member is looked up by name.
TEST(AnthropicStream, ARepeatedMemberCountsAsItsLaterValue) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<Content> content;
    StopReason stop;
  };
  const Case cases[] = {
      {"delta text",
       event(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"first","text":"second"}})"),
       {Content::Text{"second"}}, StopReason::end_turn()},
      {"event type",
       event(R"({"type":"ping","type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})"),
       {Content::Text{"x"}}, StopReason::end_turn()},
      {"member on a path",
       event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"delta":{"stop_reason":"max_tokens"}})"),
       {}, StopReason::max_tokens()},
      {"tool block",
       event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"first","name":"run","id":"t1"}})"),
       {Content::ToolUse{"t1", "run", nlohmann::json::object()}}, StopReason::tool_use()},
  };
  for (const Case& c : cases) {
    SinkLog log;
    const Response r = read_stream(c.body + kStop, log);
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.stop_reason, c.stop) << c.name;
  }
}

// A stream cut anywhere before "message_stop" (a dropped connection whose
// chunked framing still ended cleanly, a proxy giving up) or carrying an
// "error" event is a transport failure, never a reply.
TEST(AnthropicStream, CutOrFailedStreamsAreTransportErrors) {
  const std::string_view stop = R"({"type": "message_stop"})";
  const std::size_t whole_from = kDocsStream.find(stop) + stop.size();
  for (std::size_t cut = 0; cut <= kDocsStream.size(); ++cut) {
    SinkLog log;
    const std::string_view body = kDocsStream.substr(0, cut);
    if (cut >= whole_from) {
      EXPECT_EQ(response_text(read_stream(body, log)), "Hello!") << "cut at " << cut;
      continue;
    }
    const Error e = error_of([&] { read_stream(body, log); });
    EXPECT_EQ(engine_error_as<EngineError::Transport>(e),
              (EngineError::Transport{"Anthropic API", "the stream ended before message_stop"}))
        << "cut at " << cut;
  }

  const std::string text =
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})");
  const std::string overloaded =
      "event: error\n" +
      event(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  struct Case {
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {text + overloaded, "the stream reported an error: overloaded_error: Overloaded"},
      {text + overloaded + kStop, "the stream reported an error: overloaded_error: Overloaded"},
      {event(R"({"type":"error"})"), "the stream reported an error: error"},
  };
  for (const Case& c : cases) {
    SinkLog log;
    const Error e = error_of([&] { read_stream(c.body, log); });
    EXPECT_EQ(engine_error_as<EngineError::Transport>(e),
              (EngineError::Transport{"Anthropic API", c.detail}))
        << c.body;
  }
}

TEST(AnthropicStream, StopReasonTable) {
  struct Case {
    std::optional<std::string> recorded;
    StopReason with_tool;
    StopReason without_tool;
  };
  const Case cases[] = {
      {std::nullopt, StopReason::tool_use(), StopReason::end_turn()},
      {"end_turn", StopReason::tool_use(), StopReason::end_turn()},
      {"stop_sequence", StopReason::tool_use(), StopReason::end_turn()},
      {"tool_use", StopReason::tool_use(), StopReason::tool_use()},
      {"max_tokens", StopReason::max_tokens(), StopReason::max_tokens()},
      {"pause_turn", StopReason::other("pause_turn"), StopReason::other("pause_turn")},
      {"", StopReason::other(""), StopReason::other("")},
  };
  for (const Case& c : cases) {
    AnthropicStreamState state;
    state.stop_reason = c.recorded;
    EXPECT_EQ(assemble_anthropic_response(state).stop_reason, c.without_tool)
        << c.recorded.value_or("(absent)");
    state.tool_blocks[0] = PendingToolUse{"id", "name", "{}"};
    EXPECT_EQ(assemble_anthropic_response(state).stop_reason, c.with_tool)
        << c.recorded.value_or("(absent)");
  }
}

TEST(AnthropicStream, CountsAndLastStopReasonWin) {
  SinkLog log;
  const Response r = read_stream(
      event(R"({"type":"message_start","message":{"usage":{"input_tokens":7}}})") +
          event(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":3}})") +
          event(R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":9}})") +
          kStop,
      log);
  EXPECT_EQ(r.stop_reason, StopReason::max_tokens());
  EXPECT_EQ(r.usage, (Usage{7, 9}));
}

TEST(AnthropicStream, CharacterSplitAtEveryBytePositionSurvives) {
  const std::string text = "h\xC3\xA9llo \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80";
  const std::string body =
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text +
            R"("}})") +
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" +
            text + R"("}})") +
      kStop;
  expect_every_cut_keeps_characters<AnthropicStreamReader>(body, text);
}

}  // namespace
}  // namespace vireton::engine
