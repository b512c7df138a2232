// The ladder, the verifier runs and the baseline, driven by stand-in
// verifier scripts so that every judgement can be set up exactly.

#include "vireton/tools/vurori/ladder.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/exit_holder.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/error.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/vurori/verifier.h"
#include "vurori_support.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeLanguage;
using testing::fake_tier;
using testing::labels;
using testing::vurori_for;
using testing::write_script;
using vireton::testing::TempDir;

// Works on its own copy of the tier, so one base tier can be given several scopes without any of
// them changing it. The extensions are written with their leading dot, as in ".py", the form they
// are matched and reported in.
repo::LadderTier scoped(repo::LadderTier t, std::vector<std::string> scope) {
  t.scope_extensions = std::move(scope);
  return t;
}

TEST(VuroriLadder, TriggerFilesAreScopedRelativeSortedAndDistinct) {
  const Vurori v = vurori_for("/w");
  const repo::LadderTier py = scoped(fake_tier(1, "lint", "lint"), {".py"});
  const std::vector<stdfs::path> changed = {
      "src/b.py",   "/w/src/a.py", "./src/a.py", "src/a.py", "/elsewhere/c.py", "../up.py",
      "src/../d.py", ".gitignore", "Makefile",  "e.",       "dir/",            "..",
      "f.rs",       "/w/h.PY",     "src\\g.py",  "/w/.py"};
  // A backslash is an ordinary file-name byte here, not a separator.
  EXPECT_EQ(changed_files_for_tier(v, py, changed),
            (std::vector<std::string>{"d.py", "src/a.py", "src/b.py", "src\\g.py"}));

  // With two extensions in scope a file needs to match just one of them. The result is in name
  // order, not in the order of the scope or of the change: b.ts was given first and comes out
  // last.
  const repo::LadderTier web = scoped(fake_tier(2, "eslint", "eslint"), {".js", ".ts"});
  EXPECT_EQ(changed_files_for_tier(v, web, std::vector<stdfs::path>{"b.ts", "a.js", "c.py"}),
            (std::vector<std::string>{"a.js", "b.ts"}));
  // An empty list and no list mean different things to the ladder. The empty list here says that
  // the tier has a scope and nothing in it changed, so it is skipped; std::nullopt, below, says
  // that it has no scope and runs without file arguments.
  EXPECT_EQ(changed_files_for_tier(v, web, std::vector<stdfs::path>{"c.py"}),
            std::vector<std::string>{});

  // A tier without scope always runs, with no files.
  EXPECT_EQ(changed_files_for_tier(v, fake_tier(3, "test", "test"), changed), std::nullopt);
}

// For an isolated tier, -P goes directly before the first -m. It keeps Python from putting the
// working directory at the front of its module path, so a ruff.py in the workspace is not imported
// in place of the installed ruff. The changed files come last, after a "--".
TEST(VuroriLadder, VerifierArgumentsIsolatePythonAndFenceFiles) {
  // Builds a tier that differs from case to case only in its arguments and its isolation flag, so
  // a difference between two results comes from one of those two or from the files passed in.
  auto tier = [](std::vector<std::string> args, bool isolated) {
    repo::LadderTier t = fake_tier(1, "t", "python3", std::move(args));
    t.python_isolated = isolated;
    return t;
  };
  // A file may be named like an option. Behind the fence --fix is read as a path; in front of it
  // the linter would take it as an order to rewrite files.
  const std::vector<std::string> files = {"--fix", "a.py"};
  EXPECT_EQ(verifier_arguments(tier({"-m", "ruff", "check"}, true), files),
            (std::vector<std::string>{"-P", "-m", "ruff", "check", "--", "--fix", "a.py"}));
  // Only the first -m belongs to the interpreter; the second one is an argument of mypy and gets
  // no -P of its own. The interpreter's own "-X dev" keeps its place in front. With no files there
  // is no fence either, as a trailing "--" would have nothing to guard.
  EXPECT_EQ(verifier_arguments(tier({"-X", "dev", "-m", "mypy", "-m", "x"}, true), {}),
            (std::vector<std::string>{"-X", "dev", "-P", "-m", "mypy", "-m", "x"}));
  // Without the isolation flag the arguments pass through as they are, although they hold a -m.
  EXPECT_EQ(verifier_arguments(tier({"-m", "pytest", "-q"}, false), {}),
            (std::vector<std::string>{"-m", "pytest", "-q"}));
  // The flag alone adds nothing: with no -m among the arguments there is no place for -P, which a
  // program other than Python would not understand.
  EXPECT_EQ(verifier_arguments(tier({"check", "--quiet"}, true), {}),
            (std::vector<std::string>{"check", "--quiet"}));
  // The verifier's own arguments come before the fence.
  const std::vector<std::string> own = {"-p", "plugin"};
  // The full order in one case: -P, the tier's arguments, the verifier's own arguments, the fence,
  // the files. Had "-p plugin" come after the fence, pytest would read it as two paths to collect.
  EXPECT_EQ(verifier_arguments(tier({"-m", "pytest", "-q"}, true), files, own),
            (std::vector<std::string>{"-P", "-m", "pytest", "-q", "-p", "plugin", "--", "--fix",
                                      "a.py"}));
}

// A ladder whose tiers log their runs to `log`.
struct LoggingBin {
  // Must stay declared before `log`: members are initialised in the order of their declaration,
  // and the path of the log is built from this folder. The folder is apart from the workspace
  // under test, so neither the scripts nor the log appear among the files being verified.
  TempDir bin;
  stdfs::path log = bin.path() / "runs.log";

  // A verifier that logs its name and arguments, prints `out` and exits
  // with `code`.
  std::string tool(const std::string& name, int code, const std::string& out = "") const {
    // `out` and the path of the log are put between single quotes in the script, so neither may
    // hold a single quote itself. The echo writes the name, a space and the arguments, which is
    // why a run without arguments is logged as "check " with a blank at its end.
    return write_script(bin, name,
                        "echo \"" + name + " $*\" >> '" + log.string() + "'\nprintf '%s' '" +
                            out + "'\nexit " + std::to_string(code) + "\n")
        .string();
  }
  // Reads the log as a whole. The file comes into being with the first run of a tool, so a test
  // that expects no run at all checks that the log does not exist instead of calling this.
  std::string runs() const { return bin.read("runs.log"); }
};

// Four tiers for four fates: check passes, lint has no file in its scope, test fails with exit 1,
// and after must not be reached. Only a .rs file changes, so lint's scope of .py and .pyi leaves
// it with nothing to do.
TEST(VuroriLadder, StopsAtTheFirstFailingTierAndSkipsTiersWithoutTriggers) {
  TempDir ws;
  ws.write("src/lib.rs", "fn main() {}\n");
  LoggingBin b;
  const FakeLanguage lang(
      {fake_tier(1, "check", b.tool("check", 0)),
       scoped(fake_tier(2, "lint", b.tool("lint", 0)), {".py", ".pyi"}),
       fake_tier(3, "test", b.tool("test", 1, "1 failed\n")),
       fake_tier(4, "after", b.tool("after", 0))},
      {"rs", "py"});
  const Vurori v = vurori_for(ws.path());
  const std::vector<stdfs::path> changed = {"src/lib.rs"};

  const VerificationReport r = run_verification_ladder(v, lang, changed);
  EXPECT_EQ(labels(r), (std::vector<std::string>{"syntax", "check", "lint", "test"}));
  EXPECT_FALSE(r.passed);
  EXPECT_FALSE(r.preview);
  // The number of the tier the ladder stopped at, here the failing test tier. It is the tier's own
  // number and not its place in the report, where the syntax entry comes first.
  EXPECT_EQ(r.reached, 3);
  EXPECT_EQ(r.tiers[0].detail, "1 file(s) parse cleanly");
  EXPECT_EQ(r.tiers[1].state, TierState::passed);
  // A skipped tier still gets its entry, with its number and the reason, and does not stop the
  // ladder: test comes after it and runs. The extensions in the detail are the tier's scope joined
  // by a slash.
  const VerdictTier lint = r.tiers[2];
  EXPECT_EQ(lint.state, TierState::skipped_nothing_to_check);
  EXPECT_EQ(lint.detail, "skipped: no .py/.pyi file changed");
  EXPECT_EQ(lint.tier, 2);
  EXPECT_TRUE(tier_failed(r.tiers[3]));
  EXPECT_EQ(r.tiers[3].detail, "1 failed\n");
  EXPECT_EQ(r.tiers[3].tier, 3);
  // Each tier ran once, in its own process, in order; "after" never ran.
  EXPECT_EQ(b.runs(), "check \ntest \n");
}

