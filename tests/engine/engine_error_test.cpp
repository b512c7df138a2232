/*
 * Checks the two printed forms of EngineError, the shortening of long status bodies, the search
 * for an EngineError inside a wrapped Error, and the defaults an Engine subclass inherits.
 * into_error() turns the typed error into a throwable Error, context() puts outer messages on it,
 * and find_engine_error() gets the typed error back. CountingEngine succeeds or fails on demand so
 * that the inherited stream() can be observed.
 */
#include "vireton/engine/engine_error.h"

#include <gtest/gtest.h>

#include "vireton/engine/conversation.h"
#include "vireton/engine/engine.h"

namespace vireton::engine {
namespace {

TEST(EngineError, DisplayAndDiagnosticForms) {
  struct Case {
    EngineError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {EngineError::status("anthropic", 429, "slow down"),
       "anthropic returned 429: slow down",
       R"(Status { provider: "anthropic", status: 429, body: "slow down" })"},
      {EngineError::transport("ollama", "connection refused"),
       "ollama: connection refused",
       R"(Transport { provider: "ollama", detail: "connection refused" })"},
      {EngineError::budget("token", "5 spent + 0 reserved + 9 requested"),
       "local token budget exhausted: 5 spent + 0 reserved + 9 requested",
       R"(Budget { kind: "token", detail: "5 spent + 0 reserved + 9 requested" })"},
      // The diagnostic form keeps one error on one line.
      {EngineError::status("x", 500, "line \"1\"\nline\t2\x01\\"),
       "x returned 500: line \"1\"\nline\t2\x01\\",
       R"(Status { provider: "x", status: 500, body: "line \"1\"\nline\t2\u{1}\\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineError, HugeBodiesKeepTheirStartAndSayWhatWasLeftOut) {
  struct Case {
    std::string body;
    std::string kept;
  };
  const std::string start(kKeptBodyBytes, 'x');
  // A character that would straddle the cut goes whole to the left-out part.
  const std::string euro = "\xE2\x82\xAC";
  // The limit counts bytes, and a body of exactly that size is untouched. In the last row one byte
  // of the three-byte character would still fit, but all three are dropped and counted, leaving
  // one byte less than the limit.
  const Case cases[] = {
      {start, start},
      {start + "y", start + "... (1 more bytes left out)"},
      {start + std::string(16 << 20, 'z'), start + "... (16777216 more bytes left out)"},
      {start.substr(1) + euro, start.substr(1) + "... (3 more bytes left out)"},
  };
  for (const Case& c : cases) {
    const EngineError e = EngineError::status("svc", 500, c.body);
    // The stored body is already shortened, not just its printed form.
    EXPECT_EQ(e.as_status()->body, c.kept) << c.body.size();
    EXPECT_EQ(e.display(), "svc returned 500: " + c.kept) << c.body.size();
  }
}

TEST(EngineError, IsFoundBeneathContextWithItsVariant) {
  try {
    try {
      throw EngineError::status("anthropic", 503, "busy").into_error();
    } catch (const Error& e) {
      // Each context() call adds an outer message, so the last one added is what message()
      // returns, and the original error ends the chain.
      throw e.context("engine turn 2").context("running task");
    }
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "running task");
    EXPECT_EQ(e.chain().back(), "anthropic returned 503: busy");
    const EngineError* found = find_engine_error(e);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(std::holds_alternative<EngineError::Status>(found->value()));
    EXPECT_EQ(std::get<EngineError::Status>(found->value()).status, 503);
    EXPECT_EQ(found->as_budget(), nullptr);
    EXPECT_EQ(found->as_transport(), nullptr);
  }
  EXPECT_EQ(find_engine_error(Error("plain")), nullptr);
}

// An engine that keeps every default but complete().
class CountingEngine final : public Engine {
 public:
  bool fail = false;
  int calls = 0;
  Response complete(const EngineRequest&) override {
    // Counted before the possible throw, so failed calls count too.
    ++calls;
    if (fail) throw EngineError::transport("t", "down").into_error();
    return Response::from_text("whole");
  }
  std::string_view name() const override { return "counting"; }
  bool supports_native_tools() const override { return true; }
};

TEST(Engine, DefaultsAnswerFromCompleteAndNeverCallTheSink) {
  CountingEngine engine;
  int fragments = 0;
  const DeltaSink sink = [&](StreamDelta) { ++fragments; };
  engine.ensure_ready();
  EXPECT_EQ(engine.stream(EngineRequest{}, sink), Response::from_text("whole"));
  EXPECT_EQ(engine.calls, 1);
  engine.fail = true;
  try {
    engine.stream(EngineRequest{}, sink);
    // Without this, a stream() that returned normally would skip the checks in the handler and
    // pass.
    FAIL();
  } catch (const Error& e) {
    ASSERT_NE(find_engine_error(e), nullptr);
    EXPECT_EQ(e.message(), "t: down");
  }
  // Covers both the successful and the failed run.
  EXPECT_EQ(fragments, 0);
  EXPECT_FALSE(engine.restore_output_cap());
  EXPECT_EQ(engine.context_window(), std::nullopt);
}

}  // namespace
}  // namespace vireton::engine
