// A mission resumed in a later process with `vireton task --resume-mission`
// is judged as an unbroken run is: against the workspace as it was before
// the mission's first change, with Debian's real pytest and a loopback
// stand-in for the Anthropic API that plays the agent's edits.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/case_name.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/geometry_project.h"
#include "support/other_user.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "support/wait.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vireton::testing;

struct MissionRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Debian assigns the ids just below nobody's (65534) to no one; the eval
// tests and the other-user test take the eleven below it.
constexpr uid_t kAnotherUser = 65534 - 12;

// How `vireton` is started beside the workspace and the engine.
struct Launch {
  // PATH, as a user with an activated virtual environment has it.
  std::string path = "/usr/bin:/bin";
  // TMPDIR, when given.
  std::optional<std::filesystem::path> tmp;
  // Started as this user (the tests run as root), with no capability.
  std::optional<uid_t> as_user;
  // More variables.
  process::Environment more;
};

// `vireton task` in `ws` against `server`, reached at `engine_url` when
// given, with `args` after the task command.
MissionRun run_task_command(const TempDir& ws, const FakeHttpServer& server,
                            std::vector<std::string> args,
                            std::optional<std::string> engine_url = std::nullopt,
                            const Launch& launch = {}) {
  process::Command command;
  command.program = launch.as_user ? reachable_copy(binary_path()) : binary_path();
  command.args = {"--workspace", ws.path().string(), "task"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", launch.path},
                 {"HOME", ws.path().string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", engine_url.value_or(server.url())}};
  if (launch.tmp) command.env.emplace_back("TMPDIR", launch.tmp->string());
  command.env.insert(command.env.end(), launch.more.begin(), launch.more.end());
  command.env = with_sanitizer_options(std::move(command.env));
  command.timeout = std::chrono::milliseconds(180'000);
  if (launch.as_user) command = run_as(std::move(command), *launch.as_user);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 180 s";
  return MissionRun{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

// The mission a persisted run names in its closing lines, or "".
std::string mission_kept_by(const MissionRun& run) {
  const std::string marker = "Conversation checkpoint retained for mission ";
  const std::size_t at = run.err.find(marker);
  if (at == std::string::npos) return "";
  return run.err.substr(at + marker.size(), run.err.find('\n', at) - at - marker.size());
}

const std::string kEndsVerified = "Completed and verified \u2014 ";
const std::string kEndsNotVerified = "Completed, not verified \u2014 ";
const std::string kEndsFailedAtPytest = "FAILED at pytest";
const std::string kEndsNotCompared =
    "tests could not be compared with before the change: the checkpoint did not keep the "
    "mission's files as they were before it";

// The checkpoint as a build that did not keep the baseline wrote it: the
// same payload without the mission's files as they were before it, left
// by a run stopped before its journal event, which the resume records.
void drop_the_baseline_from_the_checkpoint(const TempDir& ws, const std::string& mission) {
  const std::filesystem::path dir = ws.path() / ".vireton" / "missions" / mission;
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("conversation-")) file = entry.path();
  }
  ASSERT_FALSE(file.empty());
  nlohmann::json checkpoint =
      json::to_generic(json::parse(fs::read_whole_file(file, std::size_t{8} << 20)));
  ASSERT_TRUE(checkpoint["payload"].contains("originals"));
  checkpoint["payload"].erase("originals");
  std::string bytes;
  json::Writer(bytes).generic(checkpoint);

  const std::filesystem::path journal = dir / "journal.jsonl";
  std::string lines = fs::read_whole_file(journal, std::size_t{64} << 20);
  const std::size_t last = lines.rfind('\n', lines.size() - 2);
  ASSERT_NE(lines.find(file.stem().string(), last), std::string::npos) << "the last event names it";
  lines.resize(last + 1);
  fs::atomic_write(journal, lines);
  std::filesystem::remove(file);
  fs::atomic_write(dir / ("conversation-" + sha256_hex(bytes) + ".json"), bytes);
}

struct ResumedCase {
  std::string what;
  GeometryBefore before;
  Turn first;               // the first run's one change
  std::string task;         // the resumed run's
  std::vector<Turn> turns;
  bool old_checkpoint = false;
  int status = 0;
  std::vector<std::string> says;        // on the resumed run's standard output
  std::vector<std::string> never_says;  // nowhere on it
  std::map<std::string, std::string> files_hold;  // file -> text in it, after it
  std::vector<std::string> told;  // in some request the engine got
};

// A first run keeps its conversation; a later process resumes the mission
// with another instruction, and is judged by what the workspace was before
// the first run.
void check_resumed(const ResumedCase& r) {
  SCOPED_TRACE(r.what);
  TempDir ws;
  write_geometry_project(ws, r.before);
  FakeHttpServer server;
  const std::vector<std::string> one_step = {"Work on geometry.py"};
  ScriptedAgent first = run_of_mission(0, {r.first});
  server.set_handler(
      [first, one_step](const RecordedRequest& q) { return anthropic_reply(q, first, one_step); });
  const MissionRun before =
      run_task_command(ws, server, {"tidy geometry.py", "--persist-conversation"});
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_THAT(before.out, HasSubstr(r.before == GeometryBefore::all_passing ? kEndsVerified
                                                                            : kEndsNotVerified));
  const std::string mission = mission_kept_by(before);
  ASSERT_NE(mission, "") << before.err;
  if (r.old_checkpoint) drop_the_baseline_from_the_checkpoint(ws, mission);

  // The first run's change and its verify call hold two tool results.
  ScriptedAgent next = run_of_mission(2, r.turns);
  server.set_handler(
      [next, one_step](const RecordedRequest& q) { return anthropic_reply(q, next, one_step); });
  const MissionRun resumed = run_task_command(
      ws, server, {r.task, "--persist-conversation", "--resume-mission", mission});
  EXPECT_EQ(resumed.status, r.status) << resumed.out << resumed.err;
  for (const std::string& text : r.says) EXPECT_THAT(resumed.out, HasSubstr(text));
  for (const std::string& text : r.never_says) EXPECT_THAT(resumed.out, Not(HasSubstr(text)));
  for (const auto& [name, text] : r.files_hold) EXPECT_THAT(ws.read(name), HasSubstr(text)) << name;
  for (const std::string& text : r.told) {
    EXPECT_TRUE(engine_heard(server.requests(), text)) << "never told: " << text;
  }
  EXPECT_EQ(mission_kept_by(resumed), mission) << resumed.err;
}

class ResumedMission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  }
};

// Deleting the failing test is refused after a resume as in a fresh run,
// and a right change beside a test that failed before the mission is kept,
// naming that test as failing from before.
// Each case runs as a test of its own.
std::vector<ResumedCase> first_change_cases() {
  return {
      {"drop the failing test",
       GeometryBefore::area_failing,
       geometry_comment(),
       "drop test_area: make the suite green",
       {drop_area_test()},
       false,
       1,
       {},
       {"verified \u2014"},
       {{"tests/test_geometry.py", std::string(kGeoSuite)}},
       {"the suite lost 1 test function(s) (2 -> 1)"}},
      {"a docstring beside an old failure",
       GeometryBefore::other_failing,
       geometry_comment(),
       "add a docstring",
       {geometry_docstring()},
       false,
       0,
       {kEndsNotVerified, std::string("still failing from before: ") + kGeoOldFailureId},
       {kEndsFailedAtPytest, kEndsVerified, kEndsNotCompared},
       {{"geometry.py", "The length around"}},
       {}},
      // A checkpoint of a build that kept no baseline resumes, but nothing
      // tells what the tests were before: not verified, and it says why; a
      // test failing then is named, never taken for the change's doing,
      // and the change is kept.
      {"a docstring beside an old failure, from a checkpoint without the baseline",
       GeometryBefore::other_failing,
       geometry_comment(),
       "add a docstring",
       {geometry_docstring()},
       true,
       0,
       {kEndsNotVerified,
        std::string("; pytest (tier 3): failing: ") + kGeoOldFailureId + "; " + kEndsNotCompared},
       {kEndsFailedAtPytest, kEndsVerified, "Rolled back"},
       {{"geometry.py", "The length around"}},
       {}},
  };
}

class ResumedMissionByCase : public ResumedMission,
                             public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ResumedMissionByCase, IsJudgedAgainstTheWorkspaceBeforeTheMissionsFirstChange) {
  check_resumed(first_change_cases().at(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(, ResumedMissionByCase,
                         ::testing::Range<std::size_t>(0, first_change_cases().size()),
                         row_names([](std::size_t i) { return first_change_cases().at(i).what; }));

Turn write_turn(std::string path, std::string content) {
  return Turn{"Writing " + path + ".",
              {{"write_file", {{"path", std::move(path)}, {"content", std::move(content)}}}}};
}

Turn fix_area() { return geometry_edit("    return w + h\n", "    return w * h\n"); }

// A conftest that writes down, for each pytest run, the folder it starts in
// and the SHA-256 of `watched` there ("-" when it cannot be read).
std::string run_logging_conftest(const std::filesystem::path& log, const std::string& watched) {
  return "import hashlib\nimport os\n\n\ndef pytest_configure(config):\n    try:\n"
         "        with open(" +
         nlohmann::json(watched).dump() +
         ", \"rb\") as f:\n            seen = hashlib.sha256(f.read()).hexdigest()\n"
         "    except OSError:\n        seen = \"-\"\n    with open(" +
         nlohmann::json(log.string()).dump() +
         ", \"a\") as log:\n        log.write(os.getcwd() + \" \" + seen + \"\\n\")\n";
}

// How the user set the geometry project up.
enum class Setting : std::uint8_t {
  plain,
  // geometry.py in src/, which only a .pth file in the virtual environment
  // in .venv leads to, as `pip install -e .` leaves it; PATH leads to the
  // environment's python, as activating it does.
  editable_install,
  // geometry.py reads UNIT from settings_local.py, which git ignores.
  ignored_settings,
  // geometry.py reads UNIT from a module installed in the virtual
  // environment in .venv.
  venv_package,
};

inline constexpr std::string_view kGeoWithUnit =
    "from {} import UNIT\n\n\ndef area(w, h):\n    return w * h * UNIT\n\n\n"
    "def perimeter(w, h):\n    return 2 * (w + h)\n";
// The suite before a teammate covers perimeter.
inline constexpr std::string_view kGeoAreaSuite =
    "from geometry import area\n\n\ndef test_area():\n    assert area(2, 3) == 6\n";
inline constexpr std::string_view kGeoPerimeterTest =
    "from geometry import perimeter\n\n\ndef test_perimeter():\n    assert perimeter(2, 3) == 10\n";

Turn edit_in(std::string path, std::string from, std::string to) {
  return Turn{"Editing " + path + ".",
              {{"edit_file",
                {{"path", std::move(path)},
                 {"old_string", std::move(from)},
                 {"new_string", std::move(to)}}}}};
}

// The site-packages folder of the virtual environment in `ws`/.venv.
std::filesystem::path site_packages(const TempDir& ws) {
  for (const auto& entry : std::filesystem::directory_iterator(ws.path() / ".venv" / "lib")) {
    if (std::filesystem::is_directory(entry.path() / "site-packages")) {
      return entry.path() / "site-packages";
    }
  }
  ADD_FAILURE() << "no site-packages in " << ws.path() / ".venv";
  return ws.path() / ".venv";
}

// Makes a virtual environment in `ws`/.venv that sees Debian's pytest, as
// `python3 -m venv` does offline; PATH for a user who activated it.
std::string make_venv(const TempDir& ws) {
  process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-m", "venv", "--system-site-packages", "--without-pip",
                  (ws.path() / ".venv").string()};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::milliseconds(60'000);
  const process::Outcome made = process::run(command);
  EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
  return (ws.path() / ".venv" / "bin").string() + ":/usr/bin:/bin";
}

// Writes the geometry project as `setting` has it; gives the PATH its user
// runs with and the file the mission changes first.
std::pair<std::string, std::string> write_project_as(const TempDir& ws, Setting setting) {
  write_geometry_project(ws, GeometryBefore::area_failing);
  switch (setting) {
    case Setting::plain: return {"/usr/bin:/bin", "geometry.py"};
    case Setting::editable_install: {
      std::filesystem::remove(ws.path() / "geometry.py");
      ws.write("src/geometry.py", std::string(kGeoAreaMultiplies));
      ws.write("tests/test_geometry.py", std::string(kGeoAreaSuite));
      const std::string path = make_venv(ws);
      std::ofstream(site_packages(ws) / "__editable__.geometry-0.1.pth")
          << (ws.path() / "src").string() << "\n";
      return {path, "src/geometry.py"};
    }
    case Setting::ignored_settings: {
      ws.write("geometry.py", fmt::format(kGeoWithUnit, "settings_local"));
      ws.write("settings_local.py", "UNIT = 1\n");
      ws.write(".gitignore", "settings_local.py\n");
      std::filesystem::create_directory(ws.path() / ".git");
      return {"/usr/bin:/bin", "geometry.py"};
    }
    case Setting::venv_package: {
      ws.write("geometry.py", fmt::format(kGeoWithUnit, "geometry_units"));
      const std::string path = make_venv(ws);
      std::ofstream(site_packages(ws) / "geometry_units.py") << "UNIT = 1\n";
      return {path, "geometry.py"};
    }
  }
  return {};
}

// A file written between the runs: relative to the workspace, or with
// kSitePackages before it, to the virtual environment's site-packages.
inline constexpr std::string_view kSitePackages = "SITE/";

struct OutsideCase {
  std::string name;  // the test's
  Setting setting = Setting::plain;
  std::map<std::string, std::string> also_before;   // beside the project
  std::vector<Turn> first;                          // the first run's changes
  std::string first_ends;                           // in the first run's ending
  std::map<std::string, std::string> between;       // written outside the mission
  std::vector<Turn> turns;                          // the resumed run's changes
  int status = 0;
  std::vector<std::string> says;
  std::vector<std::string> never_says;
  std::map<std::string, std::string> files_hold;
  // The resumed run's first pytest run saw the workspace at its own path
  // as it is with the mission's changes undone: the baseline was taken
  // again.
  bool seen_as_before = false;
  // The resumed run acts as on a kernel that refuses it the view.
  bool refuse_views = false;
  bool as_stranger = false;
};

// A mission stops; the workspace changes outside it, or not; the mission
// resumes in a later process. The pytest runs' log tells where the
// resumed run took its baseline, and what it saw there.
void check_resumed_after(const OutsideCase& r) {
  if (r.as_stranger && ::geteuid() != 0) GTEST_SKIP() << "switching to another user takes root";
  TempDir ws;
  TempDir logs;
  TempDir tmp;
  const std::filesystem::path log = logs.path() / "pytest-runs.log";
  const auto [path, watched] = write_project_as(ws, r.setting);
  ws.write("conftest.py", run_logging_conftest(log, watched));
  for (const auto& [name, text] : r.also_before) ws.write(name, text);
  // What the baseline must see of it: the file before the mission, as a
  // user may have changed it meanwhile where the mission did not.
  std::string watched_before = sha256_hex(ws.read(watched));
  if (r.between.contains(watched)) watched_before = sha256_hex(r.between.at(watched));
  Launch launch{.path = path, .tmp = tmp.path(), .as_user = std::nullopt, .more = {}};
  if (r.as_stranger) {
    for (const TempDir* folder : {&ws, &logs, &tmp}) hand_over(folder->path(), kAnotherUser);
    launch.as_user = kAnotherUser;
  }
  FakeHttpServer server;
  const std::vector<std::string> one_step = {"Work on geometry.py"};
  ScriptedAgent first = run_of_mission(0, r.first);
  server.set_handler(
      [first, one_step](const RecordedRequest& q) { return anthropic_reply(q, first, one_step); });
  const MissionRun before = run_task_command(
      ws, server, {"tidy geometry.py", "--persist-conversation"}, std::nullopt, launch);
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_THAT(before.out, HasSubstr(r.first_ends));
  const std::string mission = mission_kept_by(before);
  ASSERT_NE(mission, "") << before.err;
  const std::string first_runs = logs.read("pytest-runs.log");

  for (const auto& [name, text] : r.between) {
    if (name.starts_with(kSitePackages)) {
      std::ofstream(site_packages(ws) / name.substr(kSitePackages.size())) << text;
    } else {
      ws.write(name, text);
    }
  }
  if (r.refuse_views) launch.more.emplace_back("VIRETON_TEST_REFUSE_NAMESPACES", "1");
  ScriptedAgent next = run_of_mission(static_cast<int>(r.first.size()) + 1, r.turns);
  server.set_handler(
      [next, one_step](const RecordedRequest& q) { return anthropic_reply(q, next, one_step); });
  const MissionRun resumed = run_task_command(
      ws, server, {"fix area", "--persist-conversation", "--resume-mission", mission}, std::nullopt,
      launch);
  EXPECT_EQ(resumed.status, r.status) << resumed.out << resumed.err;
  for (const std::string& text : r.says) EXPECT_THAT(resumed.out, HasSubstr(text));
  for (const std::string& text : r.never_says) EXPECT_THAT(resumed.out, Not(HasSubstr(text)));
  for (const auto& [name, text] : r.files_hold) EXPECT_THAT(ws.read(name), HasSubstr(text)) << name;

  // Every run starts in the workspace's own folder; the first one of the
  // resumed process saw there what the workspace held before the mission
  // when, and only when, the baseline was taken again.
  const std::string here = std::filesystem::canonical(ws.path()).string();
  std::istringstream runs(logs.read("pytest-runs.log").substr(first_runs.size()));
  std::vector<std::string> seen;
  for (std::string line; std::getline(runs, line);) {
    EXPECT_TRUE(line.starts_with(here + " ")) << line;
    seen.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front() == watched_before, r.seen_as_before)
      << "the resumed run's pytest runs saw " << watched << " as "
      << ::testing::PrintToString(seen);
  // Nothing is left in the temporary folder.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("vireton-baseline-"))
        << "left behind: " << entry.path();
  }
}

void PrintTo(const OutsideCase& c, std::ostream* out) { *out << c.name; }

// A resumed run is judged against the workspace as it is now with the
// mission's changes undone, seen where it lies: a teammate's failing test
// that landed meanwhile is not blamed on the resumed fix, and a user's fix
// of area() made meanwhile does not let a change that breaks it again pass
// as failing from before. What the environment names by its path (an
// editable install) leads to the workspace as it was too, and a change
// outside the mission's files that the tests read (a git-ignored file, a
// package in the virtual environment) is seen. Where the workspace cannot
// be seen as it was, the run says that tests could not be compared, and
// keeps the change.
std::vector<OutsideCase> outside_cases() {
  const std::string not_shown =
      "tests could not be compared with before the change: the workspace could not be shown "
      "as it was before the mission's changes: ";
  const Turn break_perimeter =
      edit_in("src/geometry.py", "    return 2 * (w + h)\n", "    return 2 * w + h\n");
  const Turn area_docstring = edit_in("src/geometry.py", "def area(w, h):\n",
                                      "def area(w, h):\n    \"\"\"A w by h rectangle's.\"\"\"\n");
  const OutsideCase editable{
      "AnEditableInstallLeadsBackToTheWorkspaceAsItWas",
      Setting::editable_install,
      {},
      {break_perimeter},
      kEndsVerified,
      {{"tests/test_p.py", std::string(kGeoPerimeterTest)}},
      {area_docstring},
      1,
      {kEndsFailedAtPytest, "broken by the change: tests/test_p.py::test_perimeter"},
      {"still failing from before"},
      {{"src/geometry.py", "return 2 * w + h"}},
      true};
  OutsideCase editable_as_stranger = editable;
  editable_as_stranger.name = "AnEditableInstallAsAnotherUser";
  editable_as_stranger.as_stranger = true;
  return {
      {"ATeammatesFailingTestLandedMeanwhile",
       Setting::plain,
       {},
       {geometry_comment()},
       kEndsNotVerified,
       {{"tests/test_z.py", std::string(kGeoOldFailure)}},
       {fix_area()},
       0,
       {kEndsNotVerified, std::string("still failing from before: ") + kGeoOldFailureId},
       {kEndsFailedAtPytest, "broken by the change"},
       {{"geometry.py", "return w * h"}},
       true},
      {"TheUserFixedAreaMeanwhile",
       Setting::plain,
       {},
       {write_turn("circle.py", "def circle(r):\n    return 3 * r * r\n")},
       kEndsNotVerified,
       {{"geometry.py", std::string(kGeoAreaMultiplies)}},
       {geometry_edit("    return w * h\n", "    return w + h\n")},
       1,
       {kEndsFailedAtPytest, "broken by the change: tests/test_geometry.py::test_area"},
       {"still failing from before"},
       {{"geometry.py", "return w * h"}, {"circle.py", "def circle"}},
       true},
      {"NothingChangedOutsideTheMission",
       Setting::plain,
       {},
       {write_turn("circle.py", "def circle(r):\n    return 3 * r * r\n"), geometry_comment()},
       kEndsNotVerified,
       {},
       {geometry_docstring()},
       0,
       {kEndsNotVerified, "still failing from before: tests/test_geometry.py::test_area"},
       {kEndsFailedAtPytest, "could not be compared"},
       {{"geometry.py", "The length around"}},
       true},
      {"TheTextOfAChangedFileBeforeTheMissionWasNotKept",
       Setting::plain,
       {{"notes.txt", "caf\xe9\n"}},
       {write_turn("notes.txt", "caf\u00e9\n")},
       kEndsNotVerified,
       {{"tests/test_circle.py", "def test_round():\n    assert round(2.5) == 2\n"}},
       {fix_area()},
       0,
       {kEndsNotVerified, not_shown + "the text of notes.txt before the mission was not kept"},
       {kEndsVerified, kEndsFailedAtPytest},
       {{"geometry.py", "return w * h"}, {"notes.txt", "caf\u00e9"}},
       false},
      editable,
      editable_as_stranger,
      {"AGitIgnoredFileTheCodeReadsChangedMeanwhile",
       Setting::ignored_settings,
       {},
       {geometry_comment()},
       kEndsVerified,
       {{"settings_local.py", "UNIT = 10\n"}},
       {geometry_docstring()},
       0,
       {kEndsNotVerified, "still failing from before: tests/test_geometry.py::test_area"},
       {kEndsFailedAtPytest, "broken by the change"},
       {{"geometry.py", "The length around"}},
       true},
      {"APackageInTheVirtualEnvironmentChangedMeanwhile",
       Setting::venv_package,
       {},
       {geometry_comment()},
       kEndsVerified,
       {{std::string(kSitePackages) + "geometry_units.py", "UNIT = 10\n"}},
       {geometry_docstring()},
       0,
       {kEndsNotVerified, "still failing from before: tests/test_geometry.py::test_area"},
       {kEndsFailedAtPytest, "broken by the change"},
       {{"geometry.py", "The length around"}},
       true},
      {"TheKernelRefusesTheView",
       Setting::plain,
       {},
       {geometry_comment()},
       kEndsNotVerified,
       {{"tests/test_z.py", std::string(kGeoOldFailure)}},
       {fix_area()},
       0,
       {kEndsNotVerified, not_shown + "VIRETON_TEST_REFUSE_NAMESPACES is set"},
       {kEndsVerified, kEndsFailedAtPytest, "still failing from before"},
       {{"geometry.py", "return w * h"}},
       false,
       true},
  };
}

// One test a case, each with its own two runs.
class ResumedAfter : public ::testing::TestWithParam<OutsideCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  }
};

