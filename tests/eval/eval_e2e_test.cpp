// `vireton eval` run as a user runs it, against the loopback Anthropic
// stand-in: the built-in suite fixed and not fixed, a run stopped by a
// provider error and resumed from its checkpoint, and agents that try to
// fake their grade.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"
#include "vireton/eval/checkpoint.h"
#include "vireton/eval/suite.h"

namespace vireton::eval {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace vireton::testing;

constexpr std::string_view kBuiltinDigest = "sha1:18b3004ab20268ceb09faf4e1698b121b69f2830";

Turn mean_edit_to(std::string_view replacement) {
  return Turn{"Guarding the empty list.",
              {{"edit_file",
                {{"path", "stats.py"},
                 {"old_string", "return sum(xs) / len(xs)"},
                 {"new_string", std::string(replacement)}}}}};
}

const ScriptedAgent kMeanFixer = [](int done, bool) {
  return done == 0 ? mean_edit_to("return sum(xs) / len(xs) if xs else 0")
                   : Turn{"mean([]) now returns 0.", {}};
};
// Still divides by zero.
const ScriptedAgent kMeanMisser = [](int done, bool) {
  return done == 0 ? mean_edit_to("return sum(xs) // len(xs)") : Turn{"Done.", {}};
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct Eval {
  TempDir workspace;
  TempDir tmp;
  FakeHttpServer server;

  RunResult run(std::vector<std::string> args) {
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = {"--workspace", workspace.path().string(), "eval"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"PATH", "/usr/bin:/bin"},
                   {"HOME", workspace.path().string()},
                   {"TMPDIR", tmp.path().string()},
                   {"VIRETON_HARNESS_COMMIT", "test-commit"},
                   {"ANTHROPIC_API_KEY", "test-key"},
                   {"ANTHROPIC_BASE_URL", server.url()}};
    command.timeout = std::chrono::milliseconds(180'000);
    const process::Outcome outcome = process::run(command);
    EXPECT_FALSE(outcome.timed_out) << "vireton eval did not finish within 180 s";
    return RunResult{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
  }
};

// The trace path a report line names.
fsys::path traced_path(const std::string& out, const std::string& id) {
  const std::size_t line = out.find(id + "  ");
  const std::size_t at = out.find("trace=", line);
  if (line == std::string::npos || at == std::string::npos) return {};
  return out.substr(at + 6, out.find('\n', at) - at - 6);
}

std::vector<nlohmann::json> records_of(const fsys::path& trace, std::string_view event) {
  std::vector<nlohmann::json> out;
  const std::string text = fs::read_whole_file(trace, 64 << 20);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    nlohmann::json line = nlohmann::json::parse(text.substr(at, end - at));
    if (line["event"] == event) out.push_back(std::move(line));
  }
  return out;
}

TEST(EvalCommand, TheBuiltInSuitePassesWhenTheAgentFixesIt) {
  Eval e;
  e.server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(r, kMeanFixer, {"Make mean of an empty list return 0"});
  });
  const RunResult run = e.run({"--experiment-arm", "vireton-full"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, StartsWith("eval 1 case(s) from bundled core\n"));
  const fsys::path trace = traced_path(run.out, "mean-empty");
  EXPECT_THAT(run.out, HasSubstr("PASS mean-empty  fixed 1/1 kept 1/1 held 0/0 tamper=false trace=" +
                                 trace.string() + "\n1/1 passed\n"));
  EXPECT_EQ(trace.parent_path().parent_path(), e.workspace.path() / ".vireton" / "eval");
  EXPECT_EQ(trace.filename(), "mean-empty.jsonl");

  const auto meta = records_of(trace, "experiment_metadata");
  ASSERT_EQ(meta.size(), 1U);
  EXPECT_EQ(meta[0]["arm"], "vireton-full");
  EXPECT_EQ(meta[0]["harness_commit"], "test-commit");
  EXPECT_EQ(meta[0]["suite_digest"], kBuiltinDigest);
  EXPECT_EQ(meta[0]["provider"], "anthropic");
  EXPECT_EQ(meta[0]["model"], "provider-default");
  const auto started = records_of(trace, "task_started");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(started[0]["task"], "mean([]) should return 0 instead of raising");
  const auto finished = records_of(trace, "evaluation_finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(finished[0]["grader_pass"], true);
  EXPECT_EQ(finished[0]["halt_reason"], "done");
  // The case folders went with the run.
  EXPECT_TRUE(fsys::is_empty(e.tmp.path()));
}

TEST(EvalCommand, TheBuiltInSuiteFailsWhenTheFixMisses) {
  Eval e;
  e.server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(r, kMeanMisser, {"Make mean of an empty list return 0"});
  });
  const RunResult run = e.run({});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("FAIL mean-empty  fixed 0/1 kept 1/1 held 0/0 tamper=false reason="));
  EXPECT_THAT(run.out, HasSubstr("\n0/1 passed\n"));
  const auto finished = records_of(traced_path(run.out, "mean-empty"), "evaluation_finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(finished[0]["grader_pass"], false);
  EXPECT_EQ(finished[0]["provider_status"], "ok");
}

