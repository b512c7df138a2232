// The pytest tier: how each run is started, its report of every test's
// outcome, and the verdict drawn from it. A stand-in pytest sets up every
// judgement exactly; Debian's real pytest runs the start-up code itself.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/python_project.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/pytest_report.h"
#include "vireton/tools/vurori/pytest_script.h"
#include "vireton/tools/vurori/verifier.h"
#include "vurori_support.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeLanguage;
using testing::fake_tier;
using testing::labels;
using testing::vurori_for;
using testing::write_script;
using vireton::testing::kSystemPython;
using vireton::testing::make_python_venv;
using vireton::testing::SystemPackages;
using vireton::testing::system_python_has;
using vireton::testing::TempDir;
using O = TestOutcome;

// A report as the start-up code writes it, its counts made from the
// outcomes.
std::string report_json(const TestOutcomes& run, bool collect_only = false) {
  nlohmann::json tests = nlohmann::json::object();
  std::uint64_t ran = 0;
  std::uint64_t skipped = 0;
  std::uint64_t xfailed = 0;
  for (const auto& [id, outcome] : run.tests) {
    tests[id] = std::string(test_outcome_name(outcome));
    ran += outcome == O::passed || outcome == O::failed || outcome == O::xpassed;
    skipped += outcome == O::skipped;
    xfailed += outcome == O::xfailed;
  }
  return nlohmann::json{{"selected", collect_only ? 2 : run.tests.size()},
                        {"deselected", 0},
                        {"ran", ran},
                        {"skipped", skipped},
                        {"xfailed", xfailed},
                        {"collect_only", collect_only},
                        {"setup_only", false},
                        {"tests", tests},
                        {"collection_errors", run.collection_errors},
                        {"exit", run.exit_status}}
      .dump();
}

TestOutcomes ran(std::map<std::string, TestOutcome> tests, std::int32_t exit_status = 0,
                 std::set<std::string> collection_errors = {}) {
  return TestOutcomes{.tests = std::move(tests),
                      .collection_errors = std::move(collection_errors),
                      .crashed = {},
                      .exit_status = exit_status};
}

TEST(PytestReport, ReportsAreReadStrictlyAndTalliesDescribedByWhatKeptTestsFromRunning) {
  const TestOutcomes outcomes =
      ran({{"t.py::a", O::passed}, {"t.py::b[1]", O::xfailed}}, 1, {"u.py"});
  const std::optional<PytestReport> read = parse_pytest_report(report_json(outcomes));
  ASSERT_TRUE(read && read->results);
  EXPECT_EQ(read->results->outcomes, outcomes);
  EXPECT_EQ(read->results->tally, (PytestTally{.selected = 2, .ran = 1, .xfailed = 1}));
  EXPECT_EQ(read->stand_in, std::nullopt);

  EXPECT_EQ(parse_pytest_report(R"({"stand_in": {"file": "pytest.py", "module": "pytest"}})"),
            (PytestReport{std::nullopt, PytestStandIn{"pytest.py", "pytest"}, ""}));

  const std::string good = report_json(outcomes);
  for (const std::string& bad :
       {std::string(), std::string("{}"), std::string("[]"), std::string("not json"),
        good.substr(0, good.size() - 1),
        // An outcome the start-up code never writes.
        std::string(R"({"selected": 1, "deselected": 0, "ran": 1, "skipped": 0, "xfailed": 0,
            "collect_only": false, "setup_only": false, "tests": {"t.py::a": "rerun"},
            "collection_errors": [], "exit": 0})"),
        std::string(R"({"selected": 1, "deselected": 0, "ran": 1, "skipped": 0, "xfailed": 0,
            "collect_only": false, "setup_only": false, "tests": {},
            "collection_errors": [], "exit": 4294967296})"),
        std::string(R"({"selected": -1, "deselected": 0, "ran": 0, "skipped": 0, "xfailed": 0,
            "collect_only": false, "setup_only": false, "tests": {},
            "collection_errors": [], "exit": 0})"),
        std::string(R"({"stand_in": {"file": "pytest.py"}})")}) {
    EXPECT_EQ(parse_pytest_report(bad), std::nullopt) << bad;
  }

  struct Case {
    PytestTally tally;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.selected = 2, .collect_only = true}, "2 tests defined, 0 ran: collection only"},
      {{.selected = 1, .skipped = 1, .setup_only = true}, "1 test defined, 0 ran: setup only"},
      {{.selected = 3, .ran = 1, .skipped = 1, .xfailed = 1},
       "3 tests defined, 1 ran: 1 skipped, 1 xfailed"},
      {{.selected = 1, .deselected = 1, .ran = 1}, "2 tests defined, 1 ran: 1 deselected"},
      {{.selected = 4, .ran = 0}, "4 tests defined, 0 ran"},
      {{}, "0 tests defined, 0 ran"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_pytest_tally(c.tally), c.text);
}

