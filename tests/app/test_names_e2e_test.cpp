// The test tiers by test name and the lines that say what happened, driven
// through the built program: `task` on a crate whose tests fail before the
// change (real cargo), the ending of a run whose linters had nothing to
// check (real pytest and mypy), and `verify` with a tier that did not run.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/fs.h"
#include "vireton/base/lines.h"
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
                  std::optional<std::string> engine, std::vector<std::string> args) {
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
  if (engine) {
    command.env.emplace_back("ANTHROPIC_API_KEY", "test-key");
    command.env.emplace_back("ANTHROPIC_BASE_URL", *engine);
  }
  command.timeout = std::chrono::milliseconds(240'000);
  const process::Outcome outcome = process::run(command);
  EXPECT_FALSE(outcome.timed_out) << "vireton did not finish within 240 s";
  return CommandRun{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

// Whether any request the engine got held `text`.
bool heard_by_engine(const FakeHttpServer& server, std::string_view text) {
  for (const RecordedRequest& r : server.requests()) {
    if (r.body.find(text) != std::string::npos) return true;
  }
  return false;
}

// What the trace recorded as the detail of each run of the tier `label`.
std::vector<std::string> tier_details(const stdfs::path& trace, const std::string& label) {
  std::vector<std::string> details;
  const std::string text = fs::read_whole_file(trace, 64 << 20);
  for (const std::string_view line : split_lines_dropping_ends(text)) {
    const json event = json::parse(line, nullptr, false);
    if (json_text_of(event, "event") == "vurori_verdict" && json_text_of(event, "tier") == label) {
      details.push_back(json_text_of(event, "summary"));
    }
  }
  return details;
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

// An edit of src/lib.rs.
std::pair<std::string, json> lib_edit(const std::string& from, const std::string& to) {
  return {"edit_file", {{"path", "src/lib.rs"}, {"old_string", from}, {"new_string", to}}};
}

// area adds where it should multiply, so its test fails before the run; in
// one case an integration test of its own fails too, which cargo runs only
// when it goes on past the failing unit tests. The scripted model makes
// its edits and answers. A failure of a test that passed before is the
// model's: the tier fails and the model is told which test broke; failures
// that were there before are named as such, each by its test, and no other.
TEST(TestNamesE2e, CargoTestFailuresAreTheChangesOnlyWhereTheyAreNew) {
  ASSERT_TRUE(cargo_folder().has_value()) << kNoCargo;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, json>> edits;
    bool unrelated_failure;
    int status;
    std::vector<std::string> says;
    std::string still_failing;  // the cargo test tier's from-before line, "" for none
  };
  const std::string ending = "Completed, not verified \u2014 passed 5 tier(s): syntax, suite "
                             "integrity, cargo check, clippy, constitution; still failing from "
                             "before: ";
  const std::vector<Case> cases = {
      {"fixes area, breaks perimeter",
       {lib_edit("w + h\n}", "w * h\n}"), lib_edit("2 * (w + h)", "w + h")},
       false,
       1,
       {"FAILED at cargo test (tier 3)"},
       ""},
      {"a wrong fix", {lib_edit("w + h\n}", "w * w\n}")}, false, 0, {ending},
       "still failing from before: tests::area_of_a_rectangle"},
      {"a right fix beside an unrelated old failure", {lib_edit("w + h\n}", "w * h\n}")}, true, 0,
       {ending}, "still failing from before: the_answer"},
  };
  for (const Case& c : cases) {
    TempDir ws;
    TempDir home;
    ws.write("Cargo.toml", "[package]\nname = \"geo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    ws.write("src/lib.rs", kCrateLib);
    if (c.unrelated_failure) {
      ws.write("tests/answer.rs", "#[test]\nfn the_answer() {\n    assert_eq!(6 * 7, 41);\n}\n");
    }
    const std::vector<std::pair<std::string, json>> edits = c.edits;
    const ScriptedAgent agent = [edits](int done, bool) {
      return done == 0 ? Turn{"Fixing area.", edits} : Turn{"area multiplies now.", {}};
    };
    const std::vector<std::string> plan = {"Fix area in src/lib.rs"};
    FakeHttpServer server;
    server.set_handler([&](const RecordedRequest& r) { return anthropic_reply(r, agent, plan); });
    const stdfs::path trace = home.path() / "trace.jsonl";
    const CommandRun run = run_in(ws.path(), home, server.url(),
                           {"task", "make area multiply", "--max-steps", "3", "--trace",
                            trace.string()});
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    for (const std::string& says : c.says) EXPECT_THAT(run.out, HasSubstr(says)) << c.name;

    const bool regression = c.still_failing.empty();
    // The model hears of the test it broke, and only then.
    EXPECT_EQ(heard_by_engine(server, "broken by the change: tests::perimeter_of_a_rectangle"),
              regression)
        << c.name;
    const std::vector<std::string> details = tier_details(trace, "cargo test");
    ASSERT_FALSE(details.empty()) << c.name << "\n" << run.out;
    if (regression) {
      EXPECT_THAT(details.front(),
                  HasSubstr("broken by the change: tests::perimeter_of_a_rectangle\n\n"))
          << c.name;
      EXPECT_THAT(details.front(), HasSubstr("failures:\n    tests::perimeter_of_a_rectangle\n"))
          << c.name;
    } else {
      EXPECT_THAT(details.front(), HasSubstr("\n" + c.still_failing + "\n\n")) << c.name;
      EXPECT_THAT(details.front(), Not(HasSubstr("broken by the change"))) << c.name;
      if (c.unrelated_failure) {
        EXPECT_THAT(details.front(), Not(HasSubstr("still failing from before: tests::")))
            << c.name;
      }
    }
  }
}

// The change touches only the data a test reads: ruff and mypy had nothing
// to check, which the ending says, and they are not counted as passed.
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
  EXPECT_THAT(run.out,
              HasSubstr("\nCompleted and verified \u2014 passed 4 tier(s): syntax, suite "
                        "integrity, pytest, constitution (2 skipped, nothing to check: ruff, "
                        "mypy). Final answer: 2 + 3 is 5.\n"))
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
