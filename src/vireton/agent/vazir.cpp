/*
 * Turns a task into a plan with one engine request and reads the steps out of whatever comes back.
 * The reply is tried in three ways, from strict to loose: submit_plan tool calls, fenced JSON that
 * mentions submit_plan, then bullet and numbered lines. Each result passes through
 * normalize_plan_steps before it is tested for being empty, so a source with nothing but blank
 * steps gives way to the next. When all three yield nothing, or the engine throws an Error, the
 * task itself becomes the single step.
 */
#include "vireton/agent/vazir.h"

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/agent/system_prompt.h"
#include "vireton/agent/tool_call.h"
#include "vireton/base/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/prompt_fallback.h"
#include "vireton/tools/tool.h"

namespace vireton::agent {
namespace {

// The pieces of `text` separated by Unicode white space, joined by single
// spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // White space is only remembered here and written before the next kept character, which is why
  // none appears at the start or the end.
  bool pending_space = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = utf8::decode_char(text, pos);
    if (c && utf8::is_white_space(*c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    // Bytes that do not decode count as text and are copied unchanged. The loop ends only because
    // decode_char moves pos forward.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Counts the changes from white space to text, so runs of spaces do not add pieces.
std::size_t count_pieces(std::string_view text) {
  std::size_t pieces = 0;
  std::size_t pos = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    const auto c = utf8::decode_char(text, pos);
    const bool space = c && utf8::is_white_space(*c);
    if (!space && !in_piece) ++pieces;
    in_piece = !space;
  }
  return pieces;
}

// Letters outside ASCII keep their case, so two steps that differ only in such a letter's case
// stay distinct.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The missing closers of a fenced body, innermost first; nothing when the
// body cannot be a cut-off JSON value (a mismatched closer or a string
// left open).
std::optional<std::string> missing_closers(std::string_view body) {
  // A stack of the closers still owed. Brackets inside strings are skipped, as they would
  // otherwise unbalance it.
  std::string expected;
  bool in_string = false;
  bool escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': expected.push_back(']'); break;
      case '{': expected.push_back('}'); break;
      case ']':
      case '}':
        if (expected.empty() || expected.back() != c) return std::nullopt;
        expected.pop_back();
        break;
      default: break;
    }
  }
  if (in_string) return std::nullopt;
  // The innermost bracket was pushed last and must be closed first: a body ending after {"args":
  // {"steps": ["a" leaves }}] on the stack and returns ]}}.
  return std::string(expected.rbegin(), expected.rend());
}

// The views point into `text`, which must outlive them. The rest of the opening fence's line, such
// as a language tag, is not part of the body.
std::vector<std::string_view> fenced_bodies(std::string_view text) {
  std::vector<std::string_view> bodies;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("```", pos);
    if (open == std::string_view::npos) break;
    const std::size_t line_end = text.find('\n', open + 3);
    if (line_end == std::string_view::npos) break;
    const std::size_t body_start = line_end + 1;
    const std::size_t close = text.find("```", body_start);
    if (close == std::string_view::npos) {
      // A fence that is never closed gives everything up to the end of the text, so a reply cut
      // off in mid-block can still be completed by missing_closers.
      bodies.push_back(text.substr(body_start));
      break;
    }
    bodies.push_back(text.substr(body_start, close - body_start));
    pos = close + 3;
  }
  return bodies;
}

std::string task_request(std::string_view task) {
  std::string out = "Task: ";
  out += task;
  out +=
      "\n\nProduce a short plan by calling submit_plan. Keep it to the smallest number of "
      "steps that actually completes the task.";
  return out;
}

}  // namespace

nlohmann::json plan_to_json(const Plan& plan) {
  // The doubled braces make an object; with a single pair the result would be a two-element array.
  return nlohmann::json{{"steps", plan.steps}};
}

