/*
 * Builds the assistant's tool-use message here, where the json type that the header
 * forward-declares is complete.
 */
#include "agent/conversation_fixture.h"

#include <nlohmann/json.hpp>

namespace vireton::agent::testing {

engine::Message tool_call(nlohmann::json input) {
  return {engine::Role::assistant,
          {engine::Content::ToolUse{"call_1", "read_file", std::move(input)}}};
}

}  // namespace vireton::agent::testing
