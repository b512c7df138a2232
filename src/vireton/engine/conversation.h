#pragma once
// The engine-neutral conversation: what every engine consumes and
// produces, with its exact compact JSON forms and strict readers. Every
// value owns its texts, lists and JSON values, so copies are deep.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/boxed.h"
#include "vireton/base/json/fwd.h"
#include "vireton/engine/fwd.h"

namespace vireton::engine {

enum class Role { user, assistant };

struct Content {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    json::Boxed input;
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  using Value = std::variant<Text, ToolUse, ToolResult>;

  Value value;

  Content(Text t) : value(std::move(t)) {}        // NOLINT
  Content(ToolUse t) : value(std::move(t)) {}     // NOLINT
  Content(ToolResult t) : value(std::move(t)) {}  // NOLINT

  const Text* as_text() const { return std::get_if<Text>(&value); }
  const ToolUse* as_tool_use() const { return std::get_if<ToolUse>(&value); }
  const ToolResult* as_tool_result() const { return std::get_if<ToolResult>(&value); }
  bool operator==(const Content&) const = default;
};

struct Message {
  Role role = Role::user;
  std::vector<Content> content;
  bool operator==(const Message&) const = default;
};

// One tool as offered to an engine.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Boxed input_schema;  // the JSON Schema of the arguments
  bool operator==(const ToolDefinition&) const = default;
};

struct EngineRequest {
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  std::uint32_t max_tokens = 0;
  float temperature = 0.0F;
};

class StopReason {
 public:
  enum class Kind { end_turn, tool_use, max_tokens, other };

  StopReason() = default;
  static StopReason end_turn() { return StopReason(Kind::end_turn, {}); }
  static StopReason tool_use() { return StopReason(Kind::tool_use, {}); }
  static StopReason max_tokens() { return StopReason(Kind::max_tokens, {}); }
  // Any other reason, carrying the provider's own text.
  static StopReason other(std::string reason) { return StopReason(Kind::other, std::move(reason)); }

  Kind kind() const { return kind_; }
  // The provider's reason; empty unless kind() is other.
  const std::string& reason() const { return reason_; }
  bool operator==(const StopReason&) const = default;

 private:
  StopReason(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_ = Kind::end_turn;
  std::string reason_;
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct Response {
  std::vector<Content> content;
  StopReason stop_reason;
  Usage usage;

  // One text block, end_turn, no usage.
  static Response from_text(std::string text);
  bool operator==(const Response&) const = default;
};

// One fragment of a reply handed out while it streams; never written.
struct StreamDelta {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string text;
    bool operator==(const Thinking&) const = default;
  };
  std::variant<Text, Thinking> value;

  StreamDelta(Text t) : value(std::move(t)) {}      // NOLINT
  StreamDelta(Thinking t) : value(std::move(t)) {}  // NOLINT
  bool operator==(const StreamDelta&) const = default;
};

// The texts of the reply's text blocks, one line feed between neighbours.
std::string response_text(const Response& response);

// How the values above are read and written, so that other records hold
// them: roles by name, content blocks tagged by "kind", stop reasons
// externally tagged, the others as records of their members.
json::UnitEnumBinding json_binding(std::type_identity<Role>);
json::CodecBinding<Content> json_binding(std::type_identity<Content>);
json::CodecBinding<StopReason> json_binding(std::type_identity<StopReason>);
json::CodecBinding<Message> json_binding(std::type_identity<Message>);
json::CodecBinding<ToolDefinition> json_binding(std::type_identity<ToolDefinition>);
json::CodecBinding<EngineRequest> json_binding(std::type_identity<EngineRequest>);
json::CodecBinding<Usage> json_binding(std::type_identity<Usage>);
json::CodecBinding<Response> json_binding(std::type_identity<Response>);

// Compact JSON forms.
std::string write_content(const Content& content);
std::string write_contents(const std::vector<Content>& contents);
std::string write_message(const Message& message);
std::string write_messages(const std::vector<Message>& messages);
std::string write_tool_definitions(const std::vector<ToolDefinition>& tools);
std::string write_request(const EngineRequest& request);
std::string write_stop_reason(const StopReason& reason);
std::string write_usage(const Usage& usage);
std::string write_response(const Response& response);

// The same forms as the next value of an open writer (a member of a larger
// record, say), so they are built once in place.
void write_messages(json::Writer& w, std::span<const Message> messages);
void write_tool_definitions(json::Writer& w, const std::vector<ToolDefinition>& tools);
void write_request(json::Writer& w, const EngineRequest& request);
void write_response(json::Writer& w, const Response& response);

// The same form as a generic JSON value (objects in byte order of their
// names, as generic values keep them), built without going through text.
nlohmann::json messages_to_generic(std::span<const Message> messages);

// Readers of an already parsed value; each throws vireton::Error with the
// reading failure's text and builds nothing on failure.
Role read_role(const json::Value& value);
Content read_content(const json::Value& value);
std::vector<Content> read_contents(const json::Value& value);
Message read_message(const json::Value& value);
StopReason read_stop_reason(const json::Value& value);
Usage read_usage(const json::Value& value);
Response read_response(const json::Value& value);

}  // namespace vireton::engine
