/*
 * Turns conversation values into compact JSON text and back, and also into generic nlohmann
 * values. Records with fixed members are described once in constexpr tables that serve both
 * reading and writing, while content blocks and stop reasons, whose shape depends on the case they
 * hold, have hand-written readers and writers. The json_binding overloads hand both sorts to the
 * JSON kit, so a block nested in a Response reaches put_content or read_content through
 * json::write or json::read. messages_to_generic takes a separate path that bypasses the writer,
 * so a change to a block's members must be made in both places.
 */
#include "vireton/engine/conversation.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"

namespace vireton::engine {

// ---- The records' bindings ----

namespace {

constexpr auto kMessageRecord = json::record(
    json::RecordForm{.expectation = "struct Message", .surplus = json::Surplus::fewer_in_array},
    json::member("role", &Message::role), json::member("content", &Message::content));

// Given a bare expectation text instead of a RecordForm, so unlike kMessageRecord this record does
// not select fewer_in_array for surplus elements.
constexpr auto kToolDefinitionRecord =
    json::record("struct ToolDefinition", json::member("name", &ToolDefinition::name),
                 json::member("description", &ToolDefinition::description),
                 json::member("input_schema", &ToolDefinition::input_schema));

constexpr auto kEngineRequestRecord =
    json::record("struct EngineRequest", json::member("system", &EngineRequest::system),
                 json::member("messages", &EngineRequest::messages),
                 json::member("tools", &EngineRequest::tools),
                 json::member("max_tokens", &EngineRequest::max_tokens),
                 json::member("temperature", &EngineRequest::temperature));

constexpr auto kUsageRecord = json::record(
    json::RecordForm{.expectation = "struct Usage", .surplus = json::Surplus::fewer_in_array},
    json::member("input_tokens", &Usage::input_tokens),
    json::member("output_tokens", &Usage::output_tokens));

constexpr auto kResponseRecord = json::record(
    json::RecordForm{.expectation = "struct Response", .surplus = json::Surplus::fewer_in_array},
    json::member("content", &Response::content),
    json::member("stop_reason", &Response::stop_reason), json::member("usage", &Response::usage));

// A record's reader and writer, as the kit reads and writes a bound record.
template <typename R, const auto& kRecord>
R read_bound_record(const json::Value& v) {
  R out;  // default member initializers only: no zeroing pass first
  json::read_fields(v, kRecord, out);
  return out;
}
template <typename R, const auto& kRecord>
void write_bound_record(json::Writer& w, const R& r) {
  w.begin_object();
  json::write_fields(w, kRecord, r);
  w.end_object();
}
// The table is a template argument by reference, so each record gets its own pair of plain
// functions whose addresses can go into the codec without captured state. This needs tables with
// static storage, as the namespace-scope constants above have.
template <typename R, const auto& kRecord>
constexpr json::CodecBinding<R> record_codec() {
  return json::codec(&read_bound_record<R, kRecord>, &write_bound_record<R, kRecord>);
}

}  // namespace

json::CodecBinding<Message> json_binding(std::type_identity<Message>) {
  return record_codec<Message, kMessageRecord>();
}
json::CodecBinding<ToolDefinition> json_binding(std::type_identity<ToolDefinition>) {
  return record_codec<ToolDefinition, kToolDefinitionRecord>();
}
json::CodecBinding<EngineRequest> json_binding(std::type_identity<EngineRequest>) {
  return record_codec<EngineRequest, kEngineRequestRecord>();
}
json::CodecBinding<Usage> json_binding(std::type_identity<Usage>) {
  return record_codec<Usage, kUsageRecord>();
}
json::CodecBinding<Response> json_binding(std::type_identity<Response>) {
  return record_codec<Response, kResponseRecord>();
}

// An empty text still yields one text block, so the content list of the result is not empty.
Response Response::from_text(std::string text) {
  Response response;
  response.content.emplace_back(Content::Text{std::move(text)});
  response.stop_reason = StopReason::end_turn();
  return response;
}

std::string response_text(const Response& response) {
  std::string out;
  // A flag rather than a test for empty output, because the first text block may itself be empty:
  // blocks "" and "a" give "\na". Blocks of other kinds add no separator, so "a", a tool use and
  // "b" give "a\nb".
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

// The branches cover the three alternatives of Content::Value. An alternative added there without
// a branch here would be written as a bare {}.
void put_content(json::Writer& w, const Content& content) {
  w.begin_object();
  if (const auto* text = content.as_text()) {
    w.key("kind").string("text");
    w.key("text").string(text->text);
  } else if (const auto* use = content.as_tool_use()) {
    w.key("kind").string("tool_use");
    w.key("id").string(use->id);
    w.key("name").string(use->name);
    w.key("input").generic(*use->input);
  } else if (const auto* result = content.as_tool_result()) {
    w.key("kind").string("tool_result");
    w.key("id").string(result->id);
    w.key("content").string(result->content);
    w.key("is_error").boolean(result->is_error);
  }
  w.end_object();
}

// The three plain reasons become bare strings, while other becomes an object with one member, as
// in {"other":"refusal"}. That keeps a provider text that happens to read "end_turn" distinct from
// the real end_turn.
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

// The type of the value selects the form through its json_binding, so one template serves single
// values and lists alike.
template <typename T>
std::string compact(const T& value) {
  std::string out;
  json::Writer w(out);
  json::write(w, value);
  return out;
}

}  // namespace

std::string write_content(const Content& content) { return compact(content); }
std::string write_contents(const std::vector<Content>& contents) { return compact(contents); }
std::string write_message(const Message& message) { return compact(message); }
std::string write_messages(const std::vector<Message>& messages) { return compact(messages); }
std::string write_tool_definitions(const std::vector<ToolDefinition>& tools) {
  return compact(tools);
}
std::string write_request(const EngineRequest& request) { return compact(request); }
std::string write_stop_reason(const StopReason& reason) { return compact(reason); }
std::string write_usage(const Usage& usage) { return compact(usage); }
std::string write_response(const Response& response) { return compact(response); }

// Taking a span lets part of a longer history be written without copying it. The brackets are put
// here and each element goes through Message's binding; an empty span gives [].
void write_messages(json::Writer& w, std::span<const Message> messages) {
  w.begin_array();
  for (const Message& m : messages) json::write(w, m);
  w.end_array();
}
void write_tool_definitions(json::Writer& w, const std::vector<ToolDefinition>& tools) {
  json::write(w, tools);
}
void write_request(json::Writer& w, const EngineRequest& request) { json::write(w, request); }
void write_response(json::Writer& w, const Response& response) { json::write(w, response); }

// ---- Reading ----

namespace {

// The order must match the enumerators of Role: read_role tests for index 0, and
// messages_to_generic uses the enumerator's value as an index into this array.
constexpr std::array<std::string_view, 2> kRoleNames = {"user", "assistant"};
// The positions are the case numbers in read_stop_reason, so reordering the names would silently
// change which reason is read.
constexpr std::array<std::string_view, 4> kStopReasonNames = {"end_turn", "tool_use", "max_tokens",
                                                              "other"};
// A position here is the variant number that selects both the entry in kVariantShapes and the case
// in read_content; generic_content also picks its names by position. put_content spells the same
// names out itself, so a renamed kind must be changed there too.
constexpr std::array<std::string_view, 3> kContentKinds = {"text", "tool_use", "tool_result"};

constexpr json::TaggedShape kContentTag{
    .tag = "kind", .expectation = "internally tagged enum Content", .variants = kContentKinds};

// The position of a field in these lists is the number passed to the callbacks in read_content.
// For a tool use, 0 is id, 1 is name and 2 is input.
constexpr json::Field kTextFields[] = {{"text"}};
constexpr json::Field kToolUseFields[] = {{"id"}, {"name"}, {"input"}};
constexpr json::Field kToolResultFields[] = {{"id"}, {"content"}, {"is_error"}};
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
  // Copies the elements left after the tag into an array value of their own, so ["text","hi"] is
  // read as the one-element record ["hi"]. The original position is passed along for the new
  // value.
  const json::Value members = json::Value::make_array(
      json::Array(rest.elements().begin(), rest.elements().end()), rest.position());
  json::read_record(members, shape, read_field);
}

}  // namespace