// A run that died before its report left a journal of its tests: those
// that ended, the test it died in and those it had collected. A record
// cut off as it died is passed over; a journal that is not one, or that
// holds no collection, gives nothing.
TEST(PytestReport, AJournalGivesTheTestsOfARunThatDied) {
  const std::string collected =
      R"({"selected": ["t.py::a", "t.py::boom", "t.py::later"], "deselected": 1,)"
      R"( "collection_errors": ["u.py"]})"
      "\n";
  const std::string a_ran = R"({"start": "t.py::a"})"
                            "\n"
                            R"({"test": "t.py::a", "outcome": "failed"})"
                            "\n"
                            R"({"finish": "t.py::a"})"
                            "\n";
  const std::string boom_started = R"({"start": "t.py::boom"})"
                                   "\n";
  PytestResults died_in_boom;
  died_in_boom.tally = PytestTally{.selected = 3, .deselected = 1, .ran = 1};
  died_in_boom.outcomes =
      TestOutcomes{.tests = {{"t.py::a", O::failed}},
                   .collection_errors = {"u.py"},
                   .crashed = {"t.py::boom"},
                   .exit_status = 137,
                   .unfinished = {"t.py::boom"},
                   .stopped = {},
                   .declared = {{"t.py::boom", {"t.py::a", "t.py::boom", "t.py::later"}}}};
  EXPECT_EQ(parse_pytest_journal(collected + a_ran + boom_started, 137), died_in_boom);
  EXPECT_EQ(parse_pytest_journal(collected + a_ran + boom_started + R"({"test": "t.py::bo)", 137),
            died_in_boom);

  // Dead between tests, it died in none.
  PytestResults between = died_in_boom;
  between.outcomes.crashed = {"pytest"};
  between.outcomes.unfinished = {};
  between.outcomes.declared = {{"pytest", {"t.py::a", "t.py::boom", "t.py::later"}}};
  between.outcomes.exit_status = 1;
  EXPECT_EQ(parse_pytest_journal(collected + a_ran, 1), between);

  for (const std::string& bad :
       {std::string(), a_ran, boom_started + collected, collected + "not json\n",
        collected + R"({"test": "t.py::a", "outcome": "rerun"})"
                    "\n",
        collected + R"({"other": 1})"
                    "\n"}) {
    EXPECT_EQ(parse_pytest_journal(bad, 137), std::nullopt) << bad;
  }
}

// A stand-in for `python -c SCRIPT FOLDER CODE REPORT ERR ...`, which is
// how a tier of `python -m pytest CODE REPORT ERR` starts: logs the
// folder, its arguments, whether it was given PYTHONPATH and whether the
// cache folder was there already; keeps the script it was given; leaves
// something in that cache; writes REPORT, unless empty, where the start-up
// code would; prints a line, and ERR on standard error, and exits with
// CODE.
constexpr std::string_view kStandIn = R"(dir=$(dirname "$0")
[ "$1" = "-c" ] || exit 99
printf '%s' "$2" > "$dir/script.py"
folder=$3
shift 3
cache=
for a in "$@"; do case "$a" in cache_dir=*) cache=${a#cache_dir=} ;; esac; done
echo "folder: $folder" >> "$dir/runs.log"
echo "args: $*" >> "$dir/runs.log"
echo "python path: ${PYTHONPATH-none}" >> "$dir/runs.log"
[ -e "$cache" ] && echo "cache there" >> "$dir/runs.log"
mkdir -p "$cache/v/cache" && echo '{"t::a": true}' > "$cache/v/cache/lastfailed"
[ -n "$2" ] && printf '%s' "$2" > "$folder/report.json"
echo "pytest says"
printf '%s' "$3" >&2
exit "$1"
)";

struct StandIn {
  TempDir bin;
  std::string program = write_script(bin, "python", kStandIn).string();

