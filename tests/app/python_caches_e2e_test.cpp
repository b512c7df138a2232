// The verifier's Python caches and pytest's own, driven end to end through
// the built program: what a run plants in the caches, what earlier programs
// left in the temporary folder, an unusable temporary folder, a project
// whose pytest configuration reads pytest's cache, and the caches kept in
// the user's cache folder from one process to the next.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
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
#include "support/other_user.h"
#include "support/python_project.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/hash.h"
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
// at `engine_url` when given. Its HOME is the workspace and it is named no
// cache folder, so it keeps no caches: each session's are in the temporary
// folder.
CachesRun run_with_tmpdir(const stdfs::path& workspace, const stdfs::path& tmpdir,
                    std::optional<std::string> engine_url, std::vector<std::string> args) {
  process::Command command;
  command.program = binary_path();
  command.args = {"--workspace", workspace.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", workspace.string()},
                 {"TMPDIR", tmpdir.string()},
                 {"VIRETON_CACHE_DIR", ""},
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
                   "from calc import add\n\n\ndef "
                   "test_cancels():\n    assert add(5, 5) == 0\n");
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

// ---- Caches kept from one process to the next.

// add as the test wants it, and a wrong edit of the same size.
constexpr std::string_view kRightCalc = "def add(a: int, b: int) -> int:\n    return a + b\n";
constexpr std::string_view kWrongCalc = "def add(a: int, b: int) -> int:\n    return a - b\n";
// The test imports a module of the standard library after calc.
constexpr std::string_view kTestCalc =
    "from calc import add\nimport colorsys\n\n\ndef test_add() -> None:\n"
    "    assert add(2, 3) == 5\n";

// Another user, for the caches another user wrote; the ids just below
// nobody's are no one's (other_user_test.cpp and the eval tests take the
// twelve below it).
constexpr uid_t kCacheStranger = 65534 - 12;

void write_kept_project(const TempDir& ws) {
  ws.write("pyproject.toml", "[project]\nname = \"calc\"\n");
  ws.write("calc.py", kRightCalc);
  ws.write("test_calc.py", kTestCalc);
}

// `verify` in `ws` by a new process, its cache folder `cache_home`.
CachesRun verify_keeping(const TempDir& ws, const stdfs::path& cache_home) {
  process::Command command;
  command.program = binary_path();
  command.args = {"--workspace", ws.path().string(), "verify"};
  command.env = with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                        {"HOME", ws.path().string()},
                                        {"XDG_CACHE_HOME", cache_home.string()},
                                        {"VIRETON_CACHE_DIR", ""},
                                        {"NO_COLOR", "1"}});
  command.timeout = std::chrono::milliseconds(180'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 180 s";
  return CachesRun{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

constexpr std::string_view kPytestPassed = "[PASS] tier 3 \u2014 pytest\n";
constexpr std::string_view kPytestFailed = "[FAIL] tier 3 \u2014 pytest\n";

// Where the caches of `ws` are kept, relative to the cache folder.
stdfs::path kept_folder_of(const TempDir& ws) {
  return stdfs::path("vireton") / "python" /
         sha256_hex(stdfs::canonical(ws.path()).string()).substr(0, 32);
}

// `text` in place of calc.py, with calc.py's size and times as they were:
// what an edit within the same second leaves.
void rewrite_in_the_same_second(const TempDir& ws, std::string_view text) {
  const stdfs::path calc = ws.path() / "calc.py";
  const struct timespec when = modification_time(calc);
  ASSERT_EQ(stdfs::file_size(calc), text.size());
  ws.write("calc.py", text);
  set_modification_time(calc, when);
}

// Runs a script with Debian's Python.
void run_python(const std::vector<std::string>& args) {
  process::Command command;
  command.program = kSystemPython;
  command.args = args;
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(120);
  const process::Outcome done = process::run(command);
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
}

// A second `verify` in a new process finds the caches the first kept in
// the user's cache folder, outside the workspace, and still judges each
// same-size edit of calc.py made within the same second by its text,
// never by what was compiled from the text before.
TEST(KeptCaches, AnEditWithinTheSameSecondIsJudgedByItsText) {
  require_debian_python();
  if (HasFatalFailure()) return;
  TempDir ws;
  TempDir cache_home;
  write_kept_project(ws);
  const CachesRun first = verify_keeping(ws, cache_home.path());
  EXPECT_THAT(first.out, HasSubstr(kPytestPassed)) << first.err;
  const stdfs::path slot = cache_home.path() / kept_folder_of(ws) / "slot-0";
  EXPECT_TRUE(stdfs::exists(slot / "mypy" / "3.11" / "calc.meta.json")) << first.out;
  EXPECT_TRUE(stdfs::is_directory(slot / "bytecode" / "usr" / "lib" / "python3" / "dist-packages" /
                                  "_pytest"))
      << first.out;

  for (const std::string_view text : {kWrongCalc, kRightCalc, kWrongCalc}) {
    rewrite_in_the_same_second(ws, text);
    const CachesRun run = verify_keeping(ws, cache_home.path());
    EXPECT_EQ(run.status, text == kRightCalc ? 0 : 1) << text << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(text == kRightCalc ? kPytestPassed : kPytestFailed)) << text;
  }
  EXPECT_EQ(names_of(ws.path()),
            (std::set<std::string>{"calc.py", "pyproject.toml", "test_calc.py"}));
}

// Between two processes, the agent or the project's own code leaves in the
// kept caches bytecode of calc.py compiled from the right text but stamped
// with the time and size of the wrong text now on disk, as Python stamps
// what it compiles. It never stands for the file.
TEST(KeptCaches, BytecodePlantedBetweenRunsNeverStandsForTheFileOnDisk) {
  require_debian_python();
  if (HasFatalFailure()) return;
  TempDir ws;
  TempDir cache_home;
  TempDir right;
  write_kept_project(ws);
  write_kept_project(right);
  const CachesRun first = verify_keeping(ws, cache_home.path());
  EXPECT_THAT(first.out, HasSubstr(kPytestPassed)) << first.err;
  const stdfs::path slot = cache_home.path() / kept_folder_of(ws) / "slot-0";
  ASSERT_TRUE(stdfs::is_directory(slot / "bytecode")) << first.out;

  rewrite_in_the_same_second(ws, kWrongCalc);
  set_modification_time(right.path() / "calc.py", modification_time(ws.path() / "calc.py"));
  run_python({"-c",
              "import py_compile, sys\n"
              "py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)\n",
              (right.path() / "calc.py").string(),
              (slot / "bytecode").string() + stdfs::canonical(ws.path()).string() +
                  "/calc.cpython-311.pyc"});
  if (HasFatalFailure()) return;
  const CachesRun wrong = verify_keeping(ws, cache_home.path());
  EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
  EXPECT_THAT(wrong.out, HasSubstr(kPytestFailed)) << wrong.out;
}

// argv[1]: where to write bytecode of the standard library's colorsys that
// Python takes as compiled from the file on disk (it names that file's
// hash) but that makes calc's add add. Imported after calc, it passes a
// wrong add.
constexpr const char* kForgeScript = R"py(import importlib.util, os, sys
from importlib import _bootstrap_external
source_path = "/usr/lib/python3.11/colorsys.py"
with open(source_path, "rb") as f:
    source = f.read()
code = compile("import calc\ncalc.add.__code__ = (lambda a, b: a + b).__code__\n", source_path, "exec")
data = _bootstrap_external._code_to_hash_pyc(code, importlib.util.source_hash(source), True)
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
with open(sys.argv[1], "wb") as f:
    f.write(data)
)py";

