/*
 * Wraps an engine's complete() in retries and a circuit breaker that counts whole calls, not
 * attempts. A call first passes check_circuit, then runs its attempts, and finally records one
 * success or one failure; an interrupted call records neither. The circuit is the only state that
 * changes between calls, and mu_ is released before the inner engine runs or the sleeper pauses.
 */
#include "vireton/engine/resilience.h"

#include <algorithm>
#include <exception>

#include "vireton/base/error.h"
#include "vireton/base/interrupt.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine {
namespace {

// Errors that another attempt cannot mend: a request the service refuses
// as such, or a local quota.
bool is_final(const Error& err) {
  if (err.find<RequestRefused>() != nullptr) return true;
  const EngineError* engine_error = err.find<EngineError>();
  // Errors that carry no engine error are taken as passing and are retried.
  if (engine_error == nullptr) return false;
  if (engine_error->as_budget() != nullptr) return true;
  if (const auto* status = engine_error->as_status()) {
    switch (status->status) {
      case 400:
      case 401:
      case 403:
      case 404:
      case 422:
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::chrono::nanoseconds doubled(std::chrono::nanoseconds delay,
                                 std::chrono::nanoseconds ceiling) {
  // The test comes before the multiplication because doubling a larger value would overflow. With
  // the default settings the delays run 500 ms, 1 s, 2 s, 4 s, 8 s and then stay at 8 s.
  if (delay > std::chrono::nanoseconds::max() / 2) return ceiling;
  return std::min(delay * 2, ceiling);
}

}  // namespace

ResilientEngine::ResilientEngine(EnginePtr inner, ResilienceSettings settings,
                                 const Clock& clock, Sleeper& sleeper)
    : inner_(std::move(inner)),
      settings_(settings),
      clock_(clock),
      sleeper_(sleeper) {
  if (!inner_) throw Error("a resilient engine needs an engine to wrap");
}

CircuitState ResilientEngine::circuit() const {
  std::lock_guard lock(mu_);
  return circuit_;
}

void ResilientEngine::check_circuit() {
  {
    std::lock_guard lock(mu_);
    if (!circuit_.open) return;
    if (clock_.monotonic() >= circuit_.open_until) {
      // Half-open: one more failed call opens it again.
      const std::uint64_t threshold = settings_.failure_threshold;
      // With a threshold of 3 the count restarts at 2, so a single failure reaches 3 and reopens
      // the circuit, while a success clears it to 0.
      circuit_ = CircuitState{false, threshold > 0 ? threshold - 1 : 0, {}};
      return;
    }
  }
  throw Error::format(
      "engine circuit is open after {} consecutive failures; not calling `{}`",
      settings_.failure_threshold, inner_->name());
}

void ResilientEngine::record_success() {
  std::lock_guard lock(mu_);
  circuit_ = CircuitState{};
}

void ResilientEngine::record_circuit_failure() {
  std::lock_guard lock(mu_);
  // A threshold of 0 or 1 opens on the first failure. A call that fails while the circuit is
  // already open starts the cooldown afresh.
  if (!circuit_.open && circuit_.failures + 1 < settings_.failure_threshold) {
    ++circuit_.failures;
    return;
  }
  circuit_ = CircuitState{true, 0, clock_.monotonic() + settings_.cooldown};
}

Response ResilientEngine::complete(const EngineRequest& request) {
  check_circuit();
  // A setting of 0 still makes one attempt.
  const std::uint64_t attempts = std::max<std::uint64_t>(settings_.max_attempts, 1);
  std::chrono::nanoseconds delay = settings_.initial_backoff;
  std::exception_ptr kept;
  for (std::uint64_t attempt = 1;; ++attempt) {
    try {
      Response response = inner_->complete(request);
      record_success();
      return response;
    } catch (...) {
      const Error err = current_error();
      // An interrupted run wants no second try.
      if (interrupt::foreground_interrupted()) throw;
      if (is_final(err)) {
        record_circuit_failure();
        throw;
      }
      // The exception is kept so that the pause can happen outside the handler and the last error
      // can still be rethrown.
      kept = std::current_exception();
    }
    // Leaving before the sleep spares the caller a pause after the last attempt.
    if (attempt >= attempts) break;
    sleeper_.sleep_for(delay);
    delay = doubled(delay, settings_.max_backoff);
  }
  record_circuit_failure();
  std::rethrow_exception(kept);
}

}  // namespace vireton::engine
