/*
 * Checks the token estimate and the compaction that shortens long text until a conversation fits a
 * budget. compact_conversation takes the longest text or tool result in a window of messages,
 * keeps its head and tail around a marker, and repeats until the budget is met, nothing can gain,
 * or 64 replacements are made. It returns the range of messages touched, or nothing. The early
 * tests fix figures worked out by hand; a later one compares random conversations with a plain
 * version that keeps no cached sizes.
 */
#include "vireton/agent/compaction.h"

#include <random>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/conversation_fixture.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/write.h"
#include "vireton/base/utf8.h"

namespace vireton::agent {
namespace {

using engine::Content;
using engine::Message;
using Json = nlohmann::json;
using namespace testing;  // NOLINT

// The marker takes 32 bytes plus the digits of the count, since each ellipsis is three bytes: 34
// bytes for a two-digit count, 36 for a four-digit one.
std::string marker(std::size_t n) { return fmt::format("\n\n[… {} characters elided …]\n\n", n); }

std::string ascii(std::size_t n, char c = 'x') { return std::string(n, c); }

// The block must be a text or a tool result, as a tool call has neither to return. The reference
// points into the message, so it lives no longer than that message's block.
const std::string& text_of(const Message& m, std::size_t block = 0) {
  const auto& c = m.content.at(block);
  if (const auto* t = c.as_text()) return t->text;
  return c.as_tool_result()->content;
}

TEST(EstimateTokens, PartFigures) {
  EXPECT_EQ(estimate_tokens({}), 0U);
  // Each message adds 8 bytes to its content and four bytes make a token: (8 + 100) / 4 = 27.
  EXPECT_EQ(estimate_tokens({user_text(ascii(100))}), 27U);
  EXPECT_EQ(estimate_tokens({Message{engine::Role::user, {}}}), 2U);  // 8 / 4
  // A tool call counts its input's compact JSON, not a pretty form, nor its
  // id and name.
  const Json input = {{"path", "src/main.rs"}, {"lines", {1, 2}}};
  // Keys come out sorted, so lines precedes path. The text is 36 bytes, which gives (8 + 36) / 4 =
  // 11 tokens.
  const std::string compact = R"({"lines":[1,2],"path":"src/main.rs"})";
  EXPECT_EQ(block_bytes(tool_call(input).content[0]), compact.size());
  EXPECT_EQ(estimate_tokens({tool_call(input)}), (8 + compact.size()) / 4);
  // Sizes are bytes: é is two.
  EXPECT_EQ(block_bytes(user_text("é").content[0]), 2U);
}

struct ShortenCase {
  const char* name;
  std::string text;
  std::size_t head;  // bytes kept at the front
  std::size_t tail;  // bytes kept at the end
};

TEST(CompactConversation, OneIterationKeepsHeadAndTail) {
  // "€" is three bytes: a cut point inside it moves the head back and the
  // tail forward, and the marker counts the bytes actually removed.
  const std::string euro = "\xE2\x82\xAC";
  // Half the length is kept, but at least 400 bytes, split evenly: 1000 gives 250 a side and 600
  // gives 200. In the last row the cuts at 250 and 750 both fall inside a euro sign, so the head
  // shrinks to 249 bytes, the tail to 248, and 503 are removed.
  const ShortenCase cases[] = {
      {"1000 ASCII bytes", ascii(1000), 250, 250},
      {"600 ASCII bytes", ascii(600), 200, 200},
      {"435 ASCII bytes", ascii(435), 200, 200},
      {"cuts inside multi-byte characters",
       ascii(249, 'a') + euro + ascii(497, 'b') + euro + ascii(248, 'c'), 249, 248},
  };
  for (const auto& c : cases) {
    std::vector<Message> conv{user_text("task"), tool_result(c.text), user_text("next")};
    const auto elided = compact_conversation(0, 1, conv, 2);
    // Budget 0 is never met: the block is shortened until it cannot be.
    ASSERT_TRUE(elided) << c.name;
    EXPECT_EQ(*elided, (ElidedRange{1, 1})) << c.name;
    const std::string& got = text_of(conv[1]);
    EXPECT_TRUE(utf8::is_valid(got)) << c.name;
    const std::size_t removed = c.text.size() - c.head - c.tail;
    const std::string once = c.text.substr(0, c.head) + marker(removed) +
                             c.text.substr(c.text.size() - c.tail);
    // With budget 0 the first result is often cut again: 1000 bytes become 535, then 435, then
    // 434. Later cuts keep 200 bytes a side, so no more than the first 200 bytes of the original
    // head can be relied on.
    if (once.size() <= kCompactionFloor) {
      EXPECT_EQ(got, once) << c.name;
    } else {
      // Shortened again later; the first cut's head and last tail stay.
      EXPECT_TRUE(got.starts_with(c.text.substr(0, std::min<std::size_t>(c.head, 200))))
          << c.name;
    }
  }
}

TEST(CompactConversation, FirstIterationFigures) {
  // A budget just under the estimate stops after one replacement.
  struct Case {
    std::size_t len;
    std::size_t keep_each;
  };
  // 801 and 802 lie on both sides of the 400-byte minimum. 801 / 2 is 400, and 802 / 2 is 401,
  // whose half still rounds down to 200.
  for (const Case c : {Case{1000, 250}, Case{600, 200}, Case{801, 200}, Case{802, 200},
                       Case{1001, 250}, Case{5000, 1250}}) {
    std::string text = ascii(c.len / 2, 'h') + ascii(c.len - c.len / 2, 't');
    std::vector<Message> conv{user_text("task"), tool_result(text)};
    const auto before = estimate_tokens(conv);
    ASSERT_TRUE(compact_conversation(before - 1, 1, conv, 2)) << c.len;
    const std::size_t n = c.len - 2 * c.keep_each;
    EXPECT_EQ(text_of(conv[1]),
              text.substr(0, c.keep_each) + marker(n) + text.substr(c.len - c.keep_each))
        << c.len;
  }
}

TEST(CompactConversation, BlocksThatCannotGainAreLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
  };
  // At 401 bytes one byte would go and a 33-byte marker would come in, giving 433, which is longer
  // than before.
  const Case cases[] = {
      {"all at most 400 bytes", {ascii(400), ascii(399), ascii(10)}},
      // 434 bytes: 200 + 200 kept plus a 34-byte marker is no shorter.
      {"434 bytes is the longest", {ascii(434), ascii(300)}},
      {"401 bytes is the longest", {ascii(401)}},
  };
  for (const auto& c : cases) {
    std::vector<Message> conv{user_text("task")};
    for (const auto& b : c.blocks) conv.push_back(assistant_text(b));
    const auto copy = conv;
    EXPECT_FALSE(compact_conversation(0, 1, conv, conv.size())) << c.name;
    EXPECT_EQ(conv, copy) << c.name;
  }
}

TEST(CompactConversation, LongestFirstAndEarlierOfEqualLengths) {
  // The two longest blocks are equal in length, so their position decides which goes first. Once
  // shortened to 1036 bytes, the earlier one no longer competes with the other.
  std::vector<Message> conv{user_text("task"), tool_result(ascii(1000, 'a')),
                            assistant_text(ascii(2000, 'b')), tool_result(ascii(2000, 'c'))};
  const auto total = estimate_tokens(conv);
  // One replacement: the earlier 2000-byte block.
  ASSERT_EQ(compact_conversation(total - 1, 1, conv, 4), (ElidedRange{2, 2}));
  EXPECT_EQ(text_of(conv[1]), ascii(1000, 'a'));
  EXPECT_EQ(text_of(conv[2]), ascii(500, 'b') + marker(1000) + ascii(500, 'b'));
  EXPECT_EQ(text_of(conv[3]), ascii(2000, 'c'));
  // The next one takes the other 2000-byte block.
  ASSERT_EQ(compact_conversation(estimate_tokens(conv) - 1, 1, conv, 4), (ElidedRange{3, 3}));
  EXPECT_EQ(text_of(conv[3]), ascii(500, 'c') + marker(1000) + ascii(500, 'c'));
}

TEST(CompactConversation, WindowAndToolCallsAreRespected) {
  std::vector<Message> conv{user_text(ascii(5000, 't')),  // the task: outside the window
                            tool_call({{"content", ascii(9000)}}),
                            tool_result(ascii(3000, 'r')),
                            assistant_text(ascii(4000, 'a'))};
  const auto copy = conv;
  // A window that ends at or before its start changes nothing.
  EXPECT_FALSE(compact_conversation(0, 1, conv, 1));
  EXPECT_FALSE(compact_conversation(0, 3, conv, 2));
  EXPECT_EQ(conv, copy);

  // The window covers messages 1 and 2, as its end is exclusive. The 9000-byte tool call is the
  // largest block in it but cannot be picked, so the 3000-byte result is shortened instead.
  ASSERT_EQ(compact_conversation(0, 1, conv, 3), (ElidedRange{2, 2}));
  EXPECT_EQ(conv[0], copy[0]);
  EXPECT_EQ(conv[1], copy[1]);  // tool calls are never touched
  EXPECT_EQ(conv[3], copy[3]);  // past the window end
  EXPECT_LE(text_of(conv[2]).size(), 434U);
}

TEST(CompactConversation, StopsOnceTheBudgetIsMet) {
  std::vector<Message> conv{user_text("task")};
  for (int i = 0; i < 10; ++i) conv.push_back(tool_result(ascii(4000 + static_cast<std::size_t>(i))));
  // Two shortenings save about 984 tokens and three about 1476, so a gap of 1200 takes exactly
  // three.
  const std::uint64_t budget = estimate_tokens(conv) - 1200;
  const auto elided = compact_conversation(budget, 1, conv, conv.size());
  EXPECT_LE(estimate_tokens(conv), budget);
  // Each shortening gains about 490 tokens: the three longest (the last
  // three) were needed, no more.
  EXPECT_EQ(elided, (ElidedRange{8, 10}));
  // Message i began with 4000 + i - 1 bytes, so an unchanged size shows that the shorter blocks
  // were not touched.
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(text_of(conv[i]).size(), 4000 + i - 1) << i;
}

TEST(CompactConversation, AtMostSixtyFourReplacements) {
  std::vector<Message> conv{user_text("task")};
  for (int i = 0; i < 100; ++i) conv.push_back(tool_result(ascii(100000)));
  // A shortened block falls to about 50000 bytes, so an untouched one is always longer. With equal
  // lengths the earlier is taken, and the 64 replacements land on messages 1 to 64 in turn.
  EXPECT_EQ(compact_conversation(0, 1, conv, conv.size()), (ElidedRange{1, 64}));
  int shortened = 0;
  for (std::size_t i = 1; i < conv.size(); ++i) shortened += text_of(conv[i]).size() < 100000;
  EXPECT_EQ(shortened, 64);
}

TEST(CompactConversation, ABlockCanBePickedAgainAndLosesItsOldMarker) {
  // The sizes run 8000, 4036, 2054, 1062, 565, 435, 434. The old marker sits in the middle, inside
  // the part that the next cut removes, so markers never pile up.
  std::vector<Message> conv{user_text("task"), tool_result(ascii(8000))};
  ASSERT_TRUE(compact_conversation(0, 1, conv, 2));
  const std::string& got = text_of(conv[1]);
  // Shortened until it could gain no more: one marker is left.
  EXPECT_LE(got.size(), 434U);
  EXPECT_EQ(got.find("elided"), got.rfind("elided"));
}

// The compaction as first written: re-estimating the whole conversation at
// every iteration. The cached sizes must give the same conversation.
std::optional<ElidedRange> plain_compaction(std::uint64_t budget, std::uint64_t start,
                                            std::vector<Message>& conv, std::uint64_t end) {
  std::optional<ElidedRange> elided;
  if (end <= start) return elided;
  for (int iterations = 1;; ++iterations) {
    if (estimate_tokens(conv) <= budget) return elided;
    // The pointer refers into conv, whose messages and blocks are neither added nor removed here,
    // so it stays valid until the replacement.
    std::string* best = nullptr;
    std::size_t best_m = 0;
    for (std::size_t m = start; m < end; ++m) {
      for (auto& block : conv[m].content) {
        std::string* text = nullptr;
        if (auto* t = std::get_if<Content::Text>(&block.value)) text = &t->text;
        if (auto* r = std::get_if<Content::ToolResult>(&block.value)) text = &r->content;
        // The strict comparison keeps the earlier of two equal blocks. A tool call leaves text
        // null and is passed over.
        if (text != nullptr && (best == nullptr || text->size() > best->size())) {
          best = text;
          best_m = m;
        }
      }
    }
    if (best == nullptr || best->size() <= 400) return elided;
    const std::size_t len = best->size();
    const std::size_t keep = len / 2 <= 400 ? 400 : len / 2;
    const std::size_t half = keep / 2;
    const std::string_view head = utf8::cut(*best, half);
    // The head was cut back to a character boundary; the tail moves forward past UTF-8
    // continuation bytes, so both parts stay valid.
    std::size_t tail = len - half;
    while (tail < len && (static_cast<unsigned char>((*best)[tail]) & 0xC0) == 0x80) ++tail;
    if (tail <= head.size()) return elided;
    // The new text is built in full before the assignment, because head is a view into the string
    // being replaced.
    std::string next = std::string(head) + marker(tail - head.size()) + best->substr(tail);
    // Without this stop, a 434-byte block would be rewritten at the same length in every remaining
    // iteration.
    if (next.size() >= len) return elided;
    *best = std::move(next);
    // The range widens to take in this message, so it can also span messages in between that were
    // not changed.
    elided = join(elided, ElidedRange{best_m, best_m});
    if (iterations == 64) return elided;
  }
}

std::vector<Message> random_conversation(std::mt19937& rng) {
  // The pieces are one to four bytes long, so random cut points often fall inside a character.
  const char* pieces[] = {"a", "bc", "é", "€", "𝄞", "\n", "  "};
  std::uniform_int_distribution<int> piece(0, 6);
  std::uniform_int_distribution<int> length(0, 3000);
  std::uniform_int_distribution<int> kind(0, 3);
  std::vector<Message> conv{user_text("the task")};
  const int count = std::uniform_int_distribution<int>(1, 30)(rng);
  for (int i = 0; i < count; ++i) {
    std::string text;
    const int target = length(rng);
    while (static_cast<int>(text.size()) < target) text += pieces[piece(rng)];
    switch (kind(rng)) {
      case 0: conv.push_back(user_text(text)); break;
      case 1: conv.push_back(tool_result(text)); break;
      case 2: conv.push_back(tool_call({{"content", text}, {"n", i}})); break;
      default:
        // Two texts around a tool call make the block index matter as well as the message index.
        // The last text is cut by bytes and may end inside a character.
        conv.push_back(Message{engine::Role::assistant,
                               {Content::Text{text}, Content::ToolUse{"c", "run", {{"x", text}}},
                                Content::Text{text.substr(0, text.size() / 3)}}});
    }
  }
  return conv;
}

TEST(CompactConversation, CachedSizesGiveWhatThePlainComputationGives) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced
  // from its number.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    auto conv = random_conversation(rng);
    const std::uint64_t total = estimate_tokens(conv);
    const std::uint64_t budget = std::uniform_int_distribution<std::uint64_t>(0, total)(rng);
    // An end of 0 or 1 gives an empty window, so the early return is compared as well.
    const std::uint64_t end = std::uniform_int_distribution<std::uint64_t>(0, conv.size())(rng);
    auto plain = conv;
    const auto want = plain_compaction(budget, 1, plain, end);
    const auto got = compact_conversation(budget, 1, conv, end);
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(conv, plain) << "round " << round;
    ASSERT_EQ(ConversationSize(conv).tokens(), estimate_tokens(conv)) << "round " << round;
  }
}

