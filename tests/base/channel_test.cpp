// How a channel ends: from the sending side, for every sender at once, or
// from the receiving side; who is woken and what is still delivered.

#include "vireton/base/channel.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vireton {
namespace {

std::vector<int> channel_drain(Receiver<int>& receiver) {
  std::vector<int> got;
  while (std::optional<int> item = receiver.recv()) got.push_back(*item);
  return got;
}

TEST(Channel, EndsForEveryoneWhenASenderClosesIt) {
  enum class Ending { sender_closes, last_sender_goes, receiver_closes };
  struct Case {
    const char* label;
    Ending ending;
    std::vector<int> delivered;  // of the items 1 and 2 sent before the end
  };
  const Case cases[] = {
      {"a sender closes it", Ending::sender_closes, {1, 2}},
      {"the last sender goes", Ending::last_sender_goes, {1, 2}},
      {"the receiver closes it", Ending::receiver_closes, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [sender, receiver] = make_channel<int>();
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    switch (c.ending) {
      case Ending::sender_closes: {
        const Sender<int> copy = sender;  // held elsewhere, like a thread's
        copy.close();
        EXPECT_FALSE(sender.send(3)) << "a send after the close went through";
        break;
      }
      case Ending::last_sender_goes:
        sender.reset();
        break;
      case Ending::receiver_closes:
        receiver.close();
        EXPECT_FALSE(sender.send(3));
        break;
    }
    EXPECT_EQ(channel_drain(receiver), c.delivered);
  }
}

TEST(Channel, ClosingWakesWhoeverWaits) {
  // A receiver waiting for an item sees the end.
  auto [sender, receiver] = make_channel<int>();
  std::future<std::optional<int>> waiting =
      std::async(std::launch::async, [&r = receiver] { return r.recv(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  sender.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());

  // A sender waiting for room gives up.
  auto [full_sender, full_receiver] = make_channel<int>({.items = 1, .bytes = 0});
  ASSERT_TRUE(full_sender.send(1));
  const Sender<int> other = full_sender;
  std::future<bool> blocked = std::async(std::launch::async, [&other] { return other.send(2); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  full_sender.close();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(channel_drain(full_receiver), std::vector<int>{1});
}

// try_send never waits: it takes an item while there is room, by count
// or by bytes, reports a full channel, and a closed one, and drops only
// what it did not take.
TEST(Channel, TrySendReportsAFullOrClosedChannelWithoutWaiting) {
  struct Case {
    const char* label;
    ChannelBounds bounds;
    std::vector<std::size_t> sizes;  // stated bytes of the items 0, 1, 2, ...
    std::vector<TrySend> results;
  };
  const Case cases[] = {
      {"by count", {.items = 2, .bytes = 0}, {1, 1, 1},
       {TrySend::sent, TrySend::sent, TrySend::full}},
      {"by bytes", {.items = 0, .bytes = 10}, {6, 3, 1, 1},
       {TrySend::sent, TrySend::sent, TrySend::sent, TrySend::full}},
      {"an item above the size, alone", {.items = 0, .bytes = 10}, {50, 1},
       {TrySend::sent, TrySend::full}},
      {"unbounded", {}, {100, 100, 100}, {TrySend::sent, TrySend::sent, TrySend::sent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [sender, receiver] = make_channel<int>(c.bounds);
    std::vector<int> taken;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const TrySend result = sender.try_send(static_cast<int>(i), c.sizes[i]);
      EXPECT_EQ(result, c.results[i]) << "item " << i;
      if (result == TrySend::sent) taken.push_back(static_cast<int>(i));
    }
    // Room again once the receiver takes one.
    ASSERT_TRUE(receiver.recv().has_value());
    EXPECT_EQ(sender.try_send(99, 1), TrySend::sent);
    taken.erase(taken.begin());
    taken.push_back(99);
    sender.reset();
    EXPECT_EQ(channel_drain(receiver), taken);
  }

  auto [sender, receiver] = make_channel<int>({.items = 1, .bytes = 0});
  receiver.close();
  EXPECT_EQ(sender.try_send(1), TrySend::closed);
}

// send_within holds one sender to a bound of its own on a channel that
// has none: it waits while that many items are queued, and only then.
TEST(Channel, SendWithinWaitsOnlyWhileItsOwnBoundIsReached) {
  auto [sender, receiver] = make_channel<int>();
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  ASSERT_TRUE(sender.send_within(3, 3));
  std::future<bool> held =
      std::async(std::launch::async, [&s = sender] { return s.send_within(4, 3); });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Other sends are not held.
  ASSERT_TRUE(sender.send(5));
  ASSERT_EQ(receiver.recv(), 1);
  ASSERT_EQ(receiver.recv(), 2);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(held.get());
  sender.reset();
  EXPECT_EQ(channel_drain(receiver), (std::vector<int>{3, 5, 4}));

  auto [closing_sender, closing_receiver] = make_channel<int>();
  ASSERT_TRUE(closing_sender.send(1));
  std::future<bool> freed =
      std::async(std::launch::async, [&s = closing_sender] { return s.send_within(2, 1); });
  EXPECT_EQ(freed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  closing_receiver.close();
  ASSERT_EQ(freed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(freed.get());
}

}  // namespace
}  // namespace vireton
