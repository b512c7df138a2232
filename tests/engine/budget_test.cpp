/*
 * Tests a local budget on engine calls, with limits on requests, tokens and calls running at once.
 * EngineQuota holds the counters, and BudgetedEngine wraps an inner engine and shares that quota
 * with the test, which reads it while calls run. A wrapped call gets a permit, waiting in line if
 * none is free, reserves an estimate of its tokens, runs the inner engine, then settles: the
 * reservation is dropped and the reply's real charge is added. OutcomeEngine serves the tests with
 * scripted replies, while GateEngine blocks calls so that the threaded tests can inspect the quota
 * at a known point.
 */
#include "vireton/engine/budget.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

#include "engine/fake_engine.h"
#include "support/wait.h"
#include "vireton/base/error.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine {
namespace {

using testing::OutcomeEngine;

// A thread left running when a wait fails ends the program, after the
// failure is printed.
using vireton::testing::eventually;

// A request whose compact JSON text is exactly `bytes` long (at least 74).
EngineRequest request_of(std::size_t bytes, std::uint32_t max_tokens = 1000) {
  EngineRequest r;
  // Set before the size is measured, because the digits of this number are part of the JSON text.
  r.max_tokens = max_tokens;
  // An 'x' needs no JSON escape, so it adds exactly one byte. The subtraction is unsigned: a size
  // below that of the empty request would wrap to a huge length.
  r.system = std::string(bytes - write_request(r).size(), 'x');
  EXPECT_EQ(write_request(r).size(), bytes);
  return r;
}

// The result refers into the given error, so use it only while that error lives, as inside the
// catch block.
const EngineError& budget_error(const Error& e) {
  const EngineError* found = e.find<EngineError>();
  if (found == nullptr || found->as_budget() == nullptr) {
    ADD_FAILURE() << "not a budget error: " << e.message();
    // Static, so the returned reference stays valid. Its empty kind lets the caller's comparison
    // fail normally instead of following a null pointer.
    static const EngineError none = EngineError::budget("", "");
    return none;
  }
  return *found;
}

TEST(EngineQuota, EstimateAndCharge) {
  // The estimate is the JSON size at four bytes a token, rounded up, plus max_tokens: 401 bytes
  // give 101, and 101 + 1000 = 1101. An exact 400 bytes give 100 with nothing added.
  EXPECT_EQ(EngineQuota::estimate(request_of(401, 1000)), 1101U);
  EXPECT_EQ(EngineQuota::estimate(request_of(400, 0)), 100U);
  EXPECT_EQ(EngineQuota::estimate(request_of(75, 7)), 19U + 7U);

  struct Case {
    std::vector<Content> content;
    Usage usage;
    std::uint64_t charge;
  };
  const Content use = Content::ToolUse{"c", "t", nlohmann::json::object()};
  // Reported usage is charged as the sum of its two counts, so 3 and 4 give 7. With both at 0 the
  // reply text is charged at four bytes a token, rounded up, so 10 bytes give 3. A sum beyond 64
  // bits stays at the maximum, where plain addition would wrap to 4.
  const Case cases[] = {
      {{Content::Text{"0123456789"}}, {3, 4}, 7},
      {{Content::Text{"0123456789"}}, {0, 0}, 3},
      // Texts joined with a line feed: 4 + 1 + 4 bytes; tool uses not counted.
      {{Content::Text{"abcd"}, use, Content::Text{"efgh"}}, {0, 0}, 3},
      {{use}, {0, 0}, 0},
      {{}, {UINT64_MAX, 5}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    Response r;
    r.content = c.content;
    r.usage = c.usage;
    EXPECT_EQ(EngineQuota::charge(r), c.charge);
  }
}

TEST(EngineQuota, RequestLimitRefusesTheThirdCall) {
  auto inner = std::make_shared<OutcomeEngine>();
  // The arguments are the request limit, the token limit and the number of permits; nullopt means
  // no limit.
  BudgetedEngine engine(inner, EngineQuota::create(2, std::nullopt, 4));
  inner->push_reply("one");
  inner->push_reply("two");
  engine.complete(request_of(100));
  engine.complete(request_of(100));
  try {
    engine.complete(request_of(100));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(budget_error(e), EngineError::budget("request", "2 request(s) already spent"));
    EXPECT_EQ(e.message(), "local request budget exhausted: 2 request(s) already spent");
  }
  // The refused call did not reach the inner engine, and it left neither a reservation nor a place
  // in line behind.
  EXPECT_EQ(inner->calls(), 2);
  EXPECT_EQ(engine.quota()->reserved_tokens(), 0U);
  EXPECT_EQ(engine.quota()->waiting_calls(), 0U);
}

TEST(EngineQuota, TokenLimitAcceptsTheExactEstimate) {
  const EngineRequest req = request_of(401);
  // The limit is inclusive: an estimate of 1101 fits a limit of 1101 and is refused at 1100.
  auto exact = EngineQuota::create(std::nullopt, 1101, 1);
  EXPECT_EQ(exact->reserve(req), 1101U);

  auto short_by_one = EngineQuota::create(std::nullopt, 1100, 1);
  try {
    short_by_one->reserve(req);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(budget_error(e),
              EngineError::budget("token", "0 spent + 0 reserved + 1101 requested"));
  }
  EXPECT_EQ(short_by_one->spent(), (QuotaSnapshot{0, 0}));  // refusal changes nothing

  // Reservations of calls in flight count against the limit; the request
  // limit is tested first.
  auto both = EngineQuota::with_spent(5, 2700, 1, 1, 500);
  // The last two arguments of with_spent are the requests and tokens already used. 500 + 1101 =
  // 1601 fits in 2700, but a second reservation would bring it to 2702.
  EXPECT_EQ(both->reserve(req), 1101U);
  try {
    both->reserve(req);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(budget_error(e),
              EngineError::budget("token", "500 spent + 1101 reserved + 1101 requested"));
  }
  // Both limits are used up here, 1 of 1 requests and 500 of 10 tokens, so the reported kind shows
  // which one is tested first.
  auto spent = EngineQuota::with_spent(1, 10, 1, 1, 500);
  try {
    spent->reserve(req);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(budget_error(e).as_budget()->kind, "request");
  }
}

TEST(EngineQuota, SettlementChargesRepliesAndFreesReservations) {
  auto inner = std::make_shared<OutcomeEngine>();
  auto quota = EngineQuota::create(std::nullopt, std::nullopt, 2);
  BudgetedEngine engine(inner, quota);

  Response reply = Response::from_text("0123456789");
  reply.usage = Usage{3, 4};
  inner->push(reply);
  EXPECT_EQ(engine.complete(request_of(200)), reply);
  EXPECT_EQ(quota->spent(), (QuotaSnapshot{1, 7}));
  EXPECT_EQ(quota->reserved_tokens(), 0U);

  // The inner error must come through unchanged, with no extra entry in its chain.
  inner->push_error(EngineError::status("p", 500, "boom"));
  try {
    engine.complete(request_of(200));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"p returned 500: boom"});
  }
  EXPECT_EQ(quota->spent(), (QuotaSnapshot{2, 7}));  // counted, not charged
  EXPECT_EQ(quota->reserved_tokens(), 0U);

