/*
 * Limits what engine calls may spend in requests and tokens, and how many run at once. For each
 * call BudgetedEngine takes a permit, reserves an estimate, calls the inner engine and settles,
 * which swaps the estimate for the actual charge. The counters are read and changed under mu_, and
 * open reservations count against the token limit, so parallel calls cannot all claim the same
 * remainder. Spent totals can be saved and restored, but only while no tokens are reserved.
 */
#include "vireton/engine/budget.h"

#include <algorithm>
#include <limits>

#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The comparison is arranged so that it cannot overflow itself. A sum that wrapped round would
// look small and pass the limit checks.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// 8 gives 2 and 9 gives 3. Adding 3 before dividing would overflow near the maximum.
std::uint64_t quarter_rounded_up(std::uint64_t n) {
  return n / 4 + (n % 4 != 0 ? 1 : 0);
}

}  // namespace

std::shared_ptr<EngineQuota> EngineQuota::create(
    std::optional<std::uint64_t> max_requests,
    std::optional<std::uint64_t> max_tokens, std::uint64_t concurrency) {
  return with_spent(max_requests, max_tokens, concurrency, 0, 0);
}

std::shared_ptr<EngineQuota> EngineQuota::with_spent(
    std::optional<std::uint64_t> max_requests,
    std::optional<std::uint64_t> max_tokens, std::uint64_t concurrency,
    std::uint64_t spent_requests, std::uint64_t spent_tokens) {
  return std::make_shared<EngineQuota>(Private{}, max_requests, max_tokens,
                                       concurrency, spent_requests,
                                       spent_tokens);
}

// A concurrency of 0 is raised to 1, since without a permit no call could start.
EngineQuota::EngineQuota(Private, std::optional<std::uint64_t> max_requests,
                         std::optional<std::uint64_t> max_tokens,
                         std::uint64_t concurrency,
                         std::uint64_t spent_requests,
                         std::uint64_t spent_tokens)
    : max_requests_(max_requests),
      max_tokens_(max_tokens),
      spent_requests_(spent_requests),
      spent_tokens_(spent_tokens),
      permits_(std::max<std::uint64_t>(concurrency, 1)) {}

// Counts four bytes of the written request as one token and adds the full output allowance: 1001
// bytes with max_tokens 500 gives 251 + 500 = 751.
std::uint64_t EngineQuota::estimate(const EngineRequest& request) {
  const std::uint64_t bytes = write_request(request).size();
  return saturating_add(quarter_rounded_up(bytes), request.max_tokens);
}

std::uint64_t EngineQuota::charge(const Response& response) {
  std::uint64_t text_bytes = 0;
  bool first = true;
  for (const Content& block : response.content) {
    if (const auto* text = block.as_text()) {
      // One byte is counted between text blocks, so blocks of 5 and 6 bytes make 12 bytes, or 3
      // tokens.
      if (!first) ++text_bytes;
      text_bytes += text->text.size();
      first = false;
    }
  }
  const std::uint64_t reported = saturating_add(response.usage.input_tokens,
                                                response.usage.output_tokens);
  // The larger figure wins, so a reply that reports no usage is still charged for its text.
  return std::max(reported, quarter_rounded_up(text_bytes));
}

std::uint64_t EngineQuota::reserve(const EngineRequest& request) {
  // Done before locking, so that writing out a large request does not hold up other callers.
  const std::uint64_t wanted = estimate(request);
  std::lock_guard lock(mu_);
  if (max_requests_ && spent_requests_ >= *max_requests_) {
    throw EngineError::budget(
        "request", fmt::format("{} request(s) already spent", spent_requests_))
        .into_error();
  }
  if (max_tokens_) {
    // With a limit of 1000, 600 spent and 300 reserved, a request for 100 just fits and one for
    // 101 is refused.
    const std::uint64_t total =
        saturating_add(saturating_add(spent_tokens_, reserved_tokens_), wanted);
    if (total > *max_tokens_) {
      throw EngineError::budget(
          "token", fmt::format("{} spent + {} reserved + {} requested",
                               spent_tokens_, reserved_tokens_, wanted))
          .into_error();
    }
  }
  // Reached only when both limits allow the call, so a refusal changes nothing. The request counts
  // as spent from here on, even if the call fails; settle() gives back tokens only.
  spent_requests_ = saturating_add(spent_requests_, 1);
  reserved_tokens_ = saturating_add(reserved_tokens_, wanted);
  return wanted;
}