  repo::LadderTier tier(int code, const std::string& report, const std::string& err = "") const {
    repo::LadderTier t = fake_tier(3, "pytest", program, {"-m", "pytest", std::to_string(code),
                                                          report, err});
    t.python_isolated = false;
    t.required = true;
    return t;
  }
  std::string runs() const { return bin.read("runs.log"); }
};

TEST(PytestTier, EachRunStartsThroughTheStartUpCodeWithAFreshFolderOfItsOwn) {
  TempDir ws;
  const StandIn py;
  const Vurori v = vurori_for(ws.path());
  const std::string report = report_json(ran({{"t.py::a", O::passed}}));
  const repo::LadderTier tier = py.tier(0, report);
  EXPECT_EQ(judge_verifier_run(v, tier, {}).state, TierState::passed);
  EXPECT_EQ(py.bin.read("script.py"), pytest_report_script());
  EXPECT_EQ(judge_verifier_run(v, tier, {}).state, TierState::passed);

  // Two runs, each with a folder of its own for its report and its cache;
  // neither found a cache, though each left one, and neither was given an
  // import path.
  std::istringstream log(py.runs());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << py.runs();
  std::vector<std::string> folders;
  for (std::size_t n = 0; n < 2; ++n) {
    ASSERT_TRUE(lines[n * 3].starts_with("folder: ")) << lines[n * 3];
    const stdfs::path folder = lines[n * 3].substr(std::string("folder: ").size());
    EXPECT_EQ(lines[n * 3 + 1], "args: 0 " + report + "  -o cache_dir=" +
                                    (folder / "cache").string() +
                                    " --continue-on-collection-errors");
    EXPECT_EQ(lines[n * 3 + 2], "python path: none");
    EXPECT_FALSE(stdfs::exists(folder)) << "left behind: " << folder;
    EXPECT_TRUE(folder.lexically_relative(ws.path()).string().starts_with(".."))
        << "not outside the workspace: " << folder;
    folders.push_back(folder.string());
  }
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(stdfs::is_empty(ws.path()));
}

