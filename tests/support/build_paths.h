#pragma once
// Where the tests find the source tree and the programs the build made.
// Those paths differ from one clone to the next, so only one small
// generated file (build_paths.cpp in the build folder) holds them: every
// other test object is then the same in every clone, and a compiler cache
// shares it.

#include <string>
#include <string_view>

namespace vireton::testing {

// The source tree's root.
const char* source_dir();

// The build folder.
const char* build_dir();

// The probe program the process tests start (support/probe.cpp).
const char* probe_path();

// The stand-in for a user's shell (support/shell_stand_in.cpp).
const char* shell_stand_in_path();

// The finished program. Only the tests of start-up and the rooms above it
// run it; their targets build it first.
const char* binary_path();

// A room's driver, tests/<room>/drivers/<name>.cpp, which is built beside
// that room's test binary.
std::string driver_path(std::string_view room, std::string_view name);

// The program that appends to a workspace's trace from another process
// (tests/drivers/append_driver.cpp).
const char* append_driver_path();

}  // namespace vireton::testing
