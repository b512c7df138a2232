/*
 * Replies go in through push and come out of complete in the same order, so a test queues at least
 * as many as the code it drives will ask for, and one mutex guards both the queue and the request
 * list.
 */
#pragma once
// An engine that answers with one prepared reply (or error) per call and
// keeps every request it was sent.

#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine.h"

namespace vireton::agent::testing {

class RecordingEngine final : public engine::Engine {
 public:
  using Outcome = std::variant<engine::Response, Error>;

  explicit RecordingEngine(bool native_tools = true) : native_tools_(native_tools) {}

  void push(Outcome outcome) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(outcome));
  }

  engine::Response complete(const engine::EngineRequest& request) override {
    std::lock_guard lock(mu_);
    // Stored before the queue is looked at, so a call that ends in a throw still shows up in
    // requests().
    requests_.push_back(request);
    if (outcomes_.empty()) throw Error("RecordingEngine has no reply left");
    Outcome next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (auto* err = std::get_if<Error>(&next)) throw *err;
    return std::get<engine::Response>(std::move(next));
  }
  std::string_view name() const override { return "recording"; }
  bool supports_native_tools() const override { return native_tools_; }

  // Hands out a copy made under the lock, so a caller can walk it while complete appends more.
  std::vector<engine::EngineRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  const bool native_tools_;
  mutable std::mutex mu_;
  std::deque<Outcome> outcomes_;
  std::vector<engine::EngineRequest> requests_;
};

}  // namespace vireton::agent::testing
