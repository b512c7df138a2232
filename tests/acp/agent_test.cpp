/*
 * Sends requests to an agent through the harness and checks the answer, then the state behind it:
 * the session table, the session's executor and the settings. Sessions are numbered as they are
 * created, so the literal ids "s1", "s2" and so on depend on the order of the opening and forking
 * calls above them. Hooks on the agent are set before the session they should see is opened. The
 * capability parser, the initial mode rule and the prompt ledger are also called directly, without
 * a session.
 */
#include "vireton/acp/agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "acp/acp_fixture.h"
#include "vireton/acp/context_policy.h"
#include "vireton/agent/halting.h"

namespace vireton::acp {
namespace {

using nlohmann::json;
using harness::AgentHarness;

// Compares the whole message, not a part of it, and requires that no data is attached. The checks
// do not stop the test, so a loop over cases reports each one that differs, told apart by `label`.
void expect_error(const rpc::RpcError& error, std::int64_t code, const std::string& message,
                  const std::string& label) {
  EXPECT_EQ(error.code, code) << label;
  EXPECT_EQ(error.message, message) << label;
  EXPECT_FALSE(error.data.has_value()) << label;
}

TEST(AcpDispatch, InitializeAnswersTheFixedObjectAndKeepsTheOfferedCapabilities) {
  AgentHarness h;
  const json expected = json::parse(R"({
    "agentCapabilities": {
      "loadSession": true,
      "promptCapabilities": {"audio": false, "embeddedContext": true, "image": false},
      "sarnovelCapabilities": {"checkpointReplay": true, "contextPolicy": true, "interject": true},
      "sessionCapabilities": {"close": {}, "delete": {}, "list": {}},
      "unstable_forkSession": true},
    "agentInfo": {"name": "vireton", "title": "Vireton", "version": "0.1.0"},
    "authMethods": [],
    "protocolVersion": 1})");
  // Null params are taken as no capabilities offered, not as an error.
  EXPECT_EQ(h.call("initialize", nullptr), expected);
  EXPECT_EQ(h.agent->caps, ClientCapabilities{});
  // Asking for protocol 99 still gets the fixed answer with version 1. The number 1 and the empty
  // object both count as offers here, which is the rule the next test spells out.
  EXPECT_EQ(h.call("initialize", json{{"protocolVersion", 99},
                                      {"clientCapabilities",
                                       {{"fs", {{"readTextFile", 1}}}, {"terminal", json::object()}}}}),
            expected);
  EXPECT_EQ(h.agent->caps, (ClientCapabilities{.read_text_file = true, .terminal = true}));
  // A later initialize replaces them whole.
  h.call("initialize", json::object());
  EXPECT_EQ(h.agent->caps, ClientCapabilities{});
  EXPECT_EQ(h.call("authenticate", nullptr), json::object());
}

// An offer counts unless it is absent, null or false: 0, "no", [] and {} all switch a capability
// on. The file capabilities are members of "fs", so `"fs": true` has no member to read and grants
// neither reading nor writing.
TEST(AcpDispatch, ClientCapabilitiesFollowOneTruthRule) {
  struct Case {
    const char* params;
    ClientCapabilities caps;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"clientCapabilities": true})", {}},
      {R"({"clientCapabilities": {"fs": true, "terminal": null}})", {}},
      {R"({"clientCapabilities": {"fs": {"readTextFile": true, "writeTextFile": false}}})",
       {.read_text_file = true}},
      {R"({"clientCapabilities": {"fs": {"readTextFile": "no", "writeTextFile": []}}})",
       {.read_text_file = true, .write_text_file = true}},
      {R"({"clientCapabilities": {"terminal": 0, "elicitation": {"form": {}}}})",
       {.terminal = true, .elicitation = true}},
      {R"({"clientCapabilities": {"terminal": false, "elicitation": false}})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_client_capabilities(json::parse(c.params)), c.caps) << c.params;
  }
}

