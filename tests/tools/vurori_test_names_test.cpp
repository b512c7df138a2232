// The cargo and go test tiers read test by test: every test a run reports
// with how it ended, its build errors and crashed runs, from real output of
// the installed toolchains kept under test_runs/.

#include "vireton/tools/vurori/test_names.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;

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

// test_runs/{name}.stdout and .stderr: the crates' and the modules' tests
// as cargo 1.95 and go 1.19 printed them with the tier's own arguments
// (cargo-failing-pretty: an older capture, its target folder outside the
// crate).
Captured captured(const std::string& name) {
  const stdfs::path dir = stdfs::path(::vireton::testing::source_dir()) / "tests/tools/test_runs";
  return {saved_text(dir / (name + ".stdout")), saved_text(dir / (name + ".stderr"))};
}

using O = TestOutcome;

// What a parse found, in a form whose differences read well: each test's
// outcome by name, then the errors and the crashed runs.
struct ParsedRun {
  std::map<std::string, std::string> tests;
  std::set<std::string> errors;
  std::set<std::string> crashed;

  bool operator==(const ParsedRun&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ParsedRun& r) {
  os << "{";
  for (const auto& [id, outcome] : r.tests) os << "\n  " << id << " = " << outcome;
  for (const std::string& e : r.errors) os << "\n  error: " << e;
  for (const std::string& c : r.crashed) os << "\n  crashed: " << c;
  return os << "}";
}

ParsedRun parsed_run(const TestOutcomes& outcomes) {
  EXPECT_EQ(outcomes.exit_status, 0);
  ParsedRun r;
  for (const auto& [id, outcome] : outcomes.tests) {
    r.tests.emplace(id, std::string(test_outcome_name(outcome)));
  }
  r.errors = outcomes.collection_errors;
  r.crashed = outcomes.crashed;
  return r;
}

// A reading of cargo's or go's output, which always names its tests.
ParsedRun parsed_run(const std::optional<TestOutcomes>& outcomes) {
  EXPECT_TRUE(outcomes.has_value());
  return outcomes ? parsed_run(*outcomes) : ParsedRun{};
}

ParsedRun expected_run(const std::map<std::string, O>& tests, std::set<std::string> errors = {},
                       std::set<std::string> crashed = {}) {
  ParsedRun r;
  for (const auto& [id, outcome] : tests) {
    r.tests.emplace(id, std::string(test_outcome_name(outcome)));
  }
  r.errors = std::move(errors);
  r.crashed = std::move(crashed);
  return r;
}

// The geo crate of the captures: its library's unit tests, its integration
// test tests/square.rs and its doctests, two of them on `area`.
const std::string kLib = "geo src/lib.rs::tests::";
const std::string kSquare = "square tests/square.rs::";
const std::string kDoc = "geo doctests::src/lib.rs - ";

std::map<std::string, O> geo_tests(O area, O square_area, O doc_area) {
  return {{kLib + "area_of_a_rectangle", area},
          {kLib + "perimeter_of_a_rectangle", O::passed},
          {kLib + "slow", O::skipped},
          {kSquare + "square_area", square_area},
          {kSquare + "square_perimeter", O::passed},
          {kDoc + "area", doc_area},
          {kDoc + "area (2)", doc_area},
          {kDoc + "perimeter", O::passed}};
}

// The runs of the geo crate, a workspace and a Go module, as the tiers run
// them (`cargo test --no-fail-fast --config term.quiet=false --config
// term.verbose=false`, `go test -json ./...`), captured from cargo 1.95 and
// go 1.19.
TEST(TestOutcomesRead, EveryTestOfARealRunByItsFullId) {
  std::map<std::string, O> geo_failing = geo_tests(O::failed, O::failed, O::failed);
  std::map<std::string, O> aborted = geo_tests(O::passed, O::passed, O::passed);
  aborted.erase(kSquare + "square_area");
  aborted.erase(kSquare + "square_perimeter");
  std::map<std::string, O> exited_at_zero = geo_tests(O::passed, O::passed, O::passed);
  exited_at_zero.erase(kLib + "perimeter_of_a_rectangle");  // it never finished
  std::map<std::string, O> exited_at_one = geo_tests(O::passed, O::passed, O::passed);
  exited_at_one.erase(kSquare + "square_area");
  std::map<std::string, O> nested = geo_failing;
  nested[kLib + "shows_a_run"] = O::failed;
  std::map<std::string, O> printed = geo_failing;
  printed[kLib + "liar"] = O::passed;
  printed[kLib + "noisy"] = O::failed;
  // What the liar wrote past the capture names tests of its own target.
  printed["geo src/lib.rs::square_area"] = O::passed;
  printed["geo src/lib.rs::src/lib.rs - area (line 3)"] = O::passed;

  const std::string go = "example.com/geo.";
  const std::map<std::string, O> go_passing = {
      {go + "TestArea", O::passed},         {go + "TestPerimeter", O::passed},
      {go + "TestShapes", O::passed},       {go + "TestShapes/square", O::passed},
      {go + "TestShapes/line", O::passed},  {go + "TestSkipped", O::skipped},
      {"example.com/geo/square.TestArea", O::passed}};
  std::map<std::string, O> go_failing = go_passing;
  go_failing[go + "TestArea"] = O::failed;
  go_failing[go + "TestShapes"] = O::failed;
  go_failing[go + "TestShapes/line"] = O::failed;
  std::map<std::string, O> go_panic = go_failing;
  // TestPanics panicked beside TestBeside and TestBesideToo, which never
  // ended; TestPanicsFirst panicked before TestAfter could run.
  go_panic[go + "TestPanics"] = O::failed;
  go_panic["example.com/geo/square.TestFirst"] = O::passed;
  go_panic["example.com/geo/square.TestPanicsFirst"] = O::failed;
  std::map<std::string, O> go_printed = go_failing;
  // TestFake printed "--- PASS: TestArea", "--- FAIL: TestOld", and
  // "=== RUN" and "--- PASS" for TestGhost: go 1.19 takes each for a report
  // of the package. The pass does not stand against TestArea's failure.
  go_printed[go + "TestFake"] = O::passed;
  go_printed[go + "TestOld"] = O::failed;
  go_printed[go + "TestGhost"] = O::passed;

  struct Case {
    std::string run;
    ParsedRun expected;
  };
  const std::vector<Case> cases = {
      {"cargo-passing", expected_run(geo_tests(O::passed, O::passed, O::passed))},
      {"cargo-failing-targets", expected_run(geo_failing)},
      // Captured with the target folder outside the crate, one doctest.
      {"cargo-failing-pretty", expected_run({{kLib + "area_of_a_rectangle", O::failed},
                                             {kLib + "perimeter_of_a_rectangle", O::passed},
                                             {kLib + "slow", O::skipped},
                                             {kSquare + "square_area", O::failed},
                                             {kSquare + "square_perimeter", O::passed},
                                             {kDoc + "area", O::failed}})},
      // Crates a and b each have tests::it_works and tests/it.rs; b has a
      // binary of its own name too.
      {"cargo-workspace", expected_run({{"a src/lib.rs::tests::it_works", O::failed},
                                        {"b src/lib.rs::tests::it_works", O::passed},
                                        {"b src/main.rs::tests::it_works", O::passed},
                                        {"it tests/it.rs::it", O::passed},
                                        {"it tests/it.rs (2)::it", O::passed},
                                        {"a doctests::a/src/lib.rs - add", O::failed},
                                        {"b doctests::b/src/lib.rs - add", O::passed}})},
      // `[lib] test = false` and no other tests: "running 0 tests".
      {"cargo-lib-test-false", expected_run({})},
      {"cargo-compile-error",
       expected_run({}, {"tests/square.rs: error[E0308]: mismatched types"})},
      {"cargo-abort", expected_run(aborted, {}, {"square tests/square.rs"})},
      {"cargo-exit-zero", expected_run(exited_at_zero, {}, {"geo src/lib.rs"})},
      {"cargo-exit-one", expected_run(exited_at_one, {}, {"square tests/square.rs"})},
      // A failing test printed a run of libtest of its own, shown under
      // its failure.
      {"cargo-nested-output", expected_run(nested)},
      // A test wrote a summary, a new run and results past the capture;
      // another printed a run and failed.
      {"cargo-printed-lines", expected_run(printed, {}, {"geo src/lib.rs"})},
      // should_panic, an ignore with its reason, a name that is not ASCII,
      // doctests of the module, no_run, compile_fail (a run of its own
      // after the merged doctests) and ignore.
      {"cargo-forms", expected_run({{kLib + "area_of_a_rectangle", O::passed},
                                    {kLib + "perimeter_of_a_rectangle", O::passed},
                                    {kLib + "slow", O::skipped},
                                    {kLib + "networked", O::skipped},
                                    {kLib + "panics", O::passed},
                                    {kLib + "fl\u00e4che", O::passed},
                                    {kSquare + "square_area", O::passed},
                                    {kSquare + "square_perimeter", O::passed},
                                    {"geo doctests::src/lib.rs -", O::passed},
                                    {kDoc + "area", O::passed},
                                    {kDoc + "area (2)", O::passed},
                                    {kDoc + "area (3)", O::skipped},
                                    {kDoc + "area (4)", O::passed},
                                    {kDoc + "area - compile", O::passed},
                                    {kDoc + "area - compile fail", O::passed},
                                    {kDoc + "perimeter", O::passed}})},
      // tests/plain.rs, `harness = false`, prints a line of its own.
      {"cargo-harness-false", expected_run(geo_tests(O::passed, O::passed, O::passed))},
      // ... prints nothing: whose run is whose among the lib, plain and
      // square cannot be told.
      {"cargo-harness-false-silent",
       expected_run({{kDoc + "area", O::passed},
                     {kDoc + "area (2)", O::passed},
                     {kDoc + "perimeter", O::passed}},
                    {}, {"geo src/lib.rs", "plain tests/plain.rs", "square tests/square.rs"})},
      // example.com/geo/slow has only a `//go:build slow` test file,
      // example.com/geo/nums none.
      {"go-json-passing", expected_run(go_passing)},
      {"go-json-failing", expected_run(go_failing)},
      {"go-json-panic", expected_run(go_panic, {}, {"example.com/geo", "example.com/geo/square"})},
      {"go-json-printed-lines", expected_run(go_printed)},
      // A compile error in one package, a vet finding in the other.
      {"go-json-build-error",
       expected_run({},
                    {"square/square_test.go: invalid operation: Area(3) != \"nine\" (mismatched "
                     "types int and untyped string)",
                     "vet_test.go: fmt.Printf format %d has arg \"x\" of wrong type string"})},
      // TestExits calls os.Exit(1); square's TestMain exits 3 once its
      // tests passed.
      {"go-json-exit", expected_run({{"example.com/geo/square.TestArea", O::passed}}, {},
                                    {"example.com/geo", "example.com/geo/square"})},
      // example.com/g/broken has no test files and does not build: go 1.19
      // gives it no record, only its errors on standard error.
      {"go-json-untested-build-error", expected_run({{"example.com/g.TestArea", O::failed}},
                                                    {"broken/b.go: undefined: undefinedThing"})},
      // Packages that did not load, the errors indented under them.
      {"go-json-import-cycle",
       expected_run({}, {"package example.com/g imports example.com/g/a imports example.com/g: "
                         "import cycle not allowed"})},
      {"go-json-internal",
       expected_run({}, {"z/z.go: use of internal package example.com/g/x/internal/y not "
                         "allowed"})},
      // cgo's C compiler warns of the package that built, and the other
      // package's test does not build: only the latter's error is one.
      {"go-json-cgo-warning",
       expected_run({{"example.com/cg.TestOne", O::passed}},
                    {"broken/broken_test.go: cannot use \"s\" (untyped string constant) as int "
                     "value in variable declaration"})},
  };
  for (const Case& c : cases) {
    const Captured run = captured(c.run);
    const repo::TestOutput kind =
        c.run.starts_with("go") ? repo::TestOutput::go : repo::TestOutput::cargo;
    EXPECT_EQ(parsed_run(parse_test_outcomes(kind, run.out, run.err)), c.expected) << c.run;
  }
}

// libtest's first and last lines of a run, and cargo's status lines.
std::string cargo_run(std::size_t announced, const std::string& results, bool ok) {
  return fmt::format("\nrunning {} tests\n{}\ntest result: {}. 0 passed; 0 failed; 0 ignored; 0 "
                     "measured; 0 filtered out; finished in 0.00s\n\n",
                     announced, results, ok ? "ok" : "FAILED");
}
const std::string kRunsLib =
    "     Running unittests src/lib.rs (target/debug/deps/geo-95acdaeb2d7fee5b)\n";
const std::string kRunsSquare =
    "     Running tests/square.rs (target/debug/deps/square-77c7e69ce1878303)\n";
const std::string kLibFailed = "error: test failed, to rerun pass `--lib`\n";

// One record of `go test -json` of the package ex.com/p; `output` is
// written as it stands in JSON.
std::string go_record(const std::string& action, const std::string& test,
                      const std::string& output = "") {
  std::string r = R"({"Action":")" + action + R"(","Package":"ex.com/p")";
  if (!test.empty()) r += R"(,"Test":")" + test + "\"";
  if (!output.empty()) r += R"(,"Output":")" + output + "\"";
  return r + "}\n";
}

