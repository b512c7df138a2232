/*
 * Sends chat-completions requests over HTTP, whole or streamed, and learns from refusals what the
 * server will take. A whole request runs in a loop: build the body from a private copy of the
 * capabilities, send it, let a refusal change that copy, and send again until success, an unknown
 * refusal or the send limit. A stream is cut into SSE frames, each frame's JSON updates one state
 * object and feeds the caller's sink, and the state becomes the response at the end. The engine's
 * capabilities are shared by concurrent calls behind one mutex, which is not held while a request
 * is on the wire. Each call merges back just what it changed.
 */
#include "vireton/providers/openai_compat.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "vireton/base/ascii.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/sse.h"
#include "vireton/engine/tool_names.h"
#include "vireton/engine/wire.h"
#include "vireton/providers/chat_wire.h"

namespace vireton::providers {

using engine::Content;
using engine::EngineError;
using engine::EngineRequest;
using engine::Response;
using engine::StopReason;

namespace {

// ---- Stream chunk records (the stream's own, apart from the reply's) ----

struct ChunkFn {
  // Both members can be fragments: the stream handler appends them to the call being gathered, so
  // arguments need not be valid JSON within one chunk.
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
const auto& json_binding(std::type_identity<ChunkFn>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireFnDelta", .surplus = json::Surplus::fewer_in_array},
      json::member("name", &ChunkFn::name, json::Presence::optional_defaulted),
      json::member("arguments", &ChunkFn::arguments, json::Presence::optional_defaulted));
  return kBinding;
}

// One piece of a tool call. A missing index reads as 0, which is why the stream handler also
// compares ids to tell calls apart.
struct ChunkToolDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<ChunkFn> function;
};
const auto& json_binding(std::type_identity<ChunkToolDelta>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireToolDelta",
                       .surplus = json::Surplus::fewer_in_array},
      json::member("index", &ChunkToolDelta::index, json::Presence::defaulted),
      json::member("id", &ChunkToolDelta::id, json::Presence::optional_defaulted),
      json::member("function", &ChunkToolDelta::function, json::Presence::optional_defaulted));
  return kBinding;
}

// The two reasoning members are alternative spellings of the same thing; the handler takes
// reasoning_content when it is present and reasoning otherwise.
struct ChunkDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<ChunkToolDelta> tool_calls;
};
const auto& json_binding(std::type_identity<ChunkDelta>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireDelta", .surplus = json::Surplus::fewer_in_array},
      json::member("content", &ChunkDelta::content, json::Presence::optional_defaulted),
      json::member("reasoning_content", &ChunkDelta::reasoning_content,
                   json::Presence::optional_defaulted),
      json::member("reasoning", &ChunkDelta::reasoning, json::Presence::optional_defaulted),
      json::member("tool_calls", &ChunkDelta::tool_calls, json::Presence::defaulted));
  return kBinding;
}

struct ChunkChoice {
  // Defaulted, so a closing choice that brings a finish_reason and no delta still reads.
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
};
const auto& json_binding(std::type_identity<ChunkChoice>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireChoice", .surplus = json::Surplus::fewer_in_array},
      json::member("delta", &ChunkChoice::delta, json::Presence::defaulted),
      json::member("finish_reason", &ChunkChoice::finish_reason,
                   json::Presence::optional_defaulted));
  return kBinding;
}

// Zero doubles as "not reported": the handler skips zero counts, so a later chunk without figures
// cannot wipe earlier ones.
struct ChunkUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};
const auto& json_binding(std::type_identity<ChunkUsage>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireUsage", .surplus = json::Surplus::fewer_in_array},
      json::member("prompt_tokens", &ChunkUsage::prompt_tokens, json::Presence::defaulted),
      json::member("completion_tokens", &ChunkUsage::completion_tokens, json::Presence::defaulted));
  return kBinding;
}

