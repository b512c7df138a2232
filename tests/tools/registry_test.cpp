/*
 * Exercises the tool registry and the guards around it. Calls go through `dispatch`, which passes
 * the arguments to the guards' `before_call`, runs the matching tool, then hands the output to
 * `after_call`; refusals and thrown errors come back as error outputs, not as exceptions. Separate
 * cases call the path guard, the lookup of a named file's real place and the argument readers
 * directly, without a registry. A probe tool echoes its arguments and a recording guard logs what
 * it sees, so the expected strings show both the order of steps and which arguments reached each
 * one.
 */
#include "vireton/tools/registry.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/tools/fs_tools.h"
#include "vireton/tools/guards.h"

namespace vireton::tools {
namespace {

using nlohmann::json;
using vireton::testing::TempDir;

// The guard reads the path as text and matches whole components, ignoring case and splitting at
// both slash kinds. So `src/.GIT/hooks/x` is refused, while `.gitignore` and `.git.bak/x` pass. An
// entry of two components must match them next to each other and in order, with `.` components
// skipped: `./.SARNOVEL/./Mcp.Json` matches, `mcp.json/.sarnovel` doesn't. The reason quotes the
// name as the list spells it and the path as the caller wrote it.
TEST(ProtectPathsGuard, JudgesEveryComponentOfTheRawPath) {
  const ProtectPathsGuard guard(default_protected_folders());
  struct Case {
    std::string tool;
    json arguments;
    std::string denial;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"edit_file", {{"path", ".git/config"}}, "`.git` is protected; .git/config is not part of the working tree"},
      {"edit_file", {{"path", "src/.GIT/hooks/x"}}, "`.git` is protected; src/.GIT/hooks/x is not part of the working tree"},
      {"edit_file", {{"path", "C:\\work\\.vireton\\x.json"}}, "`.vireton` is protected; C:\\work\\.vireton\\x.json is not part of the working tree"},
      {"write_file", {{"path", "/abs/ws/.Vireton/state"}}, "`.vireton` is protected; /abs/ws/.Vireton/state is not part of the working tree"},
      // Both names present: the first of the list decides the reason.
      {"write_file", {{"path", ".vireton/.git/x"}}, "`.git` is protected; .vireton/.git/x is not part of the working tree"},
      // A drive prefix is a component of its own.
      {"write_file", {{"path", "C:.git\\x"}}, "`.git` is protected; C:.git\\x is not part of the working tree"},
      {"write_file", {{"path", "a/../.git/x"}}, "`.git` is protected; a/../.git/x is not part of the working tree"},
      {"write_file", {{"path", ".gitignore"}}, ""},
      {"write_file", {{"path", ".github/workflows/ci.yml"}}, ""},
      {"write_file", {{"path", ".git.bak/x"}}, ""},
      {"write_file", {{"path", ".jj/repo"}}, ""},
      {"write_file", {{"path", "src/git/x"}}, ""},
      // The other MCP declarations file, which names programs to start.
      {"write_file", {{"path", ".sarnovel/mcp.json"}}, "`.sarnovel/mcp.json` is protected; .sarnovel/mcp.json is not part of the working tree"},
      {"edit_file", {{"path", "./.SARNOVEL/./Mcp.Json"}}, "`.sarnovel/mcp.json` is protected; ./.SARNOVEL/./Mcp.Json is not part of the working tree"},
      {"write_file", {{"path", ".sarnovel\\mcp.json"}}, "`.sarnovel/mcp.json` is protected; .sarnovel\\mcp.json is not part of the working tree"},
      {"write_file", {{"path", ".sarnovel/notes.md"}}, ""},
      {"write_file", {{"path", ".sarnovel/mcp.json.bak"}}, ""},
      {"write_file", {{"path", "mcp.json"}}, ""},
      {"write_file", {{"path", "mcp.json/.sarnovel"}}, ""},
      // Only the two writing tools, by exact name, are inspected.
      {"read_file", {{"path", ".git/HEAD"}}, ""},
      {"list_dir", {{"path", ".git"}}, ""},
      {"run", {{"command", "git status"}, {"path", ".git"}}, ""},
      {"Write_File", {{"path", ".git/config"}}, ""},
      // A missing or malformed path is the tool's to report.
      {"write_file", {{"content", "x"}}, ""},
      {"write_file", {{"path", 7}}, ""},
      {"write_file", json::array({".git/config"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    // The guard is called directly, so a tool name such as `Write_File` reaches it exactly as
    // written in the table.
    GuardDecision decision = guard.before_call(c.tool, c.arguments);
    if (c.denial.empty()) {
      EXPECT_EQ(decision, GuardDecision::allow());
    } else {
      // Comparing whole decisions pins the wording of the reason too, which `dispatch` later
      // passes on in its error output.
      EXPECT_EQ(decision, GuardDecision::deny(c.denial));
    }
  }
  // The protected folders come from the constructor's list: with an empty one, even `.git/config`
  // is allowed.
  const ProtectPathsGuard open_guard({});
  EXPECT_EQ(open_guard.before_call("write_file", {{"path", ".git/config"}}), GuardDecision::allow());
  EXPECT_EQ(guard.name(), "protect-paths");
}

// A declarations file named on the command line is protected under its
// real place in the workspace, wherever the name given leads from; one
// that lies elsewhere, or the root itself, names nothing.
TEST(ProtectPathsGuard, ANamedFileIsProtectedWhereItReallyLies) {
  namespace fs = std::filesystem;
  TempDir workspace;
  TempDir outside;
  // The root is made canonical first because results are expected relative to the real location; a
  // temporary folder may itself be reached through a link.
  const fs::path root = fs::canonical(workspace.path());
  workspace.write("conf/servers.json", "{}");
  // The first argument is the link's target and the second the link itself, so `into` lies outside
  // the workspace but leads into its `conf` folder.
  fs::create_directory_symlink(root / "conf", outside.path() / "into");
  fs::create_symlink(root / "conf" / "servers.json", outside.path() / "file-link.json");
  // This has the same file name as the protected one but really lies outside, so matching on the
  // last component alone would fail the "outside" case.
  outside.write("servers.json", "{}");
  struct Case {
    const char* what;
    fs::path file;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"inside", root / "conf" / "servers.json", "conf/servers.json"},
      {"inside, through dots", root / "conf" / "." / ".." / "conf" / "servers.json",
       "conf/servers.json"},
      {"not there yet", root / "new" / "mcp.json", "new/mcp.json"},
      {"through a linked folder", outside.path() / "into" / "servers.json", "conf/servers.json"},
      {"a link to the file", outside.path() / "file-link.json", "conf/servers.json"},
      {"outside", outside.path() / "servers.json", std::nullopt},
      {"the root itself", root, std::nullopt},
  };
  // The result is relative to the root and joined with forward slashes, the form a path list entry
  // such as `.sarnovel/mcp.json` has. Neither the file nor its parent folder has to exist:
  // `new/mcp.json` still gets its name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(protected_name_within(root, c.file), c.name);
  }
}

// A tool that reports what it was called with, or fails as told.
class ProbeTool final : public Tool {
 public:
  ProbeTool(std::string name, bool mutating) : name_(std::move(name)), mutating_(mutating) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "probe " + name_; }
  json input_schema() const override { return {{"type", "object"}}; }
  bool is_mutating() const override { return mutating_; }
  ToolOutput call(const json& arguments, const ToolContext&) const override {
    if (arguments.contains("fail")) {
      // Each `context` call wraps the message so far, so the last one added is read first:
      // "saving: writing /w/x: No such file or directory".
      throw Error("No such file or directory").context("writing /w/x").context("saving");
    }
    return ToolOutput{name_ + " got " + arguments.dump(), {"/w/x"}, false};
  }

