/*
 * Translates between the engine's messages and chat-completions JSON, in both directions.
 * build_chat_body first turns the request into a flat list of ChatMessage, reshaped on demand to
 * do without the system role or the tool role, then writes it out with the tools and checks the
 * final size. read_chat_reply parses a body into the Wire records and moves their contents into a
 * ChatReply. Both directions use parse_arguments to turn a call's argument text into JSON.
 */
#include "vireton/providers/chat_wire.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/wire.h"

namespace vireton::providers {

using engine::Content;
using engine::EngineRequest;
using engine::Message;
using engine::Role;
using engine::ToolDefinition;

namespace {

// ---- Reply records ----

struct WireFn {
  std::string name;
  // JSON text held in a string; parse_arguments turns it into a value later.
  std::string arguments;
};
// The argument carries just a type: overload resolution on it picks the binding, and having WireFn
// as its template argument lets code in another namespace find this function by argument-dependent
// lookup. The binding is static, so the returned reference stays valid.
const auto& json_binding(std::type_identity<WireFn>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireFn", .surplus = json::Surplus::fewer_in_array},
      json::member("name", &WireFn::name),
      json::member("arguments", &WireFn::arguments, json::Presence::defaulted));
  return kBinding;
}

struct WireToolCall {
  std::string id;
  WireFn function;
};
const auto& json_binding(std::type_identity<WireToolCall>) {
  static constexpr auto kBinding =
      json::record(json::RecordForm{.expectation = "struct WireToolCall",
                                    .surplus = json::Surplus::fewer_in_array},
                   json::member("id", &WireToolCall::id),
                   json::member("function", &WireToolCall::function));
  return kBinding;
}

struct WireOutMessage {
  // read_chat_reply treats missing and empty text alike: neither makes a content block.
  std::optional<std::string> content;
  std::vector<WireToolCall> tool_calls;
};
const auto& json_binding(std::type_identity<WireOutMessage>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireOutMessage",
                       .surplus = json::Surplus::fewer_in_array},
      json::member("content", &WireOutMessage::content, json::Presence::optional_defaulted),
      json::member("tool_calls", &WireOutMessage::tool_calls, json::Presence::defaulted));
  return kBinding;
}

struct WireChoice {
  WireOutMessage message;
  std::optional<std::string> finish_reason;
};
const auto& json_binding(std::type_identity<WireChoice>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireChoice", .surplus = json::Surplus::fewer_in_array},
      json::member("message", &WireChoice::message),
      json::member("finish_reason", &WireChoice::finish_reason,
                   json::Presence::optional_defaulted));
  return kBinding;
}

struct WireUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};
const auto& json_binding(std::type_identity<WireUsage>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireUsage", .surplus = json::Surplus::fewer_in_array},
      json::member("prompt_tokens", &WireUsage::prompt_tokens, json::Presence::defaulted),
      json::member("completion_tokens", &WireUsage::completion_tokens, json::Presence::defaulted));
  return kBinding;
}

struct WireResponse {
  std::vector<WireChoice> choices;
  WireUsage usage;  // absent: zeros; null is refused
};
const auto& json_binding(std::type_identity<WireResponse>) {
  static constexpr auto kBinding =
      json::record(json::RecordForm{.expectation = "struct WireResponse",
                                    .surplus = json::Surplus::fewer_in_array},
                   json::member("choices", &WireResponse::choices),
                   json::member("usage", &WireResponse::usage, json::Presence::defaulted));
  return kBinding;
}

// ---- Message conversion ----

ChatMessage plain(std::string role, std::string content) {
  return ChatMessage{std::move(role), std::move(content), {}, {}};
}

