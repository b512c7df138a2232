/*
 * Tests queue outcomes ahead of time, and a call to complete() takes the one at the front,
 * returning it as a reply or throwing it as an error. One mutex guards the queue, the recorded
 * requests, the counters and the readiness error, so a test may read the counts while other
 * threads make calls. The readiness error stands apart from the queue: ensure_ready() uses up no
 * outcome.
 */
#pragma once
// A test engine that plays a list of outcomes (a reply or an error) and
// counts its calls.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine::testing {

class OutcomeEngine final : public Engine {
 public:
  using Outcome = std::variant<Response, Error>;

  explicit OutcomeEngine(std::string label = "fake:model",
                         bool native_tools = true)
      : label_(std::move(label)), native_tools_(native_tools) {}

  void push(Outcome outcome) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(outcome));
  }
  void push_reply(const std::string& text) { push(Response::from_text(text)); }
  void push_error(EngineError error) { push(std::move(error).into_error()); }

  // Fails ensure_ready() with `error` from now on.
  void fail_ready(Error error) {
    std::lock_guard lock(mu_);
    ready_error_ = std::move(error);
  }
  void ensure_ready() override {
    std::lock_guard lock(mu_);
    ++ready_calls_;
    // Throws a copy and keeps the stored error, so later calls fail as well.
    if (ready_error_) throw *ready_error_;
  }
  int ready_calls() const {
    std::lock_guard lock(mu_);
    return ready_calls_;
  }

  Response complete(const EngineRequest& request) override {
    std::lock_guard lock(mu_);
    ++calls_;
    requests_.push_back(request);
    // The call is already counted and its request kept, so a call that finds the queue empty still
    // shows in calls() and requests().
    if (outcomes_.empty()) throw Error("OutcomeEngine has no outcome left");
    Outcome next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (auto* err = std::get_if<Error>(&next)) throw *err;
    return std::get<Response>(std::move(next));
  }
  std::string_view name() const override { return label_; }
  bool supports_native_tools() const override { return native_tools_; }

  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<EngineRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string label_;
  bool native_tools_;
  mutable std::mutex mu_;
  std::deque<Outcome> outcomes_;
  std::vector<EngineRequest> requests_;
  int calls_ = 0;
  std::optional<Error> ready_error_;
  int ready_calls_ = 0;
};

}  // namespace vireton::engine::testing
