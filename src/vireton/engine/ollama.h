#pragma once
// The engine that talks to an Ollama server through its native chat API:
// one POST to "{base}/api/chat" per call, answered with one JSON object or,
// streamed, with one JSON object per line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/json/boxed.h"
#include "vireton/base/json/fwd.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/engine.h"
#include "vireton/engine/engine_kind.h"
#include "vireton/engine/wire.h"
#include "vireton/net/http.h"

namespace vireton::engine {

inline constexpr std::string_view kOllamaProvider = "Ollama";

struct OllamaOptions {
  std::string base_url{kDefaultOllamaBaseUrl};
  std::optional<std::uint32_t> num_ctx = 32768;  // context size asked of the server
  bool native_tools = true;                      // the answer of supports_native_tools
  std::optional<bool> think{};                   // "think" when set
};

class OllamaEngine final : public Engine {
 public:
  OllamaEngine(std::string model, net::HttpClientPtr client, OllamaOptions options = {});

  Response complete(const EngineRequest& request) override;
  Response stream(const EngineRequest& request, const DeltaSink& sink) override;
  std::string_view name() const override { return label_; }
  bool supports_native_tools() const override { return options_.native_tools; }

  const std::string& model() const { return model_; }
  const OllamaOptions& options() const { return options_; }

 private:
  net::HttpRequest http_request(const EngineRequest& request, bool stream) const;

  const std::string model_;
  const net::HttpClientPtr client_;
  const OllamaOptions options_;
  const std::string label_;
};

// ---- Wire records ----

struct WireToolCallFunction {
  std::string name;
  json::Boxed arguments;  // any JSON value; null when absent
  bool operator==(const WireToolCallFunction&) const = default;
};

struct WireToolCall {
  WireToolCallFunction function;
  bool operator==(const WireToolCall&) const = default;
};
// One request message.
struct WireMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<WireToolCall> tool_calls;
  bool operator==(const WireMessage&) const = default;
};

// One reply, or one line of a streamed reply.
struct OllamaReply {
  std::string content;
  std::optional<std::string> thinking;
  std::vector<WireToolCall> tool_calls;
  std::optional<std::string> done_reason;
  std::optional<std::uint64_t> prompt_eval_count;
  std::optional<std::uint64_t> eval_count;
};

// The wire messages of one conversation message: the text and tool calls
// as one message first (none when both are empty), then one "tool"
// message per tool result, in block order.
std::vector<WireMessage> to_wire_messages(const Message& message);

// The request body, compact.
std::string ollama_request_body(std::string_view model, const OllamaOptions& options,
                                const EngineRequest& request, bool stream);

// Reads one reply record; throws the JSON reader's error.
OllamaReply read_ollama_reply(const json::Value& value);

Response map_ollama_reply(const std::string& content, const std::optional<std::string>& thinking,
                          const std::vector<WireToolCall>& tool_calls,
                          const std::optional<std::string>& done_reason,
                          std::optional<std::uint64_t> prompt_eval_count,
                          std::optional<std::uint64_t> eval_count);

// One streamed body read piece by piece: each complete line is applied as
// soon as its line feed arrives, its fragments handed to the sink.
class OllamaStreamReader {
 public:
  explicit OllamaStreamReader(const DeltaSink& sink) : sink_(sink) {}
  void push(std::string_view bytes);
  // An unterminated last line is dropped. Throws a transport EngineError
  // when no line said "done": true, or a line carried an "error".
  Response finish();

 private:
  void apply(std::string_view line);

  const DeltaSink& sink_;
  utf8::StreamDecoder decoder_;
  std::string buffer_;
  std::size_t scan_ = 0;  // no line feed before this
  OllamaReply total_;
  // The values the tool calls gathered from all lines may still hold.
  std::size_t values_left_ = wire::kMaxReplyValues;
  std::optional<std::string> error_;
  bool done_ = false;
};

}  // namespace vireton::engine
