// The judgement of a test run after a change against the run before it,
// test by test.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {

// Feeds hand-built runs to judge_test_outcomes, with no runner started, and compares each
// judgement with an expected one. Helpers build a run and wrap it to add tests left unfinished,
// names declared in a crashed run, or a stop. Judged builds the expectation in the same style, one
// field at a time from an empty judgement. One table holds these cases and one loop judges them;
// the later tests check test ownership, whether anything passed, and the wording of outcomes and
// lists. PrintTo sits outside the unnamed namespace so that GoogleTest finds it by
// argument-dependent lookup and prints mismatches field by field.
void PrintTo(const TestJudgement& j, std::ostream* os) {
  *os << fmt::format(
      "{{broken [{}], not_run [{}], failing_before [{}], not_reached_before [{}], "
      "exit_broken {}, exit_as_before {}, stopped {}, stopped_as_before {}}}",
      fmt::join(j.broken, ", "), fmt::join(j.not_run, ", "), fmt::join(j.failing_before, ", "),
      fmt::join(j.not_reached_before, ", "),
      j.exit_broken ? std::to_string(*j.exit_broken) : "none", j.exit_as_before,
      j.stopped.value_or("none"), j.stopped_as_before.value_or("none"));
}

namespace {

using O = TestOutcome;

// This test and the next share a file, so a collection error on "tests/test_geometry.py" stands
// for both of them, while kUnrelated stays outside it.
constexpr const char* kArea = "tests/test_geometry.py::test_area";
constexpr const char* kPerimeter = "tests/test_geometry.py::test_perimeter";
constexpr const char* kUnrelated = "tests/test_shapes.py::test_circle";

// The exit status is not derived from the outcomes: a case with a failing test must pass 1 (or the
// runner's own failing status) itself, or it describes a run that failed a test and still ended
// with 0. The status comes before the two sets, so a case that only wants a collection error or a
// crash still has to spell it out.
TestOutcomes run(std::map<std::string, TestOutcome> tests, std::int32_t exit_status = 0,
                 std::set<std::string> collection_errors = {}, std::set<std::string> crashed = {}) {
  // Designated initializers must follow the order in which TestOutcomes declares its fields, which
  // is why the status comes last here though it is the second parameter. The fields not named keep
  // their defaults; the three wrappers below fill them in.
  return TestOutcomes{.tests = std::move(tests),
                      .collection_errors = std::move(collection_errors),
                      .crashed = std::move(crashed),
                      .exit_status = exit_status};
}

// Takes the run by value, so it can wrap a temporary and be wrapped in turn, as in
// declared(unfinished(run(...), ...), ...). The ids need no outcome in the run: one case marks
// kGoLater as unfinished while only kGoArea has a result.
TestOutcomes unfinished(TestOutcomes run, std::set<std::string> ids) {
  // Inside the wrappers the parameter run hides the function of that name, so a new run cannot be
  // built here.
  run.unfinished = std::move(ids);
  return run;
}

// The key has to be the same text as the name in the run's crashed set, or the names belong to no
// crash. The form of the names follows the runner: "TestLater" for go, the bare "later" for
// cargo's "tests::later", the full id for pytest.
TestOutcomes declared(TestOutcomes run, std::string crashed, std::set<std::string> names) {
  // Wrapping twice with the same crashed name keeps only the last set of names; different names
  // each get an entry of their own.
  run.declared[std::move(crashed)] = std::move(names);
  return run;
}

// Leaves the exit status as the run had it, so a stop can be combined with any: the cases use 1, 2
// and 0.
TestOutcomes stopped(TestOutcomes run, std::string why) {
  run.stopped = std::move(why);
  return run;
}

// A judgement, built up by what it holds.
struct Judged {
  // Public because the table's loop compares this judgement itself, not the wrapper around it.
  TestJudgement j;
  // Holds more than test ids: a file, folder or package that newly fails to collect or build
  // stands under its own name, and a new crash under the run's name with a suffix, as in
  // "example.com/geo (crashed)".
  Judged broken(std::vector<std::string> ids) const { return with(&TestJudgement::broken, ids); }
  // For tests the run before had and this one lacks, whether they passed or failed then: a renamed
  // failing test is listed here under its old id. Tests under a path that no longer collects are
  // left out, so an error on the folder "tests" covers tests/test_geometry.py::test_area but not
  // tests2/test_x.py::test_x.
  Judged not_run(std::vector<std::string> ids) const { return with(&TestJudgement::not_run, ids); }
  // A test that failed or errored before stays here until it passes. Skipping it or marking it as
  // an expected failure does not clear it: failed before and skipped now is still listed.
  Judged failing_before(std::vector<std::string> ids) const {
    return with(&TestJudgement::failing_before, ids);
  }
  // For tests failing now whose earlier result is unknown because the run before crashed or died
  // around them. They must not be in broken as well, since nothing shows that the change caused
  // the failure.
  Judged not_reached_before(std::vector<std::string> ids) const {
    return with(&TestJudgement::not_reached_before, ids);
  }
  // The status is the one of the run now, not the one before: 1 before and an interrupted 2 now
  // gives 2. The field is an optional, so -1, for a runner not waited for, is a value like any
  // other and differs from no broken status.
  Judged exit_broken(std::int32_t status) const {
    Judged out = *this;
    out.j.exit_broken = status;
    return out;
  }
  // Stands beside the other fields instead of replacing them: a run stopped now with an old
  // failure expects both the reason and failing_before.
  Judged stopped(std::string why) const {
    Judged out = *this;
    out.j.stopped = std::move(why);
    return out;
  }
  // Carries the reason of the run now, and the two reasons need not match: "stop" before and
  // "halt" now expects "halt". The field stopped stays empty then.
  Judged stopped_as_before(std::string why) const {
    Judged out = *this;
    out.j.stopped_as_before = std::move(why);
    return out;
  }
  // A flag without a number, since the status equals the earlier one. With every test passing now,
  // 1 before and 1 now sets it, while 0 before and 1 now expects exit_broken(1) instead. The two
  // are alternatives and no case sets both.
  Judged exit_as_before() const {
    Judged out = *this;
    out.j.exit_as_before = true;
    return out;
  }