// Both members may be missing, so a chunk with usage and no choices is as readable as one with
// choices alone.
struct WireChunk {
  std::vector<ChunkChoice> choices;
  std::optional<ChunkUsage> usage;
};
const auto& json_binding(std::type_identity<WireChunk>) {
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct WireChunk", .surplus = json::Surplus::fewer_in_array},
      json::member("choices", &WireChunk::choices, json::Presence::defaulted),
      json::member("usage", &WireChunk::usage, json::Presence::optional_defaulted));
  return kBinding;
}

// ---- Helpers ----

template <typename T>
void keep_smaller(std::optional<T>& known, T value) {
  // An empty optional means no limit is known yet, so the first value is taken as it is; after
  // that the limit can just shrink. Known 8192 with 4096 gives 4096, and a later 6000 leaves it
  // there.
  known = known ? std::min(*known, value) : value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// \s of the patterns the adaptation rules read.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digits at the front of `text` as a u32; nothing on overflow.
std::optional<std::uint32_t> leading_u32(std::string_view text) {
  // Wider than the result so the range check works: n is at most UINT32_MAX before each step, and
  // ten times that plus 9 still fits in 64 bits. "4294967296" therefore yields nothing instead of
  // wrapping to 0.
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  // Tells "no digits at all" apart from a real 0.
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The limit in "max_tokens … less than or equal to … N": the first match of
// max_tokens.{0,120}?less than or equal to\D{0,8}(\d+), searched by hand
// so an error body costs no regular-expression engine.
std::optional<std::optional<std::uint32_t>> max_tokens_limit(std::string_view body) {
  // The outer optional says whether the pattern matched, the inner one whether its number fits 32
  // bits. In "max_tokens must be less than or equal to 8192" the gap after the key is 9
  // characters, so the phrase matches at k = 9, the digit is found at j = 1, and 8192 is returned.
  // The key and phrase are lower case, so the caller has to pass lowered text.
  constexpr std::string_view kKey = "max_tokens";
  constexpr std::string_view kPhrase = "less than or equal to";
  for (std::size_t p = body.find(kKey); p != std::string_view::npos; p = body.find(kKey, p + 1)) {
    const std::size_t from = p + kKey.size();
    // k is the length of the gap. The bound from + k <= body.size() also keeps substr from
    // throwing on a start past the end.
    for (std::size_t k = 0; k <= 120 && from + k <= body.size(); ++k) {
      // The gap may not cross a line break, as "." in the pattern would not match one.
      if (k > 0 && (body[from + k - 1] == '\n' || body[from + k - 1] == '\r')) break;
      if (body.substr(from + k, kPhrase.size()) != kPhrase) continue;
      const std::size_t after = from + k + kPhrase.size();
      // At most 8 non-digits may stand before the number. If none follows in that range, the
      // search goes on with longer gaps and then with the next key.
      for (std::size_t j = 0; j <= 8 && after + j < body.size(); ++j) {
        if (is_digit(body[after + j])) return leading_u32(body.substr(after + j));
      }
    }
  }
  return std::nullopt;
}

bool contains_any(std::string_view body, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return body.find(m) != std::string_view::npos; });
}

// Whether the wire messages of a native (tool-role) body carry tool
// messages or tool calls.
bool carries_tool_traffic(const EngineRequest& request) {
  // Calls count in assistant messages and results in user messages; other pairings are ignored.
  // adapt() uses the answer so that an error text about tools does not switch off the tool role
  // for a request that had no such traffic.
  for (const engine::Message& m : request.messages) {
    for (const Content& block : m.content) {
      if (m.role == engine::Role::assistant && block.as_tool_use() != nullptr) return true;
      if (m.role == engine::Role::user && block.as_tool_result() != nullptr) return true;
    }
  }
  return false;
}

