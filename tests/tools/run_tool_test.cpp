#include "vireton/tools/run_tool.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "tools/fake_client_io.h"
#include "vireton/base/error.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"
#include "vireton/repo/dededa/python.h"
#include "vireton/tools/run_policy.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/sandbox/interpreter_probe.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vireton::testing::FakeClientIo;
using vireton::testing::TempDir;

// Builds a new tool for each call, so no state carries over between commands. Refusals and failed
// runs come back as a ToolOutput; a badly shaped argument object throws instead, which is why that
// test calls the tool directly.
ToolOutput run(const ToolContext& context, const std::string& command) {
  return RunTool().call(nlohmann::json{{"command", command}}, context);
}

// Writes a program the system can start directly: the `#!` line must be the very first bytes, and
// the owner's execute bit must be set. Without either, the tests would see a start failure instead
// of the script's output.
stdfs::path write_shell_script(const TempDir& dir, const std::string& rel, const std::string& body) {
  const stdfs::path path = dir.write(rel, "#!/bin/sh\n" + body);
  stdfs::permissions(path, stdfs::perms::owner_all);
  return path;
}

// A stand-in program: prints its working directory and each argument in
// brackets, or behaves as the first argument asks.
constexpr const char* kEchoProgram = R"sh(case "$1" in
  fail) echo out; echo err >&2; exit 3 ;;
  blank) printf '  \n\t'; printf ' \n' >&2; exit 0 ;;
  big) head -c 40000 /dev/zero | tr '\0' x ;;
  mark) echo ran > "$2" ;;
  *) pwd -P; for a in "$@"; do printf '[%s]\n' "$a"; done ;;
esac
)sh";

// A workspace and, outside it, a folder of stand-in programs.
struct Fixture {
  // `context` takes its root from `ws`, so `ws` has to be built first. The scripts are written in
  // the body, when `bin` exists too.
  Fixture() : context(ws.path()) {
    for (const char* name : {"cargo", "cargo.exe", "git"}) {
      write_shell_script(bin, name, kEchoProgram);
    }
  }
  std::string program(const std::string& name) const { return (bin.path() / name).string(); }
  // Expected output is compared with what `pwd -P` prints, so this has to be the path with
  // symbolic links resolved.
  std::string root() const { return context.root.string(); }

  // Members are built in the order they are declared, so `ws` must stay above `context`.
  TempDir ws;
  TempDir bin;
  ToolContext context;
};

// -------------------------------------------------------------------------
// What the tool lets run.

TEST(RunTool, AllowsOnlyTheListedProgramsOffline) {
  const RunTool tool;
  // The comparison is between vectors, so order counts as well as content. The refusal text for a
  // program off the list recites the names in this same order.
  EXPECT_EQ(run_tool_new()->allowed(),
            (std::vector<std::string>{"cargo", "rustc", "rustfmt", "git", "python", "python3",
                                      "pytest"}));
  EXPECT_TRUE(tool.policy().offline);
  EXPECT_TRUE(tool.policy().extra_env.empty());
}

TEST(RunTool, CallWithoutAStringCommandFails) {
  const ToolContext context("/");
  // The doubled braces make the JSON library build an object with one key. The cases cover a
  // non-object, an empty object, a number, a null and a wrong key, and all of them must give the
  // same message.
  const nlohmann::json cases[] = {nlohmann::json::array({"cargo"}), nlohmann::json::object(),
                                  {{"command", 5}}, {{"command", nullptr}}, {{"cmd", "cargo"}}};
  for (const nlohmann::json& arguments : cases) {
    try {
      RunTool().call(arguments, context);
      // This records a failure without throwing, so it cannot land in the catch below and the
      // remaining cases still run.
      ADD_FAILURE() << "no error for " << arguments.dump();
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), "missing required string field `command`") << arguments.dump();
    }
  }
}