// The syntax entry stands before tier 1 and fails the ladder by itself, so `reached` stays 0. The
// fake verifier would have exited with 0; the failure can only come from the parse.
TEST(VuroriLadder, ASyntaxErrorStartsNoVerifier) {
  TempDir ws;
  ws.write("src/lib.rs", "BROKEN\n");
  LoggingBin b;
  const FakeLanguage lang({fake_tier(1, "check", b.tool("check", 0))}, {"rs"});
  const VerificationReport r =
      run_verification_ladder(vurori_for(ws.path()), lang, std::vector<stdfs::path>{"src/lib.rs"});
  EXPECT_EQ(labels(r), std::vector<std::string>{"syntax"});
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.reached, 0);
  EXPECT_EQ(r.tiers[0].detail, "syntax errors in: src/lib.rs");
  // The script writes to the log as its first command, so a missing log proves that it was not
  // started, and not merely that its result was left out of the report.
  EXPECT_FALSE(stdfs::exists(b.log));
}

// The test tier exits with 0 on each run, so where the ladder fails here it is the suite integrity
// entry that fails it. That entry compares the number of test functions per file now with the
// census taken along with the baseline.
TEST(VuroriLadder, IntegrityTierOnlyWithACensusAndItStopsTheLadder) {
  TempDir ws;
  ws.write("test_calc.py", "def test_a():\n    pass\ndef test_b():\n    pass\n");
  LoggingBin b;
  const FakeLanguage lang({fake_tier(1, "test", b.tool("test", 0))}, {"py"});

  // Without a census: no integrity tier at all.
  const Vurori plain = vurori_for(ws.path());
  EXPECT_EQ(labels(run_verification_ladder(plain, lang, {})),
            (std::vector<std::string>{"syntax", "test"}));

  // Not const, unlike `plain`: the capture stores the baseline and the census in this object, and
  // the ladder runs below read them from it.
  Vurori v = vurori_for(ws.path(), /*census_enabled=*/true);
  capture_baseline(v, lang);
  ASSERT_NE(v.baseline.taken(), nullptr);
  ASSERT_TRUE(v.baseline.taken()->census.has_value());
  EXPECT_EQ(*v.baseline.taken()->census, (TestCensus{{"test_calc.py", 2}}));

  // Nothing has changed since the capture, so two functions then and two now pass. The entry
  // stands after syntax and before tier 1, so a lost test is found before any verifier is started.
  const VerificationReport kept = run_verification_ladder(v, lang, {});
  EXPECT_EQ(labels(kept), (std::vector<std::string>{"syntax", "suite integrity", "test"}));
  EXPECT_TRUE(kept.passed);
  EXPECT_EQ(kept.tiers[1].detail, "2 test function(s); none removed");

  // Takes test_b away and leaves the file parsing, so syntax still passes and the count for
  // test_calc.py goes from 2 to 1.
  ws.write("test_calc.py", "def test_a():\n    pass\n");
  // The tool has already logged the run for the plain ladder, the capture and the passing ladder,
  // so the log is not empty at this point. Only a comparison with this copy shows that the next
  // ladder adds no run.
  const std::string runs_before = b.runs();
  const VerificationReport lost =
      run_verification_ladder(v, lang, std::vector<stdfs::path>{"test_calc.py"});
  EXPECT_EQ(labels(lost), (std::vector<std::string>{"syntax", "suite integrity"}));
  EXPECT_FALSE(lost.passed);
  // Suite integrity has no tier number of its own. A ladder that stops there reports 0, as it does
  // when the syntax entry fails, so `reached` alone does not tell the two apart.
  EXPECT_EQ(lost.reached, 0);
  EXPECT_EQ(lost.tiers[1].detail,
            "the suite lost 1 test function(s) (2 -> 1). Making a failing test disappear is "
            "not fixing it.\n\ntest_calc.py: 2 -> 1");
  EXPECT_EQ(b.runs(), runs_before);  // the test tier did not run
  // The ladder reads the census and leaves it as the baseline took it.
  EXPECT_EQ(*v.baseline.taken()->census, (TestCensus{{"test_calc.py", 2}}));
}

// The workspace is empty, no file changed and there is no tier to climb to. Having nothing to
// check counts as a pass, with the syntax entry as the only one in the report.
TEST(VuroriLadder, AnAdapterWithoutTiersPassesOnSyntaxAlone) {
  TempDir ws;
  const FakeLanguage lang({}, {"py"});
  const VerificationReport r = run_verification_ladder(vurori_for(ws.path()), lang, {});
  EXPECT_EQ(labels(r), std::vector<std::string>{"syntax"});
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.reached, 0);
}

// Both programs are absolute paths into the empty workspace, so the outcome does not depend on
// what is installed on the machine. The two tiers differ in the `required` flag: the optional one
// is skipped and lets the ladder go on, the required one fails it.
TEST(VuroriLadder, MissingVerifiersAreSkippedUnlessRequired) {
  TempDir ws;
  repo::LadderTier optional = fake_tier(1, "lint", (ws.path() / "no-such-linter").string());
  repo::LadderTier required = fake_tier(2, "build", (ws.path() / "no-such-compiler").string());
  required.required = true;
  const FakeLanguage lang({optional, required}, {"py"});
  const VerificationReport r = run_verification_ladder(vurori_for(ws.path()), lang, {});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "lint", "build"}));
  EXPECT_FALSE(r.passed);
  // The ladder got past the missing optional tier 1 and stopped at the required tier 2. A required
  // verifier that cannot start counts as reached although it never ran.
  EXPECT_EQ(r.reached, 2);

  const VerdictTier& skipped = r.tiers[1];
  EXPECT_EQ(skipped.state, TierState::skipped_not_installed);
  EXPECT_TRUE(skipped.detail.starts_with("skipped: could not run `" + optional.program + "`: "))
      << skipped.detail;
  // The system's own wording for a missing file is carried into the detail, so a reader can tell a
  // wrong path from, say, a file without execute permission.
  EXPECT_NE(skipped.detail.find("No such file or directory"), std::string::npos);

  const VerdictTier& failed = r.tiers[2];
  EXPECT_TRUE(tier_failed(failed));
  EXPECT_TRUE(failed.detail.starts_with("UNVERIFIABLE: required verifier `" + required.program +
                                        "` could not run: "))
      << failed.detail;
}

// A linter with no changed file in its scope was not missing: the summary
// says why each tier did not run.
TEST(VuroriLadder, TheSummarySaysWhyEachSkippedTierDidNotRun) {
  // Tiers 1 and 3 have a scope that a.rs does not match, tier 2 names a program that does not
  // exist, and tier 4 runs. The summary groups the skipped tiers by reason, so lint and style
  // stand together although types lies between them on the ladder. Syntax counts among the two
  // that passed.
  TempDir ws;
  LoggingBin b;
  const FakeLanguage lang({scoped(fake_tier(1, "lint", b.tool("lint", 0)), {".py"}),
                           fake_tier(2, "types", (ws.path() / "no-such-checker").string()),
                           scoped(fake_tier(3, "style", b.tool("style", 0)), {".py"}),
                           fake_tier(4, "test", b.tool("test", 0))},
                          {"py", "rs"});
  const VerificationReport r =
      run_verification_ladder(vurori_for(ws.path()), lang, std::vector<stdfs::path>{"a.rs"});
  ASSERT_TRUE(r.passed) << r;
  EXPECT_EQ(render_verification_report(r),
            "passed 2 tier(s): syntax, test "
            "(3 skipped, nothing to check: lint, style; not installed: types)");
  EXPECT_EQ(b.runs(), "test \n");
}

// Python started with -m and a module it cannot find exits with 1 and prints one line on standard
// error. All of this has to hold at once before it counts as a missing tool; each case after the
// first breaks part of it, and the run is then left to the ordinary judgement.
TEST(VuroriVerifier, PythonModuleThatIsNotInstalledIsAToolThatDidNotStart) {
  const repo::LadderTier ruff = fake_tier(1, "ruff", "/usr/bin/python3", {"-m", "ruff", "check"});
  auto output = [](std::optional<int> code, std::string out, std::string err) {
    SandboxOutput o;
    o.exit_code = code;
    o.stdout = std::move(out);
    o.stderr = std::move(err);
    return o;
  };
  // The part before the colon is dropped: it names the interpreter, and the callers put the
  // program into their message themselves.
  EXPECT_EQ(missing_python_module(ruff, output(1, "", "/usr/bin/python3: No module named ruff\n")),
            "No module named ruff");
  // Anything else is the tool's own outcome.
  EXPECT_EQ(missing_python_module(ruff, output(1, "", "/usr/bin/python3: No module named ruffx\n")),
            std::nullopt);
  // The exit status is 2, not the 1 Python gives for a missing module, so the line, though it
  // names the right module, is not enough.
  EXPECT_EQ(missing_python_module(ruff, output(2, "", "python3: No module named ruff\n")),
            std::nullopt);
  // Something was printed on standard output, so a tool did run and has findings of its own to
  // judge, whatever its last words on standard error were.
  EXPECT_EQ(missing_python_module(ruff, output(1, "x.py:1:1: F401\n", "p: No module named ruff")),
            std::nullopt);
  EXPECT_EQ(missing_python_module(ruff, output(1, "", "warning\np: No module named ruff\n")),
            std::nullopt);
  // A test inside pytest that fails to import is a failing test.
  const repo::LadderTier pytest = fake_tier(3, "pytest", "/usr/bin/python3", {"-m", "pytest"});
  // The error carries the name in quotes, after an exception's name, as it looks when an import
  // fails inside a running test. Taken for a missing tool, a broken test suite would be skipped
  // and not failed.
  EXPECT_EQ(missing_python_module(
                pytest, output(1, "", "E   ModuleNotFoundError: No module named 'pytest'\n")),
            std::nullopt);
  // No -m among the arguments means no Python module to look for, even though the word after "No
  // module named" is one of this tier's arguments.
  EXPECT_EQ(missing_python_module(fake_tier(1, "go", "go", {"vet"}),
                                  output(1, "", "x: No module named vet\n")),
            std::nullopt);
}