// Index 0 is user and whatever else the reader returns is assistant, which is right just as long
// as kRoleNames has two entries.
Role read_role(const json::Value& value) {
  return json::read_unit_enum(value, kRoleNames) == 0 ? Role::user : Role::assistant;
}

StopReason read_stop_reason(const json::Value& value) {
  // Accepts both spellings that put_stop_reason produces: a bare name, or an object whose single
  // name is the tag and whose value is the payload.
  const json::ExternalTag tag = json::read_external_tag(value, kStopReasonNames);
  switch (tag.variant) {
    case 0:
      // A plain reason must come without a payload; the check runs before the value is built.
      json::expect_unit(tag);
      return StopReason::end_turn();
    case 1:
      json::expect_unit(tag);
      return StopReason::tool_use();
    case 2:
      json::expect_unit(tag);
      return StopReason::max_tokens();
    // Index 3, other, is the one reason that needs a payload, and the payload must be a string.
    default:
      return StopReason::other(json::read_string(json::newtype_payload(tag)));
  }
}

Content read_content(const json::Value& value) {
  const json::Tagged tagged = json::read_tagged(value, kContentTag);
  // The shape and the case below are chosen by the same index, so the field numbers a callback
  // sees belong to the struct it fills.
  const json::RecordShape& shape = kVariantShapes[tagged.variant];
  switch (tagged.variant) {
    case 0: {
      Content::Text text;
      // Text has a single member, so the field number is ignored.
      read_variant(tagged.rest, shape,
                   [&](std::size_t, const json::Value& v) { text.text = json::read_string(v); });
      return text;
    }
    case 1: {
      Content::ToolUse use;
      read_variant(tagged.rest, shape, [&](std::size_t field, const json::Value& v) {
        switch (field) {
          case 0:
            use.id = json::read_string(v);
            break;
          case 1:
            use.name = json::read_string(v);
            break;
          default:
            // Unlike id and name, the input is not required to be a string; it is kept as a
            // generic value for the tool to interpret.
            use.input = json::to_generic(v);
            break;
        }
      });
      return use;
    }
    default: {
      Content::ToolResult result;
      read_variant(tagged.rest, shape, [&](std::size_t field, const json::Value& v) {
        switch (field) {
          case 0:
            result.id = json::read_string(v);
            break;
          case 1:
            result.content = json::read_string(v);
            break;
          default:
            result.is_error = json::read_bool(v);
            break;
        }
      });
      return result;
    }
  }
}