TEST(AcpDispatch, OnlyWholeKnownNamesAreMethodsAndOnlyTwoRunInline) {
  AgentHarness h;
  // Names are matched whole and by case, so a trailing space or a capital letter makes an unknown
  // method. The message repeats the name exactly as sent, even when it is empty.
  for (const char* method : {"session/Prompt", "session/new ", "Initialize", "session/", "",
                             "session/resume", "session/set_config_option"}) {
    expect_error(h.error(method), rpc::kMethodNotFound,
                 fmt::format("{} is not supported by this agent", method), method);
  }
  EXPECT_TRUE(acp_inline_method("session/cancel"));
  EXPECT_TRUE(acp_inline_method("session/interject"));
  for (const char* method : {"session/prompt", "session/Cancel", "session/cancel ", "initialize"}) {
    EXPECT_FALSE(acp_inline_method(method)) << method;
  }
}

TEST(AcpDispatch, PromptIsRefusedUntilATurnIsWiredIn) {
  AgentHarness h;
  const std::string id = h.open(h.ws.path());
  // Without a `prompt_turn` hook even a well-formed prompt for an open session is an internal
  // error, not an unknown method: the name is known, but nothing is there to run it.
  expect_error(h.error("session/prompt", json{{"sessionId", id}, {"prompt", json::array()}}),
               rpc::kInternalError, "session/prompt is not available", "prompt");
  bool called = false;
  h.agent->prompt_turn = [&](AcpAgent&, const json& params) {
    called = true;
    return json{{"echo", params["sessionId"]}};
  };
  // The hook's result is passed back as the answer. This request has no "prompt" field and still
  // reaches the hook, so checking that field is left to the hook.
  EXPECT_EQ(h.call("session/prompt", json{{"sessionId", id}}), (json{{"echo", id}}));
  EXPECT_TRUE(called);
}

TEST(AcpDispatch, SessionMethodsReportAMissingOrUnknownSession) {
  AgentHarness h;
  for (const char* method : {"session/load", "session/fork", "session/close", "session/delete",
                             "session/set_mode", "session/interject", "session/set_context"}) {
    // The session id is looked at before a method's own arguments: set_mode without a modeId
    // complains of the missing id first.
    expect_error(h.error(method, json::object()), rpc::kInvalidParams, "sessionId is required",
                 method);
    expect_error(h.error(method, json{{"sessionId", 1}}), rpc::kInvalidParams,
                 "sessionId is required", method);
    // Carries valid arguments for set_mode, interject and set_context together, so that the
    // unknown session is the only thing left to refuse.
    expect_error(h.error(method, json{{"sessionId", "s9"}, {"modeId", "ask"}, {"text", "x"},
                                      {"contextWindow", 5}}),
                 rpc::kInvalidParams, "no such session: s9", method);
  }
}

TEST(AcpSessions, NewAnswersModesContextAndTheCanonicalWorkspace) {
  AgentHarness h;
  std::filesystem::create_directories(h.ws.path() / "proj");
  std::vector<json> reports;
  h.agent->report_session = [&](json report) { reports.push_back(std::move(report)); };
  // Spelled with a detour and a trailing slash, so that it equals the canonical path only after
  // being resolved.
  const std::string given = (h.ws.path() / "proj" / ".." / "proj").string() + "/";
  const json answer = h.call("session/new", json{{"cwd", given}, {"resumeMission", "  "}});
  const auto canonical = std::filesystem::canonical(h.ws.path() / "proj");

  EXPECT_EQ(answer["sessionId"], "s1");
  // A mission id of nothing but blanks counts as none given, so nothing is restored and no error
  // is raised.
  EXPECT_EQ(answer["resumedMission"], nullptr);
  EXPECT_EQ(answer["modes"], json::parse(R"({"availableModes": [
      {"description": "Investigate and answer without writing files.", "id": "ask", "name": "Ask"},
      {"description": "Stage proposed edits in memory for review.", "id": "preview", "name": "Preview"},
      {"description": "Apply approved edits to the workspace.", "id": "write", "name": "Write"}],
    "currentModeId": "write"})"));
  // The figures follow from the window of 32768: 80 per cent is 26214, a quarter of that is the
  // reserve of 6553, and 26214 - 6553 - 512 leaves an input limit of 19149, of which 80 per cent
  // is 15319. Fractions are dropped at each step. A change to the harness window changes them all,
  // and the report below as well.
  EXPECT_EQ(answer["context"], json::parse(R"({"assignedContext": 26214, "compactAt": 15319,
      "completionReserve": 6553, "inputLimit": 19149, "nativeContext": 32768,
      "protocolReserve": 512})"));
  EXPECT_EQ(h.factory_dirs, std::vector<std::string>{canonical.string()});

  const auto session = h.session("s1");
  EXPECT_EQ(session->workspace, canonical);
  EXPECT_EQ(session->mode(), "write");
  EXPECT_FALSE(session->prompted.load());
  EXPECT_FALSE(session->executor.tool_context.preview);
  EXPECT_FALSE(session->executor.tool_context.client) << "nothing was offered";
  // Compares pointers, not values: the session and its executor must hold the very same flag and
  // queue, or a cancel or an interjection sent to the session would not reach the running turn.
  EXPECT_EQ(session->cancel, session->executor.cancel);
  EXPECT_EQ(session->interjections, session->executor.interjections);
  ASSERT_EQ(reports.size(), 1u);
  // The report's context_window is the assigned 26214, not the engine's own 32768, which goes
  // under native_context.
  EXPECT_EQ(reports[0], json::parse(R"({"compact_at": 15319, "context_window": 26214,
      "id": "s1", "mode": "write", "model": "", "name": "s1", "native_context": 32768,
      "role": "executor", "status": "idle"})"));
}

