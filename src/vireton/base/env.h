#pragma once
// Environment lookups are injected so that code reading variables can be
// tested without touching the real environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vireton {

// Looks up an environment variable; nothing when unset. Values are raw
// bytes: callers decide what a value that is not UTF-8 means.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_env();

}  // namespace vireton
