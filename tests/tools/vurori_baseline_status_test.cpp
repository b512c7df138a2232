#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vireton/tools/vurori/records.h"

namespace vireton::tools {
namespace {

using Stand = BaselineStatus::Stand;

TakenBaseline a_baseline() {
  TakenBaseline taken;
  taken.baseline.tier_endings[1] = TierEnding{RunEnd::exited, 1, ""};
  taken.census = TestCensus{{"test_a.py", 2}};
  return taken;
}

const OriginalFiles kOriginals = {
    {"a.py", OriginalFile{.existed = true, .sha256 = {}, .text = "x = 0\n"}}};

// Where a baseline stands from the first run to every resume: to take,
// taken, to take again with the mission's originals, or lost with why.
// Tests can be compared with before the change only while it is taken or
// still to take in the first run; the originals stay whatever befalls it,
// for the next checkpoint, until a new mission begins.
TEST(BaselineStatus, SaysWhereABaselineStandsAndKeepsTheOriginals) {
  BaselineStatus first;
  EXPECT_EQ(first.stand(), Stand::to_take);
  EXPECT_EQ(first.taken(), nullptr);
  EXPECT_EQ(first.why_not_compared(), std::nullopt);
  EXPECT_TRUE(first.originals().empty());
  first.take(a_baseline());
  EXPECT_EQ(first.stand(), Stand::taken);
  ASSERT_NE(first.taken(), nullptr);
  EXPECT_EQ(*first.taken(), a_baseline());
  EXPECT_EQ(first.why_not_compared(), std::nullopt);

  BaselineStatus resumed = BaselineStatus::to_take_again(kOriginals);
  EXPECT_EQ(resumed.stand(), Stand::to_take_again);
  EXPECT_EQ(resumed.taken(), nullptr);
  EXPECT_EQ(resumed.why_not_compared(),
            "the resumed mission's baseline is taken again when it runs");
  EXPECT_EQ(resumed.originals(), kOriginals);

  BaselineStatus taken_again = resumed;
  taken_again.take(a_baseline());
  EXPECT_EQ(taken_again.stand(), Stand::taken);
  EXPECT_EQ(taken_again.why_not_compared(), std::nullopt);
  EXPECT_EQ(taken_again.originals(), kOriginals);

  BaselineStatus refused = resumed;
  refused.lose("the kernel said no");
  EXPECT_EQ(refused.stand(), Stand::lost);
  EXPECT_EQ(refused.taken(), nullptr);
  EXPECT_EQ(refused.why_not_compared(), "the kernel said no");
  EXPECT_EQ(refused.originals(), kOriginals);
  taken_again.lose("the kernel said no");
  EXPECT_EQ(taken_again, refused);

  BaselineStatus lost = BaselineStatus::lost("nothing kept");
  EXPECT_EQ(lost.stand(), Stand::lost);
  EXPECT_EQ(lost.why_not_compared(), "nothing kept");
  EXPECT_TRUE(lost.originals().empty());

  refused.forget_originals();
  EXPECT_TRUE(refused.originals().empty());
  EXPECT_EQ(refused.stand(), Stand::lost);
}

}  // namespace
}  // namespace vireton::tools
