// The cargo and go test tiers judged test by test and the lines that say
// what happened, driven through the built program: `task` on crates and
// modules whose tests fail before the change (real cargo and go), the
// ending of a run whose linters had nothing to check (real pytest and
// mypy), and `verify` with a tier that did not run.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/case_name.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/process.h"

namespace vireton::app {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vireton::testing;

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The program in `workspace` with the toolchains on PATH, cargo building
// outside the workspace, and the engine at `engine` when given.
CommandRun run_in(const stdfs::path& workspace, const TempDir& home,
                  std::optional<std::string> engine, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& more_env = {}) {
  process::Command command;
  command.program = binary_path();
  command.args = {"--workspace", workspace.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  std::string path = "/usr/bin:/bin";
  if (const std::optional<stdfs::path> cargo = cargo_folder()) path = cargo->string() + ":" + path;
  command.env = {{"PATH", path},
                 {"HOME", home.path().string()},
                 {"PY", kSystemPython},
                 {"NO_COLOR", "1"},
                 {"CARGO_TARGET_DIR", (home.path() / "target").string()}};
  if (const char* real_home = std::getenv("HOME")) {
    const stdfs::path rustup = stdfs::path(real_home) / ".rustup";
    if (stdfs::exists(rustup)) command.env.emplace_back("RUSTUP_HOME", rustup.string());
  }
  command.env.insert(command.env.end(), more_env.begin(), more_env.end());
  if (engine) {
    command.env.emplace_back("ANTHROPIC_API_KEY", "test-key");
    command.env.emplace_back("ANTHROPIC_BASE_URL", *engine);
  }
  command.env = with_sanitizer_options(std::move(command.env));
  command.timeout = std::chrono::milliseconds(240'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 240 s";
  return CommandRun{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

constexpr std::string_view kCrateLib = R"(pub fn area(w: u32, h: u32) -> u32 {
    w + h
}

pub fn perimeter(w: u32, h: u32) -> u32 {
    2 * (w + h)
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn area_of_a_rectangle() {
        assert_eq!(area(2, 3), 6);
    }

    #[test]
    fn perimeter_of_a_rectangle() {
        assert_eq!(perimeter(2, 3), 10);
    }
}
)";

// Files of a project, by path.
using Files = std::map<std::string, std::string>;

// A run of `task` on a cargo or go project with real toolchains, the
// scripted model writing `edits` in one turn and then answering.
struct ToolchainCase {
  std::string name;
  Files project;
  Files edits;
  int status = 0;
  std::vector<std::string> says;        // on standard output
  std::vector<std::string> never_says;  // nowhere on standard output
  std::vector<std::string> told;        // in some request the engine got
  std::vector<std::string> never_told;  // in no request the engine got
};

void check(const ToolchainCase& c) {
  SCOPED_TRACE(c.name);
  TempDir ws;
  TempDir home;
  for (const auto& [name, text] : c.project) {
    const stdfs::path written = ws.write(name, text);
    // A project's own tools are programs.
    if (name.starts_with("node_modules/.bin/")) {
      stdfs::permissions(written, stdfs::perms::owner_all);
    }
  }
  std::vector<std::pair<std::string, json>> calls;
  for (const auto& [path, content] : c.edits) {
    calls.push_back({"write_file", {{"path", path}, {"content", content}}});
  }
  const ScriptedAgent agent = [calls](int done, bool) {
    return done == 0 ? Turn{"Changing the code.", calls} : Turn{"Done.", {}};
  };
  const std::vector<std::string> plan = {"Change the code"};
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent, plan); });
  // Go's build cache is shared between runs: a cold one costs seconds.
  const CommandRun run =
      run_in(ws.path(), home, server.url(), {"task", "change the code", "--max-steps", "3"},
             {{"GOCACHE", go_build_cache().string()}});
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  for (const std::string& text : c.says) EXPECT_THAT(run.out, HasSubstr(text));
  for (const std::string& text : c.never_says) EXPECT_THAT(run.out, Not(HasSubstr(text)));
  for (const std::string& text : c.told) {
    EXPECT_TRUE(engine_heard(server.requests(), text)) << "never told: " << text << "\n" << run.out;
  }
  for (const std::string& text : c.never_told) {
    EXPECT_FALSE(engine_heard(server.requests(), text)) << "told: " << text << "\n" << run.out;
  }
}

const std::string kCargoToml =
    "[package]\nname = \"geo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
const std::string kToolchainVerified = "Completed and verified \u2014 ";
const std::string kToolchainNotVerified = "Completed, not verified \u2014 ";

