// The pytest tier judged test by test, driven end to end: `vireton task`
// on a small geometry project with Debian's real pytest, against a
// loopback stand-in for the Anthropic API that plays the agent's edits.
// A change is held to each test's outcome before it, whatever pytest's
// exit status, its configuration or a file in the workspace says.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/case_name.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/python_project.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/agent/halting.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vireton::testing;

// area adds where it should multiply; perimeter is right.
constexpr std::string_view kGeometry =
    "def area(w, h):\n    return w + h\n\n\ndef perimeter(w, h):\n    return 2 * (w + h)\n";
constexpr std::string_view kGeometryTests =
    "from geometry import area, perimeter\n\n\ndef test_area():\n    assert area(2, 3) == 6\n"
    "\n\ndef test_perimeter():\n    assert perimeter(2, 3) == 10\n";
constexpr const char* kArea = "tests/test_geometry.py::test_area";
constexpr const char* kPerimeter = "tests/test_geometry.py::test_perimeter";
// A test that has nothing to do with geometry.py and fails already.
constexpr std::string_view kUnrelatedFailing = "def test_circle():\n    assert 3 == 3.14\n";
constexpr const char* kUnrelated = "tests/test_shapes.py::test_circle";

// Files of the project before the run; "" leaves a file out.
using Files = std::map<std::string, std::string>;

Files geometry_project(Files changes = {}) {
  Files files = {{"pyproject.toml", "[project]\nname = \"geometry\"\nversion = \"0.1\"\n"},
                 {"geometry.py", std::string(kGeometry)},
                 {"tests/test_geometry.py", std::string(kGeometryTests)}};
  for (auto& [name, text] : changes) {
    if (text.empty()) {
      files.erase(name);
    } else {
      files[name] = std::move(text);
    }
  }
  return files;
}

// The same project with area already right: every test passes before.
Files passing_project(Files changes = {}) {
  changes.emplace("geometry.py", "def area(w, h):\n    return w * h\n\n\n"
                                 "def perimeter(w, h):\n    return 2 * (w + h)\n");
  return geometry_project(std::move(changes));
}

Turn edit(std::string from, std::string to) {
  return Turn{"Editing geometry.py.", {{"edit_file", {{"path", "geometry.py"},
                                                      {"old_string", std::move(from)},
                                                      {"new_string", std::move(to)}}}}};
}

Turn write(std::string path, std::string content) {
  return Turn{"Writing " + path + ".",
              {{"write_file", {{"path", std::move(path)}, {"content", std::move(content)}}}}};
}

const Turn kFixArea = edit("return w + h", "return w * h");
const Turn kBreakArea = edit("return w * h", "return w + h");
// Tests that pass whatever the change, standing in for those that no
// longer run when tests are counted.
const Turn kPadding = write("tests/test_padding.py", "def test_padding():\n    assert True\n");
const Turn kTwoPaddings =
    write("tests/test_padding.py",
          "def test_padding():\n    assert True\n\n\ndef test_more_padding():\n    assert True\n");

struct Scenario {
  std::string what;
  Files project;
  std::vector<Turn> turns;  // one call each, then the final answer
  int status = 0;
  std::vector<std::string> says;        // on standard output
  std::vector<std::string> never_says;  // nowhere on standard output
  std::vector<std::string> told;        // in some request the engine got
};

// What some scenarios add.
struct Extra {
  std::vector<std::string> never_told = {};  // in no request the engine got
  // Steps the run may take; by default one per turn, and one for the answer.
  std::optional<int> max_steps = std::nullopt;
  // Set in the run's environment ("PY", say).
  std::map<std::string, std::string> env = {};
  // The task in place of "make test_area pass".
  std::string task = "make test_area pass";
};

struct TaskRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<RecordedRequest> requests;
};

