#pragma once
// Small builders of conversations for the compaction tests and benchmarks.

#include <string>

#include <nlohmann/json.hpp>

#include "vireton/engine/conversation.h"

namespace vireton::agent::testing {

inline engine::Message user_text(std::string text) {
  return {engine::Role::user, {engine::Content::Text{std::move(text)}}};
}
inline engine::Message assistant_text(std::string text) {
  return {engine::Role::assistant, {engine::Content::Text{std::move(text)}}};
}
inline engine::Message tool_result(std::string content) {
  return {engine::Role::user, {engine::Content::ToolResult{"call_1", std::move(content), false}}};
}
inline engine::Message tool_call(nlohmann::json input) {
  return {engine::Role::assistant,
          {engine::Content::ToolUse{"call_1", "read_file", std::move(input)}}};
}

}  // namespace vireton::agent::testing
