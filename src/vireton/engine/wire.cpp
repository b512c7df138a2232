/*
 * Charges JSON parsing to the caller's value counter, turns a parse that ran out of values into
 * one fixed error, and walks nested object members by name.
 */
#include "vireton/engine/wire.h"

#include <fmt/core.h>

namespace vireton::engine::wire {

json::ParseOptions reply_parse(std::size_t& budget) { return {.value_budget = &budget}; }

Error too_many_reply_values() {
  return Error(fmt::format("the reply holds more than {} JSON values, the limit on one engine reply",
                           kMaxReplyValues));
}

std::optional<Error> over_reply_values(const Error& failure) {
  if (failure.find<json::ValueLimitExceeded>() == nullptr) return std::nullopt;
  return too_many_reply_values();
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  // An empty path returns `v` itself, so null always means a failed step.
  const json::Value* cur = &v;
  for (const std::string_view step : path) {
    cur = cur->find(step);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace vireton::engine::wire