TEST(TestOutcomesRead, WhatATestPrintsStaysWithinItsOwnTargetOrPackage) {
  const std::string fails_a =
      "\nfailures:\n\n---- tests::a stdout ----\nno\n\n\nfailures:\n    tests::a\n";
  const std::string square_ok = cargo_run(1, "test square_area ... ok\n", true);
  const std::string go_ran = go_record("run", "TestA");
  // The binary's own closing line, then the package's result.
  const std::string go_closed = go_record("output", "", "FAIL\\n") + go_record("fail", "");
  constexpr repo::TestOutput cargo = repo::TestOutput::cargo;
  constexpr repo::TestOutput go = repo::TestOutput::go;
  struct Case {
    std::string name;
    repo::TestOutput kind;
    std::string out;
    std::string err;
    ParsedRun expected;
  };
  const std::vector<Case> cases = {
      // Another test of the lib wrote past the capture once tests::a had
      // failed.
      {"a line for a test that failed", cargo,
       cargo_run(2, "test tests::a ... FAILED\ntest tests::a ... ok\ntest tests::b ... ok\n" +
                        fails_a,
                 false) +
           square_ok,
       kRunsLib + kLibFailed + kRunsSquare,
       expected_run({{kLib + "a", O::failed}, {kLib + "b", O::passed},
                     {kSquare + "square_area", O::passed}})},
      // More results than the run announced: the target's record is not
      // its tests' own.
      {"a line for a test that does not exist", cargo,
       cargo_run(1, "test tests::gone ... ok\ntest tests::b ... ok\n", true) + square_ok,
       kRunsLib + kRunsSquare,
       expected_run({{kLib + "gone", O::passed}, {kLib + "b", O::passed},
                     {kSquare + "square_area", O::passed}},
                    {}, {"geo src/lib.rs"})},
      // A summary and a new run written by a test of the lib: its results
      // after them are still the lib's, square's are square's.
      {"a run a test wrote inside its own", cargo,
       cargo_run(2,
                 "test tests::a ... ok\n\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 "
                 "measured; 0 filtered out; finished in 0.00s\n\n\nrunning 1 test\n"
                 "test square_area ... ok\ntest tests::a ... FAILED\n" + fails_a,
                 false) +
           cargo_run(1, "test square_area ... FAILED\n\nfailures:\n    square_area\n", false),
       kRunsLib + kLibFailed + kRunsSquare + "error: test failed, to rerun pass `--test square`\n",
       expected_run({{kLib + "a", O::failed}, {"geo src/lib.rs::square_area", O::passed},
                     {kSquare + "square_area", O::failed}},
                    {}, {"geo src/lib.rs"})},
      // A status line a test wrote on standard error: which run is whose
      // cannot be told, and nothing is taken for another target's.
      {"a status line a test wrote", cargo,
       cargo_run(1, "test tests::a ... ok\n", true) + square_ok,
       kRunsLib + "     Running tests/fake.rs (target/debug/deps/fake-0123456789abcdef)\n" +
           kRunsSquare,
       expected_run({}, {}, {"geo src/lib.rs", "fake tests/fake.rs", "square tests/square.rs"})},
      {"bytes that are not UTF-8", cargo,
       cargo_run(1, "test tests::caf\xE9 ... ok\n", true),
       "     Running tests/bad\xFF.rs (target/debug/deps/bad-0123456789abcdef)\n",
       expected_run({{"bad tests/bad\\xFF.rs::tests::caf\\xE9", O::passed}})},
      // TestB printed a pass for TestA after TestA had failed.
      {"a report printed for a test that failed", go,
       go_ran + go_record("fail", "TestA") + go_record("run", "TestB") +
           go_record("output", "TestA", "--- PASS: TestA (0.00s)\\n") + go_record("pass", "TestA") +
           go_record("pass", "TestB") + go_closed,
       "", expected_run({{"ex.com/p.TestA", O::failed}, {"ex.com/p.TestB", O::passed}})},
      // The go command frames what a test prints as the test's output; only
      // its own lines stand outside a record.
      {"a build failure a test printed", go,
       go_ran + go_record("output", "TestA", "FAIL\\tex.com/q [build failed]\\n") +
           go_record("fail", "TestA") + go_closed,
       "", expected_run({{"ex.com/p.TestA", O::failed}})},
      // A test whose report was lost in what it printed on the same line
      // has no outcome, and a package that failed with it crashed.
      {"a report run into a test's output, the package passing", go,
       go_ran + go_record("output", "TestA", "no newline--- PASS: TestA (0.00s)\\n") +
           go_record("pass", ""),
       "", expected_run({})},
      {"... the package failing", go,
       go_ran + go_record("output", "TestA", "no newline--- FAIL: TestA (0.00s)\\n") +
           go_record("run", "TestB") + go_record("fail", "TestB") + go_closed,
       "", expected_run({{"ex.com/p.TestB", O::failed}}, {}, {"ex.com/p"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed_run(parse_test_outcomes(c.kind, c.out, c.err)), c.expected) << c.name;
  }
}

TEST(TestOutcomesRead, RunsThatEndedOtherwiseThanByTheirTests) {
  constexpr repo::TestOutput cargo = repo::TestOutput::cargo;
  constexpr repo::TestOutput go = repo::TestOutput::go;
  const std::string go_pass_a = go_record("run", "TestA") + go_record("pass", "TestA");
  struct Case {
    std::string name;
    repo::TestOutput kind;
    std::string out;
    std::string err;
    ParsedRun expected;
  };
  const std::vector<Case> cases = {
      // Doctests that read the same without their line are numbered in
      // line order, whatever order they finished in.
      {"two doctests of one item", cargo,
       cargo_run(2,
                 "test src/lib.rs - area (line 9) ... FAILED\n"
                 "test src/lib.rs - area (line 3) ... ok\n"
                 "\nfailures:\n\n---- src/lib.rs - area (line 9) stdout ----\nno\n\n\n"
                 "failures:\n    src/lib.rs - area (line 9)\n",
                 false),
       "   Doc-tests geo\nerror: doctest failed, to rerun pass `--doc`\n",
       expected_run({{kDoc + "area", O::passed}, {kDoc + "area (2)", O::failed}})},
      {"a test binary that could not be started", cargo, "",
       kRunsLib + kLibFailed +
           "\nCaused by:\n  could not execute process `target/debug/deps/geo-95acdaeb2d7fee5b` "
           "(never executed)\n",
       expected_run({}, {}, {"geo src/lib.rs"})},
      {"cargo could not start the build", cargo, "",
       "error: failed to load manifest for workspace member `/w/x`\n\nCaused by:\n  nope\n",
       expected_run({}, {"error: failed to load manifest for workspace member `/w/x`"})},
      // The go command was stopped in the middle of a record.
      {"go output cut off", go, go_pass_a + R"({"Action":"run","Package":"ex.com/p","Te)", "",
       expected_run({{"ex.com/p.TestA", O::passed}}, {}, {"ex.com/p"})},
      {"a package that could not be set up", go, "FAIL\tex.com/p [setup failed]\n",
       "# ex.com/p\np.go:3:8: package ex.com/q is not in GOROOT\n",
       expected_run({}, {"p.go: package ex.com/q is not in GOROOT"})},
      {"a package that did not build, saying nothing", go, "FAIL\tex.com/p [build failed]\n", "",
       expected_run({}, {"ex.com/p: build failed"})},
      {"the go command's own error", go, "",
       "go: cannot find main module, but found .git/config in /w\n",
       expected_run({}, {"go: cannot find main module, but found .git/config in /w"})},
      {"no packages", go, "", "go: warning: \"./...\" matched no packages\n", expected_run({})},
      // Which modules a run fetches depends on what an earlier one left.
      {"modules fetched for a run", go, go_pass_a + go_record("pass", ""),
       "go: downloading example.com/x v1.0.0\ngo: extracting example.com/x v1.0.0\n",
       expected_run({{"ex.com/p.TestA", O::passed}})},
      {"an error naming a file that is not UTF-8", go, "FAIL\tex.com/p [build failed]\n",
       "# ex.com/p\n./caf\xE9.go:1:1: expected 'package', found 'EOF'\n",
       expected_run({}, {"caf\\xE9.go: expected 'package', found 'EOF'"})},
      // The binary printed PASS, then TestMain exited 1.
      {"a package failing with every test passed", go,
       go_pass_a + go_record("output", "", "PASS\\n") + go_record("fail", ""), "",
       expected_run({{"ex.com/p.TestA", O::passed}}, {}, {"ex.com/p"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed_run(parse_test_outcomes(c.kind, c.out, c.err)), c.expected) << c.name;
  }
  EXPECT_EQ(parse_test_outcomes(repo::TestOutput::none,
                                cargo_run(1, "test tests::a ... ok\n", true), kRunsLib),
            std::nullopt)
      << "not a test tier";
}

// The captured runs read as they would arrive, in pieces of any size: the
// same tests and the same text as read whole.
TEST(TestOutcomesRead, ARunReadAsItArrivesReadsAsAWholeOne) {
  for (const std::string name :
       {"cargo-passing", "cargo-failing-targets", "cargo-workspace", "cargo-printed-lines",
        "cargo-nested-output", "cargo-forms", "cargo-harness-false", "go-json-failing",
        "go-json-panic", "go-json-printed-lines", "go-json-untested-build-error"}) {
    const Captured run = captured(name);
    const repo::TestOutput kind =
        name.starts_with("go") ? repo::TestOutput::go : repo::TestOutput::cargo;
    const ParsedRun whole = parsed_run(parse_test_outcomes(kind, run.out, run.err));
    std::string shown;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      const std::unique_ptr<TestOutputReader> reader = test_output_reader(kind);
      for (std::size_t at = 0; at < run.out.size(); at += piece) {
        reader->take(std::string_view(run.out).substr(at, piece));
      }
      reader->finish();
      EXPECT_FALSE(reader->cut_off());
      EXPECT_EQ(parsed_run(reader->outcomes(run.err)), whole) << name << " in pieces of " << piece;
      if (shown.empty()) shown = reader->shown();
      EXPECT_EQ(reader->shown(), shown) << name << " in pieces of " << piece;
    }
    if (kind == repo::TestOutput::go) {
      EXPECT_EQ(shown, go_test_text(run.out));
    }
  }
}

// cargo's standard output read as it arrives keeps only the lines that
// tell; on any output, it reads as the whole of it does. The outputs are
// made of libtest's lines and of text that resembles them: lists of
// failures whole and broken, blank and empty lines, lines a test printed.
TEST(TestOutcomesRead, CargoReadAsItArrivesAgreesWithTheWholeOutput) {
  const std::string ok =
      "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
      "0.00s";
  const std::string failed =
      "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
      "finished in 0.00s";
  const std::vector<std::vector<std::string>> phrases = {
      {"", "running 2 tests"},
      {"running 1 test"},
      {"test tests::a ... ok"},
      {"test tests::a ... FAILED"},
      {"test tests::b ... FAILED"},
      {"test tests::b ... ignored"},
      {"test src/lib.rs - area (line 3) ... ok"},
      {ok},
      {failed},
      {"", "failures:", "", "---- tests::a stdout ----", "printed by a test", ""},
      {"", "failures:", "    tests::a", ""},
      {"failures:", "    tests::a", "    tests::b", ""},
      {"failures:", "    tests::b"},
      {"failures:", "    tests::a", "", ""},
      {"failures:", "", "    tests::a"},
      {"", ""},
      {""},
      {"  "},
      {"    "},
      {"    tests::a"},
      {"printed by a test"},
      {"test tests::caf\xE9 ... FAILED", "failures:", "    tests::caf\xE9"},
      {"\xff"},
      {"all doctests ran in 0.01s; merged doctests compilation took 0.01s"},
  };
  const std::string err =
      "     Running unittests src/lib.rs (target/debug/deps/geo-95acdaeb2d7fee5b)\n"
      "error: test failed, to rerun pass `--lib`\n"
      "     Running tests/square.rs (target/debug/deps/square-77c7e69ce1878303)\n"
      "   Doc-tests geo\n";
  std::mt19937 random(20261217);
  int differed = 0;
  int with_tests = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string out;
    const int count = static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) {
      for (const std::string& line : phrases[random() % phrases.size()]) out += line + "\n";
    }
    const ParsedRun whole = parsed_run(parse_cargo_test_outcomes_whole(out, err));
    const ParsedRun read = parsed_run(parse_cargo_test_outcomes(out, err));
    with_tests += whole.tests.empty() ? 0 : 1;
    if (read != whole && ++differed <= 3) {
      ADD_FAILURE() << "read as it arrives:" << read << "\nwhole:" << whole << "\n" << out;
    }
  }
  EXPECT_EQ(differed, 0);
  EXPECT_GT(with_tests, 200);
}