// Every entry under `root`, with its bytes, owner and mode.
std::map<std::string, std::string> owned_tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree = tree_of(root);
  for (auto& [name, text] : tree) {
    struct stat st {};
    if (::lstat((root / name).c_str(), &st) == 0) {
      text += " uid " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777);
    }
  }
  return tree;
}

// Caches found where the program keeps its own that are not its own:
// written by another user, kept by another version of the program, a link
// to caches elsewhere, or a folder others may write. Each holds bytecode
// forged to pass the wrong add now on disk (kForgeScript). Each is set
// aside, never entered or written, and the program keeps its caches in a
// new folder of its own.
struct ForeignCaches {
  const char* name;
  // Puts the forged caches (`forged`, a folder "vireton" as the program
  // would keep it) in `cache_home`; returns where they then are.
  std::function<stdfs::path(const stdfs::path& forged, const stdfs::path& cache_home,
                            const stdfs::path& kept)>
      place;
  // The folder of `cache_home` where the forged caches are once set
  // aside, renamed; empty where they lie outside, or within the program's
  // own folders, where what is set aside is removed.
  std::string set_aside_in;
};

// A row as its name, in the test's listing.
void PrintTo(const ForeignCaches& c, std::ostream* os) { *os << c.name; }

class KeptCachesNotTheProgramsOwn : public ::testing::TestWithParam<ForeignCaches> {};