std::vector<std::string> steps_from_plan_value(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  const nlohmann::json* steps = tools::find_argument(value, "steps");
  if (steps == nullptr) {
    // Some replies wrap the arguments in a further object, in the shape of a whole tool call, so
    // the steps are looked for one level down as well.
    const nlohmann::json* holder = tools::find_argument(value, "args");
    if (holder == nullptr) holder = tools::find_argument(value, "input");
    if (holder == nullptr || !holder->is_object()) return {};
    steps = tools::find_argument(*holder, "steps");
  }
  if (steps == nullptr || !steps->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *steps) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> steps_from_json_text(std::string_view text) {
  try {
    return steps_from_plan_value(json::to_generic(json::parse(text)));
  } catch (const Error&) {
    return {};
  }
}

std::vector<std::string> steps_from_fenced_blocks(std::string_view text) {
  // A block that is unbalanced, does not parse or holds no steps is passed over, and the search
  // goes on with the next one.
  for (const std::string_view body : fenced_bodies(text)) {
    if (body.find("submit_plan") == std::string_view::npos) continue;
    const auto closers = missing_closers(body);
    if (!closers) continue;
    auto steps = closers->empty() ? steps_from_json_text(body)
                                  : steps_from_json_text(std::string(body) + *closers);
    if (!steps.empty()) return steps;
  }
  return {};
}

std::vector<std::string> steps_from_list_lines(std::string_view text) {
  std::vector<std::string> steps;
  for (std::string_view line : split_lines_dropping_ends(text)) {
    line = utf8::trim_white_space(line);
    if (line.empty()) continue;
    std::string_view step;
    if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* "))) {
      step = line.substr(2);
    } else {
      // For "12) Run tests" i stops at 2, the rest starts with ")" and the step is "Run tests". A
      // line of prose that starts with a number, such as "3 files changed", has no "." or ")"
      // there and is skipped.
      std::size_t i = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i == 0) continue;
      std::string_view rest = utf8::trim_white_space_start(line.substr(i));
      if (rest.empty() || (rest.front() != '.' && rest.front() != ')')) continue;
      step = utf8::trim_white_space(rest.substr(1));
    }
    if (step.empty()) continue;
    steps.emplace_back(step);
  }
  return steps;
}

std::vector<std::string> normalize_plan_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& raw : steps) {
    std::string step = collapse_white_space(raw);
    if (step.empty()) continue;
    // Compared after collapsing, so "Run  tests" and "run tests" are one step, and the spelling
    // that came first is kept.
    if (!seen.insert(ascii_lower(step)).second) continue;
    kept.push_back(std::move(step));
    // Counts kept steps only; dropped blanks and repeats do not use up the limit.
    if (kept.size() == kMaxPlanSteps) break;
  }
  return kept;
}

// Collapsing also puts a task of several lines on one line, so it takes a single line in a
// numbered list.
Plan fallback_plan(std::string_view task) {
  std::string step = collapse_white_space(task);
  if (step.empty()) step = std::string(task);
  return Plan{{std::move(step)}};
}

// "fix the typo" has 3 pieces and gives false; "fix the typo in the readme" has 6 and gives true.
bool task_warrants_plan(std::string_view task) { return count_pieces(task) >= 6; }

std::string render_numbered_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += '\n';
    out += fmt::format("{}. {}", i + 1, items[i]);
  }
  return out;
}

// The limit on the number of steps is only told to the engine in the description, not set in the
// schema; normalize_plan_steps is what enforces it.
engine::ToolDefinition submit_plan_schema() {
  return engine::ToolDefinition{
      .name = "submit_plan",
      .description = fmt::format("Submit the ordered steps for this task. Between 1 and {} "
                                 "steps, each a concrete action on the codebase.",
                                 kMaxPlanSteps),
      .input_schema =
          {
              {"type", "object"},
              {"properties",
               {{"steps",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Ordered, concrete steps"}}}}},
              {"required", {"steps"}},
          },
  };
}

Plan vazir_plan(engine::Engine& engine, const Constitution& constitution,
                const repo::SymbolIndex* symbols, std::string_view task,
                std::uint32_t max_tokens) {
  engine::EngineRequest request;
  request.system = compose_system_prompt(constitution, kVazirSystemPrompt, symbols);
  request.messages.push_back(engine::Message{
      engine::Role::user, {engine::Content::Text{task_request(task)}}});
  request.tools.push_back(submit_plan_schema());
  request.max_tokens = max_tokens;
  request.temperature = 0.0F;

  engine::Response reply;
  try {
    reply = engine::complete_with_tool_fallback(engine, request);
  } catch (const Error&) {
    // A failed planner must not stop the run: the task itself is the plan.
    return fallback_plan(task);
  }
  // A reply may hold several submit_plan calls; the first that leaves a step after normalizing
  // wins, and calls to other tools are ignored.
  for (const auto& call : response_tool_calls(reply)) {
    if (call.name != "submit_plan") continue;
    auto steps = normalize_plan_steps(steps_from_plan_value(*call.input));
    if (!steps.empty()) return Plan{std::move(steps)};
  }
  const std::string text = engine::response_text(reply);
  if (auto steps = normalize_plan_steps(steps_from_fenced_blocks(text)); !steps.empty()) {
    return Plan{std::move(steps)};
  }
  if (auto steps = normalize_plan_steps(steps_from_list_lines(text)); !steps.empty()) {
    return Plan{std::move(steps)};
  }
  return fallback_plan(task);
}

}  // namespace vireton::agent
