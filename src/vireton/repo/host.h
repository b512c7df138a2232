#pragma once
// What the repository code needs of the process it runs in: the environment
// (the user's global git excludes file; PY and PYTHON for the interpreter),
// a way to start an interpreter candidate and what the index builds do with
// the memory they free. `main` passes the process's own; the defaults give
// none of them, so nothing below `main` reads global state and tests name
// exactly what they mean.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/memory.h"

namespace vireton::repo {

// Runs a candidate interpreter: `program` with `args`, standard input and
// error connected to nothing. Returns its standard output when it started
// and exited successfully, nothing otherwise. The runner `main` passes goes
// through the sandboxed process runner: an allowlisted environment (no API
// keys), a time-out, and bare names resolved against absolute PATH entries
// only, never the workspace.
using InterpreterRunner = std::function<std::optional<std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

struct Host {
  EnvLookup env = no_env();
  // Empty: no candidate is started.
  InterpreterRunner run_interpreter;
  // Initialised here, so that hosts built from the first fields alone
  // need not name it.
  MemoryPolicy memory = {};
};

}  // namespace vireton::repo
