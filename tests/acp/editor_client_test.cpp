/*
 * Scripts an editor's replies, calls EditorClient's read, write, terminal and question operations
 * against them, and checks both the value handed back and the requests sent. Writes and commands
 * have three outcomes that must stay apart: success, failed (the action must not be done again
 * locally) and unavailable (the caller may do it itself). The scripted editor and the client share
 * one cancel flag, so a scripted cancellation or a missed deadline ends a pending call. The last
 * test goes through the workspace tools, down to what is on disk.
 */
#include "vireton/acp/editor_client.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/scripted_editor.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/tools/run_tool.h"
#include "vireton/tools/tool.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::acp {
namespace {

using nlohmann::json;
using vireton::testing::EditorReply;
using vireton::testing::ScriptedEditor;
using tools::ClientOutcome;
using tools::ClientRun;
using tools::ClientWrite;
using tools::TerminalRun;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr ClientCapabilities kEverything{true, true, true, true};

// Runs one operation on its own thread with a deadline; one that hangs is
// cancelled so the test fails instead of hanging.
template <class Op>
auto within_deadline(ScriptedEditor& editor, Op op) {
  // std::launch::async forces a real thread. Under the default policy the call could be deferred;
  // wait_for would then report that at once instead of ready, and a healthy operation would be
  // recorded as a failure.
  auto result = std::async(std::launch::async, op);
  if (result.wait_for(ScriptedEditor::kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the editor request did not end within the deadline";
    editor.cancel->store(true);
  }
  // get() still blocks after a missed deadline, so it relies on the flag set above to end the
  // operation. It also rethrows what the operation threw, which lets the tools test catch a write
  // error raised on the other thread.
  return result.get();
}

EditorClient client_for(ScriptedEditor& editor, ClientCapabilities caps = kEverything,
                        EditorTimeouts timeouts = {}) {
  // The session id is fixed here, which is why the expected requests carry "s1". The client gets
  // the editor's own flag, so setting editor.cancel after construction still reaches it.
  return EditorClient(editor.peer(), "s1", editor.cancel, caps, timeouts);
}

// A short time-out only where the editor never answers (or the turn is
// cancelled meanwhile): a loaded machine must not turn a late answer into
// a time-out.
EditorTimeouts timeouts_for(const EditorReply& reply) {
  const bool unanswered = reply.kind == EditorReply::Kind::silence ||
                          reply.kind == EditorReply::Kind::cancel_session;
  return unanswered ? EditorTimeouts{100ms, 100ms, {}}
                    : EditorTimeouts{ScriptedEditor::kDeadline, 100ms, {}};
}

json exited(int code) { return json{{"exitCode", code}}; }

// Whole lines are compared, so member order, escaping and ids all count. nlohmann's json keeps
// object keys sorted, which puts "args" before "command" whatever order they were set in. One
// client makes all the calls, so ids run from h1 to h8 and reordering the calls changes the
// expected lines.
TEST(EditorClient, SendsEachRequestByteForByte) {
  ScriptedEditor editor;
  editor.on("fs/read_text_file", EditorReply::ok({{"content", "buffer\n"}}));
  editor.on("fs/write_text_file", EditorReply::ok(nullptr));
  editor.on("terminal/create", EditorReply::ok({{"terminalId", "t1"}}));
  editor.on("terminal/wait_for_exit", EditorReply::ok(exited(0)));
  editor.on("terminal/output", EditorReply::ok({{"output", "2 passed\n"}, {"truncated", false}}));
  editor.on("terminal/release", EditorReply::ok(nullptr));
  editor.on("elicitation/create",
            EditorReply::ok({{"action", "accept"}, {"content", {{"answer", "b"}}}}));
  EditorClient client = client_for(editor);

  EXPECT_EQ(within_deadline(editor, [&] { return client.read_text_file("/ws/a.py"); }),
            "buffer\n");
  EXPECT_EQ(within_deadline(editor, [&] { return client.write_text_file("/ws/a.py", "x = \"1\"\n"); }),
            ClientWrite::written());
  // One terminal_run turns into four requests, h3 to h6: create, wait, fetch the output, release.
  // The first argv element becomes "command" and the rest "args". The 300 s limit appears in none
  // of them, so it is kept on the client's side.
  EXPECT_EQ(within_deadline(editor,
                            [&] { return client.terminal_run("/ws", {"pytest", "-q", "tests"}, 300s); }),
            ClientRun::finished(TerminalRun{0, "2 passed\n"}));
  EXPECT_EQ(within_deadline(editor, [&] { return client.elicit("Which?", {"a", "b"}); }), "b");
  // An empty choice list leaves "enum" out of the schema, so the answer is free text. The single
  // scripted reply serves this second question too, which is why it also yields "b".
  EXPECT_EQ(within_deadline(editor, [&] { return client.elicit("Why?", {}); }), "b");

  EXPECT_THAT(
      editor.lines(),
      ElementsAre(
          R"({"id":"h1","jsonrpc":"2.0","method":"fs/read_text_file","params":{"path":"/ws/a.py","sessionId":"s1"}})",
          R"({"id":"h2","jsonrpc":"2.0","method":"fs/write_text_file","params":{"content":"x = \"1\"\n","path":"/ws/a.py","sessionId":"s1"}})",
          R"({"id":"h3","jsonrpc":"2.0","method":"terminal/create","params":{"args":["-q","tests"],"command":"pytest","cwd":"/ws","sessionId":"s1"}})",
          R"({"id":"h4","jsonrpc":"2.0","method":"terminal/wait_for_exit","params":{"sessionId":"s1","terminalId":"t1"}})",
          R"({"id":"h5","jsonrpc":"2.0","method":"terminal/output","params":{"sessionId":"s1","terminalId":"t1"}})",
          R"({"id":"h6","jsonrpc":"2.0","method":"terminal/release","params":{"sessionId":"s1","terminalId":"t1"}})",
          R"({"id":"h7","jsonrpc":"2.0","method":"elicitation/create","params":{"message":"Which?","mode":"form","requestedSchema":{"properties":{"answer":{"description":"Which?","enum":["a","b"],"title":"Answer","type":"string"}},"required":["answer"],"type":"object"},"sessionId":"s1"}})",
          R"({"id":"h8","jsonrpc":"2.0","method":"elicitation/create","params":{"message":"Why?","mode":"form","requestedSchema":{"properties":{"answer":{"description":"Why?","title":"Answer","type":"string"}},"required":["answer"],"type":"object"},"sessionId":"s1"}})"));
}

