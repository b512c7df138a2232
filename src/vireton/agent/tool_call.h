#pragma once
// The tool calls of a reply, as the planner and the step loop read them.

#include <string>
#include <vector>

#include "vireton/base/json/boxed.h"
#include "vireton/engine/fwd.h"

namespace vireton::agent {

// One tool call of a reply, copied from a tool_use block.
struct ToolCall {
  std::string id;
  // As the engine wrote it.
  std::string name;
  json::Boxed input;
  bool operator==(const ToolCall&) const = default;
};

// The reply's tool_use blocks in content order.
std::vector<ToolCall> response_tool_calls(const engine::Response& response);

// Renames each tool_use whose id is empty or repeats an earlier one of the
// same reply, to a fresh id of that reply ("{id}_{n}", "call_{n}" for an
// empty one), so that every call can be answered under an id of its own.
void give_tool_calls_distinct_ids(engine::Response& response);

}  // namespace vireton::agent