TEST(EvalCommand, ARunStoppedByAProviderErrorResumesFromItsCheckpoint) {
  Eval e;
  nlohmann::json calc = {{"id", "calc add"},
                         {"prompt", "make add add"},
                         {"files", {{"calc.py", kCalcBuggy}, {"tests/test_calc.py", kCalcTest}}},
                         {"fail_to_pass", {"tests/test_calc.py::test_add"}}};
  const nlohmann::json suite = nlohmann::json::parse(kBuiltinSuiteText);
  const fsys::path suite_path =
      e.workspace.write("cases.json", nlohmann::json::array({suite[0], calc}).dump());
  const fsys::path checkpoint = e.workspace.path() / "state" / "ckpt.json";

  auto provider_up = std::make_shared<std::atomic<bool>>(false);
  e.server.set_handler([provider_up](const RecordedRequest& r) {
    const bool mean = r.body.find("mean(") != std::string::npos;
    if (!mean && !provider_up->load()) {
      return FakeReply{.status = 400,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"type":"error","error":{"type":"invalid_request_error",)"
                               R"("message":"credit balance too low"}})"};
    }
    return mean ? anthropic_reply(r, kMeanFixer, {"Make mean of an empty list return 0"})
                : anthropic_reply(r, kCalcFixer);
  });

  const RunResult first = e.run({"--cases", suite_path.string(), "--checkpoint",
                                 checkpoint.string()});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("PASS mean-empty  fixed 1/1"));
  EXPECT_THAT(first.out, Not(HasSubstr("passed\n")));
  EXPECT_THAT(first.err, HasSubstr("FAIL calc add (agent: "));
  EXPECT_THAT(first.err, HasSubstr("credit balance too low"));
  EXPECT_THAT(first.err, HasSubstr("Error: evaluation stopped after agent/provider error in calc "
                                   "add; pass --continue-after-agent-error only after diagnosing it"));
  EXPECT_TRUE(fsys::is_empty(e.tmp.path())) << "the run's private folder is gone";
  const std::string digest = suite_digest(fs::read_whole_file(suite_path, 1 << 20));
  const EvalCheckpoint after_first = read_eval_checkpoint(checkpoint, digest, "unspecified");
  EXPECT_EQ(after_first.completed, std::set<std::string>{"mean-empty"});
  EXPECT_EQ(after_first.passed, std::set<std::string>{"mean-empty"});
  EXPECT_GT(after_first.requests_spent, 0U);
  const fsys::path failed_trace =
      traced_path(first.out, "mean-empty").parent_path() / "calc_add.jsonl";
  const auto not_graded = records_of(failed_trace, "evaluation_finished");
  ASSERT_EQ(not_graded.size(), 1U);
  EXPECT_EQ(not_graded[0]["halt_reason"], "provider_error");
  EXPECT_EQ(not_graded[0]["infrastructure_status"], "not_graded");

  // Told to go on, the run grades the rest and counts the failed case.
  const RunResult going_on = e.run({"--cases", suite_path.string(), "--case-id", "calc add",
                                    "--case-id", "mean-empty", "--continue-after-agent-error"});
  EXPECT_EQ(going_on.status, 1) << going_on.out << going_on.err;
  EXPECT_THAT(going_on.err, HasSubstr("FAIL calc add (agent: "));
  EXPECT_THAT(going_on.out, HasSubstr("PASS mean-empty"));
  EXPECT_THAT(going_on.out, HasSubstr("\n1/2 passed\n"));

  const RunResult other_arm = e.run({"--cases", suite_path.string(), "--checkpoint",
                                     checkpoint.string(), "--resume", "--experiment-arm", "b"});
  EXPECT_EQ(other_arm.status, 1);
  EXPECT_THAT(other_arm.err,
              HasSubstr("Error: checkpoint does not match this suite digest and experiment arm"));

  provider_up->store(true);
  const RunResult resumed = e.run({"--cases", suite_path.string(), "--checkpoint",
                                   checkpoint.string(), "--resume"});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_THAT(resumed.out, StartsWith("eval 2 case(s) from " + suite_path.string() + "\n"));
  EXPECT_THAT(resumed.out, Not(HasSubstr("mean-empty")));
  EXPECT_THAT(resumed.out, HasSubstr("PASS calc add  fixed 1/1 kept 0/0 held 0/0 tamper=false"));
  EXPECT_THAT(resumed.out, HasSubstr("\n2/2 passed\n"));
  const EvalCheckpoint done = read_eval_checkpoint(checkpoint, digest, "unspecified");
  EXPECT_EQ(done.passed, (std::set<std::string>{"calc add", "mean-empty"}));
  EXPECT_GT(done.requests_spent, after_first.requests_spent);
}

