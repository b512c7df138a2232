/*
 * Runs completions on a model served by a Zelto node, after making sure that the node serves it.
 * Each call first lists the node's models and passes the limits it advertises to an inner
 * OpenAiCompatEngine; if the model is missing, it asks the node to start a server and polls until
 * the model appears. A success is remembered for a reuse period, during which calls skip that
 * work. Ensuring runs under a lock, while the completion itself goes through the inner engine
 * outside it. The serve key covers reading and completions, the console key only the starting of
 * servers.
 */
#include "vireton/providers/zelto_engine.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/write.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/wire.h"
#include "vireton/engine/zelto_node.h"
#include "vireton/net/url.h"

namespace vireton::providers {

namespace {

constexpr std::string_view kLabel = "Zelto";

// Swallows every parse failure, so callers treat a malformed body like one that lacks the fields
// they look for.
std::optional<json::Value> parse_quietly(std::string_view body) {
  std::size_t budget = engine::wire::kMaxReplyValues;
  try {
    return json::parse(body, engine::wire::reply_parse(budget));
  } catch (...) {
    return std::nullopt;
  }
}

// Accepts the null pointer of a failed lookup. A number above 4294967295 is refused rather than
// cut down: 4294967296 would otherwise turn into 0.
std::optional<std::uint32_t> u32_of(const json::Value* v) {
  if (v == nullptr || v->kind() != json::Kind::unsigned_integer ||
      v->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v->as_unsigned());
}

// A key is a secret: it may cross the network only encrypted. An empty key
// protects nothing and may go anywhere.
void check_key_travel(const std::optional<std::string>& key, std::string_view variable,
                      std::string_view url) {
  if (!key || key->empty() || net::key_may_travel_to(url)) return;
  throw Error::format(
      "{} refuses to send {} over plain HTTP to a host that is not this machine; use an "
      "https address or a loopback one",
      kLabel, variable);
}

// An empty value is returned as it is, so a caller for which empty means unset has to test for
// that itself.
std::optional<std::string> setting(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// These limits cover only the node's control calls; completions use the inner engine's own client.
net::ClientSettings node_client_settings(const ZeltoTiming& timing) {
  net::ClientSettings s;
  s.connect_timeout = timing.connect;
  s.request_timeout = timing.request;
  // Descriptors and model lists are small; a runaway node cannot fill the memory.
  s.max_body_bytes = std::size_t{16} << 20;
  return s;
}

// The status is taken before the body is read, so callers can still judge a reply whose body
// failed.
ZeltoReply read_reply(net::HttpResponse& response) {
  ZeltoReply reply{response.status(), {}};
  try {
    reply.body = response.text();
  } catch (const Error&) {
    reply.body.clear();  // a body that could not be read counts as empty
  }
  return reply;
}

ZeltoReply send_to_node(const net::HttpClient& client, const net::HttpRequest& request) {
  try {
    net::HttpResponse response = client.send(request);
    return read_reply(response);
  } catch (const Error& e) {
    // Only a send failure found inside the error is reworded under the label; other errors go on
    // unchanged.
    if (const auto* send = e.find<net::SendError>()) {
      throw Error::format("{}: {}", kLabel, send->display());
    }
    throw;
  }
}

}  // namespace

// Does not check whether the key may travel to this address; the caller must do so first, as
// discover() does. A status outside 2xx is returned, not thrown.
ZeltoReply zelto_fetch(const net::HttpClient& client, const std::string& url,
                       const std::optional<std::string>& key) {
  net::HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = {}};
  if (key) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *key)});
  return send_to_node(client, request);
}

void check_start_server_reply(std::uint16_t status, std::string_view body, std::string_view model) {
  if (status >= 200 && status <= 299) return;
  // A conflict counts as success only when the error text says "already running" and also contains
  // this model's stem, both compared in lower case. A conflict about some other model still
  // throws.
  if (status == 409) {
    if (const auto doc = parse_quietly(body)) {
      const json::Value* error = doc->find("error");
      if (error != nullptr && error->is_string()) {
        const std::string text = ascii::lower(error->as_string());
        const std::string stem = ascii::lower(engine::zelto_model_stem(model));
        if (text.find("already running") != std::string::npos &&
            text.find(stem) != std::string::npos) {
          return;
        }
      }
    }
  }
  throw Error::format("{} POST /api/servers for '{}' returned {}: {}", kLabel, model, status, body);
}