// Which exit means "could not check" depends on the tool: 3 and 4 for pytest, 2 for ruff, and 2
// for mypy unless its output holds errors of the code. The answer is the message to show, or
// std::nullopt when the run is a verdict.
TEST(VuroriVerifier, PythonToolsThatCouldNotCheckAnythingAreToldByTheirExit) {
  auto output = [](int code, std::string out, std::string err) {
    SandboxOutput o;
    o.exit_code = code;
    o.stdout = std::move(out);
    o.stderr = std::move(err);
    return o;
  };
  const repo::LadderTier pytest = fake_tier(3, "pytest", "/usr/bin/python3", {"-m", "pytest"});
  // Here -P stands before -m, the form an isolated tier's arguments take, and the tool must still
  // be recognised as mypy.
  const repo::LadderTier mypy = fake_tier(2, "mypy", "/usr/bin/python3", {"-P", "-m", "mypy"});
  const repo::LadderTier ruff = fake_tier(1, "ruff", "/usr/bin/python3", {"-m", "ruff", "check"});
  // Exits with 2 like the failing mypy and ruff cases, but is no Python module, so that status has
  // no special meaning and the run is judged as it stands.
  const repo::LadderTier go_vet = fake_tier(1, "go vet", "go", {"vet"});
  const std::string usage =
      "ERROR: usage: __main__.py [options] [file_or_dir] [file_or_dir] [...]\n"
      "__main__.py: error: unrecognized arguments: --ff\n  inifile: /w/pytest.ini\n";
  // Holds the tier by reference, so the tiers above have to outlive the table. The message is one
  // telling line of the output: of pytest's three usage lines it is the one with "error:", not the
  // first and not the last; of an internal error it is the last line. Without any output the
  // status itself is named, as in "exit 3".
  struct Case {
    const repo::LadderTier& tier;
    SandboxOutput out;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {pytest, output(4, "", usage), "__main__.py: error: unrecognized arguments: --ff"},
      {pytest, output(4, "", "ERROR: Unknown config option: x\n\n"),
       "ERROR: Unknown config option: x"},
      {pytest,
       output(3,
              "INTERNALERROR> Traceback (most recent call last):\n"
              "INTERNALERROR> ValueError: boom\n",
              ""),
       "INTERNALERROR> ValueError: boom"},
      {pytest, output(3, "", ""), "exit 3"},
      // Failing tests, collection errors and an empty suite are verdicts.
      {pytest, output(1, "1 failed\n", ""), std::nullopt},
      {pytest, output(2, "Interrupted: 1 error during collection\n", ""), std::nullopt},
      {pytest, output(5, "no tests ran\n", ""), std::nullopt},
      {ruff, output(2, "", "error: Failed to parse pyproject.toml\n"),
       "error: Failed to parse pyproject.toml"},
      {ruff, output(1, "a.py:1:1: F401 unused\n", ""), std::nullopt},
      {mypy, output(2, "", "usage: mypy [-h]\nmypy: error: unrecognized arguments: --x\n"),
       "mypy: error: unrecognized arguments: --x"},
      {mypy,
       output(2, "Found 1 error in 1 file (errors prevented further checking)\n",
              "mypy.ini:2: error: Error importing plugin \"nope\"\n"),
       "mypy.ini:2: error: Error importing plugin \"nope\""},
      {mypy, output(2, "", "There are no .py[i] files in directory '.'\n"),
       "There are no .py[i] files in directory '.'"},
      // Errors in the code that stopped mypy are about the code.
      {mypy,
       output(2, "a.py:1: error: invalid syntax  [syntax]\nFound 1 error in 1 file\n", ""),
       std::nullopt},
      {mypy, output(1, "a.py:1: error: Incompatible types\n", ""), std::nullopt},
      {go_vet, output(2, "", "usage: go vet\n"), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tool_could_not_check(cases[i].tier, cases[i].out), cases[i].message) << "case " << i;
  }
  // The same output and status as the first case, which gave a message there. With the time-out
  // flag set the answer is none: a run that was cut short is judged as a time-out, and its status
  // says nothing about the tool.
  SandboxOutput timed_out = output(4, "", usage);
  timed_out.timed_out = true;
  EXPECT_EQ(tool_could_not_check(pytest, timed_out), std::nullopt);
}

// Takes the missing module through the whole judgement. The script starts without trouble, so only
// its output and its exit of 1 tell that ruff is not there; the results then match those of a
// program that cannot be started.
TEST(VuroriVerifier, MissingModuleIsJudgedLikeAMissingProgram) {
  TempDir ws;
  TempDir bin;
  // The shell puts the script's own path in place of $0, which gives the line the form the
  // interpreter's message has: a path, a colon and the missing module.
  const std::string py =
      write_script(bin, "python", "echo \"$0: No module named ruff\" >&2\nexit 1\n").string();
  repo::LadderTier ruff = fake_tier(1, "ruff", py, {"-m", "ruff", "check"});
  const Vurori v = vurori_for(ws.path());

  const VerdictTier skipped = judge_verifier_run(v, ruff, {});
  EXPECT_EQ(skipped.state, TierState::skipped_not_installed);
  EXPECT_EQ(skipped.detail, "skipped: could not run `" + py + "`: No module named ruff");

  // The same run once more with only this flag changed, so the step from skipped to failed comes
  // from `required` and nothing else.
  ruff.required = true;
  const VerdictTier failed = judge_verifier_run(v, ruff, {});
  EXPECT_TRUE(tier_failed(failed));
  EXPECT_EQ(failed.detail,
            "UNVERIFIABLE: required verifier `" + py + "` could not run: No module named ruff");
}

TEST(VuroriVerifier, TimeOutFailsWhateverTheFlags) {
  TempDir ws;
  TempDir bin;
  // With exec the sleep takes the place of the shell and there is a single process to end at the
  // time-out. The sleep of 30 seconds is far longer than the limit of 1 second set below, so the
  // run cannot end by itself first.
  repo::LadderTier slow =
      fake_tier(1, "slow", write_script(bin, "slow", "echo started\nexec sleep 30\n").string());
  // An advisory tier would pass with a failing exit. Turned off here to show that the time-out
  // does not go through that rule.
  slow.fails_on_exit = false;
  Vurori v = vurori_for(ws.path());
  v.verifier_timeout = 1s;
  const VerdictTier timed_out = judge_verifier_run(v, slow, {});
  EXPECT_TRUE(tier_failed(timed_out));
  EXPECT_EQ(timed_out.detail, "`slow` timed out after 1s");
}

TEST(VuroriVerifier, CutOffOutputFailsWhateverTheExit) {
  TempDir ws;
  TempDir bin;
  // One byte past what the runner keeps, with a clean exit.
  repo::LadderTier flood = fake_tier(
      2, "flood",
      write_script(bin, "flood",
                   "head -c " + std::to_string(kSandboxOutputLimit + 1) + " /dev/zero\nexit 0\n")
          .string());
  // The script exits with 0 and the tier is advisory, so neither the status nor the flag gives a
  // reason to fail. What fails it is that the kept output is incomplete: a finding may stand in
  // the part that was cut off.
  flood.fails_on_exit = false;
  const VerdictTier cut = judge_verifier_run(vurori_for(ws.path()), flood, {});
  EXPECT_TRUE(tier_failed(cut));
  EXPECT_TRUE(cut.detail.starts_with("UNVERIFIABLE: `flood` printed more than")) << cut.detail;
}

// A verifier run that leaves a process that cannot be ended (held at its
// exit, here by the test) proves nothing: what it started may still change
// the files the verdict is about.
TEST(VuroriVerifier, ProcessesThatCouldNotBeEndedMakeTheTierUnverifiable) {
  // The judgement blocks this thread until the run is over, so a second thread has to catch the
  // process while it is alive. The order is: the probe writes its pids, the watcher holds the
  // middle one, the watcher writes `go`, and the probe exits with a process left that cannot be
  // ended.
  TempDir ws;
  TempDir run;
  const std::string go = (run.path() / "go").string();
  repo::LadderTier tree = fake_tier(2, "tree", vireton::testing::probe_path(),
                                    {"tree", run.path().string(), "wait-file", go, "exit", "0"});
  // The probe is told to exit with 0 and the tier is advisory, so the failure expected below can
  // come only from the process that is left.
  tree.fails_on_exit = false;
  vireton::testing::ExitHolder holder;
  // Written by the watcher and read by this thread only after the join, so it needs no lock. It
  // stays -1 when the pids never show up, and the expectation in the watcher then fails.
  pid_t middle = -1;
  std::thread watcher([&] {
    const std::filesystem::path pids = run.path() / "pids";
    if (vireton::testing::eventually([&] { return std::filesystem::exists(pids); })) {
      std::istringstream(run.read("pids")) >> middle;
    }
    // An expectation and not a fatal assertion: a fatal one would leave the function before `go`
    // is written, and the probe would go on waiting for that file.
    EXPECT_TRUE(middle > 0 && holder.hold(middle)) << "could not hold the middle process";
    run.write("go", "");
  });
  const VerdictTier got = judge_verifier_run(vurori_for(ws.path()), tree, {});
  watcher.join();
  EXPECT_TRUE(tier_failed(got));
  EXPECT_EQ(got.detail, "UNVERIFIABLE: `tree` started processes that could not be ended: " +
                            std::to_string(middle) + " (vireton_probe)");
  // Released, it ends, and its keeper, which stayed for it, with it.
  holder.release();
  // Waits until this test process has no child left, so that nothing started here is carried over
  // into the tests that follow.
  EXPECT_TRUE(
      vireton::testing::eventually([] { return vireton::testing::own_children().empty(); }));
}

