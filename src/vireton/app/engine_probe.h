#pragma once
// The Zelto probe: a run left on the default engine moves to a Zelto node
// that already serves the model named in ZELTO_MODEL.

#include <chrono>
#include <string>
#include <string_view>

#include "vireton/app/config.h"
#include "vireton/base/env.h"

namespace vireton::app {

struct Cli;

// The engine settings the command line named; any of them keeps the
// configured engine, whatever the node serves.
struct EngineChoice {
  bool engine = false;
  bool model = false;
  bool base_url = false;
  bool any() const { return engine || model || base_url; }
};

EngineChoice engine_choice_of(const Cli& cli);

struct ProbeTimeouts {
  std::chrono::milliseconds connect{2'000};
  // Bounds each whole request.
  std::chrono::milliseconds request{10'000};
};

// The config switched to {zelto, ZELTO_MODEL as read, ZELTO_BASE_URL as
// read (or the default)} when the engine is anthropic and was not chosen
// on the command line, ZELTO_MODEL is not blank and the node lists a model
// with the same stem; otherwise unchanged. Never fails and prints nothing.
Config probe_zelto_node(Config config, const EngineChoice& given, const EnvLookup& env,
                        const ProbeTimeouts& timeouts = {});

}  // namespace vireton::app
