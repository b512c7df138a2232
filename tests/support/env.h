#pragma once
// Environments for tests: code under test is handed a lookup, so a test
// names the variables it means instead of changing its own environment.

#include <map>
#include <string>

#include "vireton/base/env.h"

namespace vireton::testing {

// A lookup that finds exactly these variables.
EnvLookup env_of(std::map<std::string, std::string> vars);

}  // namespace vireton::testing