 private:
  std::string name_;
  bool mutating_;
};

// Records what it sees; replaces "secret" arguments; denies "forbidden".
class RecordingGuard final : public ToolGuard {
 public:
  std::string name() const override { return "recorder"; }
  GuardDecision before_call(std::string_view tool, const json& arguments) const override {
    std::lock_guard lock(mu_);
    // Logged before deciding, so the entry holds the arguments as they arrived, even when the call
    // is then denied or its arguments replaced.
    seen_.push_back("before " + std::string(tool) + " " + arguments.dump());
    if (arguments.contains("forbidden")) return GuardDecision::deny("not today");
    if (arguments.contains("secret")) return GuardDecision::replace({{"secret", "***"}});
    return GuardDecision::allow();
  }
  void after_call(std::string_view tool, const json& arguments, ToolOutput& output) const override {
    std::lock_guard lock(mu_);
    // The entry is written before the suffix is added, so the log shows the output as this guard
    // received it, while the caller sees " [seen]" at the end.
    seen_.push_back("after " + std::string(tool) + " " + arguments.dump() + " -> " + output.content);
    output.content += " [seen]";
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
};

// Member order matters: `context` is built from `dir`, so `dir` must be declared before it. The
// recorder is registered ahead of the path guard and therefore also logs calls that the latter
// refuses.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : context(dir.path()) {
    registry.add_tool(std::make_shared<ProbeTool>("echo", false));
    registry.add_tool(std::make_shared<ProbeTool>("run", true));
    registry.add_tool(std::make_shared<ProbeTool>("echo", true));  // shadowed by the first
    registry.add_guard(recorder);
    registry.add_guard(std::make_shared<ProtectPathsGuard>(default_protected_folders()));
  }
  TempDir dir;
  ToolContext context;
  std::shared_ptr<RecordingGuard> recorder = std::make_shared<RecordingGuard>();
  ToolRegistry registry;
};

