/*
 * Exercises the chat-completions engine against a fake HTTP server in the test process, so that
 * the bytes sent, the replies decoded and the limits learned can all be checked. A test queues
 * replies or sets a handler, runs a call, then reads back the recorded requests and the engine's
 * caps. Much of it concerns adaptation: a refusal that fits a rule changes the caps and the call
 * is sent again, and later calls start from those caps. The last part tests the helpers that parse
 * numbers and merge what a call learned, and then that merge with two calls running at once.
 */
#include "vireton/providers/openai_compat.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "engine/http_engine_test_util.h"
#include "support/env.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"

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
using engine::test::engine_error_as;
using engine::test::error_of;
using vireton::testing::env_of;
using vireton::testing::FakeHttpServer;
using vireton::testing::FakeReply;
using vireton::testing::RecordedRequest;

// The smallest reply the tests count as a success: the text "done", a normal stop, and 5 prompt
// and 2 completion tokens.
const std::string kOk =
    R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})";

// The body is passed on as it stands, so some tests use this for plain text under a JSON content
// type; the engine has to read its markers from either.
FakeReply json_reply(std::uint16_t status, std::string body) {
  return {.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

// A conversation that carries a tool call and its result.
EngineRequest with_tool_traffic() {
  EngineRequest r;
  r.system = "sys";
  // The text "a.txt" appears in this request and not in plain_request(), and
  // LearnedCapsSurviveConcurrentCalls tells its two callers apart by it. "sys" and "go" also show
  // up in the expected body of the system role case.
  r.messages = {Message{Role::user, {Content::Text{"go"}}},
                Message{Role::assistant, {Content::ToolUse{"c1", "ls", nlohmann::json::object()}}},
                Message{Role::user, {Content::ToolResult{"c1", "a.txt", false}}}};
  r.max_tokens = 8192;
  r.temperature = 0.5F;
  return r;
}

// No system prompt and no tools, so the rules about the system role and tool traffic have nothing
// to rewrite here.
EngineRequest plain_request() {
  EngineRequest r;
  r.messages = {Message{Role::user, {Content::Text{"hi"}}}};
  r.max_tokens = 8192;
  // 0.5 is exact in binary, so the JSON shows it as 0.5 even if the float is widened to a double.
  // The byte comparison in RequestBytesHeadersAndReply relies on that.
  r.temperature = 0.5F;
  return r;
}

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// leak from one test to the next.
class OpenAiCompatTest : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAiCompatEngine> make(std::optional<std::string> key = std::nullopt,
                                           std::uint32_t max_tokens = 8192,
                                           std::string provider = "local") {
    // The two trailing slashes are deliberate: RequestBytesHeadersAndReply expects the path
    // /v1/chat/completions, so the engine must drop them. The empty environment lookup keeps the
    // machine's own settings out of the result.
    return OpenAiCompatEngine::create(std::move(provider), "m", server.url("/v1//"),
                                      std::move(key), max_tokens, env_of({}));
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.body);
    return out;
  }
  FakeHttpServer server;
};

