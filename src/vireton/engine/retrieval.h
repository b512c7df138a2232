#pragma once
// The engine used when no language model is available: it never calls a
// service and answers by repeating the newest text of the conversation
// under a notice that no model is loaded.

#include "vireton/engine/engine.h"

namespace vireton::engine {

class RetrievalEngine final : public Engine {
 public:
  Response complete(const EngineRequest& request) override;
  std::string_view name() const override { return "retrieval"; }
  bool supports_native_tools() const override { return false; }
};

}  // namespace vireton::engine