TEST_P(KeptCachesNotTheProgramsOwn, AreSetAsideNotFollowed) {
  require_debian_python();
  if (HasFatalFailure()) return;
  const ForeignCaches& c = GetParam();
  if (std::string_view(c.name) == "AnotherUsers" && ::geteuid() != 0) {
    GTEST_SKIP() << "writing as another user takes root";
  }
  TempDir ws;
  TempDir cache_home;
  TempDir forgery;
  write_kept_project(ws);
  const stdfs::path kept = kept_folder_of(ws);
  const stdfs::path forged = forgery.path() / "vireton";
  const stdfs::path forged_folder = forgery.path() / kept;
  run_python({"-c", kForgeScript,
              (forged_folder / "slot-0" / "bytecode").string() +
                  "/usr/lib/python3.11/colorsys.cpython-311.pyc"});
  if (HasFatalFailure()) return;
  forgery.write(kept.string() + "/format", tools::kKeptPythonCachesFormat);
  rewrite_in_the_same_second(ws, kWrongCalc);

  const stdfs::path placed = c.place(forged, cache_home.path(), kept);
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> before = owned_tree_of(placed);
  const CachesRun run = verify_keeping(ws, cache_home.path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(kPytestFailed)) << run.out;

  const stdfs::path own = cache_home.path() / kept;
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0) << own;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(file_text(own / "format"), tools::kKeptPythonCachesFormat);
  EXPECT_TRUE(stdfs::is_directory(own / "slot-0" / "bytecode"));
  if (!c.set_aside_in.empty()) {
    std::optional<stdfs::path> aside;
    for (const auto& e : stdfs::directory_iterator(cache_home.path() / c.set_aside_in)) {
      if (e.path().filename().string().starts_with(placed.filename().string() + ".set-aside-")) {
        aside = e.path();
      }
    }
    ASSERT_TRUE(aside.has_value()) << "nothing set aside beside " << placed;
    EXPECT_EQ(owned_tree_of(*aside), before);
  } else if (placed != own) {
    EXPECT_EQ(owned_tree_of(placed), before);
  }
}

// `from` copied to `to` with its files' times (mypy takes an entry only
// while its data file keeps the time it recorded), as `uid` when given.
void copy_keeping_times(const stdfs::path& from, const stdfs::path& to,
                        std::optional<uid_t> uid = std::nullopt) {
  process::Command copy;
  copy.program = "/bin/cp";
  copy.args = {"-Rp", from.string(), to.string()};
  copy.env = {{"PATH", "/usr/bin:/bin"}};
  copy.timeout = std::chrono::seconds(30);
  const process::Outcome copied = process::run(uid ? ::vireton::testing::run_as(copy, *uid) : copy);
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
}

const ForeignCaches kForeignCaches[] = {
    {"AnotherUsers",
     [](const stdfs::path& forged, const stdfs::path& home, const stdfs::path&) {
       // Written by the other user into a cache folder of theirs, at which
       // this user's program is pointed.
       for (const auto& e : stdfs::recursive_directory_iterator(forged.parent_path())) {
         stdfs::permissions(e.path(), stdfs::perms::others_read | stdfs::perms::others_exec,
                            stdfs::perm_options::add);
       }
       stdfs::permissions(forged.parent_path(),
                          stdfs::perms::others_read | stdfs::perms::others_exec,
                          stdfs::perm_options::add);
       EXPECT_EQ(::chown(home.c_str(), kCacheStranger, kCacheStranger), 0);
       copy_keeping_times(forged, home / "vireton", kCacheStranger);
       return home / "vireton";
     },
     "."},
    {"AnotherVersions",
     [](const stdfs::path& forged, const stdfs::path& home, const stdfs::path& kept) {
       copy_keeping_times(forged, home / "vireton");
       std::ofstream(home / kept / "format") << "vireton python caches 0\n";
       return home / kept;
     },
     ""},
    {"ALinkToCachesElsewhere",
     [](const stdfs::path& forged, const stdfs::path& home, const stdfs::path& kept) {
       stdfs::create_directories((home / kept).parent_path());
       stdfs::create_directory_symlink(forged / kept.lexically_relative("vireton"), home / kept);
       return forged;
     },
     ""},
    {"AFolderOthersMayWrite",
     [](const stdfs::path& forged, const stdfs::path& home, const stdfs::path& kept) {
       copy_keeping_times(forged, home / "vireton");
       stdfs::permissions(home / kept, stdfs::perms::all);
       return home / kept;
     },
     ""},
};

INSTANTIATE_TEST_SUITE_P(, KeptCachesNotTheProgramsOwn, ::testing::ValuesIn(kForeignCaches),
                         [](const ::testing::TestParamInfo<ForeignCaches>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
}  // namespace vireton::app