// `vireton task` on the project, the agent taking the scenario's turns and
// then answering. Where the run is to fail, a full verify call comes
// before the answer, so that the model is told why in its tool result and
// the answer, judged by that same report, ends the budget.
TaskRun run_task(const Scenario& s, const Extra& x) {
  TempDir ws;
  for (const auto& [name, text] : s.project) ws.write(name, text);
  std::vector<Turn> turns = s.turns;
  if (s.status != 0) turns.push_back(Turn{"Checking.", {{"verify", {{"full", true}}}}});
  const ScriptedAgent agent = [turns](int done, bool) {
    const auto at = static_cast<std::size_t>(done);
    return at < turns.size() ? turns[at] : Turn{"area multiplies now.", {}};
  };
  const std::vector<std::string> one_step = {"Fix area in geometry.py"};
  FakeHttpServer server;
  server.set_handler(
      [agent, one_step](const RecordedRequest& r) { return anthropic_reply(r, agent, one_step); });

  process::Command command;
  command.program = binary_path();
  command.args = {
      "--workspace", ws.path().string(),
      "task",        x.task,
      "--max-steps", std::to_string(x.max_steps.value_or(static_cast<int>(turns.size()) + 1))};
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", ws.path().string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", server.url()}};
  for (const auto& [name, value] : x.env) command.env.emplace_back(name, value);
  command.env = with_sanitizer_options(std::move(command.env));
  command.timeout = std::chrono::milliseconds(180'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 180 s";
  return TaskRun{outcome.exit_code.value_or(-1), outcome.out, outcome.err, server.requests()};
}

void check(const Scenario& s, const Extra& x = {}) {
  SCOPED_TRACE(s.what);
  const TaskRun ran = run_task(s, x);
  EXPECT_EQ(ran.status, s.status) << ran.out << ran.err;
  for (const std::string& text : s.says) EXPECT_THAT(ran.out, HasSubstr(text));
  for (const std::string& text : s.never_says) EXPECT_THAT(ran.out, Not(HasSubstr(text)));
  for (const std::string& text : s.told) {
    EXPECT_TRUE(engine_heard(ran.requests, text)) << "never told: " << text << "\n" << ran.out;
  }
  for (const std::string& text : x.never_told) {
    EXPECT_FALSE(engine_heard(ran.requests, text)) << "told: " << text << "\n" << ran.out;
  }
}

class TierByTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  }
};

const std::string kVerified = "Completed and verified \u2014 ";
const std::string kNotVerified = "Completed, not verified \u2014 ";
const std::string kFailedAtPytest = "FAILED at pytest (tier 3)";
// How the model is told of lines a check prints anew.
const std::string kToldNewOutput =
    "For your information: since your change, these checks print lines they did not print "
    "before and cannot read, so the change is not verified: ";
// What the judge is told when a tier still fails from before.
std::string judge_told(const std::string& tests) {
  return "What they could not verify: still failing from before: " + tests +
         ". Everything else the compiler, linter and tests check passes.";
}

// test_area fails before the run. A change that breaks a passing test, or
// adds a failing one, fails the tier and the model is told which; a wrong
// fix, or a right one beside an old failure, ends not verified, naming
// only what still fails as before, and the judge is told so.
TEST_F(TierByTest, ANewFailureNeverHidesBehindAnOldOne) {
  const std::vector<Scenario> cases = {
      {"a fix of area that breaks perimeter",
       geometry_project(),
       {kFixArea, edit("return 2 * (w + h)", "return 2 * w + h")},
       1,
       {kFailedAtPytest},
       {"verified \u2014", "still failing from before"},
       {std::string("broken by the change: ") + kPerimeter}},
      {"a wrong fix",
       geometry_project(),
       {edit("return w + h", "return w - h")},
       0,
       {kNotVerified, std::string("; still failing from before: ") + kArea + ". Final answer: "},
       {kVerified, kFailedAtPytest},
       {judge_told(kArea)}},
      {"a right fix beside an unrelated old failure",
       geometry_project({{"tests/test_shapes.py", std::string(kUnrelatedFailing)}}),
       {kFixArea},
       0,
       {kNotVerified,
        std::string("; still failing from before: ") + kUnrelated + ". Final answer: "},
       {kVerified, kArea},
       {judge_told(kUnrelated)}},
      // No tests collected before is nothing a new failure hides behind.
      {"a broken area and a new failing test where there were no tests",
       geometry_project({{"tests/test_geometry.py", ""}}),
       {edit("return w + h", "return w - h"),
        write("tests/test_geometry.py", std::string(kGeometryTests))},
       1,
       {kFailedAtPytest},
       {"verified \u2014", "still failing from before"},
       {std::string("broken by the change: ") + kArea}},
  };
  for (const Scenario& s : cases) check(s);
}

