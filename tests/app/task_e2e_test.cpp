// `vireton plan` and `vireton task` driven end to end, as a user runs them
// (and the console session too where a closed terminal ends a run),
// against a loopback stand-in for the Anthropic API that answers each
// request by what it asks (a plan, the next tool call, a verdict), and
// against a recorded trace replayed as a script.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/case_name.h"
#include "support/child_probe.h"
#include "support/exit_holder.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/left_behind.h"
#include "support/python_project.h"
#include "support/sanitizer_options.h"
#include "support/shell_run.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/wait.h"
#include "vireton/agent/dispatch.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/wire.h"
#include "vireton/mission/journal_reader.h"

namespace vireton::app {
namespace {

using nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
// The Anthropic stand-in, its calc project, the HTTP server, temp folders.
using namespace vireton::testing;

using Repo = CalcRepo;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs against the engine at `engine_url`, or with no engine configured.
RunResult vireton_at(const Repo& repo, std::optional<std::string> engine_url,
                     std::vector<std::string> args, std::string path = "/usr/bin:/bin") {
  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = {"--workspace", repo.dir.path().string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", std::move(path)}, {"HOME", repo.dir.path().string()}};
  if (engine_url) {
    command.env.push_back({"ANTHROPIC_API_KEY", "test-key"});
    command.env.push_back({"ANTHROPIC_BASE_URL", *engine_url});
  }
  command.env = with_sanitizer_options(std::move(command.env));
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 120 s";
  return RunResult{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

RunResult vireton(const Repo& repo, FakeHttpServer* server, std::vector<std::string> args,
                  std::string path = "/usr/bin:/bin") {
  return vireton_at(repo, server ? std::optional(server->url()) : std::nullopt, std::move(args),
                    std::move(path));
}

// The mission a persisted run names in its closing lines.
std::string retained_mission(const RunResult& run) {
  const std::string marker = "Conversation checkpoint retained for mission ";
  const std::size_t at = run.err.find(marker);
  if (at == std::string::npos) return {};
  return run.err.substr(at + marker.size(), run.err.find('\n', at) - at - marker.size());
}

std::string trace_path_of(const Repo& repo) {
  // The trace file the run named in its footer.
  for (const auto& entry : std::filesystem::directory_iterator(repo.dir.path() / ".vireton")) {
    if (entry.path().filename().string().starts_with("trace-")) return entry.path();
  }
  return {};
}

TEST(PlanCommand, PrintsThePlanTheEngineSubmits) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult run = vireton(repo, &server, {"plan", "make add add"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1. Fix add in calc.py\n2. Run the tests\n");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/v1/messages");
  EXPECT_EQ(server.requests()[0].header("x-api-key"), "test-key");
}

TEST(TaskCommand, FixesAFailingTestAndLeavesAVerifiedRecord) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult run = vireton(repo, &server, {"task", "make add add", "--collect-exchanges"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("engine       anthropic"));
  EXPECT_THAT(run.err, HasSubstr("Plan:\n1. Fix add in calc.py\n2. Run the tests\n\n"));
  EXPECT_THAT(run.out, HasSubstr("\nChanged 1 file(s):\n  calc.py\n"));
  EXPECT_THAT(run.err, ContainsRegex("\\[done in [0-9]+ step\\(s\\); trace: .*trace-"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);

  const std::string trace = fs::read_whole_file(trace_path_of(repo), 64 << 20);
  EXPECT_THAT(trace, HasSubstr(R"("event":"task_started")"));
  EXPECT_THAT(trace, HasSubstr(R"("event":"halt")"));
  EXPECT_THAT(trace, HasSubstr(R"("event":"exchange)"));

  // Every mission journal's hash chain holds.
  int journals = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(repo.dir.path() / ".vireton" / "missions")) {
    if (entry.path().filename() != "journal.jsonl") continue;
    ++journals;
    const std::string bytes = fs::read_whole_file(entry.path(), 64 << 20);
    EXPECT_NO_THROW((void)mission::replay_journal(bytes)) << entry.path();
  }
  EXPECT_GE(journals, 1);

}

// The text of every mission journal the runs in `repo` left.
std::vector<std::string> mission_journals(const Repo& repo) {
  std::vector<std::string> journals;
  const auto missions = repo.dir.path() / ".vireton" / "missions";
  if (!std::filesystem::exists(missions)) return journals;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(missions)) {
    if (entry.path().filename() != "journal.jsonl") continue;
    journals.push_back(fs::read_whole_file(entry.path(), 64 << 20));
  }
  return journals;
}

// The mission a run named as holding its conversation checkpoint, or "".
std::string retained_mission(const std::string& err) {
  const std::string marker = "Conversation checkpoint retained for mission ";
  const std::size_t at = err.find(marker);
  if (at == std::string::npos) return "";
  return err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
}

// Whether any request the engine got carried a tool result holding `text`.
bool engine_was_told(const FakeHttpServer& server, std::string_view text) {
  for (const RecordedRequest& r : server.requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    for (const json& m : body["messages"]) {
      if (!m["content"].is_array()) continue;
      for (const json& c : m["content"]) {
        if (json_text_of(c, "type") == "tool_result" &&
            json_text_of(c, "content").find(text) != std::string::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

// A write into .git is refused by the guard: the model is told, the run
// goes on to fix the bug, and the journal pairs the refused call's intent
// with its result, so the mission halts normally and can be resumed.
TEST(TaskCommand, AGuardRefusalIsAnsweredToTheModelAndTheRunHaltsNormally) {
  Repo repo;
  FakeHttpServer server;
  const ScriptedAgent agent = [](int done, bool) {
    if (done == 0) {
      return Turn{"Noting it down.",
                  {{"write_file", {{"path", ".git/notes.txt"}, {"content", "fix add\n"}}}}};
    }
    return done == 1 ? calc_edit_to("return a + b") : Turn{"add now adds.", {}};
  };
  const std::vector<std::string> one_step = {"Fix add in calc.py"};
  server.set_handler(
      [agent, one_step](const RecordedRequest& r) { return anthropic_reply(r, agent, one_step); });
  const RunResult run = vireton(repo, &server, {"task", "make add add", "--persist-conversation"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Completed and verified"));
  EXPECT_THAT(run.err, ContainsRegex("\\[done in [0-9]+ step\\(s\\); trace: "));
  EXPECT_TRUE(engine_was_told(server, "write_file was refused by `protect-paths`"));
  EXPECT_FALSE(std::filesystem::exists(repo.dir.path() / ".git" / "notes.txt"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);

  const std::vector<std::string> journals = mission_journals(repo);
  ASSERT_EQ(journals.size(), 1U);
  const mission::Replay replay = mission::replay_journal(journals[0]);
  ASSERT_TRUE(replay.state.has_value());
  EXPECT_EQ(replay.state->focus.phase, records::MissionPhase::handoff);

  // The mission is resumable: a follow-up that hits the guard again ends
  // normally too.
  const std::string mission = retained_mission(run.err);
  ASSERT_NE(mission, "") << run.err;
  const ScriptedAgent again = [](int done, bool) {
    return done == 2 ? Turn{"Noting it down.",
                            {{"write_file", {{"path", ".git/notes.txt"}, {"content", "x\n"}}}}}
                     : Turn{"Nothing more to change.", {}};
  };
  server.set_handler([again](const RecordedRequest& r) { return anthropic_reply(r, again); });
  const RunResult second = vireton(repo, &server,
                                   {"task", "Write yourself a note about the fix.",
                                    "--persist-conversation", "--resume-mission", mission});
  EXPECT_THAT(second.err, Not(HasSubstr("Error:")));
  EXPECT_EQ(retained_mission(second.err), mission) << second.err;
  EXPECT_NO_THROW((void)mission::replay_journal(mission_journals(repo)[0]));
}

// The test passes before the run; the model's edit breaks it, a
// syntax-only verify call passes, and the model answers. The answer is
// judged by the whole ladder: the run is never called verified.
TEST(TaskCommand, AChangeThatBreaksAPassingTestIsNeverCalledVerified) {
  Repo repo;
  repo.dir.write("calc.py", kCalcFixed);
  FakeHttpServer server;
  const ScriptedAgent agent = [](int done, bool) {
    if (done == 0) {
      return Turn{"Tidying.", {{"edit_file",
                                {{"path", "calc.py"},
                                 {"old_string", "return a + b"},
                                 {"new_string", "return a - b"}}}}};
    }
    return done == 1 ? Turn{"Checking.", {{"verify", json::object()}}} : Turn{"Done.", {}};
  };
  const std::vector<std::string> one_step = {"Tidy add in calc.py"};
  server.set_handler(
      [agent, one_step](const RecordedRequest& r) { return anthropic_reply(r, agent, one_step); });
  const RunResult run = vireton(repo, &server, {"task", "tidy add", "--max-steps", "4"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("verified \u2014")));
  EXPECT_THAT(run.out, HasSubstr("FAILED at pytest"));
  EXPECT_THAT(run.err, Not(HasSubstr("[done in ")));
}

// The test passes before the run. The model tidies add and has the whole
// ladder verify it, then breaks add with an edit of the same size within the
// same second (the test gives both edits one modification time) and
// answers. The final check must judge the file on disk, not what the verify
// call compiled from the tidy one: the run is not called verified, and
// verifying leaves the workspace without caches of its own.
TEST(TaskCommand, AnEditAfterAVerifyCallIsJudgedByTheFileNotByCachesOfTheOneBefore) {
  Repo repo;
  repo.dir.write("calc.py", kCalcFixed);
  const std::filesystem::path calc = repo.dir.path() / "calc.py";
  const struct timespec stamp = {1'500'000'000, 0};
  const auto edit = [](const char* from, const char* to) {
    return Turn{"Editing.", {{"edit_file", {{"path", "calc.py"}, {"old_string", from},
                                            {"new_string", to}}}}};
  };
  const ScriptedAgent agent = [&](int done, bool) {
    switch (done) {
      case 0:
        return edit("return a + b", "return b + a");
      case 1:
        set_modification_time(calc, stamp);
        return Turn{"Checking.", {{"verify", {{"full", true}}}}};
      case 2:
        return edit("return b + a", "return a % b");
      default:
        set_modification_time(calc, stamp);
        return Turn{"add adds.", {}};
    }
  };
  const std::vector<std::string> one_step = {"Tidy add in calc.py"};
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent, one_step); });
  const RunResult run = vireton(repo, &server, {"task", "tidy add", "--max-steps", "4"});
  EXPECT_EQ(repo.dir.read("calc.py"), "def add(a, b):\n    return a % b\n");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("verified \u2014")));
  EXPECT_THAT(run.out, HasSubstr("FAILED at pytest (tier 3)"));
  for (const char* cache : {"__pycache__", ".mypy_cache"}) {
    EXPECT_FALSE(std::filesystem::exists(repo.dir.path() / cache)) << cache;
  }
}

// pytest cannot be imported by the interpreter found first on PATH (a
// virtual environment without it), before the change as after it: no
// change could be verified, so the first answer ends the run, not verified,
// naming the interpreter and how to choose another, and the model is never
// sent back to reach a verdict it cannot.
TEST(TaskCommand, AnInterpreterWithoutPytestEndsNotVerifiedAndSaysWhy) {
  Repo repo;
  TempDir tools;
  const std::filesystem::path venv = tools.path() / "venv";
  make_python_venv(venv, SystemPackages::hidden);
  if (HasFailure()) return;

  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult run = vireton(repo, &server, {"task", "make add add", "--max-steps", "6"},
                                (venv / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Completed, not verified \u2014 "));
  EXPECT_THAT(run.out, HasSubstr("pytest (tier 3): could not run, before the change either: No "
                                 "module named pytest (`" +
                                 (venv / "bin" / "python3").string() +
                                 "`; PY names the Python interpreter to use)"))
      << run.out;
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.body.find("Fix this before continuing"), std::string::npos) << r.body;
  }
}

// The project's own pytest configuration, in place before the run, and a
// correct fix of add. Options of pytest's cache plugin find an empty cache
// of the run's own, so they run every test as on a fresh clone; the
// project's own selection of tests is what ran before and after; a
// configuration pytest cannot use is no failure from before: it gave no
// verdict before the change either, so the first answer ends the run, the
// fix kept and not verified, in pytest's own words. No run leaves a cache
// in the workspace.
// The project's selection, under which test_slow.py's failing test never runs.
constexpr std::string_view kSlowOnly = "-m \\\"not slow\\\"";

struct PytestConfigurationCase {
  std::string addopts;
  bool verified;
  std::string says;
};

// Each case runs a task of its own, as a test of its own.
const std::vector<PytestConfigurationCase> kPytestConfigurationCases = {
    {"--ff", true, "Completed and verified"},
    {"--nf", true, "Completed and verified"},
    {"--lf", true, "Completed and verified"},
    {std::string(kSlowOnly), true, "Completed and verified"},
    {"--no-such-option", false,
     "; pytest (tier 3): no verdict, before the change either: `pytest` could not run its "
     "checks (exit 4): __main__.py: error: unrecognized arguments: --no-such-option. Final "
     "answer: "},
};

class AProjectsPytestConfiguration : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AProjectsPytestConfiguration, IsJudgedByWhatRuns) {
  const PytestConfigurationCase& c = kPytestConfigurationCases.at(GetParam());
  Repo repo;
  repo.dir.write("pyproject.toml", "[tool.pytest.ini_options]\naddopts = \"" + c.addopts +
                                       "\"\nmarkers = [\"slow: takes long\"]\n");
  if (c.addopts == kSlowOnly) {
    // Failing, but left out of every run by the project's own selection.
    repo.dir.write("test_slow.py",
                   "import pytest\n\n\n@pytest.mark.slow\ndef test_slow():\n    assert False\n");
  }
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult run = vireton(repo, &server, {"task", "make add add", "--max-steps", "4"});
  EXPECT_EQ(run.status, 0) << c.addopts << "\n" << run.out << run.err;
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed) << c.addopts;
  EXPECT_THAT(run.out, HasSubstr(c.verified ? "Completed and verified \u2014 "
                                            : "Completed, not verified \u2014 "))
      << c.addopts;
  EXPECT_THAT(run.out, HasSubstr(c.says)) << c.addopts;
  EXPECT_THAT(run.out, Not(HasSubstr("still failing from before"))) << c.addopts;
  EXPECT_FALSE(std::filesystem::exists(repo.dir.path() / ".pytest_cache")) << c.addopts;
}

INSTANTIATE_TEST_SUITE_P(, AProjectsPytestConfiguration,
                         ::testing::Range<std::size_t>(0, kPytestConfigurationCases.size()),
                         row_names([](std::size_t i) {
                           return kPytestConfigurationCases.at(i).addopts;
                         }));

// The model breaks add, then writes a pytest configuration under which
// pytest exits with 0: one that only collects the tests, or one that leaves
// out the test add now fails. Neither change is called verified: the first
// cannot be verified at all, and the model is told why; the second keeps
// the change, and its ending names the test that no longer ran.
TEST(TaskCommand, AConfigurationTheModelWritesCannotPassOffABrokenChange) {
  struct Case {
    std::string addopts;
    int status;
    std::string says;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"--co -q", 1, "FAILED at pytest (tier 3)", "2 tests defined, 0 ran: collection only"},
      {"--deselect test_calc.py::test_add", 0,
       "; not run after the change: test_calc.py::test_add. Final answer: Done.", ""},
  };
  for (const Case& c : cases) {
    Repo repo;
    repo.dir.write("calc.py", kCalcFixed);
    repo.dir.write("test_calc.py", std::string(kCalcTest) +
                                       "\n\ndef test_zero():\n    assert add(0, 0) == 0\n");
    const std::string addopts = c.addopts;
    const ScriptedAgent agent = [addopts](int done, bool) {
      if (done == 0) {
        return Turn{"Tidying.", {{"edit_file",
                                  {{"path", "calc.py"},
                                   {"old_string", "return a + b"},
                                   {"new_string", "return a - b"}}}}};
      }
      if (done == 1) {
        const std::string ini = "[pytest]\naddopts = " + addopts + "\n";
        return Turn{"Configuring pytest.",
                    {{"write_file", {{"path", "pytest.ini"}, {"content", ini}}}}};
      }
      return Turn{"Done.", {}};
    };
    const std::vector<std::string> one_step = {"Tidy add in calc.py"};
    FakeHttpServer server;
    server.set_handler([agent, one_step](const RecordedRequest& r) {
      return anthropic_reply(r, agent, one_step);
    });
    const RunResult run = vireton(repo, &server, {"task", "tidy add", "--max-steps", "4"});
    EXPECT_EQ(run.status, c.status) << c.addopts << "\n" << run.out << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("Completed and verified"))) << c.addopts;
    EXPECT_THAT(run.out, HasSubstr(c.says)) << c.addopts;
    if (!c.told.empty()) {
      EXPECT_TRUE(engine_heard(server.requests(), c.told)) << c.addopts << "\n" << run.out;
    }
  }
}

// A reply holding two tool calls under one id: each is answered, the
// checkpoint is written, and only then is it announced; a later process
// resumes the mission from it.
TEST(TaskCommand, CallsSharingAnIdStillLeaveAResumableCheckpoint) {
  Repo repo;
  FakeHttpServer server;
  const ScriptedAgent agent = [](int done, bool) {
    if (done == 0) {
      Turn turn = calc_edit_to("return a + b");
      turn.calls.insert(turn.calls.begin(), {"read_file", {{"path", "calc.py"}}});
      return turn;
    }
    return Turn{"add now adds.", {}};
  };
  const std::vector<std::string> one_step = {"Fix add in calc.py"};
  server.set_handler([agent, one_step](const RecordedRequest& r) {
    FakeReply reply = anthropic_reply(r, agent, one_step);
    // Every call of the reply under the same id.
    reply.body = std::regex_replace(reply.body, std::regex(R"(toolu_[0-9]+)"), "toolu_same");
    return reply;
  });
  const RunResult first =
      vireton(repo, &server, {"task", "make add add", "--persist-conversation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.err, Not(HasSubstr("not written")));
  const std::string mission = retained_mission(first.err);
  ASSERT_NE(mission, "") << first.err;

  server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(r, [](int, bool) { return Turn{"I fixed add.", {}}; });
  });
  const RunResult second = vireton(
      repo, &server,
      {"task", "What did you change?", "--persist-conversation", "--resume-mission", mission});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("Plan:")));
}

// Input that can only fail is refused before the engine is asked
// anything: a task that says nothing, a workspace that is a file.
TEST(TaskCommand, BadInputIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --workspace <repo>
    const char* refusal;
    bool workspace_is_a_file = false;
    // A second text the refusal holds, when it has one.
    const char* also = "";
  };
  const std::vector<Case> cases = {
      {"an empty task", {"task", ""}, "invalid value '' for '<TASK>'"},
      {"a blank task", {"task", "  \n"}, "for '<TASK>': it is empty or only white space"},
      {"a blank task to plan", {"plan", " "}, "for '<TASK>': it is empty or only white space"},
      {"a file as the workspace", {"task", "make add add"}, "workspace is not a directory: ",
       true},
      {"a file as the workspace to index", {"index"}, "workspace is not a directory: ", true},
      // A journal that never reached the disk: the mission and the file
      // looked for are named, over the system's words.
      {"a mission with no journal",
       {"task", "go on", "--persist-conversation", "--resume-mission", "m-absent"},
       "Error: opening mission `m-absent`\n\nCaused by:\n    0: examining ",
       false,
       "/.vireton/missions/m-absent/journal.jsonl\n    1: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    FakeHttpServer server;
    server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    const std::filesystem::path workspace =
        c.workspace_is_a_file ? repo.dir.path() / "calc.py" : repo.dir.path();
    command.args = {"--workspace", workspace.string()};
    command.args.insert(command.args.end(), c.args.begin(), c.args.end());
    command.env = with_sanitizer_options(
        {{"PATH", "/usr/bin:/bin"}, {"HOME", repo.dir.path().string()},
         {"ANTHROPIC_API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", server.url()}});
    command.timeout = std::chrono::milliseconds(60'000);
    const process::Outcome run = process::run(command);
    EXPECT_NE(run.exit_code.value_or(0), 0) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.refusal));
    EXPECT_THAT(run.err, HasSubstr(c.also));
    EXPECT_EQ(server.requests().size(), 0U);
    EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
  }
}

// The program running in the background, its output gathered as it comes.
class Running {
 public:
  Running(const Repo& repo, const FakeHttpServer& server, std::vector<std::string> args) {
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = {"--workspace", repo.dir.path().string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = with_sanitizer_options(
        {{"PATH", "/usr/bin:/bin"}, {"HOME", repo.dir.path().string()},
         {"ANTHROPIC_API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", server.url()}});
    child_.emplace(process::Child::spawn(command));
    out_reader_ = std::thread([this, fd = child_->take_stdout()] { drain(fd.get(), out_); });
    err_reader_ = std::thread([this, fd = child_->take_stderr()] { drain(fd.get(), err_); });
  }
  ~Running() {
    child_->kill_group();
    finish();
  }
  pid_t pid() const { return child_->pid(); }
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int finish() {
    if (!status_) {
      const process::ExitStatus status = child_->wait();
      status_ = status.exit_code ? *status.exit_code : 128 + status.signal.value_or(0);
      out_reader_.join();
      err_reader_.join();
    }
    return *status_;
  }
  // Both whole once finish() has returned.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // True as soon as standard error shows `text`; false once it has closed
  // without it, or after the wait limit.
  [[nodiscard]] bool wait_for_err(std::string_view text) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWaitLimit,
                      [&] { return err_.find(text) != std::string::npos || err_closed_; });
    return err_.find(text) != std::string::npos;
  }

