#pragma once
// The small Python project the verification tests check with Debian's real
// pytest and mypy.

#include "support/temp_dir.h"

namespace vireton::testing {

// Writes calc.py, a test wanting add(2, 3) to be `expected`, and a
// pyproject.toml whose mypy cache belongs to the running test alone: a
// cold cache costs seconds, and mypy runs sharing one (the same test run
// from another checkout at the same time) can load entries another run is
// replacing, and then fail.
void write_python_project(const TempDir& ws, int expected);

}  // namespace vireton::testing