TEST(RunTool, RefusalsAreErrorOutputsAndRunNothing) {
  const Fixture f;
  const std::string marker = (f.ws.path() / "ran").string();
  // The message names the subcommand, not the word after the program: `+stable` is stepped over,
  // and so is `--config` together with its value `k=v`. With git, `-c` is itself the reason for
  // refusal, even though the `log` after it would be allowed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty command"},
      {"sh -c ls", "`sh` is not on the allowlist (cargo, rustc, rustfmt, git, python, python3, "
                   "pytest)"},
      {f.program("cargo") + " +stable publish mark " + marker, "cargo publish is not allowed"},
      {f.program("cargo") + " --config k=v install mark " + marker,
       "cargo install is not allowed"},
      {f.program("git") + " commit mark " + marker,
       "git commit is not allowed; read-only subcommands only (status, diff, log, show, "
       "ls-files, blame, rev-parse, branch)"},
      {f.program("git") + " -c x=y log mark " + marker,
       "git -c is not allowed: it changes git's configuration"},
  };
  for (const auto& [command, text] : cases) {
    const ToolOutput output = run(f.context, command);
    EXPECT_EQ(output, ToolOutput::error(text)) << command;
  }
  EXPECT_FALSE(stdfs::exists(marker));
}

// -------------------------------------------------------------------------
// Sandbox runs.

TEST(RunTool, StartsTheProgramAsTypedInTheWorkspaceRoot) {
  const Fixture f;
  // No shell: quotes group, operators are plain arguments.
  EXPECT_EQ(run(f.context, f.program("cargo") + " test --lib \"a b\" && cargo test"),
            ToolOutput::ok("exit 0\n\n" + f.root() +
                           "\n[test]\n[--lib]\n[a b]\n[&&]\n[cargo]\n[test]\n"));
  // The ".exe" word passes the allowlist as cargo and is what starts.
  EXPECT_EQ(run(f.context, f.program("cargo.exe") + " build"),
            ToolOutput::ok("exit 0\n\n" + f.root() + "\n[build]\n"));
  // git gets its safety options, and after a file-showing subcommand its own.
  EXPECT_EQ(run(f.context, f.program("git") + " diff HEAD -- src"),
            ToolOutput::ok("exit 0\n\n" + f.root() +
                           "\n[--no-pager]\n[-c]\n[core.hooksPath=/dev/null]\n[-c]\n"
                           "[core.fsmonitor=false]\n[-c]\n[safe.bareRepository=explicit]\n"
                           "[diff]\n[--no-ext-diff]\n[--no-textconv]\n[HEAD]\n[--]\n[src]\n"));
}

TEST(RunTool, ExitCodesStreamsAndTheDisplayCap) {
  const Fixture f;
  // A non-zero exit code makes the result an error. Stdout keeps its own newline and one more
  // joins the streams, so `out\n` and `err\n` become `out\n\nerr\n`.
  EXPECT_EQ(run(f.context, f.program("cargo") + " fail"),
            ToolOutput::error("exit 3\n\nout\n\nerr\n"));
  // Both streams hold only spaces, tabs and newlines here. Each counts as empty, and the
  // placeholder stands in for the pair.
  EXPECT_EQ(run(f.context, f.program("cargo") + " blank"),
            ToolOutput::ok("exit 0\n\n(no output)"));
  // The program writes 40000 bytes and 30000 are kept. The exit line and the notice come on top of
  // the cap and are not counted in it.
  EXPECT_EQ(run(f.context, f.program("cargo") + " big"),
            ToolOutput::ok("exit 0\n\n" + std::string(30000, 'x') +
                           "\n\n[output truncated at 30000 bytes]"));
}

TEST(RunTool, AProgramThatCannotStart) {
  const Fixture f;
  // The last part is still `cargo`, so the command passes the allowlist and the failure comes from
  // starting it, not from a refusal.
  const std::string missing = (f.bin.path() / "nowhere" / "cargo").string();
  ToolOutput output = run(f.context, missing + " build");
  EXPECT_TRUE(output.is_error);
  EXPECT_THAT(output.content, StartsWith("failed to run `" + missing + "`: "));
  EXPECT_THAT(output.content, HasSubstr("No such file or directory"));
  EXPECT_THAT(output.content, ::testing::Not(HasSubstr("spawning")));

  // `rustc` is on the allowlist and the fixture creates no such file. With read and write
  // permission but no execute bit, the file exists yet cannot be started, which is a different
  // failure from a missing path.
  const stdfs::path plain = f.bin.write("rustc", "not a program\n");
  stdfs::permissions(plain, stdfs::perms::owner_read | stdfs::perms::owner_write);
  output = run(f.context, plain.string() + " --version");
  EXPECT_TRUE(output.is_error);
  EXPECT_THAT(output.content, StartsWith("failed to run `" + plain.string() + "`: "));
}