// Appends exactly one message for an assistant turn, but possibly several for another: one per
// tool result, then one for the text.
void append_converted(std::vector<ChatMessage>& out, const Message& message) {
  if (message.role == Role::assistant) {
    ChatMessage m = plain("assistant", {});
    for (const Content& block : message.content) {
      if (const auto* t = block.as_text()) {
        if (!m.content.empty()) m.content += '\n';
        m.content += t->text;
      } else if (const auto* use = block.as_tool_use()) {
        m.tool_calls.push_back({use->id, use->name, json::compact_text(*use->input)});
      }
    }
    out.push_back(std::move(m));
    return;
  }
  // Chat-completions servers want the tool messages right after the
  // assistant's calls, so the results go first and the user's text after.
  std::string text;
  // A flag and not a test for empty text: the blocks "" and "x" give "\nx" here, whereas the
  // assistant branch above gives "x".
  bool has_text = false;
  bool has_results = false;
  for (const Content& block : message.content) {
    if (const auto* t = block.as_text()) {
      if (has_text) text += '\n';
      text += t->text;
      has_text = true;
    } else if (const auto* result = block.as_tool_result()) {
      out.push_back(ChatMessage{"tool", result->content, {}, result->id});
      has_results = true;
    }
  }
  // A turn of results alone adds no user message, while one with neither text nor results still
  // adds an empty one, so no turn vanishes from the list.
  if (has_text || !has_results) out.push_back(plain("user", std::move(text)));
}

// Puts the system text ahead of the first user message's own, with a blank line between. If there
// is no user message, it becomes one at the front.
void fold_system_text(std::vector<ChatMessage>& messages, const std::string& system) {
  for (ChatMessage& m : messages) {
    if (m.role == "user") {
      m.content = fmt::format("{}\n\n{}", system, m.content);
      return;
    }
  }
  messages.insert(messages.begin(), plain("user", system));
}

// Rewrites tool traffic as plain text. Calls become fenced JSON in the assistant's message, and a
// run of results gathers in pending until another message, or the end of the list, flushes it as
// one user message.
std::vector<ChatMessage> fold_tools(std::vector<ChatMessage> messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  std::vector<std::string> pending;
  const auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i != 0) joined += '\n';
      joined += pending[i];
    }
    out.push_back(plain("user", std::move(joined)));
    pending.clear();
  };
  for (ChatMessage& m : messages) {
    if (m.role == "tool") {
      // Two results "a" and "b" in a row join to "## Tool results\n\n### tool\na\n\n### tool\nb".
      if (pending.empty()) pending.emplace_back("## Tool results");
      pending.push_back(fmt::format("\n### {}\n{}", "tool", m.content));
      continue;
    }
    flush();
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      std::string text = std::move(m.content);
      for (const ChatToolCall& call : m.tool_calls) {
        nlohmann::json object = nlohmann::json::object();
        object["input"] = parse_arguments(call.arguments);
        object["tool"] = call.name;
        text += fmt::format("\n```json\n{}\n```\n", json::compact_text(object));
      }
      // Trimmed because each fenced block begins and ends with a line break, which would otherwise
      // open the message when the turn had no text.
      out.push_back(plain("assistant", std::string(utf8::trim_white_space(text))));
      continue;
    }
    out.push_back(std::move(m));
  }
  flush();
  return out;
}

// Keys are written in alphabetical order, here as in the messages, the tools and the body; a new
// key has to be placed by hand to keep that order.
void write_tool_call(json::Writer& w, const ChatToolCall& call) {
  w.begin_object();
  w.key("function").begin_object();
  // Goes out as a string that holds JSON, not as a nested object, which is how the
  // chat-completions format carries arguments.
  w.key("arguments").string(call.arguments);
  w.key("name").string(call.name);
  w.end_object();
  w.key("id").string(call.id);
  w.key("type").string("function");
  w.end_object();
}

}  // namespace

// Malformed text, such as arguments cut off midway, yields an empty object, so the call itself
// survives. Running out of the value budget is the exception: that error is thrown on, or an
// oversized reply would pass for a call without arguments.
nlohmann::json parse_arguments(std::string_view arguments, std::size_t* budget) {
  try {
    return json::to_generic(json::parse(arguments, {.value_budget = budget}));
  } catch (const Error& e) {
    if (std::optional<Error> over = engine::wire::over_reply_values(e)) throw *over;
    return nlohmann::json::object();
  }
}

std::vector<ChatMessage> build_chat_messages(const EngineRequest& request, bool fold_system,
                                             bool tool_role) {
  std::vector<ChatMessage> out;
  out.reserve(request.messages.size() + 1);
  if (!fold_system && !request.system.empty()) out.push_back(plain("system", request.system));
  for (const Message& message : request.messages) append_converted(out, message);
  // Has to precede fold_tools, which turns results into user messages: after it, the system text
  // could end up in front of tool results.
  if (fold_system && !request.system.empty()) fold_system_text(out, request.system);
  if (!tool_role) out = fold_tools(std::move(out));
  return out;
}