// A tier that fails on its exit status: by the lines of its output that
// name a file, against those the baseline recorded for it; a failure
// without anything new it can read by how the tier ended before.
TEST(VuroriVerifier, PlainTierJudgedByTheDiagnosticsItReportsAgainstTheBaseline) {
  // The cases give one advisory flag, one past and one output to the same script and look at the
  // state, the detail and the reason. With a past failure on record, a run is held back as not
  // verified if it shows nothing new, and refused if it shows a new error of a file or ends with
  // another status.
  TempDir ws;
  TempDir bin;
  // The arguments are the exit status, the text for standard error and the text for standard
  // output, in that order. Handing the texts over as arguments spares them any quoting in the
  // script, and printf with '%s' adds no line break and reads no % sign in them.
  const std::string tool =
      write_script(bin, "tool", "printf '%s' \"$3\"\nprintf '%s' \"$2\" >&2\nexit \"$1\"\n")
          .string();
  constexpr std::string_view kOld =
      "already failing before this change; not attributed to the agent\n\n";
  const std::string old_error = "a.py:3:1: F401 `os` imported but unused\n";
  const std::string moved_error = "a.py:9:1: F401 `os` imported but unused\n";
  const std::string new_error = "b.py:1:5: E999 SyntaxError\n";
  // A count of one: the record absorbs a single occurrence of this finding. b.py is not in it, so
  // new_error always counts as new.
  const DiagnosticCounts had_old = {{{"a.py", "F401 `os` imported but unused"}, 1}};
  const std::string no_test = "failing before and after the change; its output names no finding "
                              "to compare";
  const std::string new_line = "failing before and after the change; new output it cannot read: "
                               "panic: the checker broke";
  // `none` leaves the baseline untaken. `passed` records an exit of 0, `failed` an exit of 2 with
  // the old error and the lines that name no file. `older` keeps the old error but has neither the
  // exit status nor those lines.
  enum class Before { none, passed, failed, older };
  struct Case {
    std::string what;
    int code;
    bool fails_on_exit;
    Before before;
    std::string out;
    std::string err;
    TierState state;
    std::string detail;
    std::string reason = "";
  };
  // The detail joins the two output streams with an empty line between them: "out" and "err" give
  // "out\n\nerr\n". A stream that holds only blanks, like the " \n" of the first case, is left
  // out.
  const std::vector<Case> cases = {
      {"a clean run", 0, true, Before::none, "out\n", " \n", TierState::passed, "out\n"},
      {"a failure without a baseline", 2, true, Before::none, "out\n", "err\n", TierState::failed,
       "out\n\nerr\n", "lint failed"},
      {"an advisory tier", 2, false, Before::none, "out\n", "", TierState::passed, "out\n"},
      {"an advisory tier failing as before", 2, false, Before::failed, old_error, "",
       TierState::passed, old_error},
      {"the same error as before", 2, true, Before::failed, old_error + "Found 1 error.\n", "",
       TierState::not_verified, std::string(kOld) + old_error + "Found 1 error.\n",
       "failing as before the change"},
      {"the same error moved to another line", 2, true, Before::failed, moved_error, "",
       TierState::not_verified, std::string(kOld) + moved_error, "failing as before the change"},
      {"a new error beside the old one", 2, true, Before::failed, old_error + new_error, "",
       TierState::failed, "new since the change:\n" + new_error + "\n" + old_error + new_error,
       "new since the change: b.py:1: E999 SyntaxError"},
      {"a new error where the tool passed before", 2, true, Before::passed, new_error, "",
       TierState::failed, new_error, "new since the change: b.py:1: E999 SyntaxError"},
      // What does not read as an error of a file is never taken for an old
      // one: it fails a tier that did not fail so before, and holds back
      // one that did.
      {"a failure with nothing it can read where it passed before", 2, true, Before::passed,
       "out\n", "err\n", TierState::failed, "out\n\nerr\n", "lint failed"},
      {"a failure with nothing it can read, as before", 2, true, Before::failed, "out\n", "err\n",
       TierState::not_verified, no_test + "\n\nout\n\nerr\n", no_test},
      {"a failure with nothing it can read, its status changed", 3, true, Before::failed, "out\n",
       "", TierState::failed, "out\n",
       "lint failed with exit 3, where it failed with exit 2 before the change"},
      // ... and names a line it cannot read that it did not print before.
      {"a failure with nothing it can read, as before, and a line it never printed", 2, true,
       Before::failed, "out\n", "panic: the checker broke\n", TierState::not_verified,
       new_line + "\n\nout\n\npanic: the checker broke\n", new_line},
      {"a failure with nothing it can read after an older build's failure", 3, true, Before::older,
       "out\n", "", TierState::not_verified, no_test + "\n\nout\n", no_test},
      // Beside an old error, a line it cannot read is as before only when
      // that line was there before; counts in it do not matter.
      {"the old error and its summary with another count", 2, true, Before::failed,
       old_error + "Found 3 errors.\n", "", TierState::not_verified,
       std::string(kOld) + old_error + "Found 3 errors.\n", "failing as before the change"},
      {"the old error and a line it never printed", 2, true, Before::failed,
       old_error + "Found 1 error.\n", "panic: the checker broke\n", TierState::not_verified,
       new_line + "\n\n" + old_error + "Found 1 error.\n\npanic: the checker broke\n", new_line},
      {"the old error and a line it never printed, its status changed", 3, true, Before::failed,
       old_error, "panic: the checker broke\n", TierState::failed,
       "lint failed with exit 3, where it failed with exit 2 before the change; new output it "
       "cannot read: panic: the checker broke\n\n" +
           old_error + "\npanic: the checker broke\n",
       "lint failed with exit 3, where it failed with exit 2 before the change; new output it "
       "cannot read: panic: the checker broke"},
      {"a clean run after a failing one", 0, true, Before::failed, "out\n", "", TierState::passed,
       "out\n"},
  };
  // Each round builds its tier and its Vurori anew, so a baseline taken for one case cannot reach
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    repo::LadderTier t = fake_tier(2, "lint", tool, {std::to_string(c.code), c.err, c.out});
    t.fails_on_exit = c.fails_on_exit;
    Vurori v = vurori_for(ws.path());
    if (c.before != Before::none) {
      VuroriBaseline b;
      b.tier_endings[2] = c.before == Before::passed ? TierEnding{RunEnd::exited, 0, ""}
                                                     : TierEnding{RunEnd::exited, 2, ""};
      // Without a recorded status the judgement cannot say that the status changed. An exit of 3
      // is then held back, while the same exit and output after a `failed` record, which knows the
      // 2, is refused.
      if (c.before == Before::older) b.tier_endings[2].exit_status.reset();
      if (c.before != Before::passed) b.tier_diagnostics[2] = had_old;
      // These are the compared forms of lines that name no file. "Found 1 error." and "Found 3
      // errors." both come down to "Found #.", so a summary with another count is still an old
      // line. A line that is not in this set, such as the panic, is reported as new output that
      // cannot be read.
      if (c.before == Before::failed) b.tier_unread_lines[2] = {"Found #.", "out", "err"};
      // Another tier's record plays no part.
      b.tier_endings[1] = TierEnding{RunEnd::exited, 3, ""};
      // Tier 1 holds the very line that the panic cases expect to be new. A lookup under the wrong
      // tier number would find it here and take the crash for an old one.
      b.tier_unread_lines[1] = {"out", "err", "panic: the checker broke"};
      v.baseline.take(TakenBaseline{std::move(b), std::nullopt});
    }
    const VerdictTier got = judge_verifier_run(v, t, {});
    EXPECT_EQ(got.state, c.state) << tier_state_name(got.state);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.label, "lint");
    EXPECT_EQ(got.tier, 2);
  }
}