// Calls the formatting function directly with made-up results, so states that are hard to stage
// with real processes, such as survivors or a missing exit code, can be checked exactly.
TEST(RunTool, SandboxResultTexts) {
  // The defaults describe a run that ended by itself and left nothing behind, so a case spells out
  // only what differs from that.
  const auto out = [](std::string stdout_text, std::string stderr_text,
                      std::optional<std::int32_t> code, bool timed_out = false,
                      std::string survivors = "") {
    SandboxOutput o;
    o.stdout = std::move(stdout_text);
    o.stderr = std::move(stderr_text);
    o.exit_code = code;
    o.timed_out = timed_out;
    o.survivors = std::move(survivors);
    return o;
  };
  // 29999 bytes, then a two-byte character across the cap.
  const std::string wide = std::string(29999, 'a') + "\u00E9" + "tail";
  struct Case {
    SandboxOutput output;
    ToolOutput result;
  };
  // A result is ok only with exit code 0, no timeout and no survivors; a missing code is shown as
  // -1. The timeout sentence replaces the exit line. The cap covers both streams and the newline
  // between them: 20000 + 1 + 9999 = 30000. A character is never split: with 29999 one-byte
  // letters and then a two-byte one, the cut falls back to 29999. Exactly 30000 bytes bring no
  // notice. Blank includes Unicode spaces such as U+3000 and U+00A0.
  const Case cases[] = {
      {out("ok\n", "", 0), ToolOutput::ok("exit 0\n\nok\n")},
      {out("", "warning\n", 0), ToolOutput::ok("exit 0\n\nwarning\n")},
      // Blank streams are left out; kept ones are taken whole, untrimmed.
      {out(" \n", "  err  \n", 2), ToolOutput::error("exit 2\n\n  err  \n")},
      {out("\n out", "\t\n", 0), ToolOutput::ok("exit 0\n\n\n out")},
      {out("a", "b", 1), ToolOutput::error("exit 1\n\na\nb")},
      {out("\u3000", "\u00A0\n", 0), ToolOutput::ok("exit 0\n\n(no output)")},
      {out("x", "", std::nullopt), ToolOutput::error("exit -1\n\nx")},
      {out("partial\n", "", 1, true),
       ToolOutput::error("`cargo` timed out after 300s; it and everything it started were "
                         "killed\n\npartial\n")},
      {out("", "", std::nullopt, true),
       ToolOutput::error("`cargo` timed out after 300s; it and everything it started were "
                         "killed\n\n(no output)")},
      // Processes that could not be ended are never passed over.
      {out("partial\n", "", 1, true, "4711 (python3)"),
       ToolOutput::error("`cargo` timed out after 300s; it was killed, but these processes it "
                         "started could not be ended: 4711 (python3)\n\npartial\n")},
      {out("ok\n", "", 0, false, "4711 (python3), 4712 (sh)"),
       ToolOutput::error("exit 0\n\nok\n\n\n[these processes it started could not be ended: "
                         "4711 (python3), 4712 (sh)]")},
      {out(wide, "", 0), ToolOutput::ok("exit 0\n\n" + std::string(29999, 'a') +
                                        "\n\n[output truncated at 30000 bytes]")},
      {out(std::string(30000, 'o'), "", 0), ToolOutput::ok("exit 0\n\n" + std::string(30000, 'o'))},
      {out(std::string(20000, 'o'), std::string(20000, 'e'), 0),
       ToolOutput::ok("exit 0\n\n" + std::string(20000, 'o') + "\n" + std::string(9999, 'e') +
                      "\n\n[output truncated at 30000 bytes]")},
  };
  for (const Case& c : cases) {
    // The limit is passed in and appears in the timeout texts as `300s`, so a change to
    // kRunTimeout changes the expected strings above.
    EXPECT_EQ(sandbox_run_result(c.output, "cargo", kRunTimeout), c.result)
        << c.output.stdout.substr(0, 40) << "|" << c.output.stderr.substr(0, 40);
  }
}

// -------------------------------------------------------------------------
// Python programs.

// The host start-up builds, with PY naming `interpreter`.
repo::Host python_host(const std::string& interpreter) {
  return {vireton::testing::env_of({{"PY", interpreter}}), sandboxed_interpreter_runner()};
}

