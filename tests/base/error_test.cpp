/*
 * Checks how an Error shows its chain of contexts and how a typed payload stays reachable beneath
 * them. Each context() call adds a new outermost message; report() puts that one first and the
 * causes below it, alternate() joins the whole chain with colons, and what() gives the outermost
 * message alone.
 */
#include "vireton/base/error.h"

#include <gtest/gtest.h>

namespace vireton {
namespace {

struct FakeTyped : ErrorPayload {
  int code = 7;
  std::string display() const override { return "typed failure"; }
};

TEST(Error, ReportShowsCausesOnceOutermostFirst) {
  EXPECT_EQ(Error("plain").report(), "plain");
  Error one = Error("inner").context("reading x");
  EXPECT_EQ(one.report(), "reading x\n\nCaused by:\n    inner");
  Error two = Error("inner").context("middle").context("outer");
  EXPECT_EQ(two.report(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  EXPECT_EQ(two.alternate(), "outer: middle: inner");
  EXPECT_STREQ(two.what(), "outer");
}

TEST(Error, ReportKeepsEveryLineOfACauseIndented) {
  EXPECT_EQ(Error("first\nsecond").context("outer").report(),
            "outer\n\nCaused by:\n    first\n    second");
  // Of the ten outer contexts one is the headline and nine are causes 0 to 8, which makes middle
  // cause 9 and the inner text cause 10. The two-digit number takes one space off the indent, so
  // texts stay aligned.
  Error numbered = Error("a\nb").context("middle");
  for (int i = 0; i < 10; ++i) numbered = numbered.context("outer");
  const std::string report = numbered.report();
  EXPECT_NE(report.find("\n    0: outer\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n    9: middle\n   10: a\n       b"), std::string::npos) << report;
}

TEST(Error, TypedPayloadIsFoundBeneathContext) {
  auto payload = std::make_shared<FakeTyped>();
  Error e = Error(payload).context("calling engine").context("turn 3");
  const FakeTyped* found = e.find<FakeTyped>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(e.chain().back(), "typed failure");
  EXPECT_EQ(Error("untyped").find<FakeTyped>(), nullptr);
}

TEST(Error, WithContextWrapsAnyException) {
  try {
    with_context("parsing f", [] { throw std::runtime_error("bad byte"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "parsing f: bad byte");
  }
  EXPECT_EQ(with_context("unused", [] { return 5; }), 5);
}

}  // namespace
}  // namespace vireton