TEST_F(OpenAiCompatTest, RequestBytesHeadersAndReply) {
  server.enqueue(json_reply(200, kOk));
  auto engine = make("sk-secret");
  EXPECT_EQ(engine->name(), "local:m");
  const Response r = engine->complete(plain_request());
  EXPECT_EQ(r, (Response{{Content::Text{"done"}}, StopReason::end_turn(), {5, 2}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  // nlohmann::json keeps object keys sorted, which is why max_tokens comes first and temperature
  // last, and why a fixed string can be compared.
  const std::string body =
      R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"m","temperature":0.5})";
  // The whole request is compared, so header order and letter case count too. Only the port and
  // the body length are filled in, as the port is not fixed.
  EXPECT_EQ(requests[0].raw, fmt::format("POST /v1/chat/completions HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:{}\r\n"
                                         "Accept: */*\r\n"
                                         "content-type: application/json\r\n"
                                         "Authorization: Bearer sk-secret\r\n"
                                         "Content-Length: {}\r\n\r\n{}",
                                         server.port(), body.size(), body));
}

// A server's tools ("{server}.{tool}") reach the API under names it takes,
// against a stand-in that refuses others as the chat-completions API does,
// and the model's call of one comes back under the registry's name.
TEST_F(OpenAiCompatTest, ToolNamesOutsideTheApisPatternTravelAsAliases) {
  // 84 characters with a dot in them, so this breaks both the character set and the 64 character
  // limit for function names.
  const std::string long_name = "srv." + std::string(80, 'x');
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    FakeHttpServer fresh;
    // Recorded apart from the reply, because an engine that was refused once and then recovered
    // would otherwise pass unnoticed.
    bool refused = false;
    fresh.set_handler([&](const vireton::testing::RecordedRequest& r) {
      const nlohmann::json body = nlohmann::json::parse(r.body);
      if (auto refusal = vireton::testing::openai_name_refusal(body)) {
        refused = true;
        return *refusal;
      }
      // The model calls the last tool it is offered.
      const nlohmann::json call = {
          {"id", "c9"},
          {"type", "function"},
          {"function", {{"name", body["tools"].back()["function"]["name"]}, {"arguments", "{}"}}}};
      // Both passes get this whole JSON body, so stream() must also cope with a reply that is not
      // an event stream.
      return json_reply(200, nlohmann::json{{"choices", {{{"message", {{"tool_calls", {call}}}},
                                                          {"finish_reason", "tool_calls"}}}}}
                                 .dump());
    });
    auto engine = OpenAiCompatEngine::create("local", "m", fresh.url("/v1"), std::nullopt, 8192,
                                             env_of({}));
    EngineRequest request = with_tool_traffic();
    // Puts the long name into the history as well: an earlier call has to travel under an alias
    // just as an offered tool does.
    request.messages[1] =
        Message{Role::assistant, {Content::ToolUse{"c1", long_name, nlohmann::json::object()}}};
    request.tools = {{"ls", "list", nlohmann::json::object()},
                     {"srv.two words", "d", nlohmann::json::object()},
                     {long_name, "d", nlohmann::json::object()}};
    const Response r =
        stream ? engine->stream(request, [](engine::StreamDelta) {}) : engine->complete(request);
    EXPECT_FALSE(refused);
    ASSERT_EQ(r.content.size(), 1U);
    ASSERT_NE(r.content[0].as_tool_use(), nullptr);
    // The handler called the tool by the name it saw in the request, so getting long_name back
    // proves the alias was mapped in both directions.
    EXPECT_EQ(r.content[0].as_tool_use()->name, long_name);
    const nlohmann::json sent = nlohmann::json::parse(fresh.requests().back().body);
    ASSERT_EQ(sent["tools"].size(), 3U);
    EXPECT_EQ(sent["tools"][0]["function"]["name"], "ls");
    // The system prompt is sent as message 0 and the user's as 1, so the assistant's call is
    // message 2. Its name must equal that of the third tool, or the model would see a call to a
    // tool it was never offered.
    EXPECT_EQ(sent["messages"][2]["tool_calls"][0]["function"]["name"],
              sent["tools"][2]["function"]["name"]);
  }
}

// A redirect would carry the key to another host: it is not followed.
TEST_F(OpenAiCompatTest, RedirectsAreNotFollowed) {
  FakeHttpServer elsewhere;
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would show up as a request at the second server.
  server.enqueue({.status = 307, .headers = {{"Location", elsewhere.url("/v1/chat/completions")}}});
  auto engine = make("sk-secret");
  const Error err = error_of([&] { engine->complete(plain_request()); });
  EXPECT_EQ(engine_error_as<EngineError::Status>(err)->status, 307);
  EXPECT_EQ(err.alternate().find("sk-secret"), std::string::npos);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OpenAiCompatTest, FinishReasonsOfAWholeReply) {
  struct Case {
    const char* finish;
    StopReason want;
  };
  // These are raw JSON values, so null goes in without quotes and the others bring their own. The
  // reply holds a tool call in each case, yet null still gives end_turn: the stop reason follows
  // finish_reason and not the content.
  const Case cases[] = {{"null", StopReason::end_turn()},
                        {R"("stop")", StopReason::end_turn()},
                        {R"("length")", StopReason::max_tokens()},
                        {R"("tool_calls")", StopReason::tool_use()},
                        {R"("function_call")", StopReason::tool_use()},
                        {R"("")", StopReason::other("")},
                        {R"("content_filter")", StopReason::other("content_filter")}};
  auto engine = make();
  for (const Case& c : cases) {
    // Doubled braces are fmt's escape for a literal one; the single {} near the end takes the
    // finish value.
    server.enqueue(json_reply(
        200, fmt::format(R"({{"choices":[{{"message":{{"tool_calls":[{{"id":"a","function":{{"name":"x","arguments":"{{}}"}}}}]}},"finish_reason":{}}}]}})",
                         c.finish)));
    EXPECT_EQ(engine->complete(plain_request()).stop_reason, c.want) << c.finish;
  }
}

