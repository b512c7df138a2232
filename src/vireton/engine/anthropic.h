#pragma once
// The engine that talks to the Anthropic Messages API: one POST of a JSON
// body per call to "{base}/v1/messages", answered whole or as server-sent
// events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/utf8.h"
#include "vireton/engine/engine.h"
#include "vireton/engine/sse.h"
#include "vireton/net/http.h"

namespace vireton::engine {

// The provider label in this engine's EngineError values.
inline constexpr std::string_view kAnthropicProvider = "Anthropic API";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicEngine final : public Engine {
 public:
  // The key is sent only in the "x-api-key" header; nothing logs it.
  AnthropicEngine(net::HttpClientPtr client, std::string api_key, std::string model,
                  std::string base_url);

  Response complete(const EngineRequest& request) override;
  Response stream(const EngineRequest& request, const DeltaSink& sink) override;
  std::string_view name() const override { return label_; }
  bool supports_native_tools() const override { return true; }

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }

 private:
  net::HttpRequest http_request(const EngineRequest& request, bool stream) const;
  // The exchanges with every tool name already in the form the API takes.
  Response complete_wire(const EngineRequest& request);
  Response stream_wire(const EngineRequest& request, const DeltaSink& sink);

  const net::HttpClientPtr client_;
  const std::string api_key_;
  const std::string model_;
  const std::string base_url_;
  const std::string label_;
};

// The request body, compact; `stream` adds "stream":true as the last member.
std::string anthropic_request_body(std::string_view model, const EngineRequest& request,
                                   bool stream);

// The Response of a whole reply body; throws the JSON reader's error.
Response decode_anthropic_response(std::string_view body);

// The stop reason of a whole reply ("stop_reason" absent or null: nothing).
StopReason anthropic_stop_reason(const std::optional<std::string>& reason);

// ---- Streaming ----

struct PendingToolUse {
  std::string id;
  std::string name;
  std::string input_json;  // the input's JSON text as received so far
};

struct AnthropicStreamState {
  std::string text;
  std::optional<std::string> stop_reason;
  std::map<std::uint64_t, PendingToolUse> tool_blocks;  // by block index
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // "message_stop" arrived: only then is the reply whole.
  bool stopped = false;
  // What an "error" event said, as "{type}: {message}".
  std::optional<std::string> error;
};

// Consumes every complete event in the buffer, filling the state and
// handing each non-empty text and thinking fragment to the sink.
void parse_anthropic_stream(SseBuffer& buffer, AnthropicStreamState& state, const DeltaSink& sink);

// The Response of a finished stream.
Response assemble_anthropic_response(const AnthropicStreamState& state);

// One streamed body read piece by piece: bytes in, fragments to the sink,
// the Response at the end. A character cut by a piece boundary is carried
// over whole.
class AnthropicStreamReader {
 public:
  explicit AnthropicStreamReader(const DeltaSink& sink) : sink_(sink) {}
  void push(std::string_view bytes);
  // Throws a transport EngineError when the stream carried an "error" event
  // or ended before "message_stop".
  Response finish();

 private:
  const DeltaSink& sink_;
  utf8::StreamDecoder decoder_;
  SseBuffer buffer_;
  AnthropicStreamState state_;
};

}  // namespace vireton::engine
