/*
 * Turns an EngineRequest into a Messages API call and the reply back into a Response, by two
 * routes. A whole reply is parsed at once into the Wire records and converted block by block. A
 * streamed reply runs through a UTF-8 decoder and an SSE buffer into AnthropicStreamState, from
 * which finish() builds the Response once message_stop has arrived. Both public calls pass through
 * with_wire_tool_names first, so the request they send holds tool names in wire form. JSON parsing
 * on both routes is bounded by wire::kMaxReplyValues, and going over that limit is an error even
 * where other bad JSON is tolerated.
 */
#include "vireton/engine/anthropic.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine_error.h"
#include "vireton/engine/tool_names.h"
#include "vireton/engine/wire.h"

namespace vireton::engine {

namespace {

// ---- Reply records ----

struct WireText {
  std::string text;
};
const auto& json_binding(std::type_identity<WireText>) {
  static constexpr auto kBinding =
      json::record("struct variant WireContent::Text", json::member("text", &WireText::text));
  return kBinding;
}

struct WireToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;
};
const auto& json_binding(std::type_identity<WireToolUse>) {
  static constexpr auto kBinding = json::record(
      "struct variant WireContent::ToolUse", json::member("id", &WireToolUse::id),
      json::member("name", &WireToolUse::name), json::member("input", &WireToolUse::input));
  return kBinding;
}

struct WireToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
};
const auto& json_binding(std::type_identity<WireToolResult>) {
  static constexpr auto kBinding =
      json::record("struct variant WireContent::ToolResult",
                   json::member("tool_use_id", &WireToolResult::tool_use_id),
                   json::member("content", &WireToolResult::content),
                   json::member("is_error", &WireToolResult::is_error, json::Presence::defaulted));
  return kBinding;
}

using WireContent = std::variant<WireText, WireToolUse, WireToolResult>;
// Listed in the order of WireContent's alternatives. The binding is given names but no types, so a
// new block kind must be added at the same position in both lists.
constexpr std::string_view kWireContentVariants[] = {"text", "tool_use", "tool_result"};
json::TaggedBinding json_binding(std::type_identity<WireContent>) {
  return json::tagged({.tag = "type",
                       .expectation = "internally tagged enum WireContent",
                       .variants = kWireContentVariants});
}

struct WireUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
const auto& json_binding(std::type_identity<WireUsage>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireUsage", .surplus = json::Surplus::fewer_in_array},
      json::member("input_tokens", &WireUsage::input_tokens),
      json::member("output_tokens", &WireUsage::output_tokens));
  return kBinding;
}

struct WireResponse {
  std::vector<WireContent> content;
  std::optional<std::string> stop_reason;
  WireUsage usage;
};
const auto& json_binding(std::type_identity<WireResponse>) {
  static constexpr auto kBinding =
      json::record(json::RecordForm{.expectation = "struct WireResponse",
                                    .surplus = json::Surplus::fewer_in_array},
                   json::member("content", &WireResponse::content),
                   json::member("stop_reason", &WireResponse::stop_reason),
                   json::member("usage", &WireResponse::usage));
  return kBinding;
}

// Has one overload for each alternative of WireContent, so std::visit stops compiling when an
// alternative is added without its conversion. The rvalue parameters let strings and the input
// JSON be moved instead of copied.
struct ContentOf {
  Content operator()(WireText&& t) const { return Content::Text{std::move(t.text)}; }
  Content operator()(WireToolUse&& u) const {
    return Content::ToolUse{std::move(u.id), std::move(u.name), std::move(u.input)};
  }
  Content operator()(WireToolResult&& r) const {
    return Content::ToolResult{std::move(r.tool_use_id), std::move(r.content), r.is_error};
  }
};

// The converter json::read_text runs on the parsed body. The complete record is read before the
// first block is converted, so a malformed member throws before a Response is begun.
Response read_wire_response(const json::Value& v) {
  WireResponse wire = json::read<WireResponse>(v);
  Response response;
  response.content.reserve(wire.content.size());
  for (WireContent& c : wire.content)
    response.content.push_back(std::visit(ContentOf{}, std::move(c)));
  // The reason is mapped as the service gave it; unlike in assemble_anthropic_response, the blocks
  // present do not change it.
  response.stop_reason = anthropic_stop_reason(wire.stop_reason);
  response.usage = Usage{wire.usage.input_tokens, wire.usage.output_tokens};
  return response;
}