  // Settling more than is reserved leaves 0, never wraps.
  const std::uint64_t held = quota->reserve(request_of(200));
  // The null reply stands for a call that produced none, so there is nothing to charge. The
  // estimate held is 50 + 1000 = 1050, and 1100 is settled against it.
  quota->settle(held + 50, nullptr);
  EXPECT_EQ(quota->reserved_tokens(), 0U);
}

// Holds every call until the test lets it finish; calls finish in the
// order they entered.
class GateEngine final : public Engine {
 public:
  Response complete(const EngineRequest& request) override {
    return stream(request, [](StreamDelta) {});
  }
  Response stream(const EngineRequest& request, const DeltaSink& sink) override {
    std::unique_lock lock(mu_);
    // The position on entry decides which release lets this call go: ordinal 0 needs released_ to
    // reach 1, ordinal 1 needs 2.
    const std::size_t ordinal = entered_.size();
    entered_.push_back(request.system);
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    // The wait is bounded, and a timeout only records a failure and goes on, so the thread still
    // ends and can be joined.
    if (!cv_.wait_for(lock, vireton::testing::kWaitLimit, [&] { return released_ > ordinal; })) {
      ADD_FAILURE() << "call " << ordinal << " was never let through";
    }
    --in_flight_;
    // The sink is the caller's code, so it runs without the mutex held.
    lock.unlock();
    sink(StreamDelta::Text{"fragment"});
    return Response::from_text(request.system);
  }
  std::string_view name() const override { return "gate"; }
  bool supports_native_tools() const override { return true; }

