#pragma once
// Python interpreter discovery starts candidates to ask them where they
// live. It runs them here, in the sandbox: a candidate named by PY, PYTHON
// or PATH is outside input, so it gets neither this program's secrets nor
// unlimited time.

#include <chrono>

#include "vireton/repo/dededa/python.h"

namespace vireton::tools {

// How long one candidate may take to answer.
inline constexpr std::chrono::milliseconds kInterpreterProbeTimeout{10000};

// Runs a candidate in the current folder with the sandbox environment; its
// standard output when it exits with 0 within the time-out, else nothing.
repo::InterpreterRunner sandboxed_interpreter_runner(
    std::chrono::milliseconds timeout = kInterpreterProbeTimeout);

}  // namespace vireton::tools
