/*
 * Builds the replace decision here, since a by-value JSON parameter needs the complete type.
 */
#include "vireton/tools/tool_guard.h"

#include <nlohmann/json.hpp>

namespace vireton::tools {

GuardDecision GuardDecision::replace(nlohmann::json arguments) {
  return GuardDecision(Kind::replace, std::move(arguments), {});
}

}  // namespace vireton::tools