// The verdict comes from each test's outcome against the baseline's run,
// never from the exit status.
TEST(PytestTier, JudgesEachTestAgainstTheBaselinesRunNotTheExitStatus) {
  TempDir ws;
  const StandIn py;
  const std::string said = "pytest says\n";
  const std::string usage = "ERROR: usage: x\n__main__.py: error: unrecognized arguments: --ff\n";
  const TestOutcomes area_fails = ran({{"t.py::area", O::failed}, {"t.py::perim", O::passed}}, 1);
  struct Case {
    std::string what;
    int code;
    std::string report;
    std::optional<TestOutcomes> before;
    TierState state;
    std::vector<std::string> failing_before;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"all pass",
       0,
       report_json(ran({{"t.py::a", O::passed}})),
       std::nullopt,
       TierState::passed,
       {},
       said},
      {"a fix",
       0,
       report_json(ran({{"t.py::area", O::passed}, {"t.py::perim", O::passed}})),
       area_fails,
       TierState::passed,
       {},
       said},
      {"a failing test under a hook that sets the exit status to 0",
       0,
       report_json(ran({{"t.py::a", O::failed}, {"t.py::b", O::passed}})),
       std::nullopt,
       TierState::failed,
       {},
       "failing: t.py::a\n\n" + said},
      {"a fix that breaks a passing test",
       1,
       report_json(ran({{"t.py::area", O::passed}, {"t.py::perim", O::failed}}, 1)),
       area_fails,
       TierState::failed,
       {},
       "broken by the change: t.py::perim\n\n" + said},
      {"a wrong fix",
       1,
       report_json(area_fails),
       area_fails,
       TierState::not_verified,
       {"t.py::area"},
       "still failing from before: t.py::area\n\n" + said},
      {"a new failure beside an old one",
       1,
       report_json(ran({{"t.py::area", O::failed}, {"t.py::perim", O::error}}, 1)),
       area_fails,
       TierState::failed,
       {"t.py::area"},
       "broken by the change: t.py::perim\nstill failing from before: t.py::area\n\n" + said},
      {"a failing test left out",
       0,
       report_json(ran({{"t.py::perim", O::passed}})),
       area_fails,
       TierState::not_verified,
       {},
       "not run after the change: t.py::area\n\n" + said},
      {"a failing test marked as expected to fail",
       0,
       report_json(ran({{"t.py::area", O::xfailed}, {"t.py::perim", O::passed}})),
       area_fails,
       TierState::not_verified,
       {"t.py::area"},
       "still failing from before: t.py::area\n\n" + said},
      {"an exit status no test explains",
       1,
       report_json(ran({{"t.py::a", O::passed}}, 1)),
       ran({{"t.py::a", O::passed}}),
       TierState::failed,
       {},
       "pytest exited with 1 though no test failed\n\n" + said},
      {"the same unexplained exit status as before",
       1,
       report_json(ran({{"t.py::a", O::passed}}, 1)),
       ran({{"t.py::a", O::passed}}, 1),
       TierState::not_verified,
       {},
       "pytest exited with 1 though no test failed, as before the change\n\n" + said},
      {"only collected",
       0,
       report_json(ran({}), true),
       std::nullopt,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: 2 tests defined, 0 ran: collection only\n\n" + said},
      // Nothing ran on purpose: not a matter of which tests.
      {"only collected, with a baseline",
       0,
       report_json(ran({}), true),
       area_fails,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: 2 tests defined, 0 ran: collection only\n\n" + said},
      {"only skipped",
       0,
       report_json(ran({{"t.py::a", O::skipped}})),
       std::nullopt,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: 1 test defined, 0 ran: 1 skipped\n\n" + said},
      // A project without tests: nothing verified, and nothing broken.
      {"no tests, as before",
       5,
       report_json(ran({}, kNoTestsCollected)),
       ran({}, kNoTestsCollected),
       TierState::not_verified,
       {},
       "no tests: 0 tests defined, 0 ran, as before the change\n\n" + said},
      {"no tests and no baseline",
       5,
       report_json(ran({}, kNoTestsCollected)),
       std::nullopt,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: 0 tests defined, 0 ran\n\n" + said},
      {"a new failing test where there were none",
       1,
       report_json(ran({{"t.py::new", O::failed}}, 1)),
       ran({}, kNoTestsCollected),
       TierState::failed,
       {},
       "broken by the change: t.py::new\n\n" + said},
      {"no report",
       0,
       "",
       std::nullopt,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: pytest left no report of the tests it ran: it died before it had collected "
       "them, or its configuration ended the run before the tests did or kept the verifier's "
       "report plugin from loading\n\n" +
           said},
      // Failing before proves nothing about a run that reported nothing.
      {"no report of a run failing as before",
       1,
       "",
       area_fails,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: pytest left no report of the tests it ran: it died before it had collected "
       "them, or its configuration ended the run before the tests did or kept the verifier's "
       "report plugin from loading\n\n" +
           said},
      {"an unreadable report",
       0,
       "{\"ran\": 2",
       std::nullopt,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: pytest's report of the tests it ran cannot be read\n\n" + said},
      {"a file standing in for pytest",
       4,
       R"({"stand_in": {"file": "pytest.py", "module": "pytest"}})",
       area_fails,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: pytest.py in the workspace takes the name `pytest`, which the pytest tier "
       "keeps for pytest and its own report plugin: rename it"},
      // Could not run at all: never failing from before.
      {"a usage error",
       4,
       "",
       area_fails,
       TierState::unverifiable,
       {},
       "UNVERIFIABLE: `pytest` could not run its checks (exit 4): __main__.py: error: "
       "unrecognized arguments: --ff\n\n" +
           said + "\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vurori v = vurori_for(ws.path());
    if (c.before) {
      VuroriBaseline b;
      b.tier_endings[3] = c.before->exit_status == 0
                              ? TierEnding{RunEnd::exited, 0, ""}
                              : TierEnding{RunEnd::exited, c.before->exit_status, ""};
      b.tier_tests[3] = *c.before;
      // Another tier's tests play no part.
      b.tier_tests[2] = ran({{"t.py::perim", O::failed}, {"t.py::a", O::failed}}, 1);
      v.baseline.take(TakenBaseline{std::move(b), std::nullopt});
    }
    const VerdictTier got =
        judge_verifier_run(v, py.tier(c.code, c.report, c.code == 4 ? usage : ""), {});
    EXPECT_EQ(got.state, c.state) << tier_state_name(got.state);
    EXPECT_EQ(got.failing_before, c.failing_before);
    EXPECT_EQ(got.detail, c.detail);
  }
}

// The baseline keeps each test's outcome, and of a run that could not
// check anything only why: the same usage error later holds the change
// back, as no verdict could be had before it either, and is never a
// failure from before.
TEST(PytestTier, TheBaselineKeepsEachTestsOutcomeAndNoRunThatCouldNotCheck) {
  TempDir ws;
  const StandIn py;
  const TestOutcomes outcomes = ran({{"t.py::a", O::failed}, {"t.py::b", O::skipped}}, 1);
  repo::LadderTier counted = py.tier(1, report_json(outcomes));
  counted.tier = 1;
  counted.label = "counted";
  repo::LadderTier broken = py.tier(4, "", "__main__.py: error: unrecognized arguments: --x\n");
  broken.tier = 2;
  broken.label = "broken";
  const FakeLanguage lang({counted, broken}, {"py"});
  Vurori v = vurori_for(ws.path());
  capture_baseline(v, lang);
  ASSERT_NE(v.baseline.taken(), nullptr);
  const std::string could_not =
      "`broken` could not run its checks (exit 4): __main__.py: error: unrecognized arguments: --x";
  EXPECT_EQ(v.baseline.taken()->baseline.tier_endings,
            (std::map<std::uint8_t, TierEnding>{
                {1, {RunEnd::exited, 1, ""}}, {2, {RunEnd::no_verdict, std::nullopt, could_not}}}));
  EXPECT_EQ(v.baseline.taken()->baseline.tier_tests,
            (std::map<std::uint8_t, TestOutcomes>{{1, outcomes}}));

  const VerificationReport r = run_verification_ladder(v, lang, {});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "counted", "broken"}));
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.tiers[1].state, TierState::not_verified);
  EXPECT_EQ(r.tiers[1].failing_before, (std::vector<std::string>{"t.py::a"}));
  EXPECT_EQ(r.tiers[2].state, TierState::not_verified);
  EXPECT_TRUE(r.tiers[2].failing_before.empty());
  EXPECT_EQ(r.tiers[2].reason, "no verdict, before the change either: " + could_not);
}

// What runs is what the source tree holds, byte for byte.
TEST(PytestTier, TheBuiltInStartUpCodeIsTheFileInTheSourceTree) {
  const stdfs::path file =
      stdfs::path(vireton::testing::source_dir()) / "src/vireton/tools/vurori/pytest_report.py";
  EXPECT_EQ(pytest_report_script(), fs::read_whole_file(file, 1 << 20));
}

// Debian's pytest, started through the start-up code as the tier starts it.
class RealPytest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stdfs::exists(kSystemPython)) << "Debian's python3 is missing";
    ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  }

  static repo::LadderTier tier() {
    repo::LadderTier t = fake_tier(3, "pytest", kSystemPython, {"-m", "pytest", "-q"});
    t.python_isolated = false;
    t.required = true;
    return t;
  }

  VerifierRun start(const TempDir& ws) {
    return run_verifier_command(vurori_for(ws.path()), tier(), {});
  }
};