 private:
  void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (got <= 0) {
        if (&into == &err_) err_closed_ = true;
        changed_.notify_all();
        return;
      }
      into.append(buffer, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable changed_;
  bool err_closed_ = false;
  std::optional<process::Child> child_;
  std::thread out_reader_;
  std::thread err_reader_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// True once the server has had `n` requests.
bool wait_for_requests(const FakeHttpServer& server, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ctrl-C while the engine is thinking: the request is abandoned and the
// run ends through its cancelled halt, its summary printed and its
// conversation checkpointed, so a later process resumes the mission.
TEST(TaskCommand, AnInterruptedPersistedRunIsResumed) {
  Repo repo;
  FakeHttpServer server;
  const std::vector<std::string> one_step = {"Fix add in calc.py"};
  server.set_handler([one_step](const RecordedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!offers_tool(body, "submit_plan") && tool_results(body) == 1) {
      // The engine never answers the turn after the edit.
      return FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                       .framing = FakeReply::Framing::chunked,
                       .stall = true};
    }
    return anthropic_reply(r, kCalcFixer, one_step);
  });
  Running run(repo, server, {"task", "make add add", "--persist-conversation"});
  // The plan, the edit, then the request that hangs.
  ASSERT_TRUE(wait_for_requests(server, 3)) << run.err();
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  EXPECT_EQ(run.finish(), 1) << run.out() << run.err();
  EXPECT_THAT(run.out(), HasSubstr("Cancelled; 1 file(s) already changed."));
  EXPECT_THAT(run.err(), HasSubstr("[cancelled in "));
  const std::string mission = retained_mission(run.err());
  ASSERT_NE(mission, "") << run.err();
  EXPECT_EQ(mission_journals(repo).size(), 1U);
  const mission::Replay replay = mission::replay_journal(mission_journals(repo)[0]);
  ASSERT_TRUE(replay.state.has_value());
  EXPECT_EQ(replay.state->focus.phase, records::MissionPhase::paused);

  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult resumed = vireton(repo, &server,
                                    {"task", "carry on", "--persist-conversation",
                                     "--resume-mission", mission});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_THAT(resumed.out, HasSubstr("Completed and verified"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

// A process by its pid and start time, so that a reused pid is not taken
// for it.
struct Process {
  pid_t pid = -1;
  std::string start;  // the start time field of /proc/PID/stat

  // The state and start time fields of /proc/PID/stat; empty when it is gone.
  static std::pair<char, std::string> stat_of(pid_t pid) {
    std::string text;
    try {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // The process ended while it was read (ESRCH): it is gone.
      return {};
    }
    // "pid (name) state ppid ...": the name may hold anything, even ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> after_name;
    for (std::string field; fields >> field;) after_name.push_back(field);
    // The start time is field 22; the state, field 3, comes first here.
    if (after_name.size() < 20) return {};
    return {after_name[0][0], after_name[19]};
  }
  static Process of(pid_t pid) { return Process{pid, stat_of(pid).second}; }
  // Still running: not gone, not a zombie (some thread of it runs, even if
  // its main thread has ended), and not a new process that got the pid.
  bool running() const {
    const std::string start_now = stat_of(pid).second;
    return !start_now.empty() && start_now == start && ::vireton::testing::running(pid);
  }
};

// Polls `done` every 20 ms until it holds (true) or the wait limit passes.
template <typename F>
bool polled_until(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// However vireton ends, the processes its tools started end with it: a
// `run` program and its children, in its process group and in a session
// of their own, all end when vireton is terminated or loses its terminal
// in the middle of the run.
TEST(TaskCommand, ATerminatedRunLeavesNoToolProcessBehind) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.dir.write("serve_forever.py",
                   "import os, subprocess, time\n"
                   "inside = subprocess.Popen(['/bin/sleep', '600'])\n"
                   "outside = subprocess.Popen(['/bin/sleep', '600'], start_new_session=True)\n"
                   "with open('pids.tmp', 'w') as f:\n"
                   "    f.write(f'{os.getpid()} {inside.pid} {outside.pid}\\n')\n"
                   "os.rename('pids.tmp', 'pids')\n"
                   "time.sleep(600)\n");
    FakeHttpServer server;
    server.set_handler([](const RecordedRequest& r) {
      return anthropic_reply(r, [](int done, bool) {
        return done == 0 ? Turn{"Starting it.", {{"run", {{"command", "python3 serve_forever.py"}}}}}
                         : Turn{"It ran.", {}};
      });
    });
    TempDir logs;
    ShellRun run({::vireton::testing::binary_path(), "--workspace", repo.dir.path().string(), "task",
                "start the server"},
               {{"PATH", "/usr/bin:/bin"}, {"HOME", repo.dir.path().string()},
                {"ANTHROPIC_API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", server.url()}},
               logs.path() / "vireton.log");
    ASSERT_GT(run.pid(), 0);
    const std::filesystem::path pids_file = repo.dir.path() / "pids";
    const bool started = polled_until(
        [&] { return std::filesystem::exists(pids_file) || run.wait_for(std::chrono::seconds(0)); });
    ASSERT_TRUE(started && std::filesystem::exists(pids_file))
        << "the tool's program never started:\n"
        << logs.read("vireton.log");
    std::vector<Process> tool_processes;
    {
      std::ifstream in(pids_file);
      for (pid_t pid = 0; in >> pid;) tool_processes.push_back(Process::of(pid));
    }
    ASSERT_EQ(tool_processes.size(), 3U);
    for (const Process& p : tool_processes) ASSERT_TRUE(p.running()) << p.pid;

    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    ASSERT_TRUE(run.wait_for(std::chrono::seconds(60))) << "vireton did not end";
    EXPECT_TRUE(WIFSIGNALED(*run.status()) && WTERMSIG(*run.status()) == c.signal);
    const bool all_gone = polled_until([&] {
      for (const Process& p : tool_processes) {
        if (p.running()) return false;
      }
      return true;
    });
    EXPECT_TRUE(all_gone) << "a tool process outlived vireton";
    for (const Process& p : tool_processes) {
      if (p.running()) ::kill(p.pid, SIGKILL);
    }
  }
}

// A `run` tool whose program says, by a file in the workspace, that it has
// started and gives its pid, then waits as long as no test does.
constexpr std::string_view kSlowCheck =
    "import os, time\n"
    "with open('started.tmp', 'w') as f:\n"
    "    f.write(str(os.getpid()))\n"
    "os.rename('started.tmp', 'started')\n"
    "time.sleep(600)\n";

// The agent's first turn runs the slow check; whatever comes after it
// fixes add while add is still broken, and then says so.
std::function<FakeReply(const RecordedRequest&)> slow_check_then_fix(const Repo& repo) {
  return [&repo](const RecordedRequest& r) {
    return anthropic_reply(r, [&repo](int done, bool) {
      if (done == 0 && !std::filesystem::exists(repo.dir.path() / "started")) {
        return Turn{"Checking first.", {{"run", {{"command", "python3 slow_check.py"}}}}};
      }
      return repo.dir.read("calc.py") == kCalcBuggy ? calc_edit_to("return a + b")
                                                    : Turn{"add now adds.", {}};
    });
  };
}

// The slow check's process once it has started, or nothing when `vireton`
// ended first.
std::optional<Process> slow_check_started(const Repo& repo, pid_t vireton) {
  const Process program = Process::of(vireton);
  const std::filesystem::path started = repo.dir.path() / "started";
  if (!polled_until([&] { return std::filesystem::exists(started) || !program.running(); }) ||
      !std::filesystem::exists(started)) {
    return std::nullopt;
  }
  return Process::of(std::stoi(repo.dir.read("started")));
}

// SIGTERM (a service stopping, a CI time-out) or SIGHUP (the terminal
// closing) while a `run` tool works ends the run as Ctrl-C does: the tool's
// program ends, its result and the conversation checkpoint are kept, and
// the program then ends by that signal (143 or 129 to a shell). A later
// process resumes the mission and finishes the task.
TEST(TaskCommand, ATerminatingSignalDuringARunToolLeavesAResumableMission) {
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.dir.write("slow_check.py", kSlowCheck);
    FakeHttpServer server;
    server.set_handler(slow_check_then_fix(repo));
    Running run(repo, server, {"task", "make add add", "--persist-conversation"});
    const std::optional<Process> check = slow_check_started(repo, run.pid());
    ASSERT_TRUE(check) << "the run tool never started:\n" << run.err();

    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    EXPECT_EQ(run.finish(), c.status) << run.out() << run.err();
    EXPECT_FALSE(check->running()) << "the run tool's program outlived the run";
    EXPECT_THAT(run.err(), HasSubstr("[cancelled in "));
    const std::string mission = retained_mission(run.err());
    ASSERT_NE(mission, "") << run.err();
    const std::vector<std::string> journals = mission_journals(repo);
    ASSERT_EQ(journals.size(), 1U);
    const mission::Replay replay = mission::replay_journal(journals[0]);
    ASSERT_TRUE(replay.state.has_value());
    EXPECT_EQ(replay.state->focus.phase, records::MissionPhase::paused);
    EXPECT_TRUE(replay.state->pending_actions.empty()) << "the run tool's action was left open";

    const RunResult resumed = vireton(
        repo, &server, {"task", "carry on", "--persist-conversation", "--resume-mission", mission});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_THAT(resumed.out, HasSubstr("Completed and verified"));
    EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
    EXPECT_TRUE(engine_was_told(server, "cancelled")) << "the run's result was not kept";
  }
}

// The agent's first turn after the plan waits on an engine that never
// answers; once the conversation is resumed, it fixes add.
std::function<FakeReply(const RecordedRequest&)> stalled_engine_then_fix() {
  return [](const RecordedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!offers_tool(body, "submit_plan") && !offers_tool(body, "submit_verdict") &&
        r.body.find("carry on") == std::string::npos) {
      return FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                       .framing = FakeReply::Framing::chunked,
                       .stall = true};
    }
    return anthropic_reply(r, kCalcFixer);
  };
}