// Without the capability, or with the turn cancelled, nothing reaches the
// editor; only a cancelled action counts as failed, so it is not done locally.
TEST(EditorClient, WithoutTheCapabilityOrOnceCancelledNothingIsSent) {
  ScriptedEditor editor;
  EditorClient none = client_for(editor, ClientCapabilities{});
  EXPECT_EQ(none.read_text_file("/ws/a"), std::nullopt);
  EXPECT_EQ(none.write_text_file("/ws/a", "x"), ClientWrite::unavailable());
  EXPECT_EQ(none.terminal_run("/ws", {"pytest"}, 1s), ClientRun::unavailable());
  EXPECT_EQ(none.elicit("?", {}), std::nullopt);
  EXPECT_EQ(make_editor_client(editor.peer(), "s1", editor.cancel, ClientCapabilities{}), nullptr);

  EditorClient all = client_for(editor);
  // An empty argv has no program to name in terminal/create, so it is unavailable even with the
  // capabilities on. This check has to come before the flag is set, or the cancelled turn could
  // decide the result instead.
  EXPECT_EQ(all.terminal_run("/ws", {}, 1s), ClientRun::unavailable());
  editor.cancel->store(true);
  EXPECT_EQ(all.read_text_file("/ws/a"), std::nullopt);
  EXPECT_EQ(all.write_text_file("/ws/a", "x"), ClientWrite::failed("the turn was cancelled"));
  EXPECT_EQ(all.terminal_run("/ws", {"pytest"}, 1s), ClientRun::failed("the turn was cancelled"));
  EXPECT_EQ(all.elicit("?", {"a"}), std::nullopt);
  // Both clients share this editor, so one check covers the missing capability, the empty argv and
  // the cancelled turn. The calls above run without within_deadline because none of them has a
  // reply to wait for.
  EXPECT_TRUE(editor.lines().empty());
}