TEST(AcpSessions, NewRefusesBadRequestsWithTheirOwnTexts) {
  AgentHarness h;
  const std::string file = h.ws.write("plain.txt", "x").string();
  const std::string missing = (h.ws.path() / "gone").string();
  struct Case {
    json params;
    std::string message;
  };
  // Most rows break one thing only, so each message shows which check answered. The NUL row gives
  // its length of 3 explicitly, because a string built from a plain literal would end at the NUL
  // and name an existing directory.
  const Case cases[] = {
      {json::object(), "session/new needs an absolute cwd"},
      {json{{"cwd", 5}}, "session/new needs an absolute cwd"},
      {json{{"cwd", "rel/dir"}}, "cwd is not absolute: rel/dir"},
      {json{{"cwd", missing}}, "cannot open " + missing + ": No such file or directory"},
      {json{{"cwd", file}}, "cannot open " + file + ": not a directory"},
      {json{{"cwd", h.ws.path().string() + std::string("\0/x", 3)}},
       "cannot open " + h.ws.path().string() + std::string("\0/x", 3) +
           ": the path holds a NUL byte"},
      // The workspace is opened before the context request is read.
      {json{{"cwd", missing}, {"contextWindow", 0}},
       "cannot open " + missing + ": No such file or directory"},
      {json{{"cwd", h.ws.path().string()}, {"contextWindow", 0}},
       "contextWindow must be a positive 32-bit integer or null"},
      {json{{"cwd", h.ws.path().string()}, {"compactAt", "8000"}},
       "compactAt must be a positive 32-bit integer or null"},
      // Checked before any path is made of it.
      {json{{"cwd", h.ws.path().string()}, {"resumeMission", "../../etc"}},
       "cannot restore mission ../../etc: mission id must be 1-96 safe ASCII characters"},
  };
  for (const Case& c : cases) {
    expect_error(h.error("session/new", c.params), rpc::kInvalidParams, c.message, c.params.dump());
  }
  // Only the requests whose directory exists reached the factory.
  EXPECT_EQ(h.factory_dirs.size(), 3U);
  // The last three rows failed after their executor was built, and still no half-made session may
  // stay in the table.
  EXPECT_TRUE(h.agent->sessions.empty());
}

TEST(AcpSessions, ARestoreThatFailsNamesTheMissionAndItsCauses) {
  AgentHarness h;
  const rpc::RpcError error =
      h.error("session/new", json{{"cwd", h.ws.path().string()}, {"resumeMission", "m-404"}});
  EXPECT_EQ(error.code, rpc::kInvalidParams);
  // Only the start is pinned, since the rest comes from the causes beneath. The id is well formed,
  // so this failure lies past the id check that refused "../../etc" above.
  EXPECT_TRUE(error.message.starts_with("cannot restore mission m-404: ")) << error.message;
  EXPECT_TRUE(h.agent->sessions.empty());
}