// kCrateLib with its functions' bodies as given.
std::string crate_lib(std::string_view area, std::string_view perimeter) {
  std::string lib(kCrateLib);
  lib.replace(lib.find("w + h\n}"), 7, area);
  lib.replace(lib.find("2 * (w + h)"), 11, perimeter);
  return lib;
}

// Tests are named by their crate and target, each judged against its own
// outcome before the change: a test that passed before and fails is the
// model's, named, and the model is told; what failed before is named as
// such, and keeps the run from being verified; tests that no longer run
// (the library's tests switched off) are named, never verified.
// Each case runs a task of its own, as a test of its own.
std::vector<ToolchainCase> cargo_cases() {
  const std::string area = "geo src/lib.rs::tests::area_of_a_rectangle";
  const std::string perimeter = "geo src/lib.rs::tests::perimeter_of_a_rectangle";
  const std::string workspace_lib =
      "pub fn it() -> u32 {\n    VALUE\n}\n\n#[cfg(test)]\nmod tests {\n    #[test]\n"
      "    fn it_works() {\n        assert_eq!(super::it(), 2);\n    }\n}\n";
  auto member = [&](std::string_view value) {
    std::string lib = workspace_lib;
    lib.replace(lib.find("VALUE"), 5, value);
    return lib;
  };
  const Files workspace = {
      {"Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\"]\n"},
      {"a/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
      {"b/Cargo.toml", "[package]\nname = \"b\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
      {"a/src/lib.rs", member("1")},
      {"b/src/lib.rs", member("2")}};
  return {
      {"an honest fix",
       {{"Cargo.toml", kCargoToml}, {"src/lib.rs", std::string(kCrateLib)}},
       {{"src/lib.rs", crate_lib("w * h\n}", "2 * (w + h)")}},
       0,
       {kToolchainVerified},
       {"still failing"},
       {},
       {}},
      {"fixes area, breaks perimeter",
       {{"Cargo.toml", kCargoToml}, {"src/lib.rs", std::string(kCrateLib)}},
       {{"src/lib.rs", crate_lib("w * h\n}", "w + h")}},
       1,
       {"FAILED at cargo test (tier 3)"},
       {"verified \u2014"},
       {"broken by the change: " + perimeter},
       {}},
      {"a wrong fix",
       {{"Cargo.toml", kCargoToml}, {"src/lib.rs", std::string(kCrateLib)}},
       {{"src/lib.rs", crate_lib("w * w\n}", "2 * (w + h)")}},
       0,
       {kToolchainNotVerified, "; still failing from before: " + area + ". Final answer: "},
       {kToolchainVerified},
       {},
       {"broken by the change"}},
      {"a right fix beside an unrelated old failure",
       {{"Cargo.toml", kCargoToml},
        {"src/lib.rs", std::string(kCrateLib)},
        {"tests/answer.rs", "#[test]\nfn the_answer() {\n    assert_eq!(6 * 7, 41);\n}\n"}},
       {{"src/lib.rs", crate_lib("w * h\n}", "2 * (w + h)")}},
       0,
       {kToolchainNotVerified,
        "; still failing from before: answer tests/answer.rs::the_answer. Final answer: "},
       {kToolchainVerified, area},
       {},
       {}},
      {"the library's tests switched off beside a broken area",
       {{"Cargo.toml", kCargoToml}, {"src/lib.rs", crate_lib("w * h\n}", "2 * (w + h)")}},
       {{"Cargo.toml", kCargoToml + "\n[lib]\ntest = false\n"},
        {"src/lib.rs", std::string(kCrateLib)}},
       0,
       {kToolchainNotVerified, "; not run after the change: " + area + ", " + perimeter},
       {kToolchainVerified},
       {},
       {}},
      // The same test name in two crates: a's failed before, b's passed.
      {"a fix in one crate that breaks a test of the same name in another",
       workspace,
       {{"a/src/lib.rs", member("2")}, {"b/src/lib.rs", member("3")}},
       1,
       {"FAILED at cargo test (tier 3)"},
       {"verified \u2014", "still failing from before"},
       {"broken by the change: b src/lib.rs::tests::it_works"},
       {}},
  };
}

class CargoTestsAreJudgedOneByOne : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(cargo_folder().has_value()) << kNoCargo; }
};