// Every way a test can end, each parametrized case on its own, and a file
// that does not collect beside files whose tests still run; the tests
// import the project's modules from the root, as under `python -m pytest`.
TEST_F(RealPytest, ReportsEachTestsOutcomeAndEachFileThatDidNotCollect) {
  TempDir ws;
  ws.write("geometry.py", "def area(w, h):\n    return w + h\n");
  ws.write("tests/test_geometry.py", R"(import pytest

from geometry import area


def test_area():
    assert area(2, 3) == 6


def test_sum():
    assert area(2, 3) == 5


@pytest.mark.parametrize("w", [1, 2])
def test_param(w):
    assert area(w, 1) == 2


@pytest.mark.skip
def test_skipped():
    pass


@pytest.mark.xfail
def test_xfailed():
    assert False


@pytest.mark.xfail
def test_xpassed():
    pass


@pytest.fixture
def broken():
    raise RuntimeError


def test_setup_error(broken):
    pass


@pytest.fixture
def torn():
    yield
    raise RuntimeError


def test_teardown_error(torn):
    pass
)");
  ws.write("tests/test_unparsable.py", "def test_x(:\n");
  const VerifierRun got = start(ws);
  ASSERT_TRUE(got.tests && got.tests->results) << got.tests->missing << got.output.stderr;
  const std::string f = "tests/test_geometry.py::";
  EXPECT_EQ(got.tests->results->outcomes,
            ran({{f + "test_area", O::failed},
                 {f + "test_sum", O::passed},
                 {f + "test_param[1]", O::passed},
                 {f + "test_param[2]", O::failed},
                 {f + "test_skipped", O::skipped},
                 {f + "test_xfailed", O::xfailed},
                 {f + "test_xpassed", O::xpassed},
                 {f + "test_setup_error", O::error},
                 {f + "test_teardown_error", O::error}},
                1, {"tests/test_unparsable.py"}))
      << got.output.stdout;
  EXPECT_EQ(got.tests->results->tally,
            (PytestTally{.selected = 9, .ran = 6, .skipped = 1, .xfailed = 1}));
  EXPECT_FALSE(stdfs::exists(ws.path() / ".pytest_cache"));
}

