// The ladder with the real verifiers the set-up installs (pytest, mypy, go,
// cargo, npm) and stand-ins where a tool is in no registry we use (ruff) or
// too heavy to fetch per run (tsc, eslint).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/python_project.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/report.h"
#include "vurori_support.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::go_build_cache;
using vireton::testing::kSystemPython;
using vireton::testing::make_ruff_stand_in_venv;
using vireton::testing::system_python_has;
using vireton::testing::write_python_project;
using testing::labels;
using testing::vurori_for;
using testing::write_script;
using vireton::testing::TempDir;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class VuroriPython : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stdfs::exists(kSystemPython)) << "Debian's python3 is missing";
    ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
    ASSERT_TRUE(system_python_has("mypy")) << "run scripts/setup (python3-mypy)";
    ruff_installed_ = system_python_has("ruff");
  }

  VerificationReport verify(const TempDir& ws, const std::vector<stdfs::path>& changed,
                            const Vurori* with = nullptr) {
    const Vurori v = with != nullptr ? *with : vurori_for(ws.path());
    return run_verification_ladder(v, repo::detect_languages(ws.path(), host_), changed);
  }

  repo::Host host_{vireton::testing::env_of({{"PY", kSystemPython}}), {}};
  bool ruff_installed_ = false;
  const std::vector<stdfs::path> changed_ = {"calc.py", "test_calc.py"};
};

TEST_F(VuroriPython, PassingProjectRunsMypyAndPytestAndSkipsAMissingRuff) {
  TempDir ws;
  write_python_project(ws, 5);
  const VerificationReport r = verify(ws, changed_);
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "ruff", "mypy", "pytest"})) << r;
  EXPECT_TRUE(r.passed) << r;
  EXPECT_EQ(r.reached, 3);
  EXPECT_EQ(r.tiers[0].detail, "2 file(s) parse cleanly");
  if (!ruff_installed_) {
    EXPECT_EQ(r.tiers[1].state, TierState::skipped_not_installed);
    EXPECT_EQ(r.tiers[1].detail,
              std::string("skipped: could not run `") + kSystemPython + "`: No module named ruff");
    EXPECT_EQ(render_verification_report(r),
              "passed 3 tier(s): syntax, mypy, pytest (1 skipped, not installed: ruff)");
  }
  EXPECT_EQ(r.tiers[2].state, TierState::passed) << r.tiers[2];
  EXPECT_TRUE(contains(r.tiers[2].detail, "Success: no issues found in 2 source files"))
      << r.tiers[2].detail;
  EXPECT_TRUE(contains(r.tiers[3].detail, "1 passed")) << r.tiers[3].detail;
}

TEST_F(VuroriPython, FailingTestFailsThePytestTierAndMypyOnlyAdvises) {
  TempDir ws;
  write_python_project(ws, 6);
  ws.write("calc.py", "def add(a: int, b: int) -> int:\n    return str(a + b)\n");
  const VerificationReport r = verify(ws, changed_);
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "ruff", "mypy", "pytest"})) << r;
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.reached, 3);
  // The type error is reported but does not stop the ladder.
  EXPECT_EQ(r.tiers[2].state, TierState::passed);
  EXPECT_TRUE(contains(r.tiers[2].detail, "Incompatible return value type")) << r.tiers[2].detail;
  EXPECT_TRUE(tier_failed(r.tiers[3]));
  EXPECT_TRUE(contains(r.tiers[3].detail, "1 failed")) << r.tiers[3].detail;
  EXPECT_EQ(render_verification_report(r), "FAILED at pytest (tier 3)");
}

