#include "vireton/engine/wire.h"

namespace vireton::engine::wire {

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (const std::string_view step : path) {
    cur = cur->find(step);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace vireton::engine::wire
