/*
 * Each builder returns a message with one content item; tool_call and tool_result use the same
 * fixed id, so a result placed after a call answers it.
 */
#pragma once
// Small builders of conversations for the compaction tests and benchmarks.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vireton/engine/conversation.h"

namespace vireton::agent::testing {

inline engine::Message user_text(std::string text) {
  return {engine::Role::user, {engine::Content::Text{std::move(text)}}};
}
inline engine::Message assistant_text(std::string text) {
  return {engine::Role::assistant, {engine::Content::Text{std::move(text)}}};
}
// A tool's result goes under the user role; the false marks it as no error.
inline engine::Message tool_result(std::string content) {
  return {engine::Role::user, {engine::Content::ToolResult{"call_1", std::move(content), false}}};
}
engine::Message tool_call(nlohmann::json input);

}  // namespace vireton::agent::testing
