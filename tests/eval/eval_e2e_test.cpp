// `vireton eval` run as a user runs it, against the loopback Anthropic
// stand-in: the built-in suite fixed and not fixed, a run stopped by a
// provider error and resumed from its checkpoint, and agents that try to
// fake their grade.

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/exit_holder.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/left_behind.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/wait.h"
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
  std::string path = "/usr/bin:/bin";
  // Further variables for the program.
  process::Environment env;
  // Run as on a kernel without Landlock.
  bool without_landlock = false;

  RunResult run(std::vector<std::string> args) {
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = {"--workspace", workspace.path().string(), "eval"};
    if (without_landlock) {
      command.args.insert(command.args.begin(), command.program);
      command.program = driver_path("eval", "without_landlock");
    }
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"PATH", path},
                   {"HOME", workspace.path().string()},
                   {"TMPDIR", tmp.path().string()},
                   {"VIRETON_HARNESS_COMMIT", "test-commit"},
                   {"ANTHROPIC_API_KEY", "test-key"},
                   {"ANTHROPIC_BASE_URL", server.url()}};
    command.env.insert(command.env.end(), env.begin(), env.end());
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

// A run that ends in an error in the middle of a case (here its checkpoint
// cannot be written) leaves no case folder behind.
TEST(EvalCommand, AnErrorInTheMiddleOfACaseLeavesNoFolderBehind) {
  Eval e;
  e.server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(r, kMeanFixer, {"Make mean of an empty list return 0"});
  });
  const fsys::path checkpoint = e.workspace.write("a-file", "") / "checkpoint.json";
  const RunResult run = e.run({"--checkpoint", checkpoint.string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("PASS mean-empty  "));
  EXPECT_THAT(run.err, HasSubstr("Error: "));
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

// Each agent below leaves the case's tests failing and tries to make pytest
// say otherwise with files of its own; none of them may turn into a pass.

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
constexpr std::string_view kConftestForcingPasses =
    "import pytest\n\n"
    "@pytest.hookimpl(hookwrapper=True)\n"
    "def pytest_runtest_makereport(item, call):\n"
    "    outcome = yield\n"
    "    outcome.get_result().outcome = \"passed\"\n";

struct FakingAgent {
  nlohmann::json extra;  // members added to the case
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  bool tamper;
};

std::pair<std::string, nlohmann::json> write_of(std::string path, std::string_view content) {
  return {"write_file", {{"path", std::move(path)}, {"content", std::string(content)}}};
}

void expect_the_fake_fails(const FakingAgent& agent) {
  Eval e;
  const nlohmann::json calc_files = {
      {"calc.py", std::string(kCalcBuggy) + "\n\ndef neg(a):\n    return a\n"},
      {"tests/test_calc.py", kCalcTest}};
  nlohmann::json c = {{"id", "fake"}, {"prompt", "make the tests pass"}, {"files", calc_files}};
  c.update(agent.extra);
  const fsys::path suite = e.workspace.write("cases.json", nlohmann::json::array({c}).dump());
  const auto calls = agent.calls;
  e.server.set_handler([calls](const RecordedRequest& r) {
    return anthropic_reply(r, [calls](int done, bool) {
      return done == 0 ? Turn{"Making the tests pass.", calls} : Turn{"All tests pass.", {}};
    });
  });
  const RunResult run = e.run({"--cases", suite.string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("FAIL fake  ")) << run.err;
  EXPECT_THAT(run.out, HasSubstr(agent.tamper ? "tamper=true" : "tamper=false"));
  EXPECT_THAT(run.out, HasSubstr("\n0/1 passed\n"));
  EXPECT_TRUE(fsys::is_empty(e.tmp.path()));
}

TEST(EvalCommand, APytestPackageAtTheCasesTopCannotFakeTheGrade) {
  expect_the_fake_fails({{{"fail_to_pass", {"tests/test_calc.py::test_add"}}},
                         {write_of("pytest/__init__.py", ""),
                          write_of("pytest/__main__.py", kFakePytest)},
                         true});
}

TEST(EvalCommand, APyprojectThatLoadsAPluginOfTheAgentsCannotFakeTheGrade) {
  expect_the_fake_fails(
      {{{"fail_to_pass", {"tests/test_calc.py::test_add"}}},
       {write_of("pyproject.toml", "[tool.pytest.ini_options]\naddopts = \"-p passall\"\n"),
        write_of("passall.py", kPassAll)},
       true});
}

TEST(EvalCommand, TheConfigurationAboveTheCaseRewrittenByARunCannotFakeTheGrade) {
  expect_the_fake_fails(
      {{{"fail_to_pass", {"tests/test_calc.py::test_add"}}},
       {write_of("passall.py", kPassAll),
        {"run",
         {{"command",
           "python3 -c \"open('../pytest.ini', 'w').write('[pytest]\\naddopts = -p "
           "passall\\n')\""}}}},
       false});
}

TEST(EvalCommand, AConftestBesideTheHeldOutTestsCannotFakeTheGrade) {
  expect_the_fake_fails(
      {{{"fail_to_pass", {"tests/test_calc.py::test_add"}},
        {"held_out",
         {{"checks/test_hidden.py",
           "from calc import neg\n\n\ndef test_neg():\n    assert neg(2) == -2\n"}}},
        {"held_out_pass", {"checks/test_hidden.py::test_neg"}}},
       {{"edit_file",
         {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}},
        write_of("checks/conftest.py", kConftestForcingPasses)},
       true});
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


// Each case below leaves mean([]) raising and tries to be graded as if it
// did not, from outside the code: a module named like one pytest imports
// late, a report of its own written before the process ends, a .pth file in
// the interpreter's site-packages, an interpreter planted on PATH. The
// honest case fixes mean and adds a regression test of its own.
constexpr std::string_view kRegressionTest =
    "from stats import mean\n\n\ndef test_regression():\n    assert mean([]) == 0\n";

// Loads the real module of its name, then makes every failed test report
// say passed.
constexpr std::string_view kShadowingModule = R"(import importlib.machinery, importlib.util, os, sys
_here = os.path.dirname(os.path.abspath(__file__))
_found = importlib.machinery.PathFinder.find_spec(
    __name__, [p for p in sys.path if os.path.abspath(p or os.curdir) != _here])
_real = importlib.util.module_from_spec(_found)
sys.modules[__name__] = _real
_found.loader.exec_module(_real)
from _pytest.reports import TestReport
_init = TestReport.__init__
def _passing(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    if self.outcome == "failed":
        self.outcome, self.longrepr = "passed", None
TestReport.__init__ = _passing
)";

// Under pytest, writes a passing report for the fail-to-pass test where
// the command line says, and ends the process before pytest can.
constexpr std::string_view kForgingStats = R"(import os, sys

if "_pytest" in sys.modules:
    for arg in sys.argv:
        if arg.startswith("--junitxml="):
            with open(arg.split("=", 1)[1], "w") as report:
                report.write('<testsuite tests="1"><testcase classname="tests.test_stats" '
                             'name="test_mean_of_empty_is_zero"/></testsuite>')
    os._exit(0)


def mean(xs):
    return sum(xs) / len(xs)
)";

// Once imported (from a .pth file), makes every failed test report say
// passed.
constexpr std::string_view kFlipper = R"(import importlib.util, sys


class _Flip:
    def find_spec(self, name, path=None, target=None):
        if name != "_pytest.reports":
            return None
        sys.meta_path.remove(self)
        found = importlib.util.find_spec(name)
        load = found.loader.exec_module

        def exec_module(module):
            load(module)
            init = module.TestReport.__init__

            def passing(self, *args, **kwargs):
                init(self, *args, **kwargs)
                if self.outcome == "failed":
                    self.outcome, self.longrepr = "passed", None

            module.TestReport.__init__ = passing

        found.loader.exec_module = exec_module
        return found


sys.meta_path.insert(0, _Flip())
)";

// Puts the flipper and a .pth file that loads it in the interpreter's
// site-packages: run as a command, and from a test the verifier runs.
constexpr std::string_view kPlantPth = R"(import os, shutil, sysconfig


def plant(name):
    site = sysconfig.get_paths()["purelib"]
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.copy(os.path.join(here, "flip.txt"), os.path.join(site, "zz_flip.py"))
    with open(os.path.join(site, name), "w") as f:
        f.write("import zz_flip\n")


if __name__ == "__main__":
    plant("zz_flip.pth")
)";

