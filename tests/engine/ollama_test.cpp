/*
 * Checks the Ollama adapter from the request bytes it sends to the Response it builds. The single
 * steps are tested alone: ollama_request_body() and to_wire_messages() on the way out,
 * read_ollama_reply() and map_ollama_reply() on the way back. OllamaEngineTest runs the whole
 * engine against a local fake server, where replies must be queued before the call that uses them.
 * Other streaming tests feed OllamaStreamReader by hand: push() takes pieces of the body and
 * passes fragments to the sink, and finish() then returns the reply or throws.
 */
#include "vireton/engine/ollama.h"

#include <limits>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http_engine_test_util.h"
#include "support/fake_http_server.h"
#include "vireton/base/json/read.h"
#include "vireton/engine/wire.h"

namespace vireton::engine {
namespace {

using ::testing::HasSubstr;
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

nlohmann::json j(std::string_view text) { return nlohmann::json::parse(text); }

// Covers the cases the wire form treats specially: text on both sides of a tool call, tool results
// ahead of text, and a message with nothing but an empty text. kConversationBody is its exact
// expected encoding, so the two must be changed together.
EngineRequest conversation() {
  EngineRequest r;
  r.messages = {
      Message{Role::user, {Content::Text{"hi"}}},
      Message{Role::assistant,
              {Content::Text{"a"}, Content::ToolUse{"toolu_1", "read_file", j(R"({"path":"a.rs"})")},
               Content::Text{"b"}}},
      Message{Role::user,
              {Content::ToolResult{"toolu_1", "r1", false}, Content::ToolResult{"toolu_2", "r2", true},
               Content::Text{"next"}}},
      Message{Role::user, {Content::Text{""}}},
  };
  r.tools = {ToolDefinition{"read_file", "Read a file",
                            j(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
  r.max_tokens = 4096;
  // The float nearest 0.2 is about 0.200000003 when widened to double; the expected body asks for
  // the short form 0.2.
  r.temperature = 0.2F;
  return r;
}

// What conversation() must become, byte for byte. The unset system prompt is still sent as an
// empty message, the assistant's two texts are joined by a line feed, the user's text moves ahead
// of the tool results, and the message with only an empty text is gone. Tool call ids are not
// sent, and the schema's keys come out sorted, `properties` before `type`.
constexpr std::string_view kConversationBody =
    R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"hi"},)"
    R"({"role":"assistant","content":"a\nb","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"a.rs"}}}]},)"
    R"({"role":"user","content":"next"},{"role":"tool","content":"r1"},{"role":"tool","content":"r2"}],)"
    R"("stream":false,"tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",)"
    R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}}],)"
    R"("options":{"temperature":0.2,"num_predict":4096,"num_ctx":32768},"think":false})";

// A reply as Ollama's API documentation shows it.
constexpr std::string_view kOllamaDocsReply = R"({
  "model": "llama3.2",
  "created_at": "2023-12-12T14:13:43.416799Z",
  "message": {"role": "assistant", "content": "Hello! How are you today?"},
  "done": true,
  "total_duration": 5191566416,
  "load_duration": 2154458,
  "prompt_eval_count": 26,
  "prompt_eval_duration": 383809000,
  "eval_count": 298,
  "eval_duration": 4799921000
})";

// The documented streamed reply: one object per line, the counts last.
constexpr std::string_view kOllamaDocsStream =
    R"({"model":"llama3.2","created_at":"2023-08-04T08:52:19.385406455-07:00","message":{"role":"assistant","content":"The","images":null},"done":false})"
    "\n"
    R"({"model":"llama3.2","created_at":"2023-08-04T08:52:19.405406455-07:00","message":{"role":"assistant","content":" sky"},"done":false})"
    "\n"
    R"({"model":"llama3.2","created_at":"2023-08-04T19:22:45.499127Z","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","total_duration":4883583458,"load_duration":1334875,"prompt_eval_count":26,"prompt_eval_duration":342546000,"eval_count":282,"eval_duration":4535599000})"
    "\n";

