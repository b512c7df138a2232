#pragma once
// Spreading the per-file work of a full pass over the machine's cores. The
// callers keep each item's result in a slot of its own and merge the slots
// in walk order afterwards, so the outcome never depends on the scheduling.

#include <cstddef>
#include <functional>

namespace vireton::repo {

// std::thread::hardware_concurrency(), at least 1.
unsigned machine_workers();

// Calls work(i) for every i in [0, n), on at most `workers` threads (0: one
// per core), the calling thread among them. Items are handed out one at a
// time, so a few large files do not hold up the rest. When calls throw, the
// exception of the lowest such i is rethrown once every call has returned.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& work,
                  unsigned workers = 0);

}  // namespace vireton::repo
