// Streamed chat completions: the payload handler, the reader fed in pieces
// and the engine's stream call against a loopback server.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "engine/http_engine_test_util.h"
#include "support/env.h"
#include "support/fake_http_server.h"
#include "vireton/engine/wire.h"
#include "vireton/providers/openai_compat.h"

namespace vireton::providers {
namespace {

using namespace std::chrono_literals;
using engine::Content;
using engine::EngineError;
using engine::EngineRequest;
using engine::Message;
using engine::Response;
using engine::Role;
using engine::StopReason;
using engine::StreamDelta;
using engine::test::engine_error_as;
using engine::test::error_of;
using engine::test::SinkLog;
using engine::test::text_delta;
using engine::test::thinking_delta;
using vireton::testing::env_of;
using vireton::testing::FakeHttpServer;
using vireton::testing::FakeReply;

// One server-sent event; the blank line ends it. The payload is a format argument, so its braces
// need no doubling.
std::string event(std::string_view payload) { return fmt::format("data: {}\n\n", payload); }

// Feeds the payloads to one state in order, past the event framing, then assembles the reply. The
// state is moved away at the end, so each call starts afresh. Errors from either step reach the
// caller. Without a `log` the deltas land in a local one and are dropped.
Response apply(const std::vector<std::string>& payloads, SinkLog* log = nullptr) {
  SinkLog own;
  SinkLog& l = log != nullptr ? *log : own;
  const engine::DeltaSink sink = l.sink();
  OpenAiStreamState state;
  for (const std::string& p : payloads) handle_openai_stream_data(state, p, sink);
  return assemble_stream_response(std::move(state));
}

// Taking `input` as a JSON value lets a table row write `{{"p", 1}}` and get the object `{"p":1}`.
Content stream_use(std::string id, std::string name, nlohmann::json input) {
  return Content::ToolUse{std::move(id), std::move(name), std::move(input)};
}

// A reply holds at most so many JSON values: the tool calls' arguments,
// gathered as text, share one budget; each payload is read on its own.
TEST(StreamPayloads, AReplyHoldsAtMostSoManyJsonValues) {
  // Doubled braces are literal ones to the formatter. Index 0 gives a call with the id `c0`, so
  // different indexes make separate calls.
  auto call = [](int index, const std::string& arguments) {
    return fmt::format(
        R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":{},"id":"c{}","function":{{"name":"t","arguments":"{}"}}}}]}}}}]}})",
        index, index, arguments);
  };
  // Half the limit and ten more: one such list of arguments fits, two go past the limit together.
  const std::string half = engine::test::zeros(engine::wire::kMaxReplyValues / 2 + 10);
  EXPECT_EQ(apply({call(0, half)}).content.size(), 1u);
  // The first payload passed by itself just above, so the error here comes from the sum over both
  // calls.
  EXPECT_EQ(error_of([&] { apply({call(0, half), call(1, half)}); }).alternate(),
            engine::test::kTooManyReplyValues);
  // This payload is too large by itself. Its values count although they sit in a member the reply
  // has no use for.
  EXPECT_EQ(error_of([&] {
              apply({fmt::format(R"({{"junk":{}}})",
                                 engine::test::zeros(engine::wire::kMaxReplyValues))});
            }).alternate(),
            engine::test::kTooManyReplyValues);
}

TEST(StreamPayloads, TextAndReasoningReachTheSinkInOrder) {
  SinkLog log;
  // In the second payload the text reaches the sink before the reasoning, whatever their kinds. In
  // the third, `reasoning_content` is present but empty, and it still hides `reasoning`, so `x`
  // shows up nowhere. `[DONE]` and the empty payload add nothing and raise no error.
  const Response r = apply({R"({"choices":[{"delta":{"content":"Hel"}}]})",
                            R"({"choices":[{"delta":{"content":"lo","reasoning":"hm"}}]})",
                            R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"x"}}]})",
                            "[DONE]", "",
                            R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
                           &log);
  EXPECT_EQ(log.deltas, (std::vector<StreamDelta>{text_delta("Hel"), text_delta("lo"),
                                                  thinking_delta("hm")}));
  // Reasoning goes to the sink alone; the reply holds just the joined text. Usage stays at zero
  // because no payload carried any.
  EXPECT_EQ(r, (Response{{Content::Text{"Hello"}}, StopReason::end_turn(), {0, 0}}));
}

