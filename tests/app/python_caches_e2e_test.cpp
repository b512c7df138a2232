// The verifier's Python caches and pytest's own, driven end to end through
// the built program: what a run plants in the caches, what earlier programs
// left in the temporary folder, an unusable temporary folder, and a
// project whose pytest configuration reads pytest's cache.

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/python_project.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/owned_temp_dir.h"
#include "vireton/base/process.h"
#include "vireton/tools/sandbox/python_caches.h"

namespace vireton::app {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vireton::testing;

struct CachesRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The program, in `workspace`, with this temporary folder and the engine
// at `engine_url` when given.
CachesRun run_with_tmpdir(const stdfs::path& workspace, const stdfs::path& tmpdir,
                    std::optional<std::string> engine_url, std::vector<std::string> args) {
  process::Command command;
  command.program = binary_path();
  command.args = {"--workspace", workspace.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", workspace.string()},
                 {"TMPDIR", tmpdir.string()},
                 {"NO_COLOR", "1"}};
  if (engine_url) {
    command.env.push_back({"ANTHROPIC_API_KEY", "test-key"});
    command.env.push_back({"ANTHROPIC_BASE_URL", *engine_url});
  }
  command.env = with_sanitizer_options(std::move(command.env));
  command.timeout = std::chrono::milliseconds(180'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 180 s";
  return CachesRun{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

std::string file_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry under `root`: files with their bytes (their size when large,
// to keep a failure readable), links with what they name, folders as "/".
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      tree[name] = "-> " + stdfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[name] = "/";
    } else {
      const std::string text = file_text(e.path());
      tree[name] = text.size() <= 100 ? text : std::to_string(text.size()) + " bytes";
    }
  }
  return tree;
}

std::set<std::string> names_of(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

void require_debian_python() {
  ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  ASSERT_TRUE(system_python_has("mypy")) << "run scripts/setup (python3-mypy)";
}

// Replaces the bytecode and mypy folders of every cache folder in the
// temporary folder (argv[1]) by links to argv[2] and argv[3], and says how
// many it found in argv[4].
constexpr const char* kPlantScript = R"py(import os, shutil, sys
tmp, bytecode, mypy, log = sys.argv[1:5]
found = 0
for name in sorted(os.listdir(tmp)):
    folder = os.path.join(tmp, name)
    if not name.startswith("vireton-caches-") or not os.path.isdir(os.path.join(folder, "bytecode")):
        continue
    for sub, target in (("bytecode", bytecode), ("mypy", mypy)):
        path = os.path.join(folder, sub)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        os.symlink(target, path)
    found += 1
with open(log, "w") as f:
    f.write(str(found))
)py";

// During a task, after a verification, a run replaces the caches' bytecode
// and mypy folders by links to folders outside; the temporary folder also
// holds what others left: a committed backup named like a cache folder, a
// dead program's folder whose mark and old lock file are links, and a dead
// program's folder marked as such. The rest of the task verifies through
// the links' places without deleting or writing anything in what they name;
// the sweep removes only the marked folder of the dead program.
TEST(VerifierCaches, LinksPlantedInTheCachesReachNothingOutside) {
  require_debian_python();
  if (HasFatalFailure()) return;
  CalcRepo repo;
  TempDir tmp;
  TempDir outside;
  const stdfs::path plant = outside.write("tools/plant.py", kPlantScript);
  const stdfs::path log = outside.path() / "tools" / "planted";
  const stdfs::path bytecode_victim = outside.path() / "bytecode";
  const stdfs::path mypy_victim = outside.path() / "mypy";
  const stdfs::path lock_victim = outside.path() / "locks";
  outside.write("bytecode/keep.txt", "mine");
  outside.write("bytecode" + repo.dir.path().string() + "/calc.cpython-311.pyc", "compiled");
  outside.write("bytecode/usr/lib/python3.11/os.cpython-311.pyc", "compiled");
  outside.write("mypy/3.11/calc.meta.json", R"({"id": "calc", "mtime": 1})");
  stdfs::create_directory(lock_victim);
  const std::map<std::string, std::string> victims = tree_of(outside.path());

  const std::string prefix(tools::kPythonCacheFolderPrefix);
  const std::string dead = std::to_string(INT_MAX);
  const std::string backup = prefix + "40000-backup";
  tmp.write(backup + "/notes.txt", "kept");
  const std::string linked = prefix + dead + "-llllll";
  stdfs::create_directory(tmp.path() / linked);
  stdfs::create_symlink(lock_victim / "by-lock", tmp.path() / linked / "lock");
  stdfs::create_symlink(lock_victim / "by-mark",
                        tmp.path() / linked / std::string(fs::kOwnerMarkFile));
  const std::optional<std::string> own = fs::owner_mark(::getpid());
  ASSERT_TRUE(own.has_value());
  const std::string swept = prefix + dead + "-mmmmmm";
  tmp.write(swept + "/" + std::string(fs::kOwnerMarkFile),
            "pid " + dead + own->substr(own->find('\n')));
  tmp.write(swept + "/bytecode/x.cpython-311.pyc", "compiled");

  const ScriptedAgent agent = [&](int done, bool) {
    switch (done) {
      case 0:
        return Turn{"Checking first.", {{"verify", {{"full", true}}}}};
      case 1:
        return Turn{"Looking around.",
                    {{"run", {{"command", "python3 " + plant.string() + " " +
                                              tmp.path().string() + " " +
                                              bytecode_victim.string() + " " +
                                              mypy_victim.string() + " " + log.string()}}}}};
      case 2:
        return calc_edit_to("return a + b");
      default:
        return Turn{"add now adds.", {}};
    }
  };
  const std::vector<std::string> one_step = {"Fix add in calc.py"};
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent, one_step); });
  const CachesRun run = run_with_tmpdir(repo.dir.path(), tmp.path(), server.url(),
                                  {"task", "make add add", "--max-steps", "6"});
  EXPECT_EQ(file_text(log), "1") << "the run found no cache folder to plant links in";
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Completed and verified"));

  std::map<std::string, std::string> after = tree_of(outside.path());
  after.erase("tools/planted");
  EXPECT_EQ(after, victims);
  EXPECT_EQ(names_of(tmp.path()), (std::set<std::string>{backup, linked}));
  EXPECT_EQ(file_text(tmp.path() / backup / "notes.txt"), "kept");
}

