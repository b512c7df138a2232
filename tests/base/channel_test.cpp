// How a channel ends: from the sending side, for every sender at once, or
// from the receiving side; who is woken and what is still delivered.

#include "vireton/base/channel.h"

#include <chrono>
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
      std::async(std::launch::async, [&receiver] { return receiver.recv(); });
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

}  // namespace
}  // namespace vireton
