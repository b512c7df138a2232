#pragma once
// Small helpers the HTTP engine adapters share.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "vireton/base/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/value.h"

namespace vireton::engine::wire {

// The JSON values one reply may hold, its parts together: the whole body,
// or a stream's tool inputs (each streamed event on its own). A parsed value
// takes tens of bytes in memory whatever its text ("0," is two bytes), so
// the size of a reply alone does not bound what reading it takes.
inline constexpr std::size_t kMaxReplyValues = std::size_t{1} << 20;

// Parse options that spend `budget`, which starts at kMaxReplyValues for
// each reply (or each streamed event).
json::ParseOptions reply_parse(std::size_t& budget);

// The error that ends a call whose reply holds more than kMaxReplyValues:
// "the reply holds more than 1048576 JSON values, the limit on one engine
// reply".
Error too_many_reply_values();

// too_many_reply_values() when `failure` is that of a parse that ran out of
// its reply's values; nothing for any other failure, which stays the
// caller's to handle.
std::optional<Error> over_reply_values(const Error& failure);

// Follows object members by name (json::Value::find), as a JSON pointer
// "/a/b/c" does; null when a step is missing or not an object.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path);

}  // namespace vireton::engine::wire