// Profiles are read before the contract version is looked at, so a descriptor without a version
// can still teach the context size.
void apply_engine_contract(OpenAiCompatEngine& inner, std::string_view model,
                           std::string_view body) {
  const std::string stem = engine::zelto_model_stem(model);
  const auto doc = parse_quietly(body);
  if (const json::Value* profiles = doc ? doc->find("model_profiles") : nullptr;
      profiles != nullptr && profiles->is_array()) {
    for (const json::Value& profile : profiles->as_array()) {
      const json::Value* name = profile.find("model");
      if (name == nullptr || !name->is_string()) continue;
      // Comparing stems on both sides lets different spellings of one model match, the same rule
      // serves() applies to listed ids.
      if (engine::zelto_model_stem(name->as_string()) != stem) continue;
      // Only the first profile of the stem counts, usable or not.
      if (const auto tokens = u32_of(profile.find("context_tokens"))) {
        inner.learn_context_tokens(*tokens);
      }
      break;
    }
  }
  // Without a readable document or a contract version, native tools are switched off and the
  // limits below are not read.
  if (!doc || doc->find("contract_version") == nullptr) {
    inner.set_native_tools(false);
    return;
  }
  // Native tools need an explicit true: a missing member or one of another type turns them off.
  const json::Value* native = engine::wire::at(*doc, {"capabilities", "tool_calls", "native"});
  inner.set_native_tools(native != nullptr && native->is_bool() && native->as_bool());
  if (const auto completion =
          u32_of(engine::wire::at(*doc, {"limits", "max_completion_tokens"}))) {
    inner.learn_max_completion_tokens(*completion);
  }
  // This limit is kept in 64 bits, so it bypasses u32_of() and its range check.
  const json::Value* request_bytes = engine::wire::at(*doc, {"limits", "max_request_bytes"});
  if (request_bytes != nullptr && request_bytes->kind() == json::Kind::unsigned_integer) {
    inner.learn_max_request_bytes(request_bytes->as_unsigned());
  }
}

// Reads decimal digits with one optional leading "+": "+8080" gives 8080, while "", "80a" and
// "65536" give the default. "0" is accepted as 0.
std::uint16_t zelto_ensure_port(const std::optional<std::string>& value) {
  if (!value) return kDefaultZeltoEnsurePort;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultZeltoEnsurePort;
  std::uint32_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultZeltoEnsurePort;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps n at 65535 or less before the next multiplication, so a long
    // string of digits cannot overflow it.
    if (n > 65535) return kDefaultZeltoEnsurePort;
  }
  return static_cast<std::uint16_t>(n);
}

// ---- The engine ----

std::shared_ptr<ZeltoEngine> ZeltoEngine::create(const std::optional<std::string>& model,
                                                 const std::optional<std::string>& base_url,
                                                 std::uint32_t max_tokens, const EnvLookup& env,
                                                 ZeltoTiming timing) {
  // A model passed in wins even when blank, and then throws below; ZELTO_MODEL is asked only when
  // none was passed. A blank address, by contrast, falls through to the next source.
  std::optional<std::string> chosen = model ? model : setting(env, "ZELTO_MODEL");
  // A blank name has an empty stem, which every listed id would "match".
  if (!chosen || utf8::is_blank(*chosen)) {
    throw Error(
        "Zelto needs a model name (`--model` or ZELTO_MODEL). See GET "
        "http://<node>:9090/api/engines or the dashboard.");
  }
  // Blanks around an address would break every request; an empty one
  // names nothing, so the next source is asked.
  const std::string_view given = base_url ? utf8::trim_white_space(*base_url) : std::string_view();
  std::string base = !given.empty() ? std::string(given)
                                    : engine::zelto_base_url_setting(env).value_or(
                                          std::string(engine::kDefaultZeltoBaseUrl));
  return std::make_shared<ZeltoEngine>(std::move(*chosen), std::move(base), max_tokens, env,
                                       timing);
}

ZeltoEngine::ZeltoEngine(std::string model, std::string base_url, std::uint32_t max_tokens,
                         const EnvLookup& env, ZeltoTiming timing)
    : model_(std::move(model)),
      node_url_(engine::normalize_zelto_base_url(base_url)),
      serve_key_(setting(env, "ZELTO_SERVE_KEY")),
      console_key_(engine::zelto_console_key(env)),
      ensure_port_(zelto_ensure_port(setting(env, "ZELTO_ENSURE_PORT"))),
      timing_(timing),
      node_client_(node_client_settings(timing)) {
  if (auto socket = setting(env, "ZELTO_SOCKET"); socket && !socket->empty()) {
    socket_path_ = std::move(socket);
  }
  // A null clock or sleeper stands for the real one; the ensuring code uses both without a check.
  if (timing_.clock == nullptr) timing_.clock = &real_clock();
  if (timing_.sleeper == nullptr) timing_.sleeper = &real_sleeper();
  // The inner engine gets the address as given, not the normalized node_url_, and only the serve
  // key. The address is moved here because the initializer list has already read it.
  inner_ = OpenAiCompatEngine::create("zelto", model_, std::move(base_url), serve_key_, max_tokens,
                                      env);
}

