/*
 * Checks how token limits are derived from a context window, and how a conversation is shortened
 * and journaled to stay inside them. apply_context_budget turns settings and a window into a
 * budget and updates the caller's threshold in place; compact_context measures z.messages against
 * z.compact_threshold and returns the inclusive range of messages it shortened. record_compaction
 * journals that range on the mission, so it has to follow the compaction it describes.
 */
#include "vireton/agent/context_budget.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "agent/conversation_fixture.h"
#include "agent/executor_fixture.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/store.h"

namespace vireton::agent {
namespace {

using namespace testing;  // NOLINT
using vireton::testing::TempDir;
// As a window this makes window * 80 overflow 32 bits. The product is held at the maximum instead
// of wrapping, so the budget is 4294967295 / 100 = 42949672.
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
    // Can differ from the last member of want: with compaction off the budget reports 0 there
    // while the caller's threshold keeps its value.
    std::uint64_t threshold_after;
  };
  // The rows can be followed by hand. Window 32768: 80% is 26214, a quarter of that, 6553, goes to
  // the completion, and 26214 - 512 - 6553 leaves 19149 for input; 80% of 19149 is the threshold,
  // 15319. The completion share stops at 8192, as the 1000000 window shows, and a derived
  // threshold is taken only where it is lower than the one passed in.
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
    // A copy for each row, because the call writes the new threshold back through this argument.
    std::uint64_t threshold = c.threshold_before;
    EXPECT_EQ(apply_context_budget(settings, c.window, threshold), c.want) << c.name;
    EXPECT_EQ(threshold, c.threshold_after) << c.name;
  }
}

TEST(ContextBudget, SafetyPercentIsClamped) {
  ZoridSettings settings;
  std::uint64_t threshold = 24000;
  // 0 counts as 1 percent, so 10000 gives 100; 250 counts as 100 percent, so the budget stops at
  // the window itself.
  settings.safety_percent = 0;
  EXPECT_EQ(apply_context_budget(settings, 10000, threshold).budget, 100U);
  settings.safety_percent = 250;
  EXPECT_EQ(apply_context_budget(settings, 10000, threshold).budget, 10000U);
}

// The TempDir is local and the returned executor outlives it, so use this only for tests that work
// on the messages and not on the workspace.
Zorid executor_over(std::vector<engine::Message> messages) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  z.messages = std::move(messages);
  return z;
}

TEST(CompactContext, SparesTheTaskAndTheLatestSixFirst) {
  // With the twelve results below this makes thirteen messages. The latest six are 7 to 12, which
  // leaves 1 to 6 to the first pass.
  std::vector<engine::Message> conv{user_text(std::string(20000, 't'))};
  for (int i = 0; i < 12; ++i) conv.push_back(tool_result(std::string(8000, 'r')));
  Zorid z = executor_over(conv);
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
  Zorid z = executor_over(conv);
  // Out of reach while the 20000-byte task stays whole, so both passes go as far as they are
  // allowed.
  z.compact_threshold = 1;
  // 8 messages: the first pass may change message 1 only.
  EXPECT_EQ(compact_context(z), (ElidedRange{1, 7}));
  EXPECT_EQ(z.messages[0], conv[0]);
  for (std::size_t i = 1; i < conv.size(); ++i) EXPECT_LT(z.messages[i].content.size(), 2U);
}

TEST(CompactContext, NothingWhenUnderTheThresholdOrTurnedOff) {
  std::vector<engine::Message> conv{user_text("task"), tool_result(std::string(50000, 'r'))};
  Zorid z = executor_over(conv);
  EXPECT_FALSE(compact_context(z));  // 12500 tokens under 24000
  // Far below the 12500 tokens held, so it is the switch alone that stops the compaction now.
  z.compact_threshold = 10;
  z.settings.compaction_enabled = false;
  EXPECT_FALSE(compact_context(z));
  EXPECT_EQ(z.messages, conv);
}

TEST(RecordCompaction, WithoutAMissionNothingIsWritten) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  z.messages = {user_text("task")};
  EXPECT_NO_THROW(record_compaction(z, 1, 1, {0, 0}));
  EXPECT_FALSE(std::filesystem::exists(ws.path() / ".vireton"));
}

TEST(RecordCompaction, SuccessiveCompactionsJournalTheMessagesTheyElided) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  z.mission = create_mission(ws.path());

  z.messages = {user_text("task")};
  for (int i = 0; i < 10; ++i) z.messages.push_back(tool_result(std::string(8000, 'r')));
  // Each shortened 8000-byte result gains about 990 tokens.
  z.compact_threshold = estimate_tokens(z.messages) - 1500;
  const auto first = compact_context(z);
  ASSERT_EQ(first, (ElidedRange{1, 2}));
  record_compaction(z, 11, 11, *first);
  // Taken before more messages are added: the journaled hash covers the token count right after
  // the first compaction.
  const auto tokens_after_first = estimate_tokens(z.messages);

  for (int i = 0; i < 6; ++i) z.messages.push_back(tool_result(std::string(8000, 'n')));
  z.compact_threshold = estimate_tokens(z.messages) - 2500;
  const auto second = compact_context(z);
  // The first pass spares the latest six: the next unshortened results.
  ASSERT_EQ(second, (ElidedRange{3, 5}));
  record_compaction(z, 17, 17, *second);

  const auto& conv = z.mission->state.conversation;
  EXPECT_EQ(conv.compaction_generation, 2U);
  // One past the last message shortened: the second range ends at 5.
  EXPECT_EQ(conv.recent_message_start, 6U);

  // Rebuilt from what is on disk, so the comparison shows that the journal alone leads to the same
  // conversation state as the one in memory.
  const mission::Mission replayed = mission::replay_mission(ws.path(), "m-1");
  EXPECT_EQ(replayed.state.conversation, conv);
  const std::string journal = fs::read_whole_file(z.mission->journal_path, 1 << 20);
  const auto first_hash = hash_text(fmt::format("messages:11->11;tokens:{}", tokens_after_first));
  EXPECT_NE(journal.find(first_hash), std::string::npos);
  EXPECT_NE(journal.find(R"("generation":1,"source_start":1,"source_end":2)"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find(R"("generation":2,"source_start":3,"source_end":5)"), std::string::npos)
      << journal;
}

TEST(RecordCompaction, ARefusedRecordIsThrownAndChangesNothing) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  z.mission = create_mission(ws.path());
  // A copy, since the refused call works on the executor's own mission.
  const auto before = z.mission->state;
  // An inverted range is no manifest the journal accepts.
  EXPECT_EQ(vireton::testing::failure([&] { record_compaction(z, 9, 9, {5, 2}); }),
            "invalid compaction manifest");
  EXPECT_EQ(z.mission->state, before);
}

}  // namespace
}  // namespace vireton::agent