// Goes through the kit's list reading, which comes back to read_content for each element by way of
// Content's binding.
std::vector<Content> read_contents(const json::Value& value) {
  return json::read<std::vector<Content>>(value);
}
Message read_message(const json::Value& value) { return json::read<Message>(value); }
Usage read_usage(const json::Value& value) { return json::read<Usage>(value); }
Response read_response(const json::Value& value) { return json::read<Response>(value); }

json::UnitEnumBinding json_binding(std::type_identity<Role>) { return json::unit_enum(kRoleNames); }
// Reader and writer are bound as a pair, so a member added to one must be added to the other for
// written blocks to be readable again.
json::CodecBinding<Content> json_binding(std::type_identity<Content>) {
  return json::codec(read_content, put_content);
}
json::CodecBinding<StopReason> json_binding(std::type_identity<StopReason>) {
  return json::codec(read_stop_reason, put_stop_reason);
}

// ---- Generic values ----

namespace {

// put_content's members as a generic value; tested against the written
// form, so the two cannot drift apart.
nlohmann::json generic_content(const Content& content) {
  nlohmann::json out = nlohmann::json::object();
  if (const auto* text = content.as_text()) {
    out["kind"] = std::string(kContentKinds[0]);
    out["text"] = text->text;
  } else if (const auto* use = content.as_tool_use()) {
    out["kind"] = std::string(kContentKinds[1]);
    out["id"] = use->id;
    out["name"] = use->name;
    out["input"] = *use->input;
  } else if (const auto* result = content.as_tool_result()) {
    out["kind"] = std::string(kContentKinds[2]);
    out["id"] = result->id;
    out["content"] = result->content;
    out["is_error"] = result->is_error;
  }
  return out;
}

}  // namespace

nlohmann::json messages_to_generic(std::span<const Message> messages) {
  // Created explicitly as an array, since a default-constructed value is null and an empty span
  // would then not give [].
  nlohmann::json out = nlohmann::json::array();
  // The generic value has no reserve of its own, so the underlying vector is taken out by
  // reference to allocate once for all messages.
  auto& elements = out.get_ref<nlohmann::json::array_t&>();
  elements.reserve(messages.size());
  for (const Message& m : messages) {
    // An array from the start, so a message without blocks keeps "content": [] instead of null.
    nlohmann::json content = nlohmann::json::array();
    for (const Content& c : m.content) content.push_back(generic_content(c));
    // The nested braces become an object because each inner pair starts with a string; nlohmann
    // would otherwise build an array from them.
    elements.push_back({{"role", std::string(kRoleNames[static_cast<std::size_t>(m.role)])},
                        {"content", std::move(content)}});
  }
  return out;
}

}  // namespace vireton::engine