  // Releases are counted, not just signalled, so one made before a call enters still lets that
  // call through.
  void release_one() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    // Waiters wait for different ordinals. Waking just one could pick a call whose turn has not
    // come, and the right one would sleep on.
    cv_.notify_all();
  }
  std::size_t entered() const {
    std::lock_guard lock(mu_);
    return entered_.size();
  }
  std::vector<std::string> entry_order() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entered_;
  std::size_t released_ = 0;
  int in_flight_ = 0;
  // A high-water mark that does not go down, so a test can check the concurrency limit after the
  // calls have ended.
  int max_in_flight_ = 0;
};

// The number serves as an identity: GateEngine records the system text on entry and returns it as
// the reply.
EngineRequest numbered(int i) {
  EngineRequest r;
  r.system = std::to_string(i);
  return r;
}

TEST(BudgetedEngine, PermitsAreFirstComeFirstServed) {
  constexpr int kCalls = 64;
  constexpr int kPermits = 4;
  auto gate = std::make_shared<GateEngine>();
  auto quota = EngineQuota::create(std::nullopt, std::nullopt, kPermits);
  BudgetedEngine engine(gate, quota);

  std::vector<std::thread> threads;
  // Sized up front, so the threads write to separate elements without a lock and nothing is
  // reallocated under them.
  std::vector<std::string> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] { results[i] = response_text(engine.complete(numbered(i))); });
    // Start the next call only once this one holds a permit or waits in line.
    if (i < kPermits) {
      ASSERT_TRUE(eventually([&] { return gate->entered() == static_cast<std::size_t>(i + 1); }))
          << "call " << i << " never took a permit";
    } else {
      ASSERT_TRUE(eventually(
          [&] { return quota->waiting_calls() == static_cast<std::uint64_t>(i - kPermits + 1); }))
          << "call " << i << " never queued";
    }
  }
  EXPECT_EQ(gate->entered(), static_cast<std::size_t>(kPermits));
  for (int finished = 1; finished <= kCalls; ++finished) {
    gate->release_one();
    // A finished call frees one permit for one queued call: after 1 finishes 5 have entered, and
    // from 60 on the count stays at 64. Waiting for this before the next release keeps the entries
    // one at a time, so their order can be checked.
    const std::size_t expected_entered = std::min(kCalls, finished + kPermits);
    ASSERT_TRUE(eventually([&] { return gate->entered() == expected_entered; }))
        << "no queued call entered after " << finished << " finished";
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> arrival;
  for (int i = 0; i < kCalls; ++i) arrival.push_back(std::to_string(i));
  EXPECT_EQ(gate->entry_order(), arrival);
  EXPECT_EQ(results, arrival);
  EXPECT_EQ(gate->max_in_flight(), kPermits);
  EXPECT_EQ(quota->spent().requests, static_cast<std::uint64_t>(kCalls));
  EXPECT_EQ(quota->reserved_tokens(), 0U);
}