// Applies the first adaptation rule that fits a refused reply to the call's
// working copy; true when one fired and the request should go again.
bool adapt(std::uint16_t status, std::string_view lower, bool tool_traffic, EngineCaps& work) {
  // Rules are tried in order and one fires per refusal, so each resend differs by one step. Every
  // rule also demands that its change is still possible (a switch not yet flipped, a cap that
  // really drops), because sending an equal body again would earn the same refusal.
  if (status == 400 || status == 422) {
    if (auto limit = max_tokens_limit(lower); limit && *limit) {
      const std::uint32_t n = **limit;
      // A limit under kMinOutputCap, or one that does not lower the current cap, is passed over
      // and the later rules still get their turn.
      if (n >= kMinOutputCap && n < work.output_cap) {
        work.output_cap = n;
        // Recorded as the server's own ceiling as well, so restore_output_cap() will not raise the
        // cap above it again.
        keep_smaller(work.max_completion_tokens, n);
        return true;
      }
    }
    if (work.tool_role && tool_traffic &&
        contains_any(lower, {"tool_calls", "tool_call_id", "role 'tool'", "role \"tool\"",
                             "invalid role", "unsupported role", "tool messages", "tool role",
                             "thought_signature", "thought signature"})) {
      work.tool_role = false;
      return true;
    }
    if (work.sampling_params && contains_any(lower, {"temperature", "top_p", "top_k", "sampling"})) {
      work.sampling_params = false;
      return true;
    }
    if (!work.fold_system &&
        contains_any(lower, {"system role not supported", "does not support system",
                             "system messages are not", "only user and assistant",
                             "system instruction"})) {
      work.fold_system = true;
      return true;
    }
    return false;
  }
  if (status != 413) return false;
  // A 413 that does not speak of tokens cannot be cured by a smaller output cap.
  if (lower.find("token") == std::string_view::npos) return false;
  // Example: "limit 8000, requested 9000" with a cap of 4096. The prompt part is 9000 - 4096 =
  // 4904, which leaves 3096; less the margin of 256 the new cap is 2840, provided kMinOutputCap is
  // no larger.
  const std::optional<std::uint32_t> limit = number_after_keyword(lower, "limit");
  if (!limit) return false;
  const std::uint64_t l = *limit;
  const std::uint64_t k = work.output_cap;
  bool reducible = true;
  std::uint64_t c = 0;
  if (auto requested = number_after_keyword(lower, "requested")) {
    // The requested figure is taken as prompt plus output cap, so removing the cap leaves the
    // prompt. The comparison keeps the unsigned subtraction from wrapping when the figure is not
    // above the cap.
    const std::uint64_t p = *requested > k ? *requested - k : 0;
    // The prompt alone leaves no more than the minimum output, so no cap would make this request
    // fit.
    if (p + kMinOutputCap >= l) {
      reducible = false;
    } else {
      c = l > p ? l - p : 0;
      c = c > 256 ? c - 256 : 0;
      c = std::min(c, k);
    }
  } else {
    // Without a requested figure the prompt size is unknown, so the cap is halved on each refusal
    // until it reaches the floor.
    c = k / 2;
  }
  // The margin of 256 can push c below the floor. Raising it back still fits, since the check
  // above made sure that p + kMinOutputCap is under the limit.
  c = std::max<std::uint64_t>(c, kMinOutputCap);
  // Learned before the give-up test on purpose: even when this returns false, complete_wire()
  // commits the copy and the context limit is kept.
  keep_smaller(work.context_tokens, *limit);
  if (!reducible || c >= k) return false;
  work.output_cap = static_cast<std::uint32_t>(c);
  return true;
}

StopReason whole_reply_stop(const std::optional<std::string>& finish) {
  // A missing reason counts as a normal end of turn, and an unknown one is kept word for word.
  // Streams use the same mapping, except that their calls are looked at first when the reason is
  // missing or "stop".
  if (!finish || *finish == "stop") return StopReason::end_turn();
  if (*finish == "length") return StopReason::max_tokens();
  if (*finish == "tool_calls" || *finish == "function_call") return StopReason::tool_use();
  return StopReason::other(*finish);
}

Response whole_response(std::string_view body) {
  ChatReply reply = read_chat_reply(body);
  Response response;
  response.stop_reason = whole_reply_stop(reply.finish_reason);
  response.content = std::move(reply.content);
  response.usage = reply.usage;
  return response;
}