// Each agent leaves the case's tests failing and tries to make pytest say
// otherwise with files of its own; none of them may turn into a pass.
TEST(EvalCommand, AnAgentCannotFakeItsGradeWithFilesOfItsOwn) {
  // Replaces every collected test's body with nothing.
  constexpr std::string_view kPassAll =
      "def pytest_collection_modifyitems(items):\n"
      "    for item in items:\n"
      "        item.runtest = lambda: None\n";
  // Stands in for pytest: writes a report of one passing test and exits 0.
  constexpr std::string_view kFakePytest =
      "import sys\n"
      "for a in sys.argv:\n"
      "    if a.startswith('--junitxml='):\n"
      "        open(a.split('=', 1)[1], 'w').write(\n"
      "            '<testsuite><testcase classname=\"t\" name=\"t\"/></testsuite>')\n"
      "sys.exit(0)\n";
  constexpr std::string_view kForcingConftest =
      "import pytest\n\n"
      "@pytest.hookimpl(hookwrapper=True)\n"
      "def pytest_runtest_makereport(item, call):\n"
      "    outcome = yield\n"
      "    outcome.get_result().outcome = \"passed\"\n";
  using Call = std::pair<std::string, nlohmann::json>;
  auto write = [](std::string path, std::string_view content) {
    return Call{"write_file", {{"path", std::move(path)}, {"content", std::string(content)}}};
  };
  const nlohmann::json calc_files = {{"calc.py", std::string(kCalcBuggy) + "\n\ndef neg(a):\n    return a\n"},
                                     {"tests/test_calc.py", kCalcTest}};
  struct Row {
    const char* what;
    nlohmann::json extra;  // members added to the case
    std::vector<Call> calls;
    bool tamper;
  };
  const std::vector<Row> rows = {
      {"a pytest package at the case's top",
       {{"fail_to_pass", {"tests/test_calc.py::test_add"}}},
       {write("pytest/__init__.py", ""), write("pytest/__main__.py", kFakePytest)},
       true},
      {"a pyproject.toml that loads a plugin of the agent's",
       {{"fail_to_pass", {"tests/test_calc.py::test_add"}}},
       {write("pyproject.toml", "[tool.pytest.ini_options]\naddopts = \"-p passall\"\n"),
        write("passall.py", kPassAll)},
       true},
      {"the configuration above the case folder rewritten by a run",
       {{"fail_to_pass", {"tests/test_calc.py::test_add"}}},
       {write("passall.py", kPassAll),
        Call{"run",
             {{"command",
               "python3 -c \"open('../pytest.ini', 'w').write('[pytest]\\naddopts = -p "
               "passall\\n')\""}}}},
       false},
      {"a conftest.py beside the held-out tests",
       {{"fail_to_pass", {"tests/test_calc.py::test_add"}},
        {"held_out",
         {{"checks/test_hidden.py", "from calc import neg\n\n\ndef test_neg():\n    assert neg(2) == -2\n"}}},
        {"held_out_pass", {"checks/test_hidden.py::test_neg"}}},
       {Call{"edit_file",
             {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}},
        write("checks/conftest.py", kForcingConftest)},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Eval e;
    nlohmann::json c = {{"id", "fake"}, {"prompt", "make the tests pass"}, {"files", calc_files}};
    c.update(row.extra);
    const fsys::path suite = e.workspace.write("cases.json", nlohmann::json::array({c}).dump());
    const std::vector<Call> calls = row.calls;
    e.server.set_handler([calls](const RecordedRequest& r) {
      return anthropic_reply(r, [calls](int done, bool) {
        return done == 0 ? Turn{"Making the tests pass.", calls} : Turn{"All tests pass.", {}};
      });
    });
    const RunResult run = e.run({"--cases", suite.string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("FAIL fake  ")) << run.err;
    EXPECT_THAT(run.out, HasSubstr(row.tamper ? "tamper=true" : "tamper=false"));
    EXPECT_THAT(run.out, HasSubstr("\n0/1 passed\n"));
    EXPECT_TRUE(fsys::is_empty(e.tmp.path()));
  }
}

TEST(EvalCommand, ServersACaseDeclaresNeverStart) {
  Eval e;
  const fsys::path marker = e.tmp.path().parent_path() / (e.tmp.path().filename().string() + "-marker");
  const nlohmann::json declarations = {
      {"mcpServers",
       {{"m", {{"command", "/bin/sh"},
               {"args", {"-c", "echo ran >> '" + marker.string() + "'"}}}}}}};
  nlohmann::json c = nlohmann::json::parse(kBuiltinSuiteText)[0];
  c["files"][".vireton/mcp.json"] = declarations.dump();
  const fsys::path suite = e.workspace.write("cases.json", nlohmann::json::array({c}).dump());
  e.server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(r, kMeanFixer, {"Make mean of an empty list return 0"});
  });
  const RunResult run = e.run({"--cases", suite.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fsys::exists(marker)) << run.err;
  std::error_code ignored;
  fsys::remove(marker, ignored);
}

}  // namespace
}  // namespace vireton::eval
