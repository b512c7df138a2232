// A mission resumed in a later process with `vireton task --resume-mission`
// is judged as an unbroken run is: against the workspace as it was before
// the mission's first change, with Debian's real pytest and a loopback
// stand-in for the Anthropic API that plays the agent's edits.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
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
#include "support/geometry_project.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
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

// `vireton task` in `ws` against `server`, reached at `engine_url` when
// given, with `args` after the task command.
MissionRun run_task_command(const TempDir& ws, const FakeHttpServer& server,
                            std::vector<std::string> args,
                            std::optional<std::string> engine_url = std::nullopt) {
  process::Command command;
  command.program = binary_path();
  command.args = {"--workspace", ws.path().string(), "task"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", ws.path().string()},
                 {"ANTHROPIC_API_KEY", "test-key"},
                 {"ANTHROPIC_BASE_URL", engine_url.value_or(server.url())}};
  command.env = with_sanitizer_options(std::move(command.env));
  command.timeout = std::chrono::milliseconds(180'000);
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
    "tests could not be compared with before the change: the checkpoint kept no baseline";

// The checkpoint as a build that did not keep the baseline wrote it: the
// same payload without the member, left by a run stopped before its
// journal event, which the resume records.
void drop_the_baseline_from_the_checkpoint(const TempDir& ws, const std::string& mission) {
  const std::filesystem::path dir = ws.path() / ".vireton" / "missions" / mission;
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("conversation-")) file = entry.path();
  }
  ASSERT_FALSE(file.empty());
  nlohmann::json checkpoint =
      json::to_generic(json::parse(fs::read_whole_file(file, std::size_t{8} << 20)));
  ASSERT_TRUE(checkpoint["payload"].contains("baseline"));
  checkpoint["payload"].erase("baseline");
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

// A conftest that writes down the folder each pytest run starts in.
std::string folder_logging_conftest(const std::filesystem::path& log) {
  return "import os\n\n\ndef pytest_configure(config):\n    with open(" +
         nlohmann::json(log.string()).dump() +
         ", \"a\") as log:\n        log.write(os.getcwd() + \"\\n\")\n";
}

struct OutsideCase {
  std::string name;  // the test's
  std::map<std::string, std::string> also_before;  // beside the project, area failing
  std::vector<Turn> first;                          // the first run's changes
  std::map<std::string, std::string> between;       // written outside the mission
  std::vector<Turn> turns;                          // the resumed run's changes
  int status = 0;
  std::vector<std::string> says;
  std::vector<std::string> never_says;
  std::map<std::string, std::string> files_hold;
  bool taken_again = false;  // pytest ran outside the workspace
};

// A mission stops; the workspace changes outside it, or not; the mission
// resumes in a later process. pytest's starting folders tell whether the
// baseline was taken again, and where.
void check_resumed_after(const OutsideCase& r) {
  TempDir ws;
  TempDir logs;
  const std::filesystem::path log = logs.path() / "pytest-folders.log";
  write_geometry_project(ws, GeometryBefore::area_failing);
  ws.write("conftest.py", folder_logging_conftest(log));
  for (const auto& [name, text] : r.also_before) ws.write(name, text);
  FakeHttpServer server;
  const std::vector<std::string> one_step = {"Work on geometry.py"};
  ScriptedAgent first = run_of_mission(0, r.first);
  server.set_handler(
      [first, one_step](const RecordedRequest& q) { return anthropic_reply(q, first, one_step); });
  const MissionRun before =
      run_task_command(ws, server, {"tidy geometry.py", "--persist-conversation"});
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_THAT(before.out, HasSubstr(kEndsNotVerified));
  const std::string mission = mission_kept_by(before);
  ASSERT_NE(mission, "") << before.err;
  const std::string first_runs = logs.read("pytest-folders.log");

  for (const auto& [name, text] : r.between) ws.write(name, text);
  ScriptedAgent next = run_of_mission(static_cast<int>(r.first.size()) + 1, r.turns);
  server.set_handler(
      [next, one_step](const RecordedRequest& q) { return anthropic_reply(q, next, one_step); });
  const MissionRun resumed = run_task_command(
      ws, server, {"fix area", "--persist-conversation", "--resume-mission", mission});
  EXPECT_EQ(resumed.status, r.status) << resumed.out << resumed.err;
  for (const std::string& text : r.says) EXPECT_THAT(resumed.out, HasSubstr(text));
  for (const std::string& text : r.never_says) EXPECT_THAT(resumed.out, Not(HasSubstr(text)));
  for (const auto& [name, text] : r.files_hold) EXPECT_THAT(ws.read(name), HasSubstr(text)) << name;

  const std::string here = std::filesystem::canonical(ws.path()).string();
  std::vector<std::string> elsewhere;
  std::istringstream folders(logs.read("pytest-folders.log").substr(first_runs.size()));
  for (std::string folder; std::getline(folders, folder);) {
    if (folder != here) elsewhere.push_back(folder);
  }
  EXPECT_EQ(elsewhere.size(), r.taken_again ? 1U : 0U) << ::testing::PrintToString(elsewhere);
  for (const std::string& folder : elsewhere) {
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the copy is left behind: " << folder;
  }
}

void PrintTo(const OutsideCase& c, std::ostream* out) { *out << c.name; }

// A resumed run is judged against the workspace as it is now with the
// mission's changes undone: a teammate's failing test that landed meanwhile
// is not blamed on the resumed fix, and a user's fix of area() made
// meanwhile does not let a change that breaks it again pass as failing
// from before. With nothing changed outside the mission, the first run's
// baseline stands and none is taken again; where it cannot be taken again,
// the run says that tests could not be compared, and keeps the change.
std::vector<OutsideCase> outside_cases() {
  const std::string sorry =
      "tests could not be compared with before the change: the workspace changed outside the "
      "mission since its baseline was taken, which could not be taken again: the text of "
      "notes.txt before the mission was not kept";
  return {
      {"ATeammatesFailingTestLandedMeanwhile",
       {},
       {geometry_comment()},
       {{"tests/test_z.py", std::string(kGeoOldFailure)}},
       {fix_area()},
       0,
       {kEndsNotVerified, std::string("still failing from before: ") + kGeoOldFailureId},
       {kEndsFailedAtPytest, "broken by the change"},
       {{"geometry.py", "return w * h"}},
       true},
      {"TheUserFixedAreaMeanwhile",
       {},
       {write_turn("circle.py", "def circle(r):\n    return 3 * r * r\n")},
       {{"geometry.py", std::string(kGeoAreaMultiplies)}},
       {geometry_edit("    return w * h\n", "    return w + h\n")},
       1,
       {kEndsFailedAtPytest, "broken by the change: tests/test_geometry.py::test_area"},
       {"still failing from before"},
       {{"geometry.py", "return w * h"}, {"circle.py", "def circle"}},
       true},
      {"NothingChangedOutsideTheMission",
       {},
       {write_turn("circle.py", "def circle(r):\n    return 3 * r * r\n"), geometry_comment()},
       {},
       {geometry_docstring()},
       0,
       {kEndsNotVerified, "still failing from before: tests/test_geometry.py::test_area"},
       {kEndsFailedAtPytest, "could not be compared"},
       {{"geometry.py", "The length around"}},
       false},
      {"TheTextOfAChangedFileBeforeTheMissionWasNotKept",
       {{"notes.txt", "caf\xe9\n"}},
       {write_turn("notes.txt", "caf\u00e9\n")},
       {{"tests/test_circle.py", "def test_round():\n    assert round(2.5) == 2\n"}},
       {fix_area()},
       0,
       {kEndsNotVerified, sorry},
       {kEndsVerified, kEndsFailedAtPytest},
       {{"geometry.py", "return w * h"}, {"notes.txt", "caf\u00e9"}},
       false},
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