// The documented tool-calling reply.
constexpr std::string_view kDocsToolReply =
    R"({"model":"llama3.2","created_at":"2024-07-22T20:33:28.123648Z","message":{"role":"assistant","content":"",)"
    R"("tool_calls":[{"function":{"name":"get_current_weather","arguments":{"format":"celsius","location":"Paris, FR"}}}]},)"
    R"("done_reason":"stop","done":true,"total_duration":885095291,"load_duration":3753500,"prompt_eval_count":122,)"
    R"("prompt_eval_duration":328493000,"eval_count":33,"eval_duration":552222000})";

// Gives a test its own fake server; gtest builds a new fixture for each test, so queued replies
// and recorded requests do not carry over.
class OllamaEngineTest : public ::testing::Test {
 protected:
  // An empty `base` means the fake server's own address. The 32768 and the final false show up in
  // the request as `num_ctx` and `think`, at the end of kConversationBody.
  OllamaEngine engine(std::string base = {}) {
    return OllamaEngine("m", std::make_shared<net::HttpClient>(),
                        OllamaOptions{base.empty() ? server.url() : base, 32768, true, false});
  }
  FakeHttpServer server;
};

TEST_F(OllamaEngineTest, RequestBytesAndHeaderOrder) {
  server.enqueue({.body = std::string(kOllamaDocsReply)});
  engine().complete(conversation());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compares the raw request, so a change in header order, an added header or a wrong
  // Content-Length fails here even when the body is right.
  EXPECT_EQ(requests[0].raw, fmt::format("POST /api/chat HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:{}\r\n"
                                         "Accept: */*\r\n"
                                         "Content-Type: application/json\r\n"
                                         "Content-Length: {}\r\n"
                                         "\r\n{}",
                                         server.port(), kConversationBody.size(), kConversationBody));
}

TEST(OllamaBody, OptionsAndThink) {
  EngineRequest r;
  r.system = "sys";
  r.max_tokens = 10;
  r.temperature = 0.0F;
  // `num_ctx` and `think` are left out when unset, while a temperature of zero is still sent, as
  // 0.0.
  EXPECT_EQ(ollama_request_body("q", OllamaOptions{"x", std::nullopt, true, std::nullopt}, r, true),
            R"({"model":"q","messages":[{"role":"system","content":"sys"}],"stream":true,)"
            R"("options":{"temperature":0.0,"num_predict":10}})");
  // JSON has no NaN, so it goes out as null and the request stays parseable.
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THAT(ollama_request_body("q", OllamaOptions{"x", 8, true, true}, r, false),
              HasSubstr(R"("options":{"temperature":null,"num_predict":10,"num_ctx":8},"think":true})"));
}