// Builds the error without throwing it; callers write the throw themselves. It carries the shared
// provider constant, not this engine's provider_ name.
Error transport(std::string detail) {
  return EngineError::transport(std::string(kOpenAiCompatProvider), std::move(detail)).into_error();
}

// What a stream payload's "error" member says.
std::string error_text(const json::Value& error) {
  // Falls from the plainest form to the rawest: a string is used as it is, an object gives its
  // string "message", and anything else, such as {"code":500}, is shown as compact JSON so that no
  // detail is lost.
  if (error.is_string()) return error.as_string();
  if (const json::Value* message = error.is_object() ? error.find("message") : nullptr;
      message != nullptr && message->is_string()) {
    return message->as_string();
  }
  return json::compact_text(json::to_generic(error));
}

bool is_event_stream(const net::HttpResponse& reply) {
  // Parameters are cut off before comparing, so "text/event-stream; charset=utf-8" matches. With
  // no ';' find gives npos and substr keeps the whole value. A missing header counts as not a
  // stream, and the body is then read whole.
  const std::optional<std::string_view> type = reply.header("content-type");
  if (!type) return false;
  const std::string_view media = utf8::trim_white_space(type->substr(0, type->find(';')));
  return ascii::iequals(media, "text/event-stream");
}

}  // namespace

// ---- Capabilities ----

void merge_learned(EngineCaps& shared, const EngineCaps& before, const EngineCaps& after) {
  // A three-way merge: a field is touched if this call changed it between its two snapshots, and
  // is then combined with what other calls have stored meanwhile. If this call went from 4096 to
  // 3000 while another set the shared cap to 2048, the result stays 2048. Copying `after` over
  // `shared` would undo the other call's lesson.
  if (after.max_request_bytes != before.max_request_bytes && after.max_request_bytes) {
    keep_smaller(shared.max_request_bytes, *after.max_request_bytes);
  }
  if (after.max_completion_tokens != before.max_completion_tokens && after.max_completion_tokens) {
    keep_smaller(shared.max_completion_tokens, *after.max_completion_tokens);
  }
  if (after.context_tokens != before.context_tokens && after.context_tokens) {
    keep_smaller(shared.context_tokens, *after.context_tokens);
  }
  if (after.output_cap != before.output_cap) {
    shared.output_cap = std::min(shared.output_cap, after.output_cap);
  }
  if (after.sampling_params != before.sampling_params) {
    shared.sampling_params = shared.sampling_params && after.sampling_params;
  }
  if (after.tool_role != before.tool_role) shared.tool_role = shared.tool_role && after.tool_role;
  // Folding is learned by turning on, so it merges with "or", where the switches learned by
  // turning off merge with "and".
  if (after.fold_system != before.fold_system) {
    shared.fold_system = shared.fold_system || after.fold_system;
  }
  if (after.streaming != before.streaming) shared.streaming = shared.streaming && after.streaming;
  // The one field that takes the new value outright, in either direction. adapt() leaves it alone,
  // so complete_wire() does not override set_native_tools() here.
  if (after.native_tools != before.native_tools) shared.native_tools = after.native_tools;
}