// 200 passing tests that log a lot and one that fails: each test's outcome
// is kept, and of the text only its start and its end, which shows the
// failure.
TEST(TestOutcomesRead, ChattyGoTestsCostOnlyTheirOutcomes) {
  const std::string logged(300, 'x');
  const std::unique_ptr<TestOutputReader> reader = test_output_reader(repo::TestOutput::go);
  std::map<std::string, O> expected;
  for (int t = 0; t < 200; ++t) {
    const std::string test = fmt::format("TestChatty/{}", t);
    std::string records = go_record("run", test);
    for (int i = 0; i < 100; ++i) {
      records += go_record("output", test, "    chat_test.go:15: " + logged + "\\n");
    }
    reader->take(records + go_record("pass", test));
    expected["ex.com/p." + test] = O::passed;
  }
  reader->take(go_record("run", "TestLast") + go_record("output", "TestLast", "last words\\n") +
               go_record("fail", "TestLast") + go_record("output", "", "FAIL\\n") +
               go_record("fail", ""));
  expected["ex.com/p.TestLast"] = O::failed;
  reader->finish();
  EXPECT_FALSE(reader->cut_off());
  EXPECT_EQ(parsed_run(reader->outcomes("")), expected_run(expected));
  const std::string shown = reader->shown();
  EXPECT_LT(shown.size(), kExcerptHead + kExcerptTail + 100);
  EXPECT_NE(shown.find("bytes left out]\n"), std::string::npos);
  EXPECT_TRUE(shown.ends_with("last words\nFAIL\n")) << shown.substr(shown.size() - 200);
}

