// What the built program loads before it runs a line of its own: only the C
// and C++ runtimes. Every other library is linked in, or (libcurl) opened
// when first called; each shared library named in the binary is loaded and
// relocated on every start, a short command's largest cost.

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_vireton.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

// The names of the objects the dynamic loader maps for the program, as it
// lists them when asked to trace instead of run ("libc.so.6 => /lib/...").
std::vector<std::string> objects_loaded_at_start() {
  const process::Outcome outcome =
      ::vireton::testing::run_vireton({"--version"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  std::vector<std::string> names;
  std::string_view rest = outcome.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_first_of(" \t", first) - first);
    names.emplace_back(line.substr(line.rfind('/') + 1));
  }
  return names;
}

// The C library's own objects, the C++ runtime, and the sanitizers' runtimes
// in an instrumented build.
bool is_runtime(std::string_view name) {
  static constexpr std::string_view kRuntimes[] = {
      "linux-vdso.so", "ld-linux", "libc.so", "libm.so", "libdl.so", "libpthread.so", "librt.so",
      "libstdc++.so", "libgcc_s.so", "libasan.so", "libubsan.so", "libtsan.so"};
  for (std::string_view runtime : kRuntimes) {
    if (name.starts_with(runtime)) return true;
  }
  return false;
}

TEST(ProgramStart, LoadsNothingButTheRuntimes) {
  const std::vector<std::string> loaded = objects_loaded_at_start();
  ASSERT_THAT(loaded, ::testing::Contains(::testing::StartsWith("libc.so")))
      << "the loader listed no objects";
  for (const std::string& name : loaded) {
    EXPECT_TRUE(is_runtime(name)) << name << " is loaded at every start";
  }
}

}  // namespace
}  // namespace vireton::app
