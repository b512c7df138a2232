#pragma once
// What the process does with the memory its allocator holds: one policy,
// which the program sets at its entry. The code that frees much at once
// only asks for what it freed to be handed back, at the points where it
// has; until a policy is set, asking does nothing, so no result ever
// depends on it.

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

// The policy of a program that builds large indexes, for its entry: blocks
// short of 32 MiB come from the allocator's heaps, which reuse what the
// build frees, rather than each from a map of its own, whose every
// unmapping makes all cores drop their cached translations; a heap keeps
// up to 64 MiB of free room at its top rather than handing it back on
// every free, as what the graph's statistics and a request's per-file
// scores free is taken again soon and would be faulted in afresh; and
// what is asked for is handed back with trim_allocator_heaps.
void set_index_memory_policy();

}  // namespace vireton