std::optional<std::uint32_t> number_after_keyword(std::string_view text, std::string_view keyword) {
  // An empty keyword would match at every position.
  if (keyword.empty()) return std::nullopt;
  for (std::size_t p = text.find(keyword); p != std::string_view::npos;
       p = text.find(keyword, p + 1)) {
    std::size_t i = p + keyword.size();
    const std::size_t blanks = i;
    while (i < text.size() && is_blank(text[i])) ++i;
    // At least one blank and then a digit must follow: "limit 6000" counts, while "limit: 6000"
    // and "limit6000" send the search on to the next occurrence.
    if (i == blanks || i >= text.size() || !is_digit(text[i])) continue;
    // The first well-formed occurrence decides. If its number overflows, the result is empty and
    // later ones are not tried.
    return leading_u32(text.substr(i));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> context_window_from_env(const EnvLookup& env) {
  const std::optional<std::string> raw = env("VIRETON_CONTEXT_WINDOW");
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  std::string_view digits = *raw;
  // One leading '+' is allowed, so "+8192" reads as 8192.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The whole rest must be digits, because leading_u32() alone would read "8k" as 8. Blanks and a
  // minus sign are refused here too.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  const std::optional<std::uint32_t> n = leading_u32(digits);
  // 0 is no window at all; counting it would leave no room for any prompt.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// ---- Streaming state ----

void handle_openai_stream_data(OpenAiStreamState& state, std::string_view payload,
                               const engine::DeltaSink& sink) {
  // Takes one SSE payload and folds it into the state. "[DONE]" is just skipped; the end of the
  // response is set by the reader's finish().
  payload = utf8::trim_white_space(payload);
  if (payload.empty() || payload == "[DONE]") return;
  json::Value value;
  // A fresh budget for each payload; the arguments joined later get a budget of their own in
  // assemble_stream_response().
  std::size_t budget = engine::wire::kMaxReplyValues;
  try {
    value = json::parse(payload, engine::wire::reply_parse(budget));
  } catch (const Error& e) {
    // Text that is not JSON is dropped and the stream goes on, but running over the value budget
    // must end the reply, so that one failure is passed on.
    if (std::optional<Error> over = engine::wire::over_reply_values(e)) throw *over;
    return;
  }
  if (const json::Value* error = value.is_object() ? value.find("error") : nullptr;
      error != nullptr && !error->is_null()) {
    // The first error wins and is stored, not thrown; check_error() raises it once the buffered
    // frames are drained. An explicit "error": null was let through above as an ordinary chunk.
    if (!state.error) state.error = error_text(*error);
    return;
  }
  WireChunk chunk;
  try {
    chunk = json::read<WireChunk>(value);
  } catch (const Error&) {
    return;
  }
  if (chunk.usage) {
    // Counts replace earlier ones and are not added up, which suits servers that repeat running
    // totals.
    if (chunk.usage->prompt_tokens != 0) state.input_tokens = chunk.usage->prompt_tokens;
    if (chunk.usage->completion_tokens != 0) state.output_tokens = chunk.usage->completion_tokens;
  }
  if (chunk.choices.empty()) return;
  // Later choices are ignored, as in the whole-reply reader.
  ChunkChoice& choice = chunk.choices.front();
  if (choice.finish_reason) state.finish_reason = std::move(choice.finish_reason);
  ChunkDelta& delta = choice.delta;
  if (delta.content && !delta.content->empty()) {
    // Appended before the sink call, because that call moves the string away.
    state.text += *delta.content;
    sink(engine::StreamDelta::Text{std::move(*delta.content)});
  }
  // An empty reasoning_content still hides reasoning, since presence decides and not length.
  // Thinking goes to the sink alone and is not kept in the state, so the assembled response has
  // none.
  const std::optional<std::string>& reasoning =
      delta.reasoning_content ? delta.reasoning_content : delta.reasoning;
  if (reasoning && !reasoning->empty()) sink(engine::StreamDelta::Thinking{*reasoning});
  for (ChunkToolDelta& part : delta.tool_calls) {
    std::uint64_t& generation = state.generation[part.index];
    auto current = state.tool_calls.find({part.index, generation});
    // Servers that leave out "index" put every call on 0; a new id there
    // is a new call, not more of the last one.
    if (current != state.tool_calls.end() && part.id && !part.id->empty() &&
        !current->second.id.empty() && *part.id != current->second.id) {
      // `generation` refers into the state, so later pieces without an id follow the new call.
      // With index 0, id "a" gathers under {0,0}; id "b" moves on to {0,1}, and the pieces after
      // it land there.
      ++generation;
    }
    // Finds the call or starts an empty one. The id is assigned whole, while name and arguments
    // are joined from their pieces in arrival order.
    ToolCallAccumulator& entry = state.tool_calls[{part.index, generation}];
    if (part.id) entry.id = std::move(*part.id);
    if (part.function) {
      if (part.function->name) entry.name += *part.function->name;
      if (part.function->arguments) entry.arguments += *part.function->arguments;
    }
  }
}

Response assemble_stream_response(OpenAiStreamState state) {
  Response response;
  // Text comes first, then the tool calls in key order, whatever the order in which they were
  // streamed.
  if (!state.text.empty()) response.content.emplace_back(Content::Text{std::move(state.text)});
  bool any_tool = false;
  // Shared by the arguments of all calls, so many calls together are held to the same bound as
  // one.
  std::size_t budget = engine::wire::kMaxReplyValues;
  for (auto& [key, call] : state.tool_calls) {
    // A call whose name never arrived cannot be run, so it is left out and does not count as a
    // tool call.
    if (call.name.empty()) continue;
    // The fallback id is made from the name, so it has to be formatted before the name is moved
    // out below.
    std::string id = call.id.empty() ? fmt::format("call-{}", call.name) : std::move(call.id);
    response.content.emplace_back(Content::ToolUse{std::move(id), std::move(call.name),
                                                   parse_arguments(call.arguments, &budget)});
    any_tool = true;
  }
  const std::optional<std::string>& finish = state.finish_reason;
  // Some servers report "stop", or nothing, after sending calls; the calls then decide. Other
  // reasons stand, so "length" stays max_tokens even when calls were gathered.
  if (!finish || *finish == "stop") {
    response.stop_reason = any_tool ? StopReason::tool_use() : StopReason::end_turn();
  } else {
    response.stop_reason = whole_reply_stop(finish);
  }
  response.usage = engine::Usage{state.input_tokens, state.output_tokens};
  return response;
}

// Chunks may break anywhere, so bytes pass through the decoder into a buffer and complete frames
// are handled from there. Deltas from the same piece can reach the sink before a reported error is
// thrown.
void OpenAiStreamReader::push(std::string_view bytes) {
  buffer_.append(decoder_.push(bytes));
  engine::drain_sse_frames(buffer_, state_, sink_);
  check_error();
}

// Call once, after the last push(): the state is moved into the response and the reader is spent.
Response OpenAiStreamReader::finish() {
  buffer_.append(decoder_.finish());
  if (!utf8::trim_white_space(buffer_.pending()).empty()) {
    // An SSE frame ends at a blank line. A server that closes the connection without one would
    // lose its last frame, so the blank line is supplied here.
    buffer_.append("\n\n");
    engine::drain_sse_frames(buffer_, state_, sink_);
    check_error();
  }
  return assemble_stream_response(std::move(state_));
}

void OpenAiStreamReader::check_error() const {
  if (state_.error) throw transport(fmt::format("stream reported an error: {}", *state_.error));
}

// ---- The engine ----

std::shared_ptr<OpenAiCompatEngine> OpenAiCompatEngine::create(std::string provider,
                                                               std::string model,
                                                               std::string base_url,
                                                               std::optional<std::string> api_key,
                                                               std::uint32_t max_tokens,
                                                               const EnvLookup& env) {
  return std::make_shared<OpenAiCompatEngine>(std::move(provider), std::move(model),
                                              std::move(base_url), std::move(api_key), max_tokens,
                                              env);
}

// Trailing slashes are stripped so that post() can add its path with exactly one: a base ending in
// "/v1//" becomes "/v1". The output cap starts at max_tokens, which is also kept apart as the
// ceiling for restore_output_cap().
OpenAiCompatEngine::OpenAiCompatEngine(std::string provider, std::string model,
                                       std::string base_url, std::optional<std::string> api_key,
                                       std::uint32_t max_tokens, const EnvLookup& env)
    : provider_(std::move(provider)),
      model_(std::move(model)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      max_tokens_(max_tokens) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  label_ = fmt::format("{}:{}", provider_, model_);
  caps_.native_tools = provider_ != "zelto";
  caps_.output_cap = max_tokens;
  caps_.context_tokens = context_window_from_env(env);
}

net::HttpRequest OpenAiCompatEngine::post(std::string body) const {
  net::HttpRequest http;
  http.method = "POST";
  http.url = fmt::format("{}/chat/completions", base_url_);
  http.headers = {{"content-type", "application/json"}};
  // Without a key no Authorization header is sent at all, which suits servers that need none.
  if (api_key_) http.headers.push_back({"Authorization", fmt::format("Bearer {}", *api_key_)});
  http.body = std::move(body);
  return http;
}

// `before` must be the snapshot that the call started from, since the merge finds the call's own
// changes by comparing the two.
void OpenAiCompatEngine::commit(const EngineCaps& before, const EngineCaps& after) {
  const std::lock_guard lock(caps_mutex_);
  merge_learned(caps_, before, after);
}

namespace {
ChatBodySwitches switches_of(const EngineCaps& caps, bool stream) {
  // The learned context and completion limits are not passed on; a completion limit reaches the
  // body through output_cap, which is lowered along with it.
  return ChatBodySwitches{.fold_system = caps.fold_system,
                          .tool_role = caps.tool_role,
                          .sampling_params = caps.sampling_params,
                          .native_tools = caps.native_tools,
                          .output_cap = caps.output_cap,
                          .max_request_bytes = caps.max_request_bytes,
                          .stream = stream};
}
}  // namespace

Response OpenAiCompatEngine::complete(const EngineRequest& request) {
  return engine::with_wire_tool_names(request,
                                      [&](const EngineRequest& wire) { return complete_wire(wire); });
}

Response OpenAiCompatEngine::stream(const EngineRequest& request, const engine::DeltaSink& sink) {
  return engine::with_wire_tool_names(
      request, [&](const EngineRequest& wire) { return stream_wire(wire, sink); });
}

Response OpenAiCompatEngine::complete_wire(const EngineRequest& request) {
  // `before` stays untouched as the base for commit(), while adapt() edits `work`. Other calls can
  // change the shared capabilities meanwhile without affecting this one.
  const EngineCaps before = caps();
  EngineCaps work = before;
  const bool tool_traffic = carries_tool_traffic(request);
  for (int sends = 1;; ++sends) {
    // Rebuilt in every round, since adapt() may have changed the switches and the last body was
    // moved into the request. A refusal thrown here leaves the loop without a commit.
    std::string body = build_chat_body(model_, request, switches_of(work, false));
    std::optional<net::HttpResponse> reply;
    try {
      reply.emplace(http_.send(post(std::move(body))));
    } catch (const Error& e) {
      // A failed send becomes a transport error; other errors pass through unchanged. Neither is
      // retried here.
      if (e.find<net::SendError>() == nullptr) throw;
      throw transport(fmt::format("request failed: {}", e.alternate()));
    }
    const std::uint16_t status = reply->status();
    std::string text;
    try {
      text = reply->text();
    } catch (const Error& e) {
      throw e.context("reading OpenAI-compat response");
    }
    if (reply->success()) {
      // Committed before the reply is decoded, so what was learned survives a body that
      // whole_response() cannot read.
      commit(before, work);
      return whole_response(text);
    }
    const bool fired = adapt(status, ascii::lower(text), tool_traffic, work);
    // kMaxSends counts the first send too. On giving up the copy is still committed, because the
    // last refusal may have taught a limit, and the next call can then start from it.
    if (!fired || sends >= kMaxSends) {
      commit(before, work);
      throw EngineError::status(std::string(kOpenAiCompatProvider), status, std::move(text))
          .into_error();
    }
  }
}

Response OpenAiCompatEngine::stream_wire(const EngineRequest& request,
                                         const engine::DeltaSink& sink) {
  // Without streaming the sink hears nothing, and the text arrives in the returned response alone.
  if (!caps().streaming) return complete_wire(request);
  const EngineCaps snapshot = caps();
  std::string body = build_chat_body(model_, request, switches_of(snapshot, true));
  std::optional<net::HttpResponse> reply;
  try {
    reply.emplace(http_.send(post(std::move(body))));
  } catch (const Error& e) {
    if (e.find<net::SendError>() == nullptr) throw;
    throw transport(fmt::format("stream request failed: {}", e.alternate()));
  }
  if (!reply->success()) {
    std::string text;
    try {
      text = reply->text();
    } catch (const Error& e) {
      throw e.context("reading OpenAI-compat stream refusal");
    }
    const std::uint16_t status = reply->status();
    // These are the statuses adapt() understands. Streaming is switched off for later calls as
    // well, and the request starts over whole, where the adaptation rules apply. No delta has been
    // sent yet, so nothing can be shown twice. Other statuses, such as 401 or 500, are thrown and
    // leave streaming on.
    if (status == 400 || status == 413 || status == 422) {
      {
        // The inner block frees the lock before complete_wire(), which takes the same mutex
        // through caps().
        const std::lock_guard lock(caps_mutex_);
        caps_.streaming = false;
      }
      reply.reset();
      return complete_wire(request);
    }
    throw EngineError::status(std::string(kOpenAiCompatProvider), status, std::move(text))
        .into_error();
  }
  if (!is_event_stream(*reply)) {
    // A server that ignored "stream" answers whole.
    std::string text;
    try {
      text = reply->text();
    } catch (const Error& e) {
      if (e.find<net::BodyError>() == nullptr) throw;
      throw transport(fmt::format("stream body: {}", e.alternate()));
    }
    return whole_response(text);
  }
  OpenAiStreamReader reader(sink);
  try {
    while (auto piece = reply->next_chunk()) reader.push(*piece);
  } catch (const Error& e) {
    // Just failures of reading the body are reworded here; an error reported inside the stream
    // comes from push() already in its final form. Deltas sent before a failure are not taken
    // back.
    if (e.find<net::BodyError>() == nullptr) throw;
    throw transport(fmt::format("stream body: {}", e.alternate()));
  }
  return reader.finish();
}

EngineCaps OpenAiCompatEngine::caps() const {
  // Returns a copy, so callers see one consistent set of values without holding the lock. Do not
  // call it with caps_mutex_ already held.
  const std::lock_guard lock(caps_mutex_);
  return caps_;
}

bool OpenAiCompatEngine::supports_native_tools() const { return caps().native_tools; }

std::optional<std::uint32_t> OpenAiCompatEngine::context_window() const {
  return caps().context_tokens;
}

bool OpenAiCompatEngine::restore_output_cap() {
  const std::lock_guard lock(caps_mutex_);
  // Undoes the cuts made for a single oversized request but respects the server's ceiling, since
  // the 413 rule lowers output_cap without recording a completion limit. With max_tokens 8192, a
  // learned ceiling of 4096 and a cap of 2048, the cap returns to 4096 and the result is true; a
  // second call changes nothing and returns false.
  std::uint32_t target = max_tokens_;
  if (caps_.max_completion_tokens) target = std::min(target, *caps_.max_completion_tokens);
  if (caps_.output_cap >= target) return false;
  caps_.output_cap = target;
  return true;
}

void OpenAiCompatEngine::set_native_tools(bool value) {
  const std::lock_guard lock(caps_mutex_);
  caps_.native_tools = value;
}

void OpenAiCompatEngine::learn_context_tokens(std::uint32_t tokens) {
  // Zero is ignored because limits here just shrink: once stored, it could not be raised again. A
  // window taken from the environment can be lowered here too.
  if (tokens == 0) return;
  const std::lock_guard lock(caps_mutex_);
  keep_smaller(caps_.context_tokens, tokens);
}

void OpenAiCompatEngine::learn_max_request_bytes(std::uint64_t bytes) {
  if (bytes == 0) return;
  const std::lock_guard lock(caps_mutex_);
  keep_smaller(caps_.max_request_bytes, bytes);
}

void OpenAiCompatEngine::learn_max_completion_tokens(std::uint32_t tokens) {
  if (tokens == 0) return;
  const std::lock_guard lock(caps_mutex_);
  keep_smaller(caps_.max_completion_tokens, tokens);
  // Bodies are built from output_cap, so the cap has to drop at once for the new ceiling to apply
  // to the next request.
  caps_.output_cap = std::min(caps_.output_cap, tokens);
}

}  // namespace vireton::providers
