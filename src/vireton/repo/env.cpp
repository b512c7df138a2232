/*
 * Reads variables through getenv at each call; one set to nothing gives an empty string, not
 * nullopt.
 */
#include "vireton/repo/env.h"

#include <cstdlib>

namespace vireton::repo {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace vireton::repo
