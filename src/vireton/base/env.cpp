/*
 * Makes lookups that hold no state, one over getenv and one always empty; a variable set to
 * nothing still counts as found.
 */
#include "vireton/base/env.h"

#include <cstdlib>

namespace vireton {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup no_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace vireton
