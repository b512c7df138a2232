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

// The process environment. Only `main` reads it; everything below is handed
// a lookup, so that nothing deep in the program depends on global state.
EnvLookup process_env();

// A lookup that finds nothing: the environment of a caller that gives none.
EnvLookup no_env();

}  // namespace vireton