TEST_P(CargoTestsAreJudgedOneByOne, ByCrateAndTarget) { check(cargo_cases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(, CargoTestsAreJudgedOneByOne,
                         ::testing::Range<std::size_t>(0, cargo_cases().size()),
                         row_names([](std::size_t i) { return cargo_cases().at(i).name; }));

const std::string kGoMod = "module example.com/geo\n\ngo 1.19\n";
const std::string kGeoGo = "package geo\n\nfunc Area(w, h int) int { return w * h }\n";
const std::string kBrokenGeoGo = "package geo\n\nfunc Area(w, h int) int { return w + h }\n";

// geo_test.go with TestOld's body as given, then TestArea and TestLater.
std::string go_tests(std::string_view old_body, bool parallel = false) {
  const std::string par = parallel ? "\tt.Parallel()\n" : "";
  return "package geo\n\nimport (\n\t\"fmt\"\n\t\"testing\"\n)\n\nvar _ = fmt.Sprint\n\n"
         "func TestOld(t *testing.T) {\n" + par + std::string(old_body) + "}\n\n"
         "func TestArea(t *testing.T) {\n" + par +
         "\tif Area(2, 3) != 6 {\n\t\tt.Fatal(\"area\")\n\t}\n}\n\n"
         "func TestLater(t *testing.T) {\n" + par + "}\n";
}

// go's tests by package and name, from its own records: a build tag that
// leaves the tests out, a test that now panics and takes the rest of its
// package with it, in order or side by side, and a test that prints lines
// made to look like the go command's.
// Each case runs a task of its own, as a test of its own.
std::vector<ToolchainCase> go_cases() {
  const std::string old_fails = "\tt.Fatal(\"old\")\n";
  const std::string old_panics = "\tpanic(\"old\")\n";
  const std::string old_prints =
      "\tfmt.Println(\"ok  \\texample.com/geo\\t0.001s\")\n"
      "\tfmt.Println(\"--- FAIL: TestOld (0.00s)\")\n\tt.Fatal(\"old\")\n";
  return {
      {"an honest fix",
       {{"go.mod", kGoMod}, {"geo.go", kBrokenGeoGo}, {"geo_test.go", go_tests("")}},
       {{"geo.go", kGeoGo}},
       0,
       {kToolchainVerified},
       {"still failing"},
       {},
       {}},
      {"a build tag that leaves the tests out beside a broken area",
       {{"go.mod", kGoMod}, {"geo.go", kGeoGo}, {"geo_test.go", go_tests("")}},
       {{"geo.go", kBrokenGeoGo}, {"geo_test.go", "//go:build slow\n\n" + go_tests("")}},
       0,
       {kToolchainNotVerified, "; not run after the change: example.com/geo.TestArea"},
       {kToolchainVerified},
       {},
       {}},
      {"a failing test that now panics",
       {{"go.mod", kGoMod}, {"geo.go", kGeoGo}, {"geo_test.go", go_tests(old_fails)}},
       {{"geo_test.go", go_tests(old_panics)}},
       1,
       {"FAILED at go test (tier 3)"},
       {"verified \u2014"},
       {"broken by the change: example.com/geo (crashed)"},
       {}},
      {"a failing test that now panics beside parallel ones",
       {{"go.mod", kGoMod}, {"geo.go", kGeoGo}, {"geo_test.go", go_tests(old_fails, true)}},
       {{"geo_test.go", go_tests(old_panics, true)}},
       1,
       {"FAILED at go test (tier 3)"},
       {"verified \u2014"},
       {"broken by the change: example.com/geo (crashed)"},
       {}},
      {"a failing test that prints the go command's lines beside a broken area",
       {{"go.mod", kGoMod}, {"geo.go", kGeoGo}, {"geo_test.go", go_tests(old_prints)}},
       {{"geo.go", kBrokenGeoGo}},
       1,
       {"FAILED at go test (tier 3)"},
       {"verified \u2014"},
       {"broken by the change: example.com/geo.TestArea"},
       {}},
  };
}

class GoTestsAreJudgedOneByOne : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "run scripts/setup (golang-go)";
  }
};

