#pragma once
// The provider budget of one run and the wrapper that makes every engine
// call pass through it: a concurrency permit, a token reservation made
// from an estimate, the inner call, and settlement with what was used.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "vireton/engine/engine.h"
#include "vireton/engine/semaphore.h"

namespace vireton::engine {

// The spent counters.
struct QuotaSnapshot {
  std::uint64_t requests = 0;
  std::uint64_t tokens = 0;
  bool operator==(const QuotaSnapshot&) const = default;
};

// The quota as a conversation checkpoint keeps it.
struct RecoveryQuota {
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_tokens;
  QuotaSnapshot spent;
  bool operator==(const RecoveryQuota&) const = default;
};

class EngineQuota {
  struct Private {};

 public:
  // All counters 0 and max(concurrency, 1) permits. Throws vireton::Error
  // for more permits than the semaphore can hold.
  static std::shared_ptr<EngineQuota> create(
      std::optional<std::uint64_t> max_requests,
      std::optional<std::uint64_t> max_tokens, std::uint64_t concurrency);
  // The same, continuing from spent counters.
  static std::shared_ptr<EngineQuota> with_spent(
      std::optional<std::uint64_t> max_requests,
      std::optional<std::uint64_t> max_tokens, std::uint64_t concurrency,
      std::uint64_t spent_requests, std::uint64_t spent_tokens);

  EngineQuota(Private, std::optional<std::uint64_t> max_requests,
              std::optional<std::uint64_t> max_tokens,
              std::uint64_t concurrency, std::uint64_t spent_requests,
              std::uint64_t spent_tokens);
  EngineQuota(const EngineQuota&) = delete;
  EngineQuota& operator=(const EngineQuota&) = delete;

  // The estimated tokens of the request, now reserved; throws an error
  // holding EngineError::Budget when a limit refuses it.
  std::uint64_t reserve(const EngineRequest& request);
  // Returns a reservation; `response` (present when the call succeeded)
  // is charged.
  void settle(std::uint64_t reservation, const Response* response);
  // Throws "provider work is still in flight" while a call holds tokens.
  RecoveryQuota checkpoint() const;
  // Raises the counters to a checkpoint's; never lowers them.
  void restore(const RecoveryQuota& saved);
  QuotaSnapshot spent() const;

  // A concurrency permit, waiting in arrival order; throws an error
  // holding EngineError::Budget of kind "concurrency" once closed.
  FairSemaphore::Permit acquire_permit();
  // Closes the permits: every waiting and later call is refused.
  void close();

  std::optional<std::uint64_t> max_requests() const { return max_requests_; }
  std::optional<std::uint64_t> max_tokens() const { return max_tokens_; }
  std::uint64_t reserved_tokens() const;
  // Calls waiting for a concurrency permit.
  std::uint64_t waiting_calls() const { return permits_.waiting(); }

  // The token estimate of a request: a quarter of its compact JSON
  // length, rounded up, plus its output ceiling.
  static std::uint64_t estimate(const EngineRequest& request);
  // The tokens a reply is charged.
  static std::uint64_t charge(const Response& response);

 private:
  const std::optional<std::uint64_t> max_requests_;
  const std::optional<std::uint64_t> max_tokens_;
  mutable std::mutex mu_;
  std::uint64_t spent_requests_;
  std::uint64_t spent_tokens_;
  std::uint64_t reserved_tokens_ = 0;
  FairSemaphore permits_;
};

class BudgetedEngine final : public Engine {
 public:
  BudgetedEngine(EnginePtr inner, std::shared_ptr<EngineQuota> quota);

  void ensure_ready() override { inner_->ensure_ready(); }
  Response complete(const EngineRequest& request) override;
  Response stream(const EngineRequest& request, const DeltaSink& sink) override;
  std::string_view name() const override { return inner_->name(); }
  bool supports_native_tools() const override {
    return inner_->supports_native_tools();
  }
  bool restore_output_cap() override { return inner_->restore_output_cap(); }
  std::optional<std::uint32_t> context_window() const override {
    return inner_->context_window();
  }

  const std::shared_ptr<EngineQuota>& quota() const { return quota_; }

 private:
  template <typename Call>
  Response budgeted(const EngineRequest& request, Call&& call);

  EnginePtr inner_;
  std::shared_ptr<EngineQuota> quota_;
};

}  // namespace vireton::engine
