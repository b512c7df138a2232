#pragma once
// The small Python project the verification tests check with Debian's real
// pytest and mypy, and the means to leave caches of it that no longer match
// the source on disk.

#include <time.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace vireton::testing {

// Writes calc.py, a test wanting add(2, 3) to be `expected`, and a
// pyproject.toml.
void write_python_project(const TempDir& ws, int expected);

// A file's modification time, to the nanosecond.
struct timespec modification_time(const std::filesystem::path& file);

// Gives a file a modification time. Python's bytecode and mypy's cache
// trust an entry while the source keeps its size and its modification time
// in whole seconds, so a same-size edit stamped with the time of the text
// an entry was made from is what an edit within that same second leaves.
void set_modification_time(const std::filesystem::path& file, const struct timespec& when);

// Compiles `relative` (in `ws`) into ws's __pycache__ with Debian's Python,
// as an earlier run of the user's own tests would have.
void compile_bytecode(const TempDir& ws, const std::string& relative);

// Which of Debian's packages a virtual environment sees.
enum class SystemPackages { hidden, seen };

// A virtual environment of Debian's Python at `where`, without pip; its
// interpreter is `where`/bin/python. Returns its site-packages folder, or
// fails the test and returns nothing.
std::filesystem::path make_python_venv(const std::filesystem::path& where, SystemPackages system);

// ruff is in neither registry: a virtual environment over Debian's packages
// at `env`/venv with a module ruff in its site-packages, whose __main__.py
// is `main`. Returns the environment's interpreter, or fails the test and
// returns nothing.
std::filesystem::path make_ruff_stand_in_venv(const TempDir& env, std::string_view main);

}  // namespace vireton::testing
