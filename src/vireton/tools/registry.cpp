#include "vireton/tools/registry.h"

#include <fmt/format.h>

namespace vireton::tools {

std::string_view resolve_tool_name(std::string_view name) {
  return name == "run_command" ? std::string_view("run") : name;
}

const Tool* ToolRegistry::find(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->name() == name) return tool.get();
  }
  return nullptr;
}

ToolOutput ToolRegistry::dispatch(std::string_view name, const nlohmann::json& arguments,
                                  const ToolContext& context) const {
  const std::string_view resolved = resolve_tool_name(name);
  nlohmann::json current = arguments;
  ToolOutput output;
  bool refused = false;
  for (const auto& guard : guards_) {
    GuardDecision decision = guard->before_call(resolved, current);
    if (decision.kind() == GuardDecision::Kind::replace) {
      current = decision.arguments();
    } else if (decision.kind() == GuardDecision::Kind::deny) {
      output = ToolOutput::error(
          fmt::format("{} was refused by `{}`: {}", resolved, guard->name(), decision.reason()));
      refused = true;
      break;
    }
  }
  if (!refused) {
    if (const Tool* tool = find(resolved)) {
      try {
        output = tool->call(current, context);
      } catch (...) {
        output = ToolOutput::error(fmt::format("{} failed: {}", resolved, current_error().alternate()));
      }
    } else {
      std::string available;
      for (const auto& each : tools_) {
        if (!available.empty()) available += ", ";
        available += each->name();
      }
      output = ToolOutput::error(fmt::format("unknown tool `{}`; available: {}", resolved, available));
    }
  }
  for (const auto& guard : guards_) guard->after_call(resolved, current, output);
  return output;
}

}  // namespace vireton::tools
