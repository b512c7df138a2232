#pragma once
// What the program does with the memory its index builds free: one value,
// which `main` makes and hands down to the builds, as it hands them the
// process's environment. A build calls it where it has freed much; one
// handed no policy hands nothing back, so no result ever depends on it.

namespace vireton {

struct MemoryPolicy {
  // Hands what the allocator holds free back to the system; safe from any
  // thread. Null: nothing is handed back.
  void (*release_free)() = nullptr;

  void release() const {
    if (release_free != nullptr) release_free();
  }
};

// The C library allocator's free pages, in every heap, handed back (glibc's
// malloc_trim); nothing with another allocator.
void trim_allocator_heaps();

// The policy of a program that builds large indexes. It sets the allocator
// up for the whole process, so only `main` adopts it, at its entry: blocks
// short of 32 MiB come from the allocator's heaps, which reuse what the
// build frees, rather than each from a map of its own, whose every
// unmapping makes all cores drop their cached translations; a heap keeps up
// to 64 MiB of free room at its top rather than handing it back on every
// free, as what the graph's statistics and a request's per-file scores free
// is taken again soon and would be faulted in afresh; and what a build
// frees is handed back with trim_allocator_heaps.
MemoryPolicy adopt_index_memory_policy();

}  // namespace vireton