// Both tools named `echo` would give the same text, so `is_mutating` tells them apart: the first
// one registered is false, the second true.
TEST_F(DispatchTest, GuardsRunAroundTheFirstToolOfTheName) {
  ToolOutput out = registry.dispatch("echo", {{"a", 1}}, context);
  EXPECT_EQ(out, (ToolOutput{R"(echo got {"a":1} [seen])", {"/w/x"}, false}));
  EXPECT_FALSE(registry.find("echo")->is_mutating());

  // A replacement is what later guards and the tool see.
  out = registry.dispatch("echo", {{"secret", "hunter2"}}, context);
  EXPECT_EQ(out.content, R"(echo got {"secret":"***"} [seen])");
  EXPECT_THAT(recorder->seen(),
              ::testing::ElementsAre(R"(before echo {"a":1})",
                                     R"(after echo {"a":1} -> echo got {"a":1})",
                                     R"(before echo {"secret":"hunter2"})",
                                     R"(after echo {"secret":"***"} -> echo got {"secret":"***"})"));
}

// Each of the four calls adds one "before" and one "after" entry, which makes the eight counted at
// the end. Even a call to an unknown tool passes through the guards on both sides.
TEST_F(DispatchTest, RefusedUnknownAndFailedCallsBecomeErrorOutputs) {
  ToolOutput denied = registry.dispatch("echo", {{"forbidden", true}}, context);
  EXPECT_EQ(denied, ToolOutput::error("echo was refused by `recorder`: not today [seen]"));

  // No `write_file` is registered in the fixture, yet the answer is the guard's refusal and not
  // "unknown tool": guards decide before the name is looked up.
  ToolOutput guarded = registry.dispatch("write_file", {{"path", ".git/config"}}, context);
  EXPECT_EQ(guarded.content,
            "write_file was refused by `protect-paths`: `.git` is protected; .git/config is not "
            "part of the working tree [seen]");
  EXPECT_TRUE(guarded.is_error);

  // The list keeps registration order and repeats a shadowed name, hence `echo` twice.
  ToolOutput unknown = registry.dispatch("nope", json::object(), context);
  EXPECT_EQ(unknown, ToolOutput::error("unknown tool `nope`; available: echo, run, echo [seen]"));

  ToolOutput failed = registry.dispatch("echo", {{"fail", true}}, context);
  EXPECT_EQ(failed, ToolOutput::error(
                        "echo failed: saving: writing /w/x: No such file or directory [seen]"));

  // after_call saw every one of them.
  EXPECT_EQ(recorder->seen().size(), 8u);
}