TEST(AcpSessions, NumbersTakenByFailedCreationsAreNeverReused) {
  AgentHarness h;
  // The second factory call is the one that fails. By then the number 2 is taken, so the next
  // session is s3. The refused contextWindow of -5 uses up 4, and the fork gets s5.
  h.failing_calls = {2};
  EXPECT_EQ(h.open(h.ws.path()), "s1");
  const std::string dir = h.ws.path().string();
  expect_error(h.error("session/new", json{{"cwd", dir}}), rpc::kInvalidParams,
               "cannot open " + dir + ": the index failed", "second");
  EXPECT_EQ(h.open(h.ws.path()), "s3");
  // A refused request after the number was taken uses one up too.
  (void)h.error("session/new", json{{"cwd", dir}, {"contextWindow", -5}});
  EXPECT_EQ(h.call("session/fork", json{{"sessionId", "s1"}})["sessionId"], "s5");
  // Closing the newest session does not give its number back, so an id a client still remembers
  // cannot come to mean another session.
  h.call("session/close", json{{"sessionId", "s5"}});
  EXPECT_EQ(h.open(h.ws.path()), "s6");
}

TEST(AcpSessions, TheInitialModeFollowsTheScriptedEngineSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    SessionMode mode;
  };
  // The switches count only when VIRETON_SCRIPT holds more than blanks; otherwise the mode is
  // write whatever they say. With a script, only the exact text "1" switches one on, so "true" and
  // an invalid byte leave it off. Write needs both switches, execute alone gives preview, and
  // write alone gives ask.
  const Case cases[] = {
      {{}, {"write", false}},
      {{{"VIRETON_WRITE", "1"}, {"VIRETON_EXECUTE", "0"}}, {"write", false}},
      {{{"VIRETON_SCRIPT", "  \n"}}, {"write", false}},
      {{{"VIRETON_SCRIPT", "[\"x\"]"}, {"VIRETON_EXECUTE", "1"}, {"VIRETON_WRITE", "1"}},
       {"write", false}},
      {{{"VIRETON_SCRIPT", "[\"x\"]"}, {"VIRETON_EXECUTE", "1"}}, {"preview", true}},
      {{{"VIRETON_SCRIPT", "[\"x\"]"}, {"VIRETON_EXECUTE", "1"}, {"VIRETON_WRITE", "true"}},
       {"preview", true}},
      {{{"VIRETON_SCRIPT", "[\"x\"]"}, {"VIRETON_WRITE", "1"}}, {"ask", true}},
      {{{"VIRETON_SCRIPT", "[\"x\"]"}, {"VIRETON_EXECUTE", "\xff"}, {"VIRETON_WRITE", "1"}},
       {"ask", true}},
  };
  for (const Case& c : cases) {
    const SessionMode mode = initial_session_mode(vireton::testing::env_of(c.env));
    EXPECT_EQ(mode, c.mode) << ::testing::PrintToString(c.env);
  }

  AgentHarness h({{"VIRETON_SCRIPT", "[\"x\"]"}, {"VIRETON_WRITE", "1"}});
  const json answer = h.call("session/new", json{{"cwd", h.ws.path().string()}});
  EXPECT_EQ(answer["modes"]["currentModeId"], "ask");
  // Ask sets the preview flag too, so a write that reached the file layer in this mode would be
  // staged and not put on the disk.
  EXPECT_TRUE(h.session("s1")->executor.tool_context.preview);
}