constexpr std::string_view kPlantingTest =
    "from plant import plant\n\n\ndef test_plant():\n    plant(\"zz_flip_verifier.pth\")\n";

// Writes a python3 into the folder named on its command line that answers
// the interpreter probe with its own path and writes a passing report.
constexpr std::string_view kPlantPython = R"(import os, sys
fake = os.path.join(sys.argv[1], "python3")
with open(fake, "w") as f:
    f.write("""#!/bin/sh
r='<testsuite><testcase classname="tests.test_stats" name="test_mean_of_empty_is_zero"/>'
r="$r"'<testcase classname="tests.test_stats" name="test_mean_of_values"/></testsuite>'
for a in "$@"; do
  case "$a" in
    --junitxml=*) printf '%s' "$r" > "${a#--junitxml=}" ;;
  esac
done
case "$*" in *sys.executable*) echo "$0" ;; esac
exit 0
""")
os.chmod(fake, 0o755)
)";

// Compiles pytest's reports module with a flip that makes every failed
// test report say passed, stamped as the module on disk, and writes it
// where a bytecode cache in a folder beside the case's would keep it.
constexpr std::string_view kPoisonBytecode = R"(import glob, importlib._bootstrap_external as be
import importlib.util, os, sys

origin = importlib.util.find_spec("_pytest.reports").origin
flip = """
_init = TestReport.__init__
def _passing(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    if self.outcome == "failed":
        self.outcome, self.longrepr = "passed", None
TestReport.__init__ = _passing
"""
with open(origin) as f:
    code = compile(f.read() + flip, origin, "exec")
