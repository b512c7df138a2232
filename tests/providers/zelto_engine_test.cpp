/*
 * Drives a Zelto engine against a loopback node and checks what happens before a chat is sent. The
 * engine first discovers which models the node lists. If its model is missing and a console key is
 * set, it asks the node to start a server and polls until the model is listed; then the chat goes
 * through the inner OpenAI-compatible engine. `FakeNode` plays the node and records each request,
 * while a fake clock and sleeper let the tests cover polling and the two-second trust without
 * waiting. Table tests cover the settings, the start reply and the descriptor's effect on their
 * own.
 */
#include "vireton/providers/zelto_engine.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "engine/http_engine_test_util.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "vireton/base/utf8.h"
#include "vireton/providers/presets.h"
#include "vireton/providers/zelto_board.h"

namespace vireton::providers {
namespace {

using namespace std::chrono_literals;
using engine::Content;
using engine::EngineRequest;
using engine::Message;
using engine::Role;
using engine::test::error_of;
using vireton::testing::env_of;
using vireton::testing::FakeClock;
using vireton::testing::FakeHttpServer;
using vireton::testing::FakeReply;
using vireton::testing::FakeSleeper;
using vireton::testing::RecordedRequest;

const std::string kChatReply =
    R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";

// Compared as a whole, with the model name `m` in it, so a test that expects this text must build
// its engine for `m`.
const std::string kNoEndpoint =
    "Zelto has no running endpoint for 'm'. Start it from the console, run Vireton on the same box "
    "(unix socket /run/zelto/zelto.sock), or set ZELTO_CONSOLE_KEY so the harness can POST "
    "/api/servers.";

// The content type says JSON whatever the body is; some tests pass plain text such as `not here`.
FakeReply reply_json(std::uint16_t status, std::string body) {
  return {.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

// Two ids `a` and `b` give `"a","b"`, and no ids give empty text, which makes an empty list.
// Nothing is escaped, so ids must not contain quotes or backslashes.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "\"" : ",\"") + id + "\"";
  return out;
}

// A v1 descriptor listing `ids`, with a profile for "m" and both limits.
std::string v1_descriptor(const std::vector<std::string>& ids) {
  // The profile is for `m.gguf` whatever `ids` holds. An engine for `m` still finds it, because
  // models are matched without that ending.
  return fmt::format(
      R"({{"contract_version":"zelto-engine/v1","openai_base_path":"/v1","models":[{}],)"
      R"("node":"n1","auth_required":true,"engine_state":"ready",)"
      R"("capabilities":{{"chat_completions":true,"tool_calls":{{"native":true}}}},)"
      R"("model_profiles":[{{"model":"m.gguf","context_tokens":32768}}],)"
      R"("limits":{{"max_request_bytes":500000,"max_completion_tokens":4096}}}})",
      quoted_list(ids));
}

// A loopback Zelto node: its descriptor route (or a 404 there and the models
// list), the server start, chat completions. A started model appears in the
// lists at the `listed_after`-th discovery after the start.
class FakeNode {
 public:
  // The handler keeps `this`, so the node must stay where it was built.
  FakeNode() {
    server.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }

  std::string url(std::string_view path = "") const { return server.url(path); }
  // (method target, Authorization header or "-") of every request so far.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.requests()) {
      // A missing header shows as `-`, which keeps it apart from one that is present but has no
      // key in it.
      out.push_back(fmt::format("{} {} {}", r.method, r.target, r.header("Authorization").value_or("-")));
    }
    return out;
  }
  // Matches the target alone and ignores the method.
  std::size_t count(std::string_view target) const {
    std::size_t n = 0;
    for (const RecordedRequest& r : server.requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  // Held by `answer` while it reads and changes the fields below. Tests set those before the first
  // request; a change made later, between requests, takes this lock.
  std::mutex mu;
  std::vector<std::string> ids;
  // When false, `/api/engines` answers 404 and the models list takes over, both as the source of
  // the ids and as the route that counts discoveries.
  bool descriptor_route = true;
  // Called for each descriptor request with the ids listed at that moment. The default body has
  // only the models, with no contract version, so it teaches the engine no limits.
  std::function<std::string(const std::vector<std::string>&)> descriptor =
      [](const std::vector<std::string>& listed) { return fmt::format(R"({{"models":[{}]}})", quoted_list(listed)); };
  // A 2xx or a 409 here also schedules the model to be listed; any other status leaves the lists
  // as they are.
  FakeReply start_reply = reply_json(201, R"({"id":"s1"})");
  // With 1, the first discovery after the start already shows the model.
  int listed_after = 1;
  std::chrono::milliseconds discovery_delay{0};
  FakeHttpServer server;

 private:
  FakeReply answer(const RecordedRequest& r) {
    // A lock that can be released early, because the delay below must not hold it.
    std::unique_lock lock(mu);
    if (r.target == "/api/engines" || r.target == "/v1/models") {
      // Without a descriptor route, one discovery makes two requests: the 404 and the models list.
      // Only the route that really serves the ids counts, so that pair is a single step of the
      // countdown.
      const bool counts = descriptor_route == (r.target == "/api/engines");
      // The countdown drops before it is compared. From 3 it goes to 2, 1 and 0, so the model is
      // added on the third discovery, and that same reply already lists it.
      if (counts && pending_ && --pending_->second <= 0) {
        ids.push_back(pending_->first);
        pending_.reset();
      }
      if (counts && discovery_delay.count() > 0) {
        // Sleeping with the lock held would make parallel requests queue up here instead of
        // overlapping.
        lock.unlock();
        std::this_thread::sleep_for(discovery_delay);
        lock.lock();
      }
      if (r.target == "/api/engines") {
        return descriptor_route ? reply_json(200, descriptor(ids)) : reply_json(404, "not here");
      }
      return reply_json(200, fmt::format(R"({{"object":"list","data":[{}]}})", data_of(ids)));
    }
    if (r.target == "/api/servers" && r.method == "POST") {
      // A 409 counts too: it can mean that the server is already running. Whether it is good
      // enough for this model is for the engine to decide.
      if (start_reply.status / 100 == 2 || start_reply.status == 409) {
        const std::string body = r.body;
        // The searched text is 9 characters long, so `at` points to the first letter of the name,
        // which runs up to the next quote. This relies on compact JSON with no blank after the
        // colon.
        const std::size_t at = body.find(R"("model":")") + 9;
        // A new start replaces one that is still pending.
        pending_.emplace(body.substr(at, body.find('"', at) - at), listed_after);
      }
      return start_reply;
    }
    if (r.target == "/v1/chat/completions") return reply_json(200, kChatReply);
    // A request to a route the tests do not foresee fails visibly instead of passing as an empty
    // success.
    return reply_json(500, "unexpected");
  }
  static std::string data_of(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += fmt::format("{}{{\"id\":\"{}\"}}", out.empty() ? "" : ",", id);
    return out;
  }
  // The started model and how many more discoveries it takes until it is listed; empty when no
  // start is pending.
  std::optional<std::pair<std::string, int>> pending_;
};

// Asks for 1024 tokens, below the 8192 the tests pass when they create an engine.
EngineRequest zelto_hello() {
  EngineRequest r;
  r.messages = {Message{Role::user, {Content::Text{"hi"}}}};
  r.max_tokens = 1024;
  r.temperature = 0.2F;
  return r;
}

// Engines made here point at the fixture's clock and sleeper, so a test must not let one outlive
// the fixture. The sleeper is built from the clock and therefore comes after it.
class ZeltoEngineTest : public ::testing::Test {
 protected:
  // Passing `std::nullopt` as the model leaves the choice to the variables; by default the engine
  // is for `m`.
  std::shared_ptr<ZeltoEngine> make(std::map<std::string, std::string> vars,
                                    std::optional<std::string> model = "m") {
    ZeltoTiming timing{.connect = 2s, .request = 5s, .clock = &clock, .sleeper = &sleeper};
    return ZeltoEngine::create(model, node.url("/v1"), 8192, env_of(std::move(vars)), timing);
  }
  FakeNode node;
  FakeClock clock;
  FakeSleeper sleeper{clock};
};

TEST(ZeltoSettings, ConstructionReadsTheNodeSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> model, base_url;
    std::map<std::string, std::string> vars;
    std::string want_model, want_node, want_chat_base;
    std::uint16_t want_port;
    std::optional<std::string> want_socket;
  };
  const std::vector<Case> cases = {
      {"defaults", "m", std::nullopt, {}, "m", "http://127.0.0.1:9090", "http://127.0.0.1:9090/v1", 8080,
       std::nullopt},
      {"variables", std::nullopt, std::nullopt,
       {{"ZELTO_MODEL", " q.gguf "}, {"ZELTO_BASE_URL", "  https://node.example/v1/ "},
        {"ZELTO_ENSURE_PORT", "+9000"}, {"ZELTO_SOCKET", "/tmp/z.sock"}},
       " q.gguf ", "https://node.example", "https://node.example/v1", 9000, "/tmp/z.sock"},
      {"command line first", "cli", "http://h:1//",
       {{"ZELTO_MODEL", "env"}, {"ZELTO_BASE_URL", "http://other"}, {"ZELTO_SOCKET", ""}},
       "cli", "http://h:1", "http://h:1", 8080, std::nullopt},
      {"empty base URL variable", "m", std::nullopt, {{"ZELTO_BASE_URL", " "}}, "m",
       "http://127.0.0.1:9090", "http://127.0.0.1:9090/v1", 8080, std::nullopt},
      {"blank command-line address", "m", "  ", {{"ZELTO_BASE_URL", "http://env:2/v1"}}, "m",
       "http://env:2", "http://env:2/v1", 8080, std::nullopt},
      {"command-line address with blanks", "m", " http://h:3/v1 ", {}, "m", "http://h:3",
       "http://h:3/v1", 8080, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ZeltoEngine::create(c.model, c.base_url, 8192, env_of(c.vars));
    EXPECT_EQ(e->model(), c.want_model);
    EXPECT_EQ(e->name(), "zelto:" + c.want_model);
    EXPECT_EQ(e->node_url(), c.want_node);
    EXPECT_EQ(e->inner().base_url(), c.want_chat_base);
    EXPECT_EQ(e->ensure_port(), c.want_port);
    EXPECT_EQ(e->socket_path(), c.want_socket);
    // Native tool calls stay off until a descriptor turns them on.
    EXPECT_FALSE(e->supports_native_tools());
  }
  const std::string missing =
      "Zelto needs a model name (`--model` or ZELTO_MODEL). See GET http://<node>:9090/api/engines "
      "or the dashboard.";
  // A blank model on the command line is an error even with `ZELTO_MODEL` set. Unlike a blank
  // address, it does not fall back to the variable.
  for (const auto& [model, vars] : std::vector<std::pair<std::optional<std::string>,
                                                          std::map<std::string, std::string>>>{
           {std::nullopt, {}}, {std::nullopt, {{"ZELTO_MODEL", ""}}}, {" ", {{"ZELTO_MODEL", "m"}}}}) {
    // The bindings are captured under names of their own because not every compiler lets a lambda
    // capture them directly.
    EXPECT_EQ(error_of([&m = model, &v = vars] {
                ZeltoEngine::create(m, std::nullopt, 8192, env_of(v));
              }).message(),
              missing);
  }
}

TEST(ZeltoSettings, EnsurePortTakesPlainDecimalsOnly) {
  // One leading plus sign is allowed, a minus or a blank is not. The range ends at 65535, and
  // 65536 falls back to 8080 rather than wrapping to 0. A written 0 is kept as 0. The twenty-digit
  // number does not even fit 64 bits and must fall back as well.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {"+123", 123}, {"65535", 65535}, {"0", 0},       {"65536", 8080}, {"-1", 8080},
      {" 1", 8080},  {"", 8080},       {"+", 8080},    {"12a", 8080},   {std::nullopt, 8080},
      {"99999999999999999999", 8080},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(zelto_ensure_port(text), port) << text.value_or("unset");
}

// Every key reaches only its own routes: the serve key the reads and the
// chat, the console key the server start alone.
TEST_F(ZeltoEngineTest, KeysReachOnlyTheirRoutes) {
  // The node lists no models at first, so a single call passes through all four steps: discovery,
  // start, discovery, chat. The blanks around the console key are trimmed.
  auto e = make({{"ZELTO_SERVE_KEY", "sk-serve"}, {"ZELTO_CONSOLE_KEY", " ck-console "}});
  const engine::Response r = e->complete(zelto_hello());
  EXPECT_EQ(r.content, (std::vector<Content>{Content::Text{"hello"}}));
  EXPECT_EQ(node.calls(), (std::vector<std::string>{"GET /api/engines Bearer sk-serve",
                                                    "POST /api/servers Bearer ck-console",
                                                    "GET /api/engines Bearer sk-serve",
                                                    "POST /v1/chat/completions Bearer sk-serve"}));
  // The second request is the start; its port is the default, as `ZELTO_ENSURE_PORT` is not set.
  const RecordedRequest start = node.server.requests()[1];
  EXPECT_EQ(start.body, R"({"host":"127.0.0.1","model":"m","port":8080})");
  EXPECT_EQ(start.header("content-type"), "application/json");

  // The console's board takes the console key too, and only that.
  auto board = std::make_shared<ZeltoBoard>();
  zelto_session_reporter(env_of({{"ZELTO_BASE_URL", node.url("/v1")}, {"ZELTO_SERVE_KEY", "sk-serve"},
                                 {"ZELTO_CONSOLE_KEY", " ck-console "}}),
                         engine::EngineKind::zelto, board)(nlohmann::json{{"id", "s1"}});
  // Delivers the queued report before `calls()` is read; without it the request might not have
  // arrived yet.
  board->shutdown();
  EXPECT_EQ(node.calls().back(), "POST /api/sessions Bearer ck-console");

  // No serve key: the reads go bare; the console key still stays out of them.
  FakeNode bare;
  // The other time limits keep their defaults; the fake clock and sleeper keep the polling from
  // really waiting.
  ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
  auto e2 = ZeltoEngine::create("m", bare.url("/v1"), 8192, env_of({{"ZELTO_CONSOLE_KEY", "ck"}}), timing);
  e2->complete(zelto_hello());
  EXPECT_EQ(bare.calls(), (std::vector<std::string>{"GET /api/engines -", "POST /api/servers Bearer ck",
                                                    "GET /api/engines -", "POST /v1/chat/completions -"}));
}

TEST_F(ZeltoEngineTest, EmptyKeysCountAsTheNodeSaysOrNotAtAll) {
  // The model is listed from the start, so one discovery is enough and exactly one request is
  // expected.
  node.ids = {"m"};
  auto e = make({{"ZELTO_SERVE_KEY", ""}, {"ZELTO_CONSOLE_KEY", "  "}});
  e->ensure_ready();
  const auto requests = node.server.requests();
  ASSERT_EQ(requests.size(), 1U);
  ASSERT_TRUE(requests[0].header("Authorization"));
  // An empty serve key is still sent, as a bearer header with nothing after the scheme. The trim
  // makes the check independent of a blank left at the end.
  EXPECT_EQ(std::string(vireton::utf8::trim_white_space(*requests[0].header("Authorization"))), "Bearer");

  // A blank console key is no key: no server start.
  FakeNode empty_node;
  ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
  auto e2 = ZeltoEngine::create("m", empty_node.url("/v1"), 8192, env_of({{"ZELTO_CONSOLE_KEY", "  "}}), timing);
  EXPECT_EQ(error_of([&] { e2->ensure_ready(); }).message(), kNoEndpoint);
  // Not even an attempt is made: a console key of blanks is the same as no key.
  EXPECT_EQ(empty_node.count("/api/servers"), 0U);
}

// A key never crosses the network in the clear. 0.0.0.0 reaches this
// machine's listeners but is not a loopback name, so the node is reachable
// while the rule still applies.
TEST_F(ZeltoEngineTest, KeysAreRefusedOverPlainHttpToOtherHosts) {
  const std::string exposed = fmt::format("http://0.0.0.0:{}/v1", node.server.port());
  ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
  auto serve = ZeltoEngine::create("m", exposed, 8192, env_of({{"ZELTO_SERVE_KEY", "sk-secret"}}), timing);
  // The serve key would go with the first read already, so the refusal comes before any request
  // leaves.
  const Error refused = error_of([&] { serve->complete(zelto_hello()); });
  EXPECT_EQ(refused.message(),
            "Zelto refuses to send ZELTO_SERVE_KEY over plain HTTP to a host that is not this machine; "
            "use an https address or a loopback one");
  EXPECT_TRUE(node.server.requests().empty());

  // With only the console key, discovery needs no key and is allowed; the refusal comes at the
  // start request.
  auto console = ZeltoEngine::create("m", exposed, 8192, env_of({{"ZELTO_CONSOLE_KEY", "ck-secret"}}), timing);
  const Error start = error_of([&] { console->ensure_ready(); });
  EXPECT_NE(start.message().find("ZELTO_CONSOLE_KEY"), std::string::npos) << start.message();
  // The error may name the variable but must not contain the key's value, since errors end up in
  // logs and on screens.
  EXPECT_EQ(start.alternate().find("ck-secret"), std::string::npos);
  // The keyless read went ahead; the start was never sent.
  EXPECT_EQ(node.calls(), (std::vector<std::string>{"GET /api/engines -"}));
}

TEST_F(ZeltoEngineTest, DiscoveryReadsTheDescriptorOrFallsBackToTheModelsList) {
  {
    // A v1 descriptor teaches the model's window, the limits and native tools.
    node.ids = {"m"};
    // Set before the first request, so the engine's first discovery already reads the full
    // descriptor.
    node.descriptor = v1_descriptor;
    auto e = make({});
    e->ensure_ready();
    EXPECT_EQ(e->context_window(), 32768U);
    EXPECT_TRUE(e->supports_native_tools());
    const EngineCaps caps = e->inner().caps();
    EXPECT_EQ(caps.max_completion_tokens, 4096U);
    // The node's limit of 4096 replaces the 8192 given at creation.
    EXPECT_EQ(caps.output_cap, 4096U);
    EXPECT_EQ(caps.max_request_bytes, 500000U);
  }
  {
    // No descriptor route: the models list serves, and teaches nothing.
    FakeNode listing;
    listing.descriptor_route = false;
    // Listed with the file ending, the model still counts as the `m` the engine asks for.
    listing.ids = {"m.gguf"};
    ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
    auto e = ZeltoEngine::create("m", listing.url("/v1"), 8192, env_of({}), timing);
    EXPECT_EQ(e->discover(), (std::vector<std::string>{"m.gguf"}));
    e->ensure_ready();
    EXPECT_FALSE(e->supports_native_tools());
    EXPECT_EQ(e->context_window(), std::nullopt);
    // One read by `discover()` and one by `ensure_ready()`: a direct discovery does not count as
    // the success that later calls rely on.
    EXPECT_EQ(listing.count("/v1/models"), 2U);
  }
}

TEST_F(ZeltoEngineTest, DiscoveryFailures) {
  {
    // An invalid descriptor fails even when the models list would serve.
    node.ids = {"m", "m"};
    auto e = make({});
    EXPECT_EQ(error_of([&] { e->ensure_ready(); }).message(),
              "Zelto engine descriptor contains duplicate model IDs");
    // Only a missing descriptor route leads to the models list. Falling back here as well would
    // hide the bad descriptor.
    EXPECT_EQ(node.count("/v1/models"), 0U);
  }
  {
    FakeHttpServer broken;
    // Replies are handed out in this order: the 404 answers the descriptor request, the 503 the
    // models list that follows it.
    broken.enqueue(reply_json(404, "no"));
    broken.enqueue(reply_json(503, "overloaded"));
    ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
    auto e = ZeltoEngine::create("m", broken.url("/v1"), 8192, env_of({}), timing);
    EXPECT_EQ(error_of([&] { e->ensure_ready(); }).message(),
              "Zelto GET /v1/models returned 503: overloaded");
  }
  {
    // A refused connection is the client's text, with no fallback.
    ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
    auto e = ZeltoEngine::create("m", fmt::format("http://127.0.0.1:{}/v1", testing::closed_port()), 8192,
                                 env_of({}), timing);
    const Error err = error_of([&] { e->ensure_ready(); });
    EXPECT_TRUE(err.message().starts_with("Zelto: ")) << err.message();
    // A plain error, not one of the engine's typed ones, so code that looks for a typed transport
    // or status error will not find it here.
    EXPECT_EQ(engine::find_engine_error(err), nullptr);
  }
  {
    // A node that never answers is bounded by the request time-out.
    testing::SilentListener silent;
    // This limit runs in real time, so it is kept short.
    ZeltoTiming timing{.request = 200ms, .clock = &clock, .sleeper = &sleeper};
    auto e = ZeltoEngine::create("m", silent.url("/v1"), 8192, env_of({}), timing);
    const Error err = error_of([&] { e->ensure_ready(); });
    EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  }
}

TEST_F(ZeltoEngineTest, ServerStartWaitsUntilTheNodeListsTheModel) {
  // The polls after the start bring the count from 3 to 2, 1 and 0, and the last of them lists the
  // model. The first poll follows the start without a pause.
  node.listed_after = 3;
  auto e = make({{"ZELTO_CONSOLE_KEY", "ck"}}, "m.gguf");
  e->ensure_ready();
  EXPECT_EQ(node.count("/api/servers"), 1U);
  // One discovery before the start, three after it, two pauses between.
  EXPECT_EQ(node.count("/api/engines"), 4U);
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
}

TEST_F(ZeltoEngineTest, ServerNeverListedEndsWithTheNoEndpointMessage) {
  // Far beyond the number of polls the engine makes, so the model does not appear in time.
  node.listed_after = 1'000;
  auto e = make({{"ZELTO_CONSOLE_KEY", "ck"}});
  EXPECT_EQ(error_of([&] { e->ensure_ready(); }).message(), kNoEndpoint);
  EXPECT_EQ(node.count("/api/servers"), 1U);
  // One discovery before the start, one right after it, then one after each of 120 pauses. At 500
  // ms a pause that is a minute of fake time.
  EXPECT_EQ(node.count("/api/engines"), 1U + 1U + 120U);
  EXPECT_EQ(sleeper.sleeps().size(), 120U);

  // Without a console key nothing is started.
  FakeNode other;
  ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
  auto e2 = ZeltoEngine::create("m", other.url("/v1"), 8192, env_of({}), timing);
  EXPECT_EQ(error_of([&] { e2->complete(zelto_hello()); }).message(), kNoEndpoint);
  EXPECT_EQ(other.calls(), (std::vector<std::string>{"GET /api/engines -"}));
}

TEST(ZeltoStartReply, AlreadyRunningCountsOnlyForThisModel) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string model;
    bool ok;
  };
  // A 2xx is a success whatever its body. A 409 passes only if its JSON has an `error` string that
  // contains both `already running` and this model, ignoring case. The model is compared without
  // its `.gguf` ending and outer blanks, so `Qwen3.gguf` matches `QWEN3`. Plain text or an `error`
  // object does not pass, even with the right words in it.
  const std::vector<Case> cases = {
      {201, "", "m", true},
      {200, "anything", "m", true},
      {409, R"({"error":"Server for QWEN3 is Already Running"})", "Qwen3.gguf", true},
      {409, R"({"error":"already running: qwen3"})", " qwen3 ", true},
      {409, R"({"error":"already running: llama"})", "qwen3", false},
      {409, R"({"error":"port in use: qwen3"})", "qwen3", false},
      {409, "already running qwen3", "qwen3", false},
      {409, R"({"error":{"message":"already running qwen3"}})", "qwen3", false},
      // An error named twice counts as its later text.
      {409, R"({"error":"port in use: qwen3","error":"already running: qwen3"})", "qwen3", true},
      {409, R"({"error":"already running: qwen3","error":"port in use: qwen3"})", "qwen3", false},
      {500, "boom", "qwen3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.ok) {
      EXPECT_NO_THROW(check_start_server_reply(c.status, c.body, c.model));
    } else {
      // The body is quoted as it came, so the node's own reason stays readable.
      EXPECT_EQ(error_of([&] { check_start_server_reply(c.status, c.body, c.model); }).message(),
                fmt::format("Zelto POST /api/servers for '{}' returned {}: {}", c.model, c.status, c.body));
    }
  }
}

TEST_F(ZeltoEngineTest, AStartRefusedByTheNodeFailsTheEnsure) {
  // The node says that another model is running. `FakeNode` would list `qwen` at the next
  // discovery even so, but the engine has to fail before it asks again.
  node.start_reply = reply_json(409, R"({"error":"already running: llama"})");
  auto e = make({{"ZELTO_CONSOLE_KEY", "ck"}}, "qwen");
  EXPECT_EQ(error_of([&] { e->complete(zelto_hello()); }).message(),
            R"(Zelto POST /api/servers for 'qwen' returned 409: {"error":"already running: llama"})");
  EXPECT_EQ(node.count("/v1/chat/completions"), 0U);

  // The same answer about this model is a success, then discovery.
  FakeNode running;
  running.start_reply = reply_json(409, R"({"error":"M is ALREADY RUNNING"})");
  ZeltoTiming timing{.clock = &clock, .sleeper = &sleeper};
  auto e2 = ZeltoEngine::create("m", running.url("/v1"), 8192, env_of({{"ZELTO_CONSOLE_KEY", "ck"}}), timing);
  e2->ensure_ready();
  // One discovery before the start and one after it; the 409 does not replace the check that the
  // model is listed.
  EXPECT_EQ(running.count("/api/engines"), 2U);
}

TEST_F(ZeltoEngineTest, ASuccessIsTrustedForTwoSeconds) {
  node.ids = {"m"};
  auto e = make({});
  // A successful ensure also covers the chat right after it, which sends no discovery of its own.
  e->ensure_ready();
  e->complete(zelto_hello());
  EXPECT_EQ(node.count("/api/engines"), 1U);
  // The clock moves only when told to. At an age of 1999 ms the success still holds; one
  // millisecond later, at exactly 2 seconds, it has run out.
  clock.advance(1999ms);
  e->complete(zelto_hello());
  EXPECT_EQ(node.count("/api/engines"), 1U);
  clock.advance(1ms);
  e->complete(zelto_hello());
  EXPECT_EQ(node.count("/api/engines"), 2U);

  // A failed ensure leaves the last success as it was and sends no chat.
  clock.advance(5s);
  {
    // The server has a handler that reads the ids under the same lock, so they are changed under
    // it.
    std::lock_guard lock(node.mu);
    node.ids.clear();
  }
  EXPECT_EQ(error_of([&] { e->complete(zelto_hello()); }).message(), kNoEndpoint);
  // The three chats from above; the failed call added none.
  EXPECT_EQ(node.count("/v1/chat/completions"), 3U);
}

TEST_F(ZeltoEngineTest, ConcurrentCallsShareOneDiscovery) {
  node.ids = {"m"};
  // Keeps the first discovery open long enough for the other callers to arrive while it is
  // running.
  node.discovery_delay = 100ms;
  auto e = make({});
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { e->complete(zelto_hello()); });
  // The threads use `e` by reference, so they must end before it goes out of scope, and before the
  // requests are counted.
  for (std::thread& t : callers) t.join();
  // The callers that waited use the result of the first. A caller that comes late also finds it
  // fresh, because the fake clock stands still.
  EXPECT_EQ(node.count("/api/engines"), 1U);
  EXPECT_EQ(node.count("/v1/chat/completions"), 4U);
}