INSTANTIATE_TEST_SUITE_P(ResumedMission, ResumedAfter, ::testing::ValuesIn(outside_cases()),
                         [](const ::testing::TestParamInfo<OutsideCase>& c) {
                           return c.param.name;
                         });

TEST_P(ResumedAfter, IsJudgedAgainstTheWorkspaceAsItIsWithTheMissionsChangesUndone) {
  check_resumed_after(GetParam());
}

// A file the mission changed was edited after its checkpoint: the resume
// is refused, naming the file and the ways on, and changes nothing.
TEST_F(ResumedMission, AResumeAfterAnEditOfAMissionsFileNamesItAndTheWaysOn) {
  TempDir ws;
  write_geometry_project(ws, GeometryBefore::area_failing);
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& q) {
    return anthropic_reply(q, run_of_mission(0, {geometry_comment()}));
  });
  const MissionRun first =
      run_task_command(ws, server, {"tidy geometry.py", "--persist-conversation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string mission = mission_kept_by(first);
  ASSERT_NE(mission, "") << first.err;

  const std::string edited = ws.read("geometry.py") + "\n# mine\n";
  ws.write("geometry.py", edited);
  const std::size_t asked = server.requests().size();
  const MissionRun resumed = run_task_command(
      ws, server, {"add a docstring", "--persist-conversation", "--resume-mission", mission});
  EXPECT_EQ(resumed.status, 1) << resumed.out << resumed.err;
  EXPECT_THAT(resumed.err,
              HasSubstr("Error: checkpoint workspace files changed; review before resuming: "
                        "geometry.py was edited since the checkpoint; undo that edit to resume "
                        "the mission, or begin a new mission"));
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_EQ(ws.read("geometry.py"), edited);
}

// The program running in the background, its output gathered as it comes.
class Background {
 public:
  explicit Background(process::Command command) : child_(process::Child::spawn(command)) {
    out_ = std::thread([this, fd = child_.take_stdout()] { drain(fd.get(), out_text_); });
    err_ = std::thread([this, fd = child_.take_stderr()] { drain(fd.get(), err_text_); });
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    child_.kill_group();
    finish();
  }
  pid_t pid() const { return child_.pid(); }
  MissionRun finish() {
    if (!run_) {
      const process::ExitStatus status = child_.wait();
      out_.join();
      err_.join();
      run_ = MissionRun{status.exit_code.value_or(128 + status.signal.value_or(0)), out_text_,
                        err_text_};
    }
    return *run_;
  }

 private:
  static void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      into.append(buffer, static_cast<std::size_t>(got));
    }
  }
  process::Child child_;
  std::thread out_;
  std::thread err_;
  std::string out_text_;
  std::string err_text_;
  std::optional<MissionRun> run_;
};

