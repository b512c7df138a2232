#pragma once
// Vazir, the planner: one engine request that offers only the submit_plan
// tool turns a task into a short ordered list of concrete steps. It never
// fails; when nothing usable comes back the plan is the task itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/agent/constitution.h"
#include "vireton/engine/engine.h"

namespace vireton::repo {
class SymbolIndex;
}  // namespace vireton::repo

namespace vireton::agent {

// The most steps a plan holds.
inline constexpr std::size_t kMaxPlanSteps = 8;

inline constexpr std::string_view kVazirSystemPrompt =
    "You are Vazir, the planning half of the Vireton harness. You break a coding task into a "
    "short ordered list of concrete steps. You do not write code and you do not call tools "
    "other than submitting the plan.";

// 1 to kMaxPlanSteps steps, each with its white space collapsed, none
// empty, no two equal ignoring ASCII case.
struct Plan {
  std::vector<std::string> steps;
  bool operator==(const Plan&) const = default;
};

// {"steps": [...]}.
nlohmann::json plan_to_json(const Plan& plan);

// The plan for `task`. Engine errors and unusable replies give the
// one-step fallback plan.
Plan vazir_plan(engine::Engine& engine, const Constitution& constitution,
                const repo::SymbolIndex* symbols, std::string_view task,
                std::uint32_t max_tokens);

// At least 6 pieces separated by Unicode white space.
bool task_warrants_plan(std::string_view task);

// "1. first\n2. second" (no line feed at the end).
std::string render_numbered_list(const std::vector<std::string>& items);

// The submit_plan tool as offered to the engine.
engine::ToolDefinition submit_plan_schema();

// The pieces of the planner, each usable on its own.

// The string items of the steps array of an object, found under "steps",
// else under "args" (which must then be an object holding it), else under
// "input" likewise. Empty for anything else.
std::vector<std::string> steps_from_plan_value(const nlohmann::json& value);
// The steps of the first fenced block that mentions submit_plan and gives
// any, completing a block cut off before its closing brackets.
std::vector<std::string> steps_from_fenced_blocks(std::string_view text);
// The steps of a text that is exactly one JSON value; empty when it does
// not parse.
std::vector<std::string> steps_from_json_text(std::string_view text);
// The "- " and "* " bullets and the "1." / "1)" numbered lines, in order.
std::vector<std::string> steps_from_list_lines(std::string_view text);
// White space collapsed, blanks and case-insensitive repeats dropped, at
// most kMaxPlanSteps kept.
std::vector<std::string> normalize_plan_steps(const std::vector<std::string>& steps);
// One step: the task with its white space collapsed, or the task as given
// when that leaves nothing.
Plan fallback_plan(std::string_view task);

}  // namespace vireton::agent