TEST(ConversationSize, FollowsBlockChanges) {
  std::vector<Message> conv{user_text(ascii(100)), tool_call({{"a", 1}}), tool_result(ascii(7))};
  ConversationSize size(conv);
  EXPECT_EQ(size.tokens(), estimate_tokens(conv));
  EXPECT_EQ(size.bytes(1, 0), 7U);  // {"a":1}
  // resize updates the cached count alone, and the caller must change the text to match. The total
  // is compared after both steps, when 100 bytes have become 3 in each.
  size.resize(0, 0, 3);
  std::get<Content::Text>(conv[0].content[0].value).text = "abc";
  EXPECT_EQ(size.tokens(), estimate_tokens(conv));
}

TEST(CompactionRecord, NamesTheElidedRangeAndHashesTheNote) {
  // The first argument is the number of compactions so far, and the event takes the next one: 0
  // gives generation 1, and 1 gives 2. The range is stored with both ends as given.
  const auto event = compaction_event(0, {1, 13}, 20, 20, 1234);
  EXPECT_EQ(event.generation, 1U);
  EXPECT_EQ(event.source_start, 1U);
  EXPECT_EQ(event.source_end, 13U);
  EXPECT_EQ(event.manifest_hash, hash_text("messages:20->20;tokens:1234"));
  EXPECT_EQ(compaction_event(1, {2, 30}, 37, 37, 99).generation, 2U);
}

}  // namespace
}  // namespace vireton::agent