TEST(RunTool, PythonProgramsStartTheDiscoveredInterpreter) {
  const Fixture f;
  // Answers the discovery probe with its own path; otherwise echoes.
  const stdfs::path interpreter = write_shell_script(f.bin, "interp", R"sh(
if [ "$1" = "-c" ] && [ "$2" = "import sys; print(sys.executable)" ]; then echo "$0"; exit 0; fi
for a in "$@"; do printf '[%s]\n' "$a"; done
)sh");
  // The fixture is const, so its context is copied and only the copy gets a Python host.
  ToolContext context = f.context;
  context.host = python_host(interpreter.string());
  // The words `python` and `python3` are replaced by the discovered interpreter, and `pytest` by
  // that interpreter with `-m pytest` in front of the typed arguments. A bare `python` passes no
  // arguments, so the script prints nothing. The fixture has no `python` file in its folder, so
  // the last case could not succeed by starting the typed path.
  const std::pair<std::string, std::string> cases[] = {
      {"python -x \"a b\"", "[-x]\n[a b]\n"},
      {"python3 -x", "[-x]\n"},
      {"pytest -x tests", "[-m]\n[pytest]\n[-x]\n[tests]\n"},
      {"pytest", "[-m]\n[pytest]\n"},
      {"python", "(no output)"},
      // A typed path to some python still means the discovered one.
      {f.program("python") + " -V", "[-V]\n"},
  };
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(run(context, command), ToolOutput::ok("exit 0\n\n" + text)) << command;
  }
}

TEST(RunTool, RealPythonThroughDiscovery) {
  // PY names Debian's interpreter, which the set-up installs, so discovery
  // asks it instead of going through PATH (where version-manager shims take
  // seconds to answer).
  const std::string real = "/usr/bin/python3";
  // Stops the test here when the interpreter is missing, rather than letting the later comparisons
  // fail with a less direct message.
  ASSERT_EQ(::access(real.c_str(), X_OK), 0) << "no " << real << ": run scripts/setup";
  const TempDir ws;
  // The command names the script without a folder, so it is found only because the program starts
  // in the workspace root.
  ws.write("calc.py", "print(6 * 7)\n");
  ToolContext context(ws.path());
  context.host = python_host(real);
  EXPECT_EQ(run(context, "python calc.py"), ToolOutput::ok("exit 0\n\n42\n"));
  // A silent failure keeps its own exit code and still gets the placeholder text.
  EXPECT_EQ(run(context, "python3 -c \"import sys; sys.exit(4)\""),
            ToolOutput::error("exit 4\n\n(no output)"));
}

TEST(RunTool, AConfinedContextKeepsCommandsToItsFolders) {
  const std::string real = "/usr/bin/python3";
  ASSERT_EQ(::access(real.c_str(), X_OK), 0) << "no " << real << ": run scripts/setup";
  const TempDir ws;
  const TempDir scratch;
  const TempDir outside;
  ToolContext context(ws.path());
  context.host = python_host(real);
  // A value below 1 means the kernel offers no Landlock. The write outside then goes through, so
  // the expectations below depend on this number.
  const int abi = landlock::abi_version();
  // The workspace and the scratch folder may be written to; `outside` is left out on purpose, to
  // be the target of the refused write.
  context.confinement = confine_writes({.folders = {ws.path(), scratch.path()}, .files = {}},
                                       scratch_environment(scratch.path()), abi);
  // The script catches the refusal and prints a word for it, so it exits with 0 whether or not the
  // outside write succeeds. The test can then tell the two apart by the file and the text.
  ws.write("write.py", "import os, sys, tempfile\n"
                       "open('inside.txt', 'w').write('in')\n"
                       "print(tempfile.gettempdir())\n"
                       "try:\n"
                       "    open(sys.argv[1], 'w').write('out')\n"
                       "except PermissionError:\n"
                       "    print('refused')\n");
  const stdfs::path target = outside.path() / "out.txt";
  const ToolOutput output = run(context, "python3 write.py " + target.string());
  EXPECT_FALSE(output.is_error) << output.content;
  // Python's temporary folder comes from the environment, so this shows that the scratch
  // environment reached the program.
  EXPECT_THAT(output.content, HasSubstr((scratch.path() / "tmp").string() + "\n"));
  EXPECT_EQ(ws.read("inside.txt"), "in");
  // The file must exist exactly when Landlock is absent, so one line covers both kinds of kernel.
  EXPECT_EQ(stdfs::exists(target), abi < 1) << output.content;
  if (abi >= 1) {
    EXPECT_THAT(output.content, HasSubstr("refused"));
  }
  // Bytecode goes to the scratch folder, not beside the sources.
  EXPECT_FALSE(stdfs::exists(ws.path() / "__pycache__"));

  // Without it, the same command may write anywhere the user may.
  context.confinement = nullptr;
  // The exact match also shows that `refused` is no longer printed and that the temporary folder
  // is the ordinary one again.
  EXPECT_EQ(run(context, "python3 write.py " + target.string()),
            ToolOutput::ok("exit 0\n\n" + stdfs::temp_directory_path().string() + "\n"));
  EXPECT_EQ(outside.read("out.txt"), "out");
}

