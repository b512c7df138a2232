/*
 * Checks the wrapper that retries failed engine calls and stops calling an engine that keeps
 * failing. Each test scripts the outcomes of the inner engine, makes calls through the wrapper,
 * then compares the number of inner calls, the recorded pauses and the circuit state. Two counts
 * must be kept apart: attempts are retried within one call, while the circuit counts whole calls
 * that failed. Time comes from a fake clock and sleeper, so cooldowns are crossed by advancing the
 * clock by hand.
 */
#include "vireton/engine/resilience.h"

#include <gtest/gtest.h>

#include "engine/fake_engine.h"
#include "support/fake_clock.h"
#include "vireton/base/error.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::OutcomeEngine;

// Member order matters here: the sleeper is built from the clock, and the engine from the inner
// engine, the clock and the sleeper, so each has to be declared after what it uses.
class ResilientEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<OutcomeEngine> inner =
      std::make_shared<OutcomeEngine>("anthropic:claude");
  vireton::testing::FakeClock clock;
  vireton::testing::FakeSleeper sleeper{clock};
  ResilientEngine engine{inner, ResilienceSettings{}, clock, sleeper};

  // The error of one call, which must fail.
  Error failed_call() {
    try {
      engine.complete(EngineRequest{});
    } catch (const Error& e) {
      return e;
    }
    // GoogleTest's fatal failures can only be used in functions returning void, so this records a
    // failure and goes on to return a placeholder error.
    ADD_FAILURE() << "the call succeeded";
    return Error("none");
  }

  // One whole call that fails after its three retried attempts.
  void fail_one_call() {
    // Three errors match the default number of attempts, so a call that is let through uses them
    // all. With the circuit open the call never reaches the inner engine, and the errors would
    // stay queued for later calls.
    for (int i = 0; i < 3; ++i) {
      inner->push_error(EngineError::transport("anthropic", "reset"));
    }
    failed_call();
  }
};

TEST_F(ResilientEngineTest, RetriesPassingFailuresWithDoublingPauses) {
  inner->push_error(EngineError::transport("anthropic", "reset"));
  inner->push_error(EngineError::transport("anthropic", "timed out"));
  inner->push_reply("done");
  EXPECT_EQ(engine.complete(EngineRequest{}), Response::from_text("done"));
  EXPECT_EQ(inner->calls(), 3);
  // Three attempts have two pauses between them, with none after the success.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<nanoseconds>{500ms, 1s}));
  // The two failed attempts leave no trace in the circuit, because the call as a whole succeeded.
  EXPECT_EQ(engine.circuit(), CircuitState{});
}

