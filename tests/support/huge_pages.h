#pragma once
// What the kernel says of this process's mappings, for tests of memory advice.

#include <optional>

namespace vireton::testing {

// Whether the mapping holding `at` is advised to take huge pages (its "hg"
// flag in /proc/self/smaps); nothing where the system does not say.
std::optional<bool> advised_huge(const void* at);

}  // namespace vireton::testing