// -------------------------------------------------------------------------
// Real git and cargo.

process::Outcome plain_git(const stdfs::path& cwd, std::vector<std::string> args) {
  // Runs git directly, without the tool's checks or safety options. It serves both to set up
  // repositories and as the comparison for what the tool holds back.
  process::Command command;
  command.program = "git";
  // Global options must come before the subcommand, so the caller's arguments are appended after
  // these. A commit needs a name and an email, and the fixed branch name is what the tests expect
  // in `On branch main`.
  command.args = {"-c", "user.name=Test", "-c", "user.email=test@example.com",
                  "-c", "init.defaultBranch=main"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = cwd;
  command.env = process::current_environment();
  command.timeout = 30s;
  return process::run(command);
}

// ASSERT_EQ returns from the function it stands in, so it needs a void function, and it ends only
// this helper: the calling test records the failure and carries on.
void must_git(const stdfs::path& cwd, std::vector<std::string> args) {
  const process::Outcome outcome = plain_git(cwd, args);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
}

// An Error thrown while running the probe and a non-zero exit both count as git being unavailable.
bool git_available() {
  process::Command probe;
  probe.program = "git";
  probe.args = {"--version"};
  probe.env = process::current_environment();
  try {
    return process::run(probe).exit_code == 0;
  } catch (const Error&) {
    return false;
  }
}

TEST(RunTool, RealGitReadsTheRepository) {
  ASSERT_TRUE(git_available()) << "git is not installed: run scripts/setup";
  const TempDir ws;
  ws.write("src/lib.rs", "pub fn f() {}\n");
  must_git(ws.path(), {"init", "-q"});
  must_git(ws.path(), {"add", "-A"});
  must_git(ws.path(), {"commit", "-qm", "first commit"});
  // Written after the commit, so the working tree differs from it. One line is replaced, which git
  // counts as one added and one removed: the `2 +-` in the stat below.
  ws.write("src/lib.rs", "pub fn f() { }\n");
  const ToolContext context(ws.path());

  ToolOutput output = run(context, "git status");
  EXPECT_FALSE(output.is_error) << output.content;
  EXPECT_THAT(output.content, StartsWith("exit 0\n\nOn branch main\n"));
  EXPECT_THAT(output.content, HasSubstr("modified:   src/lib.rs"));

  output = run(context, "git log --oneline");
  EXPECT_THAT(output.content, HasSubstr("first commit"));
  output = run(context, "git diff --stat");
  EXPECT_THAT(output.content, HasSubstr("src/lib.rs | 2 +-"));
  EXPECT_EQ(run(context, "git branch --list"), ToolOutput::ok("exit 0\n\n* main\n"));

  // A refused branch form creates nothing.
  EXPECT_TRUE(run(context, "git branch -v topic").is_error);
  EXPECT_FALSE(stdfs::exists(ws.path() / ".git/refs/heads/topic"));
  EXPECT_EQ(run(context, "git branch"), ToolOutput::ok("exit 0\n\n* main\n"));
}

TEST(RunTool, GitRunsNoHookMonitorExternalDiffOrTextconv) {
  ASSERT_TRUE(git_available()) << "git is not installed: run scripts/setup";
  const TempDir ws;
  const TempDir marks;
  const TempDir scripts;
  // Each program the repository configures leaves a mark when it runs.
  std::map<std::string, stdfs::path> programs;
  for (const char* kind : {"fsmonitor", "hook", "extdiff", "textconv"}) {
    const std::string mark = (marks.path() / kind).string();
    // Git shows a text converter's output in place of the file, so that script has to print the
    // file's content. The others only need to succeed.
    const std::string tail = std::string(kind) == "textconv" ? "cat \"$1\"\n" : "exit 0\n";
    programs[kind] = write_shell_script(scripts, kind, "echo ran >> '" + mark + "'\n" + tail);
  }
  ws.write("notes.tc", "one\n");
  ws.write("src/lib.rs", "pub fn f() {}\n");
  // Ties `.tc` files to the driver named `tc`; without this line the `diff.tc.textconv` setting
  // would apply to no file.
  ws.write(".gitattributes", "*.tc diff=tc\n");
  must_git(ws.path(), {"init", "-q"});
  must_git(ws.path(), {"add", "-A"});
  must_git(ws.path(), {"commit", "-qm", "first"});
  // These settings come after the commit, so the set-up's own `add` and `commit` do not start the
  // programs they name.
  must_git(ws.path(), {"config", "core.fsmonitor", programs["fsmonitor"].string()});
  must_git(ws.path(), {"config", "diff.external", programs["extdiff"].string()});
  must_git(ws.path(), {"config", "diff.tc.textconv", programs["textconv"].string()});
  // The copy keeps the execute bit, and git skips a hook that lacks it. This hook runs when git
  // writes the index, which even a reading command such as `status` may do to refresh it.
  stdfs::copy_file(programs["hook"], ws.path() / ".git/hooks/post-index-change");
  // Leaves an uncommitted change in a `.tc` file, so the diff commands have something to hand to
  // the configured programs.
  ws.write("notes.tc", "one\ntwo\n");

  // By default `diff` uses the external program, while `log -p`, `show` and `blame` use the text
  // converter. No single command would therefore set off all four.
  const std::vector<std::string> commands[] = {
      {"status"}, {"diff"},     {"log", "-p"},         {"show"},
      {"blame", "notes.tc"},    {"ls-files", "-m"},    {"diff", "HEAD", "--", "notes.tc"}};
  // Returns the marks left since the last call and clears them, so each command is judged by its
  // own. The folder is removed whole and must be made again, or the scripts could not write their
  // next mark.
  const auto marked = [&] {
    std::set<std::string> kinds;
    for (const auto& entry : stdfs::directory_iterator(marks.path())) {
      kinds.insert(entry.path().filename().string());
    }
    stdfs::remove_all(marks.path());
    stdfs::create_directory(marks.path());
    return kinds;
  };

  // Plain git runs every one of them here, so the fixture is real.
  std::set<std::string> plain;
  for (const auto& args : commands) {
    // The outcome is ignored because only the marks matter here.
    plain_git(ws.path(), args);
    plain.merge(marked());
  }
  EXPECT_EQ(plain, (std::set<std::string>{"extdiff", "fsmonitor", "hook", "textconv"}));

  const ToolContext context(ws.path());
  for (const auto& args : commands) {
    std::string command = "git";
    // Joining with spaces gives back the same words only because no argument here contains a space
    // or a quote.
    for (const auto& arg : args) command += " " + arg;
    const ToolOutput output = run(context, command);
    EXPECT_FALSE(output.is_error) << command << "\n" << output.content;
    EXPECT_EQ(marked(), std::set<std::string>{}) << command;
  }
  // Without textconv the patch shows the committed text itself.
  EXPECT_THAT(run(context, "git diff").content, HasSubstr("+two\n"));
}

TEST(RunTool, GitIgnoresABareRepositoryTheWorkspaceFakes) {
  ASSERT_TRUE(git_available()) << "git is not installed: run scripts/setup";
  const TempDir ws;
  // Git takes a folder for a repository when it finds `HEAD`, `objects` and `refs` in it. These
  // few entries are enough to make the workspace root itself look like a bare one.
  ws.write("HEAD", "ref: refs/heads/main\n");
  ws.write("config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n");
  stdfs::create_directories(ws.path() / "objects");
  stdfs::create_directories(ws.path() / "refs/heads");
  const process::Outcome plain = plain_git(ws.path(), {"rev-parse", "--is-bare-repository"});
  ASSERT_EQ(plain.out, "true\n") << "plain git should take the folder for a bare repository";

  // With `safe.bareRepository=explicit`, git refuses a bare repository it merely came across and
  // names the setting in its message. The configuration planted in the workspace is then not used.
  const ToolOutput output = run(ToolContext(ws.path()), "git rev-parse --is-bare-repository");
  EXPECT_TRUE(output.is_error);
  EXPECT_THAT(output.content, HasSubstr("safe.bareRepository"));
}

TEST(RunTool, RealCargoVersion) {
  const std::optional<stdfs::path> folder = vireton::testing::cargo_folder();
  ASSERT_TRUE(folder.has_value()) << vireton::testing::kNoCargo;
  const TempDir ws;
  // The quotes keep the path a single word even if a folder in it has a space.
  const ToolOutput output =
      run(ToolContext(ws.path()), "\"" + (*folder / "cargo").string() + "\" --version");
  EXPECT_FALSE(output.is_error) << output.content;
  EXPECT_THAT(output.content, StartsWith("exit 0\n\ncargo 1."));
}

// -------------------------------------------------------------------------
// The editor's terminal.

// Records what the tool handed the editor's terminal.
class RecordingEditor : public FakeClientIo {
 public:
  using FakeClientIo::FakeClientIo;
  // Notes the call before passing it on, so it is on record even if the base class throws. The
  // inner block releases the lock first, so the mutex is not held while the base class runs.
  ClientRun terminal_run(const stdfs::path& cwd, const std::vector<std::string>& words,
                         std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mu_);
      cwd_ = cwd;
      words_ = words;
      timeout_ = timeout;
    }
    return FakeClientIo::terminal_run(cwd, words, timeout);
  }
  // Like the other getters, returns a copy made under the lock, so a caller never holds a
  // reference to data a later call may change.
  std::vector<std::string> words() const {
    std::lock_guard lock(mu_);
    return words_;
  }
  stdfs::path cwd() const {
    std::lock_guard lock(mu_);
    return cwd_;
  }
  std::chrono::milliseconds timeout() const {
    std::lock_guard lock(mu_);
    return timeout_;
  }

 private:
  // Mutable because the const getters lock it too.
  mutable std::mutex mu_;
  stdfs::path cwd_;
  std::vector<std::string> words_;
  std::chrono::milliseconds timeout_{};
};