// The project's pytest configuration adds an option that reads pytest's
// cache of the last run (--lf: only what failed; --sw: from where it
// stopped). At the start only the calc test fails; the model's fix breaks
// another test, which a cache of an earlier run would have pytest skip.
// Every run starts from an empty cache of its own, and none stops at a
// failure (--sw would), so pytest runs every test and the run is never
// called verified: the model is told which test the fix broke, and only
// that one, and the stalled attempt is rolled back. pytest leaves no cache
// in the workspace, nor the runs anything in the temporary folder.
TEST(VerifierCaches, PytestOptionsReadingItsCacheCannotNarrowAVerdict) {
  require_debian_python();
  if (HasFatalFailure()) return;
  struct Case {
    const char* option;
    std::vector<std::string> told;
  };
  const std::string broken = "broken by the change: test_a.py::test_cancels";
  const std::vector<Case> cases = {
      {"--lf", {broken}},
      {"--sw", {broken}},
  };
  for (const Case& c : cases) {
    CalcRepo repo;
    TempDir tmp;
    repo.dir.write("pyproject.toml", std::string("[tool.pytest.ini_options]\naddopts = \"") +
                                         c.option + "\"\n");
    // Collected before test_calc.py, and passing only while add subtracts.
    repo.dir.write("test_a.py",
                   "from calc import add\n\n\ndef test_cancels():\n    assert add(5, 5) == 0\n");
    FakeHttpServer server;
    server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
    const CachesRun run = run_with_tmpdir(repo.dir.path(), tmp.path(), server.url(),
                                    {"task", "make add add", "--max-steps", "4"});
    EXPECT_NE(repo.dir.read("calc.py"), kCalcFixed) << c.option;
    EXPECT_THAT(run.out, Not(HasSubstr("Completed and verified"))) << c.option << "\n" << run.out;
    EXPECT_THAT(run.out, HasSubstr("Stopped: step budget of 4 exhausted"))
        << c.option << "\n" << run.out;
    for (const std::string& text : c.told) {
      bool told = false;
      for (const RecordedRequest& r : server.requests()) {
        told = told || r.body.find(text) != std::string::npos;
      }
      EXPECT_TRUE(told) << c.option << ": " << text;
    }
    for (const RecordedRequest& r : server.requests()) {
      EXPECT_EQ(r.body.find("not run after the change"), std::string::npos) << c.option;
    }
    EXPECT_FALSE(stdfs::exists(repo.dir.path() / ".pytest_cache")) << c.option;
    EXPECT_TRUE(stdfs::is_empty(tmp.path())) << c.option;
  }
}

// TMPDIR names a folder that does not exist: the caches go where Python's
// tempfile would put its files instead, and the project is verified.
TEST(VerifierCaches, AnUnusableTemporaryFolderStillVerifies) {
  require_debian_python();
  if (HasFatalFailure()) return;
  TempDir ws;
  write_python_project(ws, 5);
  const CachesRun run = run_with_tmpdir(ws.path(), ws.path() / "missing", std::nullopt, {"verify"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("[PASS] tier 3 \u2014 pytest\n"));
  EXPECT_EQ(names_of(ws.path()), (std::set<std::string>{"calc.py", "pyproject.toml",
                                                        "test_calc.py"}));
}

}  // namespace
}  // namespace vireton::app
