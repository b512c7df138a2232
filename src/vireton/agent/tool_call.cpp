#include "vireton/agent/tool_call.h"

namespace vireton::agent {

std::vector<ToolCall> response_tool_calls(const engine::Response& response) {
  std::vector<ToolCall> calls;
  for (const auto& block : response.content) {
    if (const auto* use = block.as_tool_use()) calls.push_back({use->id, use->name, use->input});
  }
  return calls;
}

}  // namespace vireton::agent
