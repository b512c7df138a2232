#include "support/python_project.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/build_paths.h"
namespace vireton::testing {

namespace {

// Beside the build's binaries, so that it outlives the run.
std::filesystem::path mypy_cache_dir() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "outside-a-test";
  return std::filesystem::path(probe_path()).parent_path() / "mypy-cache" / name;
}

}  // namespace

void write_python_project(const TempDir& ws, int expected) {
  ws.write("pyproject.toml", "[project]\nname = \"calc\"\n\n[tool.mypy]\ncache_dir = \"" +
                                 mypy_cache_dir().string() + "\"\n");
  ws.write("calc.py", "def add(a: int, b: int) -> int:\n    return a + b\n");
  ws.write("test_calc.py", "from calc import add\n\n\ndef test_add() -> None:\n    assert add(2, 3) == " +
                               std::to_string(expected) + "\n");
}

}  // namespace vireton::testing