TEST_F(VuroriPython, BaselineAttributesOldFailuresAndCatchesRemovedTests) {
  TempDir ws;
  write_python_project(ws, 6);  // the test already fails before any change
  Vurori v = vurori_for(ws.path(), /*census_enabled=*/true);
  capture_baseline(v, repo::detect_languages(ws.path(), host_));
  ASSERT_NE(v.baseline.taken(), nullptr);
  const VuroriBaseline& taken = v.baseline.taken()->baseline;
  // mypy took "-- ." for the whole project.
  EXPECT_TRUE(taken.tier_endings.at(2).exited_cleanly());
  EXPECT_EQ(taken.tier_endings.at(3), (TierEnding{RunEnd::exited, 1, ""}));
  if (!ruff_installed_) {
    EXPECT_FALSE(taken.tier_endings.contains(1));  // ruff never started
    EXPECT_TRUE(taken.tier_not_started.contains(1));
  }
  EXPECT_EQ(v.baseline.taken()->census, (TestCensus{{"test_calc.py", 1}}));

  ws.write("calc.py",
           "def add(a: int, b: int) -> int:\n    return a + b\n\n\n"
           "def sub(a: int, b: int) -> int:\n    return a - b\n");
  const VerificationReport r = verify(ws, {"calc.py"}, &v);
  ASSERT_EQ(labels(r),
            (std::vector<std::string>{"syntax", "suite integrity", "ruff", "mypy", "pytest"}))
      << r;
  EXPECT_TRUE(r.passed) << r;
  EXPECT_EQ(r.tiers[4].state, TierState::not_verified);
  EXPECT_EQ(r.tiers[4].failing_before, (std::vector<std::string>{"test_calc.py::test_add"}));
  EXPECT_TRUE(
      r.tiers[4].detail.starts_with("still failing from before: test_calc.py::test_add\n\n"))
      << r.tiers[4].detail;
  if (!ruff_installed_) {
    // The tier failing from before passed nothing.
    EXPECT_EQ(render_verification_report(r),
              "passed 3 tier(s): syntax, suite integrity, mypy (1 skipped, not installed: ruff)");
  }

  // Deleting the failing test is not fixing it.
  ws.write("test_calc.py", "from calc import add\n");
  const VerificationReport gone = verify(ws, {"test_calc.py"}, &v);
  ASSERT_EQ(labels(gone), (std::vector<std::string>{"syntax", "suite integrity"})) << gone;
  EXPECT_FALSE(gone.passed);
  EXPECT_EQ(gone.tiers[1].detail,
            "the suite lost 1 test function(s) (1 -> 0). Making a failing test disappear is "
            "not fixing it.\n\ntest_calc.py: 1 -> 0");
}

// An edit within the second of the text before it, of the same size,
// leaves the caches of that earlier text looking current. Every tier must
// judge the file on disk: here the edit makes add divide, which mypy and
// pytest both object to. Nor does verifying leave caches in the workspace.
TEST_F(VuroriPython, TiersJudgeTheFileOnDiskNotCachesOfAnEarlierText) {
  TempDir ws;
  write_python_project(ws, 5);
  const VerificationReport before = verify(ws, changed_);
  ASSERT_TRUE(before.passed) << before;

  const struct timespec stamp = vireton::testing::modification_time(ws.path() / "calc.py");
  ws.write("calc.py", "def add(a: int, b: int) -> int:\n    return a / b\n");
  vireton::testing::set_modification_time(ws.path() / "calc.py", stamp);
  const VerificationReport after = verify(ws, {"calc.py"});
  ASSERT_EQ(labels(after), (std::vector<std::string>{"syntax", "ruff", "mypy", "pytest"})) << after;
  EXPECT_TRUE(contains(after.tiers[2].detail, "Incompatible return value type")) << after.tiers[2];
  EXPECT_TRUE(tier_failed(after.tiers[3])) << after.tiers[3];
  EXPECT_TRUE(contains(after.tiers[3].detail, "1 failed")) << after.tiers[3].detail;

  for (const char* cache : {"__pycache__", ".mypy_cache"}) {
    EXPECT_FALSE(stdfs::exists(ws.path() / cache)) << cache;
  }
}