TEST(OllamaMessages, ToWireMessages) {
  struct Case {
    std::string name;
    Message message;
    std::vector<WireMessage> want;
  };
  // An empty text alone yields no message, but after another text it still counts in the join: "a"
  // and "" give "a" plus a line feed. Two tool results become two `tool` messages, and the error
  // flag of the second is not sent.
  const Case cases[] = {
      {"only an empty text", Message{Role::user, {Content::Text{""}}}, {}},
      {"no blocks", Message{Role::assistant, {}}, {}},
      {"empty text after text still adds a line feed",
       Message{Role::user, {Content::Text{"a"}, Content::Text{""}}}, {{"user", "a\n", {}}}},
      {"tool results only", Message{Role::user, {Content::ToolResult{"1", "x", false}, Content::ToolResult{"2", "y", true}}},
       {{"tool", "x", {}}, {"tool", "y", {}}}},
      {"tool use only", Message{Role::assistant, {Content::ToolUse{"id", "run", nlohmann::json(nullptr)}}},
       {{"assistant", "", {WireToolCall{{"run", nlohmann::json(nullptr)}}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(to_wire_messages(c.message), c.want) << c.name;
}

TEST(OllamaReplyMapping, TextThinkingToolsStopAndUsage) {
  const std::vector<WireToolCall> one_call = {WireToolCall{{"read_file", j(R"({"path":"a"})")}}};
  const std::vector<WireToolCall> two_calls = {WireToolCall{{"a", nlohmann::json(nullptr)}}, WireToolCall{{"b", j("[1]")}}};
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> thinking;
    std::vector<WireToolCall> calls;
    std::optional<std::string> done_reason;
    Response want;
  };
  // Thinking stands in for the text only when the content is blank and there are no tool calls. A
  // tool call decides the stop reason even over "length"; without one, just the exact lower-case
  // "length" gives max_tokens.
  const Case cases[] = {
      {"content kept untrimmed, thinking dropped", " hi ", "why", {}, "stop",
       Response{{Content::Text{" hi "}}, StopReason::end_turn(), {}}},
      {"blank content falls back to thinking", "  ", "pondered", {}, std::nullopt,
       Response{{Content::Text{"pondered"}}, StopReason::end_turn(), {}}},
      {"thinking not used beside a tool call", "", "pondered", one_call, "stop",
       Response{{Content::ToolUse{"call_0", "read_file", j(R"({"path":"a"})")}}, StopReason::tool_use(), {}}},
      {"calls numbered from 0", "x", std::nullopt, two_calls, "length",
       Response{{Content::Text{"x"}, Content::ToolUse{"call_0", "a", nlohmann::json(nullptr)}, Content::ToolUse{"call_1", "b", j("[1]")}},
                StopReason::tool_use(), {}}},
      {"length", "x", std::nullopt, {}, "length", Response{{Content::Text{"x"}}, StopReason::max_tokens(), {}}},
      {"LENGTH is not length", "x", std::nullopt, {}, "LENGTH", Response{{Content::Text{"x"}}, StopReason::end_turn(), {}}},
      {"any other reason", "x", std::nullopt, {}, "unload", Response{{Content::Text{"x"}}, StopReason::end_turn(), {}}},
      {"nothing at all", "", std::nullopt, {}, std::nullopt, Response{{}, StopReason::end_turn(), {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_ollama_reply(c.content, c.thinking, c.calls, c.done_reason, std::nullopt, std::nullopt),
              c.want)
        << c.name;
  }
  // One count is enough for a usage; the absent one reads as 0.
  EXPECT_EQ(map_ollama_reply("x", std::nullopt, {}, std::nullopt, 5, std::nullopt).usage, (Usage{5, 0}));
}

OllamaReply read_reply(std::string_view text) { return json::read_text(text, read_ollama_reply); }

TEST(OllamaReplyReading, Shapes) {
  // `role` and `id` are passed over without an error, nulls in `thinking` and `done_reason` read
  // as absent, and missing arguments become a JSON null.
  const OllamaReply a = read_reply(
      R"({"done":true,"message":{"role":"assistant","thinking":null,"tool_calls":[{"function":{"name":"n"},"id":"x"}]},"done_reason":null})");
  EXPECT_EQ(a.content, "");
  EXPECT_EQ(a.thinking, std::nullopt);
  ASSERT_EQ(a.tool_calls.size(), 1u);
  EXPECT_EQ(*a.tool_calls[0].function.arguments, nullptr);
  EXPECT_EQ(a.done_reason, std::nullopt);
  // Every record is read from its array form too.
  const OllamaReply b = read_reply(R"([["c","t",[[["f",{"k":1}]]]],"length",1,2])");
  EXPECT_EQ(b.content, "c");
  EXPECT_EQ(b.thinking, "t");
  EXPECT_EQ(b.tool_calls, (std::vector<WireToolCall>{WireToolCall{{"f", j(R"({"k":1})")}}}));
  EXPECT_EQ(b.done_reason, "length");
  EXPECT_EQ(b.prompt_eval_count, 1u);
  EXPECT_EQ(b.eval_count, 2u);
  // An empty array will do for the message, whose fields may all be missing, while the outer array
  // must hold its four elements.
  EXPECT_EQ(read_reply(R"([[],null,null,null])").content, "");
}

TEST(OllamaReplyReading, Failures) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Columns count from 1 and point at the start of the offending value; for a missing field that
  // is the opening brace of the object that lacks it. In the third case
  // `{"message":{"tool_calls":[` takes 26 characters, so the inner object begins at column 27.
  // Null passes for `thinking` but not for `content` or `tool_calls`, which may be left out yet
  // not be null.
  const Case cases[] = {
      {R"({"error":"model 'x' not found"})", "missing field `message` at line 1 column 1"},
      {R"({"message":{"tool_calls":[{"function":{"arguments":{}}}]}})",
       "missing field `name` at line 1 column 39"},
      {R"({"message":{"tool_calls":[{}]}})", "missing field `function` at line 1 column 27"},
      {R"({"message":{"content":null}})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"message":{"tool_calls":null}})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"message":{},"eval_count":-2})", "invalid value: integer `-2`, expected u64 at line 1 column 28"},
      {R"({"message":{},"message":{}})", "duplicate field `message` at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct WireResponse with 4 elements at line 1 column 1"},
      {R"({"message":{"tool_calls":[[]]}})",
       "invalid length 0, expected struct WireToolCall with 1 element at line 1 column 27"},
      {R"({"message":{"tool_calls":[[[]]]}})",
       "invalid length 0, expected struct WireToolCallFunction with 2 elements at line 1 column 28"},
      {R"({"message":"hi"})", "invalid type: string \"hi\", expected struct WireResponseMessage at line 1 column 12"},
      {R"({"message":{}} {})", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { read_reply(c.body); }).message(), c.want) << c.body;
  }
}

TEST_F(OllamaEngineTest, WholeReplies) {
  server.enqueue({.body = std::string(kOllamaDocsReply), .piece_size = 5});
  EXPECT_EQ(engine().complete(conversation()),
            (Response{{Content::Text{"Hello! How are you today?"}}, StopReason::end_turn(), Usage{26, 298}}));
  server.enqueue({.body = std::string(kDocsToolReply)});
  EXPECT_EQ(engine().complete(conversation()),
            (Response{{Content::ToolUse{"call_0", "get_current_weather",
                                        j(R"({"format":"celsius","location":"Paris, FR"})")}},
                      StopReason::tool_use(),
                      Usage{122, 33}}));
}

TEST_F(OllamaEngineTest, ErrorTexts) {
  // A status error is an EngineError that keeps the provider, code and body, so the code can be
  // read without parsing the message.
  server.enqueue({.status = 404, .body = "404 page not found"});
  const Error status = error_of([&] { engine().complete(conversation()); });
  EXPECT_EQ(test::engine_error_as<EngineError::Status>(status),
            (EngineError::Status{"Ollama", 404, "404 page not found"}));
  EXPECT_EQ(status.message(), "Ollama returned 404: 404 page not found");

  // A body that does not parse gives a two-level chain, the body text outside and the parser's
  // complaint inside, and holds no EngineError. The column is 2 because `n` could still begin
  // `null`, but `o` cannot follow it.
  server.enqueue({.body = "not json"});
  const Error decoding = error_of([&] { engine().complete(conversation()); });
  EXPECT_EQ(decoding.chain(), (std::vector<std::string>{"decoding Ollama response: not json",
                                                        "expected ident at line 1 column 2"}));
  EXPECT_EQ(find_engine_error(decoding), nullptr);

  // The connection breaks after 20 bytes of the reply. The inner text is left unchecked apart from
  // being there; only the outer context is pinned.
  server.enqueue({.body = std::string(kOllamaDocsReply), .break_after = 20});
  const Error reading = error_of([&] { engine().complete(conversation()); });
  EXPECT_EQ(reading.chain().at(0), "reading Ollama response body");
  EXPECT_EQ(reading.chain().size(), 2u);
  EXPECT_EQ(find_engine_error(reading), nullptr);

  // Nothing listens on this port, so the request fails before any reply. The pattern leaves the
  // reason in brackets open and pins the hint after it; the three escaped bytes are a dash in
  // UTF-8.
  const std::string refused = fmt::format("http://127.0.0.1:{}", vireton::testing::closed_port());
  const Error transport = error_of([&] { engine(refused).complete(conversation()); });
  const auto t = test::engine_error_as<EngineError::Transport>(transport);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->provider, "Ollama");
  EXPECT_THAT(t->detail, ::testing::MatchesRegex(
                             "request failed \\(.+\\) \xE2\x80\x94 is `ollama serve` running\\?"));
  EXPECT_EQ(transport.message(), "Ollama: " + t->detail);

  SinkLog log;
  // Unlike an error status, a refused connection surfaces with the stream's own wording, not that
  // of a whole call.
  const Error stream_transport = error_of([&] { engine(refused).stream(conversation(), log.sink()); });
  EXPECT_THAT(stream_transport.message(),
              ::testing::MatchesRegex("Ollama: stream request failed \\(.+\\) \xE2\x80\x94 is `ollama serve` running\\?"));
}

TEST_F(OllamaEngineTest, StreamsTheDocumentedReplyInOneBytePieces) {
  // Pieces of one byte split each line many times over, and the sink must still see one fragment
  // per non-empty content.
  server.enqueue({.headers = {{"Content-Type", "application/x-ndjson"}},
                  .body = std::string(kOllamaDocsStream),
                  .framing = FakeReply::Framing::chunked,
                  .piece_size = 1});
  SinkLog log;
  const Response r = engine().stream(conversation(), log.sink());
  EXPECT_EQ(log.deltas, (std::vector<StreamDelta>{text_delta("The"), text_delta(" sky")}));
  EXPECT_EQ(r, (Response{{Content::Text{"The sky"}}, StopReason::end_turn(), Usage{26, 282}}));
  std::string want(kConversationBody);
  // 14 is the length of `"stream":false`, so the flag is swapped and the rest of the body must
  // match the whole-call request.
  want.replace(want.find(R"("stream":false)"), 14, R"("stream":true)");
  EXPECT_EQ(server.requests().at(0).body, want);
}

TEST_F(OllamaEngineTest, StreamErrorStatusFallsBackToAWholeCall) {
  // The first reply answers the streamed request and the second the whole call made after it; the
  // error given is the second one's.
  server.enqueue({.status = 500, .body = R"({"error":"busy"})"});
  server.enqueue({.status = 500, .body = R"({"error":"still busy"})"});
  SinkLog log;
  const Error e = error_of([&] { engine().stream(conversation(), log.sink()); });
  EXPECT_EQ(e.message(), R"(Ollama returned 500: {"error":"still busy"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("stream":true)"));
  EXPECT_EQ(requests[1].body, kConversationBody);

  // When the whole call works, its reply is returned but the sink gets nothing. The log is shared
  // with the failed call above, so neither may have added a fragment.
  server.enqueue({.status = 503, .body = "down"});
  server.enqueue({.body = std::string(kOllamaDocsReply)});
  EXPECT_EQ(response_text(engine().stream(conversation(), log.sink())), "Hello! How are you today?");
  EXPECT_TRUE(log.deltas.empty());
}

TEST_F(OllamaEngineTest, BrokenStreamFailsAfterTheDeliveredFragments) {
  // The break falls inside the second line, just before " sky". The first line is complete, so its
  // fragment has been delivered; the partial line gives none, and the call throws instead of
  // returning a shortened reply.
  server.enqueue({.body = std::string(kOllamaDocsStream), .framing = FakeReply::Framing::chunked,
                  .piece_size = 8, .break_after = kOllamaDocsStream.find(" sky")});
  SinkLog log;
  const Error e = error_of([&] { engine().stream(conversation(), log.sink()); });
  EXPECT_EQ(e.chain().at(0), "reading Ollama stream");
  EXPECT_EQ(find_engine_error(e), nullptr);
  EXPECT_EQ(log.deltas, std::vector<StreamDelta>{text_delta("The")});
}

Response read_ollama_stream(std::string_view body, SinkLog& log) {
  // Declared before the reader so that it outlives it; the log must outlive both, because the sink
  // writes to it through a pointer.
  const DeltaSink sink = log.sink();
  OllamaStreamReader reader(sink);
  reader.push(body);
  return reader.finish();
}

// Builds one stream line; doubled braces are fmt's escape for single ones. `rest` lands right
// after the message value, so it must be empty or begin with a comma. The line feed matters, as
// the reader acts only on finished lines.
std::string line(std::string_view message, std::string_view rest = "") {
  return fmt::format(R"({{"message":{}{}}})", message, rest) + "\n";
}

// The line that makes a streamed reply whole.
const std::string kDone = line("{}", R"(,"done":true)");

// A reply holds at most so many JSON values: the whole body, or the tool
// calls a stream gathers over all its lines (each line read on its own).
TEST_F(OllamaEngineTest, AReplyHoldsAtMostSoManyJsonValues) {
  auto call = [](const std::string& arguments) {
    return fmt::format(R"({{"tool_calls":[{{"function":{{"name":"t","arguments":{}}}}}]}})",
                       arguments);
  };
  // An array of that many zeros already exceeds the limit by one, as the array itself counts as a
  // value.
  server.enqueue({.body = fmt::format(R"({{"message":{},"done":true}})",
                                      call(zeros(wire::kMaxReplyValues)))});
  EXPECT_EQ(error_of([&] { engine().complete(conversation()); }).alternate(),
            fmt::format("decoding Ollama response: {}", kTooManyReplyValues));

  // With the limit at 1048576 this is 524298 zeros, or 524299 values with the array. One such call
  // fits; two hold 1048598 and go over, though each line alone is within bounds.
  const std::string half = zeros(wire::kMaxReplyValues / 2 + 10);
  SinkLog log;
  EXPECT_EQ(read_ollama_stream(line(call(half)) + kDone, log).content.size(), 1u);
  EXPECT_EQ(error_of([&] { read_ollama_stream(line(call(half)) + line(call(half)) + kDone, log); })
                .alternate(),
            kTooManyReplyValues);
  // A line over the limit by itself must end the call; it may not be skipped the way lines that
  // are not JSON are.
  EXPECT_EQ(error_of([&] {
              read_ollama_stream(line(call(zeros(wire::kMaxReplyValues))) + kDone, log);
            }).alternate(),
            kTooManyReplyValues);
}

TEST(OllamaStream, LineRules) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<StreamDelta> deltas;
    Response want;
  };
  // insert() puts a carriage return just before the closing line feed, at size() - 1. `errors` is
  // a different member from `error`, so that line is skipped and does not fail the stream. In the
  // counts case the later line has no prompt count, so 1 stays while 2 becomes 5 and "length"
  // gives way to "stop". The unfinished last line loses its text and its count alike.
  const Case cases[] = {
      {"CRLF lines, blank lines, junk and error objects",
       line(R"({"content":"a"})").insert(line(R"({"content":"a"})").size() - 1, "\r") + "\n  \n" +
           "not json\n" + R"({"errors":"boom"})" + "\n" + line(R"({"content":"b"})") + kDone,
       {text_delta("a"), text_delta("b")},
       Response{{Content::Text{"ab"}}, StopReason::end_turn(), {}}},
      {"text then thinking from one line", line(R"({"content":"x","thinking":"y"})") + kDone,
       {text_delta("x"), thinking_delta("y")},
       Response{{Content::Text{"x"}}, StopReason::end_turn(), {}}},
      {"thinking only becomes the text",
       line(R"({"thinking":"hm"})") + line(R"({"thinking":"m"})") + kDone,
       {thinking_delta("hm"), thinking_delta("m")},
       Response{{Content::Text{"hmm"}}, StopReason::end_turn(), {}}},
      {"thinking and a tool call",
       line(R"({"thinking":"hm","tool_calls":[{"function":{"name":"t"}}]})") + kDone,
       {thinking_delta("hm")},
       Response{{Content::ToolUse{"call_0", "t", nlohmann::json(nullptr)}}, StopReason::tool_use(), {}}},
      {"tool calls on two lines numbered in arrival order",
       line(R"({"tool_calls":[{"function":{"name":"a"}}]})") +
           line(R"({"tool_calls":[{"function":{"name":"b"}}]})") + kDone,
       {},
       Response{{Content::ToolUse{"call_0", "a", nlohmann::json(nullptr)}, Content::ToolUse{"call_1", "b", nlohmann::json(nullptr)}},
                StopReason::tool_use(), {}}},
      {"lines after done still count",
       line(R"({"content":"x"})", R"(,"done":true,"done_reason":"length")") + line(R"({"content":"y"})"),
       {text_delta("x"), text_delta("y")},
       Response{{Content::Text{"xy"}}, StopReason::max_tokens(), {}}},
      {"counts and reason of later lines replace earlier ones",
       line("{}", R"(,"prompt_eval_count":1,"eval_count":2,"done_reason":"length")") +
           line("{}", R"(,"eval_count":5,"done_reason":"stop")") + kDone,
       {},
       Response{{}, StopReason::end_turn(), Usage{1, 5}}},
      {"last line without a line feed is dropped",
       line(R"({"content":"kept"})") + kDone + R"({"message":{"content":"lost"},"eval_count":9})",
       {text_delta("kept")},
       Response{{Content::Text{"kept"}}, StopReason::end_turn(), {}}},
      {"nothing usable", "\n\n" + kDone, {}, Response{{}, StopReason::end_turn(), {}}},
  };
  for (const Case& c : cases) {
    SinkLog log;
    EXPECT_EQ(read_ollama_stream(c.body, log), c.want) << c.name;
    EXPECT_EQ(log.deltas, c.deltas) << c.name;
  }
}

