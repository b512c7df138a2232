#pragma once
// A test run as its tests ended, whatever the runner (pytest, cargo test,
// go test), and the one judgement of a run after the change against the one
// before it, test by test: a test that passed before must still pass, a new
// test must not fail, a run must not crash where it did not, and only what
// failed before and still fails is not the change's doing. A test that ran
// before and has no outcome now, or that the run before never reached,
// cannot be judged either way. A whole tier failing before says nothing
// about which of its tests a change broke.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::tools {

enum class TestOutcome : std::uint8_t {
  passed,
  failed,   // in its own code
  error,    // in its setup or teardown
  skipped,
  xfailed,  // failed, marked as expected to
  xpassed,  // passed, though marked as expected to fail
};

// The words pytest prints for them ("xfailed"), in the enumeration's order.
inline constexpr std::array<std::string_view, 6> kTestOutcomeNames = {
    "passed", "failed", "error", "skipped", "xfailed", "xpassed"};
std::string_view test_outcome_name(TestOutcome outcome);
// The outcome of that word; nothing for any other.
std::optional<TestOutcome> test_outcome_named(std::string_view name);

struct TestOutcomes {
  // Test id ("tests/test_geometry.py::test_area") -> how it ended.
  std::map<std::string, TestOutcome> tests;
  // What kept tests from running: files (or folders) pytest could not
  // collect, build errors of cargo and go ("file: message"). No test of
  // theirs has an outcome.
  std::set<std::string> collection_errors;
  // The runs (a cargo test target, a go package) that ended abnormally (a
  // panic that killed the binary, an abort, a signal, an exit without its
  // summary), so that tests after or beside the crash have no outcome. A
  // pytest run that died holds all of its tests and is named by the test
  // it died in ("pytest" when it died in none).
  std::set<std::string> crashed;
  // The runner's exit status.
  std::int32_t exit_status = 0;
  // Tests that started and had no outcome when the run ended (go's tests
  // paused or running when their package's binary died, the test pytest
  // died in): the run counted them, and a crash may have kept them from
  // their end.
  std::set<std::string> unfinished = {};
  // Why the run stopped before its end on a request of the code it ran (a
  // session stop, an interruption); empty when it ran to its end.
  std::string stopped = {};
  // Crashed run -> the tests it held, as they were declared when it ran,
  // by the name their ids end with: pytest's whole ids (the tests it had
  // collected), go's test function ("TestArea" of
  // "example.com/geo.TestArea/square"), cargo's ("area" of "geo
  // src/lib.rs::tests::area"). A crashed run without an entry (its source
  // not found or not read) has only `unfinished` to tell its tests by.
  std::map<std::string, std::set<std::string>> declared = {};

  bool operator==(const TestOutcomes&) const = default;
};

// pytest's exit status for "no tests collected": nothing failed.
inline constexpr std::int32_t kNoTestsCollected = 5;

// The runner whose exit status a run ended with, for what its statuses
// mean beside its tests' outcomes.
enum class TestRunner : std::uint8_t { pytest, cargo, go, node };

// The exit status of the run when nothing in it explains the status, and
// it is neither 0 nor pytest's "no tests collected"; otherwise nothing.
// Failing tests explain only the status the runner ends a run with when
// tests fail (pytest 1, cargo 101, go 1, node 1); a collection or build error, or a
// crashed run, explains any other status as well. Never explained: pytest
// stopped by an interruption (2), its internal or usage error (3, 4), and
// a runner ended by a signal (128 + its number, as a shell reports it) or
// not waited for (-1).
std::optional<std::int32_t> unexplained_exit(TestRunner runner, const TestOutcomes& run);

struct TestJudgement {
  // Failing through the change: a test that passed before and now fails,
  // errors, is skipped or xfails; a new test that fails or errors; what no
  // longer collects or builds; a run that crashes now and did not before.
  // Without a run before, everything failing.
  std::vector<std::string> broken;
  // Tests that had an outcome before and have none now (deselected,
  // ignored, renamed, their file removed, an id made anew at each run),
  // unless what kept them from running is named in `broken`.
  std::vector<std::string> not_run;
  // Not passing now and failing before as well: tests that failed or
  // errored then, what did not collect or build then either, runs that
  // crashed then too.
  std::vector<std::string> failing_before;
  // Tests failing now without an outcome before, that were there before
  // and that a crash of their own run before (their package, target or
  // pytest session) kept from their end: it started them
  // (TestOutcomes::unfinished) or they were declared in it
  // (TestOutcomes::declared). Neither new failures nor old ones. A test
  // that was not there before is never one of them: the change added it.
  std::vector<std::string> not_reached_before;
  // unexplained_exit of the run, unless the run before ended with the same
  // status, whatever explained it then.
  std::optional<std::int32_t> exit_broken;
  // The run now ends with a status nothing in it explains, and the run
  // before ended with that status too.
  bool exit_as_before = false;
  // The run stopped before its end (TestOutcomes::stopped), and the run
  // before did not: why. Nothing explains a stop, failing tests included,
  // whatever the exit status; the exit status of a stopped run is its.
  std::optional<std::string> stopped;
  // ... and the run before stopped too: why it stopped now.
  std::optional<std::string> stopped_as_before;

  bool operator==(const TestJudgement&) const = default;
};

// Judges `now` against `before`, the run of the same command on the
// untouched workspace; with no run before, by `now` alone. Each list holds
// collection errors first, then crashed runs (as "{run} (crashed)"), then
// tests, each in id order.
TestJudgement judge_test_outcomes(TestRunner runner, const TestOutcomes* before,
                                  const TestOutcomes& now);

// Whether the test is one of the run's: its id is the run's name followed
// by "::" (a cargo target's) or by "." and a test name (a go package's).
bool test_of_run(std::string_view id, std::string_view run);

// Whether any test passed (or xpassed): whether the run verified anything.
bool any_test_passed(const TestOutcomes& run);

// At most `shown` ids joined by ", ", then " and {n} more" for the rest.
std::string name_tests(std::span<const std::string> ids, std::size_t shown = 10);

}  // namespace vireton::tools