// The values are matched by position, so their order must follow the fields of Capabilities.
constexpr FakeClientIo::Capabilities kWithTerminal{true, true, true, false};

TEST(RunTool, AnEditorTerminalRunsTheCommandFirst) {
  Fixture f;
  const auto editor = std::make_shared<RecordingEditor>(kWithTerminal);
  f.context.set_client(editor);

  // The fake's answer decides the result: code 3 makes it an error, and the text follows the exit
  // line unchanged.
  editor->set_terminal_result(TerminalRun{3, "boom"});
  EXPECT_EQ(run(f.context, "cargo test"), ToolOutput::error("exit 3\n\nboom"));
  EXPECT_EQ(editor->words(), (std::vector<std::string>{"cargo", "test"}));
  EXPECT_EQ(editor->cwd(), f.context.root);
  // The editor is given the same 300 seconds that the sandbox texts report.
  EXPECT_EQ(editor->timeout(), 300s);

  // No interpreter substitution and no "(no output)" in the editor.
  editor->set_terminal_result(TerminalRun{0, ""});
  EXPECT_EQ(run(f.context, "python -V"), ToolOutput::ok("exit 0\n\n"));
  EXPECT_EQ(editor->words(), (std::vector<std::string>{"python", "-V"}));

  // git goes with its safety options there too.
  EXPECT_EQ(run(f.context, "git blame x"), ToolOutput::ok("exit 0\n\n"));
  // `blame` gets `--no-textconv` alone, while `diff` in the sandbox also gets `--no-ext-diff`. The
  // word `git` stays first and the global options sit before the subcommand.
  EXPECT_EQ(editor->words(),
            (std::vector<std::string>{"git", "--no-pager", "-c", "core.hooksPath=/dev/null", "-c",
                                      "core.fsmonitor=false", "-c",
                                      "safe.bareRepository=explicit", "blame", "--no-textconv",
                                      "x"}));

  // Shows that the 30000-byte cap also holds for text an editor returns: 10000 of the 40000 bytes
  // are dropped.
  editor->set_terminal_result(TerminalRun{-1, std::string(40000, 'y')});
  EXPECT_EQ(run(f.context, "cargo build"),
            ToolOutput::error("exit -1\n\n" + std::string(30000, 'y') +
                              "\n\n[output truncated at 30000 bytes]"));

  // Refused commands never reach the editor.
  const std::size_t asked = editor->requests().size();
  EXPECT_TRUE(run(f.context, "cargo publish").is_error);
  EXPECT_EQ(editor->requests().size(), asked);
}

