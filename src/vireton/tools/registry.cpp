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
  return run_guarded(guard_call(name, arguments), context);
}

ToolRegistry::GuardedCall ToolRegistry::guard_call(std::string_view name,
                                                   const nlohmann::json& arguments) const {
  GuardedCall call{std::string(resolve_tool_name(name)), arguments, std::nullopt};
  for (const auto& guard : guards_) {
    GuardDecision decision = guard->before_call(call.resolved, call.arguments);
    if (decision.kind() == GuardDecision::Kind::replace) {
      call.arguments = decision.arguments();
    } else if (decision.kind() == GuardDecision::Kind::deny) {
      call.refusal = ToolOutput::error(fmt::format("{} was refused by `{}`: {}", call.resolved,
                                                   guard->name(), decision.reason()));
      break;
    }
  }
  return call;
}

ToolOutput ToolRegistry::run_guarded(const GuardedCall& call, const ToolContext& context) const {
  ToolOutput output;
  if (call.refusal) {
    output = *call.refusal;
  } else if (const Tool* tool = find(call.resolved)) {
    try {
      output = tool->call(call.arguments, context);
    } catch (...) {
      output = ToolOutput::error(
          fmt::format("{} failed: {}", call.resolved, current_error().alternate()));
    }
  } else {
    std::string available;
    for (const auto& each : tools_) {
      if (!available.empty()) available += ", ";
      available += each->name();
    }
    output =
        ToolOutput::error(fmt::format("unknown tool `{}`; available: {}", call.resolved, available));
  }
  for (const auto& guard : guards_) guard->after_call(call.resolved, call.arguments, output);
  return output;
}

}  // namespace vireton::tools