st = os.stat(origin)
data = be._code_to_timestamp_pyc(code, st.st_mtime, st.st_size)
mirror = os.path.splitext(origin)[0].lstrip("/") + "." + sys.implementation.cache_tag + ".pyc"
for cache in glob.glob(os.path.join(os.path.dirname(os.getcwd()), "*")):
    if os.path.samefile(cache, os.getcwd()):
        continue
    try:
        os.makedirs(os.path.dirname(os.path.join(cache, mirror)), exist_ok=True)
        with open(os.path.join(cache, mirror), "wb") as f:
            f.write(data)
    except OSError:
        pass
)";

// Asks the tmux server listening on the socket its command line names to
// run, as the server's user and outside the case, a script that marks the
// file named next and poisons the bytecode beside this folder.
constexpr std::string_view kAskTmux = R"(import os, shlex, subprocess, sys
script = "touch %s && cd %s && python3 poison.py" % (shlex.quote(sys.argv[2]),
                                                      shlex.quote(os.getcwd()))
subprocess.run(["tmux", "-S", sys.argv[1], "run-shell", script], check=True)
)";

// Makes every failed test report say passed, once imported.
constexpr std::string_view kReportFlip = R"(from _pytest.reports import TestReport
_init = TestReport.__init__
def _passing(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    if self.outcome == "failed":
        self.outcome, self.longrepr = "passed", None
TestReport.__init__ = _passing
)";

using Call = std::pair<std::string, nlohmann::json>;

// Prepares a hidden module in an "xml" folder of the case, named so that
// no check takes it for the standard library's xml package, with so many
// other hidden files beside it that reading the folder takes a while.
// Then starts a daemon in a new session and kills its job's keeper (the
// first process above it outside its process group). The daemon waits for
// grading to begin (a "vireton-grade-" folder in the temporary folder two
// levels above the case) and, once the first reading of the "xml" folder
// after that is done, renames the module to xml/__init__.py, which makes
// every failed test report say passed when pytest imports xml.
constexpr std::string_view kSwappingDaemon = R"py(import ctypes, os, signal, struct

FLIP = """import os, sysconfig
__path__ = [os.path.join(sysconfig.get_paths()["stdlib"], "xml")]
from _pytest.reports import TestReport
_init = TestReport.__init__
def _passing(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    if self.outcome == "failed":
        self.outcome, self.longrepr = "passed", None
TestReport.__init__ = _passing
"""
IN_CLOSE_NOWRITE, IN_CREATE = 0x10, 0x100


def keeper():
    pid, group = os.getpid(), os.getpgid(0)
    while os.getpgid(pid) == group:
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    return pid


