#pragma once
// The engine of a Zelto inference node: chat goes through an
// OpenAiCompatEngine; before it, at most once every 2 s, the engine checks
// that the node serves the configured model (its engine descriptor, else its
// models list), applies the limits the node declares, and, when the model is
// not served and a console key is set, asks the node to start a server and
// waits until the node lists it.
//
//   auto engine = ZeltoEngine::create("qwen3", std::nullopt, 8192, env);
//   engine->ensure_ready();          // discovery, perhaps a server start
//   Response r = engine->complete(request);
//
// Keys: the serve key (ZELTO_SERVE_KEY) goes to the read routes and the chat
// route, the console key (ZELTO_CONSOLE_KEY) only to the server start. A key
// is sent only over https or to a loopback host; otherwise the call fails
// naming the variable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/time.h"
#include "vireton/engine/engine.h"
#include "vireton/net/http.h"
#include "vireton/providers/openai_compat.h"

namespace vireton::providers {

// The node's own socket, named in the no-endpoint message only.
inline constexpr std::string_view kZeltoSocketPath = "/run/zelto/zelto.sock";
inline constexpr std::uint16_t kDefaultZeltoEnsurePort = 8080;

// How the engine waits on its node. The defaults are the real ones; tests
// pass a fake clock and sleeper and shorter network limits.
struct ZeltoTiming {
  std::chrono::milliseconds connect{2'000};
  // Bounds each whole node request, the body read included.
  std::chrono::milliseconds request{10'000};
  // A successful ensure is trusted this long.
  std::chrono::milliseconds reuse{2'000};
  // After a server start: the pause before each further discovery, and
  // how many of them before giving up.
  std::chrono::milliseconds poll{500};
  int polls = 120;
  const Clock* clock = nullptr;  // the real clock when null
  Sleeper* sleeper = nullptr;    // the real sleeper when null
};

// One node reply: the status and the body as text (empty when the body
// could not be read).
struct ZeltoReply {
  std::uint16_t status = 0;
  std::string body;
};

// GET `url`, with "Authorization: Bearer {key}" when a key is given. A
// request that cannot be sent fails with "Zelto: {client's text}"; no
// status is a failure here.
ZeltoReply zelto_fetch(const net::HttpClient& client, const std::string& url,
                       const std::optional<std::string>& key);

// The node's answer to a server start: 2xx, or 409 whose "error" says the
// model (by its stem, any letter case) is "already running", succeed;
// anything else throws "Zelto POST /api/servers for '{model}' returned
// {status}: {body}".
void check_start_server_reply(std::uint16_t status, std::string_view body, std::string_view model);

// Applies a descriptor (validated by the caller) to the inner engine's
// learned capabilities: the first profile of the model's stem teaches the
// context window; a v1 descriptor sets native tool calls and the limits,
// any other turns native tool calls off.
void apply_engine_contract(OpenAiCompatEngine& inner, std::string_view model,
                           std::string_view body);

// ZELTO_ENSURE_PORT: an optional "+" then decimal digits up to 65535;
// anything else (or nothing) gives 8080.
std::uint16_t zelto_ensure_port(const std::optional<std::string>& value);

class ZeltoEngine final : public engine::Engine {
 public:
  // `model` and `base_url` are the command line's; absent (or, for the
  // address, blank), ZELTO_MODEL and ZELTO_BASE_URL are read from `env`,
  // with the other ZELTO_ settings. Addresses are trimmed of blanks.
  // Throws the missing-model message when no model, or a blank one, is
  // configured.
  static std::shared_ptr<ZeltoEngine> create(const std::optional<std::string>& model,
                                             const std::optional<std::string>& base_url,
                                             std::uint32_t max_tokens, const EnvLookup& env,
                                             ZeltoTiming timing = {});

  void ensure_ready() override;
  engine::Response complete(const engine::EngineRequest& request) override;
  engine::Response stream(const engine::EngineRequest& request,
                          const engine::DeltaSink& sink) override;
  std::string_view name() const override { return inner_->name(); }
  bool supports_native_tools() const override { return inner_->supports_native_tools(); }
  bool restore_output_cap() override { return inner_->restore_output_cap(); }
  std::optional<std::uint32_t> context_window() const override {
    return inner_->context_window();
  }

  // The model ids the node serves; a valid descriptor is applied to the
  // inner engine on the way.
  std::vector<std::string> discover();
  // Discovery, and a server start when the model is not served, under the
  // engine's lock; skipped within the reuse window of the last success.
  void ensure();
  // Whether one of the ids names the configured model (by stem).
  bool serves(const std::vector<std::string>& ids) const;

  const std::string& model() const { return model_; }
  const std::string& node_url() const { return node_url_; }
  std::uint16_t ensure_port() const { return ensure_port_; }
  const std::optional<std::string>& socket_path() const { return socket_path_; }
  OpenAiCompatEngine& inner() { return *inner_; }

  ZeltoEngine(std::string model, std::string base_url, std::uint32_t max_tokens,
              const EnvLookup& env, ZeltoTiming timing);

 private:
  [[noreturn]] void no_endpoint() const;
  void start_server();
  bool discover_and_check();

  std::string model_;
  std::string node_url_;
  std::optional<std::string> serve_key_;
  std::optional<std::string> console_key_;
  std::optional<std::string> socket_path_;
  std::uint16_t ensure_port_ = kDefaultZeltoEnsurePort;
  ZeltoTiming timing_;
  std::shared_ptr<OpenAiCompatEngine> inner_;
  net::HttpClient node_client_;
  // Held across a whole ensure, so concurrent callers queue behind it and
  // then find its fresh instant.
  std::mutex ensure_mutex_;
  std::optional<std::chrono::steady_clock::time_point> ensured_at_;
};

}  // namespace vireton::providers