TEST(BudgetedEngine, ARefusedReservationGivesItsPermitBack) {
  auto gate = std::make_shared<GateEngine>();
  // Opened in advance, so the first call to reach the gate passes without blocking.
  gate->release_one();
  const EngineRequest small = request_of(100, 0);
  // The limit is exactly the small request's estimate, 100 / 4 + 0 = 25 tokens. The 401-byte
  // request needs 1101 and is refused, while the small one still fits.
  auto quota = EngineQuota::create(std::nullopt, EngineQuota::estimate(small), 1);
  BudgetedEngine engine(gate, quota);
  try {
    engine.complete(request_of(401));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(budget_error(e).as_budget()->kind, "token");
  }
  // With the only permit leaked the next call would queue instead of run.
  std::thread next([&] {
    try {
      engine.complete(small);
    } catch (const Error&) {  // refused once closed
    }
  });
  // Accepts either outcome, so that a leaked permit shows up as a failed check below and not as a
  // join that hangs.
  ASSERT_TRUE(eventually([&] { return gate->entered() == 1 || quota->waiting_calls() == 1; }))
      << "the next call neither ran nor queued";
  const bool queued = gate->entered() == 0;
  if (queued) quota->close();  // lets the stuck call out
  next.join();
  EXPECT_FALSE(queued);
  EXPECT_EQ(quota->spent().requests, 1U);
  EXPECT_EQ(quota->reserved_tokens(), 0U);
}

// A concurrency of 0 is raised to 1; otherwise the first call would wait with no permit ever to be
// freed.
TEST(BudgetedEngine, ZeroConcurrencyStillGivesOnePermit) {
  auto gate = std::make_shared<GateEngine>();
  auto quota = EngineQuota::create(std::nullopt, std::nullopt, 0);
  BudgetedEngine engine(gate, quota);
  std::thread first([&] { engine.complete(numbered(1)); });
  ASSERT_TRUE(eventually([&] { return gate->entered() == 1; })) << "the first call never ran";
  std::thread second([&] { engine.complete(numbered(2)); });
  ASSERT_TRUE(eventually([&] { return quota->waiting_calls() == 1; })) << "the second call never queued";
  EXPECT_EQ(gate->entered(), 1U);
  gate->release_one();
  ASSERT_TRUE(eventually([&] { return gate->entered() == 2; }))
      << "the queued call never ran after the first finished";
  gate->release_one();
  first.join();
  second.join();
  EXPECT_EQ(gate->max_in_flight(), 1);
}

TEST(BudgetedEngine, ClosedQuotaRefusesWaitingAndLaterCalls) {
  auto gate = std::make_shared<GateEngine>();
  auto quota = EngineQuota::create(std::nullopt, std::nullopt, 1);
  BudgetedEngine engine(gate, quota);
  std::thread holder([&] { engine.complete(numbered(1)); });
  ASSERT_TRUE(eventually([&] { return gate->entered() == 1; })) << "the holding call never ran";

  std::optional<Error> refused;
  std::thread waiter([&] {
    try {
      engine.complete(numbered(2));
    } catch (const Error& e) {
      // Copied out because the caught error ends with the handler. The main thread reads the copy
      // only after the join.
      refused = e;
    }
  });
  ASSERT_TRUE(eventually([&] { return quota->waiting_calls() == 1; })) << "the waiting call never queued";
  quota->close();
  waiter.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(budget_error(*refused), EngineError::budget("concurrency", "quota was closed"));
  EXPECT_EQ(refused->message(), "local concurrency budget exhausted: quota was closed");
  // The holder still has the only permit, so this call is refused at once instead of joining the
  // line.
  EXPECT_THROW(engine.complete(numbered(3)), Error);
  // Closing does not disturb a call already running: the holder finishes normally and is the only
  // one counted.
  gate->release_one();
  holder.join();
  EXPECT_EQ(gate->entered(), 1U);
  EXPECT_EQ(quota->spent().requests, 1U);
}

