/*
 * Supplies the Engine defaults for optional abilities; a caller of the default stream must take
 * its text from the returned Response.
 */
#include "vireton/engine/engine.h"

#include "vireton/engine/conversation.h"

namespace vireton::engine {

void Engine::ensure_ready() {}

Response Engine::stream(const EngineRequest& request, const DeltaSink& sink) {
  (void)sink;
  return complete(request);
}

bool Engine::restore_output_cap() { return false; }

std::optional<std::uint32_t> Engine::context_window() const {
  return std::nullopt;
}

}  // namespace vireton::engine