TEST_F(ResilientEngineTest, FinalErrorsReturnAfterOneAttempt) {
  const EngineError finals[] = {
      EngineError::status("anthropic", 400, "bad"),
      EngineError::status("anthropic", 401, "key"),
      EngineError::status("anthropic", 403, "no"),
      EngineError::status("anthropic", 404, "where"),
      EngineError::status("anthropic", 422, "shape"),
      EngineError::budget("token", "spent"),
  };
  std::uint64_t failures = 0;
  for (const EngineError& final_error : finals) {
    // A third failed call in a row would open the circuit and the next case would be refused
    // without reaching the inner engine. With six cases, a successful call is slipped in before
    // the third and the fifth.
    if (failures == 2) {  // keep the circuit closed between cases
      inner->push_reply("reset");
      engine.complete(EngineRequest{});
      failures = 0;
    }
    // Read after the resetting call above, so that call is not counted in the difference.
    const int before = inner->calls();
    inner->push_error(final_error);
    const Error err = failed_call();
    ASSERT_NE(err.find<EngineError>(), nullptr);
    EXPECT_EQ(*err.find<EngineError>(), final_error);  // passed on unchanged
    EXPECT_EQ(err.chain().size(), 1U);
    EXPECT_EQ(inner->calls() - before, 1);
    // Errors that are not retried still count as failed calls for the circuit. The increment keeps
    // the local count in step with it.
    EXPECT_EQ(engine.circuit().failures, ++failures);
  }
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(ResilientEngineTest, ARequestRefusedBeforeSendingIsNotRepeated) {
  inner->push(typed_error<RequestRefused>("request exceeds advertised max_request_bytes (10)"));
  // A second attempt would pick up this reply and succeed, and failed_call would then report it.
  inner->push_reply("never reached");
  const Error err = failed_call();
  ASSERT_NE(err.find<RequestRefused>(), nullptr);
  EXPECT_EQ(err.message(), "request exceeds advertised max_request_bytes (10)");
  EXPECT_EQ(inner->calls(), 1);
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(ResilientEngineTest, RetriedErrorsReturnTheLastAttemptsError) {
  struct Case {
    const char* label;
    Error first;
    Error last;
  };
  // Besides the statuses 408, 429 and 503, an error that carries no EngineError is retried as
  // well. The first and last errors differ in text, so the chain comparison shows which attempt's
  // error came back.
  const Case cases[] = {
      {"429", EngineError::status("p", 429, "one").into_error(),
       EngineError::status("p", 429, "three").into_error()},
      {"503", EngineError::status("p", 503, "one").into_error(),
       EngineError::status("p", 503, "three").into_error()},
      {"408", EngineError::status("p", 408, "one").into_error(),
       EngineError::status("p", 408, "three").into_error()},
      {"no engine error", Error("body unreadable"),
       Error("decoding reply").context("anthropic reply")},
  };
  for (const Case& c : cases) {
    inner->push(c.first);
    inner->push(c.first);
    inner->push(c.last);
    const int before = inner->calls();
    const Error err = failed_call();
    EXPECT_EQ(inner->calls() - before, 3) << c.label;
    EXPECT_EQ(err.chain(), c.last.chain()) << c.label;
    EXPECT_EQ(engine.circuit().failures, 1U) << c.label;  // one call, one failure
    // The success sets the count back to zero, so each case can expect exactly one failure.
    // Without it the first three cases would open the circuit and the fourth would be refused.
    inner->push_reply("ok");
    engine.complete(EngineRequest{});
  }
}

TEST_F(ResilientEngineTest, ThreeFailedCallsOpenTheCircuitForTheCooldown) {
  for (int i = 0; i < 3; ++i) fail_one_call();
  EXPECT_TRUE(engine.circuit().open);
  const auto open_until = engine.circuit().open_until;
  EXPECT_EQ(open_until, clock.monotonic() + 30s);

  const int calls = inner->calls();
  // One second short of the 30 second cooldown, so the call must still be refused.
  clock.advance(29s);
  const Error refused = failed_call();
  EXPECT_EQ(refused.message(),
            "engine circuit is open after 3 consecutive failures; not calling "
            "`anthropic:claude`");
  // The refusal is a plain error without an EngineError, so callers looking for that type will not
  // find one here.
  EXPECT_EQ(refused.find<EngineError>(), nullptr);
  EXPECT_EQ(inner->calls(), calls);
  EXPECT_EQ(engine.circuit().open_until, open_until);  // not extended

  // At the open-until time the next call is let through (half-open)...
  clock.advance(1s);
  fail_one_call();
  // The half-open call gets the usual three attempts, not a single trial one.
  EXPECT_EQ(inner->calls(), calls + 3);
  // ...and its failure opens the circuit again at once, for a full cooldown.
  EXPECT_TRUE(engine.circuit().open);
  EXPECT_EQ(engine.circuit().open_until, clock.monotonic() + 30s);
}

TEST_F(ResilientEngineTest, HalfOpenSuccessClosesTheCircuit) {
  for (int i = 0; i < 3; ++i) fail_one_call();
  clock.advance(30s);
  inner->push_reply("back");
  EXPECT_EQ(engine.complete(EngineRequest{}), Response::from_text("back"));
  EXPECT_EQ(engine.circuit(), CircuitState{});
  // One failure leaves the circuit closed, so the earlier three were forgotten. Had the half-open
  // call failed instead, the circuit would have opened again at once.
  fail_one_call();
  EXPECT_FALSE(engine.circuit().open);
}

TEST_F(ResilientEngineTest, ASuccessBetweenFailuresResetsTheCount) {
  fail_one_call();
  fail_one_call();
  inner->push_reply("fine");
  engine.complete(EngineRequest{});
  fail_one_call();
  fail_one_call();
  EXPECT_FALSE(engine.circuit().open);
  // Four calls failed in all, but only the two since the success count.
  EXPECT_EQ(engine.circuit().failures, 2U);
}

TEST_F(ResilientEngineTest, PausesDoubleUpToTheCeiling) {
  ResilientEngine patient(inner, ResilienceSettings{.max_attempts = 7}, clock,
                          sleeper);
  for (int i = 0; i < 7; ++i) inner->push_error(EngineError::transport("p", "x"));
  EXPECT_THROW(patient.complete(EngineRequest{}), Error);
  // Seven attempts have six pauses. Doubling from 500ms reaches 8s at the fifth, and the sixth
  // stays at 8s where doubling would give 16s.
  EXPECT_EQ(sleeper.sleeps(),
            (std::vector<nanoseconds>{500ms, 1s, 2s, 4s, 8s, 8s}));
}

TEST_F(ResilientEngineTest, StreamIsTheRetriedCompleteWithoutFragments) {
  inner->push_error(EngineError::status("p", 503, "busy"));
  inner->push_reply("whole");
  int fragments = 0;
  const Response r = engine.stream(EngineRequest{}, [&](StreamDelta) { ++fragments; });
  EXPECT_EQ(r, Response::from_text("whole"));
  // No fragment reaches the sink even though the call succeeds, so a caller must take the text
  // from the returned response.
  EXPECT_EQ(fragments, 0);
  EXPECT_EQ(inner->calls(), 2);
}

TEST_F(ResilientEngineTest, EnsureReadyIsForwardedWithoutRetryOrCircuit) {
  inner->fail_ready(EngineError::transport("anthropic", "no route").into_error());
  EXPECT_THROW(engine.ensure_ready(), Error);
  EXPECT_EQ(inner->ready_calls(), 1);
  // A failed readiness check does not count towards opening the circuit.
  EXPECT_EQ(engine.circuit(), CircuitState{});
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(ResilientEngineTest, ForwardsTheRestToTheInnerEngine) {
  EXPECT_EQ(engine.name(), "anthropic:claude");
  EXPECT_TRUE(engine.supports_native_tools());
  EXPECT_FALSE(engine.restore_output_cap());
  EXPECT_EQ(engine.context_window(), std::nullopt);
}

}  // namespace
}  // namespace vireton::engine
