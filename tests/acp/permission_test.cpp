/*
 * Puts permission questions from AcpPermission to a scripted editor and checks which answers let a
 * tool call run. Each question goes out as a session/request_permission request holding two fixed
 * options and a description of the call; approve, approve_call and request differ in how the
 * call's id is chosen. A selected "allow" gives true, while a rejection, a malformed answer, an
 * error, a time-out, a cancelled turn or a lost editor gives false. The editor and the permission
 * object share one cancel flag, which ends a waiting question.
 */
#include "vireton/acp/permission.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/scripted_editor.h"
#include "vireton/acp/tool_labels.h"

namespace vireton::acp {
namespace {

using nlohmann::json;
using vireton::testing::EditorReply;
using vireton::testing::ScriptedEditor;
using namespace std::chrono_literals;

constexpr const char* kMethod = "session/request_permission";
// Compared as text inside the request line, so the members stay in sorted key order, as nlohmann's
// json writes them. "allow" is the optionId that lets a call run.
constexpr const char* kOptions =
    R"([{"kind":"allow_once","name":"Allow","optionId":"allow"},)"
    R"({"kind":"reject_once","name":"Reject","optionId":"reject"}])";

// Runs the question on its own thread with a deadline; a question that
// hangs is cancelled so the test fails instead of hanging.
template <class Ask>
bool asked_in_time(ScriptedEditor& editor, Ask ask) {
  // A real thread is needed for the deadline to work; a deferred call would not start until get().
  auto answer = std::async(std::launch::async, ask);
  if (answer.wait_for(ScriptedEditor::kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the permission question did not end within the deadline";
    editor.cancel->store(true);
  }
  // After a missed deadline this still waits, so the flag set above is what brings the question to
  // an end.
  return answer.get();
}

bool ask(ScriptedEditor& editor, AcpPermission& permission, std::string_view tool,
         const json& input) {
  return asked_in_time(editor, [&] { return permission.approve(tool, input); });
}

// The one scripted allow answers all five questions. A relative path is joined to "/ws", so
// src/a.py becomes /ws/src/a.py, while an absolute path is kept. A command has no location. An
// array input leaves the bare tool name as title, here with the kind "other". In each case the
// input is passed on whole as rawInput.
TEST(AcpPermission, AsksWithWhatAPersonNeedsToDecide) {
  ScriptedEditor editor;
  editor.on(kMethod, EditorReply::ok({{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
  AcpPermission permission(editor.peer(), "s1", editor.cancel, "/ws");

  const json write{{"path", "src/a.py"}, {"content", "x = 1\n"}};
  const json run{{"command", "pytest -q tests"}};
  const json absolute{{"path", "/elsewhere/b.py"}, {"old_string", "a"}, {"new_string", "b"}};
  ASSERT_TRUE(ask(editor, permission, "write_file", write));
  ASSERT_TRUE(ask(editor, permission, "run", run));
  ASSERT_TRUE(ask(editor, permission, "run_command", run));
  ASSERT_TRUE(ask(editor, permission, "edit_file", absolute));
  ASSERT_TRUE(ask(editor, permission, "fs.write", json::array({1})));

  // toolCall sorts last among the params, so each call's own JSON can be put in just before the
  // two closing braces. The id is h followed by a count, tying each line to the order of the calls
  // above.
  auto line = [](int id, const std::string& tool_call) {
    return R"({"id":"h)" + std::to_string(id) + R"(","jsonrpc":"2.0","method":")" + kMethod +
           R"(","params":{"options":)" + kOptions + R"(,"sessionId":"s1","toolCall":)" +
           tool_call + "}}";
  };
  EXPECT_THAT(
      editor.lines(),
      ::testing::ElementsAre(
          line(1, R"({"kind":"edit","locations":[{"path":"/ws/src/a.py"}],)"
                  R"("rawInput":{"content":"x = 1\n","path":"src/a.py"},)"
                  R"("title":"write_file src/a.py","toolCallId":")" +
                      tool_call_id("write_file", write) + R"("})"),
          // The command itself is in the title; a call written run_command
          // keeps its name but is still a command to run.
          line(2, R"({"kind":"execute","locations":[],"rawInput":{"command":"pytest -q tests"},)"
                  R"("title":"run: pytest -q tests","toolCallId":")" +
                      tool_call_id("run", run) + R"("})"),
          line(3, R"({"kind":"execute","locations":[],"rawInput":{"command":"pytest -q tests"},)"
                  R"("title":"run_command: pytest -q tests","toolCallId":")" +
                      tool_call_id("run_command", run) + R"("})"),
          line(4, R"({"kind":"edit","locations":[{"path":"/elsewhere/b.py"}],)"
                  R"("rawInput":{"new_string":"b","old_string":"a","path":"/elsewhere/b.py"},)"
                  R"("title":"edit_file /elsewhere/b.py","toolCallId":")" +
                      tool_call_id("edit_file", absolute) + R"("})"),
          line(5, R"({"kind":"other","locations":[],"rawInput":[1],"title":"fs.write",)"
                  R"("toolCallId":")" +
                      tool_call_id("fs.write", json::array({1})) + R"("})")));
}