// ---- Request body ----

void write_block(json::Writer& w, const Content& block) {
  w.begin_object();
  // Each as_ call yields null unless the block is of that kind, so one branch at most writes
  // members into the object opened above.
  if (const auto* text = block.as_text()) {
    w.key("type").string("text");
    w.key("text").string(text->text);
  } else if (const auto* use = block.as_tool_use()) {
    w.key("type").string("tool_use");
    w.key("id").string(use->id);
    w.key("name").string(use->name);
    // The input goes out as a nested JSON value, not as a string holding JSON; a tool result's
    // content below is a plain string.
    w.key("input").generic(*use->input);
  } else if (const auto* result = block.as_tool_result()) {
    w.key("type").string("tool_result");
    // The id of a result names the tool_use block it answers, which is why it is written under
    // another key than in that block.
    w.key("tool_use_id").string(result->id);
    w.key("content").string(result->content);
    w.key("is_error").boolean(result->is_error);
  }
  w.end_object();
}

// ---- Streaming ----

bool is_unsigned(const json::Value* v) {
  // Takes null so that the result of a lookup can be passed straight in. A missing member or one
  // of another kind gives false, and the callers then keep the value they had.
  return v != nullptr && v->kind() == json::Kind::unsigned_integer;
}

// An event without a usable index counts as block 0, so a start and its deltas that all lack one
// still meet in the same entry.
std::uint64_t block_index(const json::Value& event) {
  const json::Value* index = event.find("index");
  return is_unsigned(index) ? index->as_unsigned() : 0;
}

// The pointer refers into `v`, so it must not outlive the parsed event.
const std::string* non_empty_string(const json::Value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return nullptr;
  return &v->as_string();
}

// Sends each fragment where it is needed: text goes to both the state and the sink, thinking to
// the sink alone and so not into the final Response, and tool input to the state alone, since half
// an input is of no use to a listener.
void apply_delta(const json::Value& event, AnthropicStreamState& state, const DeltaSink& sink) {
  const json::Value* delta = event.find("delta");
  const json::Value* type = delta != nullptr ? delta->find("type") : nullptr;
  if (type == nullptr || !type->is_string()) return;
  const std::string& kind = type->as_string();
  if (kind == "text_delta") {
    if (const std::string* text = non_empty_string(delta->find("text"))) {
      state.text += *text;
      sink(StreamDelta::Text{*text});
    }
  } else if (kind == "thinking_delta" || kind == "reasoning_delta") {
    const json::Value* thinking = delta->find("thinking");
    // The fallback applies only when "thinking" is absent; a "thinking" that is present but not a
    // string yields no fragment.
    if (thinking == nullptr) thinking = delta->find("text");
    if (const std::string* text = non_empty_string(thinking)) sink(StreamDelta::Thinking{*text});
  } else if (kind == "input_json_delta") {
    const json::Value* partial = delta->find("partial_json");
    if (partial == nullptr || !partial->is_string()) return;
    // The pieces are cut at arbitrary points, such as {"pa and th":1}, so they are joined as text
    // and parsed only at assembly. A piece whose index has no open tool_use block is dropped.
    const auto block = state.tool_blocks.find(block_index(event));
    if (block != state.tool_blocks.end()) block->second.input_json += partial->as_string();
  }
}

