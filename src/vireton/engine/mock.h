#pragma once
// An engine that needs no model: it answers each call with the next of a
// list of prepared replies and fails once they are used up. It serves as
// the scripted engine (VIRETON_SCRIPT) and as the replay engine.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/log.h"
#include "vireton/engine/engine.h"

namespace vireton::engine {

class MockEngine final : public Engine {
 public:
  MockEngine(std::string label, std::vector<Response> responses,
             bool native_tools);

  // Label "mock": one reply per text, fenced tool calls turned into
  // tool-use blocks.
  static std::shared_ptr<MockEngine> from_texts(
      const std::vector<std::string>& texts);
  // Label "replay:{trace_path}": the recorded replies as they are.
  static std::shared_ptr<MockEngine> replay(std::string_view trace_path,
                                            std::vector<Response> responses);

  // The next reply; the request is not looked at.
  Response complete(const EngineRequest& request) override;
  std::string_view name() const override { return label_; }
  bool supports_native_tools() const override { return native_tools_; }

  std::size_t remaining() const;

 private:
  const std::string label_;
  const bool native_tools_;
  mutable std::mutex mu_;
  std::deque<Response> responses_;
};

// Reads one environment variable; nothing when it is not set.
using vireton::EnvLookup;
// Tells the user something on the side (one line, no line feed).
using Notice = std::function<void(std::string_view line)>;

// The scripted engine built from VIRETON_SCRIPT, or null when the variable
// is unset, not UTF-8, blank, not JSON or not an array. When one is built
// the user is told once per process on stderr, so a left-over variable
// cannot silently stand in for the model.
EnginePtr scripted_engine_from_env(const EnvLookup& env);
// The same with the notice injected.
EnginePtr scripted_engine_from_env(const EnvLookup& env, const Notice& notice);

}  // namespace vireton::engine
