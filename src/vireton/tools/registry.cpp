/*
 * Turns a tool name and JSON arguments into a ToolOutput in two steps that share a GuardedCall.
 * The first settles the name, the final arguments and any refusal; the second calls the tool or
 * passes the refusal on. Refusals, unknown names and tool exceptions all become error outputs, so
 * the guards' after_call sees them like normal results.
 */
#include "vireton/tools/registry.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/json/write.h"
#include "vireton/tools/jailed_fs.h"

namespace vireton::tools {

// The limits are declared separately in two headers; changing only one stops the build here.
static_assert(kMaxToolInputBytes == kMaxWorkspaceFileBytes);

std::size_t tool_input_bytes(const nlohmann::json& input, std::size_t stop_after) {
  return vireton::json::compact_text_size(input, stop_after).bytes;
}

GuardDecision GuardDecision::replace(nlohmann::json arguments) {
  return GuardDecision(Kind::replace, std::move(arguments), {});
}

std::string_view resolve_tool_name(std::string_view name) {
  // Other names come back as a view of the caller's own text, so guard_call copies the result into
  // a string.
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
  // Exactly 67108864 bytes still passes; one more is refused.
  if (tool_input_bytes(arguments, kMaxToolInputBytes) > kMaxToolInputBytes) {
    const std::string resolved(resolve_tool_name(name));
    // The empty object gives after_call something to read in place of the oversized input.
    return GuardedCall{resolved, nlohmann::json::object(),
                       ToolOutput::error(fmt::format(
                           "{} was not run: its input holds more than {} bytes, the limit on a "
                           "tool call's input",
                           resolved, kMaxToolInputBytes))};
  }
  GuardedCall call{std::string(resolve_tool_name(name)), arguments, std::nullopt};
  for (const auto& guard : guards_) {
    GuardDecision decision = guard->before_call(call.resolved, *call.arguments);
    if (decision.kind() == GuardDecision::Kind::replace) {
      call.arguments = decision.arguments();
    } else if (decision.kind() == GuardDecision::Kind::deny) {
      call.refusal = ToolOutput::error(fmt::format("{} was refused by `{}`: {}", call.resolved,
                                                   guard->name(), decision.reason()));
      // Later guards skip before_call but still get after_call, so a guard cannot rely on the two
      // being paired.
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
      output = tool->call(*call.arguments, context);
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
  // Guards run in registration order here too, each receiving the output as earlier ones left it.
  for (const auto& guard : guards_) guard->after_call(call.resolved, *call.arguments, output);
  return output;
}

}  // namespace vireton::tools
