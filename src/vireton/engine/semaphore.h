#pragma once
// A counting semaphore that serves waiters strictly in arrival order and
// can be closed: once closed, every waiting and every later acquire fails.
// std::counting_semaphore offers neither.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vireton::engine {

class FairSemaphore {
 public:
  // The most permits one semaphore holds (2^61 - 1).
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  // Throws vireton::Error when `permits` exceeds kMaxPermits.
  explicit FairSemaphore(std::uint64_t permits);
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  class Permit;

  // Waits for a permit, behind every earlier waiter. False when the
  // semaphore is or becomes closed.
  bool acquire();
  void release();
  // Wakes every waiter with a failure; permits held stay valid.
  void close();
  bool closed() const;

  std::uint64_t available() const;
  // Callers currently waiting in acquire().
  std::uint64_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t permits_;
  std::uint64_t next_ticket_ = 0;  // handed to the next arrival
  std::uint64_t serving_ = 0;      // the ticket whose turn it is
  bool closed_ = false;
};

// A held permit, given back when it goes out of scope.
class FairSemaphore::Permit {
 public:
  Permit() = default;
  explicit Permit(FairSemaphore& owner) : owner_(&owner) {}
  Permit(Permit&& other) noexcept : owner_(other.owner_) {
    other.owner_ = nullptr;
  }
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = other.owner_;
      other.owner_ = nullptr;
    }
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (owner_ != nullptr) owner_->release();
    owner_ = nullptr;
  }
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  FairSemaphore* owner_ = nullptr;
};

}  // namespace vireton::engine
