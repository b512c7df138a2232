#pragma once
// Small helpers the HTTP engine adapters share.

#include <initializer_list>
#include <string_view>

#include "vireton/base/json/value.h"

namespace vireton::engine::wire {

// Follows object members by name (json::Value::find), as a JSON pointer
// "/a/b/c" does; null when a step is missing or not an object.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path);

}  // namespace vireton::engine::wire