TEST(AcpPermission, OnlyTheAllowOptionLetsTheCallRun) {
  struct Case {
    const char* name;
    EditorReply reply;
    bool allowed;
  };
  const Case cases[] = {
      {"allow", EditorReply::ok(json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})")),
       true},
      {"allow with more members",
       EditorReply::ok(json::parse(
           R"({"_meta":{},"outcome":{"outcome":"selected","optionId":"allow","x":1}})")),
       true},
      {"reject", EditorReply::ok(json::parse(R"({"outcome":{"outcome":"selected","optionId":"reject"}})")),
       false},
      {"cancelled", EditorReply::ok(json::parse(R"({"outcome":{"outcome":"cancelled"}})")), false},
      {"allow, not selected",
       EditorReply::ok(json::parse(R"({"outcome":{"outcome":"chosen","optionId":"allow"}})")), false},
      {"option not a string",
       EditorReply::ok(json::parse(R"({"outcome":{"outcome":"selected","optionId":["allow"]}})")),
       false},
      {"Allow in other case",
       EditorReply::ok(json::parse(R"({"outcome":{"outcome":"selected","optionId":"Allow"}})")), false},
      {"outcome flat", EditorReply::ok(json::parse(R"({"outcome":"selected","optionId":"allow"})")),
       false},
      {"null result", EditorReply::ok(nullptr), false},
      {"error answer", EditorReply::fail(-32603, "the user closed the dialog"), false},
      {"connection closed", EditorReply::hang_up(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEditor editor;
    editor.on(kMethod, c.reply);
    AcpPermission permission(editor.peer(), "s1", editor.cancel);
    EXPECT_EQ(ask(editor, permission, "write_file", {{"path", "a"}}), c.allowed);
    EXPECT_EQ(editor.methods(), std::vector<std::string>{kMethod});
  }
}

TEST(AcpPermission, EveryCallIsAskedAnewUnderTheSameId) {
  ScriptedEditor editor;
  // The two replies are handed out in order. The three further questions below are refused as
  // well, so the last reply goes on being used.
  editor.on(kMethod,
            {EditorReply::ok(json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})")),
             EditorReply::ok(json::parse(R"({"outcome":{"outcome":"selected","optionId":"reject"}})"))});
  AcpPermission permission(editor.peer(), "s1", editor.cancel);
  const json input{{"command", "pytest"}};
  EXPECT_TRUE(ask(editor, permission, "run", input));
  // The earlier allow is not remembered: the same input is asked about again, and the second
  // answer, reject, decides.
  EXPECT_FALSE(ask(editor, permission, "run", input));
  ASSERT_EQ(editor.lines().size(), 2u);
  EXPECT_EQ(editor.params(0)["toolCall"]["toolCallId"], tool_call_id("run", input));
  EXPECT_EQ(editor.params(1)["toolCall"]["toolCallId"], tool_call_id("run", input));

  // With the executor's call numbers two identical calls are two calls,
  // each under the id its later report carries.
  EXPECT_FALSE(asked_in_time(editor, [&] { return permission.approve_call(7, "run", input); }));
  EXPECT_FALSE(asked_in_time(editor, [&] { return permission.approve_call(8, "run", input); }));
  EXPECT_EQ(editor.params(2)["toolCall"]["toolCallId"], tool_call_id("run", input, 7));
  EXPECT_EQ(editor.params(3)["toolCall"]["toolCallId"], tool_call_id("run", input, 8));
  // request takes the id from the caller and sends it as it stands, instead of computing one from
  // the tool and input.
  EXPECT_FALSE(asked_in_time(editor, [&] { return permission.request("call-9", "run", input); }));
  EXPECT_EQ(editor.params(4)["toolCall"]["toolCallId"], "call-9");
}