// Each row runs on a state of its own. A fragment finds its call by index, or by id where no index
// is given; arguments are gathered as text and parsed at the end.
TEST(StreamPayloads, ToolCallsAssembleByIndexAndId) {
  struct Case {
    const char* label;
    // Fed in this order to the same state, so later entries continue calls begun by earlier ones.
    std::vector<std::string> payloads;
    // Calls in their final order, which follows the index and not the arrival.
    std::vector<Content> want;
    // Without a finish reason, a reply with tool calls stops with `tool_use`. A given reason wins,
    // so `length` and `weird` come through although calls are present.
    StopReason stop;
  };
  // In the first row `{"p":` and `1}` join to `{"p":1}`. Arguments that are missing or do not
  // parse, such as `{oops`, become an empty object, while a valid `[]` stays an array. An id left
  // empty is replaced by `call-` and the tool's name. Names are appended like arguments, so `ls`
  // sent twice under one id gives `lsls`.
  const Case cases[] = {
      {"arguments in halves",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":"{\"p\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})"},
       {stream_use("c1", "ls", {{"p", 1}})},
       StopReason::tool_use()},
      {"index 1 first still comes second",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"two"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"one"}}]}}],"usage":{"prompt_tokens":120}})",
        R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":45}})",
        R"({"choices":[{"delta":{},"finish_reason":"length"}]})"},
       {stream_use("a", "one", nlohmann::json::object()),
        stream_use("b", "two", nlohmann::json::object())},
       StopReason::max_tokens()},
      {"no id: named after the tool; no name: dropped",
       {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"read_file","arguments":"{oops"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{}"}}]}}]})"},
       {stream_use("call-read_file", "read_file", nlohmann::json::object())},
       StopReason::tool_use()},
      {"an empty id empties it",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"n"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":""}]}}]})"},
       {stream_use("call-n", "n", nlohmann::json::object())},
       StopReason::tool_use()},
      {"two calls without index keep apart by their ids",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{}"}},{"id":"b","function":{"name":"cat","arguments":"[]"}}]}}]})"},
       {stream_use("a", "ls", nlohmann::json::object()),
        stream_use("b", "cat", nlohmann::json::array())},
       StopReason::tool_use()},
      {"the same id again is more of the same call",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"ls"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"ls"}}]}}]})"},
       {stream_use("a", "lsls", nlohmann::json::object())},
       StopReason::tool_use()},
      {"other finish reasons carry their text",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"ls"}}]},"finish_reason":"weird"}]})"},
       {stream_use("a", "ls", nlohmann::json::object())},
       StopReason::other("weird")},
  };
  for (const Case& c : cases) {
    const Response r = apply(c.payloads);
    EXPECT_EQ(r.content, c.want) << c.label;
    EXPECT_EQ(r.stop_reason, c.stop) << c.label;
  }
  // The later usage says 0 prompt tokens and 45 completion tokens. The zero does not wipe out the
  // 120 seen before, so both figures survive.
  EXPECT_EQ(apply(cases[1].payloads).usage, (engine::Usage{120, 45}));
}

// A payload is taken whole or not at all. These hold parts that would be usable by themselves,
// such as the text `a` or a token count, and none of those parts may show up in the result.
TEST(StreamPayloads, UnusablePayloadsChangeNothing) {
  // What spoils them: `choices` or `usage` named twice, even with the same null; null where a list
  // or an object belongs; text after the JSON; a negative index; a fractional token count.
  const char* payloads[] = {
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":1},"choices":[]})",
      R"({"choices":[{"delta":{"content":"a","tool_calls":null}}],"usage":{"prompt_tokens":9}})",
      R"({"choices":[{"delta":null,"finish_reason":"length"}],"usage":{"prompt_tokens":9}})",
      R"({"choices":null,"usage":{"prompt_tokens":9}})",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":null,"usage":null})",
      R"({"choices":[{"delta":{"content":"a"}}]} trailing)",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"n"}}]}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":1.5}})",
  };
  for (const char* p : payloads) {
    SinkLog log;
    const Response r = apply({p}, &log);
    EXPECT_EQ(r, (Response{{}, StopReason::end_turn(), {0, 0}})) << p;
    // Text handed to the sink cannot be taken back, so a payload has to be checked in full before
    // its first delta goes out.
    EXPECT_TRUE(log.deltas.empty()) << p;
  }
}

// A recorded stream with multi-byte characters, CRLF and LF separators,
// comments and a last event without its blank line.
const std::string kStream =
    ": keep-alive\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"caf\xC3\xA9 \"}}]}\r\n\r\n"
    "event: chunk\ndata: {\"choices\":[{\"delta\":{\"content\":\"\xF0\x9F\x9A\x80\",\"reasoning\":\"\xE6\xBC\xA2\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t\",\"function\":{\"name\":\"ls\",\"arguments\":\"{\\\"a\\\":1}\"}}]}}]}\n\n"
    "data: [DONE]\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}";