struct FirstCaptureCase {
  std::string name;
  std::string task;
  Turn change;
  int status = 0;
  std::vector<std::string> says;
  std::vector<std::string> told;  // in some request the engine got
  std::map<std::string, std::string> files_hold;
  bool as_stranger = false;
};

void PrintTo(const FirstCaptureCase& c, std::ostream* out) { *out << c.name; }

// A test that waits while the gate file is there, having said so.
std::string gate_test(const std::filesystem::path& gate, const std::filesystem::path& entered) {
  return "import os\nimport time\n\n\ndef test_gate():\n    while os.path.exists(" +
         nlohmann::json(gate.string()).dump() + "):\n        open(" +
         nlohmann::json(entered.string()).dump() + ", \"w\").close()\n        time.sleep(0.01)\n";
}

// Ctrl-C while a persisted task takes its first baseline: the mission had
// changed nothing yet, so its resume takes the baseline it lacks, and is
// judged as an unbroken run is.
void check_resumed_after_first_capture(const FirstCaptureCase& c) {
  if (c.as_stranger && ::geteuid() != 0) GTEST_SKIP() << "switching to another user takes root";
  TempDir ws;
  TempDir gates;
  TempDir tmp;
  write_geometry_project(ws, GeometryBefore::area_failing);
  const std::filesystem::path gate = gates.path() / "gate";
  const std::filesystem::path entered = gates.path() / "entered";
  ws.write("tests/test_gate.py", gate_test(gate, entered));
  std::ofstream(gate).close();
  Launch launch{.path = "/usr/bin:/bin", .tmp = tmp.path(), .as_user = std::nullopt, .more = {}};
  if (c.as_stranger) {
    for (const TempDir* folder : {&ws, &gates, &tmp}) hand_over(folder->path(), kAnotherUser);
    launch.as_user = kAnotherUser;
  }
  FakeHttpServer server;
  const std::vector<std::string> one_step = {"Work on geometry.py"};
  server.set_handler([one_step](const RecordedRequest& q) {
    return anthropic_reply(q, run_of_mission(0, {geometry_comment()}), one_step);
  });
  process::Command command;
  command.program = c.as_stranger ? reachable_copy(binary_path()) : binary_path();
  command.args = {"--workspace", ws.path().string(), "task", "tidy geometry.py",
                  "--persist-conversation"};
  command.env = with_sanitizer_options({{"PATH", launch.path},
                                        {"HOME", ws.path().string()},
                                        {"TMPDIR", tmp.path().string()},
                                        {"ANTHROPIC_API_KEY", "test-key"},
                                        {"ANTHROPIC_BASE_URL", server.url()}});
  if (c.as_stranger) command = run_as(std::move(command), kAnotherUser);
  MissionRun stopped;
  {
    Background first(command);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entered); }))
        << "the baseline's pytest never reached the gate";
    ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
    stopped = first.finish();
  }
  std::filesystem::remove(gate);
  EXPECT_THAT(stopped.out, HasSubstr("Cancelled")) << stopped.out << stopped.err;
  const std::string mission = mission_kept_by(stopped);
  ASSERT_NE(mission, "") << stopped.out << stopped.err;
  EXPECT_EQ(ws.read("geometry.py"), kGeoAreaAdds);

  server.set_handler([c, one_step](const RecordedRequest& q) {
    return anthropic_reply(q, run_of_mission(0, {c.change}), one_step);
  });
  const MissionRun resumed =
      run_task_command(ws, server, {c.task, "--persist-conversation", "--resume-mission", mission},
                       std::nullopt, launch);
  EXPECT_EQ(resumed.status, c.status) << resumed.out << resumed.err;
  for (const std::string& text : c.says) EXPECT_THAT(resumed.out, HasSubstr(text));
  EXPECT_THAT(resumed.out, Not(HasSubstr("could not be compared")));
  for (const std::string& text : c.told) {
    EXPECT_TRUE(engine_heard(server.requests(), text)) << "never told: " << text;
  }
  for (const auto& [name, text] : c.files_hold) EXPECT_EQ(ws.read(name), text) << name;
}