// An input is as large as its JSON text: numbers, brackets and commas
// count as written, so an input of many small numbers, which takes far
// more to hold than its strings suggest, is refused like a long string.
TEST_F(DispatchTest, AnInputIsMeasuredByItsJsonText) {
  EXPECT_EQ(tool_input_bytes({{"n", {10, 200, -3, 0.5}}}, kMaxToolInputBytes),
            std::string_view(R"({"n":[10,200,-3,0.5]})").size());
  // Strings and names just under the limit, and 600 numbers to go over.
  const json input = {{"content", std::string(kMaxToolInputBytes - 1000, 'x')},
                      {"n", std::vector<int>(600, 1)}};
  // The 600 ones take 600 digits and 599 commas, and the names, quotes and brackets another 21
  // bytes: 1220 in all against the 1000 left free, so 220 over. Without the commas the input would
  // fit. `after_call` gets `{}` in place of the oversized arguments.
  const ToolOutput refused = registry.dispatch("echo", input, context);
  EXPECT_EQ(refused, ToolOutput::error("echo was not run: its input holds more than 67108864 "
                                       "bytes, the limit on a tool call's input [seen]"));
  // No guard saw the input.
  EXPECT_THAT(recorder->seen(), ::testing::ElementsAre(::testing::StartsWith("after echo {} ->")));
}

// The alias is resolved before the guards run, so they see `run`; a guard that compares tool names
// needs to know only that one.
TEST_F(DispatchTest, RunCommandIsTheRunTool) {
  ToolOutput out = registry.dispatch("run_command", {{"command", "ls"}}, context);
  EXPECT_EQ(out.content, R"(run got {"command":"ls"} [seen])");
  EXPECT_EQ(recorder->seen().front(), R"(before run {"command":"ls"})");
}

// A field of the wrong type is reported just like a missing one. For integers the written form
// counts, not the value: `5.0` and `1e2` are whole numbers but parse as floating point, so they
// give `nullopt`. `big` is the largest 64-bit unsigned value and must come through without loss.
TEST(ToolArguments, RequiredStringsAndNonNegativeIntegers) {
  const json args = json::parse(
      R"({"s":"x","n":7,"zero":0,"neg":-1,"frac":5.0,"exp":1e2,"str":"5","big":18446744073709551615})");
  EXPECT_EQ(required_string(args, "s"), "x");
  for (const char* name : {"n", "missing"}) {
    SCOPED_TRACE(name);
    try {
      required_string(args, name);
      // Reached only if nothing was thrown; without it a call that wrongly succeeds would pass
      // unnoticed.
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), fmt::format("missing required string field `{}`", name));
    }
  }
  EXPECT_EQ(non_negative_integer(args, "n"), 7u);
  EXPECT_EQ(non_negative_integer(args, "zero"), 0u);
  EXPECT_EQ(non_negative_integer(args, "big"), 18446744073709551615u);
  for (const char* name : {"neg", "frac", "exp", "str", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(non_negative_integer(args, name), std::nullopt);
  }
  // Arguments that aren't an object raise the same error type as a missing field.
  EXPECT_THROW(required_string(json::array(), "s"), Error);
}

}  // namespace
}  // namespace vireton::tools