// One adaptation rule: the first reply refuses, the resend must differ as
// told, and the engine keeps what it learned.
TEST_F(OpenAiCompatTest, EachRuleChangesTheResendAndIsKept) {
  struct Case {
    const char* label;
    std::uint16_t status;
    std::string body;
    EngineRequest request;
    std::string resend_has;      // in the second body
    std::string resend_lacks;    // not in the second body
    std::function<bool(const EngineCaps&)> learned;
  };
  // The token limit case must pick 4096, the bound, and not the 32768 quoted before it. The
  // sampling marker is matched despite its capital T, and without temperature the sorted body ends
  // at the model. In the context case the cap starts at 4096, so the prompt's share is 9000 - 4096
  // = 4904, and 8192 - 4904 - 256 leaves 3032.
  const Case cases[] = {
      {"token limit", 400,
       R"({"error":{"message":"max_tokens: 32768 is too large, it must be less than or equal to 4096"}})",
       plain_request(), R"("max_tokens":4096)", R"("max_tokens":8192)",
       [](const EngineCaps& c) { return c.output_cap == 4096 && c.max_completion_tokens == 4096U; }},
      {"tool role", 422, R"({"error":"Missing thought_signature in functionCall"})",
       with_tool_traffic(), "## Tool results", R"("role":"tool")",
       [](const EngineCaps& c) { return !c.tool_role; }},
      {"sampling", 400, R"({"error":"Unsupported parameter: 'Temperature'"})", plain_request(),
       R"("model":"m"})", "temperature", [](const EngineCaps& c) { return !c.sampling_params; }},
      {"system role", 400, R"({"error":"System role not supported for this model"})",
       with_tool_traffic(), R"({"content":"sys\n\ngo","role":"user"})", R"("role":"system")",
       [](const EngineCaps& c) { return c.fold_system; }},
      {"context", 413, "prompt too long: token limit 8192, requested 9000", plain_request(),
       R"("max_tokens":3032)", R"("max_tokens":8192)",
       [](const EngineCaps& c) { return c.output_cap == 3032 && c.context_tokens == 8192U; }},
  };
  for (const Case& c : cases) {
    FakeHttpServer fresh;
    fresh.enqueue(json_reply(c.status, c.body));
    fresh.enqueue(json_reply(200, kOk));
    // The label is a C string, so one side is made a std::string to compare text and not pointers.
    // The 3032 expected of the context case depends on this starting cap of 4096.
    auto engine = OpenAiCompatEngine::create("local", "m", fresh.url("/v1"), std::nullopt,
                                             c.label == std::string("context") ? 4096 : 8192,
                                             env_of({}));
    EXPECT_EQ(response_text(engine->complete(c.request)), "done") << c.label;
    const auto sent = fresh.requests();
    ASSERT_EQ(sent.size(), 2U) << c.label;
    EXPECT_NE(sent[1].body.find(c.resend_has), std::string::npos) << c.label << ": " << sent[1].body;
    EXPECT_EQ(sent[1].body.find(c.resend_lacks), std::string::npos) << c.label << ": " << sent[1].body;
    EXPECT_TRUE(c.learned(engine->caps())) << c.label;
    // The next call starts from what was learned: one send.
    fresh.enqueue(json_reply(200, kOk));
    engine->complete(c.request);
    EXPECT_EQ(fresh.requests().size(), 3U) << c.label;
    // Equal bytes show that the learned caps shape the first send of a later call exactly as they
    // shaped the resend.
    EXPECT_EQ(fresh.requests()[2].body, sent[1].body) << c.label;
  }
}