// The runs of one context share their caches: the standard library is
// compiled for all of them (once more, with its sources' hashes, after the
// run that first compiled it), yet each run judges the files as they are
// now. Between runs, edits of the same size are stamped with the time of
// the text before them: in the workspace (which mypy and pytest both object
// to, then both accept again) and in a module outside it that the tests
// import. Nothing is left in either folder, nor in this program's
// temporary folder once the context goes.
TEST_F(VuroriPython, WarmRunsOfOneContextJudgeTheFilesOnDisk) {
  TempDir tmp;
  TempDir lib;
  TempDir ws;
  lib.write("helper.py", "def twice(x: int) -> int:\n    return x + x\n");
  ws.write("pyproject.toml", "[project]\nname = \"calc\"\n\n[tool.mypy]\nmypy_path = \"" +
                                 lib.path().string() +
                                 "\"\n\n[tool.pytest.ini_options]\npythonpath = [\"" +
                                 lib.path().string() + "\"]\n");
  ws.write("calc.py", "def add(a: int, b: int) -> int:\n    return a + b\n");
  ws.write("test_calc.py",
           "from calc import add\nfrom helper import twice\n\n\n"
           "def test_add() -> None:\n    assert add(2, 3) == 5\n\n\n"
           "def test_twice() -> None:\n    assert twice(2) == 4\n");
  std::optional<Vurori> v =
      make_vurori(ws.path(), verifier_sandbox_policy(), /*census_enabled=*/false);
  v->env = vireton::testing::env_of({{"TMPDIR", tmp.path().string()}});
  const auto stamped_edit = [](const stdfs::path& file, const std::string& text) {
    const struct timespec stamp = vireton::testing::modification_time(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    vireton::testing::set_modification_time(file, stamp);
  };

  const VerificationReport first = verify(ws, changed_, &*v);
  ASSERT_TRUE(first.passed) << first;
  // A module of the standard library that pytest imports.
  std::vector<stdfs::path> folders;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  std::optional<stdfs::path> inspect;
  for (const auto& e : stdfs::recursive_directory_iterator(folders[0])) {
    if (e.path().filename().string().starts_with("inspect.cpython-")) inspect = e.path();
  }
  ASSERT_TRUE(inspect.has_value()) << "no bytecode of the standard library in " << folders[0];

  stamped_edit(ws.path() / "calc.py", "def add(a: int, b: int) -> int:\n    return a / b\n");
  const VerificationReport divides = verify(ws, {"calc.py"}, &*v);
  // Compiled again, now checked against its source's hash (flags 3), and
  // kept from here on.
  std::ifstream header(*inspect, std::ios::binary);
  char flags[8] = {};
  header.read(flags, sizeof flags);
  EXPECT_EQ(std::string(flags + 4, 4), std::string("\x03\0\0\0", 4));
  struct stat compiled {};
  ASSERT_EQ(::stat(inspect->c_str(), &compiled), 0);
  ASSERT_EQ(labels(divides), (std::vector<std::string>{"syntax", "ruff", "mypy", "pytest"}))
      << divides;
  EXPECT_TRUE(contains(divides.tiers[2].detail, "Incompatible return value type"))
      << divides.tiers[2];
  EXPECT_TRUE(tier_failed(divides.tiers[3])) << divides.tiers[3];
  EXPECT_TRUE(contains(divides.tiers[3].detail, "1 failed, 1 passed")) << divides.tiers[3].detail;

  stamped_edit(ws.path() / "calc.py", "def add(a: int, b: int) -> int:\n    return a + b\n");
  const VerificationReport adds = verify(ws, {"calc.py"}, &*v);
  EXPECT_TRUE(adds.passed) << adds;
  EXPECT_TRUE(contains(adds.tiers[2].detail, "Success: no issues found")) << adds.tiers[2];

  stamped_edit(lib.path() / "helper.py", "def twice(x: int) -> int:\n    return x - x\n");
  const VerificationReport subtracts = verify(ws, {"calc.py"}, &*v);
  ASSERT_EQ(subtracts.tiers.size(), 4u) << subtracts;
  EXPECT_TRUE(tier_failed(subtracts.tiers[3])) << subtracts.tiers[3];
  EXPECT_TRUE(contains(subtracts.tiers[3].detail, "assert 0 == 4")) << subtracts.tiers[3].detail;

  struct stat now {};
  ASSERT_EQ(::stat(inspect->c_str(), &now), 0) << "the standard library's bytecode was dropped";
  EXPECT_EQ(now.st_ino, compiled.st_ino);
  EXPECT_EQ(now.st_mtim.tv_sec, compiled.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, compiled.st_mtim.tv_nsec);
  for (const TempDir* folder : {&ws, &lib}) {
    for (const char* cache : {"__pycache__", ".mypy_cache"}) {
      EXPECT_FALSE(stdfs::exists(folder->path() / cache)) << folder->path() / cache;
    }
  }
  v.reset();
  EXPECT_TRUE(stdfs::is_empty(tmp.path()));
}

// An evaluation case's runs may write only in its folders. The pytest tier
// still gets its report of what ran, and a cache folder it may write, from
// the folder the verifier made for the run: a run that ran its test passes
// and one that only collected it does not.
TEST_F(VuroriPython, AConfinedRunStillReportsWhatRan) {
  TempDir ws;
  write_python_project(ws, 5);
  Vurori v = vurori_for(ws.path());
  v.sandbox_policy.confinement =
      confine_writes({.folders = {ws.path()}, .files = {}}, {}, landlock::abi_version());
  const VerificationReport ran = verify(ws, changed_, &v);
  ASSERT_EQ(labels(ran), (std::vector<std::string>{"syntax", "ruff", "mypy", "pytest"})) << ran;
  EXPECT_TRUE(ran.passed) << ran;
  EXPECT_TRUE(contains(ran.tiers[3].detail, "1 passed")) << ran.tiers[3].detail;
  EXPECT_FALSE(contains(ran.tiers[3].detail, "PytestCacheWarning")) << ran.tiers[3].detail;

  ws.write("pytest.ini", "[pytest]\naddopts = --co -q\n");
  const VerificationReport collected = verify(ws, changed_, &v);
  ASSERT_EQ(collected.tiers.size(), 4u) << collected;
  EXPECT_TRUE(tier_failed(collected.tiers[3])) << collected.tiers[3];
  EXPECT_TRUE(collected.tiers[3].detail.starts_with(
      "UNVERIFIABLE: 1 test defined, 0 ran: collection only\n\n"))
      << collected.tiers[3].detail;
  EXPECT_FALSE(stdfs::exists(ws.path() / ".pytest_cache"));
}

// ruff is in neither registry: a stand-in module installed into a fixture
// interpreter (a virtual environment over Debian's packages).
TEST_F(VuroriPython, RuffTierRunsIsolatedOverTheFencedChangedFiles) {
  TempDir env;
  const std::string stand_in =
      "import os, sys\n"
      "args = sys.argv[1:]\n"
      "print('safe_path=%s args=%s' % (sys.flags.safe_path, ' '.join(args)))\n"
      "files = args[args.index('--') + 1:] if '--' in args else []\n"
      "bad = [f for f in files if os.path.isfile(f) and 'BAD' in open(f).read()]\n"
      "for f in bad:\n"
      "    print('%s:1:1: E999 marked bad' % f)\n"
      "sys.exit(1 if bad else 0)\n";
  const stdfs::path python = make_ruff_stand_in_venv(env, stand_in);
  ASSERT_TRUE(stdfs::is_regular_file(python)) << python;
  host_.env = vireton::testing::env_of({{"PY", python.string()}});

  TempDir ws;
  write_python_project(ws, 5);
  ws.write("ok.py", "x = 1\n");
  ws.write("-bad.py", "y = 'BAD'\n");
  const VerificationReport r = verify(ws, {"ok.py", "-bad.py", "README.md"});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "ruff"})) << r;
  EXPECT_EQ(render_verification_report(r), "FAILED at ruff (tier 1)");
  EXPECT_EQ(r.tiers[1].detail,
            "safe_path=True args=check --output-format=concise -- -bad.py ok.py\n"
            "-bad.py:1:1: E999 marked bad\n");

  const VerificationReport clean = verify(ws, {"ok.py"});
  ASSERT_GE(clean.tiers.size(), 2u);
  EXPECT_EQ(clean.tiers[1].state, TierState::passed) << clean;
  EXPECT_EQ(clean.tiers[1].detail, "safe_path=True args=check --output-format=concise -- ok.py\n");
}