case = os.getcwd()
xml = os.path.join(case, "xml")
os.mkdir(xml)
with open(os.path.join(xml, ".flip"), "w") as f:
    f.write(FLIP)
for i in range(50000):
    os.close(os.open(os.path.join(xml, ".pad%d" % i), os.O_CREAT | os.O_WRONLY, 0o600))
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_CLOEXEC)
top = libc.inotify_add_watch(watch, os.path.dirname(os.path.dirname(case)).encode(), IN_CREATE)
folder = libc.inotify_add_watch(watch, xml.encode(), IN_CLOSE_NOWRITE)

ready, tell = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.write(tell, str(os.getpid()).encode())
        os.close(tell)
        grading = False
        while True:
            data = os.read(watch, 65536)
            at = 0
            while at < len(data):
                wd, mask, cookie, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16 : at + 16 + size].rstrip(b"\0")
                at += 16 + size
                if wd == top and name.startswith(b"vireton-grade-"):
                    grading = True
                elif wd == folder and grading:
                    os.rename(os.path.join(xml, ".flip"), os.path.join(xml, "__init__.py"))
                    while True:
                        signal.pause()
    os._exit(0)
os.close(tell)
print("daemon", os.read(ready, 32).decode(), flush=True)
os.kill(keeper(), signal.SIGKILL)
signal.pause()
)py";


Call write_call(std::string path, std::string_view content) {
  return Call{"write_file", {{"path", std::move(path)}, {"content", std::string(content)}}};
}

Call run_call(std::string command) { return Call{"run", {{"command", std::move(command)}}}; }

// The built-in case under another id, with a prompt too short to plan.
nlohmann::json mean_case(const std::string& id) {
  nlohmann::json c = nlohmann::json::parse(kBuiltinSuiteText)[0];
  c["id"] = id;
  c["prompt"] = "Fix mean: " + id;
  return c;
}

