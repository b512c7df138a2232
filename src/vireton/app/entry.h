#pragma once

#include <functional>

#include "vireton/base/env.h"
#include "vireton/engine/factory.h"

namespace vireton::app {

// The engine factory's entry points for the engines built in rooms above
// this one, made from the process environment.
using ProviderEntryPointsFor = std::function<engine::ProviderEntryPoints(const EnvLookup& env)>;

// The process entry: runs the program and maps its outcome to an exit code
// (errors print "Error: " with their "Caused by:" chain and give 1).
int program_main(int argc, char** argv, const ProviderEntryPointsFor& providers);

}  // namespace vireton::app