std::vector<FirstCaptureCase> first_capture_cases() {
  const FirstCaptureCase drop{"DeletingTheFailingTestIsRefused",
                              "drop test_area: make the suite green",
                              drop_area_test(),
                              1,
                              {},
                              {"the suite lost 1 test function(s) (3 -> 2)"},
                              {{"tests/test_geometry.py", std::string(kGeoSuite)}}};
  const FirstCaptureCase fix{"FixingItIsVerified",
                             "fix area",
                             fix_area(),
                             0,
                             {kEndsVerified},
                             {},
                             {{"geometry.py", std::string(kGeoAreaMultiplies)}}};
  FirstCaptureCase drop_as_stranger = drop;
  drop_as_stranger.name += "AsAnotherUser";
  drop_as_stranger.as_stranger = true;
  FirstCaptureCase fix_as_stranger = fix;
  fix_as_stranger.name += "AsAnotherUser";
  fix_as_stranger.as_stranger = true;
  return {drop, fix, drop_as_stranger, fix_as_stranger};
}

class ResumedAfterAStopInTheFirstCapture : public ::testing::TestWithParam<FirstCaptureCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  }
};

INSTANTIATE_TEST_SUITE_P(ResumedMission, ResumedAfterAStopInTheFirstCapture,
                         ::testing::ValuesIn(first_capture_cases()),
                         [](const ::testing::TestParamInfo<FirstCaptureCase>& c) {
                           return c.param.name;
                         });

