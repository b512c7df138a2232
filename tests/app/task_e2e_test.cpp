// `vireton plan` and `vireton task` driven end to end, as a user runs them,
// against a loopback stand-in for the Anthropic API that answers each
// request by what it asks (a plan, the next tool call, a verdict), and
// against a recorded trace replayed as a script.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"
#include "vireton/engine/conversation.h"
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

RunResult vireton(const Repo& repo, FakeHttpServer* server, std::vector<std::string> args) {
  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = {"--workspace", repo.dir.path().string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", repo.dir.path().string()}};
  if (server != nullptr) {
    command.env.push_back({"ANTHROPIC_API_KEY", "test-key"});
    command.env.push_back({"ANTHROPIC_BASE_URL", server->url()});
  }
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 120 s";
  return RunResult{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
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

TEST(TaskCommand, RecoveryThatCannotReproduceTheRunIsRefusedBeforeTheSession) {
  Repo repo;
  const RunResult run = vireton(repo, nullptr, {"task", "t", "--persist-conversation", "--dry-run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("engine       ")));
}

}  // namespace
}  // namespace vireton::app
