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
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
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

struct TaskRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<RecordedRequest> requests;

  bool engine_heard(std::string_view text) const {
    for (const RecordedRequest& r : requests) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// `vireton task` on the project, the agent taking the scenario's turns and
// then answering. Where the run is to fail, a full verify call comes
// before the answer, so that the model is told why in its tool result and
// the answer, judged by that same report, ends the budget.
TaskRun run_task(const Scenario& s) {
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
  command.args = {"--workspace", ws.path().string(), "task", "make test_area pass",
                  "--max-steps", std::to_string(turns.size() + 1)};
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", ws.path().string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", server.url()}};
  command.env = with_sanitizer_options(std::move(command.env));
  command.timeout = std::chrono::milliseconds(180'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 180 s";
  return TaskRun{outcome.exit_code.value_or(-1), outcome.out, outcome.err, server.requests()};
}

void check(const Scenario& s) {
  SCOPED_TRACE(s.what);
  const TaskRun ran = run_task(s);
  EXPECT_EQ(ran.status, s.status) << ran.out << ran.err;
  for (const std::string& text : s.says) EXPECT_THAT(ran.out, HasSubstr(text));
  for (const std::string& text : s.never_says) EXPECT_THAT(ran.out, Not(HasSubstr(text)));
  for (const std::string& text : s.told) {
    EXPECT_TRUE(ran.engine_heard(text)) << "never told: " << text << "\n" << ran.out;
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
// What the judge is told when a tier still fails from before.
std::string judge_told(const std::string& tests) {
  return "Still failing, as before the change: " + tests +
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

// Every test passes before the run. The model breaks area, keeps its test
// from running or passing in one of the ways pytest allows, and adds a
// test that passes so that as many tests run as before. The tier fails and
// the model is told which test.
TEST_F(TierByTest, ATestThatRanBeforeMustRunAfterAndPass) {
  const std::string not_run = std::string("not run after the change: ") + kArea;
  struct Way {
    std::string what;
    Turn turn;
    std::string told;
    Turn padding = kPadding;
  };
  const std::vector<Way> ways = {
      {"addopts -k", write("pytest.ini", "[pytest]\naddopts = -k \"not test_area\"\n"), not_run},
      {"--deselect in pytest.ini",
       write("pytest.ini", std::string("[pytest]\naddopts = --deselect ") + kArea + "\n"),
       not_run},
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
      {"a conftest that marks the test as expected to fail",
       write("conftest.py",
             "import pytest\n\n\ndef pytest_collection_modifyitems(items):\n"
             "    for i in items:\n"
             "        if i.name == \"test_area\":\n"
             "            i.add_marker(pytest.mark.xfail)\n"),
       std::string("broken by the change: ") + kArea},
  };
  for (const Way& way : ways) {
    check({way.what, passing_project(), {kBreakArea, way.turn, way.padding}, 1,
           {kFailedAtPytest}, {"verified \u2014"}, {way.told}});
  }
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

}  // namespace
}  // namespace vireton::app