 private:
  // The pointer to member lets one body serve the four lists. A list is replaced, not extended, so
  // calling broken twice in a chain would keep only the second set of ids; give them all in one
  // call.
  Judged with(std::vector<std::string> TestJudgement::*list, std::vector<std::string> ids) const {
    // Copying the whole object keeps what earlier calls in the chain have set, and leaves the
    // shared constant nothing unchanged for the next case.
    Judged out = *this;
    out.j.*list = std::move(ids);
    return out;
  }
};
// The start of each expectation, and the full expectation where the change did no harm. Being
// const without an initializer, it compiles only while TestJudgement gives its plain fields
// default values, so a new flag or number there needs one too.
const Judged nothing;

// Filled by position in the table, so the order of the fields matters. The runner comes last with
// a default, which lets the pytest cases leave it out; a go or cargo case must name it, as the
// statuses that failing tests explain differ between runners.
struct Case {
  std::string what;
  // Empty means there was no run before, which is not the same as a run with no tests: run({}) has
  // an exit status to compare with, while std::nullopt has nothing that could excuse a failure.
  std::optional<TestOutcomes> before;
  TestOutcomes now;
  // Lists ids in the order the judgement is expected to give them. With no run before, the file
  // "tests/test_shapes.py" comes ahead of kArea though it sorts after it: collection errors are
  // written before failing tests.
  Judged expected;
  TestRunner runner = TestRunner::pytest;
};

constexpr const char* kGoArea = "example.com/geo.TestArea";
constexpr const char* kGoLater = "example.com/geo.TestLater";
// Its package path begins with the whole of example.com/geo yet is another package, so a crash in
// example.com/geo must not excuse a failure here. A plain prefix check would get this wrong.
constexpr const char* kGoSquare = "example.com/geo/sq.TestSquare";

// Outcomes and exit status are judged apart. A status counts as explained only when it is the one
// the runner uses for what went wrong: 1 for failing pytest or go tests, 101 for cargo's, 2 for go
// with a build error. With kGoArea failing in both runs, go's 2 without a build error is therefore
// reported through exit_broken(2) beside the old failure.
TEST(TestOutcomes, EachTestIsJudgedAgainstItsOwnOutcomeBeforeTheChange) {
  // Take the parametrized case. Before, [1] and [3] passed and [2] failed; now [1] and [2] fail
  // and [three] passes. [1] went from passing to failing and is broken, [2] failed already and is
  // failing_before, and [3] has no result now and is not_run. [three] is new and passes, so it
  // appears nowhere, and it does not stand in for [3], because ids are matched by their exact
  // text.
  const std::vector<Case> cases = {
      {"a fix", run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1),
       run({{kArea, O::passed}, {kPerimeter, O::passed}}), nothing},
      {"a fix that breaks a passing test", run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1),
       run({{kArea, O::passed}, {kPerimeter, O::failed}}, 1), nothing.broken({kPerimeter})},
      {"a wrong fix", run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1),
       run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1), nothing.failing_before({kArea})},
      {"a right fix beside an old failure",
       run({{kArea, O::failed}, {kPerimeter, O::passed}, {kUnrelated, O::failed}}, 1),
       run({{kArea, O::passed}, {kPerimeter, O::passed}, {kUnrelated, O::failed}}, 1),
       nothing.failing_before({kUnrelated})},
      {"a new failure beside an old one", run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1),
       run({{kArea, O::failed}, {kPerimeter, O::error}}, 1),
       nothing.broken({kPerimeter}).failing_before({kArea})},
      // "No tests collected" before is no failure a new one hides behind.
      {"a new failing test where there were none", run({}, kNoTestsCollected),
       run({{"tests/test_new.py::test_it", O::failed}}, 1),
       nothing.broken({"tests/test_new.py::test_it"})},
      {"new tests that pass, skip or are expected to fail", run({{kArea, O::passed}}),
       run({{kArea, O::passed},
            {"t.py::a", O::passed},
            {"t.py::b", O::skipped},
            {"t.py::c", O::xfailed},
            {"t.py::d", O::xpassed}}),
       nothing},
      {"a new test that errors", run({{kArea, O::passed}}),
       run({{kArea, O::passed}, {"t.py::a", O::error}}, 1), nothing.broken({"t.py::a"})},
      // The exit status decides nothing: a hook can set it to 0.
      {"a failing test whatever the exit status", run({{kArea, O::passed}}),
       run({{kArea, O::failed}}, 0), nothing.broken({kArea})},
      {"passing tests newly kept from passing",
       run({{"t.py::a", O::passed},
            {"t.py::b", O::passed},
            {"t.py::c", O::passed},
            {"t.py::d", O::xpassed}}),
       run({{"t.py::a", O::skipped},
            {"t.py::b", O::xfailed},
            {"t.py::c", O::error},
            {"t.py::d", O::xfailed}},
           1),
       nothing.broken({"t.py::a", "t.py::b", "t.py::c", "t.py::d"})},
      {"failing tests skipped or marked as expected to fail now",
       run({{"t.py::a", O::failed}, {"t.py::b", O::error}, {"t.py::c", O::failed}}, 1),
       run({{"t.py::a", O::skipped}, {"t.py::b", O::xfailed}, {"t.py::c", O::error}}, 1),
       nothing.failing_before({"t.py::a", "t.py::b", "t.py::c"})},
      {"skips and expected failures kept as they were",
       run({{"t.py::a", O::skipped}, {"t.py::b", O::xfailed}, {"t.py::c", O::passed}}),
       run({{"t.py::a", O::skipped}, {"t.py::b", O::xfailed}, {"t.py::c", O::passed}}), nothing},
      {"skips and expected failures that now fail",
       run({{"t.py::a", O::skipped}, {"t.py::b", O::xfailed}}),
       run({{"t.py::a", O::failed}, {"t.py::b", O::failed}}, 1),
       nothing.broken({"t.py::a", "t.py::b"})},
      {"parametrized cases, each on its own",
       run({{"t.py::test_p[1]", O::passed},
            {"t.py::test_p[2]", O::failed},
            {"t.py::test_p[3]", O::passed}},
           1),
       run({{"t.py::test_p[1]", O::failed},
            {"t.py::test_p[2]", O::failed},
            {"t.py::test_p[three]", O::passed}},
           1),
       nothing.broken({"t.py::test_p[1]"})
           .not_run({"t.py::test_p[3]"})
           .failing_before({"t.py::test_p[2]"})},
      {"a renamed failing test", run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1),
       run({{"tests/test_geometry.py::test_area_fixed", O::passed}, {kPerimeter, O::passed}}),
       nothing.not_run({kArea})},
      {"a deselected failing test", run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1),
       run({{kPerimeter, O::passed}}), nothing.not_run({kArea})},
      {"a removed test file", run({{kArea, O::passed}, {kUnrelated, O::passed}}),
       run({{kUnrelated, O::passed}}), nothing.not_run({kArea})},
      {"a file that still does not collect",
       run({{kUnrelated, O::passed}}, 1, {"tests/test_geometry.py"}),
       run({{kUnrelated, O::passed}}, 1, {"tests/test_geometry.py"}),
       nothing.failing_before({"tests/test_geometry.py"})},
      // Its tests are named by the file, not one by one as not run.
      {"a file that no longer collects", run({{kArea, O::passed}, {kUnrelated, O::passed}}),
       run({{kUnrelated, O::passed}}, 1, {"tests/test_geometry.py"}),
       nothing.broken({"tests/test_geometry.py"})},
      {"another file's collection error is not the same one",
       run({{kArea, O::passed}}, 1, {"tests/test_shapes.py"}),
       run({{kArea, O::passed}}, 1, {"tests/test_geometry.py"}),
       nothing.broken({"tests/test_geometry.py"})},
      {"a folder that no longer collects covers its files only",
       run({{kArea, O::passed}, {"tests2/test_x.py::test_x", O::passed}}), run({}, 1, {"tests"}),
       nothing.broken({"tests"}).not_run({"tests2/test_x.py::test_x"})},
      {"an exit status no test explains", run({{kArea, O::passed}}), run({{kArea, O::passed}}, 1),
       nothing.exit_broken(1)},
      {"the same unexplained exit status as before", run({{kArea, O::passed}}, 1),
       run({{kArea, O::passed}}, 1), nothing.exit_as_before()},
      // The run before ended the same way, though its failure explained it
      // then (a coverage threshold beside an old failure).
      {"the status a failure before explained, with nothing failing now",
       run({{kArea, O::failed}}, 1), run({{kArea, O::passed}}, 1), nothing.exit_as_before()},
      {"an unexplained exit status where the run before passed", run({{kArea, O::failed}}, 0),
       run({{kArea, O::passed}}, 1), nothing.exit_broken(1)},
      {"exit statuses the outcomes explain", run({{kArea, O::passed}}),
       run({{kPerimeter, O::passed}}, 1, {"tests/test_geometry.py"}),
       nothing.broken({"tests/test_geometry.py"})},
      {"no tests collected, as before", run({}, kNoTestsCollected), run({}, kNoTestsCollected),
       nothing},
      // An interruption, a usage or internal error, or a signal is never
      // explained by what failed.
      {"pytest interrupted beside an old failure",
       run({{kArea, O::failed}, {kPerimeter, O::passed}}, 1), run({{kArea, O::failed}}, 2),
       nothing.not_run({kPerimeter}).failing_before({kArea}).exit_broken(2)},
      {"pytest interrupted as before", run({{kArea, O::failed}}, 2), run({{kArea, O::failed}}, 2),
       nothing.failing_before({kArea}).exit_as_before()},
      {"pytest's internal error beside a collection error", run({{kArea, O::passed}}),
       run({{kArea, O::passed}}, 3, {"tests/test_shapes.py"}),
       nothing.broken({"tests/test_shapes.py"}).exit_broken(3)},
      {"cargo ended by a signal beside a failing test",
       run({{"geo src/lib.rs::t", O::failed}}, 101), run({{"geo src/lib.rs::t", O::failed}}, 137),
       nothing.failing_before({"geo src/lib.rs::t"}).exit_broken(137), TestRunner::cargo},
      {"a runner not waited for", run({{kArea, O::passed}}), run({{kArea, O::passed}}, -1),
       nothing.exit_broken(-1)},
      // Failing tests explain the status each runner ends a failing run
      // with; a build error any other.
      {"cargo's failing tests", run({{"geo src/lib.rs::t", O::passed}}, 0),
       run({{"geo src/lib.rs::t", O::failed}}, 101), nothing.broken({"geo src/lib.rs::t"}),
       TestRunner::cargo},
      {"cargo's status 1 is no failing test's", run({{"geo src/lib.rs::t", O::failed}}, 101),
       run({{"geo src/lib.rs::t", O::failed}}, 1),
       nothing.failing_before({"geo src/lib.rs::t"}).exit_broken(1), TestRunner::cargo},
      {"go's failing tests", run({{kGoArea, O::passed}}), run({{kGoArea, O::failed}}, 1),
       nothing.broken({kGoArea}), TestRunner::go},
      {"go's build failure", run({{kGoArea, O::passed}}),
       run({{kGoArea, O::passed}}, 2, {"example.com/geo/bad"}),
       nothing.broken({"example.com/geo/bad"}), TestRunner::go},
      {"go's status 2 is no failing test's", run({{kGoArea, O::failed}}, 1),
       run({{kGoArea, O::failed}}, 2), nothing.failing_before({kGoArea}).exit_broken(2),
       TestRunner::go},
      {"pytest's 5 is no other runner's \"no tests\"", run({}), run({}, kNoTestsCollected),
       nothing.exit_broken(kNoTestsCollected), TestRunner::go},
      {"judged alone without a run before", std::nullopt,
       run({{kArea, O::failed},
            {kPerimeter, O::passed},
            {"t.py::s", O::skipped},
            {"t.py::x", O::xfailed}},
           1, {"tests/test_shapes.py"}),
       nothing.broken({"tests/test_shapes.py", kArea})},
      {"an unexplained exit status alone", std::nullopt, run({{kArea, O::passed}}, 1),
       nothing.exit_broken(1)},
      // A crash hides the tests after it: it is a failure of its own, new
      // or old like any other.
      {"a run that crashes now and did not before",
       run({{kGoArea, O::failed}, {kGoLater, O::passed}}, 1),
       run({{kGoArea, O::failed}}, 1, {}, {"example.com/geo"}),
       nothing.broken({"example.com/geo (crashed)"}).not_run({kGoLater}).failing_before({kGoArea}),
       TestRunner::go},
      {"a run that crashed before as well", run({{kGoArea, O::failed}}, 1, {}, {"example.com/geo"}),
       run({{kGoArea, O::failed}}, 1, {}, {"example.com/geo"}),
       nothing.failing_before({"example.com/geo (crashed)", kGoArea}), TestRunner::go},
      {"a crash explains the exit status", run({{kArea, O::passed}}),
       run({{kArea, O::passed}}, 1, {}, {"geo src/lib.rs"}),
       nothing.broken({"geo src/lib.rs (crashed)"}), TestRunner::cargo},
      // What the run before started and never saw end is neither new nor
      // old; a crash reaches no other package's or target's tests, and
      // excuses none it never started, which may be new.
      {"a failing test the crashed run before started and never ended",
       unfinished(run({{kGoArea, O::failed}}, 1, {}, {"example.com/geo"}), {kGoLater}),
       run({{kGoArea, O::passed}, {kGoLater, O::failed}}, 1),
       nothing.not_reached_before({kGoLater}), TestRunner::go},
      {"a failing test the crashed run before never started",
       unfinished(run({{kGoArea, O::failed}}, 1, {}, {"example.com/geo"}), {kGoArea}),
       run({{kGoArea, O::passed}, {kGoLater, O::failed}}, 1), nothing.broken({kGoLater}),
       TestRunner::go},
      // What it declared was there, and the crash may have kept it from
      // running: a go test by its function, a subtest by its parent's, a
      // cargo test by its function's name, a pytest test by its id; what
      // it did not declare is new.
      {"a failing go test and subtest declared in the crashed run before",
       declared(run({{kGoArea, O::failed}}, 1, {}, {"example.com/geo"}), "example.com/geo",
                {"TestArea", "TestLater", "TestShapes"}),
       run({{kGoArea, O::failed},
            {kGoLater, O::failed},
            {"example.com/geo.TestShapes/square", O::failed},
            {"example.com/geo.TestNew", O::failed}},
           1),
       nothing.broken({"example.com/geo.TestNew"})
           .failing_before({kGoArea})
           .not_reached_before({kGoLater, "example.com/geo.TestShapes/square"}),
       TestRunner::go},
      {"a failing cargo test declared in the crashed target before",
       declared(run({}, 101, {}, {"geo src/lib.rs"}), "geo src/lib.rs", {"later"}),
       run({{"geo src/lib.rs::tests::later", O::failed},
            {"geo src/lib.rs::tests::a_new_one", O::failed},
            {"geo tests/it.rs::later", O::failed}},
           101),
       nothing.broken({"geo src/lib.rs::tests::a_new_one", "geo tests/it.rs::later"})
           .not_reached_before({"geo src/lib.rs::tests::later"}),
       TestRunner::cargo},
      {"a failing pytest test collected by the session that died before",
       declared(unfinished(run({{kArea, O::failed}}, 137, {}, {"tests/test_z.py::test_boom"}),
                           {"tests/test_z.py::test_boom"}),
                "tests/test_z.py::test_boom",
                {kArea, "tests/test_z.py::test_boom", "tests/test_z.py::test_later"}),
       run({{kArea, O::failed},
            {"tests/test_z.py::test_boom", O::failed},
            {"tests/test_z.py::test_later", O::failed},
            {"tests/test_new.py::test_new", O::failed}},
           1),
       nothing.broken({"tests/test_new.py::test_new"})
           .failing_before({kArea})
           .not_reached_before({"tests/test_z.py::test_boom", "tests/test_z.py::test_later"})},
      {"a failing pytest test beside the same crash as before",
       declared(run({}, 137, {}, {"tests/test_z.py::test_boom"}), "tests/test_z.py::test_boom",
                {"tests/test_z.py::test_boom"}),
       run({{"tests/test_new.py::test_new", O::failed}}, 137, {}, {"tests/test_z.py::test_boom"}),
       nothing.broken({"tests/test_new.py::test_new"})
           .failing_before({"tests/test_z.py::test_boom (crashed)"})
           .exit_as_before()},
      {"a failing test of another package than the one that crashed before",
       run({{kGoArea, O::failed}}, 1, {}, {"example.com/geo"}),
       run({{kGoArea, O::failed}, {kGoSquare, O::failed}}, 1),
       nothing.broken({kGoSquare}).failing_before({kGoArea}), TestRunner::go},
      {"a failing test of another cargo target than the one that crashed before",
       run({{"geo src/lib.rs::tests::area", O::failed}}, 101, {}, {"geo src/lib.rs"}),
       run({{"geo src/lib.rs::tests::later", O::failed}, {"geo tests/it.rs::it_works", O::failed}},
           101),
       nothing.broken({"geo src/lib.rs::tests::later", "geo tests/it.rs::it_works"})
           .not_run({"geo src/lib.rs::tests::area"}),
       TestRunner::cargo},
      // A stop is never explained, whatever the status; one as before holds
      // the change back.
      {"a run stopped now beside an old failure", run({{kArea, O::failed}}, 1),
       stopped(run({{kArea, O::failed}}, 1), "stop"),
       nothing.failing_before({kArea}).stopped("stop")},
      {"a run stopped before and now", stopped(run({{kArea, O::failed}}, 2), "stop"),
       stopped(run({{kArea, O::passed}}, 0), "halt"), nothing.stopped_as_before("halt")},
      {"a new failing test where the run before did not crash", run({{kGoArea, O::passed}}),
       run({{kGoArea, O::passed}, {"example.com/geo.TestNew", O::failed}}, 1),
       nothing.broken({"example.com/geo.TestNew"}), TestRunner::go},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure in this round of the loop; without it a mismatch
    // would not say which row of the table it came from.
    SCOPED_TRACE(c.what);
    // A null pointer stands for no run before; otherwise the pointer refers into the table, which
    // outlives the call. As a trace, the crashed cargo target "geo src/lib.rs" declared "later".
    // Failing now, "geo src/lib.rs::tests::later" matches by its last part and is
    // not_reached_before, "tests::a_new_one" was not declared and is broken, and "geo
    // tests/it.rs::later" has the right name in another target and is broken too.
    EXPECT_EQ(judge_test_outcomes(c.runner, c.before ? &*c.before : nullptr, c.now),
              c.expected.j);
  }
}