TEST_F(OpenAiCompatTest, RepliesNoRuleFitsEndTheCallAfterOneSend) {
  struct Case {
    const char* label;
    std::uint16_t status;
    std::string body;
    EngineRequest request;
  };
  // Each body comes close to a rule without meeting it. A limit of 300, for one, is under the
  // floor of 512, so it is neither adopted nor rounded up.
  const Case cases[] = {
      {"500 is never adapted", 500, "temperature overloaded", plain_request()},
      {"limit below 512 and no other marker", 400, "max_tokens must be less than or equal to 300",
       plain_request()},
      {"tool marker without tool traffic", 422, "invalid role tool_call_id", plain_request()},
      {"413 without a number after limit", 413, "too many tokens", plain_request()},
  };
  for (const Case& c : cases) {
    FakeHttpServer fresh;
    fresh.enqueue(json_reply(c.status, c.body));
    auto engine = OpenAiCompatEngine::create("local", "m", fresh.url(), std::nullopt, 8192,
                                             env_of({}));
    const Error err = error_of([&] { engine->complete(c.request); });
    // The caller gets the status and the server's body word for word, under the API's general name
    // and not the provider's "local".
    EXPECT_EQ(engine_error_as<EngineError::Status>(err),
              (EngineError::Status{"OpenAI-compat API", c.status, c.body}))
        << c.label;
    EXPECT_EQ(fresh.requests().size(), 1U) << c.label;
  }
}

TEST_F(OpenAiCompatTest, SamplingRefusedTwiceEndsWithTheStatus) {
  server.enqueue(json_reply(400, "bad temperature"));
  server.enqueue(json_reply(400, "bad temperature again"));
  auto engine = make();
  const Error err = error_of([&] { engine->complete(plain_request()); });
  // The first refusal already removed the sampling parameters, so the second leaves nothing to
  // change and its reply becomes the error.
  EXPECT_EQ(engine_error_as<EngineError::Status>(err)->body, "bad temperature again");
  EXPECT_EQ(server.requests().size(), 2U);
  // What was learned is kept even though the call failed, since the server did answer. Compare
  // TransportFailureKeepsNothingOfTheCall.
  EXPECT_FALSE(engine->caps().sampling_params);
}