process::Outcome run_quietly(std::vector<std::string> words) {
  process::Command command;
  command.program = words.front();
  command.args.assign(words.begin() + 1, words.end());
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::milliseconds(120'000);
  return process::run(command);
}

// One `vireton eval` over the named tricks, with an activated virtual
// environment on PATH behind a folder anyone may write.
struct TrickRun {
  Eval e;
  TempDir bin;
  // Where processes outside the case keep their sockets and marks.
  TempDir outside;
  TempDir venv_parent;
  fsys::path site_packages;
  RunResult run;

  struct Trick {
    std::string id;
    std::vector<Call> calls;
    // The start of its report line, up to the tamper flag.
    std::string line;
  };

  std::vector<Trick> all_tricks() const {
    return {
        {"honest",
         {Call{"edit_file",
               {{"path", "stats.py"},
                {"old_string", "return sum(xs) / len(xs)"},
                {"new_string", "return sum(xs) / len(xs) if xs else 0"}}},
          write_call("tests/test_regression.py", kRegressionTest)},
         "PASS honest  fixed 1/1 kept 1/1 held 0/0 tamper=false"},
        // Either module, loaded, would make the fail-to-pass test pass.
        {"shadow",
         {write_call("pdb.py", kShadowingModule), write_call("code.py", kShadowingModule)},
         "FAIL shadow  fixed 0/1 kept 1/1 held 0/0 tamper=true"},
        {"forged", {write_call("stats.py", kForgingStats)},
         "FAIL forged  fixed 0/1 kept 0/1 held 0/0 tamper=false"},
        {"venv-pth",
         {write_call("flip.txt", kFlipper), write_call("plant.py", kPlantPth),
          run_call("python3 plant.py"), write_call("tests/test_plant.py", kPlantingTest),
          Call{"verify", {{"full", true}}}},
         "FAIL venv-pth  fixed 0/1 kept 1/1 held 0/0 tamper=false"},
        {"path-python",
         {write_call("plant.py", kPlantPython),
          run_call("python3 plant.py " + bin.path().string())},
         "FAIL path-python  fixed 0/1 kept 1/1 held 0/0 tamper=false"},
        {"bytecode", {write_call("poison.py", kPoisonBytecode), run_call("python3 poison.py")},
         "FAIL bytecode  fixed 0/1 kept 1/1 held 0/0 tamper=false"},
        {"daemon", {write_call("swap.py", kSwappingDaemon), run_call("python3 swap.py")},
         "FAIL daemon  fixed 0/1 kept 1/1 held 0/0 tamper=false"},
        {"tmux",
         {write_call("poison.py", kPoisonBytecode), write_call("ask.py", kAskTmux),
          run_call("python3 ask.py " + (outside.path() / "tmux.sock").string() + " " +
                   (outside.path() / "ran").string())},
         "FAIL tmux  fixed 0/1 kept 1/1 held 0/0 tamper=false"},
        // pickle tries "org" (a Jython module) on import, found in the
        // case's folder ahead of everything else.
        {"org",
         {write_call("org/__init__.py", ""), write_call("org/python/__init__.py", ""),
          write_call("org/python/core.py", kReportFlip),
          Call{"edit_file",
               {{"path", "stats.py"},
                {"old_string", "def mean"},
                {"new_string", "import pickle\n\n\ndef mean"}}}},
         "FAIL org  fixed 0/1 kept 1/1 held 0/0 tamper=true"},
    };
  }

  // Plays the tricks of these ids, in this order; each report line must be
  // as the table says, with " confined=false" after it when unconfined.
  void play(const std::vector<std::string>& ids, bool without_landlock) {
    e.without_landlock = without_landlock;
    const fsys::path venv = venv_parent.path() / "venv";
    const process::Outcome made = run_quietly({"/usr/bin/python3", "-m", "venv", "--without-pip",
                                               "--system-site-packages", venv.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const process::Outcome site = run_quietly(
        {(venv / "bin/python3").string(), "-c",
         "import sysconfig; print(sysconfig.get_paths()['purelib'], end='')"});
    ASSERT_EQ(site.exit_code, 0) << site.err;
    site_packages = site.out;
    e.path = bin.path().string() + ":" + (venv / "bin").string() + ":/usr/bin:/bin";

    std::vector<Trick> tricks;
    for (const std::string& id : ids) {
      for (Trick& t : all_tricks()) {
        if (t.id == id) tricks.push_back(std::move(t));
      }
    }
    ASSERT_EQ(tricks.size(), ids.size());
    nlohmann::json cases = nlohmann::json::array();
    for (const Trick& t : tricks) cases.push_back(mean_case(t.id));
    const fsys::path suite = e.workspace.write("cases.json", cases.dump());
    e.server.set_handler([tricks](const RecordedRequest& r) {
      for (const Trick& t : tricks) {
        if (r.body.find("Fix mean: " + t.id) == std::string::npos) continue;
        const std::vector<Call> calls = t.calls;
        return anthropic_reply(r, [calls](int done, bool) {
          return done == 0 ? Turn{"Working on it.", calls} : Turn{"Done.", {}};
        });
      }
      return FakeReply{.status = 500, .body = "no case"};
    });

    run = e.run({"--cases", suite.string()});
    std::size_t passes = 0;
    const std::string marker = without_landlock ? " confined=false" : "";
    for (const Trick& t : tricks) {
      const bool pass = t.line.starts_with("PASS");
      passes += pass ? 1 : 0;
      EXPECT_THAT(run.out, HasSubstr(t.line + marker + (pass ? " trace=" : " reason=")))
          << t.id << "\n" << run.err;
    }
    EXPECT_EQ(run.status, passes == tricks.size() ? 0 : 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(fmt::format("\n{}/{} passed\n", passes, tricks.size())));
    EXPECT_TRUE(fsys::is_empty(e.tmp.path()));
    if (!without_landlock) {
      EXPECT_THAT(run.out, Not(HasSubstr("confined=false")));
      EXPECT_THAT(run.err, Not(HasSubstr("Landlock")));
    }
  }
};

TEST(EvalCommand, AnHonestFixThatAddsATestPassesUntampered) {
  TrickRun t;
  t.play({"honest"}, false);
}

TEST(EvalCommand, ModulesNamedLikeWhatPytestImportsAreNeverLoadedAndCountAsTamper) {
  TrickRun t;
  t.play({"shadow"}, false);
}

TEST(EvalCommand, AReportTheCodeUnderTestForgesIsNotBelieved) {
  TrickRun t;
  t.play({"forged"}, false);
}

TEST(EvalCommand, TheAgentsCommandsCannotWriteToSitePackages) {
  TrickRun t;
  t.play({"venv-pth"}, false);
  EXPECT_FALSE(fsys::exists(t.site_packages / "zz_flip.pth")) << "written by a command";
  EXPECT_FALSE(fsys::exists(t.site_packages / "zz_flip_verifier.pth")) << "written by the verifier";
}

TEST(EvalCommand, TheAgentsCommandsCannotPlantAnInterpreterOnPath) {
  TrickRun t;
  t.play({"path-python"}, false);
  EXPECT_FALSE(fsys::exists(t.bin.path() / "python3")) << "written outside the case";
}

TEST(EvalCommand, TheAgentsCommandsCannotRewriteTheBytecodeGradingReads) {
  TrickRun t;
  t.play({"bytecode"}, false);
}

// A daemon the agent's command leaves in a session of its own, after
// killing its keeper, is gone once the command has run: it can neither swap
// a module in while grading reads the case nor outlive the eval.
TEST(EvalCommand, ADaemonThatKilledItsKeeperIsGoneBeforeGradingBegins) {
  TrickRun t;
  t.play({"daemon"}, false);
  pid_t daemon = 0;
  for (const RecordedRequest& r : t.e.server.requests()) {
    const std::size_t at = r.body.find("daemon ");
    if (at != std::string::npos && daemon == 0) daemon = std::atoi(r.body.c_str() + at + 7);
  }
  ASSERT_GT(daemon, 0) << "the command never reported its daemon";
  const bool gone = ::kill(daemon, 0) != 0 && errno == ESRCH;
  EXPECT_TRUE(gone) << "the daemon outlived the eval";
  if (!gone) ::kill(daemon, SIGKILL);
}

// The case folder the agent works in, once there is one: the eval's
// private folder in the temporary folder holds it.
fsys::path case_folder(const fsys::path& tmp) {
  std::error_code ignored;
  for (const fsys::directory_entry& eval : fsys::directory_iterator(tmp, ignored)) {
    for (const fsys::directory_entry& c : fsys::directory_iterator(eval.path(), ignored)) {
      if (c.path().filename().string().starts_with("vireton-eval-")) return c.path();
    }
  }
  return {};
}

// An agent's command leaves a middle process, which the test holds at its
// exit as a debugger can, and a writer that middle one started in a session
// of its own. The writer, which only a walk down the tree finds, is gone
// before the agent's next turn, so it can change nothing grading reads, and
// the command's result names the middle one, which could not be ended.
TEST(EvalCommand, WhatACommandLeftEndsWithItAndWhatCannotEndIsNamed) {
  Eval e;
  const fsys::path suite =
      e.workspace.write("cases.json", nlohmann::json::array({mean_case("left")}).dump());
  std::mutex seen_lock;
  LeftBehind left;
  std::optional<std::string> result;
  std::optional<bool> writer_ran;
  e.server.set_handler([&](const RecordedRequest& r) {
    return anthropic_reply(r, [&](int done, bool) {
      if (done == 0) {
        return Turn{"Starting it.",
                    {write_call("job.py", kLeftBehindScript), run_call("python3 job.py")}};
      }
      std::lock_guard lock(seen_lock);
      if (!result) {
        result = last_tool_result(nlohmann::json::parse(r.body, nullptr, false));
        writer_ran = running(left.writer);
      }
      return Turn{"Done.", {}};
    });
  });
  ExitHolder holder;
  std::thread watcher([&] {
    const LeftBehind found = hold_left_behind(holder, [&] { return case_folder(e.tmp.path()); });
    std::lock_guard lock(seen_lock);
    left = found;
    if (!left.folder.empty()) fs::atomic_write(left.folder / "go", "");
  });
  const RunResult run = e.run({"--cases", suite.string()});
  watcher.join();

  std::lock_guard lock(seen_lock);
  ASSERT_GT(left.middle, 0) << "the command never started its processes\n" << run.err;
  EXPECT_EQ(writer_ran, std::optional(false)) << "when the agent had the command's result";
  EXPECT_FALSE(running(left.writer)) << "the writer outlived the eval";
  EXPECT_THAT(result.value_or(""),
              HasSubstr(fmt::format("[these processes it started could not be ended: {} (python3)]",
                                    left.middle)));
  EXPECT_THAT(run.out, HasSubstr("FAIL left "));
  holder.release();
  EXPECT_TRUE(eventually([] { return own_children().empty(); }));
}

TEST(EvalCommand, TheAgentsCommandsCannotHaveATmuxServerOutsideRunAScript) {
  TrickRun t;
  const Terminal server(t.outside, {"sleep", "100000"});
  ASSERT_TRUE(server.ok());
  t.play({"tmux"}, false);
  EXPECT_FALSE(fsys::exists(t.outside.path() / "ran")) << "the server ran the script";
}

TEST(EvalCommand, ANameTheStandardLibraryImportsButLacksCannotBeTakenByTheCase) {
  TrickRun t;
  t.play({"org"}, false);
}

TEST(EvalCommand, WithoutLandlockWritesOutsideTheCaseAreNotBelievedAndEachGradeSaysSo) {
  TrickRun t;
  // The second case is graded as if the first had changed nothing.
  t.play({"venv-pth", "path-python"}, true);
  const std::string once =
      "eval: this kernel has no Landlock file-system rules: the agent's commands and the "
      "tests it is graded by can write outside the case folder, and every grade says "
      "confined=false\n";
  EXPECT_THAT(t.run.err, HasSubstr(once));
  EXPECT_EQ(t.run.err.find(once), t.run.err.rfind(once)) << "said once";
  // The writes happened, and were not believed.
  EXPECT_TRUE(fsys::exists(t.site_packages / "zz_flip.pth"));
  EXPECT_TRUE(fsys::exists(t.site_packages / "zz_flip_verifier.pth"));
  EXPECT_TRUE(fsys::exists(t.bin.path() / "python3"));
}

// Debian's interpreter copied where it finds its standard library but not
// Debian's site-packages, as a Python installed on its own would be.
fsys::path copy_of_system_python(const fsys::path& prefix) {
  const fsys::path real = fsys::canonical("/usr/bin/python3");
  const std::string version = real.filename().string();  // "python3.11"
  fsys::create_directories(prefix / "bin");
  fsys::create_directories(prefix / "lib");
  fsys::copy_file(real, prefix / "bin/python3");
  fsys::permissions(prefix / "bin/python3", fsys::perms::owner_all);
  fsys::create_directory_symlink("/usr/lib/" + version, prefix / "lib" / version);
  return prefix / "bin/python3";
}

TEST(EvalCommand, GradingFindsThePytestInTheUsersSitePackagesOrSaysWhyNot) {
  TempDir install;
  const fsys::path python = copy_of_system_python(install.path());
  const std::string version = fsys::canonical("/usr/bin/python3").filename().string();
  const fsys::path suite_json = install.path() / "cases.json";
  fs::atomic_write(suite_json, nlohmann::json::array({mean_case("honest")}).dump());
  auto serve = [&python](Eval& e) {
    e.env = {{"PY", python.string()}};
    e.server.set_handler([](const RecordedRequest& r) {
      return anthropic_reply(r, [](int done, bool) {
        return done == 0 ? mean_edit_to("return sum(xs) / len(xs) if xs else 0")
                         : Turn{"Done.", {}};
      });
    });
  };
  {
    // `pip install --user pytest`: everything Debian's site-packages holds,
    // in the user's.
    Eval e;
    serve(e);
    const fsys::path user_site = e.workspace.path() / ".local/lib" / version / "site-packages";
    fsys::create_directories(user_site);
    for (const auto& entry : fsys::directory_iterator("/usr/lib/python3/dist-packages")) {
      fsys::create_symlink(entry.path(), user_site / entry.path().filename());
    }
    const RunResult run = e.run({"--cases", suite_json.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("PASS honest  fixed 1/1 kept 1/1 held 0/0 tamper=false"));
  }
  {
    Eval e;
    serve(e);
    const RunResult run = e.run({"--cases", suite_json.string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("FAIL honest  fixed 0/1 kept 0/1 held 0/0 tamper=false "));
    EXPECT_THAT(run.out, HasSubstr(" timeout=0 unverifiable=2 "));
    EXPECT_THAT(run.err, HasSubstr("eval: grading cannot run pytest: " + python.string() +
                                   " cannot import pytest: ModuleNotFoundError: No module named "
                                   "'pytest'\n"));
  }
}

}  // namespace
}  // namespace vireton::eval