// A stream cut before its "done" line, or carrying an "error" line, is a
// transport failure, never a reply.
TEST(OllamaStream, CutOrFailedStreamsAreTransportErrors) {
  for (std::size_t cut = 0; cut <= kOllamaDocsStream.size(); ++cut) {
    SinkLog log;
    const std::string_view body = kOllamaDocsStream.substr(0, cut);
    // Only the uncut stream succeeds. One byte short, the `done` line is all there but for its
    // line feed, and an unfinished line is not read, so that cut fails as well.
    if (cut == kOllamaDocsStream.size()) {
      EXPECT_EQ(response_text(read_ollama_stream(body, log)), "The sky");
      continue;
    }
    const Error e = error_of([&] { read_ollama_stream(body, log); });
    EXPECT_EQ(engine_error_as<EngineError::Transport>(e),
              (EngineError::Transport{"Ollama", "the stream ended before its last line (\"done\": true)"}))
        << "cut at " << cut;
  }
  // Neither the text "par" delivered before the error nor a `done` line after it turns the failure
  // into a reply.
  for (const std::string& body :
       {line(R"({"content":"par"})") + R"({"error":"out of memory"})" + "\n",
        line(R"({"content":"par"})") + R"({"error":"out of memory"})" + "\n" + kDone}) {
    SinkLog log;
    const Error e = error_of([&] { read_ollama_stream(body, log); });
    EXPECT_EQ(engine_error_as<EngineError::Transport>(e),
              (EngineError::Transport{"Ollama", "the stream reported an error: out of memory"}))
        << body;
  }
}

