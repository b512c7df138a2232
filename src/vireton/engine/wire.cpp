#include "vireton/engine/wire.h"

namespace vireton::engine::wire {

const json::Value* member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : v.as_object()) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (const std::string_view step : path) {
    cur = member(*cur, step);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace vireton::engine::wire
