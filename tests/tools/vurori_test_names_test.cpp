// The cargo and go test tiers by test name: what their output names as
// failing (real output of the installed toolchains, kept under test_runs/),
// and the judgement of a run against the one before the change.

#include "vireton/tools/vurori/test_names.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/verifier.h"
#include "vurori_support.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeLanguage;
using testing::fake_tier;
using testing::vurori_for;
using testing::write_script;
using vireton::testing::TempDir;

std::string read_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One captured run: its standard output and standard error.
struct Captured {
  std::string out;
  std::string err;
};

// test_runs/{name}.stdout and .stderr: the crate's and the module's tests
// as cargo 1.95 (`test --quiet --no-fail-fast`, and without --quiet) and go
// 1.19 (`test ./...`) printed them.
Captured captured(const std::string& name) {
  const stdfs::path dir = stdfs::path(::vireton::testing::source_dir()) / "tests/tools/test_runs";
  return {read_text(dir / (name + ".stdout")), read_text(dir / (name + ".stderr"))};
}

TEST(TestNames, EachFailingTestIsNamedAndWhatKeptTestsFromRunning) {
  const std::vector<std::string> geo = {"example.com/geo.TestArea", "example.com/geo.TestShapes",
                                        "example.com/geo.TestShapes/square",
                                        "example.com/geo.TestShapes/line"};
  auto geo_and = [&geo](std::string more) {
    std::vector<std::string> all = geo;
    all.push_back(std::move(more));
    return all;
  };
  struct Case {
    repo::TestOutput kind;
    std::string run;
    TestFailures expected;
  };
  const std::vector<Case> cases = {
      // The library's unit tests, an integration test and a doctest fail.
      {repo::TestOutput::cargo, "cargo-failing",
       {{"tests::area_of_a_rectangle", "square_area", "src/lib.rs - area (line 3)"}, {}, true}},
      {repo::TestOutput::cargo, "cargo-failing-pretty",
       {{"tests::area_of_a_rectangle", "square_area", "src/lib.rs - area (line 3)"}, {}, true}},
      // An integration test does not compile: no test ran.
      {repo::TestOutput::cargo, "cargo-build-error",
       {{}, {"tests/square.rs: error[E0308]: mismatched types"}, true}},
      // The integration test binary aborted before its summary.
      {repo::TestOutput::cargo, "cargo-crash",
       {{"tests::area_of_a_rectangle", "src/lib.rs - area (line 3)"}, {}, false}},
      // TestArea fails in two packages.
      {repo::TestOutput::go, "go-failing", {geo_and("example.com/geo/square.TestArea"), {}, true}},
      {repo::TestOutput::go, "go-build-error",
       {geo,
        {"square/square_test.go: cannot use \"three\" (untyped string constant) as int value in "
         "variable declaration"},
        true}},
      // The test that panicked is named; the package's later tests never ran,
      // before the change or after it.
      {repo::TestOutput::go, "go-panic", {geo_and("example.com/geo/square.TestArea"), {}, true}},
      // A test called os.Exit after another failed: what it would have
      // said is not there.
      {repo::TestOutput::go, "go-exit", {geo_and("example.com/geo/square.TestArea"), {}, false}},
  };
  for (const Case& c : cases) {
    const Captured run = captured(c.run);
    EXPECT_EQ(parse_test_failures(c.kind, run.out, run.err), c.expected) << c.run;
  }
}

TEST(TestNames, OutputThatDoesNotAccountForEveryFailureIsIncomplete) {
  const std::string listed =
      "\nrunning 2 tests\n\nfailures:\n\n---- tests::a stdout ----\nboom\n\n"
      "failures:\n    tests::a\n\n";
  const std::string one = "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; "
                          "0 filtered out; finished in 0.00s\n";
  const std::string lib_failed = "error: test failed, to rerun pass `--lib`\n";
  const std::string go_failed = "--- FAIL: TestA (0.00s)\n    a_test.go:5: no\n";
  constexpr repo::TestOutput cargo = repo::TestOutput::cargo;
  constexpr repo::TestOutput go = repo::TestOutput::go;
  struct Case {
    repo::TestOutput kind;
    std::string name;
    std::string out;
    std::string err;
    TestFailures expected;
  };
  const std::vector<Case> cases = {
      {cargo, "a summary and its list", listed + one, lib_failed, {{"tests::a"}, {}, true}},
      {cargo, "two failed, one listed",
       listed + "test result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 0 filtered "
                "out; finished in 0.00s\n",
       lib_failed, {{"tests::a"}, {}, false}},
      {cargo, "a summary without its list", "\nrunning 1 test\n" + one, lib_failed,
       {{}, {}, false}},
      {cargo, "a failed target cargo names but whose summary is missing", listed + one,
       lib_failed + "error: test failed, to rerun pass `--test b`\n", {{"tests::a"}, {}, false}},
      {cargo, "a failure neither stream explains", "", "", {{}, {}, false}},
      // Cargo's own errors stand for themselves; its summing-up lines do not.
      {cargo, "cargo could not start the build", "",
       "error: failed to load manifest for workspace member `/w/x`\n\nCaused by:\n  nope\n"
       "error: could not compile `geo` (lib) due to 1 previous error\n",
       {{}, {"error: failed to load manifest for workspace member `/w/x`"}, true}},
      {go, "a package that failed naming no test", "exit status 3\nFAIL\tex.com/p\t0.01s\nFAIL\n",
       "", {{}, {}, false}},
      // A panic outside the test's own goroutine names no test.
      {go, "a panic after a failed test",
       go_failed + "panic: boom\n\ngoroutine 7 [running]:\nFAIL\tex.com/p\t0.01s\nFAIL\n", "",
       {{"ex.com/p.TestA"}, {}, false}},
      {go, "names with no package after them", go_failed, "", {{"TestA"}, {}, false}},
      {go, "a package that did not build, saying nothing",
       "FAIL\tex.com/p [build failed]\nFAIL\n", "", {{}, {}, false}},
      {go, "the go command's own error", "", "go: cannot find main module, but found .git/config\n",
       {{}, {"go: cannot find main module, but found .git/config"}, true}},
      {go, "nothing at all", "", "", {{}, {}, false}},
      // A tier whose output names no tests.
      {repo::TestOutput::none, "not a test tier", go_failed + "FAIL\nFAIL\tex.com/p\t0s\n", "",
       {{}, {}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_test_failures(c.kind, c.out, c.err), c.expected) << c.name;
  }
}

TEST(TestNames, ADoctestIsComparedWithoutItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/lib.rs - area (line 3)", "src/lib.rs - area"},
      {"src/lib.rs - Shape::area (line 120)", "src/lib.rs - Shape::area"},
      {"tests::area", "tests::area"},
      {"example.com/geo.TestShapes/a_(line_3)", "example.com/geo.TestShapes/a_(line_3)"},
      {"src/lib.rs - area (line x)", "src/lib.rs - area (line x)"},
      {"src/lib.rs - area (line )", "src/lib.rs - area (line )"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(test_failure_key(name), key) << name;
}

}  // namespace
}  // namespace vireton::tools
