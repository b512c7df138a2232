// `vireton repl` run as a user runs it: slash commands and banners byte for
// byte on piped input, and turns driven line by line against the Anthropic
// stand-in (plan, result, review, apply, failures, the end of input, a
// SIGTERM or SIGHUP).

#include <signal.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/geometry_project.h"
#include "support/toolchains.h"
#include "repl_session.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"

namespace vireton::serve {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vireton::serve::testing;

// Ends after its second line. The blank line before the first prompt is not part of it, so
// expectations add "\n" themselves, after this text or, in a dry run, after kDryRunLine.
constexpr const char* kBanner =
    "Vireton interactive session. /help for commands, /quit to leave.\n"
    "Type while it is working to steer it without stopping it.\n";
// Comes straight after kBanner in a --dry-run session, before the blank line. The dash is the
// single character U+2014, so an ASCII hyphen in the program's text would fail the comparison.
constexpr const char* kDryRunLine = "DRY RUN \u2014 nothing will be written until you /apply.\n";
// Compared whole with the output, column spacing included, so a command added to or reworded in
// the program's help must be changed here too.
constexpr const char* kHelp =
    "Commands:\n"
    "  /help              show this\n"
    "  /diff              show staged changes (dry-run only)\n"
    "  /apply             write staged changes to disk\n"
    "  /discard           throw staged changes away\n"
    "  /verify            run the verification ladder now\n"
    "  /index [name]      symbol counts, or look one up\n"
    "  /plan <task>       plan without executing\n"
    "  /reset             clear the conversation, keep the workspace\n"
    "  /steps <n>         change the step ceiling\n"
    "  /quit              leave\n"
    "\n"
    "Anything else is sent to the agent as an instruction.\n";

// What one finished run left behind. A status of -1 means the run gave no exit code, so a check
// for 0 or 1 cannot pass by accident.
struct Piped {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the session with all its input handed over up front and waits for it to end. It suits input
// that need not react to output; tests that must answer a question or act in the middle of a turn
// use ReplDriver instead.
Piped piped(const CalcRepo& repo, const FakeHttpServer& server, std::vector<std::string> extra,
            std::string input) {
  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = repl_args(repo, std::move(extra));
  command.env = repl_env(repo, server);
  command.stdin_data = std::move(input);
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void. A run that timed out still returns whatever output was caught.
  EXPECT_FALSE(outcome.timed_out) << "vireton repl did not finish within 120 s";
  return Piped{outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

// Returns the first trace file the directory listing gives, and listing order is unspecified, so
// it is meant for a repo that saw a single session. No trace file gives an empty string, which
// then fails the caller's substring check; a missing .vireton folder makes the iterator throw.
std::string trace_of(const CalcRepo& repo) {
  for (const auto& entry : std::filesystem::directory_iterator(repo.dir.path() / ".vireton")) {
    if (entry.path().filename().string().starts_with("trace-")) {
      return fs::read_whole_file(entry.path(), 64 << 20);
    }
  }
  return {};
}

TEST(ReplSession, SlashCommandsAnswerByteForByteOnPipedInput) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  // The order of lines matters, since /steps carries state from one line to the next. The last
  // /help stands after /q: if the session read on past /q, a third help text would appear at the
  // end of the output.
  const std::string input =
      "/help\n"
      "/h anything\n"
      "/steps +12\n"
      "/steps 0\n"
      "/steps -3\n"
      "/steps 1.5\n"
      "/steps +\n"
      "/steps\n"
      "/steps 4\n"
      "/steps 30\n"
      "/index\n"
      "/index add\n"
      "/index nothere\n"
      "   \n"
      "\xEF\xBB\xBF \n"
      "/\n"
      "/Help\n"
      "/QUIT now\n"
      "/bogus with an argument\n"
      "/diff\n"
      "/apply\n"
      "/plan   \n"
      "/discard\n"
      "/reset\n"
      "/q\n"
      "/help\n";
  const Piped run = piped(repo, server, {}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string prompt = "vireton> ";
  // Input is not echoed on a pipe, so each answer follows its prompt directly. The blank line and
  // the line of a byte order mark and a space add neither text nor a second prompt. The pressure
  // point only goes down here: a ceiling of 12 shows 6, 4 pulls it to 4, and 30 leaves it at 4.
  // The five refused /steps lines change nothing. Command names are case-sensitive, and an unknown
  // one is quoted without its arguments.
  const std::string expected =
      std::string(kBanner) + "\n" + prompt + kHelp + prompt + kHelp + prompt +
      "Step ceiling is now 12 (pressure begins at 6).\n" + prompt +
      "Usage: /steps <positive integer>\n" + prompt + "Usage: /steps <positive integer>\n" +
      prompt + "Usage: /steps <positive integer>\n" + prompt +
      "Usage: /steps <positive integer>\n" + prompt + "Usage: /steps <positive integer>\n" +
      prompt + "Step ceiling is now 4 (pressure begins at 4).\n" + prompt +
      "Step ceiling is now 30 (pressure begins at 4).\n" + prompt +
      "2 symbols across 2 files\n" + prompt + "calc.py:1: def add(a, b)\n" + prompt +
      "`nothere` is not declared in this workspace.\n" + prompt +
      "Unknown command `/`. /help for the list.\n" + prompt +
      "Unknown command `/Help`. /help for the list.\n" + prompt +
      "Unknown command `/QUIT`. /help for the list.\n" + prompt +
      "Unknown command `/bogus`. /help for the list.\n" + prompt +
      "Not a dry run \u2014 changes are already on disk. Use `git diff`.\n" + prompt +
      "Not a dry run \u2014 changes were already written.\n" + prompt + "Usage: /plan <task>\n" +
      prompt + "Staged changes discarded.\n" + prompt + "Conversation cleared.\n" + prompt;
  EXPECT_EQ(run.out, expected);
  // Nothing reached the engine, and the session was traced as interactive.
  EXPECT_TRUE(server.requests().empty());
  // The x in the raw string's delimiter is needed: the text itself contains )" after
  // "interactive", which would end a plain R"( literal early.
  EXPECT_THAT(trace_of(repo), HasSubstr(R"x("event":"task_started","task":"(interactive)")x"));
}

// /plan prints the steps without the "Plan:" heading a turn gives them, and stages nothing, so
// /apply has nothing to write. When input ends without /quit, the session finishes the open prompt
// line with a newline and still exits with 0.
TEST(ReplSession, DryRunBannerAndEndOfInputWithoutQuit) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  const Piped run = piped(repo, server, {"--dry-run"}, "/plan make add add\n/apply\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) + kDryRunLine + "\nvireton> " +
                         "1. Fix add in calc.py\n2. Run the tests\n" + "vireton> " +
                         "Nothing staged.\n" + "vireton> \n");
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
}

// One dry-run turn that stages the fix, then what is typed after it.
TEST(ReplSession, ReviewsAppliesOrWarnsAboutStagedEdits) {
  struct Case {
    const char* name;
    // Sent in one piece after the turn. An empty string means the input simply ends there.
    const char* after;
    // What standard output ends with after the turn's result.
    std::string tail;
    // The content of calc.py on disk once the session is over: fixed only where /apply ran.
    std::string_view calc;
  };
  // The two "left staged" tails differ by one newline. The end of input closes the prompt line
  // with its own "\n" before the warning, which begins with another; after /quit only the
  // warning's own newline is there. In the applied case /verify still reports syntax only, even
  // though the change has been written by then.
  const Case cases[] = {
      {"applied",
       "/diff\n/apply\n/verify\n",
       "vireton> " "1 file(s) changed, +1 -1\n\n  calc.py  +1 -1\n\n"
       "--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def add(a, b):\n-    return a - b\n"
       "+    return a + b\n\n\n"
       "vireton> Wrote 1 file(s):\n  calc.py\n\nRun /verify \u2014 the ladder could only check "
       "syntax while unwritten.\n"
       "vireton> [PASS] tier 0 \u2014 syntax\nsyntax only \u2014 the compiler, linter and tests "
       "cannot see unwritten changes\n"
       "vireton> \n",
       kCalcFixed},
      {"left staged at the end of input", "",
       "vireton> \n\nWarning: 1 staged change(s) were never applied.\n", kCalcBuggy},
      {"left staged at /quit", "/quit\n",
       "vireton> \nWarning: 1 staged change(s) were never applied.\n", kCalcBuggy},
      {"discarded", "/discard\n/diff\n",
       "vireton> Staged changes discarded.\nvireton> No changes proposed.\nvireton> \n",
       kCalcBuggy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalcRepo repo;
    FakeHttpServer server;
    server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
    ReplDriver repl(repl_args(repo, {"--dry-run"}), repl_env(repo, server));
    // A failed ASSERT leaves the whole test, not just this case, so the cases after it do not run.
    // SCOPED_TRACE puts the case's name in the message.
    ASSERT_TRUE(repl.wait_for("vireton> ")) << "no prompt: " << repl.err();
    ASSERT_TRUE(repl.turn("make add add\n")) << "the turn never ended: " << repl.out()
                                              << repl.err();
    // The turn ends with a fresh prompt already printed, and nothing more comes until the next
    // line is sent. Stepping back over its 9 characters makes the tail begin with that prompt, as
    // the expected tails do.
    const std::size_t turn_end = repl.out().size() - std::string("vireton> ").size();
    repl.send(c.after);
    // Ends the input and waits for the exit status; the case with an empty `after` relies on this
    // to reach the end of input.
    ASSERT_EQ(repl.finish(), 0) << repl.err();
    const std::string out = repl.out();
    EXPECT_THAT(out, HasSubstr("vireton> Plan:\n1. Fix add in calc.py\n2. Run the tests\n\n"
                               "\n  edit_file calc.py\n  allow? [y/N] "));
    EXPECT_THAT(out, HasSubstr("\n1 file(s) touched:\n  calc.py\n\n/diff to review, /apply to "
                               "write, /discard to throw away.\n"));
    // The number of steps is matched by a pattern, so these cases do not pin how many steps the
    // scripted agent takes.
    EXPECT_THAT(out, ContainsRegex("\\[done in [0-9]+ step\\(s\\)\\]\n\nvireton> "));
    EXPECT_EQ(out.substr(turn_end), c.tail);
    EXPECT_EQ(repo.dir.read("calc.py"), c.calc);
  }
}

// Piped input ends before the turn asks to edit: nothing can answer, so
// the edit is refused at once, the turn ends and so does the session.
TEST(ReplSession, ApprovalsAskedAfterTheEndOfInputAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* input;
  };
  // A ceiling of 3 steps bounds the turn, however the scripted agent goes on after its edit is
  // refused. In the second case the task is an argument and standard input is empty from the
  // start, so the question comes up with no input at all behind it.
  const Case cases[] = {
      {"a piped instruction", {"--max-steps", "3"}, "make add add\n"},
      {"the initial task", {"--max-steps", "3", "make add add"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalcRepo repo;
    FakeHttpServer server;
    server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
    const Piped run = piped(repo, server, c.extra, c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\n  edit_file calc.py\n  allow? [y/N] "));
    // The prompt followed by a bare newline shows that the session came back from the refused
    // turn, prompted once more and only then met the end of input.
    EXPECT_THAT(run.out, EndsWith("vireton> \n"));
    EXPECT_EQ(repo.dir.read("calc.py"), kCalcBuggy);
    // Which request carries the refusal depends on how the turn goes, so the bodies of all
    // requests are searched. The phrase has no characters that JSON escapes, so it can be looked
    // for in the raw body.
    bool told = false;
    for (const RecordedRequest& r : server.requests()) {
      told = told || r.body.find("edit_file was not permitted") != std::string::npos;
    }
    EXPECT_TRUE(told) << "the model was not told its edit was refused";
  }
}

TEST(ReplSession, KeepsTheConversationUntilReset) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  ReplDriver repl(repl_args(repo, {"make add add"}), repl_env(repo, server));
  // The initial task is planned and run before the first prompt.
  ASSERT_TRUE(repl.finish_turn(0)) << repl.out() << repl.err();
  EXPECT_THAT(repl.out(), HasSubstr("\n\nPlan:\n1. Fix add in calc.py\n"));
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);

  // A follow-up continues the conversation without a new plan.
  std::size_t mark = repl.out().size();
  ASSERT_TRUE(repl.turn("now say so\n")) << repl.out() << repl.err();
  EXPECT_THAT(repl.out().substr(mark), Not(HasSubstr("Plan:")));

  // After /reset the next line is planned afresh.
  mark = repl.out().size();
  // All three lines go out together and are read one after another, so /reset has been carried out
  // before the instruction is planned. "Plan:" then stands right behind the prompt, because the
  // typed line is not echoed.
  ASSERT_TRUE(repl.turn("/steps 3\n/reset\nmake add add\n")) << repl.out() << repl.err();
  EXPECT_THAT(repl.out().substr(mark), HasSubstr("Conversation cleared.\nvireton> Plan:\n"));
  EXPECT_EQ(repl.finish(), 0) << repl.err();
}

TEST(ReplSession, AFailedApplyKeepsTheStagedEditsAndTheSession) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  ReplDriver repl(repl_args(repo, {"--dry-run"}), repl_env(repo, server));
  ASSERT_TRUE(repl.wait_for("vireton> ")) << repl.err();
  ASSERT_TRUE(repl.turn("make add add\n")) << repl.out() << repl.err();

  // A folder where the file was: the write cannot happen.
  const std::filesystem::path calc = repo.dir.path() / "calc.py";
  // In a dry run the fix exists only as a staged change, so taking the file away from disk does
  // not touch it.
  std::filesystem::remove(calc);
  std::filesystem::create_directory(calc);
  // Prompts from before are still in the output. Without the mark the wait would match one of them
  // and return before /apply had been handled.
  std::size_t mark = repl.out().size();
  repl.send("/apply\n");
  ASSERT_TRUE(repl.wait_for("vireton> ", mark)) << "the session ended: " << repl.err();
  // Standard error is a separate pipe from standard output, so seeing the prompt does not mean the
  // error text has been read yet. It needs its own wait.
  ASSERT_TRUE(repl.wait_for_err("/apply failed: ")) << repl.err();
  EXPECT_THAT(repl.err(), ContainsRegex("\n/apply failed: [^\n]+\n\n"));

  // The staged edit is still there and is written once the way is clear.
  std::filesystem::remove(calc);
  // Puts back the content the edit was staged against before the second /apply.
  repo.dir.write("calc.py", kCalcBuggy);
  mark = repl.out().size();
  repl.send("/apply\n");
  ASSERT_TRUE(repl.wait_for("Wrote 1 file(s):\n  calc.py\n", mark)) << repl.out() << repl.err();
  EXPECT_EQ(repl.finish(), 0) << repl.err();
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  // The warning is printed at the end of a session that still holds staged changes, so its absence
  // shows that the successful /apply emptied them. It can be checked only after finish().
  EXPECT_THAT(repl.out(), Not(HasSubstr("Warning:")));
}

TEST(ReplSession, ModelTextCannotRepaintTheTerminalBeforeAQuestion) {
  CalcRepo repo;
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    return anthropic_reply(
        r,
        [](int done, bool) {
          // ESC[8m hides the text that follows on an ANSI terminal, and a bare carriage return
          // lets later text overwrite the line. The plan step below carries ESC[2J, which clears
          // the screen. In these literals the hex escape ends at "[", as that is not a hex digit.
          return done == 0 ? calc_edit_to("return a + b")
                           : Turn{"add now adds\x1b[8m\nsecond line\r", {}};
        },
        {"Fix add\x1b[2J", "Run the tests"});
  });
  ReplDriver repl(repl_args(repo, {}), repl_env(repo, server));
  ASSERT_TRUE(repl.wait_for("vireton> ")) << repl.err();
  ASSERT_TRUE(repl.turn("make add add\n")) << repl.out() << repl.err();
  // A turn and /plan both print plan steps, with and without the heading, so the same step is sent
  // through both.
  repl.send("/plan make add add\n");
  EXPECT_EQ(repl.finish(), 0) << repl.err();
  const std::string out = repl.out();
  // The whole output is searched, so this also holds the program to printing no escape sequences
  // of its own, such as colours, when its output is a pipe.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_THAT(out, HasSubstr("Plan:\n1. Fix add\\u{1b}[2J\n2. Run the tests\n\n"));
  EXPECT_THAT(out, HasSubstr("vireton> 1. Fix add\\u{1b}[2J\n2. Run the tests\n"));
  EXPECT_THAT(out, HasSubstr("\\u{1b}[8m\nsecond line\\r"));
}

TEST(ReplSession, AFailedTurnIsReportedAndTheSessionGoesOnUnlessItIsTheInitialTask) {
  // The engine refuses every agent turn; planning still answers.
  auto refusing = [](const RecordedRequest& r) {
    // A planning request is recognised by the tool name in its raw body. It must be answered, or
    // the failure would come from planning and not from the agent's turn.
    if (r.body.find("submit_plan") != std::string::npos) return anthropic_reply(r, kCalcFixer);
    return FakeReply{.status = 401,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"type":"error","error":{"type":"authentication_error",)"
                             R"("message":"bad key"}})"};
  };
  {
    SCOPED_TRACE("a typed line");
    CalcRepo repo;
    FakeHttpServer server;
    server.set_handler(refusing);
    ReplDriver repl(repl_args(repo, {}), repl_env(repo, server));
    ASSERT_TRUE(repl.wait_for("vireton> ")) << repl.err();
    // Marks the end of the first prompt, so that the wait below is met only by a prompt printed
    // after the failed turn.
    const std::size_t mark = repl.out().size();
    repl.send("make add add\n");
    ASSERT_TRUE(repl.wait_for("vireton> ", mark)) << "no prompt after the failed turn: " << repl.err();
    repl.send("/steps 5\n");
    EXPECT_EQ(repl.finish(), 0) << repl.err();
    EXPECT_THAT(repl.err(), ContainsRegex("\nEngine error: [^\n]*401[^\n]*\n\n"));
    // The answer to /steps shows the session still takes commands. The ceiling of 5 lies below the
    // pressure point of 6 seen with a ceiling of 12, so the point comes down to 5.
    EXPECT_THAT(repl.out(), EndsWith("Step ceiling is now 5 (pressure begins at 5).\nvireton> \n"));
  }
  {
    SCOPED_TRACE("the initial task after it staged an edit");
    CalcRepo repo;
    FakeHttpServer server;
    // Answers normally until a request carries a tool result, then refuses. The edit is therefore
    // proposed and staged before the failure, which leaves something for the warning to report.
    // `refusing` is captured by value, so the handler keeps its own copy.
    server.set_handler([refusing](const RecordedRequest& r) {
      // With these arguments a body that is not JSON gives a discarded value instead of an
      // exception thrown inside the server's handler.
      const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
      if (tool_results(body) == 0) return anthropic_reply(r, kCalcFixer);
      return refusing(r);
    });
    ReplDriver repl(repl_args(repo, {"--dry-run", "make add add"}), repl_env(repo, server));
    ASSERT_TRUE(repl.wait_for("allow? [y/N] ")) << repl.out() << repl.err();
    repl.send("y\n");
    // Failing in the initial task ends the session with 1, where the typed line above left it at
    // 0. The warning about staged changes is printed on this way out as well.
    EXPECT_EQ(repl.finish(), 1) << repl.err();
    EXPECT_THAT(repl.err(), HasSubstr("Error: "));
    EXPECT_THAT(repl.out(), EndsWith("\nWarning: 1 staged change(s) were never applied.\n"));
  }
  {
    SCOPED_TRACE("a restore that cannot work");
    CalcRepo repo;
    FakeHttpServer server;
    server.set_handler(refusing);
    const Piped run = piped(repo, server, {"--dry-run", "--persist-conversation"}, "/help\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Error: preview overlays cannot yet be restored from "
                                   "conversation checkpoints"));
    // Not even the banner is printed: the two options are refused together before the session
    // starts, and /help is never answered.
    EXPECT_EQ(run.out, "");
  }
  {
    SCOPED_TRACE("the initial task");
    CalcRepo repo;
    FakeHttpServer server;
    server.set_handler(refusing);
    const Piped run = piped(repo, server, {"make add add"}, "/steps 5\n");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Error: "));
    // The /steps line was waiting on standard input, so the lack of an answer shows that the
    // session ended without going on to its prompt loop.
    EXPECT_THAT(run.out, Not(HasSubstr("Step ceiling")));
  }
}

