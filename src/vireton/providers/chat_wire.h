#pragma once
// The JSON of the chat-completions route: the request body built from an
// EngineRequest under the engine's learned switches, and the reader of a
// whole (non-streamed) reply.
//
//   ChatBodySwitches s{.fold_system = false, .tool_role = true, ...};
//   std::string body = build_chat_body("model-x", request, s);   // may throw
//   ChatReply reply = read_chat_reply(body_text);                 // may throw
//
// Bodies are compact with every object's members in ascending byte order
// of their names, so equal requests give equal bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/base/json/write.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine_error.h"

namespace vireton::providers {

using engine::RequestRefused;

struct ChatToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
  bool operator==(const ChatToolCall&) const = default;
};

// One message of the "messages" member.
struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ChatToolCall> tool_calls;  // assistant only; written when not empty
  std::string tool_call_id;              // tool only
  bool operator==(const ChatMessage&) const = default;
};

inline constexpr std::string_view kNativeToolsRefused =
    "native tool calls are not advertised by this backend";

std::vector<ChatMessage> build_chat_messages(const engine::EngineRequest& request,
                                             bool fold_system, bool tool_role);
void write_chat_message(json::Writer& w, const ChatMessage& message);

// The learned switches one body is built under (one snapshot of them).
struct ChatBodySwitches {
  bool fold_system = false;
  bool tool_role = true;
  bool sampling_params = true;
  bool native_tools = true;
  std::uint32_t output_cap = 0;
  std::optional<std::uint64_t> max_request_bytes{};
  bool stream = false;
};

// Adds "tools" to an open body object, or throws RequestRefused when the
// request has tools and native tools are off.
void build_tools_member(json::Writer& w, const std::vector<engine::ToolDefinition>& tools,
                        bool native_tools);
// Throws RequestRefused "request exceeds advertised max_request_bytes (N)"
// when the body is longer than the limit.
void check_request_size(std::string_view body, std::optional<std::uint64_t> max_request_bytes);

// The whole body; throws RequestRefused as the two checks above do.
std::string build_chat_body(std::string_view model, const engine::EngineRequest& request,
                            const ChatBodySwitches& switches);

// The first choice of a whole reply.
struct ChatReply {
  std::vector<engine::Content> content;
  std::optional<std::string> finish_reason;
  engine::Usage usage;
};

// Throws "decoding OpenAI-compat response: {}" with the JSON reader's
// failure (missing or duplicate members, wrong types), or "OpenAI-compat
// response had no choices".
ChatReply read_chat_reply(std::string_view body);

// Tool-call arguments as JSON: any value, or {} when they do not parse.
// With `budget`, the arguments of a reply: their values are taken from the
// reply's budget (engine/wire.h), and running out of it ends the reply.
nlohmann::json parse_arguments(std::string_view arguments, std::size_t* budget = nullptr);

}  // namespace vireton::providers
