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

std::string saved_text(const stdfs::path& file) {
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
  return {saved_text(dir / (name + ".stdout")), saved_text(dir / (name + ".stderr"))};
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

// A run a test tier gives: its output and exit status.
struct TierRun {
  std::string out;
  std::string err;
  int code = 1;
};

// One cargo test target failing the named tests.
TierRun cargo_failing(const std::vector<std::string>& names) {
  TierRun r;
  r.out = fmt::format("\nrunning {} tests\n\nfailures:\n\n", names.size() + 1);
  for (const std::string& n : names) r.out += fmt::format("---- {} stdout ----\nfailed\n\n", n);
  r.out += "\nfailures:\n";
  for (const std::string& n : names) r.out += "    " + n + "\n";
  r.out += fmt::format(
      "\ntest result: FAILED. 1 passed; {} failed; 0 ignored; 0 measured; 0 filtered out; "
      "finished in 0.00s\n\n",
      names.size());
  r.err = "error: test failed, to rerun pass `--lib`\n";
  r.code = 101;
  return r;
}

TierRun from(const Captured& c, int code) { return {c.out, c.err, code}; }

// What a plain tier shows of a run.
std::string shown(const TierRun& r) {
  return r.err.find_first_not_of(" \n") == std::string::npos ? r.out : r.out + "\n" + r.err;
}

// The tier's run before the change is captured into the baseline, the one
// after it judged against it.
TEST(VuroriVerifier, ATestTierIsJudgedByTheTestsThatFail) {
  const TierRun passing{"\nrunning 2 tests\n..\ntest result: ok. 2 passed; 0 failed; 0 ignored; "
                    "0 measured; 0 filtered out; finished in 0.00s\n\n",
                    "", 0};
  const TierRun crash = from(captured("cargo-crash"), 101);
  const TierRun built_badly = from(captured("cargo-build-error"), 101);
  TierRun built_worse = built_badly;
  built_worse.err += "error[E0425]: cannot find value `x` in this scope\n --> src/lib.rs:9:5\n";
  const TierRun doctest_at_3 = cargo_failing({"src/lib.rs - area (line 3)"});
  const TierRun doctest_at_7 = cargo_failing({"src/lib.rs - area (line 7)"});
  TierRun twice = cargo_failing({"square_area"});
  twice.out += cargo_failing({"square_area"}).out;
  twice.err = "error: test failed, to rerun pass `--test a`\n"
              "error: test failed, to rerun pass `--test b`\n";
  const TierRun go_failing = from(captured("go-failing"), 1);
  const TierRun go_one = {
      "--- FAIL: TestArea (0.00s)\nFAIL\nFAIL\texample.com/geo\t0.01s\nFAIL\n", "", 1};
  const TierRun go_panic = from(captured("go-panic"), 1);
  const TierRun go_exit = from(captured("go-exit"), 1);
  const std::string old = "already failing before this change; not attributed to the agent";
  const std::string unnamed =
      "the run failed without naming all that failed, so its failure cannot be told from the "
      "one before the change";

  // Where there is nothing to compare with (no baseline, or one taken
  // when the tier could not run), the tier goes by its exit status alone.
  enum class Baseline { captured, none, without_the_tier };
  struct Case {
    std::string name;
    repo::TestOutput kind;
    TierRun before;
    TierRun now;
    bool passed;
    bool preexisting;
    std::vector<std::string> failing_before;
    std::string said;  // what the detail says before the output; "" for nothing
    Baseline baseline = Baseline::captured;
  };
  const std::vector<Case> cases = {
      {"a regression beside an old failure", repo::TestOutput::cargo,
       cargo_failing({"tests::area"}), cargo_failing({"tests::area", "tests::perimeter"}), false,
       false, {},
       "broken by the change: tests::perimeter\nstill failing from before: tests::area"},
      {"a wrong fix", repo::TestOutput::cargo, cargo_failing({"tests::area"}),
       cargo_failing({"tests::area"}), false, true, {"tests::area"},
       old + "\nstill failing from before: tests::area"},
      {"a right fix beside an unrelated old failure", repo::TestOutput::cargo,
       cargo_failing({"tests::area", "tests::other"}), cargo_failing({"tests::other"}), false,
       true, {"tests::other"}, old + "\nstill failing from before: tests::other"},
      {"everything fixed", repo::TestOutput::cargo, cargo_failing({"tests::area"}), passing, true,
       false, {}, ""},
      {"a failure after a clean run", repo::TestOutput::cargo, passing,
       cargo_failing({"tests::area"}), false, false, {}, "broken by the change: tests::area"},
      {"a doctest that moved", repo::TestOutput::cargo, doctest_at_3, doctest_at_7, false, true,
       {"src/lib.rs - area (line 7)"},
       old + "\nstill failing from before: src/lib.rs - area (line 7)"},
      {"one more failure of a name that failed before", repo::TestOutput::cargo,
       cargo_failing({"square_area"}), twice, false, false, {},
       "broken by the change: square_area\nstill failing from before: square_area"},
      {"the same build error", repo::TestOutput::cargo, built_badly, built_badly, false, true, {},
       old},
      {"a new build error beside an old one", repo::TestOutput::cargo, built_badly, built_worse,
       false, false, {},
       "errors since the change: src/lib.rs: error[E0425]: cannot find value `x` in this scope"},
      {"tests that fail once the build works", repo::TestOutput::cargo, built_badly,
       cargo_failing({"tests::area"}), false, false, {},
       "failing after the change, not seen failing before it: tests::area"},
      // The crash before named its other failures.
      {"a crash fixed, an old failure left", repo::TestOutput::cargo, crash,
       cargo_failing({"tests::area_of_a_rectangle"}), false, true, {"tests::area_of_a_rectangle"},
       old + "\nstill failing from before: tests::area_of_a_rectangle"},
      {"the same crash", repo::TestOutput::cargo, crash, crash, false, false, {},
       "still failing from before: tests::area_of_a_rectangle, src/lib.rs - area (line 3)\n" +
           unnamed},
      {"a crash after a clean run", repo::TestOutput::cargo, passing, crash, false, false, {},
       "broken by the change: tests::area_of_a_rectangle, src/lib.rs - area (line 3)"},
      {"go: the same failures", repo::TestOutput::go, go_failing, go_failing, false, true,
       {"example.com/geo.TestArea", "example.com/geo.TestShapes",
        "example.com/geo.TestShapes/square", "example.com/geo.TestShapes/line",
        "example.com/geo/square.TestArea"},
       old + "\nstill failing from before: example.com/geo.TestArea, example.com/geo.TestShapes, "
             "example.com/geo.TestShapes/square, example.com/geo.TestShapes/line, "
             "example.com/geo/square.TestArea"},
      // TestArea failed before in the one package, not in the other.
      {"go: a test of the same name in another package", repo::TestOutput::go, go_one, go_failing,
       false, false, {},
       "broken by the change: example.com/geo.TestShapes, example.com/geo.TestShapes/square, "
       "example.com/geo.TestShapes/line, example.com/geo/square.TestArea\n"
       "still failing from before: example.com/geo.TestArea"},
      {"go: the same panic", repo::TestOutput::go, go_panic, go_panic, false, true,
       {"example.com/geo.TestArea", "example.com/geo.TestShapes",
        "example.com/geo.TestShapes/square", "example.com/geo.TestShapes/line",
        "example.com/geo/square.TestArea"},
       old + "\nstill failing from before: example.com/geo.TestArea, example.com/geo.TestShapes, "
             "example.com/geo.TestShapes/square, example.com/geo.TestShapes/line, "
             "example.com/geo/square.TestArea"},
      {"go: the same early exit", repo::TestOutput::go, go_exit, go_exit, false, false, {},
       "still failing from before: example.com/geo.TestArea, example.com/geo.TestShapes, "
       "example.com/geo.TestShapes/square, example.com/geo.TestShapes/line, "
       "example.com/geo/square.TestArea\n" +
           unnamed},
      {"no baseline", repo::TestOutput::cargo, cargo_failing({"tests::other"}),
       cargo_failing({"tests::area"}), false, false, {}, "", Baseline::none},
      {"a baseline without the tier", repo::TestOutput::cargo, cargo_failing({"tests::area"}),
       cargo_failing({"tests::area"}), false, false, {}, "", Baseline::without_the_tier},
  };

  TempDir ws;
  TempDir bin;
  const std::string tool = write_script(bin, "test-tool",
                                        "cat \"$1/out\"\ncat \"$1/err\" >&2\n"
                                        "exit \"$(cat \"$1/code\")\"\n")
                               .string();
  auto give = [&bin](const TierRun& r) {
    bin.write("run/out", r.out);
    bin.write("run/err", r.err);
    bin.write("run/code", std::to_string(r.code));
  };
  for (const Case& c : cases) {
    repo::LadderTier t = fake_tier(3, "test", tool, {(bin.path() / "run").string()});
    t.required = true;
    t.test_output = c.kind;
    const FakeLanguage lang({t}, {"rs"});
    Vurori v = vurori_for(ws.path());
    give(c.before);
    if (c.baseline == Baseline::captured) {
      capture_baseline(v, lang);
      ASSERT_TRUE(v.baseline.has_value());
      EXPECT_EQ(v.baseline->tier_failures.contains(3), c.before.code != 0) << c.name;
    } else if (c.baseline == Baseline::without_the_tier) {
      v.baseline.emplace();
      v.baseline->tier_passed[2] = false;
      v.baseline->tier_failures[2] = parse_test_failures(repo::TestOutput::cargo, c.before.out, c.before.err);
    }
    give(c.now);
    const VerdictTier got = judge_verifier_run(v, t, {});
    EXPECT_EQ(got.passed, c.passed) << c.name;
    EXPECT_EQ(got.preexisting, c.preexisting) << c.name;
    EXPECT_FALSE(got.skipped) << c.name;
    EXPECT_EQ(got.failing_before, c.failing_before) << c.name;
    EXPECT_EQ(got.detail, c.said.empty() ? shown(c.now) : c.said + "\n\n" + shown(c.now))
        << c.name;
  }
}

}  // namespace
}  // namespace vireton::tools