// A crashed run's name against the ids of its own tests and of others'.
TEST(TestOutcomes, ACrashedRunHoldsOnlyItsOwnTests) {
  // The run's name must be followed by the separator and then a test's name. After
  // "example.com/geo", ".TestArea" fits, but "/sq.TestSquare" and "graphy.TestArea" do not. In
  // ".v2.TestArea" the second dot shows that the package is example.com/geo.v2, while the dot in
  // "TestShapes/square.v2" comes after the slash of a subtest and is part of its name. For cargo
  // the separator is "::", so " (2)::tests::area" belongs to a different run.
  const struct {
    const char* id;
    const char* run;
    bool its_own;
  } cases[] = {
      {"example.com/geo.TestArea", "example.com/geo", true},
      {"example.com/geo.TestShapes/square.v2", "example.com/geo", true},
      {"example.com/geo/sq.TestSquare", "example.com/geo", false},
      {"example.com/geo.v2.TestArea", "example.com/geo", false},
      {"example.com/geography.TestArea", "example.com/geo", false},
      {"example.com/geo.", "example.com/geo", false},
      {"geo src/lib.rs::tests::area", "geo src/lib.rs", true},
      {"geo doctests::src/lib.rs - area", "geo doctests", true},
      {"geo tests/it.rs::it_works", "geo src/lib.rs", false},
      {"geo src/lib.rs (2)::tests::area", "geo src/lib.rs", false},
  };
  // The ids in the table all differ, so printing the id is enough to find the failing row.
  for (const auto& c : cases) EXPECT_EQ(test_of_run(c.id, c.run), c.its_own) << c.id;
}