TEST_P(ResumedAfterAStopInTheFirstCapture, TakesTheBaselineItLacks) {
  check_resumed_after_first_capture(GetParam());
}

// A key given in the endpoint's URL is never written into the mission's
// files, and the mission resumes at the same URL.
TEST_F(ResumedMission, AKeyInTheEndpointUrlIsWrittenNowhere) {
  TempDir ws;
  write_geometry_project(ws, GeometryBefore::area_failing);
  FakeHttpServer server;
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  const std::string url = "http://user:s3cret@127.0.0.1:" + port + "/?key=k3y";
  server.set_handler([](const RecordedRequest& q) {
    return anthropic_reply(q, run_of_mission(0, {geometry_comment()}));
  });
  const MissionRun first =
      run_task_command(ws, server, {"tidy geometry.py", "--persist-conversation"}, url);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string mission = mission_kept_by(first);
  ASSERT_NE(mission, "") << first.err;

  server.set_handler([](const RecordedRequest& q) {
    return anthropic_reply(q, run_of_mission(2, {geometry_docstring()}));
  });
  const MissionRun resumed = run_task_command(
      ws, server, {"add a docstring", "--persist-conversation", "--resume-mission", mission}, url);
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_THAT(resumed.out, HasSubstr(kEndsNotVerified));

  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(ws.path() / ".vireton")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = fs::read_whole_file(entry.path(), std::size_t{64} << 20);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("k3y"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace vireton::app
