/*
 * Pins down a bounded queue that holds user texts until they are drained. Texts go in through
 * push_interjection or the queue's own push, and a drain hands back what waits, in push order, and
 * leaves the queue empty. A push reports refusal by returning false, for a blank text or a full
 * queue. Rendering works on the drained list and not on the queue, so trimming touches only what
 * is shown.
 */
#include "vireton/agent/interjections.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace vireton::agent {
namespace {

TEST(Interjections, BlankTextsAreRefusedAndLeaveTheQueueAlone) {
  InterjectionQueue queue;
  ASSERT_TRUE(push_interjection(queue, "keep me"));
  // The last case holds no ASCII whitespace, so a check that knows only ASCII blanks would let it
  // through.
  for (const char* blank : {"", "   ", " \n\t\n ", "\xC2\xA0\xE3\x80\x80"}) {
    EXPECT_FALSE(push_interjection(queue, blank)) << '"' << blank << '"';
  }
  EXPECT_EQ(drain_interjections(queue), std::vector<std::string>{"keep me"});
}

TEST(Interjections, SixtyFourWaitTheNextIsRefusedAndADrainMakesRoom) {
  InterjectionQueue queue;
  for (std::size_t i = 0; i < kMaxInterjections; ++i) {
    ASSERT_TRUE(push_interjection(queue, "note " + std::to_string(i))) << i;
  }
  // Indices 0 to 63 fill the queue, and this refused text must not push out the oldest: the front
  // stays "note 0".
  EXPECT_FALSE(push_interjection(queue, "one too many"));
  const auto drained = drain_interjections(queue);
  ASSERT_EQ(drained.size(), 64U);
  EXPECT_EQ(drained.front(), "note 0");
  EXPECT_EQ(drained.back(), "note 63");
  EXPECT_TRUE(drain_interjections(queue).empty());
  EXPECT_TRUE(push_interjection(queue, "room again"));
}

TEST(Interjections, TextsAreStoredAsGivenAndShownTrimmedInPushOrder) {
  InterjectionQueue queue;
  push_interjection(queue, "  use the v2 API \n");
  push_interjection(queue, "skip the docs");
  push_interjection(queue, "\tand run the tests");
  const auto texts = drain_interjections(queue);
  EXPECT_EQ(texts, (std::vector<std::string>{"  use the v2 API \n", "skip the docs",
                                             "\tand run the tests"}));
  EXPECT_EQ(render_interjection_message(texts),
            "The user interrupted with the following. Take it into account before continuing:\n"
            "\n- use the v2 API"
            "\n- skip the docs"
            "\n- and run the tests");
}

TEST(Interjections, PushesFromManyThreadsAreNeitherLostNorOverAccepted) {
  auto queue = std::make_shared<InterjectionQueue>();
  constexpr int kThreads = 8;
  constexpr int kEach = 20;  // 160 pushes for 64 places
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (queue->push(std::to_string(t) + ":" + std::to_string(i))) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Nothing drains while the threads run, so no place is freed and exactly 64 pushes succeed
  // whichever threads win.
  EXPECT_EQ(accepted.load(), 64);
  const auto texts = queue->drain();
  EXPECT_EQ(texts.size(), 64U);
  // Each thread's accepted texts keep their order.
  std::map<std::string, int> last;
  for (const auto& text : texts) {
    const auto colon = text.find(':');
    const auto who = text.substr(0, colon);
    const int n = std::stoi(text.substr(colon + 1));
    if (last.contains(who)) {
      EXPECT_GT(n, last[who]) << text;
    }
    last[who] = n;
  }
}

}  // namespace
}  // namespace vireton::agent
