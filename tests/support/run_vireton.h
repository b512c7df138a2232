#pragma once
// The built program, run the way a user runs it (in the tests of start-up
// and the rooms above it, whose targets build it first).

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/sanitizer_options.h"
#include "vireton/base/process.h"

namespace vireton::testing {

// Runs the built program with exactly this environment, and the
// sanitizers' options this test program has.
inline process::Outcome run_vireton(std::vector<std::string> args, process::Environment env) {
  process::Command command;
  command.program = binary_path();
  command.args = std::move(args);
  command.env = with_sanitizer_options(std::move(env));
  command.timeout = std::chrono::milliseconds(30'000);
  return process::run(command);
}

}  // namespace vireton::testing