TEST(RunTool, TheSandboxRunsOnlyWhenTheEditorNeverTookTheCommandOn) {
  const Fixture plain;
  const std::string command = plain.program("cargo") + " check";
  // A run without any editor sets the standard; every fallback below must produce this same
  // output.
  const ToolOutput expected = run(plain.context, command);
  ASSERT_EQ(expected, ToolOutput::ok("exit 0\n\n" + plain.root() + "\n[check]\n"));

  // Three ways of not getting an editor's terminal: none is offered, the link is already down, or
  // the request is made and answered as unavailable. Only the third reaches the editor at all.
  const auto no_terminal = std::make_shared<FakeClientIo>();
  const auto disconnected = std::make_shared<FakeClientIo>(kWithTerminal);
  disconnected->set_disconnected(true);
  const auto gone_midway = std::make_shared<FakeClientIo>(kWithTerminal);
  gone_midway->set_terminal_answer(ClientRun::unavailable());

  for (const auto& editor : {no_terminal, disconnected, gone_midway}) {
    // A fresh copy for each editor, because the shared fixture is const and must stay without a
    // client.
    ToolContext context = plain.context;
    context.set_client(editor);
    EXPECT_EQ(run(context, command), expected);
  }
  // Exactly one request was recorded, so the editor was asked once before the sandbox took over,
  // and not again.
  EXPECT_EQ(gone_midway->requests(),
            std::vector<std::string>{"terminal " + plain.program("cargo")});
}