// Must be called once for each reserve(), with the amount it returned. A null response means the
// call failed and costs no tokens. The charge may exceed the reservation and take the total past
// the limit; later reservations are then refused.
void EngineQuota::settle(std::uint64_t reservation, const Response* response) {
  const std::uint64_t charged = response ? charge(*response) : 0;
  std::lock_guard lock(mu_);
  reserved_tokens_ =
      reserved_tokens_ > reservation ? reserved_tokens_ - reservation : 0;
  spent_tokens_ = saturating_add(spent_tokens_, charged);
}

RecoveryQuota EngineQuota::checkpoint() const {
  std::lock_guard lock(mu_);
  // What open calls will cost is not known yet, so a snapshot taken now would leave them out.
  if (reserved_tokens_ != 0) {
    throw Error("provider work is still in flight");
  }
  return RecoveryQuota{max_requests_, max_tokens_,
                       QuotaSnapshot{spent_requests_, spent_tokens_}};
}

void EngineQuota::restore(const RecoveryQuota& saved) {
  if (saved.max_requests != max_requests_ || saved.max_tokens != max_tokens_) {
    throw Error("checkpoint quota limits differ from the configured limits");
  }
  std::lock_guard lock(mu_);
  if (reserved_tokens_ != 0) {
    throw Error("cannot restore an in-flight quota");
  }
  // Taking the maximum means that restoring never refunds anything and that doing it twice does
  // not count twice: 7 spent now and 5 saved stays 7.
  spent_requests_ = std::max(spent_requests_, saved.spent.requests);
  spent_tokens_ = std::max(spent_tokens_, saved.spent.tokens);
}

QuotaSnapshot EngineQuota::spent() const {
  std::lock_guard lock(mu_);
  return QuotaSnapshot{spent_requests_, spent_tokens_};
}

std::uint64_t EngineQuota::reserved_tokens() const {
  std::lock_guard lock(mu_);
  return reserved_tokens_;
}

FairSemaphore::Permit EngineQuota::acquire_permit() {
  if (!permits_.acquire()) {
    throw EngineError::budget("concurrency", "quota was closed").into_error();
  }
  return FairSemaphore::Permit(permits_);
}

void EngineQuota::close() { permits_.close(); }

BudgetedEngine::BudgetedEngine(EnginePtr inner,
                               std::shared_ptr<EngineQuota> quota)
    : inner_(std::move(inner)), quota_(std::move(quota)) {
  // Checks the members, because the parameters have already been moved from.
  if (!inner_ || !quota_) {
    throw Error("a budgeted engine needs an engine and a quota");
  }
}

// The permit comes first, so a caller waiting for its turn holds no reservation. If reserve()
// throws, there is nothing to settle and the permit is released on the way out.
template <typename Call>
Response BudgetedEngine::budgeted(const EngineRequest& request, Call&& call) {
  FairSemaphore::Permit permit = quota_->acquire_permit();
  const std::uint64_t reservation = quota_->reserve(request);
  Response response;
  try {
    response = call();
  } catch (...) {
    // Without this the tokens of a failed call would stay reserved, shrinking the budget and
    // making checkpoint() refuse from then on.
    quota_->settle(reservation, nullptr);
    throw;
  }
  quota_->settle(reservation, &response);
  return response;
}

Response BudgetedEngine::complete(const EngineRequest& request) {
  return budgeted(request, [&] { return inner_->complete(request); });
}

Response BudgetedEngine::stream(const EngineRequest& request,
                                const DeltaSink& sink) {
  return budgeted(request, [&] { return inner_->stream(request, sink); });
}

}  // namespace vireton::engine