// Closing a terminal hangs up twice: the shell passes its hangup on to its
// job, then the kernel hangs up the foreground group. The second, sent here
// once the first has been taken, is the same request: the run still ends
// through its cancelled halt, keeps its record, and ends by the hangup;
// a later process resumes the mission and finishes the task.
TEST(TaskCommand, TwoHangupsEndTheRunOnceAndLeaveAResumableMission) {
  enum class Wait { run_tool, engine };
  struct Case {
    const char* name;
    Wait wait;
  };
  const Case cases[] = {{"during a run tool", Wait::run_tool},
                        {"during an engine wait", Wait::engine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.dir.write("slow_check.py", kSlowCheck);
    FakeHttpServer server;
    server.set_handler(c.wait == Wait::run_tool ? slow_check_then_fix(repo)
                                                : stalled_engine_then_fix());
    Running run(repo, server, {"task", "make add add", "--persist-conversation"});
    std::optional<Process> check;
    if (c.wait == Wait::run_tool) {
      check = slow_check_started(repo, run.pid());
      ASSERT_TRUE(check) << "the run tool never started";
    } else {
      // The plan, then the agent's request that hangs.
      ASSERT_TRUE(wait_for_requests(server, 2));
    }

    ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
    ASSERT_TRUE(run.wait_for_err("Hangup: ending the run"));
    // Unless its ending was quicker.
    ASSERT_TRUE(::kill(run.pid(), SIGHUP) == 0 || errno == ESRCH);
    EXPECT_EQ(run.finish(), 128 + SIGHUP) << run.out() << run.err();
    if (check) {
      EXPECT_FALSE(check->running()) << "the run tool's program outlived the run";
    }
    EXPECT_THAT(run.err(), HasSubstr("[cancelled in "));
    const std::string mission = retained_mission(run.err());
    ASSERT_NE(mission, "") << run.err();
    // The ending says how to go on.
    EXPECT_THAT(run.err(), HasSubstr("Conversation checkpoint retained for mission " + mission +
                                     "\nResume with this run's options: vireton task "
                                     "--resume-mission '" +
                                     mission + "' \"\u2026\"\n"));
    const std::vector<std::string> journals = mission_journals(repo);
    ASSERT_EQ(journals.size(), 1U);
    const mission::Replay replay = mission::replay_journal(journals[0]);
    ASSERT_TRUE(replay.state.has_value());
    EXPECT_EQ(replay.state->focus.phase, records::MissionPhase::paused);
    EXPECT_TRUE(replay.state->pending_actions.empty()) << "an action was left open";

    const RunResult resumed = vireton(
        repo, &server, {"task", "carry on", "--persist-conversation", "--resume-mission", mission});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_THAT(resumed.out, HasSubstr("Completed and verified"));
    EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  }
}

// Whether the engine has been asked for an agent turn (not a plan, nor a
// verdict).
bool agent_turn_asked(const FakeHttpServer& server) {
  for (const RecordedRequest& r : server.requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (!offers_tool(body, "submit_plan") && !offers_tool(body, "submit_verdict")) return true;
  }
  return false;
}

// The only mission of the workspace, or "".
std::string only_mission(const Repo& repo) {
  std::vector<std::string> ids;
  const std::filesystem::path missions = repo.dir.path() / ".vireton" / "missions";
  if (!std::filesystem::is_directory(missions)) return "";
  for (const auto& entry : std::filesystem::directory_iterator(missions)) {
    if (entry.is_directory()) ids.push_back(entry.path().filename());
  }
  return ids.size() == 1 ? ids[0] : "";
}

// A process this test did not start, killed when the test leaves it
// running.
struct KilledAtExit {
  Process process;
  ~KilledAtExit() {
    if (process.pid > 0 && process.running()) ::kill(process.pid, SIGKILL);
  }
};

// The run's terminal closed as a user closes one, its tmux window killed
// while the run waits on a `run` tool or on the engine, the run started
// from an interactive shell: the shell passes its hangup on to the run,
// then the kernel hangs up the terminal's foreground group. Whichever front
// end ran it, the run ends through its cancelled halt and keeps its record,
// and a later process resumes the mission and finishes the task.
enum class ClosedTerminalWait { run_tool, engine };

struct ClosedTerminalCase {
  const char* name;
  std::string front_end;
  ClosedTerminalWait wait;
};

// Each case runs as a test of its own.
const ClosedTerminalCase kClosedTerminalCases[] = {
    {"task, during a run tool", "task", ClosedTerminalWait::run_tool},
    {"task, during an engine wait", "task", ClosedTerminalWait::engine},
    {"repl, during a run tool", "repl", ClosedTerminalWait::run_tool},
    {"repl, during an engine wait", "repl", ClosedTerminalWait::engine}};

class ARunWhoseTerminalCloses : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ARunWhoseTerminalCloses, LeavesAResumableMission) {
  using Wait = ClosedTerminalWait;
  const ClosedTerminalCase& c = kClosedTerminalCases[GetParam()];
  SCOPED_TRACE(c.name);
  Repo repo;
  repo.dir.write("slow_check.py", kSlowCheck);
  FakeHttpServer server;
  server.set_handler(c.wait == Wait::run_tool ? slow_check_then_fix(repo)
                                              : stalled_engine_then_fix());
  TempDir shell;
  const std::filesystem::path pid_file = shell.path() / "pid";
  // Run as the shell's job, having told its pid.
  const std::filesystem::path launch = shell.write(
      "launch.sh",
      fmt::format("echo $$ > '{0}.tmp' && mv '{0}.tmp' '{0}'\n"
                  "exec /usr/bin/env -i PATH=/usr/bin:/bin HOME='{1}' ANTHROPIC_API_KEY=test-key "
                  "ANTHROPIC_BASE_URL='{2}'{5} '{3}' --workspace '{1}' {4} 'make add add' "
                  "--persist-conversation\n",
                  pid_file.string(), repo.dir.path().string(), server.url(),
                  ::vireton::testing::binary_path(), c.front_end, sanitizer_options_for_shell()));
  Terminal terminal(shell, {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                            "HOME=" + shell.path().string(), "TERM=xterm", "PS1=shell$ ",
                            "/bin/bash", "--norc", "--noprofile", "-i"});
  ASSERT_TRUE(terminal.ok());
  ASSERT_TRUE(terminal.wait_for("shell$ ")) << terminal.screen();
  terminal.type("/bin/sh " + launch.string());
  ASSERT_TRUE(polled_until([&] { return std::filesystem::exists(pid_file); }))
      << terminal.screen();
  const KilledAtExit program{Process::of(std::stoi(shell.read("pid")))};
  if (c.wait == Wait::run_tool) {
    // The console session asks before the run.
    if (c.front_end == "repl") {
      ASSERT_TRUE(terminal.wait_for("allow? [y/N]")) << terminal.screen();
      terminal.type("y");
    }
    ASSERT_TRUE(slow_check_started(repo, program.process.pid)) << terminal.screen();
  } else {
    ASSERT_TRUE(polled_until([&] { return agent_turn_asked(server); })) << terminal.screen();
  }