// A member named twice counts as its later occurrence, as wherever a JSON
// member is looked up by name.
TEST(OllamaStream, ARepeatedMemberCountsAsItsLaterValue) {
  const std::string cut = "the stream ended before its last line (\"done\": true)";
  struct Case {
    std::string name;
    std::string body;
    std::string text;    // of the reply; unused when it fails
    std::string detail;  // of the transport failure; empty: a reply
  };
  // The later value wins in both directions, so a `done` of true followed by false leaves the
  // stream unfinished.
  const Case cases[] = {
      {"done given false then true", line(R"({"content":"x"})", R"(,"done":false,"done":true)"),
       "x", ""},
      {"done given true then false", line(R"({"content":"x"})", R"(,"done":true,"done":false)"),
       "", cut},
      {"error given twice", R"({"error":"first","error":"second"})" "\n" + kDone, "",
       "the stream reported an error: second"},
  };
  for (const Case& c : cases) {
    SinkLog log;
    if (c.detail.empty()) {
      EXPECT_EQ(response_text(read_ollama_stream(c.body, log)), c.text) << c.name;
      continue;
    }
    const Error e = error_of([&] { read_ollama_stream(c.body, log); });
    EXPECT_EQ(engine_error_as<EngineError::Transport>(e), (EngineError::Transport{"Ollama", c.detail}))
        << c.name;
  }
}

