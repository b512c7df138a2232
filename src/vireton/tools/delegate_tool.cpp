#include "vireton/tools/delegate_tool.h"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/default_registry.h"
#include "vireton/tools/fs_tools.h"
#include "vireton/tools/search_tools.h"

namespace vireton::tools {

using nlohmann::json;

std::vector<SubagentRole> subagent_profiles() {
  return {
      {"general", "A capable generalist. Use when the subtask is ordinary work.",
       "You are a Vireton subagent handling one scoped subtask. Do exactly what you were asked "
       "and nothing adjacent to it. Report what you changed and what you could not."},
      {"reviewer",
       "Reads and critiques without editing. Use to get an opinion on work already done.",
       "You are a Vireton review subagent. You read and judge; you do not edit. Report what is "
       "wrong, where, and why it matters. Say plainly when something is fine — a review that "
       "invents problems is worse than none."},
      {"investigator",
       "Searches and reads to answer a question. Use when finding the answer costs more "
       "reading than the answer is worth remembering.",
       "You are a Vireton investigation subagent. Find the answer and report it with exact file "
       "and line references. Do not change anything. If the answer is not in the workspace, say "
       "so rather than guessing."},
  };
}

std::uint64_t child_step_ceiling(std::uint64_t parent_max_steps) {
  return std::max<std::uint64_t>(parent_max_steps / 2, 3);
}

ToolRegistry child_registry(const SubagentRole& role) {
  if (role.name == "general") return default_registry();
  return ToolRegistry({std::make_shared<ReadFileTool>(), std::make_shared<ListDirTool>(),
                       std::make_shared<SearchTool>()},
                      {});
}

DelegateTool::DelegateTool(std::vector<SubagentRole> roles, ChildAgentFactory factory,
                           std::uint64_t depth, std::uint64_t max_steps)
    : roles_(std::move(roles)),
      factory_(std::move(factory)),
      depth_(depth),
      max_steps_(max_steps) {}

json DelegateTool::input_schema() const {
  json names = json::array();
  std::string described;
  for (const SubagentRole& role : roles_) {
    names.push_back(role.name);
    if (!described.empty()) described += " | ";
    described += fmt::format("{}: {}", role.name, role.description);
  }
  return json{
      {"type", "object"},
      {"properties",
       {{"task",
         {{"type", "string"},
          {"description",
           "The complete subtask. The child sees none of this conversation, so it must stand "
           "alone."}}},
        {"role", {{"type", "string"}, {"enum", names}, {"description", described}}}}},
      {"required", json::array({"task"})},
  };
}

ToolOutput DelegateTool::call(const json& arguments, const ToolContext& context) const {
  if (depth_ != 0) {
    return ToolOutput::error(fmt::format(
        "delegation is limited to depth {}; do this subtask yourself", kMaxDelegationDepth));
  }
  const std::string* task = string_argument(arguments, "task");
  if (task == nullptr || utf8::is_blank(*task)) {
    return ToolOutput::error("`task` is required and must not be empty");
  }
  const std::string& task_text = *task;

  const SubagentRole* role = nullptr;
  if (const std::string* given = string_argument(arguments, "role")) {
    const std::string& wanted = *given;
    for (const SubagentRole& r : roles_) {
      if (r.name == wanted) role = &r;
      if (role != nullptr) break;
    }
    if (role == nullptr) {
      std::string names;
      for (const SubagentRole& r : roles_) names += (names.empty() ? "" : ", ") + r.name;
      return ToolOutput::error(fmt::format("unknown role `{}`; available: {}", wanted, names));
    }
  } else {
    if (roles_.empty()) return ToolOutput::error("no roles are configured");
    role = &roles_.front();
  }

  const SubagentRequest request{.task = task_text,
                                .role = *role,
                                .context = context,
                                .depth = 1,
                                .step_ceiling = child_step_ceiling(max_steps_)};
  std::unique_ptr<ChildAgent> child;
  try {
    child = factory_(request);
    if (!child) throw Error("the factory made no child");
  } catch (...) {
    return ToolOutput::error(
        fmt::format("could not start a child agent: {}", current_error().alternate()));
  }
  SubagentOutcome outcome;
  try {
    outcome = child->run(task_text, {task_text});
  } catch (...) {
    return ToolOutput::error(fmt::format("the child agent failed: {}", current_error().alternate()));
  }
  ToolOutput output;
  output.content =
      fmt::format("[{} subagent, {} step(s)] {}", role->name, outcome.steps_used, outcome.summary);
  output.changed = std::move(outcome.changed);
  output.is_error = !outcome.done;
  return output;
}

std::shared_ptr<DelegateTool> delegate_tool_new(ChildAgentFactory factory,
                                                std::uint64_t max_steps) {
  return std::make_shared<DelegateTool>(subagent_profiles(), std::move(factory), 0, max_steps);
}

}  // namespace vireton::tools
