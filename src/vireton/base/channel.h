#pragma once
// First-in first-out channels between threads. A channel closes when its
// last sender is gone or a sender closes it for all (the receiver then
// drains what is queued and sees the end), or when its receiver is gone or
// closed (every later send fails). An unbounded channel never blocks a sender; a bounded
// one holds a sender back while the items waiting reach its count or their
// stated bytes reach its size, so a fast producer waits for a slow consumer
// instead of piling up memory. send never drops an item for want of room;
// try_send says so instead of waiting, for a sender that must not wait.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vireton {

// What a bounded channel holds at most before its senders wait; 0 leaves
// that measure unbounded. An item larger than `bytes` still goes through
// once the channel is empty.
struct ChannelBounds {
  std::size_t items = 0;
  std::size_t bytes = 0;
};

// What became of an item offered without waiting.
enum class TrySend { sent, full, closed };

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<std::pair<T, std::size_t>> items;  // each with its stated bytes
  std::size_t bytes = 0;
  ChannelBounds bounds;
  std::size_t senders = 0;
  bool senders_closed = false;
  bool receiver_closed = false;

  // Whether the receiver has seen everything it ever will once the queue
  // is empty.
  bool sending_over() const { return senders == 0 || senders_closed; }

  bool full() const {
    if (items.empty()) return false;
    return (bounds.items != 0 && items.size() >= bounds.items) ||
           (bounds.bytes != 0 && bytes >= bounds.bytes);
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False, and the item dropped, when the receiver is gone, this sender
  // was released or a sender closed the channel. On a bounded channel,
  // waits for room first; `bytes` is what the item counts against the
  // channel's size.
  bool send(T item, std::size_t bytes = 0) const {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mu);
      state_->room.wait(lock, [&] {
        return state_->receiver_closed || state_->senders_closed || !state_->full();
      });
      if (state_->receiver_closed || state_->senders_closed) return false;
      state_->items.emplace_back(std::move(item), bytes);
      state_->bytes += bytes;
    }
    state_->ready.notify_one();
    return true;
  }

  // Never waits: `full` when a bounded channel has no room for the item
  // now, `closed` where send would fail; the item is dropped unless sent.
  TrySend try_send(T item, std::size_t bytes = 0) const {
    if (!state_) return TrySend::closed;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_closed || state_->senders_closed) return TrySend::closed;
      if (state_->full()) return TrySend::full;
      state_->items.emplace_back(std::move(item), bytes);
      state_->bytes += bytes;
    }
    state_->ready.notify_one();
    return TrySend::sent;
  }

  // As send, but also waits while `most` items or more are queued, so one
  // sender of an otherwise unbounded channel can be held to a bound of its
  // own.
  bool send_within(T item, std::size_t most) const {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mu);
      state_->room.wait(lock, [&] {
        return state_->receiver_closed || state_->senders_closed ||
               (!state_->full() && state_->items.size() < most);
      });
      if (state_->receiver_closed || state_->senders_closed) return false;
      state_->items.emplace_back(std::move(item), 0);
    }
    state_->ready.notify_one();
    return true;
  }

  // Ends the input for every sender, copies held elsewhere included: the
  // receiver takes what is queued, then sees the end; later sends fail.
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->senders_closed = true;
    }
    state_->ready.notify_all();
    state_->room.notify_all();
  }

  // Gives up this sending end; the channel closes with its last one.
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Closes a channel from the receiving side, from any thread: the waiting
// receiver wakes and sees the end, queued items are dropped, and later
// sends fail.
template <typename T>
class ChannelCloser {
 public:
  ChannelCloser() = default;
  explicit ChannelCloser(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_closed = true;
      state_->items.clear();
      state_->bytes = 0;
    }
    state_->ready.notify_all();
    state_->room.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nothing once every sender is gone (or one closed the
  // channel) and the queue is empty, or once the channel was closed from
  // this side.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] {
      return state_->receiver_closed || !state_->items.empty() || state_->sending_over();
    });
    if (state_->receiver_closed || state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front().first);
    state_->bytes -= state_->items.front().second;
    state_->items.pop_front();
    lock.unlock();
    state_->room.notify_all();
    return item;
  }

  ChannelCloser<T> closer() const { return ChannelCloser<T>(state_); }

  void close() {
    if (state_) ChannelCloser<T>(state_).close();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(ChannelBounds bounds = {}) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->bounds = bounds;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vireton