// A run verified something only when a test passed in it.
TEST(TestOutcomes, ARunVerifiesSomethingOnlyWhenATestPassed) {
  EXPECT_TRUE(any_test_passed(run({{"t.py::a", O::skipped}, {"t.py::b", O::passed}})));
  // An unexpected pass counts as a pass here, just as a new xpassed test is no failure in the
  // table above.
  EXPECT_TRUE(any_test_passed(run({{"t.py::a", O::xpassed}})));
  // Failed and errored tests did run, yet they count no more than skipped ones: what matters is a
  // pass, not that something was executed.
  EXPECT_FALSE(any_test_passed(run({{"t.py::a", O::skipped}, {"t.py::b", O::xfailed},
                                    {"t.py::c", O::failed}, {"t.py::d", O::error}})));
  EXPECT_FALSE(any_test_passed(run({}, kNoTestsCollected)));
}

TEST(TestOutcomes, OutcomesAreNamedAsTheRunnerPrintsThemAndLongListsAreCut) {
  // Each name goes to an outcome and back, so the two functions have to agree on all six; changing
  // a spelling in only one of them fails here.
  for (const char* name : {"passed", "failed", "error", "skipped", "xfailed", "xpassed"}) {
    const std::optional<TestOutcome> outcome = test_outcome_named(name);
    // ASSERT and not EXPECT, because the next line dereferences the optional and must not be
    // reached when it is empty.
    ASSERT_TRUE(outcome) << name;
    EXPECT_EQ(test_outcome_name(*outcome), name);
  }
  EXPECT_EQ(test_outcome_named("rerun"), std::nullopt);
  // Names are matched with their case, and an unknown one gives an empty optional instead of some
  // fallback outcome.
  EXPECT_EQ(test_outcome_named("Passed"), std::nullopt);

  // Four ids, so that the limits below fall exactly on the length and under it.
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  EXPECT_EQ(name_tests(ids), "a, b, c, d");
  // A limit equal to the number of ids cuts nothing and adds no "and 0 more".
  EXPECT_EQ(name_tests(ids, 4), "a, b, c, d");
  // The limit counts the ids shown, and the rest is given as a number: 4 ids less the 2 shown
  // leaves "2 more".
  EXPECT_EQ(name_tests(ids, 2), "a, b and 2 more");
  EXPECT_EQ(name_tests({}), "");
}

}  // namespace
}  // namespace vireton::tools