// The lines a tool prints that name a file, in the forms the tools write.
TEST(VuroriDiagnostics, LinesThatNameAFileAreReadAsDiagnostics) {
  // Three forms are read: path:line:column: message, path:line: message and path(line,column):
  // message. A case without a key is a line that must yield nothing, because it is indented, has
  // no number where the line belongs, has no message, or is no position at all. An address with a
  // port, for one, has a colon and a number too.
  struct Case {
    std::string line;
    std::optional<DiagnosticKey> key;
  };
  const std::vector<Case> cases = {
      {"src/a.py:12:5: F401 [*] `os` imported but unused",
       DiagnosticKey{"src/a.py", "F401 [*] `os` imported but unused"}},
      {"./geo.go:5:2: undefined: x", DiagnosticKey{"geo.go", "undefined: x"}},
      {"calc.py:3: error: Incompatible return value type",
       DiagnosticKey{"calc.py", "error: Incompatible return value type"}},
      {"src/app.ts(3,5): error TS2322: Type 'string' is not assignable",
       DiagnosticKey{"src/app.ts", "error TS2322: Type 'string' is not assignable"}},
      {"Found 2 errors.", std::nullopt},
      {"# example.com/geo", std::nullopt},
      {"    tests/test_a.py:3: in test_a", std::nullopt},
      {"Note: see http://example.com:80/x: here", std::nullopt},
      {"a.py:x:1: no line", std::nullopt},
      {"a.py:1:2:", std::nullopt},
      {"at Object.<anonymous> (src/a.test.js:3:5)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // One line makes up the whole text here, so an indented case has no package heading above it
    // and stays unread.
    const std::vector<VerifierDiagnostic> got = parse_diagnostic_lines(c.line + "\n");
    if (!c.key) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // The key is the file without a leading "./" and the message without its position:
    // "./geo.go:5:2: undefined: x" gives geo.go and "undefined: x". What follows the position
    // stays in the message, be it a code or the word "error:".
    EXPECT_EQ(diagnostic_key(got[0]), *c.key);
    // Most of these lines carry no level. One that names a position in a file is taken as an error
    // all the same, or a plain tier's findings would not count against the change.
    EXPECT_TRUE(got[0].is_error());
    EXPECT_EQ(got[0].rendered, c.line + "\n");
  }
}

std::string cargo_line(const std::string& level, const std::string& message,
                       const std::string& file) {
  return R"({"reason":"compiler-message","message":{"level":")" + level + R"(","message":")" +
         message + R"(","rendered":null,"spans":[{"file_name":")" + file +
         R"(","line_start":3,"is_primary":true}]}})" + "\n";
}

// A JSON tier: its new diagnostics against the baseline's.
TEST(VuroriVerifier, JsonTierJudgedByNewDiagnostics) {
  TempDir ws;
  TempDir bin;
  // The arguments are a file to print, the exit status and the text for standard error. The JSON
  // comes from a file, so its many quotes need not pass through the script.
  const std::string tool =
      write_script(bin, "cargo", "cat \"$1\"\nprintf '%s' \"$3\" >&2\nexit \"$2\"\n").string();
  const std::string error = cargo_line("error", "mismatched types", "src/lib.rs");
  const std::string warning = cargo_line("warning", "unused variable", "src/lib.rs");
  const std::string artifact = R"({"reason":"compiler-artifact"})" "\n";
  // The record holds the error once, with no mention of the warning, under a failing exit. Two of
  // the same error now therefore leave one over: the first is absorbed and the second is new,
  // which gives the "1 error(s)" of `one_new`.
  VuroriBaseline holds_error;
  holds_error.tier_endings[1] = TierEnding{RunEnd::exited, 101, ""};
  holds_error.tier_diagnostics[1] = {{{"src/lib.rs", "mismatched types"}, 1}};

  struct Case {
    std::string stdout;
    int code;
    // For a JSON tier this flag does not excuse new errors: error + error fails with the flag on
    // and off. It decides the two other outcomes, a failing exit without an error diagnostic and a
    // run with old errors only, which pass when it is off.
    bool fails_on_exit;
    std::optional<VuroriBaseline> baseline;
    TierState state;
    std::string detail;
  };
  const std::string one_new = "1 error(s):\nsrc/lib.rs:3: mismatched types\n";
  const std::vector<Case> cases = {
      // Only errors the baseline had: not verified; advisory tiers pass.
      {error + artifact, 101, true, holds_error, TierState::not_verified,
       "already failing before this change; 1 pre-existing error(s) not attributed to the agent"},
      {error, 101, false, holds_error, TierState::passed,
       "already failing before this change; 1 pre-existing error(s) not attributed to the agent"},
      // One more occurrence than before is new.
      {error + error, 101, true, holds_error, TierState::failed, one_new},
      {error + error, 101, false, holds_error, TierState::failed, one_new},
      // No baseline: every error is new.
      {error, 101, true, std::nullopt, TierState::failed, one_new},
      // Only new warnings with a clean exit.
      {warning + artifact, 0, true, holds_error, TierState::passed, "\n1 warning(s)\n"},
      {artifact, 0, true, std::nullopt, TierState::passed, "no diagnostics"},
      // A failing exit without any error diagnostic: its standard error.
      {warning, 101, true, std::nullopt, TierState::failed, "could not compile\n"},
      {"", 101, false, std::nullopt, TierState::passed, "could not compile\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Written under the number of the case, so each case prints its own output and an earlier file
    // is not overwritten.
    const stdfs::path out = bin.write("out" + std::to_string(i) + ".json", c.stdout);
    repo::LadderTier t =
        fake_tier(1, "cargo check", tool, {out.string(), std::to_string(c.code), "could not compile\n"});
    // Without this the JSON would be read as plain lines, and none of its diagnostics would be
    // found.
    t.json_diagnostics = true;
    t.fails_on_exit = c.fails_on_exit;
    Vurori v = vurori_for(ws.path());
    // Taken only where the case has a baseline. The others keep the untaken state, in which
    // nothing is absorbed and an error of the tool counts as new.
    if (c.baseline) v.baseline.take(TakenBaseline{*c.baseline, std::nullopt});
    const VerdictTier got = judge_verifier_run(v, t, {});
    EXPECT_EQ(got.state, c.state) << "case " << i << ": " << tier_state_name(got.state);
    EXPECT_EQ(got.detail, c.detail) << "case " << i;
  }
}

// The first run is given a file that does not exist, which is left out, as the linter would report
// a missing path and not a finding. "-rf.py" follows the "--", so its leading dash does not make
// it an option, and it stands before kept.py in name order.
TEST(VuroriLadder, TriggerFilesFollowTheFenceAndGoneFilesAreDropped) {
  TempDir ws;
  ws.write("kept.py", "x = 1\n");
  ws.write("-rf.py", "y = 2\n");
  TempDir bin;
  const stdfs::path log = bin.path() / "args.log";
  // Logs its working directory as well as its arguments. The file names handed over are relative
  // to the workspace root, so they lead to the right files only if the tool is started there.
  const std::string tool =
      write_script(bin, "lint", "pwd >> '" + log.string() + "'\necho \"$*\" >> '" +
                                    log.string() + "'\n")
          .string();
  const FakeLanguage lang({scoped(fake_tier(1, "lint", tool, {"check"}), {".py"})}, {"py"});
  const Vurori v = vurori_for(ws.path());

  // The result is not kept: this test looks at how the tool was started, which the log tells, and
  // not at the verdict.
  run_verification_ladder(v, lang, std::vector<stdfs::path>{"gone.py", "kept.py", "-rf.py"});
  // Every file of a deleted module gone: the linter checks the project.
  run_verification_ladder(v, lang, std::vector<stdfs::path>{ws.path() / "gone.py"});
  const std::string root = ws.path().string();
  EXPECT_EQ(bin.read("args.log"),
            root + "\ncheck -- -rf.py kept.py\n" + root + "\ncheck -- .\n");
}

// Five tiers show what a capture keeps: check and lint fail with findings, absent cannot start,
// mypy is a missing module, and test passes. The ladder is then run over the same failures to see
// that they are not laid to the change.
TEST(VuroriBaselineCapture, RecordsOutcomesOnceAndAttributesOldFailures) {
  TempDir ws;
  ws.write("test_a.py", "def test_a():\n    pass\n");
  LoggingBin b;
  // The same error twice and a warning without a file. The record counts occurrences per key, so
  // the error has to appear with a count of 2 and the warning under an empty file name.
  const stdfs::path diags =
      b.bin.write("diags.json", cargo_line("error", "mismatched types", "src/lib.rs") +
                                    cargo_line("error", "mismatched types", "src/lib.rs") +
                                    cargo_line("warning", "unused", ""));
  const std::string check_tool =
      write_script(b.bin, "check", "echo \"check $*\" >> '" + b.log.string() + "'\ncat '" +
                                       diags.string() + "'\nexit 101\n")
          .string();
  repo::LadderTier check = fake_tier(1, "check", check_tool);
  check.json_diagnostics = true;
  const repo::LadderTier lint =
      scoped(fake_tier(2, "lint", b.tool("lint", 1, "a.py:1:1: E1 old\n")), {".py"});
  const repo::LadderTier absent = fake_tier(3, "absent", (ws.path() / "absent").string());
  // This program does start; it is its message and its exit of 1 that make it a tool not
  // installed. It has to end up in the same record as `absent`, which cannot start at all.
  const std::string no_module =
      write_script(b.bin, "py", "echo \"$0: No module named mypy\" >&2\nexit 1\n").string();
  const repo::LadderTier mypy = fake_tier(4, "mypy", no_module, {"-m", "mypy"});
  const repo::LadderTier test = fake_tier(5, "test", b.tool("test", 0));
  const FakeLanguage lang({check, lint, absent, mypy, test}, {"py"});

  Vurori v = vurori_for(ws.path());
  capture_baseline(v, lang);
  ASSERT_EQ(v.baseline.stand(), BaselineStatus::Stand::taken);
  const VuroriBaseline& taken = v.baseline.taken()->baseline;
  EXPECT_FALSE(v.baseline.taken()->census.has_value());  // census not enabled
  // Only tiers that ran have an ending. The numbers 3 and 4 are missing here and stand in
  // `tier_not_started` with their reasons, so a later run can tell "could not start" from
  // "failed".
  EXPECT_EQ(taken.tier_endings,
            (std::map<std::uint8_t, TierEnding>{{1, {RunEnd::exited, 101, ""}},
                                                {2, {RunEnd::exited, 1, ""}},
                                                {5, {RunEnd::exited, 0, ""}}}));
  // The lines a plain tier printed that name no file; none here.
  EXPECT_EQ(taken.tier_unread_lines,
            (std::map<std::uint8_t, std::set<std::string>>{{2, {}}, {5, {}}}));
  // An empty entry, like that of tier 5, says that the tier ran and had no findings, which is not
  // the same as having no entry. Warnings are recorded along with errors, so an old warning is
  // absorbed later too.
  EXPECT_EQ(taken.tier_diagnostics,
            (std::map<std::uint8_t, DiagnosticCounts>{
                {1, {{{"", "unused"}, 1}, {{"src/lib.rs", "mismatched types"}, 2}}},
                {2, {{{"a.py", "E1 old"}, 1}}},
                {5, {}}}));
  EXPECT_EQ(taken.tier_not_started.size(), 2u);
  EXPECT_EQ(taken.tier_not_started.at(4), "No module named mypy");
  // The scoped tier looked at the whole project.
  EXPECT_EQ(b.runs(), "check \nlint -- .\ntest \n");

  capture_baseline(v, lang);  // once only
  // The log has not grown, so the second capture started no tool. Taken again after an edit, a
  // baseline would count the edit's own failures as old.
  EXPECT_EQ(b.runs(), "check \nlint -- .\ntest \n");

  // The same failures after a change: not the agent's, and the ladder goes on.
  const VerificationReport r =
      run_verification_ladder(v, lang, std::vector<stdfs::path>{"test_a.py"});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "check", "lint", "absent", "mypy",
                                                 "test"}));
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.reached, 5);
  // Both occurrences of the error are covered by the recorded count of 2, so nothing is new. The
  // tier is not verified, which is neither a pass nor a failure: the ladder goes on to the next
  // tier and the report as a whole passes.
  EXPECT_EQ(r.tiers[1].state, TierState::not_verified);
  EXPECT_EQ(r.tiers[1].detail,
            "already failing before this change; 2 pre-existing error(s) not attributed to the "
            "agent");
  EXPECT_EQ(r.tiers[2].state, TierState::not_verified);
  EXPECT_EQ(r.tiers[3].state, TierState::skipped_not_installed);
  EXPECT_EQ(r.tiers[4].state, TierState::skipped_not_installed);
  EXPECT_EQ(r.tiers[5].state, TierState::passed);
  // The ending keeps the three groups apart: what passed, what was skipped and what failed before.
  // A tier that is not verified is left out of the count of passed tiers, so the reader sees that
  // check and lint prove nothing about the change.
  EXPECT_EQ(render_verification_ending(r),
            "passed 2 tier(s): syntax, test (2 skipped, not installed: absent, mypy); still "
            "failing from before: check (tier 1), lint (tier 2)");
}