// A line past a megabyte, which no record or libtest line is, is text a
// test printed: the run reads on past it, and only its start is shown.
TEST(TestOutcomesRead, ALineOfAnyLengthIsTextATestPrinted) {
  const std::string long_line(3 << 20, 'x');
  struct Case {
    repo::TestOutput kind;
    std::string out;
    std::string err;
    ParsedRun expected;
  };
  const std::vector<Case> cases = {
      {repo::TestOutput::cargo,
       cargo_run(2, "test tests::a ... ok\n" + long_line + "\ntest tests::b ... ok\n", true),
       kRunsLib, expected_run({{kLib + "a", O::passed}, {kLib + "b", O::passed}})},
      {repo::TestOutput::go,
       go_record("run", "TestA") + long_line + "\n" + go_record("pass", "TestA") +
           go_record("pass", ""),
       "", expected_run({{"ex.com/p.TestA", O::passed}})},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<TestOutputReader> reader = test_output_reader(c.kind);
    for (std::size_t at = 0; at < c.out.size(); at += 65536) {
      reader->take(std::string_view(c.out).substr(at, 65536));
    }
    reader->finish();
    EXPECT_FALSE(reader->cut_off());
    EXPECT_EQ(parsed_run(reader->outcomes(c.err)), c.expected);
    EXPECT_LT(reader->shown().size(), kExcerptHead + kExcerptTail + 100);
  }
}

