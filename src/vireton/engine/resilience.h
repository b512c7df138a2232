#pragma once
// A wrapper that makes an engine's calls survive passing failures: a failed
// call is retried a few times with a doubling pause, and a circuit breaker
// stops calling an engine that keeps failing.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "vireton/base/time.h"
#include "vireton/engine/engine.h"

namespace vireton::engine {

struct ResilienceSettings {
  std::uint64_t max_attempts = 3;       // attempts per call
  std::uint64_t failure_threshold = 3;  // consecutive failed calls to open
  std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(8);
  std::chrono::nanoseconds cooldown = std::chrono::seconds(30);
};

// The circuit as it stands: closed with a count of consecutive failed
// calls, or open until a point of the monotonic clock.
struct CircuitState {
  bool open = false;
  std::uint64_t failures = 0;
  std::chrono::steady_clock::time_point open_until{};
  bool operator==(const CircuitState&) const = default;
};

class ResilientEngine final : public Engine {
 public:
  // `clock` and `sleeper` must outlive the engine.
  explicit ResilientEngine(EnginePtr inner, ResilienceSettings settings = {},
                           const Clock& clock = real_clock(),
                           Sleeper& sleeper = real_sleeper());

  void ensure_ready() override { inner_->ensure_ready(); }
  Response complete(const EngineRequest& request) override;
  std::string_view name() const override { return inner_->name(); }
  bool supports_native_tools() const override {
    return inner_->supports_native_tools();
  }
  bool restore_output_cap() override { return inner_->restore_output_cap(); }
  std::optional<std::uint32_t> context_window() const override {
    return inner_->context_window();
  }

  CircuitState circuit() const;
  const ResilienceSettings& settings() const { return settings_; }

 private:
  void check_circuit();
  void record_success();
  void record_circuit_failure();

  EnginePtr inner_;
  const ResilienceSettings settings_;
  const Clock& clock_;
  Sleeper& sleeper_;
  mutable std::mutex mu_;  // guards circuit_ only; never held across a call
  CircuitState circuit_;
};

}  // namespace vireton::engine