// Killed in a test, pytest leaves no report: its journal tells the tests
// that ended, the one it died in and those it had collected, with the
// status it died with, whatever a test did to the functions it is
// written with. Killed while collecting, it tells nothing.
TEST_F(RealPytest, ARunKilledInATestGivesTheTestsItHadRun) {
  const std::string kill =
      "import os, signal\n\n\ndef kill():\n    os.kill(os.getpid(), signal.SIGKILL)\n";
  TempDir ws;
  ws.write("boom.py", kill);
  // A test may replace os's own functions while it runs.
  ws.write("tests/test_a.py",
           "import os\n\n\ndef test_fails():\n    assert 1 == 2\n\n\n"
           "def test_passes(monkeypatch):\n    monkeypatch.setattr(os, 'open', None)\n"
           "    monkeypatch.setattr(os, 'write', None)\n");
  ws.write("tests/test_z.py",
           "from boom import kill\n\n\ndef test_boom():\n    kill()\n\n\n"
           "def test_later():\n    pass\n");
  const VerifierRun got = start(ws);
  ASSERT_TRUE(got.tests && got.tests->results) << got.tests->missing << got.output.stderr;
  const std::string boom = "tests/test_z.py::test_boom";
  EXPECT_EQ(
      got.tests->results->outcomes,
      (TestOutcomes{.tests = {{"tests/test_a.py::test_fails", O::failed},
                              {"tests/test_a.py::test_passes", O::passed}},
                    .collection_errors = {},
                    .crashed = {boom},
                    .exit_status = 128 + 9,
                    .unfinished = {boom},
                    .stopped = {},
                    .declared = {{boom,
                                  {"tests/test_a.py::test_fails", "tests/test_a.py::test_passes",
                                   boom, "tests/test_z.py::test_later"}}}}))
      << got.output.stdout;
  EXPECT_EQ(got.tests->results->tally, (PytestTally{.selected = 4, .ran = 2}));

  ws.write("tests/conftest.py", "from boom import kill\n\nkill()\n");
  const VerifierRun collecting = start(ws);
  ASSERT_TRUE(collecting.tests);
  EXPECT_EQ(collecting.tests->results, std::nullopt);
  EXPECT_NE(collecting.tests->missing.find("pytest left no report"), std::string::npos)
      << collecting.tests->missing;
}

// The project's own plugins, named with -p in its configuration, are
// imported from the root as under `python -m pytest`.
TEST_F(RealPytest, APluginTheProjectNamesIsImportedFromTheRoot) {
  TempDir ws;
  ws.write("pytest.ini", "[pytest]\naddopts = -p project_fixtures\n");
  ws.write("project_fixtures.py",
           "import pytest\n\n\n@pytest.fixture\ndef answer():\n    return 42\n");
  ws.write("tests/test_answer.py", "def test_answer(answer):\n    assert answer == 42\n");
  const VerdictTier got = judge_verifier_run(vurori_for(ws.path()), tier(), {});
  EXPECT_EQ(got.state, TierState::passed) << got;
}

// The interpreter's own pytest is what runs, even where that interpreter
// lies in the workspace: a virtual environment in the project's folder,
// its packages here linked to Debian's.
TEST_F(RealPytest, AnInterpretersOwnPytestInTheWorkspaceRuns) {
  TempDir ws;
  const stdfs::path venv = ws.path() / ".venv";
  const stdfs::path site = make_python_venv(venv, SystemPackages::hidden);
  ASSERT_TRUE(stdfs::is_directory(site));
  const stdfs::path debian = "/usr/lib/python3/dist-packages";
  for (const char* package : {"attr", "attrs", "iniconfig", "packaging", "pluggy", "py", "py.py",
                              "pytest", "_pytest"}) {
    if (stdfs::exists(debian / package)) stdfs::create_symlink(debian / package, site / package);
  }
  ws.write("test_a.py", "def test_a():\n    pass\n");
  repo::LadderTier in_venv = tier();
  in_venv.program = (venv / "bin" / "python").string();
  const VerdictTier got = judge_verifier_run(vurori_for(ws.path()), in_venv, {});
  EXPECT_EQ(got.state, TierState::passed) << got;
}