// A linter whose configuration it cannot use before the change and after
// it: no failure from before, but no verdict before or after, in the
// tool's own words, which holds the change back without refusing it. One
// that could check before and cannot now gives no verdict on the change.
TEST(VuroriBaselineCapture, AToolThatCouldNotCheckIsNeverFailingFromBefore) {
  // Runs one linter in two workspaces. In the first the configuration is broken before the
  // capture, in the second only after it. The output is the same in both ladder runs, so the
  // different answers come from what the baseline holds.
  TempDir ws;
  ws.write("a.py", "x = 1\n");
  TempDir bin;
  // Takes no notice of its arguments and looks for ruff.toml in its working directory, the
  // workspace root. Writing that file is thus all it takes to switch the tool from a clean run to
  // one that cannot check.
  const std::string py = write_script(bin, "python",
                                      "if [ -f ruff.toml ]; then\n"
                                      "  echo 'error: Failed to parse ruff.toml' >&2\n  exit 2\n"
                                      "fi\n")
                             .string();
  const FakeLanguage lang({scoped(fake_tier(1, "ruff", py, {"-m", "ruff", "check"}), {".py"})},
                          {"py"});
  const std::string could_not =
      "`ruff` could not run its checks (exit 2): error: Failed to parse ruff.toml";
  ws.write("ruff.toml", "[broken\n");
  Vurori v = vurori_for(ws.path());
  capture_baseline(v, lang);
  ASSERT_NE(v.baseline.taken(), nullptr);
  // No exit status is kept with an ending that is no verdict; the 2 survives only in the text of
  // the reason. Recorded as an ordinary exit, it would make the tier look like one that had failed
  // on the code before.
  EXPECT_EQ(
      v.baseline.taken()->baseline.tier_endings,
      (std::map<std::uint8_t, TierEnding>{{1, {RunEnd::no_verdict, std::nullopt, could_not}}}));
  // The line about ruff.toml names no position, and a run that checked nothing has no findings to
  // record. There is no entry for the tier at all, not even an empty one, which would say that it
  // ran without findings.
  EXPECT_TRUE(v.baseline.taken()->baseline.tier_diagnostics.empty());

  const VerificationReport r = run_verification_ladder(v, lang, std::vector<stdfs::path>{"a.py"});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "ruff"}));
  EXPECT_TRUE(r.passed);
  // Held back and not refused, so the ladder still passes. The detail gives the reason first and
  // the tool's output after it, and the ending below repeats the reason so that the missing
  // verdict does not go unseen.
  EXPECT_EQ(r.tiers[1].state, TierState::not_verified);
  EXPECT_EQ(r.tiers[1].detail, "no verdict, before the change either: " + could_not +
                                   "\n\nerror: Failed to parse ruff.toml\n");
  EXPECT_EQ(render_verification_ending(r),
            "passed 1 tier(s): syntax; ruff (tier 1): no verdict, before the change either: " +
                could_not);

  TempDir fresh;
  fresh.write("a.py", "x = 1\n");
  Vurori clean = vurori_for(fresh.path());
  // There is no ruff.toml in this workspace yet, so the tool exits with 0 and the baseline knows a
  // tier that could check.
  capture_baseline(clean, lang);
  fresh.write("ruff.toml", "[broken\n");
  // ruff.toml is outside the linter's .py scope and would not start it. a.py is listed so that the
  // tier runs and meets the broken configuration.
  const VerificationReport now =
      run_verification_ladder(clean, lang, std::vector<stdfs::path>{"ruff.toml", "a.py"});
  EXPECT_FALSE(now.passed);
  // The tier gave a verdict before the change and gives none after it, so the change is what took
  // it away, and the run is refused.
  EXPECT_TRUE(tier_failed(now.tiers[1]));
  EXPECT_EQ(now.tiers[1].detail,
            "UNVERIFIABLE: " + could_not + "\n\nerror: Failed to parse ruff.toml\n");
}

// The tool exists and would pass, and the token is cancelled before the ladder begins. The call
// has to throw: a report with the tier skipped as not installed would read as a pass that nobody
// earned.
TEST(VuroriLadder, ACancelledRunIsNotTakenForAMissingTool) {
  TempDir ws;
  LoggingBin b;
  const FakeLanguage lang({fake_tier(1, "check", b.tool("check", 0))}, {"py"});
  CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(run_verification_ladder(vurori_for(ws.path()), lang, {}, &cancel), Error);
  // A cancelled capture is no baseline: the next one is taken anew.
  Vurori v = vurori_for(ws.path(), /*census_enabled=*/true);
  EXPECT_THROW(capture_baseline(v, lang, &cancel), Error);
  // Equal to a newly made status: the capture that threw left nothing half recorded. Otherwise the
  // next capture would find a baseline in place and do nothing.
  EXPECT_EQ(v.baseline, BaselineStatus{});
  capture_baseline(v, lang);
  ASSERT_EQ(v.baseline.stand(), BaselineStatus::Stand::taken);
  EXPECT_TRUE(v.baseline.taken()->baseline.tier_endings.at(1).exited_cleanly());
  // Taken once: a later capture changes nothing.
  const BaselineStatus taken = v.baseline;
  capture_baseline(v, lang);
  // Compares the whole status with the copy made before the call, so a change in any tier's record
  // or in the census would show.
  EXPECT_EQ(v.baseline, taken);
}

