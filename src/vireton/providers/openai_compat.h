#pragma once
// The engine of every chat-completions server: hosted presets, local
// servers and the Zelto node. It learns from a provider's own error replies
// what the provider refuses (a lower token limit, the tool role, the system
// role, sampling parameters, a smaller context) and sends the request again,
// up to six sends per call; what it learns stays for later calls.
//
//   auto engine = OpenAiCompatEngine::create("groq", "m", "https://…/v1", key, 8192, env);
//   Response r = engine->complete(request);

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/env.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/engine.h"
#include "vireton/engine/sse.h"
#include "vireton/net/http.h"

namespace vireton::providers {

// The fixed provider text of this engine's errors, whatever the preset.
inline constexpr std::string_view kOpenAiCompatProvider = "OpenAI-compat API";
// Sends per complete() call.
inline constexpr int kMaxSends = 6;
// complete() never lowers the output cap below this.
inline constexpr std::uint32_t kMinOutputCap = 512;

// What one engine has learned of its backend.
struct EngineCaps {
  std::optional<std::uint64_t> max_request_bytes{};
  std::optional<std::uint32_t> max_completion_tokens{};
  std::optional<std::uint32_t> context_tokens{};
  std::uint32_t output_cap = 0;
  bool sampling_params = true;
  bool tool_role = true;
  bool fold_system = false;
  bool streaming = true;
  bool native_tools = true;
  bool operator==(const EngineCaps&) const = default;
};

// Folds what one call changed (`after` against its starting copy `before`)
// into the shared record: limits only shrink, flags move only their one
// way, and members the call left alone keep whatever others wrote since.
void merge_learned(EngineCaps& shared, const EngineCaps& before, const EngineCaps& after);

// The first "{keyword}\s+(\d+)" in the text, when the number fits 32 bits.
std::optional<std::uint32_t> number_after_keyword(std::string_view text, std::string_view keyword);

// VIRETON_CONTEXT_WINDOW as a token count: digits with an optional "+";
// anything else, and 0, count as absent.
std::optional<std::uint32_t> context_window_from_env(const EnvLookup& env);

// What one streamed reply has gathered so far.
struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};
struct OpenAiStreamState {
  std::string text;
  std::optional<std::string> finish_reason;
  // Keyed by (stream index, how many earlier calls used that index): a new
  // id on an index starts a fresh call there.
  std::map<std::pair<std::uint64_t, std::uint64_t>, ToolCallAccumulator> tool_calls;
  std::map<std::uint64_t, std::uint64_t> generation;  // the current call per index
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // The message of the first payload that reported an error.
  std::optional<std::string> error;
};

// Applies one "data:" payload; one it cannot use changes nothing.
void handle_openai_stream_data(OpenAiStreamState& state, std::string_view payload,
                               const engine::DeltaSink& sink);
engine::Response assemble_stream_response(OpenAiStreamState state);

// Reads a streamed reply's body as it arrives, in pieces of any size: a
// character or an event cut between pieces is kept whole.
class OpenAiStreamReader {
 public:
  explicit OpenAiStreamReader(engine::DeltaSink sink) : sink_(std::move(sink)) {}
  // Throws EngineError::Transport when a payload reported an error.
  void push(std::string_view bytes);
  // Applies an unterminated last event, then assembles the reply.
  engine::Response finish();

 private:
  void check_error() const;

  engine::DeltaSink sink_;
  engine::SseBuffer buffer_;
  utf8::StreamDecoder decoder_;
  OpenAiStreamState state_;
};

class OpenAiCompatEngine : public engine::Engine {
 public:
  // `env` is read once here, for VIRETON_CONTEXT_WINDOW.
  static std::shared_ptr<OpenAiCompatEngine> create(std::string provider, std::string model,
                                                    std::string base_url,
                                                    std::optional<std::string> api_key,
                                                    std::uint32_t max_tokens,
                                                    const EnvLookup& env);

  engine::Response complete(const engine::EngineRequest& request) override;
  engine::Response stream(const engine::EngineRequest& request,
                          const engine::DeltaSink& sink) override;
  std::string_view name() const override { return label_; }
  bool supports_native_tools() const override;
  bool restore_output_cap() override;
  std::optional<std::uint32_t> context_window() const override;

  // Applied from what a backend advertises; 0 means unknown and is ignored.
  void set_native_tools(bool value);
  void learn_context_tokens(std::uint32_t tokens);
  void learn_max_request_bytes(std::uint64_t bytes);
  void learn_max_completion_tokens(std::uint32_t tokens);

  EngineCaps caps() const;
  const std::string& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }

  OpenAiCompatEngine(std::string provider, std::string model, std::string base_url,
                     std::optional<std::string> api_key, std::uint32_t max_tokens,
                     const EnvLookup& env);

 private:
  net::HttpRequest post(std::string body) const;
  // The exchanges with every tool name already in the form the API takes.
  engine::Response complete_wire(const engine::EngineRequest& request);
  engine::Response stream_wire(const engine::EngineRequest& request,
                               const engine::DeltaSink& sink);
  // Folds a call's learning into caps_ under the lock.
  void commit(const EngineCaps& before, const EngineCaps& after);

  std::string provider_;
  std::string model_;
  std::string base_url_;
  std::string label_;
  std::optional<std::string> api_key_;
  std::uint32_t max_tokens_;
  net::HttpClient http_;
  mutable std::mutex caps_mutex_;
  EngineCaps caps_;
};

}  // namespace vireton::providers