TEST(TestOutcomesRead, GoRecordsAreShownAsTheTextTheyHold) {
  const Captured failing = captured("go-json-failing");
  const std::string text = go_test_text(failing.out);
  EXPECT_NE(text.find("    geo_test.go:7: Area(2, 3) = 5, want 6\n--- FAIL: TestArea (0.00s)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("FAIL\texample.com/geo\t"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Action\""), std::string::npos) << text;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Action":"run","Package":"p","Test":"TestA"})"
       "\n"
       R"({"Action":"output","Package":"p","Test":"TestA","Output":"=== RUN   TestA\n"})"
       "\n"
       R"({"Action":"output","Package":"p","Test":"TestA","Output":"no end"})"
       "\n"
       R"({"Action":"output","Package":"p","Output":"\tmore\n"})"
       "\n",
       "=== RUN   TestA\nno end\tmore\n"},
      // The go command's lines outside the records, and a record cut off.
      {"FAIL\tex.com/p [build failed]\n{\"Action\":\"out",
       "FAIL\tex.com/p [build failed]\n{\"Action\":\"out\n"},
      {"", ""},
  };
  for (const auto& [out, shown] : cases) EXPECT_EQ(go_test_text(out), shown) << out;
}

}  // namespace
}  // namespace vireton::tools