// One classification of how a run ended, which the baseline capture and
// the judgement share: processes left beat a time-out, which beats cut-off
// output; a Python tool that is not installed did not start; a run that
// could check nothing, or a pytest run that only collected, left no
// report or met a stand-in, gave no verdict; anything else exited.
TEST(VuroriVerifier, OneClassifierTellsHowARunEnded) {
  using Kind = RunEnd;
  const repo::LadderTier lint = fake_tier(1, "lint", "lint");
  const repo::LadderTier ruff = fake_tier(1, "ruff", "/usr/bin/python3", {"-m", "ruff", "check"});
  const repo::LadderTier pytest = fake_tier(3, "pytest", "/usr/bin/python3", {"-m", "pytest"});
  // A run with a status and standard error and no other mark. The helpers below build on it, so a
  // case shows just what sets it apart from an ordinary exit.
  const auto run = [](std::optional<int> code, std::string err = "") {
    VerifierRun r;
    r.output.exit_code = code;
    r.output.stderr = std::move(err);
    return r;
  };
  // Changes a copy of the run and hands it back, which lets a table entry set a flag in place. It
  // sets flags on top of a status, so a case can carry two signs at once and show which of them
  // wins.
  const auto with = [](VerifierRun r, auto change) {
    change(r);
    return r;
  };
  // A pytest run whose report came through: results present, no PytestStandIn and no reason for a
  // missing report. What is left to judge is the tally and the exit status.
  const auto reported = [&](int code, PytestTally tally) {
    VerifierRun r = run(code);
    r.tests = PytestReport{.results = PytestResults{tally, {}}, .stand_in = {}, .missing = {}};
    return r;
  };
  // Fills in the exit status only for a run that exited, as the other kinds of ending have none. A
  // run that exited without a status is expected as -1, so it cannot be mistaken for a clean 0.
  const auto ended = [](Kind kind, std::string why = "", std::int32_t status = 0) {
    return TierEnding{.end = kind,
                      .exit_status = kind == Kind::exited ? std::optional(status) : std::nullopt,
                      .why = std::move(why)};
  };
  const std::string late = "`lint` timed out after 300s";
  struct Case {
    const char* what;
    const repo::LadderTier& tier;
    VerifierRun run;
    TierEnding end;
  };
  // A case with two signs fixes which is asked first. Time-out and cut-off output together end as
  // a time-out; a time-out with processes left ends as no verdict. The PytestStandIn case exits
  // with 4, which alone would read as a usage error, yet its reason names the file in the
  // workspace. A missing report outweighs an exit of 1.
  const std::vector<Case> cases = {
      {"a clean exit", lint, run(0), ended(Kind::exited)},
      {"a failing exit", lint, run(3), ended(Kind::exited, "", 3)},
      {"no exit status", lint, run(std::nullopt), ended(Kind::exited, "", -1)},
      {"a time-out", lint, with(run(1), [](VerifierRun& r) { r.output.timed_out = true; }),
       ended(Kind::timed_out, late)},
      {"a time-out beats cut-off output", lint,
       with(run(1),
            [](VerifierRun& r) {
              r.output.timed_out = true;
              r.output.truncated = true;
            }),
       ended(Kind::timed_out, late)},
      {"cut-off output", lint, with(run(0), [](VerifierRun& r) { r.output.truncated = true; }),
       ended(Kind::no_verdict, "`lint` printed more than " + std::to_string(kSandboxOutputLimit) +
                                   " bytes on one output stream, so its result cannot be judged")},
      {"processes left beat a time-out", lint,
       with(run(std::nullopt),
            [](VerifierRun& r) {
              r.output.timed_out = true;
              r.output.survivors = "4711 (sh)";
            }),
       ended(Kind::no_verdict, "`lint` started processes that could not be ended: 4711 (sh)")},
      {"a Python tool not installed", ruff, run(1, "/usr/bin/python3: No module named ruff\n"),
       ended(Kind::not_started, "No module named ruff")},
      {"a tool that could not check", ruff, run(2, "error: Failed to parse ruff.toml\n"),
       ended(Kind::no_verdict,
             "`ruff` could not run its checks (exit 2): error: Failed to parse ruff.toml")},
      {"a pytest run without its report", pytest,
       with(run(1),
            [](VerifierRun& r) {
              r.tests = PytestReport{{}, {}, "no report"};
            }),
       ended(Kind::no_verdict, "no report")},
      {"a stand-in for pytest", pytest,
       with(run(4),
            [](VerifierRun& r) {
              r.tests = PytestReport{{}, PytestStandIn{"pytest.py", "pytest"}, ""};
            }),
       ended(Kind::no_verdict,
             "pytest.py in the workspace takes the name `pytest`, which the pytest tier keeps "
             "for pytest and its own report plugin: rename it")},
      {"a pytest run that only collected", pytest,
       reported(0, PytestTally{.selected = 2, .collect_only = true}),
       ended(Kind::no_verdict, "2 tests defined, 0 ran: collection only")},
      {"a pytest run with failures", pytest, reported(1, PytestTally{.selected = 2, .ran = 2}),
       ended(Kind::exited, "", 1)},
  };
  for (const Case& c : cases) {
    // The 300s is the limit the run is said to have had. The classifier only puts it into the
    // message, as in `late`; that the time ran out is told by the flag.
    EXPECT_EQ(classify_verifier_run(c.tier, c.run, 300s), c.end) << c.what;
  }
}

// The classifier's starting half: a program that cannot start did not
// start; a cancelled run is no ending at all, whether it was started or
// not.
TEST(VuroriVerifier, ARunThatCannotStartDidNotStartAndACancelledOneThrows) {
  TempDir ws;
  const Vurori v = vurori_for(ws.path());
  // The program does not exist, so there is no output to read. The failed start comes back as an
  // ending with the system's reason and not as an exception, which lets the caller skip the tier
  // or fail it.
  const ClassifiedRun absent =
      run_and_classify(v, fake_tier(1, "lint", (ws.path() / "absent").string()), {});
  EXPECT_EQ(absent.end.end, RunEnd::not_started);
  EXPECT_NE(absent.end.why.find("No such file or directory"), std::string::npos) << absent.end.why;
  CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(run_and_classify(v, fake_tier(1, "sh", "/bin/sh", {"-c", "exit 0"}), {}, &cancel),
               Error);
  // The program is missing here as well, but the cancelled token wins. An ending of "not started"
  // would let a capture record the tool as not installed because of a cancellation.
  EXPECT_THROW(run_and_classify(v, fake_tier(1, "lint", (ws.path() / "absent").string()), {},
                                &cancel),
               Error);
}