void write_chat_message(json::Writer& w, const ChatMessage& m) {
  w.begin_object();
  w.key("content").string(m.content);
  w.key("role").string(m.role);
  if (m.role == "tool") w.key("tool_call_id").string(m.tool_call_id);
  if (!m.tool_calls.empty()) {
    w.key("tool_calls").begin_array();
    for (const ChatToolCall& call : m.tool_calls) write_tool_call(w, call);
    w.end_array();
  }
  w.end_object();
}

// Writes a member, so w must be inside an open object. An empty list writes no key at all, and
// tools without native support are refused, not silently dropped.
void build_tools_member(json::Writer& w, const std::vector<ToolDefinition>& tools,
                        bool native_tools) {
  if (tools.empty()) return;
  if (!native_tools) throw typed_error<RequestRefused>(std::string(kNativeToolsRefused));
  w.key("tools").begin_array();
  for (const ToolDefinition& tool : tools) {
    w.begin_object();
    w.key("function").begin_object();
    w.key("description").string(tool.description);
    w.key("name").string(tool.name);
    w.key("parameters").generic(*tool.input_schema);
    w.end_object();
    w.key("type").string("function");
    w.end_object();
  }
  w.end_array();
}

void check_request_size(std::string_view body, std::optional<std::uint64_t> max_request_bytes) {
  // A body of exactly the limit passes; without a limit there is no check.
  if (max_request_bytes && body.size() > *max_request_bytes) {
    throw typed_error<RequestRefused>(
        fmt::format("request exceeds advertised max_request_bytes ({})", *max_request_bytes));
  }
}

std::string build_chat_body(std::string_view model, const EngineRequest& request,
                            const ChatBodySwitches& s) {
  const std::vector<ChatMessage> messages =
      build_chat_messages(request, s.fold_system, s.tool_role);
  std::string body;
  json::Writer w(body);
  w.begin_object();
  // The smaller value wins: 8000 asked for with a cap of 4096 sends 4096.
  w.key("max_tokens").u64(std::min(request.max_tokens, s.output_cap));
  w.key("messages").begin_array();
  for (const ChatMessage& m : messages) write_chat_message(w, m);
  w.end_array();
  w.key("model").string(model);
  if (s.stream) w.key("stream").boolean(true);
  if (s.sampling_params) {
    // The float's exact value as a double; null when not finite.
    w.key("temperature").f64(static_cast<double>(request.temperature));
  }
  build_tools_member(w, request.tools, s.native_tools);
  w.end_object();
  // Measured after the object is closed, so the count covers the whole body with its JSON escapes.
  check_request_size(body, s.max_request_bytes);
  return body;
}

ChatReply read_chat_reply(std::string_view body) {
  WireResponse wire;
  // One allowance for the whole reply: parsing the body draws on it, and the arguments of each
  // call are parsed against the same counter, so spreading values over many calls does not raise
  // the limit.
  std::size_t budget = engine::wire::kMaxReplyValues;
  try {
    wire = json::read_text(body, json::read<WireResponse>, engine::wire::reply_parse(budget));
  } catch (const Error& e) {
    if (std::optional<Error> over = engine::wire::over_reply_values(e)) {
      throw over->context("decoding OpenAI-compat response");
    }
    // An error that own_read_error does not recognise goes on unchanged; the others are rebuilt
    // with the prefix in their message.
    if (json::own_read_error(e) == nullptr) throw;
    throw Error(fmt::format("decoding OpenAI-compat response: {}", e.message()));
  }
  if (wire.choices.empty()) throw Error("OpenAI-compat response had no choices");
  // Only the first choice is read, however many arrived. Its text becomes the first content block
  // and its calls follow in their order.
  WireChoice& choice = wire.choices.front();
  ChatReply reply;
  if (choice.message.content && !choice.message.content->empty()) {
    reply.content.emplace_back(Content::Text{std::move(*choice.message.content)});
  }
  for (WireToolCall& call : choice.message.tool_calls) {
    reply.content.emplace_back(Content::ToolUse{std::move(call.id), std::move(call.function.name),
                                                parse_arguments(call.function.arguments, &budget)});
  }
  reply.finish_reason = std::move(choice.finish_reason);
  reply.usage = engine::Usage{wire.usage.prompt_tokens, wire.usage.completion_tokens};
  return reply;
}

}  // namespace vireton::providers