// SIGTERM or SIGHUP while a turn's `run` tool works, in the initial task or
// in a typed one: the turn ends through its cancelled halt (the tool's
// program ended, the checkpoint kept), then the session ends by that
// signal, and a later process resumes the mission and finishes it. A
// closed terminal hangs up twice; the second hangup, sent once the first
// has been taken, changes nothing.
TEST(ReplSession, ATerminatingSignalDuringARunToolEndsTheSessionResumably) {
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> extra;
    const char* input;
    // Left out of the rows that send a single signal, which then get false.
    bool twice = false;
  };
  const Case cases[] = {
      {"SIGTERM in a typed instruction", SIGTERM, {"--persist-conversation"}, "make add add\n"},
      {"SIGHUP in the initial task", SIGHUP, {"--persist-conversation", "make add add"}, ""},
      {"two hangups in the initial task",
       SIGHUP,
       {"--persist-conversation", "make add add"},
       "",
       true},
      {"two hangups in a typed instruction", SIGHUP, {"--persist-conversation"}, "make add add\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalcRepo repo;
    // The process id is written under a temporary name and then renamed, so whoever sees "started"
    // can read a complete number from it. The sleep of 600 s is far longer than the waits in this
    // test, so the program is gone in time only if the session ends it.
    repo.dir.write("slow_check.py",
                   "import os, time\n"
                   "with open('started.tmp', 'w') as f:\n"
                   "    f.write(str(os.getpid()))\n"
                   "os.rename('started.tmp', 'started')\n"
                   "time.sleep(600)\n");
    const std::filesystem::path started = repo.dir.path() / "started";
    FakeHttpServer server;
    // The handler reads the repo by reference, which holds because repo is declared before the
    // server and so destroyed after it.
    server.set_handler([&repo, started](const RecordedRequest& r) {
      return anthropic_reply(r, [&repo, started](int done, bool) {
        // The reply depends on the files as well as on the conversation, so one handler serves
        // both sessions. In the first, "started" is absent and the slow command is asked for. In
        // the resumed one it exists, so the edit is proposed while calc.py is still buggy, and the
        // closing text after that.
        if (done == 0 && !std::filesystem::exists(started)) {
          return Turn{"Checking first.", {{"run", {{"command", "python3 slow_check.py"}}}}};
        }
        return repo.dir.read("calc.py") == kCalcBuggy ? calc_edit_to("return a + b")
                                                      : Turn{"add now adds.", {}};
      });
    });
    ReplDriver repl(repl_args(repo, c.extra), repl_env(repo, server));
    repl.send(c.input);
    // The run is asked about first.
    ASSERT_TRUE(repl.wait_for("allow? [y/N] ")) << repl.out() << repl.err();
    repl.send("y\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 10 ms for at most 60 s. Running out of time is not reported here but by the
    // ASSERT after the loop, together with the session's output.
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(started)) << repl.out() << repl.err();
    const pid_t check = std::stoi(repo.dir.read("started"));

    ASSERT_EQ(::kill(repl.pid(), c.signal), 0);
    if (c.twice) {
      // Ordinary signals do not queue: a second SIGHUP sent while the first is still pending would
      // merge with it. Waiting for this message makes sure that two separate hangups are
      // delivered.
      ASSERT_TRUE(repl.wait_for_err("Hangup: ending the run")) << repl.err();
      // Unless its ending was quicker.
      ASSERT_TRUE(::kill(repl.pid(), c.signal) == 0 || errno == ESRCH);
    }
    // The shell's convention for an end by signal: 128 + 15 = 143 for SIGTERM and 128 + 1 = 129
    // for SIGHUP.
    EXPECT_EQ(repl.wait_end(), 128 + c.signal) << repl.out() << repl.err();
    EXPECT_THAT(repl.out(), HasSubstr("[cancelled in "));
    EXPECT_TRUE(reaped(check)) << "the run tool's program outlived the session";

    std::vector<std::filesystem::path> missions;
    for (const auto& entry :
         std::filesystem::directory_iterator(repo.dir.path() / ".vireton" / "missions")) {
      missions.push_back(entry.path().filename());
    }
    // An ASSERT, since missions[0] is used below and would be out of range in an empty list.
    ASSERT_EQ(missions.size(), 1U);
    // The ending says how to go on.
    EXPECT_THAT(repl.err(), HasSubstr("Conversation checkpoint retained for mission " +
                                      missions[0].string() +
                                      "\nResume with this run's options: vireton repl "
                                      "--resume-mission '" +
                                      missions[0].string() + "'\n"));
    // The resumed session gets the persistence option again along with the mission's name, then
    // "carry on" as its initial task, so it works without a typed line.
    ReplDriver resumed(repl_args(repo, {"--persist-conversation", "--resume-mission",
                                        missions[0].string(), "carry on"}),
                       repl_env(repo, server));
    ASSERT_TRUE(resumed.finish_turn(0)) << resumed.out() << resumed.err();
    EXPECT_THAT(resumed.out(), HasSubstr("Completed and verified"));
    EXPECT_EQ(resumed.finish(), 0) << resumed.err();
    EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
  }
}