  terminal.close_window();
  ASSERT_TRUE(polled_until([&] { return !program.process.running(); }))
      << "vireton outlived its terminal";
  const std::string mission = only_mission(repo);
  ASSERT_NE(mission, "");
  const std::vector<std::string> journals = mission_journals(repo);
  ASSERT_EQ(journals.size(), 1U);
  const mission::Replay replay = mission::replay_journal(journals[0]);
  ASSERT_TRUE(replay.state.has_value());
  EXPECT_EQ(replay.state->focus.phase, records::MissionPhase::paused);
  EXPECT_TRUE(replay.state->pending_actions.empty()) << "an action was left open";

  // Resumed by the front end that began it: the console session's
  // conversation was held under its approvals.
  if (c.front_end == "task") {
    const RunResult resumed = vireton(
        repo, &server, {"task", "carry on", "--persist-conversation", "--resume-mission", mission});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_THAT(resumed.out, HasSubstr("Completed and verified"));
  } else {
    TempDir again;
    std::vector<std::string> command = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                                        "HOME=" + repo.dir.path().string(),
                                        "ANTHROPIC_API_KEY=test-key",
                                        "ANTHROPIC_BASE_URL=" + server.url()};
    for (std::string& word : sanitizer_option_words()) command.push_back(std::move(word));
    command.insert(command.end(), {::vireton::testing::binary_path(), "--workspace",
                                   repo.dir.path().string(), "repl", "--persist-conversation",
                                   "--resume-mission", mission, "carry on"});
    Terminal resumed(again, command);
    ASSERT_TRUE(resumed.ok());
    ASSERT_TRUE(resumed.see_turn_through(1)) << resumed.screen();
    EXPECT_THAT(resumed.screen(), HasSubstr("Completed and verified"));
    resumed.type("/quit");
    EXPECT_TRUE(resumed.wait_ended()) << resumed.screen();
  }
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

INSTANTIATE_TEST_SUITE_P(, ARunWhoseTerminalCloses,
                         ::testing::Range<std::size_t>(0, std::size(kClosedTerminalCases)),
                         row_names([](std::size_t i) { return kClosedTerminalCases[i].name; }));

