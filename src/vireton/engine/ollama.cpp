/*
 * Translates engine requests into Ollama's chat JSON, sends them over HTTP and turns the answer
 * into a Response, either from one whole body or from a stream of JSON lines. Both ways end in
 * map_ollama_reply, so content, tool calls and stop reason follow the same rules. While streaming,
 * OllamaStreamReader collects a running total and passes text and thinking on as they arrive;
 * finish() must follow the last push, since it decides whether the reply is complete. Failures to
 * send become transport errors, and an error status becomes a status error.
 */
#include "vireton/engine/ollama.h"

#include <fmt/core.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine {

// The tool call records' bindings, found by argument-dependent lookup.
inline const auto& json_binding(std::type_identity<WireToolCallFunction>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireToolCallFunction",
                       .surplus = json::Surplus::fewer_in_array},
      json::member("name", &WireToolCallFunction::name),
      json::member("arguments", &WireToolCallFunction::arguments, json::Presence::defaulted));
  return kBinding;
}

inline const auto& json_binding(std::type_identity<WireToolCall>) {
  static constexpr auto kBinding =
      json::record(json::RecordForm{.expectation = "struct WireToolCall",
                                    .surplus = json::Surplus::fewer_in_array},
                   json::member("function", &WireToolCall::function));
  return kBinding;
}

namespace {

// ---- Reply records ----

struct OllamaResponseMessage {
  std::string content;
  std::optional<std::string> thinking;
  std::vector<WireToolCall> tool_calls;
};
// All three members have a default, so a message with just one of them still reads.
const auto& json_binding(std::type_identity<OllamaResponseMessage>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireResponseMessage",
                       .surplus = json::Surplus::fewer_in_array},
      json::member("content", &OllamaResponseMessage::content, json::Presence::defaulted),
      json::member("thinking", &OllamaResponseMessage::thinking, json::Presence::optional_defaulted),
      json::member("tool_calls", &OllamaResponseMessage::tool_calls, json::Presence::defaulted));
  return kBinding;
}

struct OllamaResponse {
  OllamaResponseMessage message;
  std::optional<std::string> done_reason;
  std::optional<std::uint64_t> prompt_eval_count;
  std::optional<std::uint64_t> eval_count;
};
const auto& json_binding(std::type_identity<OllamaResponse>) {
  static constexpr auto kBinding =
      json::record(json::RecordForm{.expectation = "struct WireResponse",
                                    .surplus = json::Surplus::fewer_in_array},
                   json::member("message", &OllamaResponse::message),
                   json::member("done_reason", &OllamaResponse::done_reason),
                   json::member("prompt_eval_count", &OllamaResponse::prompt_eval_count),
                   json::member("eval_count", &OllamaResponse::eval_count));
  return kBinding;
}

// ---- Request body ----

void write_message(json::Writer& w, const WireMessage& m) {
  w.begin_object();
  w.key("role").string(m.role);
  w.key("content").string(m.content);
  if (!m.tool_calls.empty()) {
    w.key("tool_calls");
    json::write(w, m.tool_calls);
  }
  w.end_object();
}

Error ollama_transport_error(std::string_view what, std::string_view cause) {
  return EngineError::transport(
             std::string(kOllamaProvider),
             fmt::format("{} ({}) \u2014 is `ollama serve` running?", what, cause))
      .into_error();
}

}  // namespace

// Splits one message into the flat form: text blocks are joined by line feeds and share one
// message with the tool calls, while each tool result becomes its own "tool" message. For a user
// message holding result A, "hi" and "there", the output is one user message with "hi" and "there"
// on two lines, then tool A. A message with nothing to send yields an empty vector.
std::vector<WireMessage> to_wire_messages(const Message& message) {
  std::string text;
  std::vector<WireToolCall> calls;
  std::vector<WireMessage> out;
  for (const Content& block : message.content) {
    if (const auto* t = block.as_text()) {
      if (!text.empty()) text += '\n';
      text += t->text;
    } else if (const auto* use = block.as_tool_use()) {
      calls.push_back(WireToolCall{{use->name, use->input}});
    } else if (const auto* result = block.as_tool_result()) {
      out.push_back(WireMessage{"tool", result->content, {}});
    }
  }
  if (!text.empty() || !calls.empty()) {
    // Results were appended during the loop, so inserting at the front puts the text first
    // whatever the block order was. Roles other than user are sent as assistant.
    out.insert(out.begin(), WireMessage{message.role == Role::user ? "user" : "assistant",
                                        std::move(text), std::move(calls)});
  }
  return out;
}

