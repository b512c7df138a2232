#pragma once
// What the process does with memory: one policy, which the program sets at
// its entry. Code that frees much at once only asks for what it freed to be
// handed back, a thread about to allocate much that it keeps only asks for
// its heap to be made ready for that, and code that maps long-lived regions
// only asks for them to be backed by huge pages; until a policy is set,
// asking does nothing, so no result ever depends on it.

#include <cstddef>

namespace vireton {

using MemoryRelease = void (*)();

// What release_free_memory does from now on; null for nothing.
void set_memory_release(MemoryRelease release);

// Hands what the allocator holds free back to the system, as the program
// chose; safe from any thread.
void release_free_memory();

// The C library allocator's free pages, in every heap, handed back (glibc's
// malloc_trim); nothing with another allocator.
void trim_allocator_heaps();

using HeapPreparation = void (*)();

// What prepare_thread_heap does from now on; null for nothing.
void set_heap_preparation(HeapPreparation prepare);

// Asked by a thread that is about to allocate much that it keeps, as a
// build's workers are: prepares the heap it allocates from, as the program
// chose, once per thread.
void prepare_thread_heap();

// Advises the heap the calling thread allocates from, and the room reserved
// after it into which it grows, to take huge pages, and makes the huge
// page's range it has filled so far one huge page too. Only advice: the heap
// works the same without it; nothing where the system has no huge pages.
void advise_thread_heap_huge_pages();

// From now on long-lived regions of at least half `bytes` are to lie at
// multiples of `bytes` and be backed by huge pages of that size; 0 for
// ordinary pages.
void set_region_huge_pages(std::size_t bytes);

// The size of the huge pages a long-lived region is to lie on, 0 for none.
// Safe from any thread.
std::size_t region_huge_page_bytes();

// Asks for the pages from `start`, a multiple of region_huge_page_bytes(),
// `bytes` long, to be backed by huge pages, as the program chose. Only
// advice: the memory works the same without it.
void advise_huge_pages(void* start, std::size_t bytes);

// The policy of a program that builds large indexes, for its entry:
// - blocks short of 32 MiB come from the allocator's heaps, which reuse
//   what the build frees, rather than each from a map of its own, whose
//   every unmapping makes all cores drop their cached translations;
// - a heap keeps up to 64 MiB of free room at its top rather than handing
//   it back on every free, as what the graph's statistics and a request's
//   per-file scores free is taken again soon and would be faulted in afresh;
// - a heap is made usable 32 MiB beyond what it needs, so that the huge
//   page at its usable end can be faulted whole rather than page by page;
// - what is asked for is handed back with trim_allocator_heaps;
// - the heaps of the threads that ask, and the indexes' long-lived regions,
//   are advised to take 2 MiB huge pages, where the system gives them only
//   to memory so advised: filling them then takes a fault per 2 MiB
//   instead of one per page, which matters most where each page's first
//   touch costs a hypervisor's work too.
void set_index_memory_policy();

}  // namespace vireton