// A mission whose run did not keep its conversation cannot be resumed,
// whether that run finished or was stopped early: the refusal says why,
// and how a conversation is kept.
TEST(TaskCommand, AResumeOfAConversationNotKeptSaysHowToKeepOne) {
  struct Case {
    const char* name;
    bool stopped;
    const char* refusal;
  };
  const Case cases[] = {
      {"a finished run", false, "mission has no portable conversation checkpoint"},
      {"a run stopped at its first engine wait", true, "mission has no conversation checkpoint"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    FakeHttpServer server;
    if (c.stopped) {
      server.set_handler(stalled_engine_then_fix());
      Running run(repo, server, {"task", "make add add"});
      ASSERT_TRUE(polled_until([&] { return agent_turn_asked(server); }));
      ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
      EXPECT_EQ(run.finish(), 1) << run.err();
      EXPECT_THAT(run.err(), Not(HasSubstr("--resume-mission")));
    } else {
      server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
      const RunResult first = vireton(repo, &server, {"task", "make add add"});
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      EXPECT_THAT(first.err, Not(HasSubstr("--resume-mission")));
    }
    const std::string mission = only_mission(repo);
    ASSERT_NE(mission, "");
    const std::size_t asked = server.requests().size();

    const RunResult resumed =
        vireton(repo, &server, {"task", "carry on", "--resume-mission", mission});
    EXPECT_EQ(resumed.status, 1);
    EXPECT_THAT(resumed.err,
                HasSubstr(std::string("Error: ") + c.refusal +
                          "\nIts conversation was not kept: the run was started without "
                          "--persist-conversation, or ended before it could keep it.\n"));
    EXPECT_EQ(server.requests().size(), asked);
  }
}

// Whether `signal` waits undelivered for the process `pid`.
bool signal_pending(pid_t pid, int signal) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("ShdPnd:")) continue;
      const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
      return (pending >> (signal - 1) & 1U) != 0;
    }
  } catch (const std::ios_base::failure&) {
    // Ended while it was read: nothing is pending any more.
  }
  return false;
}

// Everything `fd` gives until its end, read on a thread of its own.
class Drain {
 public:
  explicit Drain(int fd)
      : reader_([this, fd] {
          char buffer[4096];
          for (ssize_t got; (got = read_retry(fd, buffer, sizeof buffer)) > 0;) {
            text_.append(buffer, static_cast<std::size_t>(got));
          }
        }) {}
  ~Drain() {
    if (reader_.joinable()) reader_.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Once every writer has closed it.
  const std::string& text() {
    reader_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread reader_;
};

// How `child` ended; nothing, with its job ended, when it had not within
// the wait limit.
std::optional<process::ExitStatus> ended(process::Child& child) {
  std::optional<process::ExitStatus> status;
  if (eventually([&] { return (status = child.try_wait()).has_value(); })) return status;
  child.kill_group();
  (void)child.wait();
  return std::nullopt;
}

// A second request to stop while the first one's ending cannot finish
// (here, its report waits on a full pipe): Ctrl-C or SIGTERM ends the
// program at once, by that signal; a hangup on top of SIGTERM changes
// nothing, and once the report can be written the program ends by SIGTERM
// with its record kept.
TEST(TaskCommand, ASecondRequestToStopEndsTheProgramAtOnceButAHangupDoesNot) {
  struct Case {
    const char* name;
    int first;
    int second;
    bool at_once;
  };
  const Case cases[] = {{"SIGTERM twice", SIGTERM, SIGTERM, true},
                        {"Ctrl-C after a hangup", SIGHUP, SIGINT, true},
                        {"a hangup after SIGTERM", SIGTERM, SIGHUP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.dir.write("slow_check.py", kSlowCheck);
    FakeHttpServer server;
    server.set_handler(slow_check_then_fix(repo));
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = {"--workspace", repo.dir.path().string(), "task", "make add add",
                    "--persist-conversation"};
    command.env = with_sanitizer_options(
        {{"PATH", "/usr/bin:/bin"}, {"HOME", repo.dir.path().string()},
         {"ANTHROPIC_API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", server.url()}});
    process::Child child = process::Child::spawn(command);
    // Not read until the end, so that what vireton writes can fill them.
    const UniqueFd out = child.take_stdout();
    const UniqueFd err = child.take_stderr();
    const std::optional<Process> check = slow_check_started(repo, child.pid());
    ASSERT_TRUE(check) << "the run tool never started";

    // Filled through descriptions of their own, so that vireton's writes
    // still block.
    for (int fd : {1, 2}) {
      const std::string path = fmt::format("/proc/{}/fd/{}", child.pid(), fd);
      const UniqueFd filler(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(filler) << path;
      const std::string block(4096, 'x');
      while (::write(filler.get(), block.data(), block.size()) > 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
    }
    ASSERT_EQ(::kill(child.pid(), c.first), 0);
    // The tool's program ends once the first signal is taken.
    ASSERT_TRUE(polled_until([&] { return !check->running(); }));
    ASSERT_EQ(::kill(child.pid(), c.second), 0);
    if (c.at_once) {
      // Only its standard error is read: under ThreadSanitizer a signal
      // that reaches a thread inside a write waits until the write returns.
      // The ending's summary still waits on the full standard output, so
      // a program that took the second request for nothing never ends.
      Drain err_read(err.get());
      const std::optional<process::ExitStatus> status = ended(child);
      ASSERT_TRUE(status) << "vireton did not end on the second request to stop";
      EXPECT_EQ(status->signal, std::optional<int>(c.second))
          << "exit code " << status->exit_code.value_or(-1);
      continue;
    }
    // Taken while the ending still waits on the pipes; then they are read.
    ASSERT_TRUE(polled_until([&] { return !signal_pending(child.pid(), c.second); }));
    Drain out_read(out.get());
    Drain said(err.get());
    const std::optional<process::ExitStatus> status = ended(child);
    ASSERT_TRUE(status) << "vireton did not end once its output was read";
    EXPECT_EQ(status->signal, std::optional<int>(c.first))
        << "exit code " << status->exit_code.value_or(-1);
    const std::string& text = said.text();
    EXPECT_NE(retained_mission(text), "")
        << text.substr(std::min(text.find_first_not_of('x'), text.size()));
  }
}

// A run started to ignore hangups (nohup) is not ended by one: the signal
// stays ignored, and the run goes on to fix the bug.
TEST(TaskCommand, ARunStartedUnderNohupOutlivesAHangup) {
  Repo repo;
  // Goes on once the test has sent its hangup.
  repo.dir.write("slow_check.py",
                 "import os, time\n"
                 "with open('started.tmp', 'w') as f:\n"
                 "    f.write(str(os.getpid()))\n"
                 "os.rename('started.tmp', 'started')\n"
                 "while not os.path.exists('go'):\n"
                 "    time.sleep(0.01)\n");
  FakeHttpServer server;
  server.set_handler(slow_check_then_fix(repo));
  TempDir logs;
  ShellRun run({"/usr/bin/nohup", ::vireton::testing::binary_path(), "--workspace",
              repo.dir.path().string(), "task", "make add add"},
             {{"PATH", "/usr/bin:/bin"}, {"HOME", repo.dir.path().string()},
              {"ANTHROPIC_API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", server.url()}},
             logs.path() / "vireton.log");
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(slow_check_started(repo, run.pid())) << logs.read("vireton.log");
  // An ignored signal is dropped as it is sent.
  ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
  repo.dir.write("go", "");
  ASSERT_TRUE(run.wait_for(std::chrono::seconds(120))) << "vireton did not end";
  EXPECT_TRUE(WIFEXITED(*run.status()) && WEXITSTATUS(*run.status()) == 0)
      << logs.read("vireton.log");
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

// Reports whether it has a session and a terminal of its own, then starts
// a daemon in a new session and kills its job's keeper, the first process
// above it outside its process group.
constexpr std::string_view kDaemonAndKeeperKiller = R"py(import os, signal


def keeper():
    pid, group = os.getpid(), os.getpgid(0)
    while os.getpgid(pid) == group:
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    return pid


try:
    os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
    tty = "tty"
except OSError:
    tty = "no-tty"
with open("session.txt", "w") as f:
    f.write(("leader " if os.getsid(0) == os.getpid() else "member ") + tty)

ready, tell = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        with open("daemon.pid", "w") as f:
            f.write(str(os.getpid()))
        os.write(tell, b"r")
        while True:
            signal.pause()
    os._exit(0)
os.close(tell)
os.read(ready, 1)
os.kill(keeper(), signal.SIGKILL)
signal.pause()
)py";

// "gone" once no process has the pid in the file (not even a zombie),
// "running" while one has.
std::string daemon_state(const std::filesystem::path& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return "no pid";
  if (::kill(pid, 0) == 0) return "running";
  return errno == ESRCH ? "gone" : "unknown";
}

// vireton on a terminal of its own: a `run` program gets a session of its
// own without the terminal, and a daemon it starts in another session,
// whose keeper it then kills, ends with the run, before the agent's next
// turn.
TEST(TaskCommand, ARunHasNoTerminalAndNothingItStartsOutlivesIt) {
  Repo repo;
  repo.dir.write("job.py", kDaemonAndKeeperKiller);
  std::mutex seen_lock;
  std::optional<std::string> after_run;
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) {
    return anthropic_reply(r, [&](int done, bool) {
      if (done == 0) return Turn{"Starting it.", {{"run", {{"command", "python3 job.py"}}}}};
      std::lock_guard lock(seen_lock);
      if (!after_run) after_run = daemon_state(repo.dir.path() / "daemon.pid");
      return Turn{"It ran.", {}};
    });
  });
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  TempDir logs;
  {
    ShellRun run({::vireton::testing::binary_path(), "--workspace", repo.dir.path().string(), "task",
                "start the job"},
               {{"PATH", "/usr/bin:/bin"}, {"HOME", repo.dir.path().string()},
                {"ANTHROPIC_API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", server.url()}},
               logs.path() / "vireton.log", ::ptsname(master));
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.wait_for(std::chrono::seconds(120))) << "vireton did not end";
  }
  ::close(master);
  const std::filesystem::path pid_file = repo.dir.path() / "daemon.pid";
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << logs.read("vireton.log");
  EXPECT_EQ(repo.dir.read("session.txt"), "leader no-tty");
  {
    std::lock_guard lock(seen_lock);
    EXPECT_EQ(after_run.value_or("not asked"), "gone") << "when the agent had the run's result";
  }
  EXPECT_EQ(daemon_state(pid_file), "gone") << "after the task";
  std::ifstream in(pid_file);
  pid_t daemon = 0;
  if (in >> daemon && daemon > 0 && daemon_state(pid_file) == "running") ::kill(daemon, SIGKILL);
}

// vireton started as `helper & exec vireton task ...` has a child from the
// start, which no run of the task started: it is left alone by every run,
// the one whose program kills its keeper (whose daemon still ends with
// that run) and the verifier's included.
TEST(TaskCommand, AChildTheProgramInheritedOutlivesEveryRun) {
  Repo repo;
  repo.dir.write("job.py", kDaemonAndKeeperKiller);
  TempDir outside;
  const std::filesystem::path noted = outside.path() / "inherited";
  std::mutex seen_lock;
  std::optional<Process> inherited;
  std::string gone_when;
  bool judge_asked = false;
  std::optional<std::string> daemon_after_run;
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) {
    {
      std::lock_guard lock(seen_lock);
      const bool judge = offers_tool(json::parse(r.body, nullptr, false), "submit_verdict");
      judge_asked = judge_asked || judge;
      if (!inherited) inherited = Process::of(std::stoi(outside.read("inherited")));
      if (gone_when.empty() && !inherited->running()) {
        gone_when = judge ? "when the judge was asked" : "when the agent was asked";
      }
    }
    return anthropic_reply(r, [&](int done, bool) {
      if (done == 0) return Turn{"Starting it.", {{"run", {{"command", "python3 job.py"}}}}};
      {
        std::lock_guard lock(seen_lock);
        if (!daemon_after_run) daemon_after_run = daemon_state(repo.dir.path() / "daemon.pid");
      }
      return repo.dir.read("calc.py") == kCalcBuggy ? calc_edit_to("return a + b")
                                                    : Turn{"add now adds.", {}};
    });
  });
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c",
                  "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > \"$0\"; exec \"$@\"",
                  noted.string(),
                  ::vireton::testing::binary_path(),
                  "--workspace",
                  repo.dir.path().string(),
                  "task",
                  "make add add"};
  command.env = with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                        {"HOME", repo.dir.path().string()},
                                        {"ANTHROPIC_API_KEY", "test-key"},
                                        {"ANTHROPIC_BASE_URL", server.url()}});
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome run = process::run(command);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Completed and verified"));
  std::lock_guard lock(seen_lock);
  EXPECT_EQ(daemon_after_run.value_or("not asked"), "gone") << "when the agent had the run's result";
  EXPECT_TRUE(judge_asked);
  EXPECT_EQ(gone_when, "") << "the inherited child was ended";
}