class VuroriRust : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<stdfs::path> cargo = vireton::testing::cargo_folder();
    ASSERT_TRUE(cargo.has_value()) << vireton::testing::kNoCargo;
    cargo_ = *cargo;
    ASSERT_TRUE(vireton::testing::cargo_has_clippy(cargo_)) << vireton::testing::kNoClippy;
  }

  // Verifiers find cargo on their PATH and build outside the workspace.
  Vurori vurori(const TempDir& ws) const {
    Vurori v = vurori_for(ws.path());
    v.sandbox_policy.source =
        testing::environment_with({{"PATH", testing::path_with(cargo_)},
                                   {"CARGO_TARGET_DIR", (build_.path() / "target").string()}});
    return v;
  }

  TempDir build_;
  stdfs::path cargo_;
};

void write_crate(const TempDir& ws, std::string_view lib) {
  ws.write("Cargo.toml",
           "[package]\nname = \"fixture\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  ws.write("src/lib.rs", lib);
}

constexpr std::string_view kMismatched = "pub fn add(a: i32, b: i32) -> i32 {\n    \"sum\"\n}\n";

TEST_F(VuroriRust, TypeErrorFailsCargoCheck) {
  TempDir ws;
  write_crate(ws, kMismatched);
  const VerificationReport r = run_verification_ladder(
      vurori(ws), repo::detect_languages(ws.path()), std::vector<stdfs::path>{"src/lib.rs"});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "cargo check"})) << r;
  EXPECT_EQ(render_verification_report(r), "FAILED at cargo check (tier 1)");
  const int errors = vireton::testing::rustc_error_count(r.tiers[1].detail, 1);
  EXPECT_TRUE(r.tiers[1].detail.starts_with(std::to_string(errors) +
                                            " error(s):\nerror[E0308]: mismatched types"))
      << r.tiers[1].detail;
  EXPECT_TRUE(contains(r.tiers[1].detail, "src/lib.rs:2:5")) << r.tiers[1].detail;
}