// The stop reason and the usage come from the event after `[DONE]`, so that marker does not end
// the reading. The reasoning character is missing here because it goes to the sink alone.
const Response kStreamReply{
    {Content::Text{"caf\xC3\xA9 \xF0\x9F\x9A\x80"}, stream_use("t", "ls", {{"a", 1}})},
    StopReason::tool_use(),
    {3, 4}};

TEST(StreamReader, EveryCutGivesTheSameReplyAndWholeCharacters) {
  // One delta for each fragment, however the bytes arrive; a character cut in two must wait for
  // its remaining bytes.
  const std::vector<StreamDelta> want = {text_delta("caf\xC3\xA9 "), text_delta("\xF0\x9F\x9A\x80"),
                                         thinking_delta("\xE6\xBC\xA2")};
  // Both ends are included, so either push may be empty. In between, the cut falls inside each
  // multi-byte character, between a CR and its LF, and within the field names.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    SinkLog log;
    OpenAiStreamReader reader(log.sink());
    reader.push(std::string_view(kStream).substr(0, cut));
    reader.push(std::string_view(kStream).substr(cut));
    // The last event has no blank line after it, so `finish()` has to flush it. A failed assertion
    // stops at the first bad cut instead of repeating the failure for the cuts after it.
    ASSERT_EQ(reader.finish(), kStreamReply) << "cut at " << cut;
    ASSERT_EQ(log.deltas, want) << "cut at " << cut;
  }
}

TEST(StreamReader, AnErrorPayloadIsAnError) {
  SinkLog log;
  OpenAiStreamReader reader(log.sink());
  reader.push(event(R"({"choices":[{"delta":{"content":"par"}}]})"));
  // The error leaves `push` itself and does not wait for `finish()`. Only the message makes it
  // into the detail; the code 503 is left out.
  const Error err = error_of(
      [&] { reader.push(event(R"({"error":{"message":"model overloaded","code":503}})")); });
  EXPECT_EQ(engine_error_as<EngineError::Transport>(err),
            (EngineError::Transport{"OpenAI-compat API", "stream reported an error: model overloaded"}));
}

// A member named twice counts as its later occurrence, as wherever a JSON
// member is looked up by name.
TEST(StreamReader, ARepeatedErrorMemberCountsAsItsLaterValue) {
  // The error may be an object with a `message` or a bare string; both give the same wording.
  const struct {
    const char* payload;
    const char* detail;
  } cases[] = {
      {R"({"error":null,"error":{"message":"first","message":"second"}})",
       "stream reported an error: second"},
      {R"({"error":"first","error":"second"})", "stream reported an error: second"},
  };
  for (const auto& c : cases) {
    SinkLog log;
    // A new reader for each row, since the previous one has already failed.
    OpenAiStreamReader reader(log.sink());
    const Error err = error_of([&] { reader.push(event(c.payload)); });
    EXPECT_EQ(engine_error_as<EngineError::Transport>(err),
              (EngineError::Transport{"OpenAI-compat API", c.detail}))
        << c.payload;
  }
  // An error given and then taken back is no error.
  EXPECT_EQ(apply({R"({"error":{"message":"first"},"error":null,"choices":[{"delta":{"content":"ok"}}]})"}),
            (Response{{Content::Text{"ok"}}, StopReason::end_turn(), {}}));
}

// The body check in the byte-by-byte test spells out these values, so a change here must be made
// there too.
EngineRequest hello() {
  EngineRequest r;
  r.messages = {Message{Role::user, {Content::Text{"hi"}}}};
  r.max_tokens = 100;
  r.temperature = 1.0F;
  return r;
}

// A chunked event-stream reply, sent in pieces of `piece` bytes. The content type carries a
// charset parameter, so the engine must recognise the type with something after it.
FakeReply sse(std::string body, std::size_t piece = 0) {
  return {.status = 200,
          .headers = {{"Content-Type", "text/event-stream; charset=utf-8"}},
          .body = std::move(body),
          .framing = FakeReply::Framing::chunked,
          .piece_size = piece};
}

// The server is declared before the engine because the engine's initialiser asks for its URL.
// Members are built in this order and destroyed in reverse, so the server also outlives the
// fixture's hold on the engine.
class StreamEngineTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  std::shared_ptr<OpenAiCompatEngine> engine = OpenAiCompatEngine::create(
      "local", "m", server.url("/v1"), "k", 8192, env_of({}));
};