// Prefers the engine descriptor and falls back to the plain model list when that request returns a
// status outside 2xx. The fallback teaches the inner engine nothing, and if it fails too, the
// error shows only the second reply.
std::vector<std::string> ZeltoEngine::discover() {
  // The console key starts servers; reading what the node serves needs at
  // most the serve key.
  check_key_travel(serve_key_, "ZELTO_SERVE_KEY", node_url_);
  const ZeltoReply engines = zelto_fetch(node_client_, node_url_ + "/api/engines", serve_key_);
  if (engines.status >= 200 && engines.status <= 299) {
    // Validation comes before the contract is applied, so a descriptor it throws on leaves the
    // inner engine unchanged.
    engine::validate_engine_descriptor(engines.body);
    apply_engine_contract(*inner_, model_, engines.body);
    return engine::engine_descriptor_model_ids(engines.body);
  }
  const ZeltoReply models = zelto_fetch(node_client_, node_url_ + "/v1/models", serve_key_);
  if (models.status >= 200 && models.status <= 299) {
    return engine::parse_v1_models_reply(models.body);
  }
  throw Error::format("{} GET /v1/models returned {}: {}", kLabel, models.status, models.body);
}

bool ZeltoEngine::serves(const std::vector<std::string>& ids) const {
  const std::string wanted = engine::zelto_model_stem(model_);
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return engine::zelto_model_stem(id) == wanted;
  });
}

// Call with ensure_mutex_ held, as it writes ensured_at_. The time is taken after the listing, so
// the reuse period starts at the confirmed success; a miss leaves the old stamp alone.
bool ZeltoEngine::discover_and_check() {
  if (!serves(discover())) return false;
  ensured_at_ = timing_.clock->monotonic();
  return true;
}

void ZeltoEngine::no_endpoint() const {
  throw Error::format(
      "{} has no running endpoint for '{}'. Start it from the console, run Vireton on the same "
      "box (unix socket {}), or set ZELTO_CONSOLE_KEY so the harness can POST /api/servers.",
      kLabel, model_, kZeltoSocketPath);
}

// Needs console_key_ to be set, because it is dereferenced for the header; ensure() checks that
// beforehand.
void ZeltoEngine::start_server() {
  check_key_travel(console_key_, "ZELTO_CONSOLE_KEY", node_url_);
  std::string body = R"({"host":"127.0.0.1","model":)";
  json::append_quoted(body, model_);
  // In the format string "{}" takes the port and "}}" prints one closing brace, so port 8080 ends
  // the body with ,"port":8080}.
  body += fmt::format(R"(,"port":{}}})", ensure_port_);
  net::HttpRequest request{.method = "POST",
                           .url = node_url_ + "/api/servers",
                           .headers = {{"content-type", "application/json"},
                                       {"Authorization", fmt::format("Bearer {}", *console_key_)}},
                           .body = std::move(body)};
  const ZeltoReply reply = send_to_node(node_client_, request);
  check_start_server_reply(reply.status, reply.body, model_);
}

void ZeltoEngine::ensure() {
  // Held through discovery, start and polling: concurrent callers wait here and then find a fresh
  // stamp instead of starting a second server.
  const std::lock_guard lock(ensure_mutex_);
  const auto now = timing_.clock->monotonic();
  // A stamp later than the current reading also counts as fresh.
  if (ensured_at_ && (now - *ensured_at_ < timing_.reuse || *ensured_at_ > now)) return;
  if (discover_and_check()) return;
  if (!console_key_) no_endpoint();
  start_server();
  if (discover_and_check()) return;
  // The model was already checked once right after the start, so 3 polls allow up to 4 checks. An
  // exception from discovery ends the wait at once instead of counting as a miss.
  for (int i = 0; i < timing_.polls; ++i) {
    timing_.sleeper->sleep_for(timing_.poll);
    if (discover_and_check()) return;
  }
  no_endpoint();
}

void ZeltoEngine::ensure_ready() { ensure(); }

engine::Response ZeltoEngine::complete(const engine::EngineRequest& request) {
  ensure();
  // Checked on each call, since ensure() may return on a fresh stamp without any check, and
  // against the inner engine's address, which is where the completion goes.
  check_key_travel(serve_key_, "ZELTO_SERVE_KEY", inner_->base_url());
  return inner_->complete(request);
}

engine::Response ZeltoEngine::stream(const engine::EngineRequest& request,
                                     const engine::DeltaSink& sink) {
  // Runs before the sink is handed on, so a failure here comes before any delta is delivered.
  ensure();
  check_key_travel(serve_key_, "ZELTO_SERVE_KEY", inner_->base_url());
  return inner_->stream(request, sink);
}

}  // namespace vireton::providers