// A Ctrl-C while the first turn takes the baseline ends that turn before
// its first step, and leaves no baseline: the next turn
// takes it, so a test that failed before the change is named as such, not
// blamed on it.
TEST(ReplSession, ACtrlCWhileTheBaselineIsTakenLeavesNoneAndTheNextTurnTakesIt) {
  // The baseline comes from running the workspace's tests, so without pytest there would be no run
  // to interrupt and no old failure to name.
  ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  CalcRepo repo;
  // Fails whatever calc.py contains, so it is red both before and after the fix.
  repo.dir.write("test_z.py", "def test_other():\n    assert 1 == 2\n");
  // Holds the tests' run while "hold" is there, saying so in "started".
  repo.dir.write("conftest.py",
                 "import os\nimport time\n\n"
                 "if os.path.exists('hold'):\n"
                 "    open('started', 'w').close()\n"
                 "    while os.path.exists('hold'):\n"
                 "        time.sleep(0.05)\n");
  // Must exist before the session starts: conftest.py looks for it once, when pytest loads it, and
  // holds the run only if it finds it then.
  repo.dir.write("hold", "");
  const std::filesystem::path started = repo.dir.path() / "started";
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
  ReplDriver repl(repl_args(repo, {}), repl_env(repo, server));
  repl.send("make add add\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << repl.out() << repl.err();
  ASSERT_EQ(::kill(repl.pid(), SIGINT), 0);
  // Zero steps shows that the baseline is taken before the agent's first step. The prompt at the
  // end shows that SIGINT ended the turn and not the session.
  const std::string cancelled = "[cancelled in 0 step(s)]\n\nvireton> ";
  ASSERT_TRUE(repl.wait_for(cancelled)) << repl.out() << repl.err();
  // Has to go before the next turn, whose own test runs would otherwise stop at the same place and
  // wait for good.
  std::filesystem::remove(repo.dir.path() / "hold");
  std::filesystem::remove(started);

  // Cuts just behind the prompt that followed the cancelled turn, so the checks below see the
  // second turn's output alone.
  const std::size_t from = repl.out().find(cancelled) + cancelled.size();
  ASSERT_TRUE(repl.turn("make add add\n")) << repl.out() << repl.err();
  const std::string second = repl.out().substr(from);
  // The fix is right, but the suite is still red because of test_other. The turn therefore counts
  // as completed but not verified, and names the old failure instead of reporting a new one.
  EXPECT_THAT(second, HasSubstr("Completed, not verified \u2014 "));
  EXPECT_THAT(second, HasSubstr("still failing from before: test_z.py::test_other"));
  EXPECT_THAT(second, Not(HasSubstr("FAILED at")));
  EXPECT_EQ(repl.finish(), 0) << repl.err();
  EXPECT_EQ(repo.dir.read("calc.py"), kCalcFixed);
}

// Standard output closed while a turn runs (its reader gone): the session
// says so on standard error, not as the engine's failure, tells how to go
// on with the conversation it kept, and ends as a program whose output
// pipe closed does.
TEST(ReplSession, ClosedStandardOutputEndsTheSessionSayingSo) {
  CalcRepo repo;
  // Before the server, whose handler uses them until it is gone.
  std::mutex mu;
  // `mu` guards both flags, and this one condition variable serves both directions: the handler
  // reports `arrived`, the test answers with `open`.
  std::condition_variable changed;
  bool arrived = false;
  bool open = false;
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& r) {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    // Only the agent's own requests are held back. Requests that offer the plan or verdict tool
    // are answered at once, so the turn gets past planning before it stops.
    if (!offers_tool(body, "submit_plan") && !offers_tool(body, "submit_verdict")) {
      std::unique_lock lock(mu);
      arrived = true;
      changed.notify_all();
      // Limited to 90 s so that a test that gives up early does not leave the server's thread
      // waiting for ever; the test itself waits only 60 s for `arrived`. Once `open` is set, later
      // requests pass straight through.
      changed.wait_for(lock, std::chrono::seconds(90), [&] { return open; });
    }
    return anthropic_reply(r, [](int, bool) { return Turn{"Nothing to change.", {}}; });
  });
  // Started directly rather than through ReplDriver, because the test has to hold the read end of
  // standard output itself and close it at a chosen moment.
  process::Command command;
  command.program = ::vireton::testing::binary_path();
  command.args = repl_args(repo, {"--persist-conversation"});
  command.env = repl_env(repo, server);
  process::Child child = process::Child::spawn(command);
  // Kept open until the test is over, so the session cannot end merely because its input did.
  const UniqueFd in = child.take_stdin();
  UniqueFd out = child.take_stdout();
  std::string err;
  // Standard error is drained on its own thread, since a full pipe would block the session while
  // the test waits for it. `err` belongs to this thread until the join below; the loop stops at
  // end of file or on a read error.
  std::thread err_reader([&err, fd = child.take_stderr()] {
    char buffer[4096];
    for (ssize_t got; (got = read_retry(fd.get(), buffer, sizeof buffer)) > 0;) {
      err.append(buffer, static_cast<std::size_t>(got));
    }
  });
  std::string shown;
  char buffer[4096];
  while (shown.find("vireton> ") == std::string::npos) {
    const ssize_t got = read_retry(out.get(), buffer, sizeof buffer);
    // A session that ends or fails before its prompt gives 0 or less here; without this check the
    // loop would never finish.
    if (got <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_THAT(shown, HasSubstr("vireton> "));
  const std::string line = "make add add\n";
  ASSERT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived; }));
    // The reader goes away while the turn waits on the engine.
    out.reset();
    // Set after the pipe is closed and with the lock still held. The handler needs that lock to
    // leave its wait, so the engine's reply, and the text printed from it, can only come once the
    // reader is gone.
    open = true;
    changed.notify_all();
  }
  const process::ExitStatus status = child.wait();
  // The thread ends when the child's standard error reaches end of file. `err` may be read only
  // after this join.
  err_reader.join();
  // SIGPIPE is 13, so the expected code is 141.
  EXPECT_EQ(status.exit_code, std::optional<int>(128 + SIGPIPE));
  EXPECT_THAT(err, Not(HasSubstr("Engine error")));
  EXPECT_THAT(err, HasSubstr("\nStandard output closed: ending the session (writing standard "
                             "output: Broken pipe)\n"));
  std::vector<std::string> missions;
  for (const auto& entry :
       std::filesystem::directory_iterator(repo.dir.path() / ".vireton" / "missions")) {
    missions.push_back(entry.path().filename());
  }
  ASSERT_EQ(missions.size(), 1U);
  EXPECT_THAT(err, HasSubstr("Conversation checkpoint retained for mission " + missions[0] +
                             "\nResume with this run's options: vireton repl --resume-mission '" +
                             missions[0] + "'\n"));
}