namespace vireton::tools {
namespace {

// node's test runner under `npm test` (a lint script first) as node 18 and
// node 20 print it, in /tmp/geo: each test and subtest by name, a "#" in
// one escaped, two tests of one name told apart in order, a file whose
// run exited (crash.test.js) named as crashed, a file without tests
// (empty.test.js) nothing, and what a test prints ("# ok 9 - printed")
// no test.
TEST(NodeTestOutcomes, EveryTestOfARealRunByName) {
  const ParsedRun expected = expected_run({{"area", O::failed},
                                           {"perimeter", O::passed},
                                           {"shapes", O::failed},
                                           {"shapes > square", O::passed},
                                           {"shapes > rect \\# 1", O::failed},
                                           {"skipped", O::skipped},
                                           {"todo", O::xfailed},
                                           {"area (2)", O::passed},
                                           {"area > is a product", O::passed}},
                                          {}, {"test/crash.test.js"});
  for (const std::string name : {"node18-mixed", "node20-mixed"}) {
    const Captured run = captured(name);
    EXPECT_EQ(parsed_run(parse_node_test_outcomes(run.out, "/tmp/geo")), expected) << name;
    // Read as it arrives, in pieces of any size, the same.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{13}}) {
      const std::unique_ptr<TestOutputReader> reader =
          test_output_reader(repo::TestOutput::node, "/tmp/geo");
      for (std::size_t at = 0; at < run.out.size(); at += piece) {
        reader->take(std::string_view(run.out).substr(at, piece));
      }
      reader->finish();
      EXPECT_EQ(parsed_run(reader->outcomes("")), expected) << name << " in pieces of " << piece;
      EXPECT_EQ(reader->shown(), run.out) << name;
    }
  }
}

// A run that never printed its summary was ended; a script that runs no
// node test runner names no test, and what it printed is kept whole for
// the tier to read as it reads any other.
TEST(NodeTestOutcomes, ARunCutShortOrNoneAtAll) {
  const Captured run = captured("node20-mixed");
  const std::string cut = run.out.substr(0, run.out.find("# Subtest: skipped"));
  const std::optional<TestOutcomes> ended = parse_node_test_outcomes(cut, "/tmp/geo");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->crashed, std::set<std::string>{"node --test"});
  EXPECT_EQ(ended->tests.at("perimeter"), O::passed);

