#pragma once
// The one interface through which the system talks to a language model.
// Engines are shared (std::shared_ptr) and used from several threads at
// once; each keeps whatever it changes behind its own lock or atomics.
// Calls block until the reply is whole; failures are thrown as
// vireton::Error, those a caller must tell apart holding an EngineError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vireton/engine/fwd.h"

namespace vireton::engine {

// The receiver of stream fragments. A call borrows it and may invoke it
// from whichever thread runs the call, so it guards its own state.
using DeltaSink = std::function<void(StreamDelta)>;

class Engine {
 public:
  virtual ~Engine() = default;

  // Prepares the engine for calls; ready at once unless overridden.
  virtual void ensure_ready();
  // One whole exchange.
  virtual Response complete(const EngineRequest& request) = 0;
  // The same exchange, handing each non-empty fragment to `sink` as it
  // arrives. By default this engine's own complete(), the sink unused.
  virtual Response stream(const EngineRequest& request, const DeltaSink& sink);
  // The engine's label, valid as long as the engine lives.
  virtual std::string_view name() const = 0;
  virtual bool supports_native_tools() const = 0;
  // Raises a lowered output-token ceiling back; true when it changed.
  virtual bool restore_output_cap();
  // The model's context window in tokens, when known.
  virtual std::optional<std::uint32_t> context_window() const;
};

using EnginePtr = std::shared_ptr<Engine>;

}  // namespace vireton::engine