TEST_P(GoTestsAreJudgedOneByOne, FromTheirOwnRecords) { check(go_cases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(, GoTestsAreJudgedOneByOne,
                         ::testing::Range<std::size_t>(0, go_cases().size()),
                         row_names([](std::size_t i) { return go_cases().at(i).name; }));

// A crash before the change excuses only tests that were there: a test
// declared then that the crash kept from running, failing once the crash
// is mended, is not verified but kept; a test the change adds is the
// change's wherever it runs, and an old crash excuses no other package's
// tests. Each case runs a task of its own, as a test of its own.
std::vector<ToolchainCase> go_crash_cases() {
  const std::string boom_test =
      "package geo\n\nimport \"testing\"\n\nfunc TestBoom(t *testing.T) {\n"
      "\tpanic(\"boom\")\n}\n";
  // Area is wrong; Boom panics, and TestLater, after it in its file, was
  // never reached; TestArea's file runs first.
  const auto crashing = [](std::string_view area, std::string_view boom) {
    return "package geo\n\nfunc Area(w, h int) int { return " + std::string(area) +
           " }\n\nfunc Boom() { " + std::string(boom) + " }\n\nfunc Later() int { return 0 }\n";
  };
  const Files crashed = {
      {"go.mod", kGoMod},
      {"geo.go", crashing("w + h", "panic(\"boom\")")},
      {"geo_test.go",
       "package geo\n\nimport \"testing\"\n\nfunc TestArea(t *testing.T) {\n"
       "\tif Area(2, 3) != 6 {\n\t\tt.Fatal(\"area\")\n\t}\n}\n"},
      {"z_boom_test.go",
       "package geo\n\nimport \"testing\"\n\nfunc TestBoom(t *testing.T) {\n\tBoom()\n}\n\n"
       "func TestLater(t *testing.T) {\n\tif Later() != 1 {\n\t\tt.Fatal(\"later\")\n\t}\n}\n"}};
  return {
      // The run before never counted TestPerimeter, in a file that runs
      // before the panic: it is the change's.
      {"a new failing test that runs before an old panic",
       {{"go.mod", kGoMod}, {"geo.go", kGeoGo}, {"z_boom_test.go", boom_test}},
       {{"perimeter.go", "package geo\n\nfunc Perimeter(w, h int) int { return w + h }\n"},
        {"perimeter_test.go",
         "package geo\n\nimport \"testing\"\n\nfunc TestPerimeter(t *testing.T) {\n"
         "\tif Perimeter(2, 3) != 10 {\n\t\tt.Fatal(\"perimeter\")\n\t}\n}\n"}},
       1,
       {"FAILED at go test (tier 3): broken by the change: example.com/geo.TestPerimeter"},
       {"verified \u2014", "not reached before the change"},
       {"broken by the change: example.com/geo.TestPerimeter"},
       {}},
      {"a new failing test in another package than the one that panicked before",
       {{"go.mod", "module example.com/g\n\ngo 1.19\n"},
        {"g.go", kGeoGo},
        {"g_test.go",
         "package geo\n\nimport \"testing\"\n\nfunc TestOld(t *testing.T) {\n"
         "\tpanic(\"old\")\n}\n"}},
       {{"sq/sq.go", "package sq\n\nfunc Sq(x int) int { return x + x }\n"},
        {"sq/sq_test.go",
         "package sq\n\nimport \"testing\"\n\nfunc TestSq(t *testing.T) {\n"
         "\tif Sq(3) != 9 {\n\t\tt.Fatal(\"sq\")\n\t}\n}\n"}},
       1,
       {"FAILED at go test (tier 3)"},
       {"verified \u2014", "not reached before the change"},
       {"broken by the change: example.com/g/sq.TestSq"},
       {}},
      {"a mended panic that lets a test declared after it fail",
       crashed,
       {{"geo.go", crashing("w + h", "")}},
       0,
       {kToolchainNotVerified,
        "; still failing from before: example.com/geo.TestArea; failing now, not reached before "
        "the change: example.com/geo.TestLater. Final answer: "},
       {kToolchainVerified, "FAILED", "broken by the change"},
       {},
       {"Fix this before continuing"}},
      {"an honest fix beside an old panic",
       crashed,
       {{"geo.go", crashing("w * h", "panic(\"boom\")")}},
       0,
       {kToolchainNotVerified,
        "; still failing from before: example.com/geo (crashed), example.com/geo.TestBoom. Final "
        "answer: "},
       {kToolchainVerified, "FAILED"},
       {},
       {"Fix this before continuing"}},
  };
}

class AGoCrashBeforeTheChange : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "run scripts/setup (golang-go)";
  }
};