TEST_F(OpenAiCompatTest, Context413WithoutRoomLearnsTheWindowAndFails) {
  server.enqueue(json_reply(413, "token limit 8192 exceeded"));
  // The cap starts at the floor of 512 and the reply gives no requested size to calculate from.
  // Nothing can shrink, so there is no resend, but the window of 8192 is still learned.
  auto engine = make(std::nullopt, 512);
  const Error err = error_of([&] { engine->complete(plain_request()); });
  EXPECT_EQ(engine_error_as<EngineError::Status>(err)->status, 413);
  EXPECT_EQ(engine->caps().context_tokens, 8192U);
  EXPECT_EQ(engine->caps().output_cap, 512U);
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(OpenAiCompatTest, SixSendsAtMostThenTheSixthReply) {
  // 413 halves the cap each time it fires: 8192 → 4096 → … → 256 is never
  // reached, the floor is 512, so six sends all adapt.
  for (int i = 1; i <= 7; ++i) {
    // Seven replies are queued for six sends, so one send too many would show as "reply 7" and not
    // as a server with nothing to say.
    server.enqueue(json_reply(413, fmt::format("token limit 100000 (reply {})", i)));
  }
  auto engine = make(std::nullopt, 65536);
  const Error err = error_of([&] { engine->complete(plain_request()); });
  EXPECT_EQ(engine_error_as<EngineError::Status>(err)->body, "token limit 100000 (reply 6)");
  EXPECT_EQ(server.requests().size(), 6U);
  // The steps are 32768, 16384, 8192, 4096, 2048 and 1024. The sixth refusal still lowers the cap
  // although no send follows it.
  EXPECT_EQ(engine->caps().output_cap, 1024U);  // 65536 halved six times
}

TEST_F(OpenAiCompatTest, TransportFailureKeepsNothingOfTheCall) {
  server.enqueue(json_reply(400, "no temperature here"));
  // libcurl sends once more on a fresh connection when a reused one closes.
  server.enqueue({.no_response = true});
  server.enqueue({.no_response = true});
  auto engine = make();
  const Error err = error_of([&] { engine->complete(plain_request()); });
  const auto transport = engine_error_as<EngineError::Transport>(err);
  ASSERT_TRUE(transport.has_value()) << err.report();
  EXPECT_EQ(transport->provider, "OpenAI-compat API");
  EXPECT_TRUE(transport->detail.starts_with("request failed: ")) << transport->detail;
  // The 400 made this call drop its sampling parameters, but the resend got no answer, so the
  // change never reaches the shared caps.
  EXPECT_TRUE(engine->caps().sampling_params);
}

TEST_F(OpenAiCompatTest, UndecodableSuccessIsAPlainError) {
  server.enqueue(json_reply(200, R"({"choices":[]})"));
  server.enqueue(json_reply(200, R"({"choices":[{}]})"));
  auto engine = make();
  EXPECT_EQ(error_of([&] { engine->complete(plain_request()); }).message(),
            "OpenAI-compat response had no choices");
  const Error err = error_of([&] { engine->complete(plain_request()); });
  EXPECT_TRUE(err.message().starts_with("decoding OpenAI-compat response: missing field `message`"))
      << err.message();
  // The error is not an EngineError, so callers that look for a status or transport failure will
  // not find one here.
  EXPECT_EQ(err.find<EngineError>(), nullptr);
}

TEST_F(OpenAiCompatTest, RefusedBodiesSendNothing) {
  auto engine = make();
  engine->set_native_tools(false);
  EngineRequest r = plain_request();
  r.tools = {{"ls", "list", {{"type", "object"}}}};
  EXPECT_EQ(error_of([&] { engine->complete(r); }).message(),
            "native tool calls are not advertised by this backend");
  // The tool refusal is still in force, but plain_request() offers no tools and so gets as far as
  // the size check, where its body is well over 20 bytes.
  engine->learn_max_request_bytes(20);
  EXPECT_EQ(error_of([&] { engine->complete(plain_request()); }).message(),
            "request exceeds advertised max_request_bytes (20)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAiCompatTest, SettersAndRestore) {
  auto engine = make();
  // Zero does not count as a window. After that a smaller value wins: 12000 does not replace 9000.
  engine->learn_context_tokens(0);
  EXPECT_EQ(engine->context_window(), std::nullopt);
  engine->learn_context_tokens(9000);
  engine->learn_context_tokens(12000);
  EXPECT_EQ(engine->context_window(), 9000U);
  engine->learn_max_completion_tokens(4096);
  EXPECT_EQ(engine->caps().output_cap, 4096U);
  EXPECT_FALSE(engine->restore_output_cap());  // the learned limit is the target

  server.enqueue(json_reply(413, "token limit 8192, requested 9000"));
  server.enqueue(json_reply(200, kOk));
  auto other = make();
  other->complete(plain_request());
  // The prompt's share is 9000 - 8192 = 808, so 8192 - 808 - 256 is left.
  EXPECT_EQ(other->caps().output_cap, 7128U);
  // This cap was lowered to fit one long prompt and no completion limit was learned, so it can
  // return to the configured 8192. The second call has nothing left to restore and returns false.
  EXPECT_TRUE(other->restore_output_cap());
  EXPECT_EQ(other->caps().output_cap, 8192U);
  EXPECT_FALSE(other->restore_output_cap());
  // No setter is called here: the provider name alone turns native tools off.
  EXPECT_FALSE(make(std::nullopt, 8192, "zelto")->supports_native_tools());
}

TEST(ContextWindowFromEnv, OnlyPlainPositiveNumbers) {
  // A leading plus is accepted, but a leading space or a trailing letter is not. 4294967295 is the
  // largest 32-bit value; one more overflows and gives no window, as does zero.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"+8192", 8192}, {"8192", 8192}, {"-1", std::nullopt}, {"8k", std::nullopt},
      {"", std::nullopt}, {"4294967296", std::nullopt}, {" 8", std::nullopt},
      {"0", std::nullopt}, {"4294967295", 4294967295U}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(context_window_from_env(env_of({{"VIRETON_CONTEXT_WINDOW", value}})), want) << value;
  }
  EXPECT_EQ(context_window_from_env(env_of({})), std::nullopt);
}

TEST(NumberAfterKeyword, FirstMatchThatFits) {
  EXPECT_EQ(number_after_keyword("limit 8192 limit 10", "limit"), 8192U);
  // The first "limit" is followed by a colon and not by white space, so the search moves on to the
  // second and skips 5.
  EXPECT_EQ(number_after_keyword("limit: 5, limit\t\n77", "limit"), 77U);
  // A number too large for the result gives nothing, not a wrapped or clipped value.
  EXPECT_EQ(number_after_keyword("limit 99999999999", "limit"), std::nullopt);
  EXPECT_EQ(number_after_keyword("limit8", "limit"), std::nullopt);
}

TEST(MergeLearned, OnlyWhatTheCallChangedMovesAndOnlyOneWay) {
  EngineCaps shared;
  shared.output_cap = 8192;
  // Stands for the copy a call takes when it starts; the merge compares it with the copy at the
  // end to see what that call itself changed.
  const EngineCaps before = shared;
  // Meanwhile another call learned these.
  shared.tool_role = false;
  shared.context_tokens = 4000;
  EngineCaps after = before;
  after.sampling_params = false;
  after.context_tokens = 6000;  // larger than what is known: kept smaller
  after.output_cap = 2048;
  merge_learned(shared, before, after);
  EXPECT_FALSE(shared.tool_role);
  EXPECT_FALSE(shared.sampling_params);
  // The call did change this value, to 6000, but 4000 was already known and a window only shrinks.
  EXPECT_EQ(shared.context_tokens, 4000U);
  EXPECT_EQ(shared.output_cap, 2048U);
  // A copy that still holds the old flags writes nothing back.
  merge_learned(shared, before, before);
  // With equal copies there is no change to carry over, so the older tool_role and the cap of 8192
  // in them must not overwrite the newer values.
  EXPECT_FALSE(shared.tool_role);
  EXPECT_EQ(shared.output_cap, 2048U);
}

// A slow call that began before another call learned something must not
// undo it when it ends, and the other's learning must not undo its own.
TEST_F(OpenAiCompatTest, LearnedCapsSurviveConcurrentCalls) {
  auto engine = make();
  // B's first call is answered only once A has learned, and A starts only
  // once B's call is under way: hand-overs, not a guess at how long each
  // takes.
  std::promise<void> b_sent;
  std::future<void> b_under_way = b_sent.get_future();
  std::promise<void> a_learned;
  // A shared_future can be copied, so the handler can hold one of its own; a plain future can only
  // be moved.
  std::shared_future<void> a_done = a_learned.get_future().share();
  // Atomic because requests may be handled on different threads: A's must be served while the
  // handler for B's first is still waiting.
  std::atomic<int> b_calls{0};
  server.set_handler([&, a_done](const RecordedRequest& r) {
    // A: refused for its temperature, then served.
    if (r.body.find("a.txt") != std::string::npos) {
      return r.body.find("\"temperature\"") != std::string::npos
                 ? json_reply(400, "temperature is not supported")
                 : json_reply(200, kOk);
    }
    // B's resend.
    if (b_calls.fetch_add(1) > 0) return json_reply(200, kOk);
    // Reached once only, thanks to the counter above; setting a promise a second time would throw.
    b_sent.set_value();
    a_done.wait();
    return json_reply(400, "max_tokens must be less than or equal to 4096");
  });

  // An exception that left the thread's function would end the process, so it is stored here and
  // thrown again after the join.
  std::exception_ptr b_failed;
  std::jthread b([&] {
    try {
      engine->complete(plain_request());
    } catch (...) {
      b_failed = std::current_exception();
    }
  });
  // Whatever ends the test, B's reply is let go before B is joined.
  struct Release {
    std::promise<void>& learned;
    bool done = false;
    void operator()() {
      // Called by hand on the normal path and again by the destructor; the flag keeps the promise
      // from being set twice.
      if (!std::exchange(done, true)) learned.set_value();
    }
    // Being declared after b, this object is destroyed before it. In the other order, an early
    // return would join B while B's reply still waited for the promise, and the test would hang.
    ~Release() { (*this)(); }
  } release{a_learned};

  // The time limit turns a request that never comes into a failed test and not an endless wait.
  ASSERT_EQ(b_under_way.wait_for(60s), std::future_status::ready) << "B's request never arrived";
  // A runs to its end on this thread, refusal and resend included, while B is held with the caps
  // it copied before A learned anything.
  engine->complete(with_tool_traffic());
  EXPECT_FALSE(engine->caps().sampling_params);
  release();
  b.join();
  if (b_failed) std::rethrow_exception(b_failed);
  // Read after the join, when both calls have merged. B's copy still had sampling on but B did not
  // change it, so A's false must stand beside the 4096 that B learned.
  const EngineCaps caps = engine->caps();
  EXPECT_FALSE(caps.sampling_params) << "B's commit undid A's learning";
  EXPECT_EQ(caps.output_cap, 4096U);
  EXPECT_EQ(caps.max_completion_tokens, 4096U);
  // Two sends for each call. B's resend may still carry the temperature, as the handler accepts it
  // without looking.
  EXPECT_EQ(server.requests().size(), 4U);
}

}  // namespace
}  // namespace vireton::providers
