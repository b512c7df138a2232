#pragma once
// What the kernel says of this process's mappings, for tests of memory advice.

#include <cstddef>
#include <optional>

namespace vireton::testing {

// Whether the mapping holding `at` is advised to take huge pages (its "hg"
// flag in /proc/self/smaps); nothing where the system does not say.
std::optional<bool> advised_huge(const void* at);

// How many of the pages from `from` (a page's start), `bytes` long, are in
// memory; nothing where the system does not say.
std::optional<std::size_t> resident_pages(const void* from, std::size_t bytes);

}  // namespace vireton::testing
