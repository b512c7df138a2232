/*
 * Builds a lookup that owns its map of variables; an unlisted name gives nullopt, while an empty
 * value is still found.
 */
#include "support/env.h"

#include <optional>
#include <string_view>
#include <utility>

namespace vireton::testing {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vireton::testing
