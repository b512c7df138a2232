/*
 * Gives engines without native tools a text protocol for calling them. Both entry points pass a
 * request straight through when no fallback is needed; otherwise they send a copy whose system
 * text describes the tools, then rewrite the finished response in place. The rewrite cuts fenced
 * JSON calls out of each text block and appends them as tool-use blocks, with one call counter and
 * one value budget running through the whole reply.
 */
#include "vireton/engine/prompt_fallback.h"

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/wire.h"

namespace vireton::engine {
namespace {

// The "tool" and "input" keys shown to the model here are the ones tool_call_of looks up, so the
// wording and that lookup have to change together.
constexpr std::string_view kCallingRules =
    "\n"
    "# Calling tools\n"
    "\n"
    "You do not have native tool access. To call a tool, emit a fenced JSON "
    "block:\n"
    "\n"
    "```json\n"
    "{\"tool\": \"<tool_name>\", \"input\": { ... }}\n"
    "```\n"
    "\n"
    "Rules:\n"
    "- One tool call per block. You may emit several blocks in one reply.\n"
    "- `input` must satisfy that tool's schema exactly.\n"
    "- Emit nothing after a tool call block except further tool call blocks.\n"
    "- When you are done and need no tools, reply with prose and no JSON "
    "block.\n";

constexpr std::string_view kFence = "```";

// The fenced body as one JSON value, or nothing when it does not parse or
// holds more values than the reply's `budget` has left; the model's JSON
// errors are never reported.
std::optional<nlohmann::json> parse_body(std::string_view body, std::size_t& budget) {
  try {
    return json::to_generic(json::parse(body, wire::reply_parse(budget)));
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool needs_fallback(const Engine& engine, const EngineRequest& request) {
  return !engine.supports_native_tools() && !request.tools.empty();
}

// The tool list is deliberately not copied, because the system text now carries it. A request
// field that is not assigned here reaches the engine with its default value.
EngineRequest with_tool_prompt(const EngineRequest& request) {
  EngineRequest copy;
  copy.system = append_tool_prompt(request.system, request.tools);
  copy.messages = request.messages;
  copy.max_tokens = request.max_tokens;
  copy.temperature = request.temperature;
  return copy;
}

// The tool call a fenced body holds: an object whose "tool" is a string.
std::optional<Content::ToolUse> tool_call_of(std::string_view body, std::uint64_t number,
                                             std::size_t& budget) {
  std::optional<nlohmann::json> value = parse_body(body, budget);
  if (!value || !value->is_object()) return std::nullopt;
  auto tool = value->find("tool");
  if (tool == value->end() || !tool->is_string()) return std::nullopt;
  Content::ToolUse call;
  call.id = fmt::format("call_{}", number);
  call.name = tool->get<std::string>();
  // "input" wins when both keys are present, and "args" is accepted although the rules never
  // mention it. The value is taken whatever its JSON type; no schema is checked here.
  if (auto input = value->find("input"); input != value->end()) {
    call.input = std::move(*input);
  } else if (auto args = value->find("args"); args != value->end()) {
    call.input = std::move(*args);
  } else {
    // A call that names neither key gets an empty object rather than null as its input.
    call.input = nlohmann::json::object();
  }
  return call;
}

}  // namespace

Response complete_with_tool_fallback(Engine& engine,
                                     const EngineRequest& request) {
  if (!needs_fallback(engine, request)) return engine.complete(request);
  Response response = engine.complete(with_tool_prompt(request));
  parse_fenced_tool_calls(response);
  return response;
}

Response stream_with_tool_fallback(Engine& engine, const EngineRequest& request,
                                   const DeltaSink& sink) {
  if (!needs_fallback(engine, request)) return engine.stream(request, sink);
  Response response = engine.stream(with_tool_prompt(request), sink);
  parse_fenced_tool_calls(response);
  return response;
}

std::string append_tool_prompt(std::string_view system,
                               const std::vector<ToolDefinition>& tools) {
  std::string out(system);
  out += "\n\n# Available tools\n";
  for (const ToolDefinition& tool : tools) {
    out += fmt::format("\n## {}\n{}\n\nInput schema:\n```json\n{}\n```\n",
                       tool.name, tool.description,
                       json::pretty_text(*tool.input_schema));
  }
  out += kCallingRules;
  return out;
}

void parse_fenced_tool_calls(Response& response) {
  std::uint64_t n = 0;
  // The fenced bodies of one reply share its budget of values.
  std::size_t budget = wire::kMaxReplyValues;
  // The blocks are rebuilt in a separate vector because one text block may turn into several. Text
  // blocks are not moved from, since `rest` and `body` are views into their text.
  std::vector<Content> rewritten;
  rewritten.reserve(response.content.size());
  for (Content& block : response.content) {
    const auto* text_block = block.as_text();
    if (text_block == nullptr) {
      rewritten.push_back(std::move(block));
      continue;
    }
    std::string_view rest = text_block->text;
    std::string prose;
    std::vector<Content> calls;
    while (true) {
      // The rest of the opening line is skipped unread, so a tag such as "json" is not required.
      // For "Hi\n```json\n{"tool":"ls"}\n```", open is 3, line_end 10 and close 25; the trimmed
      // body is the object, `after` is 28, and the result is the text "Hi" followed by call_0 with
      // an empty input.
      const std::size_t open = rest.find(kFence);
      if (open == std::string_view::npos) break;
      const std::size_t line_end = rest.find('\n', open);
      if (line_end == std::string_view::npos) break;
      const std::size_t close = rest.find(kFence, line_end + 1);
      if (close == std::string_view::npos) break;
      const std::string_view body =
          utf8::trim_white_space(rest.substr(line_end + 1, close - line_end - 1));
      const std::size_t after = close + kFence.size();
      if (auto call = tool_call_of(body, n, budget)) {
        prose += rest.substr(0, open);
        calls.emplace_back(std::move(*call));
        ++n;
      } else {
        // A fenced block that is no tool call stays in the prose with both its fences, so ordinary
        // code samples survive.
        prose += rest.substr(0, after);
      }
      rest.remove_prefix(after);
    }
    // Whatever follows the last complete fence pair is prose, including an opened fence that is
    // never closed.
    prose += rest;
    const std::string_view kept = utf8::trim_white_space(prose);
    // A block that held nothing but calls leaves no empty text block behind.
    if (!kept.empty()) rewritten.emplace_back(Content::Text{std::string(kept)});
    for (Content& call : calls) rewritten.push_back(std::move(call));
  }
  response.content = std::move(rewritten);
  // The engine saw no tools and so cannot have reported these calls itself; the stop reason is
  // replaced only when at least one was found.
  if (n > 0) response.stop_reason = StopReason::tool_use();
}

}  // namespace vireton::engine