TEST_F(StreamEngineTest, StreamsByteByByteAndSendsTheStreamFlag) {
  // One byte per piece splits every multi-byte character and every line end across pieces.
  server.enqueue(sse(kStream, 1));
  SinkLog log;
  EXPECT_EQ(engine->stream(hello(), log.sink()), kStreamReply);
  EXPECT_EQ(log.deltas.size(), 3U);
  ASSERT_EQ(server.requests().size(), 1U);
  // The JSON library keeps object members sorted by name, which makes a comparison with the exact
  // text possible.
  EXPECT_EQ(server.requests()[0].body,
            R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"temperature":1.0})");
}

TEST_F(StreamEngineTest, APlainJsonReplyIsReadWhole) {
  // The request asked for a stream, but the reply's content type says plain JSON, so the body is
  // parsed as one complete reply.
  server.enqueue({.status = 200,
                  .headers = {{"content-type", "application/json"}},
                  .body = R"({"choices":[{"message":{"content":"whole"},"finish_reason":"stop"}]})"});
  SinkLog log;
  EXPECT_EQ(engine->stream(hello(), log.sink()), Response::from_text("whole"));
  // Nothing reaches the sink in this case; a caller that shows only deltas would miss the text in
  // the returned reply.
  EXPECT_TRUE(log.deltas.empty());
  EXPECT_TRUE(engine->caps().streaming);
}

TEST_F(StreamEngineTest, A422RefusalTurnsStreamingOffForGood) {
  // Three replies for two calls: the refused stream, its repeat within the same call, and the
  // second call, which asks for no stream in the first place.
  server.enqueue({.status = 422, .body = "stream not supported"});
  server.enqueue({.status = 200, .body = R"({"choices":[{"message":{"content":"ok"}}]})"});
  server.enqueue({.status = 200, .body = R"({"choices":[{"message":{"content":"again"}}]})"});
  SinkLog log;
  EXPECT_EQ(response_text(engine->stream(hello(), log.sink())), "ok");
  EXPECT_FALSE(engine->caps().streaming);
  EXPECT_EQ(response_text(engine->stream(hello(), log.sink())), "again");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_NE(requests[0].body.find(R"("stream":true)"), std::string::npos);
  // The member is left out altogether rather than sent as false, since a server may refuse the
  // name itself.
  EXPECT_EQ(requests[1].body.find("stream"), std::string::npos);
  EXPECT_EQ(requests[2].body.find("stream"), std::string::npos);
}

TEST_F(StreamEngineTest, A500IsAStatusErrorAndStreamingStaysOn) {
  // Only one reply is queued because a 500 is reported at once, without the plain repeat a 422
  // gets.
  server.enqueue({.status = 500, .body = "boom"});
  SinkLog log;
  const Error err = error_of([&] { engine->stream(hello(), log.sink()); });
  EXPECT_EQ(engine_error_as<EngineError::Status>(err),
            (EngineError::Status{"OpenAI-compat API", 500, "boom"}));
  EXPECT_TRUE(engine->caps().streaming);
}

TEST_F(StreamEngineTest, ABrokenBodyIsATransportErrorAfterItsFragments) {
  FakeReply broken = sse(event(R"({"choices":[{"delta":{"content":"par"}}]})") +
                         event(R"({"choices":[{"delta":{"content":"tial"}}]})"));
  // The last five bytes are the closing `}]}` and the two line feeds. The second event therefore
  // breaks off inside its JSON and must not produce a delta, while the first is complete.
  broken.break_after = broken.body.size() - 5;
  broken.piece_size = 8;
  server.enqueue(broken);
  SinkLog log;
  const Error err = error_of([&] { engine->stream(hello(), log.sink()); });
  const auto transport = engine_error_as<EngineError::Transport>(err);
  ASSERT_TRUE(transport.has_value()) << err.report();
  EXPECT_TRUE(transport->detail.starts_with("stream body: ")) << transport->detail;
  // The delta sent before the break stays with the caller; the error does not undo it.
  EXPECT_EQ(log.deltas, (std::vector<StreamDelta>{text_delta("par")}));
}

TEST_F(StreamEngineTest, ASlowDripIsNotCutOff) {
  // Each event is 47 bytes long, so 94 bytes in pieces of 10 make ten pieces. At 30 ms apiece the
  // body takes roughly 0.3 seconds, with pauses inside events as well as between them.
  FakeReply drip = sse(event(R"({"choices":[{"delta":{"content":"a"}}]})") +
                       event(R"({"choices":[{"delta":{"content":"b"}}]})"),
                       10);
  drip.piece_delay = 30ms;
  server.enqueue(drip);
  SinkLog log;
  EXPECT_EQ(response_text(engine->stream(hello(), log.sink())), "ab");
}

}  // namespace
}  // namespace vireton::providers