void apply_event(std::string_view payload, AnthropicStreamState& state, const DeltaSink& sink) {
  if (payload.empty()) return;
  json::Value event;
  // Each event starts with a fresh budget, so this bounds the values of one event and not of the
  // stream as a whole.
  std::size_t budget = wire::kMaxReplyValues;
  try {
    event = json::parse(payload, wire::reply_parse(budget));
  } catch (const Error& e) {
    // Going over the value limit must end the reply. If it were skipped like other parse errors,
    // the reply would silently lose that event.
    if (std::optional<Error> over = wire::over_reply_values(e)) throw *over;
    return;  // not JSON: skipped like any event we do not read
  }
  const json::Value* type = event.find("type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& kind = type->as_string();
  if (kind == "message_stop") {
    state.stopped = true;
  } else if (kind == "error") {
    const auto text_at = [&](std::string_view name) {
      const json::Value* v = wire::at(event, {"error", name});
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    // An error of type "overloaded_error" with message "Overloaded" gives "overloaded_error:
    // Overloaded". Without a type it gives "error: Overloaded", and with neither just "error".
    std::string what = text_at("type");
    const std::string message = text_at("message");
    if (what.empty()) what = "error";
    if (!message.empty()) what += ": " + message;
    // The first error is kept if more follow. Nothing is thrown here; finish() raises it once the
    // stream has been read.
    if (!state.error) state.error = std::move(what);
  } else if (kind == "message_start") {
    const json::Value* input = wire::at(event, {"message", "usage", "input_tokens"});
    if (is_unsigned(input)) state.input_tokens = input->as_unsigned();
  } else if (kind == "message_delta") {
    const json::Value* reason = wire::at(event, {"delta", "stop_reason"});
    // A null reason leaves the earlier value alone, so the state has no reason until some
    // message_delta carries a string.
    if (reason != nullptr && reason->is_string()) state.stop_reason = reason->as_string();
    const json::Value* output = wire::at(event, {"usage", "output_tokens"});
    // The count is a running total, so it replaces the earlier one: 5 followed by 12 leaves 12,
    // not 17.
    if (is_unsigned(output)) state.output_tokens = output->as_unsigned();
  } else if (kind == "content_block_start") {
    const json::Value* block = event.find("content_block");
    const json::Value* block_type = block != nullptr ? block->find("type") : nullptr;
    // Only tool_use blocks need an entry, because text deltas are appended to state.text without
    // looking up their block.
    if (block_type == nullptr || !block_type->is_string() ||
        block_type->as_string() != "tool_use") {
      return;
    }
    const auto text_of = [&](std::string_view name) {
      const json::Value* v = block->find(name);
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    // The input starts empty and grows through input_json_delta events. A second start at the same
    // index replaces the entry along with the input gathered for it.
    state.tool_blocks.insert_or_assign(block_index(event),
                                       PendingToolUse{text_of("id"), text_of("name"), {}});
  } else if (kind == "content_block_delta") {
    apply_delta(event, state, sink);
  }
}

// `budget`: the values the reply's tool inputs may still hold.
nlohmann::json parse_tool_input(const std::string& text, std::size_t& budget) {
  // A call without arguments may send no input text at all. It skips the parser and gets the empty
  // object below, so a tool use always carries a JSON value.
  if (!text.empty()) {
    try {
      return json::to_generic(json::parse(text, wire::reply_parse(budget)));
    } catch (const Error& e) {
      if (std::optional<Error> over = wire::over_reply_values(e)) throw *over;
      // a cut-off input reads as no arguments
    }
  }
  return nlohmann::json::object();
}

Error transport_error(std::string detail) {
  return EngineError::transport(std::string(kAnthropicProvider), std::move(detail)).into_error();
}

}  // namespace

// An absent reason is tested first, which makes the dereferences after it valid, and it reads as a
// normal end of turn. Unlisted reasons keep their text: "refusal" becomes other("refusal").
StopReason anthropic_stop_reason(const std::optional<std::string>& reason) {
  if (!reason || *reason == "end_turn" || *reason == "stop_sequence") return StopReason::end_turn();
  if (*reason == "tool_use") return StopReason::tool_use();
  if (*reason == "max_tokens") return StopReason::max_tokens();
  return StopReason::other(*reason);
}

std::string anthropic_request_body(std::string_view model, const EngineRequest& request,
                                   bool stream) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("model").string(model);
  w.key("max_tokens").u64(request.max_tokens);
  w.key("temperature").f32(request.temperature);
  // The API takes the system prompt as a member of the body, not as a message with a role of its
  // own.
  w.key("system").string(request.system);
  w.key("messages").begin_array();
  for (const Message& message : request.messages) {
    w.begin_object();
    // Every role other than user is written as "assistant".
    w.key("role").string(message.role == Role::user ? "user" : "assistant");
    w.key("content").begin_array();
    for (const Content& block : message.content) write_block(w, block);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  // Without tools the member is left out altogether instead of being sent as an empty array.
  if (!request.tools.empty()) {
    w.key("tools").begin_array();
    for (const ToolDefinition& tool : request.tools) {
      w.begin_object();
      w.key("name").string(tool.name);
      w.key("description").string(tool.description);
      w.key("input_schema").generic(*tool.input_schema);
      w.end_object();
    }
    w.end_array();
  }
  if (stream) w.key("stream").boolean(true);
  w.end_object();
  return out;
}

Response decode_anthropic_response(std::string_view body) {
  // The parse options work on this local count, so it has to live until read_text returns.
  std::size_t budget = wire::kMaxReplyValues;
  return json::read_text(body, read_wire_response, wire::reply_parse(budget));
}

// Meant to be called after each append: the state carries over between calls, and an event that
// still lacks its blank line stays in the buffer for the next one.
void parse_anthropic_stream(SseBuffer& buffer, AnthropicStreamState& state, const DeltaSink& sink) {
  buffer.drain([&](std::string_view payload) { apply_event(payload, state, sink); });
}

// Puts all text first as one block, then the tool uses in block order, which the ordered map
// provides; how text and tools alternated in the stream is not kept. It checks neither `stopped`
// nor `error`, so the caller must do that first, as finish() does.
Response assemble_anthropic_response(const AnthropicStreamState& state) {
  Response response;
  if (!state.text.empty()) response.content.emplace_back(Content::Text{state.text});
  bool has_tool_use = false;
  // Shared by all tool inputs of the reply, so several inputs that fit one by one can still exceed
  // the limit together.
  std::size_t budget = wire::kMaxReplyValues;
  for (const auto& [index, block] : state.tool_blocks) {
    // A block whose start event had no name cannot be matched to a tool, and it does not count as
    // a tool use for the stop reason either.
    if (block.name.empty()) continue;
    response.content.emplace_back(
        Content::ToolUse{block.id, block.name, parse_tool_input(block.input_json, budget)});
    has_tool_use = true;
  }
  const std::optional<std::string>& reason = state.stop_reason;
  // A plain or missing reason gives way to the blocks: "end_turn" with one tool block becomes
  // tool_use. Other reasons stand, so "max_tokens" is reported even when tool blocks are present,
  // as the last input may be cut off.
  if (!reason || *reason == "end_turn" || *reason == "stop_sequence") {
    response.stop_reason = has_tool_use ? StopReason::tool_use() : StopReason::end_turn();
  } else {
    response.stop_reason = anthropic_stop_reason(reason);
  }
  response.usage = Usage{state.input_tokens, state.output_tokens};
  return response;
}

void AnthropicStreamReader::push(std::string_view bytes) {
  // Decoding comes before buffering because a piece may end inside a character. If E2 82 ends one
  // piece and AC starts the next, the decoder holds the first two bytes and the buffer receives
  // the euro sign whole.
  buffer_.append(decoder_.push(bytes));
  parse_anthropic_stream(buffer_, state_, sink_);
}

Response AnthropicStreamReader::finish() {
  // The decoder is emptied first, so that an unfinished character at the end becomes U+FFFD and
  // takes part in the last parse.
  buffer_.append(decoder_.finish());
  parse_anthropic_stream(buffer_, state_, sink_);
  // A last event without its closing blank line still counts.
  if (!utf8::trim_white_space(buffer_.pending()).empty()) {
    // Two line ends are needed: one closes a last line that may be unfinished, the other is the
    // blank line that ends the event.
    buffer_.append("\n\n");
    parse_anthropic_stream(buffer_, state_, sink_);
  }
  // A cut connection or a failure the service reports mid-stream leaves a
  // partial reply that must never be acted on; another attempt may succeed.
  if (state_.error) throw transport_error(fmt::format("the stream reported an error: {}", *state_.error));
  // Tested after the reported error, so a stream that the service broke off with an error is
  // described in the service's words.
  if (!state_.stopped) throw transport_error("the stream ended before message_stop");
  return assemble_anthropic_response(state_);
}

// ---- The engine ----

AnthropicEngine::AnthropicEngine(net::HttpClientPtr client, std::string api_key, std::string model,
                                 std::string base_url)
    : client_(std::move(client)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(std::move(base_url)),
      label_(fmt::format("anthropic:{}", model_)) {}

net::HttpRequest AnthropicEngine::http_request(const EngineRequest& request, bool stream) const {
  net::HttpRequest http;
  http.method = "POST";
  // The slash is added here, so base_url_ is expected to come without one at its end.
  http.url = fmt::format("{}/v1/messages", base_url_);
  http.headers = {{"x-api-key", api_key_},
                  {"anthropic-version", std::string(kAnthropicVersion)},
                  {"content-type", "application/json"}};
  http.body = anthropic_request_body(model_, request, stream);
  return http;
}

Response AnthropicEngine::complete(const EngineRequest& request) {
  return with_wire_tool_names(request, [&](const EngineRequest& wire) { return complete_wire(wire); });
}

Response AnthropicEngine::stream(const EngineRequest& request, const DeltaSink& sink) {
  // The sink receives only text and thinking, so callers first learn of tool uses from the
  // returned Response.
  return with_wire_tool_names(request,
                              [&](const EngineRequest& wire) { return stream_wire(wire, sink); });
}

// Sending, reading and decoding have a try block each, so that every failure names its stage.
// Errors of a type the stage does not expect are rethrown unchanged.
Response AnthropicEngine::complete_wire(const EngineRequest& request) {
  std::optional<net::HttpResponse> reply;
  try {
    reply.emplace(client_->send(http_request(request, false)));
  } catch (const Error& e) {
    if (e.find<net::SendError>() == nullptr) throw;
    throw transport_error(fmt::format("request failed: {}", e.alternate()));
  }
  std::string body;
  try {
    // The body is read before the status is checked, because a failure reply carries its
    // explanation there and the status error takes it along.
    body = reply->text();
  } catch (const Error& e) {
    if (e.find<net::BodyError>() == nullptr) throw;
    throw e.context("reading Anthropic response body");
  }
  if (!reply->success()) {
    throw EngineError::status(std::string(kAnthropicProvider), reply->status(), std::move(body))
        .into_error();
  }
  try {
    return decode_anthropic_response(body);
  } catch (const Error& e) {
    // The limit error goes out without the body text, while other decoding errors quote a
    // shortened body to show what arrived.
    if (std::optional<Error> over = wire::over_reply_values(e)) {
      throw over->context("decoding Anthropic response");
    }
    throw e.context(fmt::format("decoding Anthropic response: {}", shortened_body(std::move(body))));
  }
}

Response AnthropicEngine::stream_wire(const EngineRequest& request, const DeltaSink& sink) {
  std::optional<net::HttpResponse> reply;
  try {
    reply.emplace(client_->send(http_request(request, true)));
  } catch (const Error& e) {
    if (e.find<net::SendError>() == nullptr) throw;
    throw transport_error(fmt::format("stream request failed: {}", e.alternate()));
  }
  if (!reply->success()) {
    // The request is then repeated without streaming, so that complete_wire can read the body and
    // throw the status error with it. If the repeat succeeds, its Response is returned and the
    // sink is never called. The reset lets go of the first reply before the second request is
    // sent.
    reply.reset();  // the streamed error reply is left unread
    return complete_wire(request);
  }
  AnthropicStreamReader reader(sink);
  try {
    while (auto piece = reply->next_chunk()) reader.push(*piece);
  } catch (const Error& e) {
    // Fragments already handed to the sink are not taken back when a later read fails; the caller
    // gets the exception after having seen part of the text.
    if (e.find<net::BodyError>() == nullptr) throw;
    throw e.context("reading Anthropic stream");
  }
  // Called outside the try block, and only after the body has been read to its end, since it
  // treats a missing message_stop as a cut stream.
  return reader.finish();
}

}  // namespace vireton::engine