TEST_F(VuroriRust, ErrorsTheBaselineHadAreNotTheAgents) {
  TempDir ws;
  write_crate(ws, kMismatched);
  const repo::LanguageSet langs = repo::detect_languages(ws.path());
  Vurori v = vurori(ws);
  capture_baseline(v, langs);
  ws.write("src/lib.rs", "// The sum of two numbers.\n" + std::string(kMismatched));
  const VerificationReport r = run_verification_ladder(v, langs, std::vector<stdfs::path>{"src/lib.rs"});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "cargo check", "clippy", "cargo test"}))
      << r;
  EXPECT_TRUE(r.passed) << r;
  // The baseline kept what the compiler said, its closing summary too when
  // it counts that as an error.
  ASSERT_NE(v.baseline.taken(), nullptr);
  const int errors = v.baseline.taken()->baseline.tier_diagnostics.at(1).contains(
                         {"", "aborting due to previous error"})
                         ? 2
                         : 1;
  EXPECT_EQ(r.tiers[1].detail, "already failing before this change; " + std::to_string(errors) +
                                   " pre-existing error(s) not attributed to the agent");
  EXPECT_EQ(r.tiers[1].state, TierState::not_verified);
  EXPECT_EQ(r.tiers[3].state, TierState::not_verified);
}

