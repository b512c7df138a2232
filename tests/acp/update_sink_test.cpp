/*
 * Checks the way from a trace event to a session/update message. session_update turns an event
 * into a payload or into nothing, and the observer on an opened session's tracer passes the result
 * to both the session's history and the peer. The history holds bare updates without a session id,
 * so a load can replay them, and a fork can replay its copy under its own id. take_messages drains
 * what was sent, so a later read sees just what came after the previous one.
 */
#include "vireton/acp/update_sink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/acp_fixture.h"
#include "vireton/acp/tool_labels.h"
#include "vireton/agent/dispatch.h"
#include "vireton/mission/tracer.h"

namespace vireton::acp {
namespace {

using nlohmann::json;
using Event = mission::TraceEvent;
using harness::AgentHarness;

TEST(SessionUpdate, FourKindsBecomePayloadsAndTheRestNothing) {
  const std::filesystem::path root = "/ws";
  struct Case {
    const char* label;
    Event event;
    json payload;  // null: nothing is sent
  };
  // In the ToolCall rows the boolean decides between completed and failed, the list after it holds
  // the changed paths, and the last number is the call number that ends up in the id. The expected
  // payloads leave out toolCallId, which the loop below adds.
  const Case cases[] = {
      {"plan", Event::PlanProduced{{"read", "fix", "test"}},
       json::parse(R"({"entries": [
           {"content": "read", "priority": "medium", "status": "pending"},
           {"content": "fix", "priority": "medium", "status": "pending"},
           {"content": "test", "priority": "medium", "status": "pending"}],
         "sessionUpdate": "plan"})")},
      {"message", Event::AgentMessage{3, "Hel"},
       json::parse(R"({"content": {"text": "Hel", "type": "text"},
                       "sessionUpdate": "agent_message_chunk"})")},
      {"thought", Event::Thought{3, "hmm"},
       json::parse(R"({"content": {"text": "hmm", "type": "text"},
                       "sessionUpdate": "agent_thought_chunk"})")},
      {"read with a relative path",
       Event::ToolCall{2, "read_file", json{{"path", "src/a.py"}}, "text", false, {}, 4},
       json::parse(R"({"content": [{"content": {"text": "text", "type": "text"}, "type": "content"}],
         "kind": "read", "locations": [{"path": "/ws/src/a.py"}],
         "rawInput": {"path": "src/a.py"}, "rawOutput": "text", "sessionUpdate": "tool_call",
         "status": "completed", "title": "read_file src/a.py"})")},
      {"a failed write names the changed file once",
       Event::ToolCall{2, "write_file", json{{"path", "/ws/b.py"}}, "boom", true, {"/ws//b.py"}, 5},
       json::parse(R"({"content": [{"content": {"text": "boom", "type": "text"}, "type": "content"}],
         "kind": "edit", "locations": [{"path": "/ws//b.py"}],
         "rawInput": {"path": "/ws/b.py"}, "rawOutput": "boom", "sessionUpdate": "tool_call",
         "status": "failed", "title": "write_file /ws/b.py"})")},
      {"an MCP tool without an object input",
       Event::ToolCall{1, "files.stat", json::array({1}), "", false, {}, 6},
       json::parse(R"({"content": [{"content": {"text": "", "type": "text"}, "type": "content"}],
         "kind": "other", "locations": [], "rawInput": [1], "rawOutput": "",
         "sessionUpdate": "tool_call", "status": "completed", "title": "files.stat"})")},
      {"step started", Event::StepStarted{1, "s"}, nullptr},
      {"halt", Event::Halt{1, "done", ""}, nullptr},
      {"task finished", Event::TaskFinished{.steps_used = 2, .outcome = "done"}, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<json> got = session_update(root, c.event);
    // A null payload stands for an empty optional, so these rows end here, before anything
    // dereferences the result.
    if (c.payload.is_null()) {
      EXPECT_FALSE(got) << c.label;
      continue;
    }
    ASSERT_TRUE(got) << c.label;
    json expected = c.payload;
    if (const auto* call = std::get_if<Event::ToolCall>(&c.event.value)) {
      // The identifier: the shared label plus the executor's call number.
      expected["toolCallId"] = tool_call_id(call->tool, *call->input, call->call);
      // Checked apart from tool_call_id, which also built the expected value: the read_file row,
      // call 4, must have an id that ends in "-4".
      EXPECT_TRUE(expected["toolCallId"].get<std::string>().ends_with(fmt::format("-{}", call->call)));
    }
    EXPECT_EQ(*got, expected) << c.label;
  }
}

TEST(SessionUpdate, IdenticalCallsGetDistinctIdentifiers) {
  const json input = {{"path", "a.py"}, {"text", "x"}};
  // The two events differ in the call number alone, 1 against 2. An id made from the tool and
  // input digest would be the same for both, and a client could not tell the calls apart.
  const auto first = session_update("/ws", Event::ToolCall{1, "write_file", input, "ok", false, {}, 1});
  const auto second = session_update("/ws", Event::ToolCall{1, "write_file", input, "ok", false, {}, 2});
  EXPECT_NE((*first)["toolCallId"], (*second)["toolCallId"]);
  EXPECT_EQ((*first)["title"], (*second)["title"]);
}

TEST(UpdateSink, RecordsAndSendsWhatTheExecutorTracesAndLoadReplaysIt) {
  AgentHarness h;
  const std::string id = h.open(h.ws.path());
  const auto session = h.session(id);
  const mission::Tracer& tracer = session->executor.tracer;
  // Without an observer the events below would reach neither the history nor the peer, so the test
  // stops here.
  ASSERT_TRUE(tracer.observer);
  mission::write_trace_event(tracer, Event::PlanProduced{{"one"}});
  for (const char* fragment : {"a", "b", "c", "d", "e"}) {
    mission::write_trace_event(tracer, Event::AgentMessage{1, fragment});
  }
  mission::write_trace_event(tracer, Event::Halt{1, "done", ""});
  const std::vector<json> sent = h.take_messages();
  // Seven events were written, one plan, five fragments and one halt, and the halt yields no
  // payload, which leaves six messages.
  ASSERT_EQ(sent.size(), 6u);
  for (const json& message : sent) {
    EXPECT_EQ(message["method"], "session/update");
    EXPECT_EQ(message["jsonrpc"], "2.0");
    // A JSON-RPC message without an id is a notification, so the peer owes no reply to an update.
    EXPECT_FALSE(message.contains("id"));
    EXPECT_EQ(message["params"]["sessionId"], id);
  }
  EXPECT_EQ(sent[0]["params"]["update"]["sessionUpdate"], "plan");
  EXPECT_EQ(sent[5]["params"]["update"]["content"]["text"], "e");
  std::vector<json> updates;
  for (const json& message : sent) updates.push_back(message["params"]["update"]);
  // The history must equal the update objects alone; the surrounding params, with the session id,
  // are added on sending.
  EXPECT_EQ(session->history->copy(), updates);

  // Each load sends the same list again, and records nothing twice.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(h.call("session/load", json{{"sessionId", id}, {"cwd", "ignored"}}), json::object());
    // Comparing whole messages also fixes the order of the replay and the session id in it.
    EXPECT_EQ(h.take_messages(), sent) << "round " << round;
    EXPECT_EQ(session->history->copy().size(), 6u);
  }