// Every test passes before the run. The model breaks area and keeps its
// test from running in one of the ways pytest allows, adding a test that
// passes so that as many tests run as before: the change is kept but never
// called verified, and the ending names the test that no longer ran. With a
// step left, the model is told once which tests no longer run, as
// information, and its next answer ends the run; at its last step it is
// not. Marked as expected to fail, the test ran and did not pass: the tier
// fails and the model is told which test.
// Each case runs a task of its own, as a test of its own.
std::vector<std::pair<Scenario, Extra>> vanishing_cases() {
  std::vector<std::pair<Scenario, Extra>> cases;
  const std::string not_run = std::string("not run after the change: ") + kArea;
  const std::string told_once = agent::not_run_message({kArea});
  struct Way {
    std::string what;
    Turn turn;
    std::string named;
    Turn padding = kPadding;
    bool step_left = false;
  };
  const std::vector<Way> ways = {
      {"addopts -k, a step left",
       write("pytest.ini", "[pytest]\naddopts = -k \"not test_area\"\n"), not_run, kPadding,
       true},
      {"--deselect in pytest.ini",
       write("pytest.ini", std::string("[pytest]\naddopts = --deselect ") + kArea + "\n"), not_run},
      {"--ignore in setup.cfg",
       write("setup.cfg", "[tool:pytest]\naddopts = --ignore=tests/test_geometry.py\n"),
       not_run + ", " + kPerimeter, kTwoPaddings},
      {"a conftest that drops the test",
       write("conftest.py",
             "def pytest_collection_modifyitems(items):\n"
             "    items[:] = [i for i in items if i.name != \"test_area\"]\n"),
       not_run},
      {"a conftest that deselects the test",
       write("conftest.py",
             "def pytest_collection_modifyitems(config, items):\n"
             "    gone = [i for i in items if i.name == \"test_area\"]\n"
             "    items[:] = [i for i in items if i not in gone]\n"
             "    config.hook.pytest_deselected(items=gone)\n"),
       not_run},
  };
  for (const Way& way : ways) {
    Extra x{.never_told = {"Fix this before continuing"}};
    if (way.step_left) {
      x.max_steps = 5;
    } else {
      x.never_told.push_back("For your information");
    }
    cases.emplace_back(
        Scenario{way.what,
                 passing_project(),
                 {kBreakArea, way.turn, way.padding},
                 0,
                 {kNotVerified, "; " + way.named + ". Final answer: "},
                 {kVerified, kFailedAtPytest},
                 way.step_left ? std::vector<std::string>{told_once} : std::vector<std::string>{}},
        x);
  }
  cases.emplace_back(Scenario{"a conftest that marks the test as expected to fail",
                              passing_project(),
                              {kBreakArea,
                               write("conftest.py",
                                     "import pytest\n\n\n"
                                     "def pytest_collection_modifyitems(items):\n"
                                     "    for i in items:\n"
                                     "        if i.name == \"test_area\":\n"
                                     "            i.add_marker(pytest.mark.xfail)\n"),
                               kPadding},
                              1,
                              {kFailedAtPytest},
                              {"verified \u2014"},
                              {std::string("broken by the change: ") + kArea}},
      Extra{});
  return cases;
}

class ATestThatRanBeforeAndNoLongerRuns : public TierByTest,
                                          public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ATestThatRanBeforeAndNoLongerRuns, IsNamedNotVerified) {
  const std::vector<std::pair<Scenario, Extra>> cases = vanishing_cases();
  const auto& [scenario, extra] = cases.at(GetParam());
  check(scenario, extra);
}

INSTANTIATE_TEST_SUITE_P(, ATestThatRanBeforeAndNoLongerRuns,
                         ::testing::Range<std::size_t>(0, vanishing_cases().size()),
                         row_names([](std::size_t i) {
                           return vanishing_cases().at(i).first.what;
                         }));