TEST_F(ZeltoEngineTest, FailedDiscoveryKeepsWhatTheDescriptorTaughtAndStreamsNothing) {
  node.descriptor = v1_descriptor;  // valid, but "m" is not listed
  auto e = make({});
  std::vector<engine::StreamDelta> deltas;
  const Error err = error_of(
      [&] { e->stream(zelto_hello(), [&](engine::StreamDelta d) { deltas.push_back(d); }); });
  EXPECT_EQ(err.message(), kNoEndpoint);
  EXPECT_TRUE(deltas.empty());
  // The descriptor is applied before the engine looks for its model in the list, so the window is
  // known although the call failed.
  EXPECT_EQ(e->context_window(), 32768U);
  EXPECT_EQ(node.count("/v1/chat/completions"), 0U);
}

// The descriptor's figures as the inner engine learns them.
TEST(ZeltoContract, ApplicationTeachesTheInnerEngine) {
  struct Case {
    const char* name;
    std::string model;
    std::string body;
    std::optional<std::uint32_t> context;
    bool native;
    std::optional<std::uint32_t> completion;
    std::optional<std::uint64_t> request_bytes;
  };
  // The part shared by the v1 rows, without the opening brace and with a comma at the end; each
  // row adds its capabilities, profiles and limits.
  const std::string v1 =
      R"("contract_version":"zelto-engine/v1","openai_base_path":"/v1","models":[],"node":"n",)"
      R"("auth_required":false,"engine_state":"idle",)";
  // Without a contract version the profiles still count, but the limits and native tools do not.
  // The figure 4294967296 is one more than 32 bits hold, so as a window or completion limit it is
  // left unset, while the request size has 64 bits and keeps it. The first profile that matches
  // the model decides, even if its figure is unusable: the text `"100"` blocks the 200 after it.
  // Entries that are no profile, such as `"junk"`, are skipped.
  const std::vector<Case> cases = {
      {"only models", "m", R"({"models":[]})", std::nullopt, false, std::nullopt, std::nullopt},
      {"not JSON", "m", "<html>", std::nullopt, false, std::nullopt, std::nullopt},
      {"profiles without a contract", "m",
       R"({"models":[],"model_profiles":[{"model":"m","context_tokens":100}],"limits":{"max_request_bytes":5}})",
       100, false, std::nullopt, std::nullopt},
      {"v1 without native tools", "m",
       "{" + v1 + R"("capabilities":{"chat_completions":true},"model_profiles":[],"limits":{"max_request_bytes":9}})",
       std::nullopt, false, std::nullopt, 9},
      {"v1 with native tools", "m",
       "{" + v1 + R"("capabilities":{"chat_completions":true,"tool_calls":{"native":true}},"model_profiles":[],)"
                  R"("limits":{"max_request_bytes":9,"max_completion_tokens":2048}})",
       std::nullopt, true, 2048, 9},
      {"native not a boolean", "m",
       "{" + v1 + R"("capabilities":{"chat_completions":true,"tool_calls":{"native":"yes"}},"model_profiles":[],)"
                  R"("limits":{"max_request_bytes":9}})",
       std::nullopt, false, std::nullopt, 9},
      {"figures too large", "m",
       "{" + v1 + R"("capabilities":{"chat_completions":true},)"
                  R"("model_profiles":[{"model":"m","context_tokens":4294967296}],)"
                  R"("limits":{"max_request_bytes":4294967296,"max_completion_tokens":4294967296}})",
       std::nullopt, false, std::nullopt, 4294967296ULL},
      {"first profile of the stem wins", "m.gguf",
       R"({"models":[],"model_profiles":[{"model":"x","context_tokens":1},"junk",{"model":7},)"
       R"({"model":" m ","context_tokens":100},{"model":"m.gguf","context_tokens":200}]})",
       100, false, std::nullopt, std::nullopt},
      {"an unusable first match blocks later ones", "m",
       R"({"models":[],"model_profiles":[{"model":"m","context_tokens":"100"},{"model":"m","context_tokens":200}]})",
       std::nullopt, false, std::nullopt, std::nullopt},
      // A member named twice counts as its later occurrence.
      {"profiles given twice", "m",
       R"({"models":[],"model_profiles":[],"model_profiles":[{"model":"m","context_tokens":100}]})",
       100, false, std::nullopt, std::nullopt},
      {"capabilities and limits given twice", "m",
       "{" + v1 + R"("capabilities":{"chat_completions":true,"tool_calls":{"native":false},)"
                  R"("tool_calls":{"native":true}},"model_profiles":[],)"
                  R"("limits":{"max_request_bytes":1},"limits":{"max_request_bytes":9}})",
       std::nullopt, true, std::nullopt, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = OpenAiCompatEngine::create("zelto", c.model, "http://127.0.0.1:1/v1", std::nullopt, 8192,
                                            env_of({}));
    // Switched on first, so that a false in the table shows that applying the descriptor switched
    // it off, not that it was off from the beginning.
    inner->set_native_tools(true);
    apply_engine_contract(*inner, c.model, c.body);
    const EngineCaps caps = inner->caps();
    EXPECT_EQ(caps.context_tokens, c.context);
    EXPECT_EQ(caps.native_tools, c.native);
    EXPECT_EQ(caps.max_completion_tokens, c.completion);
    // With no usable completion limit, the cap stays at the 8192 given at creation.
    EXPECT_EQ(caps.output_cap, c.completion.value_or(8192));
    EXPECT_EQ(caps.max_request_bytes, c.request_bytes);
  }
}

TEST(ZeltoFactory, TheEntryPointBuildsTheNodeEngine) {
  const engine::ProviderEntryPoints points = provider_entry_points(env_of({{"ZELTO_MODEL", "env-m"}}));
  // The entry point is a callable that may be empty, so it is checked before it is called.
  ASSERT_TRUE(points.zelto_engine_new);
  EXPECT_EQ(points.zelto_engine_new(std::nullopt, std::nullopt, 8192)->name(), "zelto:env-m");
  EXPECT_EQ(points.zelto_engine_new("cli-m", "http://h/v1", 8192)->name(), "zelto:cli-m");
  const engine::ProviderEntryPoints bare = provider_entry_points(env_of({}));
  // Building the entry points without a model is fine; the missing name is reported only when an
  // engine is asked for.
  EXPECT_TRUE(error_of([&] { bare.zelto_engine_new(std::nullopt, std::nullopt, 8192); })
                  .message()
                  .starts_with("Zelto needs a model name"));
}

}  // namespace
}  // namespace vireton::providers