// Once the editor took a command on it may have run: the tool reports the
// failure, with whatever output the editor gave, and never runs it again.
TEST(RunTool, ACommandTheEditorFailedIsNotRunAgain) {
  const Fixture f;
  // Were the sandbox to run it, the stand-in would print "[check]".
  const std::string command = f.program("cargo") + " check";
  // The start shared by all expected texts: it names the program as typed and says where it
  // failed, in place of an exit line.
  const std::string word = "`" + f.program("cargo") + "` in the editor's terminal: ";
  struct Case {
    const char* name;
    std::function<void(FakeClientIo&)> setup;
    std::string content;
  };
  // Output received before the failure follows after a blank line and is capped as usual. With
  // none, the text ends at the reason, without a blank line or placeholder. An exception from the
  // editor link also becomes an ordinary error result, so it does not escape the tool.
  const Case cases[] = {
      {"timed out",
       [](FakeClientIo& e) {
         e.set_terminal_answer(
             ClientRun::failed("timed out after 300s and was killed", "partial\n"));
       },
       word + "timed out after 300s and was killed\n\npartial\n"},
      {"long output is capped",
       [](FakeClientIo& e) {
         e.set_terminal_answer(ClientRun::failed("cancelled", std::string(40000, 'z')));
       },
       word + "cancelled\n\n" + std::string(30000, 'z') + "\n\n[output truncated at 30000 bytes]"},
      {"refused, without output",
       [](FakeClientIo& e) { e.set_terminal_answer(ClientRun::failed("no terminals here")); },
       word + "no terminals here"},
      {"cancelled before sending", [](FakeClientIo& e) { e.set_cancelled(true); },
       word + "the turn was cancelled"},
      {"broken link", [](FakeClientIo& e) { e.set_throws(true); },
       word + "the editor link failed: editor link broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so a cancelled or throwing setting does not carry over to the
    // next.
    auto editor = std::make_shared<FakeClientIo>(kWithTerminal);
    c.setup(*editor);
    ToolContext context = f.context;
    context.set_client(editor);
    EXPECT_EQ(run(context, command), ToolOutput::error(c.content));
  }
}

}  // namespace
}  // namespace vireton::tools
