/*
 * Writes a tiny Python project into a temporary folder and runs the system Python to byte-compile
 * it or to build virtual environments. Each Python run is a child process that gets only a PATH
 * and at most 60 seconds, and a non-zero exit is recorded as a test failure instead of being
 * thrown. The two time functions pair up: a test reads a file's stamp before an edit and puts it
 * back afterwards.
 */
#include "support/python_project.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/toolchains.h"
#include "vireton/base/process.h"

namespace vireton::testing {

void write_python_project(const TempDir& ws, int expected) {
  ws.write("pyproject.toml", "[project]\nname = \"calc\"\n");
  ws.write("calc.py", "def add(a: int, b: int) -> int:\n    return a + b\n");
  // Since add(2, 3) returns 5, an `expected` of 5 gives a passing project and any other number a
  // failing one.
  ws.write("test_calc.py", "from calc import add\n\n\ndef test_add() -> None:\n    assert add(2, 3) == " +
                               std::to_string(expected) + "\n");
}

struct timespec modification_time(const std::filesystem::path& file) {
  // The braces zero the struct, so after a failed stat the caller gets time zero rather than
  // indeterminate values.
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file << ": " << ::strerror(errno);
  return st.st_mtim;
}

void set_modification_time(const std::filesystem::path& file, const struct timespec& when) {
  // Entry 0 is the access time, which UTIME_OMIT leaves alone; entry 1 is the modification time.
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file << ": " << ::strerror(errno);
}

void compile_bytecode(const TempDir& ws, const std::string& relative) {
  process::Command compile;
  compile.program = kSystemPython;
  // Without doraise=True py_compile only prints a syntax error, and the exit code checked below
  // would still be 0.
  compile.args = {"-c", "import py_compile, sys; py_compile.compile(sys.argv[1], doraise=True)",
                  relative};
  compile.cwd = ws.path();
  compile.env = {{"PATH", "/usr/bin:/bin"}};
  compile.timeout = std::chrono::seconds(60);
  const process::Outcome done = process::run(compile);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

std::filesystem::path make_python_venv(const std::filesystem::path& where, SystemPackages system) {
  process::Command make;
  make.program = kSystemPython;
  make.args = {"-m", "venv", "--without-pip"};
  if (system == SystemPackages::seen) make.args.emplace_back("--system-site-packages");
  make.args.push_back(where.string());
  make.env = {{"PATH", "/usr/bin:/bin"}};
  make.timeout = std::chrono::seconds(60);
  const process::Outcome made = process::run(make);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  std::error_code ec;
  // The folder under lib is named after Python's version, so it is searched for. With `ec`, a
  // missing lib gives an empty loop instead of an exception and ends in the failure below.
  for (const auto& e : std::filesystem::directory_iterator(where / "lib", ec)) {
    const std::filesystem::path site = e.path() / "site-packages";
    if (std::filesystem::is_directory(site)) return site;
  }
  ADD_FAILURE() << "no site-packages folder in " << where;
  return {};
}

std::filesystem::path make_ruff_stand_in_venv(const TempDir& env, std::string_view main) {
  const std::filesystem::path site = make_python_venv(env.path() / "venv", SystemPackages::seen);
  if (site.empty()) return {};
  // TempDir::write wants a path relative to its own root, so the root is taken off `site` again.
  env.write((site / "ruff" / "__init__.py").lexically_relative(env.path()).string(), "");
  env.write((site / "ruff" / "__main__.py").lexically_relative(env.path()).string(), main);
  return env.path() / "venv" / "bin" / "python";
}

}  // namespace vireton::testing
