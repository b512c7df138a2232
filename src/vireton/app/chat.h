#pragma once
// The one-shot `chat` subcommand, and the engine settings the factory reads
// from the run's configuration.

#include <cstdio>

#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/engine/factory.h"

namespace vireton::app {

// The members of the configuration that the engine factory reads.
engine::EngineSettings engine_settings(const Config& config);

// Sends the prompt as one user turn to the configured engine (inside the
// retrying wrapper) and writes the reply's text to `out` and the engine and
// usage line to `err`. Returns the exit code; failures throw.
int run_chat(const ChatCommand& command, const Config& config, std::FILE* out, std::FILE* err,
             const engine::FactoryContext& context = {});

}  // namespace vireton::app