  const std::string lint = "src/a.js:1:1: error no-undef\nnot ok 1 - a\n";
  EXPECT_EQ(parse_node_test_outcomes(lint), std::nullopt);
  const std::unique_ptr<TestOutputReader> reader = test_output_reader(repo::TestOutput::node);
  reader->take(lint);
  reader->finish();
  EXPECT_EQ(reader->outcomes(""), std::nullopt);
  EXPECT_EQ(reader->shown(), lint);
}

// What cargo's tests write to standard error costs nothing kept: only its
// build output and what it says of its targets are, the rest shown as an
// excerpt; go's standard error is the go command's own, all kept.
TEST(TestErrorReader, KeepsWhatTheReadingNeeds) {
  const std::string status =
      "   Compiling geo v0.1.0 (/w)\nerror: x\n     Running unittests src/lib.rs "
      "(target/debug/deps/geo-95acdaeb2d7fee5b)\n";
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += "a test wrote this to standard error\n";
  const std::string failed = "error: test failed, to rerun pass `--lib`\n";
  TestErrorReader cargo(repo::TestOutput::cargo);
  cargo.take(status);
  cargo.take(noise);
  cargo.take(failed);
  cargo.finish();
  EXPECT_FALSE(cargo.cut_off());
  EXPECT_EQ(cargo.kept(), status + failed);
  EXPECT_LT(cargo.shown().size(), std::size_t{12000});

  TestErrorReader go(repo::TestOutput::go);
  go.take(noise);
  go.finish();
  EXPECT_EQ(go.kept(), noise);
}

}  // namespace
}  // namespace vireton::tools