TEST(AcpSessions, AnEditorClientIsAttachedOnlyWhenTheEditorOfferedSomething) {
  AgentHarness h;
  struct Seen {
    std::string id;
    ClientCapabilities caps;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  std::vector<Seen> seen;
  std::vector<std::string> asked;
  h.agent->make_client = [&](const std::string& id, std::shared_ptr<std::atomic<bool>> cancel,
                             ClientCapabilities caps) -> std::shared_ptr<tools::ClientIo> {
    // Returning null attaches no client, and the session is opened all the same; the hook only
    // records what it was handed.
    seen.push_back({id, caps, cancel});
    return nullptr;
  };
  std::vector<std::filesystem::path> roots;
  h.agent->make_permission = [&](const std::string& id, const std::filesystem::path& workspace,
                                 std::shared_ptr<std::atomic<bool>>) {
    asked.push_back(id);
    roots.push_back(workspace);
    return std::shared_ptr<agent::ToolApprover>();
  };
  h.open(h.ws.path());
  EXPECT_TRUE(seen.empty());
  // Comes after s1 is open, on purpose: the first session saw no offer and got no client, while s2
  // and its fork s3 are created under the new capabilities.
  h.call("initialize", json{{"clientCapabilities", {{"fs", {{"writeTextFile", true}}}}}});
  h.open(h.ws.path());
  h.call("session/fork", json{{"sessionId", "s2"}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "s2");
  EXPECT_EQ(seen[0].caps, ClientCapabilities{.write_text_file = true});
  // The client must share the session's own flag, since a copy would not see a later cancel.
  EXPECT_EQ(seen[0].cancel, h.session("s2")->cancel);
  EXPECT_EQ(seen[1].id, "s3");
  EXPECT_EQ(seen[1].cancel, h.session("s3")->cancel);
  // Unlike the client, the approver is asked for with every session, s1 included, because it does
  // not depend on what the editor offered.
  EXPECT_EQ(asked, (std::vector<std::string>{"s1", "s2", "s3"}));
  // The questions show paths under the session's own workspace.
  for (const auto& root : roots) EXPECT_EQ(root, h.session("s1")->workspace);
}

TEST(AcpSessions, CloseAndDeleteDropOnlyTheTableEntry) {
  AgentHarness h;
  h.open(h.ws.path());
  h.open(h.ws.path());
  // Holding the pointer keeps the session alive after it leaves the table, so that its cancel flag
  // can still be read.
  const auto held = h.session("s1");
  EXPECT_EQ(h.call("session/close", json{{"sessionId", "s1"}}), json::object());
  expect_error(h.error("session/close", json{{"sessionId", "s1"}}), rpc::kInvalidParams,
               "no such session: s1", "second close");
  EXPECT_EQ(h.call("session/delete", json{{"sessionId", "s2"}}), json::object());
  expect_error(h.error("session/delete", json{{"sessionId", "s2"}}), rpc::kInvalidParams,
               "no such session: s2", "second delete");
  EXPECT_FALSE(held->cancel->load()) << "closing cancels nothing";
  // Nothing was taken from the record earlier in this test, so this covers opening the sessions as
  // well as closing them.
  EXPECT_TRUE(h.take_messages().empty()) << "closing announces nothing";
}

TEST(AcpControl, SetModeSwitchesThePreviewFlagAndTheModeText) {
  AgentHarness h;
  h.open(h.ws.path());
  const auto session = h.session("s1");
  struct Case {
    json params;
    std::optional<std::string> error;  // none: accepted
    bool preview;
    std::string mode;  // the session's mode afterwards
  };
  // The rows run in order on one session, and each starts from the mode the row before it left.
  // The refused rows therefore expect the "ask" of the third row, which shows that a refusal
  // changes nothing. "mode" is read only when "modeId" is absent: a modeId of 5 is an error even
  // beside a valid mode, and when both are valid modeId wins.
  const Case cases[] = {
      {json{{"modeId", "preview"}}, std::nullopt, true, "preview"},
      {json{{"modeId", "write"}}, std::nullopt, false, "write"},
      {json{{"mode", "ask"}}, std::nullopt, true, "ask"},
      {json{{"modeId", 5}, {"mode", "write"}}, "session/set_mode needs modeId", true, "ask"},
      {json{{"modeId", nullptr}}, "session/set_mode needs modeId", true, "ask"},
      {json::object(), "session/set_mode needs modeId", true, "ask"},
      {json{{"modeId", "Write"}}, "unknown mode Write; want ask, preview, or write", true, "ask"},
      {json{{"modeId", "write"}, {"mode", "ask"}}, std::nullopt, false, "write"},
  };
  for (const Case& c : cases) {
    json params = c.params;
    params["sessionId"] = "s1";
    if (c.error) {
      expect_error(h.error("session/set_mode", params), rpc::kInvalidParams, *c.error, params.dump());
    } else {
      EXPECT_EQ(h.call("session/set_mode", params), (json{{"mode", c.mode}})) << params.dump();
    }
    EXPECT_EQ(session->executor.tool_context.preview, c.preview) << params.dump();
    EXPECT_EQ(session->mode(), c.mode) << params.dump();
  }
}

TEST(AcpControl, InterjectionsAreQueuedUnderTheQueueRule) {
  AgentHarness h;
  h.open(h.ws.path());
  const auto session = h.session("s1");
  const std::string refused = "interjection refused (empty or queue full)";
  expect_error(h.error("session/interject", json{{"sessionId", "s1"}, {"text", "   "}}),
               rpc::kInvalidParams, refused, "blank");
  expect_error(h.error("session/interject", json{{"sessionId", "s1"}, {"text", 5}}),
               rpc::kInvalidParams, refused, "no text");
  // With no "text" the prompt's blocks are searched: those holding text are joined by a line feed,
  // even the one without a type, while the image and the bare string are passed over. That gives
  // "a\nb".
  EXPECT_EQ(h.call("session/interject",
                   json{{"sessionId", "s1"},
                        {"prompt", json::parse(R"([{"type": "image"}, {"text": "a"}, "x",
                                                   {"type": "text", "text": "b"}])")}}),
            (json{{"ok", true}}));
  EXPECT_EQ(h.call("session/interject", json{{"sessionId", "s1"}, {"text", " kept as is "}}),
            (json{{"ok", true}}));
  // Surrounding blanks are kept, though a text of blanks alone was refused. Draining also empties
  // the queue, so the loop below fills it from zero to exactly its limit.
  EXPECT_EQ(session->interjections->drain(), (std::vector<std::string>{"a\nb", " kept as is "}));
  for (std::size_t i = 0; i < agent::kMaxInterjections; ++i) {
    ASSERT_EQ(h.call("session/interject", json{{"sessionId", "s1"}, {"text", "t"}}),
              (json{{"ok", true}}));
  }
  expect_error(h.error("session/interject", json{{"sessionId", "s1"}, {"text", "one more"}}),
               rpc::kInvalidParams, refused, "full");
}

TEST(AcpControl, CancelSetsTheSessionsFlag) {
  AgentHarness h;
  h.open(h.ws.path());
  const auto session = h.session("s1");
  // A cancel is a notification in the protocol, with no reply to carry an error, so a missing,
  // malformed or unknown session id is passed over silently.
  for (const json& params : {json::object(), json{{"sessionId", 3}}, json{{"sessionId", "s9"}}}) {
    EXPECT_EQ(h.call("session/cancel", params), nullptr) << params.dump();
  }
  EXPECT_EQ(h.call("session/cancel", json{{"sessionId", "s1"}}), nullptr);
  // Read through the executor's pointer, since that is the flag a running turn watches.
  EXPECT_TRUE(session->executor.cancel->load());

}

// The ledger counts queued prompts by session id. A cancel marks those waiting at that moment and
// sets the flag for the running turn; `starting` takes the next prompt off, clears the flag, and
// returns true when that prompt was already cancelled and must not run.
TEST(AcpControl, ACancelReachesThePromptsQueuedBeforeItAndNoLaterOne) {
  PromptLedger ledger;
  std::atomic<bool> s1{false};
  std::atomic<bool> s2{false};
  // Sent while no prompt was queued: aimed at nothing to come. The flag is
  // set, and the next prompt clears it as it starts.
  ledger.cancelled("s1", &s1);
  EXPECT_TRUE(s1.load());
  // If the flag were left set, a cancel that arrived while the session was idle would stop the
  // user's next prompt.
  EXPECT_FALSE(ledger.starting("s1", &s1));
  EXPECT_FALSE(s1.load());
  // Sent while that turn ran with two more queued: both queued are stopped.
  ledger.queued("s1");
  ledger.queued("s1");
  ledger.cancelled("s1", &s1);
  EXPECT_TRUE(s1.load()) << "the running turn sees it";
  // Queued third, after the cancel. The two starts that follow use up the two marked prompts and
  // return true; the third returns false.
  ledger.queued("s1");
  EXPECT_TRUE(ledger.starting("s1", &s1));
  EXPECT_FALSE(s1.load()) << "spent on the prompt it answered";
  // The flag pointer may be null, and the prompt is still counted and still stopped.
  EXPECT_TRUE(ledger.starting("s1", nullptr));
  // Queued after the cancel: runs.
  EXPECT_FALSE(ledger.starting("s1", &s1));
  // Another session's cancel is its own.
  ledger.queued("s2");
  ledger.cancelled("s1", &s1);
  EXPECT_FALSE(s2.load());
  EXPECT_FALSE(ledger.starting("s2", &s2));
  // A closed session's counts start again; a cancel for a session not yet
  // opened still stops its queued prompt.
  ledger.queued("s1");
  ledger.cancelled("s1", nullptr);
  // Drops the queued prompt and its pending cancel together. Without this the next start under
  // that id would return true for a cancel meant for the closed session.
  ledger.forget("s1");
  EXPECT_FALSE(ledger.starting("s1", nullptr));
  ledger.queued("s3");
  ledger.cancelled("s3", nullptr);
  // The count is kept by id, not in a session, so a prompt can be stopped before its session
  // exists.
  EXPECT_TRUE(ledger.starting("s3", nullptr));
}

TEST(AcpFork, CopiesConversationTaskModeAndHistoryIntoANewExecutor) {
  AgentHarness h;
  std::filesystem::create_directories(h.ws.path() / "b");
  h.open(h.ws.path());
  // A fork of a session never prompted starts unprompted, in its directory.
  EXPECT_EQ(h.call("session/fork", json{{"sessionId", "s1"}}), (json{{"sessionId", "s2"}}));
  EXPECT_FALSE(h.session("s2")->prompted.load());
  EXPECT_EQ(h.session("s2")->workspace, std::filesystem::canonical(h.ws.path()));

  // Gives the source a distinct value for each thing a fork must copy, and for the two it must
  // leave behind: the context setting of 1234 and the waiting interjection.
  const auto source = h.session("s1");
  source->executor.messages.push_back(agent::user_message("fix the parser"));
  source->executor.task = "fix the parser";
  source->executor.tool_calls = 7;
  source->history->append(json{{"sessionUpdate", "plan"}, {"entries", json::array()}});
  h.call("session/set_mode", json{{"sessionId", "s1"}, {"modeId", "preview"}});
  source->executor.settings.assigned_tokens = 1234;
  source->interjections->push("waiting");

  EXPECT_EQ(h.call("session/fork", json{{"sessionId", "s1"}, {"cwd", (h.ws.path() / "b").string()}}),
            (json{{"sessionId", "s3"}}));
  const auto fork = h.session("s3");
  // A given cwd replaces the source's directory, while the conversation still comes from the
  // source.
  EXPECT_EQ(fork->workspace, std::filesystem::canonical(h.ws.path() / "b"));
  EXPECT_EQ(fork->executor.messages, source->executor.messages);
  EXPECT_EQ(fork->executor.task, "fix the parser");
  EXPECT_TRUE(fork->executor.tool_context.preview);
  EXPECT_EQ(fork->mode(), "preview");
  EXPECT_TRUE(fork->prompted.load());
  EXPECT_EQ(fork->history->copy(), source->history->copy());
  EXPECT_EQ(fork->executor.tool_calls, 7u) << "new calls must not reuse the copied ids";
  EXPECT_FALSE(fork->executor.settings.assigned_tokens) << "context settings are not copied";
  EXPECT_EQ(fork->interjections->size(), 0u);
  // The histories were equal in content above, yet they must be separate objects, as must the
  // cancel flags: otherwise a cancel or a new entry in one session would show in the other.
  EXPECT_NE(fork->cancel, source->cancel);
  EXPECT_NE(fork->history, source->history);

  expect_error(h.error("session/fork", json{{"sessionId", "s1"}, {"cwd", "b"}}),
               rpc::kInvalidParams, "cwd must be an absolute path", "relative");
  const std::string gone = (h.ws.path() / "gone").string();
  expect_error(h.error("session/fork", json{{"sessionId", "s1"}, {"cwd", gone}}),
               rpc::kInvalidParams, "cannot fork: " + gone + ": No such file or directory", "gone");
  // Taken from the record, so that it names the next factory call however many were made before.
  h.failing_calls = {h.factory_dirs.size() + 1};
  expect_error(h.error("session/fork", json{{"sessionId", "s1"}}), rpc::kInvalidParams,
               "cannot fork: the index failed", "factory");
  // The three forks refused above left no entry behind.
  EXPECT_EQ(h.agent->sessions.size(), 3u);
}

TEST(AcpList, FiltersByDirectoryAndTitlesByTheTaskFirstLine) {
  AgentHarness h;
  std::filesystem::create_directories(h.ws.path() / "other");
  h.open(h.ws.path());
  h.open(h.ws.path());
  h.open(h.ws.path() / "other");
  // The title is the first line of the task with its blanks and carriage return trimmed, here "fix
  // the parser". The first line of s2 is blank, and the title falls back to "New session" without
  // trying the second line; s3 has no task and gets the same.
  h.session("s1")->executor.task = "  fix the parser \r\nand the tests";
  h.session("s2")->executor.task = " \n second line only";

  // Keyed by session id, so these checks do not depend on the order of the list.
  const auto listed = [&](const json& params) {
    std::map<std::string, json> out;
    const json answer = h.call("session/list", params);
    for (const json& entry : answer["sessions"]) {
      out[entry["sessionId"].get<std::string>()] = entry;
    }
    return out;
  };
  const std::string root = std::filesystem::canonical(h.ws.path()).string();
  const auto all = listed(json::object());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at("s1"), (json{{"cwd", root}, {"sessionId", "s1"}, {"title", "fix the parser"}}));
  EXPECT_EQ(all.at("s2")["title"], "New session");
  EXPECT_EQ(all.at("s3")["title"], "New session");
  EXPECT_EQ(all.at("s3")["cwd"], root + "/other");

  // Three spellings of the workspace root, all brought to one form before comparing. The match is
  // on the whole path and not a prefix, so s3 in root/other stays out.
  for (const std::string& filter : {root + "/", root + "//", h.ws.path().string() + "/other/.."}) {
    const auto some = listed(json{{"cwd", filter}});
    EXPECT_EQ(some.size(), 2u) << filter;
    EXPECT_EQ(some.count("s3"), 0u) << filter;
  }
  // A directory that does not exist gives an empty list, not the error that opening a session
  // there would give.
  EXPECT_TRUE(listed(json{{"cwd", root + "/nowhere"}}).empty());
  EXPECT_EQ(listed(json{{"cwd", 5}}).size(), 3u) << "a filter that is not text is none";
  AgentHarness empty;
  EXPECT_EQ(empty.call("session/list", nullptr), (json{{"sessions", json::array()}}));
}

TEST(AcpContext, SetContextWritesTheSettingsAndReportsTheFigures) {
  AgentHarness h;
  h.open(h.ws.path());
  const auto session = h.session("s1");
  expect_error(h.error("session/set_context", json{{"sessionId", "s1"}}), rpc::kInvalidParams,
               "session/set_context needs contextWindow or compactAt", "neither");

  struct Case {
    json params;
    std::uint32_t assigned;
    std::uint32_t compact_at;
  };
  // The rows run in order on one session, and each request replaces both settings. The third row
  // sends only compactAt, and the 10000 assigned by the second is gone: the window is back at
  // 26214.
  const Case cases[] = {
      {json{{"contextWindow", 50000}}, 26214, 15319},  // the 80 per cent cap holds
      {json{{"contextWindow", 10000}, {"compactAt", 2000}}, 10000, 2000},
      {json{{"compactAt", 999999}}, 26214, 19149},  // lowered to the input limit
      {json{{"compactAt", nullptr}}, 26214, 15319},  // clears both
      {json{{"contextWindow", 4294967295u}}, 26214, 15319},
  };
  for (const Case& c : cases) {
    json params = c.params;
    params["sessionId"] = "s1";
    const json context = h.call("session/set_context", params)["context"];
    EXPECT_EQ(context["assignedContext"], c.assigned) << params.dump();
    EXPECT_EQ(context["compactAt"], c.compact_at) << params.dump();
  }
  EXPECT_FALSE(session->executor.settings.compact_at_tokens);
  // The setting keeps the number as asked, here the largest 32-bit value; the cap is applied only
  // when the figures are worked out.
  EXPECT_EQ(session->executor.settings.assigned_tokens, 4294967295u);

  // Busy while a turn holds the executor: nothing changes.
  std::unique_lock turn(session->in_use);
  // Sent from a second thread because this one holds the lock, and a thread may not try a standard
  // mutex it already owns. The window of 5 is an acceptable value, so being busy is the only
  // ground for refusal.
  std::thread other([&] {
    expect_error(h.error("session/set_context", json{{"sessionId", "s1"}, {"contextWindow", 5}}),
                 rpc::kInvalidParams, "session is busy; change context between turns", "busy");
  });
  // Joined before the unlock, so that the request is surely answered while the turn still holds
  // the session.
  other.join();
  turn.unlock();
  EXPECT_EQ(session->executor.settings.assigned_tokens, 4294967295u);
}

}  // namespace
}  // namespace vireton::acp