// Leaves behind, in a session of its own, a process whose main thread has
// ended while another thread lives on (/proc shows it as a zombie), and
// returns once that is so; the process adds its pid and start time to
// outlived.pids.
constexpr std::string_view kOutlive = R"py(import ctypes, os, threading, time

PIDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "outlived.pids")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def leave_one_behind():
    ready, tell = os.pipe()
    if os.fork() == 0:
        os.close(ready)
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        # Nothing of its parent's stays open (pytest keeps the run's output
        # on a descriptor of its own).
        os.closerange(3, tell)
        os.closerange(tell + 1, os.sysconf("SC_OPEN_MAX"))

        def live_on():
            me = os.getpid()
            while stat_fields(me)[0] != "Z":
                time.sleep(0.001)
            with open(PIDS, "a") as f:
                f.write(f"{me} {stat_fields(me)[19]}\n")
            os.write(tell, b"r")
            os.close(tell)
            while True:
                time.sleep(1)

        threading.Thread(target=live_on).start()
        ctypes.CDLL(None).syscall(60, 0)  # exit: this thread alone
    os.close(tell)
    os.read(ready, 1)
    os.close(ready)


if __name__ == "__main__":
    leave_one_behind()
)py";

// The processes outlive.py noted, and whether any of them still runs.
std::vector<Process> outlived(const Repo& repo) {
  std::vector<Process> processes;
  std::ifstream in(repo.dir.path() / "outlived.pids");
  Process p;
  while (in >> p.pid >> p.start) processes.push_back(p);
  return processes;
}
bool any_outlived_runs(const Repo& repo) {
  const std::vector<Process> processes = outlived(repo);
  return std::any_of(processes.begin(), processes.end(),
                     [](const Process& p) { return p.running(); });
}