TEST(BudgetedEngine, StreamForwardsTheSinkAndEnsureReadyTakesNoPermit) {
  auto gate = std::make_shared<GateEngine>();
  gate->release_one();
  auto quota = EngineQuota::create(std::nullopt, std::nullopt, 1);
  BudgetedEngine engine(gate, quota);
  std::vector<StreamDelta> fragments;
  engine.stream(numbered(0), [&](StreamDelta d) { fragments.push_back(std::move(d)); });
  EXPECT_EQ(fragments, std::vector<StreamDelta>{StreamDelta::Text{"fragment"}});
  EXPECT_EQ(quota->spent().requests, 1U);
  // The gate was released just once, and the request count must stay at 1, so this has to return
  // without going through it as a call.
  engine.ensure_ready();
  EXPECT_EQ(quota->spent().requests, 1U);
  EXPECT_EQ(engine.name(), "gate");
  EXPECT_TRUE(engine.supports_native_tools());
  EXPECT_FALSE(engine.restore_output_cap());
  EXPECT_EQ(engine.context_window(), std::nullopt);
}

TEST(EngineQuota, CheckpointAndRestore) {
  auto gate = std::make_shared<GateEngine>();
  auto quota = EngineQuota::with_spent(10, 100000, 2, 3, 40);
  BudgetedEngine engine(gate, quota);

  std::thread call([&] { engine.complete(numbered(1)); });
  ASSERT_TRUE(eventually([&] { return gate->entered() == 1; })) << "the call never ran";
  try {
    quota->checkpoint();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "provider work is still in flight");
  }
  try {
    // The limits match the quota's own, so the refusal can only come from the call in flight.
    quota->restore(RecoveryQuota{10, 100000, {50, 50}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot restore an in-flight quota");
  }
  gate->release_one();
  call.join();

  const RecoveryQuota saved = quota->checkpoint();
  EXPECT_EQ(saved.max_requests, 10U);
  EXPECT_EQ(saved.max_tokens, 100000U);
  // The 3 requests given at the start plus the one that just finished.
  EXPECT_EQ(saved.spent.requests, 4U);
  const std::uint64_t spent_tokens = saved.spent.tokens;
  EXPECT_GT(spent_tokens, 40U);

  // A fresh quota with the same limits takes the checkpoint's counters...
  auto fresh = EngineQuota::create(10, 100000, 2);
  fresh->restore(saved);
  EXPECT_EQ(fresh->spent(), saved.spent);
  // ...and never lowers them.
  fresh->restore(RecoveryQuota{10, 100000, {1, spent_tokens + 5}});
  // The two counters are raised separately, each to the larger value: requests stay at 4 against
  // 1, while tokens rise by 5.
  EXPECT_EQ(fresh->spent(), (QuotaSnapshot{4, spent_tokens + 5}));

  // Each entry differs from the quota in a single limit. A missing limit does not match a set one.
  const RecoveryQuota mismatched[] = {
      {std::nullopt, 100000, {1, 1}},
      {10, std::nullopt, {1, 1}},
      {11, 100000, {1, 1}},
  };
  for (const RecoveryQuota& other : mismatched) {
    try {
      fresh->restore(other);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "checkpoint quota limits differ from the configured limits");
    }
  }
  // The same rule the other way round: a quota without limits refuses a checkpoint that has them
  // and takes one that has none.
  auto unlimited = EngineQuota::create(std::nullopt, std::nullopt, 1);
  EXPECT_THROW(unlimited->restore(saved), Error);
  unlimited->restore(RecoveryQuota{std::nullopt, std::nullopt, {2, 9}});
  EXPECT_EQ(unlimited->spent(), (QuotaSnapshot{2, 9}));
}

// Unlike 0, which is adjusted, a permit count this large makes creation itself fail.
TEST(EngineQuota, RefusesUnrepresentableConcurrency) {
  EXPECT_THROW(EngineQuota::create(std::nullopt, std::nullopt, UINT64_MAX), Error);
}

}  // namespace
}  // namespace vireton::engine
