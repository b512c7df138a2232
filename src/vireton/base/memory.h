#pragma once
// What the program does with the memory its index builds take and free:
// one value, which `main` makes and hands down to the builds, as it hands
// them the process's environment. A build asks it to hand back what it has
// freed, to ready a thread's heap for the much it keeps, and which pages
// its long-lived regions are to lie on; one handed no policy does none of
// this, so no result ever depends on it.

#include <cstddef>

namespace vireton {

struct MemoryPolicy {
  // Hands what the allocator holds free back to the system; safe from any
  // thread. Null: nothing is handed back.
  void (*release_free)() = nullptr;
  // Readies the heap the calling thread allocates from for a build's
  // lasting blocks; cheap once done, so a worker may ask for every item it
  // takes. Null: nothing is done.
  void (*prepare_heap)() = nullptr;
  // The size of the huge pages on which long-lived regions that are filled
  // from start to end are to lie; 0 for ordinary pages.
  std::size_t region_huge_pages = 0;

  void release() const {
    if (release_free != nullptr) release_free();
  }
  void prepare() const {
    if (prepare_heap != nullptr) prepare_heap();
  }
};

// The C library allocator's free pages, in every heap, handed back (glibc's
// malloc_trim); nothing with another allocator.
void trim_allocator_heaps();

// Advises the heap the calling thread allocates from, and the room reserved
// after it into which it grows, to take huge pages, and makes the huge page
// it has filled so far one too; again only once the thread allocates from
// a heap not yet advised. Only advice: the heap works the same without it;
// nothing where the system or the allocator has no such heaps.
void advise_thread_heap_huge_pages();

// The policy of a program that builds large indexes. It sets the allocator
// up for the whole process, so only `main` adopts it, at its entry:
// - blocks short of 32 MiB come from the allocator's heaps, which reuse
//   what the build frees, rather than each from a map of its own, whose
//   every unmapping makes all cores drop their cached translations;
// - a heap keeps up to 64 MiB of free room at its top rather than handing
//   it back on every free, as what the graph's statistics and a request's
//   per-file scores free is taken again soon and would be faulted in afresh;
// - a heap is made usable 32 MiB at a time, so that the huge pages below
//   its usable end are whole;
// - the build's heaps and its regions filled whole take 2 MiB huge pages,
//   where the system gives them only to memory so advised: filling them
//   then costs a fault per 2 MiB instead of one per 4 KiB page, and a
//   page's first touch costs the most where a hypervisor backs it;
// - threads share at most three heaps, the first thread's among them: the
//   huge pages at the top of a heap are only partly filled, and a heap per
//   thread would pay for that once per thread;
// - what a build frees is handed back with trim_allocator_heaps.
MemoryPolicy adopt_index_memory_policy();

}  // namespace vireton