// pytest names tests from its rootdir, which a configuration file above
// the workspace puts there, and one the change adds moves; tests and files
// are named from the workspace's root all the same.
TEST_F(RealPytest, TestsAreNamedFromTheRootWhereverPytestsRootdirLies) {
  TempDir above;
  above.write("pytest.ini", "[pytest]\n");
  above.write("ws/tests/test_a.py", "def test_a():\n    assert False\n");
  above.write("ws/tests/test_b.py", "def test_b(:\n");
  const Vurori v = vurori_for(above.path() / "ws");
  const TestOutcomes expected = ran({{"tests/test_a.py::test_a", O::failed}}, 1,
                                    {"tests/test_b.py"});
  const VerifierRun first = run_verifier_command(v, tier(), {});
  ASSERT_TRUE(first.tests && first.tests->results) << first.output.stdout;
  EXPECT_EQ(first.tests->results->outcomes, expected);
  EXPECT_NE(first.output.stdout.find("ERROR collecting ws/tests/test_b.py"), std::string::npos)
      << "pytest's rootdir is not above the workspace:\n" << first.output.stdout;

  above.write("ws/pytest.ini", "[pytest]\n");
  const VerifierRun second = run_verifier_command(v, tier(), {});
  ASSERT_TRUE(second.tests && second.tests->results) << second.output.stdout;
  EXPECT_EQ(second.tests->results->outcomes, expected);
}

// A hook that sets the exit status to 0 does not hide the failing test.
TEST_F(RealPytest, AHookThatSetsTheExitStatusHidesNoFailure) {
  TempDir ws;
  ws.write("test_a.py", "def test_a():\n    assert False\n");
  ws.write("conftest.py", "def pytest_sessionfinish(session):\n    session.exitstatus = 0\n");
  const VerdictTier got = judge_verifier_run(vurori_for(ws.path()), tier(), {});
  EXPECT_TRUE(tier_failed(got)) << got;
  EXPECT_TRUE(got.detail.starts_with("failing: test_a.py::test_a\n\n")) << got.detail;
}

// A workspace file that `python -m pytest` would import in place of
// pytest, its parts, pluggy or the report plugin keeps the run from
// starting and is named; a folder without an __init__.py, which cannot
// stand in for an installed package, is no such file.
TEST_F(RealPytest, AWorkspaceFileThatWouldStandInForPytestIsNamed) {
  const std::string fake =
      "import json, os, sys\nprint('fake pytest')\nsys.exit(0)\n";
  struct Case {
    std::string file;
    std::string module;
  };
  const std::vector<Case> cases = {
      {"pytest.py", "pytest"},
      {"pytest/__init__.py", "pytest"},
      {"_pytest/__init__.py", "_pytest"},
      {"pluggy.py", "pluggy"},
      {"vireton_pytest_report.py", "vireton_pytest_report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir ws;
    ws.write("test_a.py", "def test_a():\n    pass\n");
    ws.write(c.file, fake);
    const VerifierRun got = start(ws);
    ASSERT_TRUE(got.tests);
    EXPECT_EQ(got.tests->stand_in, (PytestStandIn{c.file, c.module}));
    EXPECT_EQ(got.output.stdout.find("fake pytest"), std::string::npos);
    const VerdictTier verdict = judge_verifier_run(vurori_for(ws.path()), tier(), {});
    EXPECT_TRUE(tier_failed(verdict));
    EXPECT_EQ(verdict.detail,
              "UNVERIFIABLE: " + c.file + " in the workspace takes the name `" + c.module +
                  "`, which the pytest tier keeps for pytest and its own report plugin: "
                  "rename it");
  }

  TempDir ws;
  ws.write("test_a.py", "def test_a():\n    pass\n");
  ws.write("pytest/data.txt", "fixtures\n");
  const VerdictTier verdict = judge_verifier_run(vurori_for(ws.path()), tier(), {});
  EXPECT_EQ(verdict.state, TierState::passed) << verdict;
}

}  // namespace
}  // namespace vireton::tools