TEST(AcpPermission, ACancelledTurnEndsTheWaitAndRefuses) {
  ScriptedEditor editor;
  editor.on(kMethod, EditorReply::cancel_session());
  AcpPermission permission(editor.peer(), "s1", editor.cancel);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask(editor, permission, "write_file", {{"path", "a"}}));
  // The wait notices the flag at its next 100 ms slice.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // Still cancelled: the next question is refused without reaching the editor.
  EXPECT_FALSE(ask(editor, permission, "write_file", {{"path", "b"}}));
  EXPECT_EQ(editor.lines().size(), 1u);
}

TEST(AcpPermission, ATimeOutOrAGoneEditorRefuses) {
  {
    ScriptedEditor editor;
    editor.on(kMethod, EditorReply::silence());
    // The silent editor leaves the flag unset, so the 100 ms limit passed here is what ends the
    // question.
    AcpPermission permission(editor.peer(), "s1", editor.cancel, {}, 100ms);
    EXPECT_FALSE(ask(editor, permission, "run", {{"command", "pytest"}}));
  }
  {
    ScriptedEditor editor;
    editor.on(kMethod, EditorReply::hang_up());
    AcpPermission permission(editor.peer(), "s1", editor.cancel);
    EXPECT_FALSE(ask(editor, permission, "run", {{"command", "pytest"}}));
    // Once the connection is gone nothing more is sent.
    EXPECT_FALSE(ask(editor, permission, "run", {{"command", "pytest"}}));
    EXPECT_EQ(editor.lines().size(), 1u);
  }
  // Without a peer there is nobody to allow anything.
  AcpPermission orphan(nullptr, "s1", std::make_shared<std::atomic<bool>>(false));
  // Called directly, with no deadline thread: without a peer there is no reply to wait for.
  EXPECT_FALSE(orphan.approve("run", {{"command", "pytest"}}));
}

TEST(AcpPermission, TheFactoryMakesTheExecutorsApprover) {
  ScriptedEditor editor;
  editor.on(kMethod, EditorReply::ok(json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})")));
  // Held through the agent::ToolApprover interface, so approve is reached by virtual call. Session
  // "s9" differs from the "s1" of the other tests, so an id that was not passed through would
  // show, and "/ws" with path "a" must give /ws/a.
  std::shared_ptr<agent::ToolApprover> approver =
      make_acp_permission(editor.peer(), "s9", editor.cancel, "/ws");
  EXPECT_TRUE(asked_in_time(editor, [&] { return approver->approve("write_file", {{"path", "a"}}); }));
  EXPECT_EQ(editor.params(0)["sessionId"], "s9");
  EXPECT_EQ(editor.params(0)["toolCall"]["locations"], json::parse(R"([{"path":"/ws/a"}])"));
}

}  // namespace
}  // namespace vireton::acp
