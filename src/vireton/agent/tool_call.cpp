/*
 * Reads the tool calls out of an engine reply and makes their ids distinct within it.
 */
#include "vireton/agent/tool_call.h"

#include <set>

#include <fmt/core.h>

#include "vireton/engine/conversation.h"

namespace vireton::agent {

std::vector<ToolCall> response_tool_calls(const engine::Response& response) {
  std::vector<ToolCall> calls;
  for (const auto& block : response.content) {
    if (const auto* use = block.as_tool_use()) calls.push_back({use->id, use->name, use->input});
  }
  return calls;
}

void give_tool_calls_distinct_ids(engine::Response& response) {
  std::set<std::string> taken;
  for (const auto& block : response.content) {
    if (const auto* use = block.as_tool_use()) taken.insert(use->id);
  }
  // The ids in use are gathered first so that a fresh one cannot clash with a later block: for a,
  // a, a_2 the second block skips a_2 and becomes a_3, and the third keeps its id.
  std::set<std::string> seen;
  for (auto& block : response.content) {
    auto* use = std::get_if<engine::Content::ToolUse>(&block.value);
    if (use == nullptr) continue;
    if (!use->id.empty() && seen.insert(use->id).second) continue;
    const std::string stem = use->id.empty() ? "call" : use->id;
    std::string fresh;
    for (std::size_t n = 2; fresh.empty() || taken.contains(fresh); ++n) {
      fresh = fmt::format("{}_{}", stem, n);
    }
    taken.insert(fresh);
    seen.insert(fresh);
    use->id = std::move(fresh);
  }
}

}  // namespace vireton::agent
