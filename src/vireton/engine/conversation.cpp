#include "vireton/engine/conversation.h"

#include <array>
#include <optional>

#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"

namespace vireton::engine {

Response Response::from_text(std::string text) {
  Response response;
  response.content.emplace_back(Content::Text{std::move(text)});
  response.stop_reason = StopReason::end_turn();
  return response;
}

std::string response_text(const Response& response) {
  std::string out;
  bool first = true;
  for (const Content& block : response.content) {
    if (const auto* text = block.as_text()) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

// ---- Writing ----

namespace {

const char* role_name(Role role) {
  return role == Role::user ? "user" : "assistant";
}

void put_content(json::Writer& w, const Content& content) {
  w.begin_object();
  if (const auto* text = content.as_text()) {
    w.key("kind").string("text");
    w.key("text").string(text->text);
  } else if (const auto* use = content.as_tool_use()) {
    w.key("kind").string("tool_use");
    w.key("id").string(use->id);
    w.key("name").string(use->name);
    w.key("input").generic(use->input);
  } else if (const auto* result = content.as_tool_result()) {
    w.key("kind").string("tool_result");
    w.key("id").string(result->id);
    w.key("content").string(result->content);
    w.key("is_error").boolean(result->is_error);
  }
  w.end_object();
}

void put_contents(json::Writer& w, const std::vector<Content>& contents) {
  w.begin_array();
  for (const Content& c : contents) put_content(w, c);
  w.end_array();
}

void put_message(json::Writer& w, const Message& message) {
  w.begin_object();
  w.key("role").string(role_name(message.role));
  w.key("content");
  put_contents(w, message.content);
  w.end_object();
}

void put_messages(json::Writer& w, std::span<const Message> messages) {
  w.begin_array();
  for (const Message& m : messages) put_message(w, m);
  w.end_array();
}

void put_tools(json::Writer& w, const std::vector<ToolDefinition>& tools) {
  w.begin_array();
  for (const ToolDefinition& tool : tools) {
    w.begin_object();
    w.key("name").string(tool.name);
    w.key("description").string(tool.description);
    w.key("input_schema").generic(tool.input_schema);
    w.end_object();
  }
  w.end_array();
}

void put_stop_reason(json::Writer& w, const StopReason& reason) {
  switch (reason.kind()) {
    case StopReason::Kind::end_turn:
      w.string("end_turn");
      break;
    case StopReason::Kind::tool_use:
      w.string("tool_use");
      break;
    case StopReason::Kind::max_tokens:
      w.string("max_tokens");
      break;
    case StopReason::Kind::other:
      w.begin_object().key("other").string(reason.reason()).end_object();
      break;
  }
}

void put_usage(json::Writer& w, const Usage& usage) {
  w.begin_object();
  w.key("input_tokens").u64(usage.input_tokens);
  w.key("output_tokens").u64(usage.output_tokens);
  w.end_object();
}

template <typename Put, typename T>
std::string compact(Put put, const T& value) {
  std::string out;
  json::Writer w(out);
  put(w, value);
  return out;
}

}  // namespace

std::string write_content(const Content& content) {
  return compact(put_content, content);
}

std::string write_contents(const std::vector<Content>& contents) {
  return compact(put_contents, contents);
}

std::string write_message(const Message& message) {
  return compact(put_message, message);
}

std::string write_messages(const std::vector<Message>& messages) {
  return compact(put_messages, messages);
}

std::string write_tool_definitions(const std::vector<ToolDefinition>& tools) {
  return compact(put_tools, tools);
}

std::string write_request(const EngineRequest& request) {
  std::string out;
  json::Writer w(out);
  write_request(w, request);
  return out;
}

void write_request(json::Writer& w, const EngineRequest& request) {
  w.begin_object();
  w.key("system").string(request.system);
  w.key("messages");
  put_messages(w, request.messages);
  w.key("tools");
  put_tools(w, request.tools);
  w.key("max_tokens").u64(request.max_tokens);
  w.key("temperature").f32(request.temperature);
  w.end_object();
}

std::string write_stop_reason(const StopReason& reason) {
  return compact(put_stop_reason, reason);
}

std::string write_usage(const Usage& usage) { return compact(put_usage, usage); }

std::string write_response(const Response& response) {
  std::string out;
  json::Writer w(out);
  write_response(w, response);
  return out;
}

void write_response(json::Writer& w, const Response& response) {
  w.begin_object();
  w.key("content");
  put_contents(w, response.content);
  w.key("stop_reason");
  put_stop_reason(w, response.stop_reason);
  w.key("usage");
  put_usage(w, response.usage);
  w.end_object();
}

void write_messages(json::Writer& w, std::span<const Message> messages) {
  put_messages(w, messages);
}

void write_tool_definitions(json::Writer& w, const std::vector<ToolDefinition>& tools) {
  put_tools(w, tools);
}

// ---- Reading ----

namespace {

constexpr std::array<std::string_view, 2> kRoleNames = {"user", "assistant"};
constexpr std::array<std::string_view, 4> kStopReasonNames = {
    "end_turn", "tool_use", "max_tokens", "other"};
constexpr std::array<std::string_view, 3> kContentKinds = {
    "text", "tool_use", "tool_result"};

constexpr json::Field kMessageFields[] = {{"role"}, {"content"}};
constexpr json::RecordShape kMessageShape{
    .expectation = "struct Message",
    .fields = kMessageFields,
    .surplus = json::Surplus::fewer_in_array};

constexpr json::Field kUsageFields[] = {{"input_tokens"}, {"output_tokens"}};
constexpr json::RecordShape kUsageShape{
    .expectation = "struct Usage",
    .fields = kUsageFields,
    .surplus = json::Surplus::fewer_in_array};

constexpr json::Field kResponseFields[] = {
    {"content"}, {"stop_reason"}, {"usage"}};
constexpr json::RecordShape kResponseShape{
    .expectation = "struct Response",
    .fields = kResponseFields,
    .surplus = json::Surplus::fewer_in_array};

constexpr json::TaggedShape kContentTag{
    .tag = "kind",
    .expectation = "internally tagged enum Content",
    .variants = kContentKinds};

constexpr json::Field kTextFields[] = {{"text"}};
constexpr json::Field kToolUseFields[] = {{"id"}, {"name"}, {"input"}};
constexpr json::Field kToolResultFields[] = {
    {"id"}, {"content"}, {"is_error"}};
constexpr json::RecordShape kVariantShapes[] = {
    {.expectation = "struct variant Content::Text",
     .fields = kTextFields,
     .surplus = json::Surplus::fewer_in_array},
    {.expectation = "struct variant Content::ToolUse",
     .fields = kToolUseFields,
     .surplus = json::Surplus::fewer_in_array},
    {.expectation = "struct variant Content::ToolResult",
     .fields = kToolResultFields,
     .surplus = json::Surplus::fewer_in_array},
};

// A variant's members after the tag. The array form is read as an array
// record of its own so that surplus elements fail like every other engine
// record's ("fewer elements in array"), counting the members' elements.
void read_variant(const json::TaggedRest& rest, const json::RecordShape& shape,
                  json::FieldReader read_field) {
  if (!rest.is_array()) {
    json::read_record(rest, shape, read_field);
    return;
  }
  const json::Value members = json::Value::make_array(
      json::Array(rest.elements().begin(), rest.elements().end()),
      rest.position());
  json::read_record(members, shape, read_field);
}

}  // namespace

Role read_role(const json::Value& value) {
  return json::read_unit_enum(value, kRoleNames) == 0 ? Role::user
                                                      : Role::assistant;
}

StopReason read_stop_reason(const json::Value& value) {
  const json::ExternalTag tag = json::read_external_tag(value, kStopReasonNames);
  switch (tag.variant) {
    case 0:
      json::expect_unit(tag);
      return StopReason::end_turn();
    case 1:
      json::expect_unit(tag);
      return StopReason::tool_use();
    case 2:
      json::expect_unit(tag);
      return StopReason::max_tokens();
    default:
      return StopReason::other(json::read_string(json::newtype_payload(tag)));
  }
}

Usage read_usage(const json::Value& value) {
  Usage usage;
  json::read_record(value, kUsageShape,
                    [&](std::size_t field, const json::Value& v) {
                      (field == 0 ? usage.input_tokens : usage.output_tokens) =
                          json::read_u64(v);
                    });
  return usage;
}

Content read_content(const json::Value& value) {
  const json::Tagged tagged = json::read_tagged(value, kContentTag);
  const json::RecordShape& shape = kVariantShapes[tagged.variant];
  switch (tagged.variant) {
    case 0: {
      Content::Text text;
      read_variant(tagged.rest, shape,
                   [&](std::size_t, const json::Value& v) {
                     text.text = json::read_string(v);
                   });
      return text;
    }
    case 1: {
      Content::ToolUse use;
      read_variant(tagged.rest, shape,
                   [&](std::size_t field, const json::Value& v) {
                     switch (field) {
                       case 0: use.id = json::read_string(v); break;
                       case 1: use.name = json::read_string(v); break;
                       default: use.input = json::to_generic(v); break;
                     }
                   });
      return use;
    }
    default: {
      Content::ToolResult result;
      read_variant(tagged.rest, shape,
                   [&](std::size_t field, const json::Value& v) {
                     switch (field) {
                       case 0: result.id = json::read_string(v); break;
                       case 1: result.content = json::read_string(v); break;
                       default: result.is_error = json::read_bool(v); break;
                     }
                   });
      return result;
    }
  }
}

std::vector<Content> read_contents(const json::Value& value) {
  return json::read_list(value, read_content);
}

Message read_message(const json::Value& value) {
  Message message;
  json::read_record(value, kMessageShape,
                    [&](std::size_t field, const json::Value& v) {
                      if (field == 0) {
                        message.role = read_role(v);
                      } else {
                        message.content = read_contents(v);
                      }
                    });
  return message;
}

Response read_response(const json::Value& value) {
  Response response;
  json::read_record(value, kResponseShape,
                    [&](std::size_t field, const json::Value& v) {
                      switch (field) {
                        case 0: response.content = read_contents(v); break;
                        case 1: response.stop_reason = read_stop_reason(v); break;
                        default: response.usage = read_usage(v); break;
                      }
                    });
  return response;
}

}  // namespace vireton::engine