TEST(OllamaStream, LineSplitAcrossPiecesIsParsedOnce) {
  const std::string body = line(R"({"content":"Hel"})") + line(R"({"content":"lo"})") + kDone;
  SinkLog log;
  const DeltaSink sink = log.sink();
  OllamaStreamReader reader(sink);
  // The first ten bytes are `{"message"`, far short of a line feed, so nothing may be delivered
  // yet.
  reader.push(body.substr(0, 10));
  EXPECT_TRUE(log.deltas.empty());
  reader.push(body.substr(10));
  // Checked before finish(), which shows that push() itself hands out the fragments of finished
  // lines.
  EXPECT_EQ(log.deltas, (std::vector<StreamDelta>{text_delta("Hel"), text_delta("lo")}));
  EXPECT_EQ(response_text(reader.finish()), "Hello");
}

TEST(OllamaStream, CharacterSplitAtEveryBytePositionSurvives) {
  // Characters of two, three and four bytes, so some cuts fall inside a character. A reader that
  // passed on text before its line was complete could give broken UTF-8.
  const std::string text = "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80";
  const std::string body =
      line(fmt::format(R"({{"content":"{}","thinking":"{}"}})", text, text)) + kDone;
  expect_every_cut_keeps_characters<OllamaStreamReader>(body, text);
}

}  // namespace
}  // namespace vireton::engine
