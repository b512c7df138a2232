/*
 * Asks a Zelto node which models it lists and, when one matches the model named in the
 * environment, returns the configuration switched to that node. The checks that need no network
 * come first, so a run with a chosen engine or no usable ZELTO_MODEL sends no request. The engine
 * descriptor is asked for first; the plain model list is a fallback for a node that answers the
 * descriptor request with a status outside 200 to 299.
 */
#include "vireton/app/engine_probe.h"

#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "vireton/app/cli.h"
#include "vireton/base/cancel.h"
#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/zelto_node.h"
#include "vireton/net/http.h"
#include "vireton/net/url.h"

namespace vireton::app {

namespace {

struct NodeReply {
  std::uint16_t status = 0;
  std::string body;
};

// One GET, abandoned after the request time-out; nothing on failure.
std::optional<NodeReply> fetch(const net::HttpClient& client, const std::string& url,
                               const std::optional<std::string>& key,
                               std::chrono::milliseconds limit) {
  net::HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = {}};
  if (key) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *key)});
  CancelToken cancel;
  std::thread watchdog([&cancel, limit] { (void)cancel.wait_for(limit); cancel.cancel(); });
  // Runs on return and on exception alike. The thread holds a reference to `cancel` and must end
  // before the token does, and destroying a std::thread that is still joinable would terminate the
  // process. Cancelling first tells the watchdog that the request is over.
  struct JoinWatchdog {
    CancelToken& cancel;
    std::thread& watchdog;
    ~JoinWatchdog() {
      cancel.cancel();
      watchdog.join();
    }
  } stop{cancel, watchdog};
  try {
    net::HttpResponse response = client.send(request, &cancel);
    NodeReply reply{response.status(), response.text()};
    return reply;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// The serve key, else the console key (an empty one counts as none); none
// when the node is reached in the clear over the network.
std::optional<std::string> node_key(const EnvLookup& env, std::string_view node) {
  if (!net::key_may_travel_to(node)) return std::nullopt;
  // The console key starts servers; reading what the node serves needs at
  // most the serve key, so the stronger one never travels on a read.
  std::optional<std::string> value = env_text(env, "ZELTO_SERVE_KEY");
  // An empty key counts as none, so no Authorization header with a blank token is sent.
  if (value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

EngineChoice engine_choice_of(const Cli& cli) {
  return EngineChoice{.engine = cli.engine_given,
                      .model = cli.model.has_value(),
                      .base_url = cli.base_url.has_value()};
}

Config probe_zelto_node(Config config, const EngineChoice& given, const EnvLookup& env,
                        const ProbeTimeouts& timeouts) {
  if (config.engine != engine::EngineKind::anthropic || given.any()) return config;
  const std::optional<std::string> model = env_text(env, "ZELTO_MODEL");
  if (!model || utf8::is_blank(*model)) return config;
  const std::string base_url =
      env_text(env, "ZELTO_BASE_URL").value_or(std::string(engine::kDefaultZeltoBaseUrl));
  // The normalised form is for the key check and the requests only; on a match the configuration
  // receives `base_url` as it was read.
  const std::string node = engine::normalize_zelto_base_url(base_url);

  const std::optional<std::string> key = node_key(env, node);

  net::ClientSettings settings;
  settings.connect_timeout = timeouts.connect;
  // 16 shifted left by 20 bits is 16,777,216 bytes, the limit set for a reply body.
  settings.max_body_bytes = std::size_t{16} << 20;
  const net::HttpClient client(settings);

  std::vector<std::string> ids;
  const auto engines = fetch(client, node + "/api/engines", key, timeouts.request);
  // No answer at all ends the probe, so an unreachable node costs one request rather than two.
  if (!engines) return config;
  if (engines->status >= 200 && engines->status <= 299) {
    try {
      // Called only for its exception: a descriptor that fails validation ends the probe without
      // trying the model list.
      engine::validate_engine_descriptor(engines->body);
    } catch (...) {
      return config;
    }
    ids = engine::engine_descriptor_model_ids(engines->body);
  } else {
    const auto models = fetch(client, node + "/v1/models", key, timeouts.request);
    if (!models || models->status < 200 || models->status > 299) return config;
    ids = engine::parse_v1_models_reply(models->body);
  }
  const std::string wanted = engine::zelto_model_stem(*model);
  for (const std::string& id : ids) {
    // Stems are compared on both sides, and the first match decides. The model stored is the text
    // of ZELTO_MODEL, not the id the node listed.
    if (engine::zelto_model_stem(id) == wanted) {
      config.engine = engine::EngineKind::zelto;
      config.model = *model;
      config.openai_base_url = base_url;
      return config;
    }
  }
  return config;
}

}  // namespace vireton::app
