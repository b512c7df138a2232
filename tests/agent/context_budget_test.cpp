#include "vireton/agent/context_budget.h"

#include <gtest/gtest.h>

#include "agent/conversation_fixture.h"
#include "agent/executor_fixture.h"
#include "support/temp_dir.h"

namespace vireton::agent {
namespace {

using namespace testing;  // NOLINT
using vireton::testing::TempDir;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(ContextBudget, Table) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> window;
    std::optional<std::uint32_t> assigned;
    std::optional<std::uint32_t> compact_at;
    bool compaction;
    std::uint64_t threshold_before;
    ContextBudget want;
    std::uint64_t threshold_after;
  };
  const Case cases[] = {
      {"window 32768, defaults", 32768, {}, {}, true, 24000,
       {32768, 26214, 512, 6553, 19149, 15319}, 15319},
      {"no window, defaults", {}, {}, {}, true, 24000,
       {{}, 32704, 512, 8176, 24016, 19212}, 19212},
      {"no window, threshold already lower", {}, {}, {}, true, 9000,
       {{}, 32704, 512, 8176, 24016, 9000}, 9000},
      {"a lowered threshold stays low under a larger window", 1000000, {}, {}, true, 15319,
       {1000000, 800000, 512, 8192, 791296, 15319}, 15319},
      {"compact_at_tokens sets the threshold outright", 1000000, {}, 50000, true, 15319,
       {1000000, 800000, 512, 8192, 791296, 50000}, 50000},
      {"compact_at_tokens 0 becomes 1", {}, {}, 0, true, 24000,
       {{}, 32704, 512, 8176, 24016, 1}, 1},
      {"compact_at_tokens above the input limit", {}, {}, 999999, true, 24000,
       {{}, 32704, 512, 8176, 24016, 24016}, 24016},
      {"assigned below the scaled window", 32768, 10000, {}, true, 24000,
       {32768, 10000, 512, 2500, 6988, 5590}, 5590},
      {"assigned without a window", {}, 4000, {}, true, 24000,
       {{}, 4000, 512, 1000, 2488, 1990}, 1990},
      {"assigned 0 leaves one token", {}, 0, {}, true, 24000, {{}, 1, 0, 0, 1, 1}, 1},
      {"the window product saturates", kU32Max, {}, {}, true, kNoCompaction,
       {kU32Max, 42949672, 512, 8192, 42940968, 34352774}, 34352774},
      {"compaction off reports 0 and keeps the threshold", 32768, {}, 100, false, kNoCompaction,
       {32768, 26214, 512, 6553, 19149, 0}, kNoCompaction},
  };
  for (const auto& c : cases) {
    ZoridSettings settings;  // max_tokens 8192, completion_reserve 8192
    settings.assigned_tokens = c.assigned;
    settings.compact_at_tokens = c.compact_at;
    settings.compaction_enabled = c.compaction;
    std::uint64_t threshold = c.threshold_before;
    EXPECT_EQ(apply_context_budget(settings, c.window, threshold), c.want) << c.name;
    EXPECT_EQ(threshold, c.threshold_after) << c.name;
  }
}

TEST(ContextBudget, SafetyPercentIsClamped) {
  ZoridSettings settings;
  std::uint64_t threshold = 24000;
  settings.safety_percent = 0;
  EXPECT_EQ(apply_context_budget(settings, 10000, threshold).budget, 100U);
  settings.safety_percent = 250;
  EXPECT_EQ(apply_context_budget(settings, 10000, threshold).budget, 10000U);
}

Zorid executor_with(std::vector<engine::Message> messages) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  z.messages = std::move(messages);
  return z;
}

TEST(CompactContext, SparesTheTaskAndTheLatestSixFirst) {
  std::vector<engine::Message> conv{user_text(std::string(20000, 't'))};
  for (int i = 0; i < 12; ++i) conv.push_back(tool_result(std::string(8000, 'r')));
  Zorid z = executor_with(conv);
  // Enough room once the six middle results are shortened.
  z.compact_threshold = estimate_tokens(conv) - 6 * 1000;
  const auto elided = compact_context(z);
  ASSERT_TRUE(elided);
  EXPECT_EQ(*elided, (ElidedRange{1, 6}));
  EXPECT_EQ(z.messages[0], conv[0]);
  for (std::size_t i = 7; i < conv.size(); ++i) EXPECT_EQ(z.messages[i], conv[i]) << i;
}

TEST(CompactContext, SecondPassReachesTheLatestMessagesButNeverTheFirst) {
  std::vector<engine::Message> conv{user_text(std::string(20000, 't'))};
  for (int i = 0; i < 7; ++i) conv.push_back(tool_result(std::string(8000, 'r')));
  Zorid z = executor_with(conv);
  z.compact_threshold = 1;
  // 8 messages: the first pass may change message 1 only.
  EXPECT_EQ(compact_context(z), (ElidedRange{1, 7}));
  EXPECT_EQ(z.messages[0], conv[0]);
  for (std::size_t i = 1; i < conv.size(); ++i) EXPECT_LT(z.messages[i].content.size(), 2U);
}

TEST(CompactContext, NothingWhenUnderTheThresholdOrTurnedOff) {
  std::vector<engine::Message> conv{user_text("task"), tool_result(std::string(50000, 'r'))};
  Zorid z = executor_with(conv);
  EXPECT_FALSE(compact_context(z));  // 12500 tokens under 24000
  z.compact_threshold = 10;
  z.settings.compaction_enabled = false;
  EXPECT_FALSE(compact_context(z));
  EXPECT_EQ(z.messages, conv);
}

TEST(CompactContext, SuccessiveCompactionsNameTheMessagesTheyElided) {
  std::vector<engine::Message> conv{user_text("task")};
  for (int i = 0; i < 10; ++i) conv.push_back(tool_result(std::string(8000, 'r')));
  Zorid z = executor_with(conv);
  // Each shortened 8000-byte result gains about 990 tokens.
  z.compact_threshold = estimate_tokens(conv) - 1500;
  const auto first = compact_context(z);
  ASSERT_EQ(first, (ElidedRange{1, 2}));
  const auto e1 = compaction_event(0, *first, 11, 11, estimate_tokens(z.messages));
  for (int i = 0; i < 6; ++i) z.messages.push_back(tool_result(std::string(8000, 'n')));
  z.compact_threshold = estimate_tokens(z.messages) - 2500;
  const auto second = compact_context(z);
  ASSERT_EQ(second, (ElidedRange{3, 5}));
  const auto e2 = compaction_event(e1.generation, *second, 17, 17, estimate_tokens(z.messages));
  EXPECT_EQ(e1.generation, 1U);
  EXPECT_EQ(e2.generation, 2U);
  EXPECT_EQ(e1.source_end + 1, e2.source_start);
}

}  // namespace
}  // namespace vireton::agent