// A mission kept by one session and resumed by another is judged against
// the workspace as it was before the mission's first change, as in one
// unbroken session: deleting the failing test is refused, and a right
// change beside a test that failed before is kept, naming that test.
TEST(ReplSession, AResumedMissionIsJudgedAgainstTheWorkspaceBeforeItsFirstChange) {
  ASSERT_TRUE(system_python_has("pytest")) << "run scripts/setup (python3-pytest)";
  // Each row is one resumed turn: the project's state beforehand, the task and scripted reply,
  // texts that must or must not be shown, and the test file expected afterwards.
  const struct {
    const char* name;
    GeometryBefore before;
    const char* task;
    Turn turn;
    std::vector<std::string> says;
    std::vector<std::string> never_says;
    const char* test_file_after;
    const char* told;  // in some request the engine got; "" for none
  } cases[] = {
      {"drop the failing test",
       GeometryBefore::area_failing,
       "drop test_area: make the suite green",
       drop_area_test(),
       {},
       {"verified \u2014"},
       kGeoSuite.data(),
       "the suite lost 1 test function(s) (2 -> 1)"},
      {"a docstring beside an old failure",
       GeometryBefore::other_failing,
       "add a docstring",
       geometry_docstring(),
       {"Completed, not verified \u2014 ",
        std::string("still failing from before: ") + kGeoOldFailureId},
       {"FAILED at pytest", "Completed and verified"},
       kGeoSuite.data(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    write_geometry_project(ws, c.before);
    FakeHttpServer server;
    // Built after the server, whose address it carries. HOME points into the temporary workspace,
    // so the session does not use the real user's home folder.
    const process::Environment env = {{"PATH", "/usr/bin:/bin"},
                                      {"HOME", ws.path().string()},
                                      {"ANTHROPIC_API_KEY", "test-key"},
                                      {"ANTHROPIC_BASE_URL", server.url()}};
    // --workspace goes before the subcommand and the other options after it. Both sessions share
    // this start, so the second runs with the same options as the first plus the resume arguments.
    const auto repl = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {"--workspace", ws.path().string(), "repl",
                                       "--persist-conversation"};
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    const std::vector<std::string> one_step = {"Work on geometry.py"};
    const ScriptedAgent first = run_of_mission(0, {geometry_comment()});
    // Captured by value, so the handler holds its own copies of the script and the plan whatever
    // becomes of the locals.
    server.set_handler([first, one_step](const RecordedRequest& q) {
      return anthropic_reply(q, first, one_step);
    });
    std::string mission;
    {
      // The inner scope destroys the first driver before the mission is looked up and resumed, so
      // the two sessions never overlap in the workspace.
      ReplDriver session(repl({"tidy geometry.py"}), env);
      ASSERT_TRUE(session.finish_turn(0)) << session.out() << session.err();
      // Each project starts with a failing test and the first change is only a comment, so even
      // this harmless turn cannot end as verified.
      EXPECT_THAT(session.out(), HasSubstr("Completed, not verified"));
      EXPECT_EQ(session.finish(), 0) << session.err();
    }
    for (const auto& entry :
         std::filesystem::directory_iterator(ws.path() / ".vireton" / "missions")) {
      // `mission` is still empty at the first entry; a second entry would find it filled and fail
      // here.
      ASSERT_EQ(mission, "") << "one mission";
      mission = entry.path().filename();
    }

    // The first session's change and its verify call hold two tool results.
    const ScriptedAgent next = run_of_mission(2, {c.turn});
    // Replaces the script on the same server, so the address already placed in `env` stays valid
    // for the second session.
    server.set_handler(
        [next, one_step](const RecordedRequest& q) { return anthropic_reply(q, next, one_step); });
    ReplDriver resumed(repl({"--resume-mission", mission, c.task}), env);
    ASSERT_TRUE(resumed.finish_turn(0)) << resumed.out() << resumed.err();
    for (const std::string& text : c.says) EXPECT_THAT(resumed.out(), HasSubstr(text));
    for (const std::string& text : c.never_says) {
      EXPECT_THAT(resumed.out(), Not(HasSubstr(text)));
    }
    EXPECT_EQ(resumed.finish(), 0) << resumed.err();
    // Checked after the session has ended, so no late write can follow the comparison.
    EXPECT_EQ(ws.read("tests/test_geometry.py"), c.test_file_after);
    if (*c.told == '\0') continue;
    // What the model was told is not necessarily printed, so it is looked for in the requests and
    // not in the output. The list covers both sessions, as one server answered them.
    EXPECT_TRUE(engine_heard(server.requests(), c.told)) << "never told: " << c.told;
  }
}

}  // namespace
}  // namespace vireton::serve