// A read has no failed result: an error, a bad shape, a time-out, a lost connection and a
// cancellation all become nullopt. An empty buffer is different, since "" is real text that the
// caller must not mistake for a missing answer.
TEST(EditorClient, AReadGivesTheEditorsTextOrNothing) {
  struct Case {
    const char* name;
    EditorReply reply;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"text", EditorReply::ok({{"content", "unsaved"}}), "unsaved"},
      {"empty text", EditorReply::ok({{"content", ""}}), ""},
      {"content not a string", EditorReply::ok({{"content", 5}}), std::nullopt},
      {"no content", EditorReply::ok(json::object()), std::nullopt},
      {"null", EditorReply::ok(nullptr), std::nullopt},
      {"error", EditorReply::fail(-32002, "Resource not found"), std::nullopt},
      {"no answer in time", EditorReply::silence(), std::nullopt},
      {"connection closed", EditorReply::hang_up(), std::nullopt},
      {"cancelled meanwhile", EditorReply::cancel_session(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEditor editor;
    editor.on("fs/read_text_file", c.reply);
    EditorClient client = client_for(editor, kEverything, timeouts_for(c.reply));
    EXPECT_EQ(within_deadline(editor, [&] { return client.read_text_file("/ws/a.py"); }), c.text);
  }
}

// Silence leaves it unknown whether the editor took the text, so it gives failed, as do an error
// and a cancellation; a closed connection gives unavailable. Both null and {} count as written. An
// error's text is the method name, a colon and the editor's message.
TEST(EditorClient, AWriteFallsBackOnlyWhenTheConnectionIsDown) {
  struct Case {
    const char* name;
    EditorReply reply;
    ClientWrite expected;
  };
  const Case cases[] = {
      {"empty result", EditorReply::ok(json::object()), ClientWrite::written()},
      {"null result", EditorReply::ok(nullptr), ClientWrite::written()},
      {"error", EditorReply::fail(-32000, "buffer is read-only"),
       ClientWrite::failed("fs/write_text_file: buffer is read-only")},
      {"no answer in time", EditorReply::silence(),
       ClientWrite::failed("timed out waiting for reply to fs/write_text_file")},
      {"cancelled meanwhile", EditorReply::cancel_session(),
       ClientWrite::failed("the turn was cancelled")},
      {"connection closed", EditorReply::hang_up(), ClientWrite::unavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEditor editor;
    editor.on("fs/write_text_file", c.reply);
    EditorClient client = client_for(editor, kEverything, timeouts_for(c.reply));
    EXPECT_EQ(within_deadline(editor, [&] { return client.write_text_file("/ws/a.py", "x"); }),
              c.expected);
    EXPECT_EQ(editor.methods(), std::vector<std::string>{"fs/write_text_file"});
  }
}

// An integer exit code is reduced to its low 32 bits: 4294967297 is 2^32 + 1, so it gives 1.
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and gives -1, as do
// 2.5, null and a missing member. A plain negative code such as -2 is kept.
TEST(EditorClient, AFinishedCommandGivesItsExitCodeAndNotedOutput) {
  struct Case {
    const char* name;
    json exit;
    json output;
    TerminalRun run;
  };
  // Notes follow the output, each after a blank line, truncation first and the signal second. With
  // output "x", both notes are added to that one string. A member of the wrong type is treated as
  // absent: output 5 gives empty text, and signal 9 and truncated "yes" add no note.
  const Case cases[] = {
      {"success", exited(0), {{"output", "ok\n"}, {"truncated", false}}, {0, "ok\n"}},
      {"failure", exited(3), {{"output", "boom"}}, {3, "boom"}},
      {"negative", exited(-2), {{"output", ""}}, {-2, ""}},
      {"low 32 bits", {{"exitCode", 4294967297LL}}, {{"output", ""}}, {1, ""}},
      {"past 64 bits", json::parse(R"({"exitCode":9223372036854775808})"), {{"output", ""}}, {-1, ""}},
      {"fractional", {{"exitCode", 2.5}}, {{"output", ""}}, {-1, ""}},
      {"null with a signal", {{"exitCode", nullptr}, {"signal", "SIGKILL"}}, {{"output", "out"}},
       {-1, "out\n\n[terminated by signal SIGKILL]"}},
      {"truncated and signalled", {{"exitCode", nullptr}, {"signal", "SIGTERM"}},
       {{"output", "x"}, {"truncated", true}},
       {-1, "x\n\n[the editor truncated this output]\n\n[terminated by signal SIGTERM]"}},
      {"missing exit code, odd members", {{"signal", 9}}, {{"output", 5}, {"truncated", "yes"}},
       {-1, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEditor editor;
    editor.on("terminal/create", EditorReply::ok({{"terminalId", "t1"}}));
    editor.on("terminal/wait_for_exit", EditorReply::ok(c.exit));
    editor.on("terminal/output", EditorReply::ok(c.output));
    // By now the exit code and output are in hand, so a refused release must not turn a finished
    // command into a failed one.
    editor.on("terminal/release", EditorReply::fail(-32000, "release is ignored"));
    EditorClient client = client_for(editor);
    EXPECT_EQ(within_deadline(editor, [&] { return client.terminal_run("/ws", {"pytest"}, 300s); }),
              ClientRun::finished(c.run));
    EXPECT_THAT(editor.methods(), ElementsAre("terminal/create", "terminal/wait_for_exit",
                                              "terminal/output", "terminal/release"));
  }
}

// Without a usable terminal id there is nothing to wait for, kill or release, so the sequence
// stops at create. A reply lacking the id is failed rather than unavailable: the editor did
// answer, and may have started the command.
TEST(EditorClient, ACreateThatFailsSendsNothingMore) {
  struct Case {
    const char* name;
    EditorReply reply;
    ClientRun expected;
  };
  const Case cases[] = {
      {"no terminalId", EditorReply::ok(json::object()),
       ClientRun::failed("terminal/create answered without a terminalId")},
      {"terminalId not a string", EditorReply::ok({{"terminalId", 5}}),
       ClientRun::failed("terminal/create answered without a terminalId")},
      {"error", EditorReply::fail(-32603, "no shell"), ClientRun::failed("terminal/create: no shell")},
      {"no answer in time", EditorReply::silence(),
       ClientRun::failed("timed out waiting for reply to terminal/create")},
      {"cancelled meanwhile", EditorReply::cancel_session(),
       ClientRun::failed("the turn was cancelled")},
      // The editor never started it: the tool may run it itself.
      {"connection closed", EditorReply::hang_up(), ClientRun::unavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEditor editor;
    editor.on("terminal/create", c.reply);
    EditorClient client = client_for(editor, kEverything, timeouts_for(c.reply));
    EXPECT_EQ(within_deadline(editor, [&] { return client.terminal_run("/ws", {"pytest"}, 1s); }),
              c.expected);
    EXPECT_EQ(editor.methods(), std::vector<std::string>{"terminal/create"});
  }
}

// Once the terminal exists the command may have run: every outcome is
// reported as the editor's, the terminal is released, and a command nobody
// waits for any more is killed there.
TEST(EditorClient, ACommandThatDidNotFinishIsKilledAndReleased) {
  struct Case {
    const char* name;
    EditorReply wait;
    EditorReply output;
    ClientRun expected;
    std::vector<std::string> methods;
  };
  const EditorReply partial = EditorReply::ok({{"output", "partial"}, {"truncated", false}});
  // The kill goes out when the client stops waiting, on a time-out or a cancellation, and precedes
  // any output request, so text written up to the kill can still be read. A refused wait skips the
  // kill but still fetches the output. When the output is refused, the known exit code is kept in
  // the reason. After a closed connection neither kill nor release can be delivered.
  const Case cases[] = {
      {"timed out", EditorReply::silence(), partial,
       ClientRun::failed("timed out after 100ms and was killed", "partial"),
       {"terminal/create", "terminal/wait_for_exit", "terminal/kill", "terminal/output",
        "terminal/release"}},
      // The output is not asked for once the turn is cancelled.
      {"cancelled", EditorReply::cancel_session(), partial,
       ClientRun::failed("the turn was cancelled; the command was killed"),
       {"terminal/create", "terminal/wait_for_exit", "terminal/kill", "terminal/release"}},
      {"wait refused", EditorReply::fail(-32000, "terminal gone"), partial,
       ClientRun::failed("terminal/wait_for_exit: terminal gone", "partial"),
       {"terminal/create", "terminal/wait_for_exit", "terminal/output", "terminal/release"}},
      {"output refused", EditorReply::ok(exited(1)), EditorReply::fail(-32000, "no buffer"),
       ClientRun::failed("exit 1, but its output could not be read: terminal/output: no buffer"),
       {"terminal/create", "terminal/wait_for_exit", "terminal/output", "terminal/release"}},
      {"connection closed", EditorReply::hang_up(), partial,
       ClientRun::failed("the connection to the editor closed while the command ran"),
       {"terminal/create", "terminal/wait_for_exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEditor editor;
    editor.on("terminal/create", EditorReply::ok({{"terminalId", "t7"}}));
    editor.on("terminal/wait_for_exit", c.wait);
    editor.on("terminal/kill", EditorReply::ok(nullptr));
    editor.on("terminal/output", c.output);
    editor.on("terminal/release", EditorReply::ok(nullptr));
    // The command's limit of 100 ms is far below the 2 s given here, so in the silent case the
    // command's limit runs out first and the reason reads "timed out after 100ms and was killed".
    EditorClient client = client_for(editor, kEverything, EditorTimeouts{2s, 0ms, {}});
    EXPECT_EQ(within_deadline(editor, [&] { return client.terminal_run("/ws", {"pytest"}, 100ms); }),
              c.expected);
    EXPECT_EQ(editor.methods(), c.methods);
    // Starts at 1 because request 0 is terminal/create, sent before any id exists. The later
    // requests must carry exactly the session and the id the editor gave, t7.
    for (std::size_t i = 1; i < c.methods.size(); ++i) {
      EXPECT_EQ(editor.params(i), json::parse(R"({"sessionId":"s1","terminalId":"t7"})"));
    }
  }
}

// A scalar answer is turned into text: true gives "true", 42 gives "42". Integers are kept up to
// 9223372036854775807, the largest signed 64-bit value; one more gives nullopt, as do a fraction,
// null and an array. To the caller a decline looks the same as a lost connection.
TEST(EditorClient, AQuestionGivesTheAcceptedAnswerAsText) {
  struct Case {
    const char* name;
    EditorReply reply;
    std::optional<std::string> answer;
  };
  auto accepted = [](json answer) {
    return EditorReply::ok({{"action", "accept"}, {"content", {{"answer", std::move(answer)}}}});
  };
  const Case cases[] = {
      {"text", accepted("yes"), "yes"},
      {"true", accepted(true), "true"},
      {"false", accepted(false), "false"},
      {"integer", accepted(42), "42"},
      {"negative integer", accepted(-7), "-7"},
      {"largest integer", accepted(json::parse("9223372036854775807")), "9223372036854775807"},
      {"past 64 bits", accepted(json::parse("9223372036854775808")), std::nullopt},
      {"fractional", accepted(2.5), std::nullopt},
      {"null", accepted(nullptr), std::nullopt},
      {"array", accepted(json::array({"a"})), std::nullopt},
      {"declined", EditorReply::ok({{"action", "decline"}}), std::nullopt},
      {"accepted without content", EditorReply::ok({{"action", "accept"}}), std::nullopt},
      {"error", EditorReply::fail(-32601, "no forms"), std::nullopt},
      {"cancelled meanwhile", EditorReply::cancel_session(), std::nullopt},
      {"connection closed", EditorReply::hang_up(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEditor editor;
    editor.on("elicitation/create", c.reply);
    EditorClient client = client_for(editor);
    EXPECT_EQ(within_deadline(editor, [&] { return client.elicit("Proceed?", {}); }), c.answer);
  }
}

// Through the tools: what the editor failed is an error result, and the
// disk or the sandbox never does it a second time; with the connection
// down the disk takes the write.
TEST(EditorClient, TheToolsNeverRepeatWhatTheEditorFailed) {
  vireton::testing::TempDir ws;
  ws.write("a.py", "old\n");
  tools::ToolContext context(ws.path());
  {
    ScriptedEditor editor;
    editor.on("fs/write_text_file", EditorReply::fail(-32000, "buffer is read-only"));
    editor.on("terminal/create", EditorReply::ok({{"terminalId", "t1"}}));
    editor.on("terminal/wait_for_exit", EditorReply::cancel_session());
    editor.on("terminal/kill", EditorReply::ok(nullptr));
    editor.on("terminal/release", EditorReply::ok(nullptr));
    context.set_client(make_editor_client(editor.peer(), "s1", editor.cancel, kEverything));
    const std::filesystem::path file = context.root / "a.py";
    // This write has to come before the run: the scripted wait cancels the turn, and a write after
    // that would fail with "the turn was cancelled" instead of the editor's own message.
    EXPECT_EQ(vireton::testing::failure([&] {
                within_deadline(editor, [&] {
                  tools::write_workspace_file(context, file, "new\n");
                  return 0;
                });
              }),
              "writing " + file.string() + " through the editor: fs/write_text_file: buffer is read-only");
    EXPECT_EQ(ws.read("a.py"), "old\n");

    const tools::RunTool run;
    EXPECT_EQ(within_deadline(editor, [&] { return run.call({{"command", "python -V"}}, context); }),
              tools::ToolOutput::error(
                  "`python` in the editor's terminal: the turn was cancelled; the command was killed"));
  }
  {
    // A second editor is needed because the first one's turn is now cancelled, and under a set
    // flag the write would fail rather than fall back to disk.
    ScriptedEditor editor;
    editor.on("fs/write_text_file", EditorReply::hang_up());
    context.set_client(make_editor_client(editor.peer(), "s1", editor.cancel, kEverything));
    within_deadline(editor, [&] {
      tools::write_workspace_file(context, context.root / "a.py", "by disk\n");
      return 0;
    });
    EXPECT_EQ(ws.read("a.py"), "by disk\n");
  }
}

}  // namespace
}  // namespace vireton::acp