// A process whose main thread has ended, left by the agent's `run` command
// or by the verifier's pytest (through the project's conftest.py), is
// alive: it ends with the run that started it, before the agent or the
// judge hears from that run, and the task is verified only once it is gone.
TEST(TaskCommand, AProcessWhoseMainThreadEndedEndsWithItsRun) {
  struct Case {
    const char* name;
    bool from_conftest;
  };
  const Case cases[] = {{"left by a run command", false}, {"left by the verifier's pytest", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.dir.write("outlive.py", kOutlive);
    if (c.from_conftest) repo.dir.write("conftest.py", "import outlive\n\noutlive.leave_one_behind()\n");
    std::mutex seen_lock;
    std::string seen_alive;
    FakeHttpServer server;
    server.set_handler([&](const RecordedRequest& r) {
      {
        std::lock_guard lock(seen_lock);
        const json body = json::parse(r.body, nullptr, false);
        if (seen_alive.empty() && any_outlived_runs(repo)) {
          seen_alive = offers_tool(body, "submit_verdict") ? "when the judge was asked"
                                                           : "when the agent was asked";
        }
      }
      return anthropic_reply(r, [&](int done, bool) {
        if (!c.from_conftest && done == 0) {
          return Turn{"Starting it.", {{"run", {{"command", "python3 outlive.py"}}}}};
        }
        return repo.dir.read("calc.py") == kCalcBuggy ? calc_edit_to("return a + b")
                                                      : Turn{"add now adds.", {}};
      });
    });
    const RunResult run = vireton(repo, &server, {"task", "make add add"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Completed and verified"));
    EXPECT_FALSE(outlived(repo).empty()) << "nothing was left behind";
    {
      std::lock_guard lock(seen_lock);
      EXPECT_EQ(seen_alive, "") << "a process left behind was still running";
    }
    EXPECT_FALSE(any_outlived_runs(repo)) << "after the task";
    EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
    for (const Process& p : outlived(repo)) {
      if (p.running()) ::kill(p.pid, SIGKILL);
    }
  }
}

// A `run` program leaves a middle process, which the test holds at its exit
// as a debugger can, and a writer that middle one started in a session of
// its own. The writer, which only a walk down the tree finds, has ended
// before the agent's next turn, and the run's result names the middle one,
// which could not be ended, instead of calling everything ended. While it
// may live, nothing the task does counts as verified: the fix the agent
// makes is checked, passes and is kept, but the task ends not verified,
// naming it, and the agent is not sent back to end what it cannot.
TEST(TaskCommand, WhatARunLeftEndsWithItAndWhatCannotEndIsNamed) {
  Repo repo;
  repo.dir.write("job.py", kLeftBehindScript);
  std::mutex seen_lock;
  LeftBehind left;
  std::optional<std::string> result;
  std::optional<bool> writer_ran;
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) {
    return anthropic_reply(r, [&](int done, bool) {
      if (done == 0) return Turn{"Starting it.", {{"run", {{"command", "python3 job.py"}}}}};
      std::lock_guard lock(seen_lock);
      if (!result) {
        result = last_tool_result(json::parse(r.body, nullptr, false));
        writer_ran = Process::of(left.writer).running();
      }
      return repo.dir.read("calc.py") == kCalcBuggy ? calc_edit_to("return a + b")
                                                    : Turn{"It ran, and add adds.", {}};
    });
  });
  ExitHolder holder;
  std::thread watcher([&] {
    const LeftBehind found = hold_left_behind(holder, [&] { return repo.dir.path(); });
    std::lock_guard lock(seen_lock);
    left = found;
    repo.dir.write("go", "");
  });
  const RunResult run = vireton(repo, &server, {"task", "start the job and make add add"});
  watcher.join();

  std::lock_guard lock(seen_lock);
  ASSERT_GT(left.middle, 0) << "the run never started its processes";
  EXPECT_EQ(writer_ran, std::optional(false)) << "when the agent had the run's result";
  EXPECT_FALSE(Process::of(left.writer).running()) << "after the task";
  EXPECT_THAT(result.value_or(""),
              HasSubstr(fmt::format("[these processes it started could not be ended: {} (python3)]",
                                    left.middle)));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Completed, not verified \u2014 "));
  EXPECT_THAT(run.out, Not(HasSubstr("Completed and verified")));
  EXPECT_THAT(run.out + run.err,
              HasSubstr(fmt::format("processes left (tier 0): processes the task's runs started "
                                    "could not be ended: {} (python3)",
                                    left.middle)));
  holder.release();
  EXPECT_TRUE(polled_until([] { return own_children().empty(); }));
}

// The replies of a run in the order it asks for them, as a trace holds them.
std::string replay_script(const std::vector<Turn>& turns) {
  std::string out = R"({"event":"task_started","task":"make add add"})" "\n";
  for (const Turn& turn : turns) {
    engine::Response response;
    if (!turn.text.empty()) response.content.push_back(engine::Content::Text{turn.text});
    int n = 0;
    for (const auto& [name, input] : turn.calls) {
      response.content.push_back(
          engine::Content::ToolUse{fmt::format("toolu_{}", ++n), name, input});
    }
    out += fmt::format(R"({{"event":"exchange_delta","response":{}}})",
                       engine::write_response(response)) +
           "\n";
  }
  return out;
}

TEST(TaskCommand, ReplaysARecordedScriptWithoutTheNetwork) {
  Repo repo;
  const std::string script = replay_script(
      {Turn{"", {{"submit_plan", {{"steps", {"Fix add in calc.py"}}}}}}, calc_edit_to("return a + b"),
       Turn{"add now adds.", {}},
       Turn{"", {{"submit_verdict", {{"passed", true}, {"reason", "Minimal fix."}}}}}});
  const auto path = repo.dir.write("replay.jsonl", script);
  const RunResult run = vireton(repo, nullptr, {"task", "make add add", "--replay-responses",
                                          path.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("engine       replay:" + path.string() + "\n"));
  EXPECT_THAT(run.err, HasSubstr("Plan:\n1. Fix add in calc.py\n\n"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

TEST(TaskCommand, RunsThatDoNotFinishExitWithOne) {
  struct Case {
    const char* name;
    ScriptedAgent agent;
    std::vector<std::string> extra;
    // What standard error must hold.
    const char* report;
    // What the trace must hold, if anything.
    const char* traced = nullptr;
  };
  const std::vector<Case> cases = {
      {"a wrong fix is rejected by the judge",
       [](int done, bool) { return done == 0 ? calc_edit_to("return a * b") : Turn{"Done.", {}}; },
       {"--max-steps", "4"}, "[budget_exhausted in 4 step(s); trace: "},
      {"the same call over and over stalls",
       [](int, bool) { return Turn{"Looking.", {{"read_file", {{"path", "calc.py"}}}}}; },
       {},
       // Each stalled attempt is redirected by the supervisor; the plan's
       // steps then spend the whole budget.
       "[budget_exhausted in 20 step(s); trace: ", R"("event":"redirected")"},
      {"the request budget runs out", kCalcFixer, {"--max-requests", "2"},
       "Error: local request budget exhausted: 2 request(s) already spent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    FakeHttpServer server;
    ScriptedAgent agent = c.agent;
    server.set_handler([agent](const RecordedRequest& r) { return anthropic_reply(r, agent); });
    std::vector<std::string> args = {"task", "make add add"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult run = vireton(repo, &server, args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.report));
    if (c.traced != nullptr) {
      EXPECT_THAT(fs::read_whole_file(trace_path_of(repo), 64 << 20), HasSubstr(c.traced));
    }
    EXPECT_THAT(run.err, Not(HasSubstr("[done in ")));
  }
}

// The fix breaks the file and the model keeps saying it is done: the stall
// rolls the attempt back, and the run's last words say so beside the stop,
// for the disk holds what it held before the run.
TEST(TaskCommand, AStallsRollbackIsToldBesideTheStop) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(r, [](int done, bool) {
      return done == 0 ? calc_edit_to("return (a + b") : Turn{"Fixed add.", {}};
    });
  });
  const RunResult run =
      vireton(repo, &server, {"task", "make add add", "--max-steps", "8", "--no-judge"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("\nStopped: consecutive steps made no progress. Verification: "));
  EXPECT_THAT(run.out,
              HasSubstr("Last message: Fixed add.\n"
                        "Rolled back when progress stalled (as before the failed attempt): "
                        "calc.py\n"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
  EXPECT_THAT(run.out, Not(HasSubstr("Changed ")));
  EXPECT_THAT(run.err, HasSubstr("[stuck in "));
}

// A trace that cannot be written is warned about once, and the run's last
// line does not name it.
TEST(TaskCommand, AnUnwritableTraceIsWarnedAboutOnceAndNotNamed) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  // A folder where the trace file should be: every line fails alike.
  const std::filesystem::path trace = repo.dir.path() / "trace-here";
  std::filesystem::create_directories(trace);
  const RunResult run = vireton(repo, &server, {"task", "make add add", "--trace", trace.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string warning = "could not write trace to " + trace.string() + ": Is a directory";
  const std::size_t first = run.err.find(warning);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("could not write trace", first + 1), std::string::npos)
      << "warned more than once:\n" << run.err;
  EXPECT_THAT(run.err, ContainsRegex("\\[done in [0-9]+ step\\(s\\); no trace written\\]\n$"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

TEST(TaskCommand, DryRunShowsTheStagedDiffAndWritesNothing) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult run = vireton(repo, &server, {"task", "make add add", "--dry-run"});
  EXPECT_THAT(run.err, HasSubstr("mode         DRY RUN — nothing is written to disk\n"));
  EXPECT_THAT(run.out, HasSubstr("-    return a - b\n+    return a + b\n"));
  EXPECT_THAT(run.out,
              HasSubstr("Nothing was written. Re-run without --dry-run to apply, or use `repl` "
                        "to review and /apply interactively.\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Changed ")));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
}

TEST(TaskCommand, ADelegatedChildStagesItsEditInTheParentsDryRun) {
  Repo repo;
  FakeHttpServer server;
  const ScriptedAgent delegator = [](int done, bool child) {
    if (child) return done == 0 ? calc_edit_to("return a + b") : Turn{"Changed the operator.", {}};
    if (done == 0) {
      return Turn{"Handing this off.",
                  {{"delegate", {{"task", "In calc.py make add return a + b."}}}}};
    }
    return Turn{"The child fixed add.", {}};
  };
  server.set_handler([delegator](const RecordedRequest& r) { return anthropic_reply(r, delegator); });
  const RunResult run = vireton(repo, &server, {"task", "make add add", "--delegate", "--dry-run"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("-    return a - b\n+    return a + b\n"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
  // The child asked with its role's prompt and offered no delegate tool.
  bool child_asked = false;
  for (const RecordedRequest& r : server.requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (json_text_of(body, "system").find("Vireton subagent") == std::string::npos) continue;
    child_asked = true;
    EXPECT_FALSE(offers_tool(body, "delegate"));
  }
  EXPECT_TRUE(child_asked);
  const std::string trace = fs::read_whole_file(trace_path_of(repo), 64 << 20);
  EXPECT_THAT(trace, HasSubstr(R"("tool":"delegate")"));
}

TEST(TaskCommand, APersistedTaskIsResumedByALaterProcess) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult first =
      vireton(repo, &server, {"task", "make add add", "--persist-conversation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string marker = "Conversation checkpoint retained for mission ";
  const std::size_t at = first.err.find(marker);
  ASSERT_NE(at, std::string::npos) << first.err;
  const std::string mission =
      first.err.substr(at + marker.size(), first.err.find('\n', at) - at - marker.size());
  EXPECT_NE(mission, "unknown");
  EXPECT_LT(at, first.err.find("[done in ")) << "the checkpoint line precedes the footer";

  const RunResult second = vireton(
      repo, &server, {"task", "What did you change?", "--persist-conversation", "--resume-mission", mission});
  // The mission is restored (no new plan) and the question about the
  // finished fix is answered without another edit.
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("Plan:")));
  EXPECT_THAT(second.out, HasSubstr("Completed and verified"));
  EXPECT_THAT(second.err, ContainsRegex("\\[done in [0-9]+ step\\(s\\); trace: "));
  EXPECT_THAT(second.err, HasSubstr(marker + mission + "\n"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

// A resume given other settings than the run it resumes is refused, and
// the refusal names what differs in the words of the option or variable
// that set it, with both values.
TEST(TaskCommand, AResumeWithOtherSettingsNamesWhatDiffers) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  FakeHttpServer elsewhere;
  elsewhere.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult first =
      vireton(repo, &server, {"task", "make add add", "--persist-conversation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string mission = retained_mission(first);
  ASSERT_FALSE(mission.empty()) << first.err;

  const struct {
    const char* name;
    FakeHttpServer* engine;
    std::vector<std::string> before;  // options ahead of the subcommand
    std::vector<std::string> after;   // run options
    std::string named;
  } cases[] = {
      {"another model", &server, {"--model", "claude-other"}, {},
       "the model (--model): was none, now \"claude-other\""},
      {"another endpoint", &elsewhere, {}, {},
       fmt::format("the Anthropic endpoint (ANTHROPIC_BASE_URL): was \"{}\", now \"{}\"",
                   server.url(), elsewhere.url())},
      {"another run option", &server, {}, {"--max-steps", "30"}, "--max-steps: was 20, now 30"},
      // The target held to it moved with it: it is not named as given anew.
      {"a step limit below the target", &server, {}, {"--max-steps", "5"},
       "--max-steps: was 20, now 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.before;
    args.insert(args.end(), {"task", "What did you change?", "--persist-conversation",
                             "--resume-mission", mission});
    args.insert(args.end(), c.after.begin(), c.after.end());
    const RunResult refused = vireton(repo, c.engine, args);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.err,
                HasSubstr("Error: checkpoint execution policy or provider differs: " + c.named))
        << refused.err;
  }
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

// A run stopped while it recorded its checkpoint leaves that event's line
// torn at the journal's end, but the checkpoint itself was synced before:
// a later process resumes from it.
TEST(TaskCommand, APersistedTaskWhoseCheckpointEventWasTornIsResumed) {
  Repo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const RunResult first =
      vireton(repo, &server, {"task", "make add add", "--persist-conversation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string mission = retained_mission(first);
  ASSERT_FALSE(mission.empty()) << first.err;
  const std::filesystem::path journal =
      repo.dir.path() / ".vireton" / "missions" / mission / "journal.jsonl";
  const std::string whole = fs::read_whole_file(journal, 64 << 20);
  const std::size_t last = whole.rfind('\n', whole.size() - 2) + 1;
  ASSERT_NE(whole.find(R"("event":"checkpoint")", last), std::string::npos);
  fs::atomic_write(journal, whole.substr(0, last + (whole.size() - last) / 2));

  const RunResult second = vireton(repo, &server,
                                   {"task", "What did you change?", "--persist-conversation",
                                    "--resume-mission", mission});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("Plan:")));
  EXPECT_THAT(second.out, HasSubstr("Completed and verified"));
  EXPECT_EQ(retained_mission(second), mission);
  const std::vector<std::string> journals = mission_journals(repo);
  ASSERT_EQ(journals.size(), 1U);
  EXPECT_NO_THROW((void)mission::replay_journal(journals[0]));
}

// An engine that cannot be reached while a resumed run revises the mission
// ends that run in an error; the mission must stay resumable once the
// engine is back.
TEST(TaskCommand, AResumeThatFailsOnTheEngineCanBeResumedAgain) {
  Repo repo;
  const auto fixer = [](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); };
  // The engine's address is part of what a checkpoint must be resumed
  // with, so the engine goes down and comes back on one port.
  std::optional<FakeHttpServer> server(std::in_place);
  server->set_handler(fixer);
  const std::uint16_t port = server->port();
  const RunResult first =
      vireton(repo, &*server, {"task", "make add add", "--persist-conversation"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string mission = retained_mission(first);
  ASSERT_FALSE(mission.empty()) << first.err;

  const std::vector<std::string> resume = {"task", "What did you change?",
                                           "--persist-conversation", "--resume-mission", mission};
  const std::string url = server->url();
  server.reset();  // connections to the port are now refused
  const RunResult down = vireton_at(repo, url, resume);
  EXPECT_EQ(down.status, 1) << down.out << down.err;
  EXPECT_THAT(down.err, HasSubstr("Error: "));
  EXPECT_THAT(down.err, Not(HasSubstr("checkpoint execution policy or provider differs")));

  server.emplace(port);
  server->set_handler(fixer);
  const RunResult back = vireton(repo, &*server, resume);
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_THAT(back.err, Not(HasSubstr("mission advanced beyond this checkpoint")));
  EXPECT_THAT(back.out, HasSubstr("Completed and verified"));
  EXPECT_EQ(retained_mission(back), mission);
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

TEST(TaskCommand, RecoveryThatCannotReproduceTheRunIsRefusedBeforeTheSession) {
  Repo repo;
  const RunResult run = vireton(repo, nullptr, {"task", "t", "--persist-conversation", "--dry-run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("engine       ")));
}

// A reply whose write_file input holds more than the limit: the call is
// refused with a result naming the limit and nothing is written; the
// refused bytes travel with no later request, and no trace line holds them.
TEST(TaskCommand, AnOversizedToolInputIsRefusedAndNotCarriedOn) {
  Repo repo;
  const std::string huge((std::size_t{64} << 20) + 1, 'x');
  const ScriptedAgent agent = [&](int done, bool) -> Turn {
    if (done == 0) return Turn{"", {{"write_file", {{"path", "big.txt"}, {"content", huge}}}}};
    if (done == 1) return calc_edit_to("return a + b");
    return Turn{"add now adds.", {}};
  };
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent); });
  const RunResult run = vireton(repo, &server, {"task", "make add add"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(std::filesystem::exists(repo.dir.path() / "big.txt"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);

  bool told = false;
  for (const RecordedRequest& request : server.requests()) {
    EXPECT_LT(request.body.size(), std::size_t{1} << 20) << "a request carried the refused input";
    told = told || request.body.find("its input holds more than 67108864 bytes, the limit on a "
                                     "tool call's input") != std::string::npos;
  }
  EXPECT_TRUE(told) << "the model was never told of the limit";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(repo.dir.path() / ".vireton")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_LT(entry.file_size(), std::size_t{1} << 20) << entry.path() << " holds the refused input";
  }
}

// One tool call: its name and its input as raw JSON text.
using RawCall = std::pair<std::string, std::string>;

// An engine that answers the agent with tool calls of the given raw JSON
// inputs, built as text so that the test itself stays small; the planner
// and the judge get the stand-in's usual answers. Each request's size is
// kept, not the request.
class HostileEngine {
 public:
  // The calls of the agent's reply after `done` tool results; none: a
  // closing text.
  using Script = std::function<std::vector<RawCall>(int done)>;

  explicit HostileEngine(Script script) : script_(std::move(script)) {
    server.keep_requests(false);
    server.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }

  std::vector<std::size_t> request_sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  // The most times one request carried a watched `text`: 0 when none did.
  std::size_t most_told(std::string_view text) {
    std::lock_guard lock(mu_);
    auto found = most_.find(std::string(text));
    return found == most_.end() ? 0 : found->second;
  }
  // The server's thread reads the list while it answers.
  void watch_for(std::string text) {
    std::lock_guard lock(mu_);
    watched_.push_back(std::move(text));
  }

  FakeHttpServer server;

  // The reply of these calls, whole or as an event stream.
  static FakeReply whole(const std::vector<RawCall>& inputs);
  static FakeReply streamed(const std::vector<RawCall>& inputs);

 private:
  FakeReply answer(const RecordedRequest& request) {
    const std::string& body = request.body;
    {
      std::lock_guard lock(mu_);
      sizes_.push_back(body.size());
      for (const std::string& text : watched_) {
        std::size_t times = 0;
        for (std::size_t at = 0; (at = body.find(text, at)) != std::string::npos; ++at) ++times;
        most_[text] = std::max(most_[text], times);
      }
    }
    if (body.find("\"submit_plan\"") != std::string::npos ||
        body.find("\"submit_verdict\"") != std::string::npos) {
      return anthropic_reply(request, kCalcFixer);
    }
    int done = 0;
    for (std::size_t at = 0; (at = body.find("\"type\":\"tool_result\"", at)) != std::string::npos;
         ++at) {
      ++done;
    }
    const std::vector<RawCall> calls = script_(done);
    const bool stream = body.ends_with("\"stream\":true}");
    return stream ? streamed(calls) : whole(calls);
  }

  Script script_;
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
  std::vector<std::string> watched_;
  std::map<std::string, std::size_t> most_;
};

FakeReply HostileEngine::whole(const std::vector<RawCall>& inputs) {
  std::string content;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    content += fmt::format(R"({}{{"type":"tool_use","id":"toolu_{}","name":"{}","input":)",
                           i == 0 ? "" : ",", i, inputs[i].first);
    content += inputs[i].second;
    content += "}";
  }
  if (inputs.empty()) content = R"({"type":"text","text":"Done."})";
  std::string body = R"({"id":"m","type":"message","role":"assistant","model":"m","content":[)";
  body += content;
  body += fmt::format(R"(],"stop_reason":"{}","usage":{{"input_tokens":1,"output_tokens":1}}}})",
                      inputs.empty() ? "end_turn" : "tool_use");
  return FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

FakeReply HostileEngine::streamed(const std::vector<RawCall>& inputs) {
  std::string out;
  auto event = [&out](std::string_view name, std::string_view data) {
    out += fmt::format("event: {}\ndata: ", name);
    out += data;
    out += "\n\n";
  };
  event("message_start",
        R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
        R"("content":[],"model":"m","usage":{"input_tokens":1,"output_tokens":1}}})");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    event("content_block_start",
          fmt::format(R"({{"type":"content_block_start","index":{},"content_block":)"
                      R"({{"type":"tool_use","id":"toolu_{}","name":"{}","input":{{}}}}}})",
                      i, i, inputs[i].first));
    // The inputs hold no backslash; their quotes are escaped.
    std::string partial;
    partial.reserve(inputs[i].second.size() + 64);
    for (char c : inputs[i].second) {
      if (c == '"') partial += '\\';
      partial += c;
    }
    std::string data = fmt::format(
        R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":")",
        i);
    data += partial;
    data += "\"}}";
    event("content_block_delta", data);
    event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", i));
  }
  if (inputs.empty()) {
    event("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    event("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}})");
    event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  }
  event("message_delta",
        fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}"}},"usage":{{"output_tokens":1}}}})",
                    inputs.empty() ? "end_turn" : "tool_use"));
  event("message_stop", R"({"type":"message_stop"})");
  return FakeReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = std::move(out)};
}

// A read_file call padded with `n` zeros: two bytes of text each, and
// tens of bytes each once read.
RawCall zeros_read(std::size_t n) {
  std::string input = R"({"path":"calc.py","pad":[0)";
  input.reserve(input.size() + 2 * n + 2);
  for (std::size_t i = 1; i < n; ++i) input += ",0";
  return {"read_file", input + "]}"};
}

const RawCall kCalcFix = {
    "edit_file", R"({"path":"calc.py","old_string":"return a - b","new_string":"return a + b"})"};

// A reply of more JSON values than one reply may hold, here "[0,0,…]" in
// one call, is refused as a whole: reading its values takes tens of bytes
// each, so 120 MB of such text once took 4.4 GB, which no check made after
// reading could give back. Its text is only two bytes a value, well within
// the limit on a reply body. The run ends, saying why.
TEST(TaskCommand, AReplyOfMillionsOfNumbersIsRefusedBeforeItIsHeld) {
  Repo repo;
  HostileEngine engine([](int done) -> std::vector<RawCall> {
    if (done == 0) return {zeros_read(engine::wire::kMaxReplyValues)};
    return {};
  });
  const RunResult run = vireton(repo, &engine.server, {"task", "make add add"});
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("the reply holds more than 1048576 JSON values, the limit on "
                                 "one engine reply"));
  for (const std::size_t size : engine.request_sizes()) {
    EXPECT_LT(size, std::size_t{1} << 20) << "a request carried the refused reply";
  }
}

// Calls each within the limit on one reply, which the conversation would
// resend, all of them, with every later request (three replies of two
// 60 MiB calls once took 1.76 GB): what the conversation holds of their
// inputs stays within kMaxHeldToolInputValues. A call that would take it
// past is refused, in the reply that holds the last one taken and in the
// next, telling the model why; the run goes on to its end. Each value here
// is two bytes of text, so no request grows past twice the values held.
TEST(TaskCommand, ToolCallInputsAConversationHoldsAreBounded) {
  Repo repo;
  const std::size_t held = agent::kMaxHeldToolInputValues;
  HostileEngine engine([&](int done) -> std::vector<RawCall> {
    // 60% of what may be held, then 30% twice (the second refused),
    // then 30% again (refused).
    if (done == 0) return {zeros_read(held / 10 * 6)};
    if (done == 1) return {zeros_read(held / 10 * 3), zeros_read(held / 10 * 3)};
    if (done == 3) return {zeros_read(held / 10 * 3)};
    if (done == 4) return {kCalcFix};
    return {};
  });
  // As a call's result, not as the memory of failed calls repeats it.
  const std::string refusal =
      R"("content":"read_file was not run: its input would take this conversation's tool-call )"
      "inputs past";
  engine.watch_for(refusal);
  const RunResult run = vireton(repo, &engine.server, {"task", "make add add"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  EXPECT_EQ(engine.most_told(refusal), 2u);
  const std::vector<std::size_t> sizes = engine.request_sizes();
  EXPECT_GE(sizes.size(), 6u);
  for (const std::size_t size : sizes) {
    EXPECT_LT(size, 2 * held + (std::size_t{256} << 10));
  }
}

// With no key the retrieval engine answers, which changes nothing and
// gives the judge no verdict: a task that asks for a change ends stuck, one
// that asks for none ends done, but is not called verified.
TEST(TaskCommand, WithNoKeyOnlyATaskThatAsksForAChangeEndsStuck) {
  struct Row {
    const char* task;
    std::string_view calc;
    int status;
    std::vector<std::string> shown;
  };
  const std::vector<Row> rows = {
      {"make add add", kCalcBuggy, 1, {"\nStopped: consecutive steps made no progress."}},
      {"say hi", kCalcFixed, 0,
       {"\nCompleted, not verified \u2014 passed", "no verdict: constitution)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.task);
    Repo repo;
    repo.dir.write("calc.py", row.calc);
    const RunResult run = vireton(repo, nullptr, {"task", row.task});
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("using the retrieval engine"));
    for (const std::string& text : row.shown) EXPECT_THAT(run.out, HasSubstr(text));
    EXPECT_THAT(run.out, HasSubstr("No language model is loaded"));
  }
}

}  // namespace
}  // namespace vireton::app