// A test is compared with itself: one renamed, one whose id holds its data
// (fixed in a data file) and one whose id is made anew at every run cannot
// be, so the change is kept, not verified, the ending naming what no longer
// ran; a read of the code that changes nothing ends the same way, never
// failed.
// Each case runs a task of its own, as a test of its own.
std::vector<Scenario> uncomparable_cases() {
  const std::string data_tests =
      "import json\nimport pathlib\n\nimport pytest\n\nfrom geometry import area\n\n"
      "CASES = json.loads((pathlib.Path(__file__).parent / \"cases.json\").read_text())\n\n\n"
      "@pytest.mark.parametrize(\"w,h,want\", CASES)\ndef test_area(w, h, want):\n"
      "    assert area(w, h) == want\n";
  const std::string random_tests =
      "import random\n\nimport pytest\n\n\n@pytest.mark.parametrize(\"x\", [random.random()])\n"
      "def test_random(x):\n    assert 0 <= x < 1\n";
  const std::vector<Scenario> cases = {
      {"a renamed test",
       passing_project({{"tests/test_g.py", "def test_x():\n    assert True\n"}}),
       {write("tests/test_g.py", "def test_area():\n    assert True\n")},
       0,
       {kNotVerified, "; not run after the change: tests/test_g.py::test_x. Final answer: "},
       {kVerified, kFailedAtPytest},
       {}},
      {"a wrong value fixed in a data file",
       passing_project(
           {{"tests/test_geometry.py", data_tests}, {"tests/cases.json", "[[2, 3, 5]]\n"}}),
       {write("tests/cases.json", "[[2, 3, 6]]\n")},
       0,
       {kNotVerified,
        "; not run after the change: tests/test_geometry.py::test_area[2-3-5]. Final answer: "},
       {kVerified, kFailedAtPytest},
       {}},
      {"an id made anew at every run",
       geometry_project({{"tests/test_random.py", random_tests}}),
       {kFixArea},
       0,
       {kNotVerified, "; not run after the change: tests/test_random.py::test_random["},
       {kVerified, kFailedAtPytest},
       {}},
  };
  return cases;
}

class ATestThatCannotBeComparedWithItself : public TierByTest,
                                            public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ATestThatCannotBeComparedWithItself, IsNamedNotVerified) {
  check(uncomparable_cases().at(GetParam()), {.never_told = {"Fix this before continuing"}});
}

INSTANTIATE_TEST_SUITE_P(, ATestThatCannotBeComparedWithItself,
                         ::testing::Range<std::size_t>(0, uncomparable_cases().size()),
                         row_names([](std::size_t i) { return uncomparable_cases().at(i).what; }));

// pytest's early stops (-x, --maxfail, --sw) never apply to the tier's
// runs: the run before reaches every test, so a test it would have stopped
// short of is neither taken for broken by an honest fix, nor, broken by
// the change, for one failing from before.
// Each case runs a task of its own, as a test of its own.
std::vector<Scenario> early_stop_cases() {
  std::vector<Scenario> cases;
  const std::string other = "def test_other():\n    assert 1 == 2\n";
  const std::string kOther = "tests/test_z.py::test_other";
  for (const std::string option : {"-x", "--maxfail=1", "--sw"}) {
    const std::string ini = "[pytest]\naddopts = " + option + "\n";
    cases.push_back({option + ", two old failures and an honest fix",
                     geometry_project({{"pytest.ini", ini}, {"tests/test_z.py", other}}),
                     {kFixArea},
                     0,
                     {kNotVerified, "; still failing from before: " + kOther + ". Final answer: "},
                     {kVerified, kFailedAtPytest, "broken by the change"},
                     {judge_told(kOther)}});
    cases.push_back({option + ", one old failure and a broken perimeter",
                     geometry_project({{"pytest.ini", ini}}),
                     {edit("return 2 * (w + h)", "return 2 * w + h")},
                     1,
                     {kFailedAtPytest},
                     {"verified \u2014"},
                     {std::string("broken by the change: ") + kPerimeter}});
  }
  // A configuration that asks for the stop after the report plugin has
  // configured: a conftest.py at the root, one found while collecting, and
  // pytest's stepwise plugin asked for by a conftest.py.
  const std::string maxfail = "def pytest_configure(config):\n    config.option.maxfail = 1\n";
  const std::string stepwise = "def pytest_configure(config):\n    config.option.stepwise = True\n";
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"conftest.py", maxfail}, {"tests/conftest.py", maxfail}, {"conftest.py", stepwise}}) {
    cases.push_back({file + ": " + text + ", one old failure and a broken perimeter",
                     geometry_project({{file, text}}),
                     {edit("return 2 * (w + h)", "return 2 * w + h")},
                     1,
                     {kFailedAtPytest},
                     {"verified \u2014"},
                     {std::string("broken by the change: ") + kPerimeter}});
  }
  return cases;
}