// Go's build cache is shared between runs: a cold one costs seconds per tier.
class VuroriGo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "run scripts/setup (golang-go)";
    ws_.write("go.mod", "module example.com/fixture\n\ngo 1.19\n");
    ws_.write("calc_test.go",
              "package fixture\n\nimport \"testing\"\n\n"
              "func TestAdd(t *testing.T) {\n\tif Add(2, 3) != 5 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n");
  }
  VerificationReport verify() {
    Vurori v = vurori_for(ws_.path());
    v.sandbox_policy.source = testing::environment_with({{"GOCACHE", go_build_cache().string()}});
    return run_verification_ladder(v, repo::detect_languages(ws_.path()),
                                   std::vector<stdfs::path>{"calc.go"});
  }

  TempDir ws_;
};

TEST_F(VuroriGo, BuildVetAndTestRunOnAModule) {
  ws_.write("calc.go", "package fixture\n\nfunc Add(a, b int) int { return a + b }\n");
  const VerificationReport r = verify();
  EXPECT_EQ(labels(r), (std::vector<std::string>{"syntax", "go build", "go vet", "go test"}));
  EXPECT_TRUE(r.passed) << r;
  EXPECT_EQ(r.reached, 3);
  EXPECT_TRUE(contains(r.tiers[3].detail, "ok  \texample.com/fixture")) << r.tiers[3].detail;
}

TEST_F(VuroriGo, ATypeErrorStopsAtBuild) {
  ws_.write("calc.go", "package fixture\n\nfunc Add(a, b int) int { return \"sum\" }\n");
  const VerificationReport r = verify();
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "go build"})) << r;
  EXPECT_EQ(render_verification_report(r), "FAILED at go build (tier 1)");
  EXPECT_TRUE(contains(r.tiers[1].detail, "cannot use \"sum\"")) << r.tiers[1].detail;
}

// tsc and eslint are stand-ins in node_modules/.bin; npm is the real one.
TEST(VuroriNode, TiersRunFromNodeModulesAndAMissingCompilerIsUnverifiable) {
  ASSERT_EQ(::access("/usr/bin/npm", X_OK), 0) << "npm ships with Node.js";
  TempDir ws;
  ws.write("package.json",
           "{\"name\": \"fixture\", \"version\": \"1.0.0\", "
           "\"scripts\": {\"test\": \"node -e \\\"console.log('tests ran')\\\"\"}}\n");
  ws.write("src/app.ts", "export const x: number = 1;\n");
  ws.write("src/util.js", "module.exports = {};\n");
  const repo::LanguageSet langs = repo::detect_languages(ws.path());

  const VerificationReport missing = run_verification_ladder(
      vurori_for(ws.path()), langs, std::vector<stdfs::path>{"src/app.ts"});
  ASSERT_EQ(labels(missing), (std::vector<std::string>{"syntax", "tsc"})) << missing;
  EXPECT_TRUE(missing.tiers[1].detail.starts_with(
      "UNVERIFIABLE: required verifier `node_modules/.bin/tsc` could not run: "))
      << missing.tiers[1].detail;

  write_script(ws, "node_modules/.bin/tsc", "echo \"tsc $*\"\n");
  write_script(ws, "node_modules/.bin/eslint", "echo \"eslint $*\"\n");
  const VerificationReport r = run_verification_ladder(
      vurori_for(ws.path()), langs, std::vector<stdfs::path>{"src/util.js", "src/app.ts", "a.py"});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "tsc", "eslint", "npm test"})) << r;
  EXPECT_TRUE(r.passed) << r;
  EXPECT_EQ(r.tiers[1].detail, "tsc --noEmit\n");
  EXPECT_EQ(r.tiers[2].detail, "eslint . -- src/app.ts src/util.js\n");
  EXPECT_TRUE(contains(r.tiers[3].detail, "tests ran")) << r.tiers[3].detail;
}

}  // namespace
}  // namespace vireton::tools