  // A fork replays the copy under its own id.
  const std::string fork = h.call("session/fork", json{{"sessionId", id}})["sessionId"];
  h.call("session/load", json{{"sessionId", fork}});
  const std::vector<json> replayed = h.take_messages();
  // Exactly six messages also shows that the fork call itself sent no update.
  ASSERT_EQ(replayed.size(), 6u);
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    EXPECT_EQ(replayed[i]["params"]["sessionId"], fork);
    EXPECT_EQ(replayed[i]["params"]["update"], updates[i]);
  }
  // The fork's own updates go to its history only.
  mission::write_trace_event(h.session(fork)->executor.tracer, Event::Thought{1, "mine"});
  // Six copied updates plus the new thought make seven, while the source session stays at six, so
  // the two histories do not share storage.
  EXPECT_EQ(h.session(fork)->history->copy().size(), 7u);
  EXPECT_EQ(session->history->copy().size(), 6u);
}

// The permission request and the report of a call name it alike, and two
// identical calls of one turn are two calls.
TEST(UpdateSink, ToolCallIdsAreThoseThePermissionAskerWasGiven) {
  class Asker final : public agent::ToolApprover {
   public:
    // Refusing here means the first call can complete only if the dispatcher asks through
    // approve_call, which carries the call number.
    bool approve(std::string_view, const json&) override { return false; }
    bool approve_call(std::uint64_t call, std::string_view tool, const json& input) override {
      ids.push_back(tool_call_id(tool, input, call));
      // The id is stored before the test, so the size is 1 for the first call, which is allowed,
      // and 2 for the second, which is refused.
      return ids.size() != 2;
    }
    std::vector<std::string> ids;
  };
  AgentHarness h;
  auto asker = std::make_shared<Asker>();
  // The factory is set before the session is opened and hands back the one shared approver, so the
  // test can read the ids it collected.
  h.agent->make_permission = [&](const std::string&, const std::filesystem::path&,
                                 std::shared_ptr<std::atomic<bool>>) {
    return asker;
  };
  const std::string id = h.open(h.ws.path());
  const json input = {{"path", "notes.txt"}, {"content", "hello\n"}};
  agent::RunState state;
  agent::TurnRecord turn;
  // Tool and input are the same in both calls, so nothing but the call number can make their
  // reported ids differ.
  agent::dispatch_tool_calls(h.session(id)->executor, state, turn, 1,
                             {{"a", "write_file", input}, {"b", "write_file", input}});

  std::vector<json> calls;
  // Other kinds of update may be among the messages, so the tool_call reports are picked out
  // before they are counted.
  for (const json& message : h.take_messages()) {
    if (message["params"]["update"]["sessionUpdate"] == "tool_call") {
      calls.push_back(message["params"]["update"]);
    }
  }
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(asker->ids.size(), 2u);
  EXPECT_NE(asker->ids[0], asker->ids[1]);
  EXPECT_EQ(calls[0]["toolCallId"], asker->ids[0]);
  EXPECT_EQ(calls[1]["toolCallId"], asker->ids[1]);
  EXPECT_EQ(calls[0]["status"], "completed");
  EXPECT_EQ(calls[1]["status"], "failed");
  EXPECT_EQ(calls[1]["rawOutput"], "write_file was not permitted");
  // The file the call changed and the path in its input are the same file, so one location is
  // expected, joined to the session's own workspace.
  EXPECT_EQ(calls[0]["locations"],
            json::array({json{{"path", (h.session(id)->workspace / "notes.txt").string()}}}));
  EXPECT_EQ(h.ws.read("notes.txt"), "hello\n");
}

TEST(UpdateSink, AClosedPeerLosesTheUpdateButTheHistoryKeepsIt) {
  AgentHarness h;
  const std::string id = h.open(h.ws.path());
  // The peer is closed before the event is written, so the history entry cannot depend on a
  // successful send.
  rpc::close_rpc_peer(h.agent->peer);
  mission::write_trace_event(h.session(id)->executor.tracer, Event::AgentMessage{1, "late"});
  EXPECT_TRUE(h.take_messages().empty());
  EXPECT_EQ(h.session(id)->history->copy().size(), 1u);
}

}  // namespace
}  // namespace vireton::acp