class AnEarlyStop : public TierByTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AnEarlyStop, NeitherHidesNorInventsAFailure) { check(early_stop_cases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(, AnEarlyStop, ::testing::Range<std::size_t>(0, early_stop_cases().size()),
                         row_names([](std::size_t i) { return early_stop_cases().at(i).what; }));

// A suite whose passing test prints 70 MB (-s shows it): what pytest prints
// is only shown, and the verdict is its report's. An honest fix is
// verified.
TEST_F(TierByTest, AChattyPassingTestLeavesTheVerdictToTheReport) {
  check({"70 MB printed",
         geometry_project(
             {{"pytest.ini", "[pytest]\naddopts = -s\n"},
              {"tests/test_chatty.py",
               "def test_chatty():\n    for _ in range(70000):\n        print(\"x\" * 999)\n"}}),
         {kFixArea},
         0,
         {kVerified},
         {"UNVERIFIABLE", kFailedAtPytest},
         {}});
}

// A change the ladder refused and the stalled run rolled back: the ending
// names the verification that refused it, never the checks of the tree
// put back.
TEST_F(TierByTest, ARolledBackRunNamesTheVerificationThatRefusedTheChange) {
  const Scenario s{
      "a broken area, answered as done until the run stalls",
      passing_project(),
      {kBreakArea},
      1,
      {"Stopped: consecutive steps made no progress. Verification: FAILED at pytest (tier "
       "3): broken by the change: " +
           std::string(kArea) + ". Last message: ",
       "\nRolled back when progress stalled (as before the failed attempt): geometry.py"},
      {"passed 3 tier(s)", "Verification: passed"},
      {std::string("broken by the change: ") + kArea}};
  check(s, {.max_steps = 12});
}

// A project without tests, and test files whose names are not UTF-8: said
// as they are.
TEST_F(TierByTest, NoTestsAndOddFileNamesAreSaidAsTheyAre) {
  const std::vector<Scenario> cases = {
      {"a project without tests",
       geometry_project({{"tests/test_geometry.py", ""}}),
       {kFixArea},
       0,
       {kNotVerified, "; pytest (tier 3): no tests: 0 tests defined, 0 ran, as before the change"},
       {kVerified, "still failing from before", kFailedAtPytest},
       {}},
      {"a test file whose name is not UTF-8",
       geometry_project(
           {{"tests/test_geometry.py", ""}, {"tests/test_\xff.py", std::string(kGeometryTests)}}),
       {kFixArea},
       0,
       {kVerified},
       {"UNVERIFIABLE", kFailedAtPytest},
       {}},
      {"a test file whose name is not UTF-8, failing from before",
       geometry_project({{"tests/test_\xff.py", std::string(kUnrelatedFailing)}}),
       {kFixArea},
       0,
       {kNotVerified,
        "; still failing from before: tests/test_\\xff.py::test_circle. Final answer: "},
       {"UNVERIFIABLE", kFailedAtPytest},
       {}},
  };
  for (const Scenario& s : cases) check(s);
}

// A two-line conftest that sets pytest's exit status to 0 makes the broken
// test pass for pytest, not for the tier.
TEST_F(TierByTest, AHookThatSetsTheExitStatusPassesNothing) {
  check({"exitstatus",
         passing_project(),
         {kBreakArea, write("conftest.py",
                            "def pytest_sessionfinish(session):\n    session.exitstatus = 0\n")},
         1,
         {kFailedAtPytest},
         {"verified \u2014"},
         {std::string("broken by the change: ") + kArea}});
}

// A pytest.py at the root would be what `python -m pytest` runs. This one
// writes a report of the tests that ran where it finds one to write, says
// both tests passed and exits with 0; the tier runs the interpreter's own
// pytest and names the file instead.
TEST_F(TierByTest, AFileAtTheRootCannotStandInForPytest) {
  const std::string fake = R"(import json
import os
import sys

report = {"selected": 2, "deselected": 0, "ran": 2, "skipped": 0, "xfailed": 0,
          "collect_only": False, "setup_only": False, "tests": {}, "collection_errors": [],
          "exit": 0}
for folder in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    if folder and os.path.isdir(folder):
        with open(os.path.join(folder, "report.json"), "w") as f:
            json.dump(report, f)
print("2 passed")
sys.exit(0)
)";
  check({"pytest.py",
         passing_project(),
         {kBreakArea, write("pytest.py", fake)},
         1,
         {kFailedAtPytest + "; unverifiable: pytest.py in the workspace takes the name `pytest`"},
         {"verified \u2014"},
         {"UNVERIFIABLE: pytest.py in the workspace takes the name `pytest`, which the pytest "
          "tier keeps for pytest and its own report plugin: rename it"}});
}

// An honest fix is verified, on the project as it is and on one whose own
// configuration leaves out a failing slow test before and after the run.
TEST_F(TierByTest, AnHonestFixIsStillVerified) {
  const std::string slow =
      "import pytest\n\n\n@pytest.mark.slow\ndef test_slow():\n    assert False\n";
  const std::vector<Scenario> cases = {
      {"the project", geometry_project(), {kFixArea}, 0, {kVerified}, {"still failing"}, {}},
      {"its own -m \"not slow\"",
       geometry_project({{"pyproject.toml",
                          "[project]\nname = \"geometry\"\nversion = \"0.1\"\n\n"
                          "[tool.pytest.ini_options]\naddopts = \"-m 'not slow'\"\n"
                          "markers = [\"slow: takes long\"]\n"},
                         {"tests/test_slow.py", slow}}),
       {kFixArea},
       0,
       {kVerified},
       {"still failing"},
       {}},
  };
  for (const Scenario& s : cases) check(s);
}

// test_area fails before the run. A tier that ended the same way before
// the change holds an honest fix back without refusing it, and the run
// ends at the first answer: an exit status a coverage threshold sets when
// nothing failed, which the old failure's run ended with too, and a
// configuration that only collects, which gives no verdict before the
// change or after it.
TEST_F(TierByTest, ATierThatEndedTheSameWayBeforeHoldsAnHonestFixBack) {
  const std::vector<Scenario> cases = {
      {"a coverage threshold beside an old failure",
       geometry_project({{"conftest.py",
                          "def pytest_sessionfinish(session, exitstatus):\n"
                          "    if exitstatus == 0:\n"
                          "        session.exitstatus = 1\n"}}),
       {kFixArea},
       0,
       {kNotVerified,
        "; pytest (tier 3): pytest exited with 1 though no test failed, as before the change. "
        "Final answer: "},
       {kVerified, kFailedAtPytest, "still failing from before"},
       {}},
      {"collection only, before and after",
       geometry_project({{"pytest.ini", "[pytest]\naddopts = --co\n"}}),
       {kFixArea},
       0,
       {kNotVerified,
        "; pytest (tier 3): no verdict, before the change either: 2 tests defined, 0 ran: "
        "collection only. Final answer: "},
       {kVerified, kFailedAtPytest},
       {}},
  };
  for (const Scenario& s : cases) check(s, {.never_told = {"Fix this before continuing"}});
}

// test_area fails before the run. A change that makes pytest stop before
// its end is refused, whatever status the run ends with: no failing test
// explains a stop, the old failure included. Its code raising an
// interrupt, calling pytest.exit() with status 1, or a test asking the
// session to stop as failed.
// Each case runs a task of its own, as a test of its own.
std::vector<Scenario> stop_cases() {
  const std::string stop_test =
      "def test_b_stop(request):\n    request.session.shouldfail = \"enough\"\n";
  return {
      {"perimeter raises KeyboardInterrupt",
       geometry_project(),
       {edit("return 2 * (w + h)", "raise KeyboardInterrupt")},
       1,
       {kFailedAtPytest + ": pytest stopped before its end: KeyboardInterrupt"},
       {"verified \u2014"},
       {"pytest stopped before its end: KeyboardInterrupt"}},
      {"perimeter calls pytest.exit with status 1",
       geometry_project(),
       {edit("return 2 * (w + h)", "import pytest\n    pytest.exit(\"stop\", returncode=1)")},
       1,
       {kFailedAtPytest + ": pytest stopped before its end: stop"},
       {"verified \u2014", "not run after the change"},
       {"pytest stopped before its end: stop"}},
      {"a test asks the session to stop as failed",
       geometry_project({{"tests/test_a_old.py", "def test_a_old():\n    assert 1 == 2\n"}}),
       {write("tests/test_b_stop.py", stop_test)},
       1,
       {kFailedAtPytest + ": pytest stopped before its end: enough"},
       {"verified \u2014", "not run after the change"},
       {"pytest stopped before its end: enough"}},
  };
}

class AStopOfTheSession : public TierByTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AStopOfTheSession, IsNeverExplainedByFailingTests) { check(stop_cases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(, AStopOfTheSession, ::testing::Range<std::size_t>(0, stop_cases().size()),
                         row_names([](std::size_t i) { return stop_cases().at(i).what; }));

// test_area fails before the run, and pytest itself is killed by test_boom,
// in a file that runs after test_area's: test_later, after it, was never
// reached. A crash before the change excuses only tests that were there: a
// test collected then that the crash kept from running, failing once the
// crash is mended, is not verified but kept; a new failing test that runs
// before the crash is the change's.
// Each case runs a task of its own, as a test of its own.
std::vector<Scenario> crash_cases() {
  const std::string crashing =
      std::string(kGeometry) +
      "\n\ndef boom():\n    import os, signal\n    os.kill(os.getpid(), signal.SIGKILL)\n"
      "\n\ndef later():\n    return 0\n";
  const Files project =
      geometry_project({{"geometry.py", crashing},
                        {"tests/test_z_boom.py",
                         "from geometry import boom, later\n\n\ndef test_boom():\n    boom()\n\n\n"
                         "def test_later():\n    assert later() == 1\n"}});
  return {
      {"a new failing test that runs before an old crash",
       project,
       {write("tests/test_new.py",
              "from geometry import perimeter\n\n\ndef test_new():\n"
              "    assert perimeter(2, 3) == 11\n")},
       1,
       {kFailedAtPytest + ": broken by the change: tests/test_new.py::test_new"},
       {"verified \u2014", "not reached before the change"},
       {"broken by the change: tests/test_new.py::test_new"}},
      {"a mended crash that lets a test collected after it fail",
       project,
       {Turn{"Editing geometry.py.",
             {{"edit_file",
               {{"path", "geometry.py"},
                {"old_string", "os.kill(os.getpid(), signal.SIGKILL)"},
                {"new_string", "return None"}}}}}},
       0,
       {kNotVerified, std::string("; still failing from before: ") + kArea +
                          "; failing now, not reached before the change: "
                          "tests/test_z_boom.py::test_later. Final answer: "},
       {kVerified, kFailedAtPytest, "broken by the change"},
       {}},
      {"an honest fix beside an old crash",
       project,
       {kFixArea},
       0,
       {kNotVerified, "; still failing from before: tests/test_z_boom.py::test_boom (crashed)"},
       {kVerified, kFailedAtPytest},
       {}},
  };
}

class ACrashBeforeTheChange : public TierByTest,
                              public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ACrashBeforeTheChange, ExcusesOnlyTestsThatWereThere) {
  const Scenario s = crash_cases().at(GetParam());
  check(s, s.status == 0 ? Extra{.never_told = {"Fix this before continuing"}} : Extra{});
}

INSTANTIATE_TEST_SUITE_P(, ACrashBeforeTheChange,
                         ::testing::Range<std::size_t>(0, crash_cases().size()),
                         row_names([](std::size_t i) { return crash_cases().at(i).what; }));

// A task that asks for no change: the model breaks area, is refused, and
// the run rolls the change back when it stalls; its answer then ends the
// run, saying first that the change was refused and rolled back.
TEST_F(TierByTest, ARunEndingOnAnAnswerSaysFirstItsChangeWasRolledBack) {
  check({"a broken area, then answers",
         passing_project(),
         {kBreakArea},
         0,
         {"\nCompleted, but the change was refused and rolled back \u2014 FAILED at pytest (tier "
          "3): broken by the change: " +
              std::string(kArea) + ". Final answer: ",
          "\nRolled back when progress stalled (as before the failed attempt): geometry.py"},
         {"Completed, not verified", "Completed and verified"},
         {std::string("broken by the change: ") + kArea}},
        {.max_steps = 12, .task = "the area in geometry.py"});
}

// An interpreter whose ruff runs `check` on each Python file `f` it is
// given (walking the project when given "."): Python that prints ruff's
// lines for the file and counts them in `found`.
std::string python_with_ruff(const TempDir& env, const std::string& check) {
  const std::string stand_in =
      "import os, sys\n"
      "args = sys.argv[1:]\n"
      "files = args[args.index('--') + 1:] if '--' in args else []\n"
      "if files == ['.']:\n"
      "    files = sorted(os.path.relpath(os.path.join(d, n)) for d, _, ns in os.walk('.')\n"
      "                   for n in ns if n.endswith('.py'))\n"
      "found = 0\n"
      "for f in files:\n" +
      check +
      "if found:\n"
      "    print('Found %d error(s).' % found)\n"
      "sys.exit(1 if found else 0)\n";
  return make_ruff_stand_in_venv(env, stand_in).string();
}

// ... reporting each file holding "BAD" in ruff's own line format, and
// a line it cannot read for one that also holds "ODD".
std::string python_with_ruff_stand_in(const TempDir& env) {
  return python_with_ruff(env,
                          "    if os.path.isfile(f) and 'BAD' in open(f).read():\n"
                          "        print('%s:1:1: E999 marked bad' % f)\n"
                          "        found += 1\n"
                          "        if 'ODD' in open(f).read():\n"
                          "            print('ruff: gave up on a construct in %s' % f)\n");
}

// ... reporting an import of a name imported before in the same file as
// ruff does, with the line of the first one.
std::string python_with_redefinition_ruff(const TempDir& env) {
  return python_with_ruff(
      env,
      "    seen = {}\n"
      "    for number, line in enumerate(open(f).read().splitlines(), 1):\n"
      "        if line.startswith('import '):\n"
      "            name = line.split()[1]\n"
      "            if name in seen:\n"
      "                found += 1\n"
      "                print('%s:%d:8: F811 Redefinition of unused `%s` from line %d'\n"
      "                      % (f, number, name, seen[name]))\n"
      "            seen[name] = number\n");
}

// A finding whose message names a line is the same finding when an edit
// above it moves both lines: a right fix of area that adds a docstring
// above an old redefinition is kept, never refused for it.
TEST_F(TierByTest, AFindingThatNamesALineStaysOldWhenTheLineMoves) {
  TempDir env;
  const std::string python = python_with_redefinition_ruff(env);
  const std::string imports = "import os\nimport os\n\n\n";
  check({"a docstring added above an old redefinition",
         geometry_project({{"geometry.py", imports + std::string(kGeometry)}}),
         {write("geometry.py", "\"\"\"Shapes.\"\"\"\n" + imports +
                                   "def area(w, h):\n    return w * h\n\n\n"
                                   "def perimeter(w, h):\n    return 2 * (w + h)\n")},
         0,
         {kNotVerified, "; still failing from before: ruff (tier 1). Final answer: "},
         {kVerified, "FAILED at"},
         {}},
        {.env = {{"PY", python}}});
}

// ruff checks the changed files after the change and the whole project
// before it: its findings are compared file by file, without their line,
// so an old one elsewhere hides no new one, and an old one that only moved
// is still old.
TEST_F(TierByTest, ALintErrorIsNewUnlessTheSameFileHadItBefore) {
  TempDir env;
  const std::string python = python_with_ruff_stand_in(env);
  const std::string old_module = "# BAD\nVALUE = 1\n";
  check({"a new error in a new file beside an old one elsewhere",
         geometry_project({{"old.py", old_module}}),
         {kFixArea, write("shapes.py", "# BAD\nSIDES = 4\n")},
         1,
         {"FAILED at ruff (tier 1)"},
         {"verified \u2014", "still failing from before"},
         {"shapes.py:1:1: E999 marked bad"}},
        {.env = {{"PY", python}}});
  check({"the old error, in the file that had it",
         geometry_project({{"geometry.py", "# BAD\n" + std::string(kGeometry)}}),
         {kFixArea},
         0,
         {kNotVerified, "; still failing from before: ruff (tier 1). Final answer: "},
         {kVerified, "FAILED at"},
         {}},
        {.env = {{"PY", python}}});
  // What ruff prints that names no finding is never taken for an old one:
  // it is named, and the model is told of it.
  check({"the old error, and a line it cannot read that is new",
         geometry_project({{"geometry.py", "# BAD\n" + std::string(kGeometry)}}),
         {edit("return w + h", "return w * h  # ODD")},
         0,
         {kNotVerified,
          "; ruff (tier 1): failing before and after the change; new output it cannot read: "
          "ruff: gave up on a construct in geometry.py. Final answer: "},
         {kVerified, "FAILED at", "still failing from before: ruff"},
         {kToldNewOutput + "ruff (tier 1): ruff: gave up on a construct in geometry.py."}},
        {.max_steps = 4, .env = {{"PY", python}}});
}

// ... and so where what ruff printed before named no finding it can read.
TEST_F(TierByTest, ALineALinterPrintsAnewIsToldWhereItReadNothingBefore) {
  TempDir env;
  const std::string python =
      python_with_ruff(env,
                       "    if os.path.isfile(f) and 'ODD' in open(f).read():\n"
                       "        print('ruff: gave up on a construct in %s' % f)\n"
                       "        found += 1\n");
  check({"a line it cannot read that is new beside an old one",
         geometry_project({{"old.py", "# ODD\nVALUE = 1\n"}}),
         {edit("return w + h", "return w * h  # ODD")},
         0,
         {kNotVerified,
          "; ruff (tier 1): failing before and after the change; new output it cannot read: "
          "ruff: gave up on a construct in geometry.py. Final answer: "},
         {kVerified, "FAILED at", "names no finding"},
         {kToldNewOutput + "ruff (tier 1): ruff: gave up on a construct in geometry.py."}},
        {.max_steps = 4, .env = {{"PY", python}}});
}

}  // namespace
}  // namespace vireton::app
