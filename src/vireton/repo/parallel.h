#pragma once
// Spreading the per-file work of a full pass over the machine's cores. The
// callers keep each item's result in a slot of its own and merge the slots
// in walk order afterwards, so the outcome never depends on the scheduling.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vireton::repo {

// The number of CPUs the calling thread may run on (its affinity), at
// least 1.
unsigned machine_workers();

// Calls work(i) for every i in [0, n), on at most `workers` threads (0: one
// per core), the calling thread among them. Items are handed out one at a
// time, so a few large files do not hold up the rest. When calls throw, the
// exception of the lowest such i is rethrown once every call has returned.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& work,
                  unsigned workers = 0);

// What find_and_work's finder has found so far.
template <typename Item>
class FoundItems {
 public:
  // Handed over a few at a time: a waiting worker may wait for any item,
  // so each hand-over wakes them all, and one per item would wake them far
  // too often.
  void add(Item item) {
    bool hand_over;
    {
      const std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      hand_over = items_.size() - handed_ >= kHandOver;
      if (hand_over) handed_ = items_.size();
    }
    if (hand_over) more_.notify_all();
  }

 private:
  template <typename I, typename Find, typename Work>
  friend std::deque<I> find_and_work(Find&& find, Work&& work);

  static constexpr std::size_t kHandOver = 32;

  void close() {
    {
      const std::lock_guard lock(mutex_);
      handed_ = items_.size();
      closed_ = true;
    }
    more_.notify_all();
  }

  // Item i once handed over; null when the finder ended first.
  Item* wait(std::size_t i) {
    std::unique_lock lock(mutex_);
    more_.wait(lock, [&] { return i < handed_ || closed_; });
    return i < handed_ ? &items_[i] : nullptr;
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<Item> items_;  // grows at the back without moving what it holds
  std::size_t handed_ = 0;  // items the workers may take
  bool closed_ = false;
};

// Runs find(found), which adds items to `found` one after another (a walk's
// files), while work(i, item) runs for each item already found on the
// machine's other cores, and then on the finder's. Each item keeps its
// place, so the outcome is the one of finding them all first whatever the
// scheduling. Returns the items, in order. A failure of find is rethrown,
// else the one of the lowest item that failed, once everything has
// returned.
template <typename Item, typename Find, typename Work>
std::deque<Item> find_and_work(Find&& find, Work&& work) {
  FoundItems<Item> found;
  std::exception_ptr find_failure;
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::size_t failed_at = static_cast<std::size_t>(-1);
  std::exception_ptr failure;
  const unsigned workers = machine_workers();
  // The calling thread finds, whichever piece it takes first: the items and
  // what finding allocates for them then lie in its heap, where what it
  // makes after the pass reuses the room once the items go. One piece more
  // than threads: the finder goes on to work.
  const std::thread::id caller = std::this_thread::get_id();
  bool finding_taken = false;  // only the calling thread reads or sets it
  parallel_for(
      workers + 1,
      [&](std::size_t) {
        if (std::this_thread::get_id() == caller && !finding_taken) {
          finding_taken = true;
          try {
            find(found);
          } catch (...) {
            find_failure = std::current_exception();
          }
          found.close();
          return;
        }
        for (;;) {
          const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          Item* item = found.wait(i);
          if (item == nullptr) return;
          try {
            work(i, *item);
          } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (i < failed_at) {
              failed_at = i;
              failure = std::current_exception();
            }
          }
        }
      },
      workers);
  if (find_failure) std::rethrow_exception(find_failure);
  if (failure) std::rethrow_exception(failure);
  return std::move(found.items_);
}

}  // namespace vireton::repo
