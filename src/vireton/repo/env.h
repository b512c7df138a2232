#pragma once
// Environment lookups are passed in, so that tests and callers with their own
// environment (an editor session) need not change the process's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vireton::repo {

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks names up in this process's environment.
EnvLookup process_environment();

}  // namespace vireton::repo