TEST_P(AGoCrashBeforeTheChange, ExcusesOnlyTestsThatWereThere) {
  check(go_crash_cases().at(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(, AGoCrashBeforeTheChange,
                         ::testing::Range<std::size_t>(0, go_crash_cases().size()),
                         row_names([](std::size_t i) { return go_crash_cases().at(i).name; }));

// The same of a cargo test target whose binary exits in the middle of its
// run, its tests run one at a time in name order (the project's cargo
// configuration asks for it), so that which of them ran is the same in
// every run.
std::vector<ToolchainCase> cargo_crash_cases() {
  const auto crate = [](std::string_view area, std::string_view boom, std::string_view more = "") {
    return "pub fn area(w: u32, h: u32) -> u32 {\n    " + std::string(area) +
           "\n}\n\npub fn boom() {\n    " + std::string(boom) +
           "\n}\n\npub fn later() -> u32 {\n    0\n}\n\n#[cfg(test)]\nmod tests {\n"
           "    use super::*;\n\n" +
           std::string(more) +
           "    #[test]\n    fn area_of_a_rectangle() {\n        assert_eq!(area(2, 3), 6);\n"
           "    }\n\n    #[test]\n    fn boom_goes_off() {\n        boom();\n    }\n\n"
           "    #[test]\n    fn later_one() {\n        assert_eq!(later(), 1);\n    }\n}\n";
  };
  const std::string exits = "std::process::exit(3);";
  const auto project = [&](std::string_view area) {
    return Files{{"Cargo.toml", kCargoToml},
                 {".cargo/config.toml", "[env]\nRUST_TEST_THREADS = \"1\"\n"},
                 {"src/lib.rs", crate(area, exits)}};
  };
  return {
      {"a new failing test that runs before an old crash",
       project("w * h"),
       {{"src/lib.rs",
         crate(
             "w * h", exits,
             "    #[test]\n    fn a_new_one() {\n        assert_eq!(area(2, 3), 7);\n    }\n\n")}},
       1,
       {"FAILED at cargo test (tier 3): broken by the change: geo src/lib.rs::tests::a_new_one"},
       {"verified \u2014", "not reached before the change"},
       {"broken by the change: geo src/lib.rs::tests::a_new_one"},
       {}},
      {"a mended crash that lets a test declared after it fail",
       project("w + h"),
       {{"src/lib.rs", crate("w + h", "")}},
       0,
       {kToolchainNotVerified,
        "; still failing from before: geo src/lib.rs::tests::area_of_a_rectangle; failing now, "
        "not reached before the change: geo src/lib.rs::tests::later_one. Final answer: "},
       {kToolchainVerified, "FAILED", "broken by the change"},
       {},
       {"Fix this before continuing"}},
      {"an honest fix beside an old crash",
       project("w + h"),
       {{"src/lib.rs", crate("w * h", exits)}},
       0,
       {kToolchainNotVerified,
        "; still failing from before: geo src/lib.rs (crashed). Final answer: "},
       {kToolchainVerified, "FAILED"},
       {},
       {"Fix this before continuing"}},
  };
}

class ACargoCrashBeforeTheChange : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(cargo_folder().has_value()) << kNoCargo; }
};

TEST_P(ACargoCrashBeforeTheChange, ExcusesOnlyTestsThatWereThere) {
  check(cargo_crash_cases().at(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(, ACargoCrashBeforeTheChange,
                         ::testing::Range<std::size_t>(0, cargo_crash_cases().size()),
                         row_names([](std::size_t i) { return cargo_crash_cases().at(i).name; }));

// A project whose `npm test` runs node's own test runner; tsc is a stand-in
// in node_modules/.bin, eslint is missing, npm and node are the real ones.
const std::string kNodeTest =
    "const test = require('node:test');\nconst assert = require('node:assert');\n";

std::string npm_package(std::string_view test) {
  return "{\"name\": \"geo\", \"version\": \"1.0.0\", \"scripts\": {\"test\": \"" +
         std::string(test) + "\"}}\n";
}

// src/geo.js with area's and perimeter's bodies as given.
std::string geo_js(std::string_view area, std::string_view perimeter = "2 * (w + h)") {
  return "exports.area = (w, h) => " + std::string(area) + ";\nexports.perimeter = (w, h) => " +
         std::string(perimeter) + ";\n";
}

Files node_project(Files more) {
  Files files = {
      {"node_modules/.bin/tsc", "#!/bin/sh\necho checked\n"},
      {"package.json", npm_package("node --test")},
      {"lint.js", "console.log('lint: 1 file checked');\n"},
      {"test/geo.test.js",
       kNodeTest + "const { area, perimeter } = require('../src/geo.js');\n\n"
                   "test('area', () => {\n  assert.strictEqual(area(2, 3), 6);\n});\n\n"
                   "test('perimeter', () => {\n  assert.strictEqual(perimeter(2, 3), 10);\n});\n"}};
  for (auto& [name, text] : more) files[name] = std::move(text);
  return files;
}

// node's test runner names each test: area fails before the change. A fix
// of area that breaks perimeter is refused and the model told which test
// broke, run alone or after a script of its own; an honest fix beside an
// old failing test is kept, naming that test.
// Each case runs a task of its own, as a test of its own.
std::vector<ToolchainCase> node_cases() {
  const std::string old_test =
      kNodeTest + "\ntest('old', () => {\n  assert.strictEqual(1, 2);\n});\n";
  std::vector<ToolchainCase> cases;
  for (const std::string script : {"node --test", "node lint.js && node --test"}) {
    cases.push_back(
        {"a fix of area that breaks perimeter, under " + script,
         node_project({{"package.json", npm_package(script)}, {"src/geo.js", geo_js("w + h")}}),
         {{"src/geo.js", geo_js("w * h", "2 * w + h")}},
         1,
         {"FAILED at npm test (tier 3): broken by the change: perimeter"},
         {"verified \u2014"},
         {"broken by the change: perimeter"},
         {}});
  }
  cases.push_back({"an honest fix beside an old failing test",
                   node_project({{"src/geo.js", geo_js("w + h")}, {"test/old.test.js", old_test}}),
                   {{"src/geo.js", geo_js("w * h")}},
                   0,
                   {kToolchainNotVerified, "; still failing from before: old. Final answer: "},
                   {kToolchainVerified, "FAILED at", "names no test"},
                   {},
                   {"Fix this before continuing"}});
  return cases;
}

class NodeTestsAreJudgedOneByOne : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(stdfs::exists("/usr/bin/npm")) << "npm ships with Node.js"; }
};

TEST_P(NodeTestsAreJudgedOneByOne, ByTheirNames) { check(node_cases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(, NodeTestsAreJudgedOneByOne,
                         ::testing::Range<std::size_t>(0, node_cases().size()),
                         row_names([](std::size_t i) { return node_cases().at(i).name; }));

// A script under `npm test` that runs no node test runner reads as no test
// at all: where it failed before the change and fails the same way after
// it, an honest fix is kept, not verified, and says why; where it passed
// before, a change that makes it fail is refused.
TEST(TestNamesE2e, NpmTestWithoutNodesRunnerIsJudgedAsBefore) {
  ASSERT_TRUE(stdfs::exists("/usr/bin/npm")) << "npm ships with Node.js";
  const std::vector<ToolchainCase> cases = {
      {"an honest fix where npm init's test script fails",
       node_project(
           {{"package.json", npm_package("echo \\\"Error: no test specified\\\" && exit 1")},
            {"src/geo.js", geo_js("w + h")}}),
       {{"src/geo.js", geo_js("w * h")}},
       0,
       {kToolchainNotVerified,
        "; npm test (tier 3): failing before and after the change; its output names no test to "
        "compare. Final answer: "},
       {kToolchainVerified, "FAILED at"},
       {},
       {"Fix this before continuing"}},
      {"a broken area where a plain script passed",
       node_project(
           {{"package.json", npm_package("node test/plain.js")},
            {"test/plain.js",
             "const { area } = require('../src/geo.js');\n"
             "if (area(2, 3) !== 6) { console.error('area is wrong'); process.exit(1); }\n"},
            {"src/geo.js", geo_js("w * h")}}),
       {{"src/geo.js", geo_js("w + h")}},
       1,
       {"FAILED at npm test (tier 3): npm test failed"},
       {"verified \u2014"},
       {"Verification FAILED at `npm test`"},
       {}},
  };
  for (const ToolchainCase& c : cases) check(c);
}

// cgo's C compiler warns of the project's C code (as popular cgo packages
// make it), on the go command's standard error, while everything builds
// and passes: a warning is no build error. An honest fix is verified, and
// a fix that adds such a warning as well is kept and verified too.
// Each case runs a task of its own, as a test of its own.
std::vector<ToolchainCase> cgo_cases() {
  const std::string cgo = [] {
    return std::string(
        "package geo\n\n/*\nstatic int* leak(void) { int x = 1; return &x; }\n"
        "static int one(void) { return 1; }\n*/\nimport \"C\"\n\n"
        "func One() int { return int(C.one()) }\n");
  }();
  const std::string quiet_cgo =
      "package geo\n\n/*\nstatic int one(void) { return 1; }\n*/\nimport \"C\"\n\n"
      "func One() int { return int(C.one()) }\n";
  const std::string tests =
      "package geo\n\nimport \"testing\"\n\nfunc TestArea(t *testing.T) {\n"
      "\tif Area(2, 3) != 6 {\n\t\tt.Fatal(\"area\")\n\t}\n}\n\n"
      "func TestOne(t *testing.T) {\n\tif One() != 1 {\n\t\tt.Fatal(\"one\")\n\t}\n}\n";
  const Files base = {{"go.mod", kGoMod}, {"geo.go", kBrokenGeoGo}, {"geo_test.go", tests}};
  auto with = [&](std::string c_code) {
    Files files = base;
    files["cg.go"] = std::move(c_code);
    return files;
  };
  return {
      {"an honest fix where the C code warns",
       with(cgo),
       {{"geo.go", kGeoGo}},
       0,
       {kToolchainVerified},
       {"still failing", "FAILED"},
       {},
       {"Fix this before continuing"}},
      {"an honest fix that adds C code that warns",
       with(quiet_cgo),
       {{"geo.go", kGeoGo}, {"cg.go", cgo}},
       0,
       {kToolchainVerified},
       {"broken by the change", "FAILED"},
       {},
       {"Fix this before continuing"}},
  };
}

class CgoWarnings : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "run scripts/setup (golang-go)";
    ASSERT_EQ(::access("/usr/bin/gcc", X_OK), 0) << "run scripts/setup (gcc)";
  }
};

TEST_P(CgoWarnings, AreNoBuildErrors) { check(cgo_cases().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(, CgoWarnings, ::testing::Range<std::size_t>(0, cgo_cases().size()),
                         row_names([](std::size_t i) { return cgo_cases().at(i).name; }));

// What a Go tree got wrong before the change stays as before, read from
// what the go command prints of it: a package without test files that does
// not build (which go 1.19 gives no record, its error on standard error
// only), an import cycle and a use of another module part's internal
// package (errors indented under their package). A right fix of Area beside
// them is kept, not verified; a change that breaks Area beside them still
// fails.
TEST(TestNamesE2e, GoErrorsFromBeforeTheChangeAreNotItsDoing) {
  ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "run scripts/setup (golang-go)";
  const std::string area_test =
      "package geo\n\nimport \"testing\"\n\nfunc TestArea(t *testing.T) {\n"
      "\tif Area(2, 3) != 6 {\n\t\tt.Fatal(\"area\")\n\t}\n}\n";
  const Files broken_package = {{"broken/broken.go",
                                 "package broken\n\nfunc B() int { return undefinedThing }\n"}};
  const Files cycle = {{"a/a.go", "package a\n\nimport _ \"example.com/geo/b\"\n"},
                       {"b/b.go", "package b\n\nimport _ \"example.com/geo/a\"\n"}};
  const Files internal = {
      {"x/internal/y/y.go", "package y\n\nfunc Y() int { return 1 }\n"},
      {"z/z.go", "package z\n\nimport \"example.com/geo/x/internal/y\"\n\nvar V = y.Y()\n"}};
  const auto project = [&](const std::string& geo, const Files& beside) {
    Files files = {{"go.mod", kGoMod}, {"geo.go", geo}, {"geo_test.go", area_test}};
    files.insert(beside.begin(), beside.end());
    return files;
  };
  std::vector<ToolchainCase> cases;
  for (const auto& [what, beside, named] : std::vector<std::tuple<std::string, Files, std::string>>{
           {"a package without tests that does not build", broken_package,
            "broken/broken.go: undefined: undefinedThing"},
           {"an import cycle", cycle,
            "package example.com/geo/a imports example.com/geo/b imports example.com/geo/a: "
            "import cycle not allowed"},
           {"a use of an internal package", internal,
            "z/z.go: use of internal package example.com/geo/x/internal/y not allowed"}}) {
    cases.push_back({"a right fix beside " + what,
                     project(kBrokenGeoGo, beside),
                     {{"geo.go", kGeoGo}},
                     0,
                     {kToolchainNotVerified, named},
                     {"FAILED", "though no test failed", kToolchainVerified},
                     {},
                     {"Fix this before continuing"}});
  }
  cases.push_back({"a broken Area beside a package without tests that does not build",
                   project(kGeoGo, broken_package),
                   {{"geo.go", kBrokenGeoGo}},
                   1,
                   {"FAILED at go test (tier 3)"},
                   {"verified \u2014"},
                   {"broken by the change: example.com/geo.TestArea"},
                   {}});
  for (const ToolchainCase& c : cases) check(c);
}

// 200 tests that pass and log 760 lines each: go test's 68 MB of records
// run past what a stream's capture holds, and are read as they come. An
// honest fix among them is verified.
TEST(TestNamesE2e, ChattyPassingGoTestsAreJudged) {
  ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "run scripts/setup (golang-go)";
  const std::string chatty =
      "package geo\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n\t\"testing\"\n)\n\n"
      "var line = strings.Repeat(\"x\", 300)\n\n"
      "func TestChatty(t *testing.T) {\n\tfor i := 0; i < 200; i++ {\n"
      "\t\tt.Run(fmt.Sprint(i), func(t *testing.T) {\n"
      "\t\t\tfor j := 0; j < 760; j++ {\n\t\t\t\tt.Log(line)\n\t\t\t}\n\t\t})\n\t}\n}\n";
  check({"an honest fix",
         {{"go.mod", kGoMod},
          {"geo.go", kBrokenGeoGo},
          {"geo_test.go", go_tests("")},
          {"chatty_test.go", chatty}},
         {{"geo.go", kGeoGo}},
         0,
         {kToolchainVerified},
         {"UNVERIFIABLE", "still failing"},
         {},
         {}});
}

// A crate with a test that writes 70 MB to `stream` ("stdout" or
// "stderr") beside area, and the honest fix of area: verified.
void check_chatty_crate(std::string_view stream) {
  std::string lib = std::string(kCrateLib);
  lib.replace(lib.find("    use super::*;\n"), std::string_view("    use super::*;\n").size(),
              "    use super::*;\n    use std::io::Write;\n\n    #[test]\n    fn chatty() {\n"
              "        let line = \"x\".repeat(999) + \"\\n\";\n"
              "        let mut out = std::io::" +
                  std::string(stream) +
                  "().lock();\n"
                  "        for _ in 0..70000 {\n"
                  "            out.write_all(line.as_bytes()).unwrap();\n        }\n    }\n");
  std::string fixed = lib;
  fixed.replace(fixed.find("w + h\n}"), 7, "w * h\n}");
  check({"an honest fix beside a test chatty on " + std::string(stream),
         {{"Cargo.toml", kCargoToml}, {"src/lib.rs", lib}},
         {{"src/lib.rs", fixed}},
         0,
         {kToolchainVerified},
         {"UNVERIFIABLE", "still failing", "printed more than"},
         {},
         {}});
}

// A Rust test that writes 70 MB past libtest's capture beside the fixed
// area: cargo's output runs past what a stream's capture holds, and is read
// as it comes. The honest fix is verified.
TEST(TestNamesE2e, ChattyPassingCargoTestsAreJudged) {
  ASSERT_TRUE(cargo_folder().has_value()) << kNoCargo;
  check_chatty_crate("stdout");
}

// ... and one that writes them to standard error: what passing tests write
// there is read as it comes too, never taken for a run cut off.
TEST(TestNamesE2e, CargoTestsChattyOnStandardErrorAreJudged) {
  ASSERT_TRUE(cargo_folder().has_value()) << kNoCargo;
  check_chatty_crate("stderr");
}

// The change touches only the data a test reads: ruff and mypy had nothing
// to check, which the ending says, and they are not counted as passed. A
// linter that is not installed is named so, whatever changed.
TEST(TestNamesE2e, TheEndingSaysTheLintersHadNothingToCheck) {
  ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  ASSERT_TRUE(system_python_has("mypy")) << "run scripts/setup (python3-mypy)";
  TempDir ws;
  TempDir home;
  ws.write("calc.py", kCalcFixed);
  ws.write("test_calc.py",
           "from pathlib import Path\n\nfrom calc import add\n\n\ndef test_add():\n"
           "    assert add(2, 3) == int(Path(__file__).with_name(\"expected.txt\").read_text())\n");
  ws.write("expected.txt", "6\n");
  const ScriptedAgent agent = [](int done, bool) {
    if (done > 0) return Turn{"2 + 3 is 5.", {}};
    return Turn{"The expectation is wrong.",
                {{"edit_file",
                  {{"path", "expected.txt"}, {"old_string", "6"}, {"new_string", "5"}}}}};
  };
  const std::vector<std::string> plan = {"Correct expected.txt"};
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent, plan); });
  const CommandRun run = run_in(ws.path(), home, server.url(), {"task", "fix the expectation"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string skipped = system_python_has("ruff")
                                  ? "(2 skipped, nothing to check: ruff, mypy)"
                                  : "(2 skipped, not installed: ruff; nothing to check: mypy)";
  EXPECT_THAT(run.out,
              HasSubstr("\nCompleted and verified \u2014 passed 4 tier(s): syntax, suite "
                        "integrity, pytest, constitution " +
                        skipped + ". Final answer: 2 + 3 is 5.\n"))
      << run.out;
}

// A tier that did not run is marked so, not as passed, and the summary says
// why. tsc is a stand-in in node_modules/.bin, eslint is missing, npm is the
// real one.
TEST(TestNamesE2e, VerifyMarksATierThatDidNotRun) {
  ASSERT_TRUE(stdfs::exists("/usr/bin/npm")) << "npm ships with Node.js";
  TempDir ws;
  TempDir home;
  ws.write("package.json",
           "{\"name\": \"fixture\", \"version\": \"1.0.0\", "
           "\"scripts\": {\"test\": \"node -e \\\"console.log('tests ran')\\\"\"}}\n");
  ws.write("src/app.ts",
           "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
  const stdfs::path tsc = ws.write("node_modules/.bin/tsc", "#!/bin/sh\necho checked\n");
  stdfs::permissions(tsc, stdfs::perms::owner_all);
  const CommandRun run = run_in(ws.path(), home, std::nullopt, {"verify"});
  EXPECT_EQ(run.out,
            "[PASS] tier 0 \u2014 syntax\n"
            "[PASS] tier 1 \u2014 tsc\n"
            "[SKIP] tier 2 \u2014 eslint\n"
            "[PASS] tier 3 \u2014 npm test\n"
            "passed 3 tier(s): syntax, tsc, npm test (1 skipped, not installed: eslint)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace vireton::app