std::string ollama_request_body(std::string_view model, const OllamaOptions& options,
                                const EngineRequest& request, bool stream) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("model").string(model);
  w.key("messages").begin_array();
  // The system prompt has no field of its own in this body; it leads the messages, even when it is
  // empty.
  write_message(w, WireMessage{"system", request.system, {}});
  for (const Message& message : request.messages) {
    for (const WireMessage& m : to_wire_messages(message)) write_message(w, m);
  }
  w.end_array();
  w.key("stream").boolean(stream);
  if (!request.tools.empty()) {
    w.key("tools").begin_array();
    for (const ToolDefinition& tool : request.tools) {
      w.begin_object();
      w.key("type").string("function");
      w.key("function").begin_object();
      w.key("name").string(tool.name);
      w.key("description").string(tool.description);
      w.key("parameters").generic(*tool.input_schema);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.key("options").begin_object();
  w.key("temperature").f32(request.temperature);
  w.key("num_predict").u64(request.max_tokens);
  // num_ctx and think are written only when set; leaving them out keeps the server's own choice.
  // think sits beside options, not inside it.
  if (options.num_ctx) w.key("num_ctx").u64(*options.num_ctx);
  w.end_object();
  if (options.think) w.key("think").boolean(*options.think);
  w.end_object();
  return out;
}

OllamaReply read_ollama_reply(const json::Value& value) {
  OllamaResponse wire = json::read<OllamaResponse>(value);
  return OllamaReply{std::move(wire.message.content),
                     std::move(wire.message.thinking),
                     std::move(wire.message.tool_calls),
                     std::move(wire.done_reason),
                     wire.prompt_eval_count,
                     wire.eval_count};
}

// Content wins over thinking: thinking becomes the text only when content is blank and there are
// no tool calls, so a reply that holds nothing but thinking is not returned empty. Blankness is
// judged on trimmed text, but the untrimmed text is kept.
Response map_ollama_reply(const std::string& content, const std::optional<std::string>& thinking,
                          const std::vector<WireToolCall>& tool_calls,
                          const std::optional<std::string>& done_reason,
                          std::optional<std::uint64_t> prompt_eval_count,
                          std::optional<std::uint64_t> eval_count) {
  Response response;
  if (!utf8::trim_white_space(content).empty()) {
    response.content.emplace_back(Content::Text{content});
  } else if (tool_calls.empty() && thinking && !utf8::trim_white_space(*thinking).empty()) {
    response.content.emplace_back(Content::Text{*thinking});
  }
  for (std::size_t i = 0; i < tool_calls.size(); ++i) {
    // Ids are numbered by position in this reply, so two calls become call_0 and call_1, and the
    // next reply starts at call_0 again.
    response.content.emplace_back(Content::ToolUse{
        fmt::format("call_{}", i), tool_calls[i].function.name, tool_calls[i].function.arguments});
  }
  // Tool calls decide the stop reason first: calls with done_reason "length" still give tool_use.
  // A missing or unknown reason counts as end_turn.
  if (!tool_calls.empty()) {
    response.stop_reason = StopReason::tool_use();
  } else if (done_reason == "length") {
    response.stop_reason = StopReason::max_tokens();
  } else {
    response.stop_reason = StopReason::end_turn();
  }
  response.usage = Usage{prompt_eval_count.value_or(0), eval_count.value_or(0)};
  return response;
}

// ---- Streaming ----

void OllamaStreamReader::push(std::string_view bytes) {
  // Pieces may end anywhere, in the middle of a line too. Complete lines are applied and the rest
  // waits in buffer_. With {"a":1}, a line feed and {"b" in one piece, the line feed is at 7,
  // bytes 0 to 6 are applied, start becomes 8, and the four bytes left stay with scan_ at 4, so
  // the next push searches only the new bytes.
  buffer_ += decoder_.push(bytes);
  std::size_t start = 0;
  std::size_t lf = 0;
  while ((lf = buffer_.find('\n', std::max(scan_, start))) != std::string::npos) {
    apply(std::string_view(buffer_).substr(start, lf - start));
    start = lf + 1;
  }
  buffer_.erase(0, start);
  scan_ = buffer_.size();
}

void OllamaStreamReader::apply(std::string_view line) {
  line = utf8::trim_white_space(line);
  if (line.empty()) return;
  json::Value value;
  // The parse budget is fresh for each line; tool calls, which pile up over the stream, are
  // charged to values_left_ further down.
  std::size_t budget = wire::kMaxReplyValues;
  try {
    value = json::parse(line, wire::reply_parse(budget));
  } catch (const Error& e) {
    // A line with too many values fails the whole stream, so it must be told apart from plain bad
    // JSON, which is skipped.
    if (std::optional<Error> over = wire::over_reply_values(e)) throw *over;
    return;  // a line that is not JSON is skipped
  }
  OllamaReply reply;
  try {
    reply = read_ollama_reply(value);
  } catch (const Error&) {
    // Ollama reports a failure mid-stream as a line {"error": "..."};
    // any other line we cannot read is skipped.
    const json::Value* error = value.is_object() ? value.find("error") : nullptr;
    // The first reported error is kept for finish() to throw; later ones do not replace it.
    if (error != nullptr && error->is_string() && !error_) error_ = error->as_string();
    return;
  }
  // Read here, not in the record: only the stream's last line carries it.
  const json::Value* done = value.is_object() ? value.find("done") : nullptr;
  if (done != nullptr && done->is_bool() && done->as_bool()) done_ = true;
  if (!reply.content.empty()) {
    total_.content += reply.content;
    sink_(StreamDelta::Text{reply.content});
  }
  if (reply.thinking && !reply.thinking->empty()) {
    if (!total_.thinking) total_.thinking.emplace();
    *total_.thinking += *reply.thinking;
    sink_(StreamDelta::Thinking{*reply.thinking});
  }
  for (WireToolCall& call : reply.tool_calls) {
    // Kept until the stream ends, so they spend one budget for the reply.
    const std::size_t values = json::compact_text_size(*call.function.arguments).values;
    // Checked before the subtraction, which is unsigned and would wrap around instead of going
    // below zero.
    if (values > values_left_) throw wire::too_many_reply_values();
    values_left_ -= values;
    total_.tool_calls.push_back(std::move(call));
  }
  // Overwritten, not added up: a later line's count replaces an earlier one, and a line without a
  // count leaves the total alone.
  if (reply.prompt_eval_count) total_.prompt_eval_count = reply.prompt_eval_count;
  if (reply.eval_count) total_.eval_count = reply.eval_count;
  if (reply.done_reason) total_.done_reason = std::move(reply.done_reason);
}

Response OllamaStreamReader::finish() {
  // What the decoder still holds can only end an unterminated line, which
  // is dropped with the rest of the buffer.
  decoder_.finish();
  buffer_.clear();
  scan_ = 0;
  // A partial reply must never be acted on; another attempt may succeed.
  const auto cut_short = [](std::string detail) {
    return EngineError::transport(std::string(kOllamaProvider), std::move(detail)).into_error();
  };
  // A reported error comes first, since it says more than a missing last line. Both are transport
  // errors, even when text has already gone to the sink.
  if (error_) throw cut_short(fmt::format("the stream reported an error: {}", *error_));
  if (!done_) throw cut_short("the stream ended before its last line (\"done\": true)");
  return map_ollama_reply(total_.content, total_.thinking, total_.tool_calls, total_.done_reason,
                          total_.prompt_eval_count, total_.eval_count);
}

// ---- The engine ----

OllamaEngine::OllamaEngine(std::string model, net::HttpClientPtr client, OllamaOptions options)
    : model_(std::move(model)),
      client_(std::move(client)),
      options_(std::move(options)),
      label_(fmt::format("ollama:{}", model_)) {}

// complete() and stream() share this, so their requests differ only in the stream flag. The path
// is joined to base_url as it stands, so base_url is expected without a trailing slash.
net::HttpRequest OllamaEngine::http_request(const EngineRequest& request, bool stream) const {
  net::HttpRequest http;
  http.method = "POST";
  http.url = fmt::format("{}/api/chat", options_.base_url);
  http.headers = {{"Content-Type", "application/json"}};
  http.body = ollama_request_body(model_, options_, request, stream);
  return http;
}

Response OllamaEngine::complete(const EngineRequest& request) {
  std::optional<net::HttpResponse> reply;
  try {
    reply.emplace(client_->send(http_request(request, false)));
  } catch (const Error& e) {
    // Only a failed send becomes a transport error; other errors keep their own type and pass
    // through.
    if (e.find<net::SendError>() == nullptr) throw;
    throw ollama_transport_error("request failed", e.alternate());
  }
  std::string body;
  try {
    // Read before the status is checked, because the error for a failed status carries the body.
    body = reply->text();
  } catch (const Error& e) {
    if (e.find<net::BodyError>() == nullptr) throw;
    throw e.context("reading Ollama response body");
  }
  if (!reply->success()) {
    throw EngineError::status(std::string(kOllamaProvider), reply->status(), std::move(body))
        .into_error();
  }
  OllamaReply parsed;
  std::size_t budget = wire::kMaxReplyValues;
  try {
    parsed = json::read_text(body, read_ollama_reply, wire::reply_parse(budget));
  } catch (const Error& e) {
    // The budget error is reported without the body; other decoding errors quote a shortened one.
    if (std::optional<Error> over = wire::over_reply_values(e)) {
      throw over->context("decoding Ollama response");
    }
    throw e.context(fmt::format("decoding Ollama response: {}", shortened_body(std::move(body))));
  }
  return map_ollama_reply(parsed.content, parsed.thinking, parsed.tool_calls, parsed.done_reason,
                          parsed.prompt_eval_count, parsed.eval_count);
}

Response OllamaEngine::stream(const EngineRequest& request, const DeltaSink& sink) {
  std::optional<net::HttpResponse> reply;
  try {
    reply.emplace(client_->send(http_request(request, true)));
  } catch (const Error& e) {
    if (e.find<net::SendError>() == nullptr) throw;
    throw ollama_transport_error("stream request failed", e.alternate());
  }
  if (!reply->success()) {
    reply.reset();  // dropped unread; the whole call tells the error
    // The same request goes out a second time, now for a whole reply. Should that one succeed, its
    // Response is returned and sink receives nothing.
    return complete(request);
  }
  OllamaStreamReader reader(sink);
  try {
    while (auto piece = reply->next_chunk()) reader.push(*piece);
  } catch (const Error& e) {
    if (e.find<net::BodyError>() == nullptr) throw;
    throw e.context("reading Ollama stream");
  }
  return reader.finish();
}

}  // namespace vireton::engine