// The one judgement, by how the tier ended before the change and how its
// run ended now: what is new refuses the change; what ended the same way,
// or has nothing to be compared with, holds it back; a tier that gave no
// verdict before and gives none now ends the run at its answer.
TEST(VuroriVerifier, OneJudgementOfARunAgainstHowItsTierEndedBefore) {
  using S = TierState;
  // `none` means that no baseline was taken, `lost` that there was one which can no longer be had.
  // The two are judged differently: without a baseline a failure counts against the change, with a
  // lost one it is held back, as nothing shows whether it is new.
  enum class Before { none, lost, not_started, timed_out, unverifiable, passed, failed, failed_2 };
  // Built by a lambda that is called at once, so the tier can be const although a flag is set
  // after it is made. Both tiers are required, so a tool that cannot start is not simply skipped.
  const repo::LadderTier pytest = [] {
    repo::LadderTier t = fake_tier(3, "pytest", "python3", {"-m", "pytest"});
    t.required = true;
    return t;
  }();
  const repo::LadderTier npm = [] {
    repo::LadderTier t = fake_tier(3, "npm test", "npm", {"test"});
    t.required = true;
    return t;
  }();
  constexpr const char* kArea = "t.py::area";
  // Two tests, of which perim passes throughout and only area varies. A reason that names
  // t.py::area is therefore about the one outcome the case has set. The status is the exit the run
  // ended with, and is stored with the tests so that it can be compared as well.
  const auto tests = [](TestOutcome area, std::int32_t status) {
    return TestOutcomes{
        {{"t.py::area", area}, {"t.py::perim", TestOutcome::passed}}, {}, {}, status};
  };
  // Marks the run as ended early with the given text. It does not touch the tests or the status,
  // so a case can show that the stop alone refuses the change, even with an exit of 0 and no
  // failed test.
  const auto stopped = [](TestOutcomes run, std::string why) {
    run.stopped = std::move(why);
    return run;
  };
  // What the tier's run gives now.
  const auto pytest_run = [&](std::int32_t status, TestOutcomes outcomes, PytestTally tally = {
                                                                            .selected = 2,
                                                                            .ran = 2}) {
    VerifierRun r;
    r.output.exit_code = status;
    r.tests = PytestReport{PytestResults{tally, std::move(outcomes)}, {}, ""};
    return r;
  };
  // Carries an exit of 1 beside the time-out flag. A judgement by the status would see an ordinary
  // failure here; the expected reason speaks of the time-out.
  const auto timed_out = [] {
    VerifierRun r;
    r.output.timed_out = true;
    r.output.exit_code = 1;
    return r;
  };
  const auto not_installed = [] {
    VerifierRun r;
    r.output.exit_code = 1;
    r.output.stderr = "/usr/bin/python3: No module named pytest\n";
    return r;
  };
  // The one line on standard output names no file and no position, so it yields no diagnostic. For
  // this tier the judgement has only the exit status and the line itself to compare.
  const auto plain = [](std::int32_t status) {
    VerifierRun r;
    r.output.exit_code = status;
    r.output.stdout = "not ok 1 - area\n";
    return r;
  };
  // The status is 5 and the outcomes are empty, but it is the tally that counts: two tests
  // selected and none ran. Such a run proves nothing about the tests, so it must not pass.
  const VerifierRun collected = pytest_run(5, {}, PytestTally{.selected = 2, .collect_only = true});
  const std::string late = "`pytest` timed out after 300s";
  const std::string only = "2 tests defined, 0 ran: collection only";
  const std::string npm_held =
      "failing before and after the change; its output names no test to compare";
  struct Case {
    const char* what;
    const repo::LadderTier& tier;
    Before before;
    VerifierRun now;
    TierState state;
    std::string reason;
  };
  // The cases come in groups that keep the run of now and change the past. A failing area is
  // refused after a pass and without a baseline, and held back after the same failure, a lost
  // baseline or a time-out. A status is compared too: a 2 is refused where the run before ended
  // with 1, as a failing test explains a 1 and not a 2.
  const std::vector<Case> cases = {
      // Past its time-out.
      {"a time-out without a baseline", pytest, Before::none, timed_out(), S::failed, late},
      {"a time-out where it passed before", pytest, Before::passed, timed_out(), S::failed, late},
      {"a time-out as before", pytest, Before::timed_out, timed_out(), S::not_verified,
       "no verdict, before the change either: " + late},
      {"a time-out, the baseline lost", pytest, Before::lost, timed_out(), S::not_verified,
       "no verdict: " + late},
      // No verdict.
      {"collection only where it ran before", pytest, Before::failed, collected, S::unverifiable,
       only},
      {"collection only, as before", pytest, Before::unverifiable, collected, S::not_verified,
       "no verdict, before the change either: " + only},
      {"collection only where it could not run before", pytest, Before::not_started, collected,
       S::not_verified, "no verdict, before the change either: " + only},
      // Not started.
      {"not installed where it ran before", pytest, Before::passed, not_installed(),
       S::unverifiable, "required verifier `python3` could not run: No module named pytest"},
      {"not installed, as before", pytest, Before::not_started, not_installed(), S::not_verified,
       "could not run, before the change either: No module named pytest (`python3`; PY names "
       "the Python interpreter to use)"},
      {"not installed where it gave no verdict before", pytest, Before::timed_out, not_installed(),
       S::not_verified,
       "could not run: No module named pytest (`python3`; PY names the Python interpreter to "
       "use), and gave no verdict before the change either"},
      // Tests, each against its own outcome before.
      {"a test failing as before", pytest, Before::failed,
       pytest_run(1, tests(TestOutcome::failed, 1)), S::not_verified,
       std::string("still failing from before: ") + kArea},
      {"a test that passed before", pytest, Before::passed,
       pytest_run(1, tests(TestOutcome::failed, 1)), S::failed,
       std::string("broken by the change: ") + kArea},
      {"a failing test without a baseline", pytest, Before::none,
       pytest_run(1, tests(TestOutcome::failed, 1)), S::failed, std::string("failing: ") + kArea},
      {"a failing test, the baseline lost", pytest, Before::lost,
       pytest_run(1, tests(TestOutcome::failed, 1)), S::not_verified,
       std::string("failing: ") + kArea},
      {"a failing test where the run before gave no verdict", pytest, Before::timed_out,
       pytest_run(1, tests(TestOutcome::failed, 1)), S::not_verified,
       std::string("failing: ") + kArea +
           "; not compared: before the change it gave no verdict: "
           "timed out"},
      // The exit status, against the one the run before ended with.
      {"a status nothing explains, as before beside an old failure", pytest, Before::failed,
       pytest_run(1, tests(TestOutcome::passed, 1)), S::not_verified,
       "pytest exited with 1 though no test failed, as before the change"},
      {"a status nothing explains where it passed before", pytest, Before::passed,
       pytest_run(1, tests(TestOutcome::passed, 1)), S::failed,
       "pytest exited with 1 though no test failed"},
      {"an interruption beside an old failure", pytest, Before::failed,
       pytest_run(2, tests(TestOutcome::failed, 2)), S::failed,
       "pytest exited with 2, which its failures do not explain"},
      // A stop the code under test asked for, whatever the status.
      {"a stop beside an old failure", pytest, Before::failed,
       pytest_run(1, stopped(tests(TestOutcome::failed, 1), "stop")), S::failed,
       "pytest stopped before its end: stop"},
      {"a stop where it passed before", pytest, Before::passed,
       pytest_run(0, stopped(tests(TestOutcome::passed, 0), "stop")), S::failed,
       "pytest stopped before its end: stop"},
      // A tier whose output names nothing it can read.
      {"failing as before", npm, Before::failed, plain(1), S::not_verified, npm_held},
      {"failing where it passed before", npm, Before::passed, plain(1), S::failed,
       "npm test failed"},
      {"failing with another status than before", npm, Before::failed_2, plain(1), S::failed,
       "npm test failed with exit 1, where it failed with exit 2 before the change"},
      {"failing without a baseline", npm, Before::none, plain(1), S::failed, "npm test failed"},
      {"failing, the baseline lost", npm, Before::lost, plain(1), S::not_verified,
       "npm test failed"},
      {"failing where it gave no verdict before", npm, Before::unverifiable, plain(1),
       S::not_verified,
       "npm test failed; not compared: before the change it gave no verdict: " + only},
      {"passing where it failed before", npm, Before::failed, plain(0), S::passed, ""},
  };
  TempDir ws;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vurori v = vurori_for(ws.path());
    const std::uint8_t n = c.tier.tier;
    // Compares addresses, which works because the case refers to the tier above and does not copy
    // it. The two tiers share the number 3, so the number could not tell them apart.
    const bool test_tier = &c.tier == &pytest;
    std::optional<VuroriBaseline> before;
    // Settles which kind of status the case needs. `none` leaves the new object as it is, `lost`
    // replaces its status, and the other cases start an empty baseline, which is filled in below
    // and then taken.
    switch (c.before) {
      case Before::none: break;
      case Before::lost: v.baseline = BaselineStatus::lost("why"); break;
      default: before.emplace(); break;
    }
    if (before) {
      VuroriBaseline& b = *before;
      switch (c.before) {
        // Recorded in its own map and not as an ending, the way a capture does it, so the tier has
        // a reason on record but no status and no tests.
        case Before::not_started: b.tier_not_started[n] = "No module named pytest"; break;
        case Before::timed_out:
          b.tier_endings[n] = {RunEnd::timed_out, std::nullopt, ""};
          break;
        case Before::unverifiable:
          b.tier_endings[n] = {RunEnd::no_verdict, std::nullopt, only};
          break;
        case Before::passed:
          b.tier_endings[n] = {RunEnd::exited, 0, ""};
          // Only pytest gets outcomes for single tests. npm test prints nothing that names one, so
          // its record consists of the ending and the lines it printed.
          if (test_tier) b.tier_tests[n] = tests(TestOutcome::passed, 0);
          break;
        default: {
          // The same status goes into the ending and into the tests, as both describe one run.
          // `failed` gives 1, and `failed_2` gives the 2 that differs from the 1 npm test ends
          // with now.
          const std::int32_t status = c.before == Before::failed_2 ? 2 : 1;
          b.tier_endings[n] = {RunEnd::exited, status, ""};
          if (test_tier) b.tier_tests[n] = tests(TestOutcome::failed, status);
          break;
        }
      }
      // The line `plain` prints is put on record in its compared form. With the line known, a
      // failure of npm test can be refused only for its status or for having passed before, and
      // not for new output.
      if (!test_tier) b.tier_unread_lines[n] = {unread_line_key("not ok 1 - area")};
      // Another tier's record plays no part.
      b.tier_endings[1] = {RunEnd::timed_out, std::nullopt, ""};
      v.baseline.take(TakenBaseline{std::move(b), std::nullopt});
    }
    // No process is started: the run is made up and then classified by the function the real runs
    // go through. The judgement thus gets an ending that fits the run, not one written by hand
    // that could contradict it.
    ClassifiedRun now;
    now.run = c.now;
    now.end = classify_verifier_run(c.tier, now.run, 300s);
    // `tier_before` picks what the baseline says of this one tier, including that there is none or
    // that it was lost. The judgement itself sees the tier, its past and the run, and does not
    // look at the workspace.
    const VerdictTier got = judge_tier_run(c.tier, tier_before(v, n), now);
    EXPECT_EQ(got.state, c.state) << tier_state_name(got.state);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.label, c.tier.label);
  }
}

}  // namespace
}  // namespace vireton::tools
