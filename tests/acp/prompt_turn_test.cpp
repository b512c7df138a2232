/*
 * Checks how prompt blocks become task text, how a halt becomes a stop reason, and how prompts,
 * cancels and failures change a session. The first two tests call plain functions; the others open
 * a session through AgentHarness, whose build_executor hook supplies a fake engine in place of a
 * model. TurnHarness keeps that engine and the board reports, so after each call a test can see
 * how many scripted replies were used and what was reported. An engine call takes one reply, so
 * the count left tells a planned turn from an unplanned one, and a turn that ran from one that
 * never started.
 */
#include "vireton/acp/prompt_turn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "acp/acp_fixture.h"
#include "agent/loop_fixture.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/mock.h"

namespace vireton::acp {
namespace {

using nlohmann::json;
using harness::AgentHarness;

TEST(PromptTask, EachBlockGivesItsText) {
  struct Case {
    json block;
    std::string text;
  };
  // Malformed blocks are part of the contract: a text that is not a string gives an empty text,
  // while a block with an unusable type, or one that is no object, gives the unknown marker. A
  // resource shows its URI in the label and adds its text on the next line; a blob is never copied
  // into the task.
  const Case cases[] = {
      {{{"type", "text"}, {"text", "fix it"}}, "fix it"},
      {{{"type", "text"}, {"text", 5}}, ""},
      {{{"type", "resource_link"}, {"uri", "file:///w/a.py"}}, "file:///w/a.py"},
      {{{"type", "image"}, {"data", "AAAA"}}, "[image content]"},
      {{{"type", "audio"}}, "[audio content]"},
      {{{"type", "resource"},
        {"resource", {{"uri", "file:///w/a.py"}, {"text", "def a():\n    pass\n"}}}},
       "[resource content: file:///w/a.py]\ndef a():\n    pass\n"},
      {{{"type", "resource"}, {"resource", {{"uri", "file:///w/b.bin"}, {"blob", "AA=="}}}},
       "[resource content: file:///w/b.bin]"},
      {{{"type", "resource"}}, "[resource content]"},
      {{{"type", 3}}, "[unknown content]"},
      {json::array(), "[unknown content]"},
      {"text", "[unknown content]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block.dump());
    EXPECT_EQ(acp_prompt_block_text(c.block), c.text);
  }

  // A block with empty text adds no line of its own: "A", "" and "B" join to "A\nB", not "A\n\nB".
  const json joined = {{"prompt",
                        {{{"type", "text"}, {"text", "A"}},
                         {{"type", "text"}, {"text", ""}},
                         {{"type", "text"}, {"text", "B"}}}}};
  EXPECT_EQ(acp_prompt_task(joined), "A\nB");
  // A prompt that is not a list, an absent prompt and params that are no object all give an empty
  // task instead of throwing.
  EXPECT_EQ(acp_prompt_task(json{{"prompt", "A"}}), "");
  EXPECT_EQ(acp_prompt_task(json::object()), "");
  EXPECT_EQ(acp_prompt_task(json::array()), "");
}

TEST(PromptTurn, StopReasonsFollowTheHalt) {
  // A stuck run ends like a finished one as far as the editor can tell; only a spent budget and a
  // cancel have stop reasons of their own.
  EXPECT_EQ(acp_stop_reason(agent::Halt::continue_), "end_turn");
  EXPECT_EQ(acp_stop_reason(agent::Halt::done), "end_turn");
  EXPECT_EQ(acp_stop_reason(agent::Halt::stuck), "end_turn");
  EXPECT_EQ(acp_stop_reason(agent::Halt::budget_exhausted), "max_turn_requests");
  EXPECT_EQ(acp_stop_reason(agent::Halt::cancelled), "cancelled");
}

// An agent whose sessions run on a scripted engine with a ladder that
// passes, and whose board reports are kept.
struct TurnHarness {
  explicit TurnHarness(std::vector<engine::Response> script,
                       std::map<std::string, std::string> env = {})
      : harness(std::move(env)) {
    // Runs while the constructor opens the session, which is what fills in engine. The lambda
    // holds this, so a TurnHarness must stay where it was built. The script is held by value, so
    // each executor built starts from the full script.
    harness.build_executor = [this, script](const std::filesystem::path& dir) {
      agent::Zorid z = agent::testing::scripted_executor(
          dir, script, {agent::testing::sh_tier(1, "check", "true")});
      z.settings.judge = false;
      z.settings.memory = false;
      // The cast gives null for any other engine type, and the tests use the pointer without
      // checking it.
      engine = std::dynamic_pointer_cast<engine::MockEngine>(z.engine);
      return z;
    };
    harness.agent->prompt_turn = acp_prompt_turn;
    harness.agent->report_session = [this](json report) { reports.push_back(std::move(report)); };
    id = harness.open(harness.ws.path());
    // Only the turns' reports from here on (opening reported the session).
    reports.clear();
  }

  json prompt(const std::string& text) {
    return harness.call("session/prompt",
                        json{{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", text}}}}});
  }

  AgentHarness harness;
  std::shared_ptr<engine::MockEngine> engine;
  std::vector<json> reports;
  std::string id;
};

TEST(PromptTurn, RunsTheTaskAndReportsTheTurn) {
  TurnHarness t({agent::testing::text_reply("The parser reads tokens."),
                 agent::testing::text_reply("It skips comments too.")});
  t.harness.call("session/set_mode", json{{"sessionId", t.id}, {"modeId", "ask"}});

  const json first = t.prompt("explain the parser");
  EXPECT_EQ(first["stopReason"], "end_turn");
  ASSERT_TRUE(first["missionId"].is_string()) << first.dump();
  // Two replies were scripted and one is left, so this three-word prompt cost a single engine
  // call.
  EXPECT_EQ(t.engine->remaining(), 1U) << "five words or fewer: no planner call";

  ASSERT_EQ(t.reports.size(), 1U);
  const json& report = t.reports.front();
  EXPECT_EQ(report["id"], t.id);
  EXPECT_EQ(report["name"], t.id);
  EXPECT_EQ(report["role"], "executor");
  EXPECT_EQ(report["mode"], "ask") << "the session's real mode";
  EXPECT_EQ(report["state"], "done");
  EXPECT_EQ(report["halt"], "done");
  EXPECT_EQ(report["model"], "mock");
  EXPECT_EQ(report["files"], json::array());
  EXPECT_TRUE(report["native_context"].is_null());

  // The second prompt continues the conversation and the mission.
  const json second = t.prompt("what about comments?");
  EXPECT_EQ(second["stopReason"], "end_turn");
  EXPECT_EQ(second["missionId"], first["missionId"]);
  EXPECT_EQ(t.engine->remaining(), 0U);
  const agent::Zorid& z = t.harness.session(t.id)->executor;
  ASSERT_FALSE(z.messages.empty());
  // The stored content is put into a Response because response_text reads the text out of one.
  engine::Response last;
  last.content = z.messages.back().content;
  EXPECT_EQ(engine::response_text(last), "It skips comments too.");
}

TEST(PromptTurn, AnEmptyPromptIsRefusedAndLeavesTheSessionUnprompted) {
  TurnHarness t({agent::testing::text_reply("unused")});
  // The last prompt is a well-formed text block holding only a space, an ideographic space and a
  // line break, so blankness has to cover Unicode spaces as well as ASCII ones.
  for (const json& prompt : {json(nullptr), json("text"), json::array(),
                             json::array({{{"type", "text"}, {"text", " \u3000\n"}}})}) {
    SCOPED_TRACE(prompt.dump());
    const rpc::RpcError error =
        t.harness.error("session/prompt", json{{"sessionId", t.id}, {"prompt", prompt}});
    EXPECT_EQ(error.code, rpc::kInvalidParams);
    EXPECT_EQ(error.message, "an empty prompt has nothing to do");
  }
  // The flag must stay clear because a session's first turn is the one that may plan; a refused
  // prompt must not use that up.
  EXPECT_FALSE(t.harness.session(t.id)->prompted.load());
  EXPECT_EQ(t.engine->remaining(), 1U);
  // These params have no prompt either, yet the error names the session: the session is looked up
  // before the prompt is judged.
  EXPECT_EQ(t.harness.error("session/prompt", json{{"sessionId", "s9"}}).message,
            "no such session: s9");
}

TEST(PromptTurn, ACancelSentWhileThePromptWaitedCancelsIt) {
  TurnHarness t({agent::testing::text_reply("done.")});
  const json prompt = {{"sessionId", t.id},
                       {"prompt", {{{"type", "text"}, {"text", "explain the parser"}}}}};
  // The reader queued the prompt, then session/cancel came before the
  // worker took the prompt up.
  acp_note_queued(*t.harness.agent, json{{"method", "session/prompt"}, {"params", prompt}});
  // The cancel counts only because the prompt was noted as queued just above. Without that note it
  // would stop nothing, as the next test shows.
  t.harness.call("session/cancel", json{{"sessionId", t.id}});
  const json answer = t.harness.call("session/prompt", prompt);
  EXPECT_EQ(answer["stopReason"], "cancelled");
  EXPECT_EQ(t.engine->remaining(), 1U) << "the engine was not asked";
  EXPECT_TRUE(t.reports.empty());
  EXPECT_FALSE(t.harness.session(t.id)->prompted.load()) << "nothing ran: the first turn is to come";
  // The cancel was spent on that prompt: the next one runs.
  EXPECT_EQ(t.prompt("explain the parser")["stopReason"], "end_turn");
}

TEST(PromptTurn, ACancelSentWhenNoPromptWaitedStopsNothing) {
  // A Stop pressed just too late: before the first prompt, or after a turn
  // answered. The next prompt runs, and the first one plans.
  for (const bool after_a_turn : {false, true}) {
    SCOPED_TRACE(after_a_turn ? "after a turn" : "before the first prompt");
    TurnHarness t({agent::testing::text_reply("1. Read the parser"),
                   agent::testing::text_reply("The parser reads tokens."),
                   agent::testing::text_reply("It skips comments.")});
    if (after_a_turn) {
      ASSERT_EQ(t.prompt("please explain how the parser reads input")["stopReason"], "end_turn");
    }
    const std::size_t before = t.engine->remaining();
    t.harness.call("session/cancel", json{{"sessionId", t.id}});
    // At seven words this prompt is long enough for the planner, unlike "explain the parser".
    const json answer = t.prompt("please explain how the parser reads input");
    EXPECT_EQ(answer["stopReason"], "end_turn");
    EXPECT_TRUE(answer["missionId"].is_string()) << answer.dump();
    // Before any turn, 3 replies fall to 1: plan and answer. After a turn that already took 2, the
    // one left falls to 0: an answer only.
    EXPECT_EQ(before - t.engine->remaining(), after_a_turn ? 1U : 2U)
        << "a first turn plans, a later one continues";
    EXPECT_EQ(t.reports.size(), after_a_turn ? 2U : 1U);
  }
}

TEST(PromptTurn, ACancelDuringPlanningReachesTheFirstStep) {
  // The planner's reply is where the editor cancels: the loop must see it.
  struct CancellingEngine final : engine::Engine {
    std::shared_ptr<std::atomic<bool>> cancel;
    int calls = 0;
    engine::Response complete(const engine::EngineRequest&) override {
      ++calls;
      // The flag goes up before the reply is returned, so planning itself succeeds and only the
      // code after it can notice the cancel.
      cancel->store(true);
      return agent::testing::text_reply("1. Read the parser");
    }
    std::string_view name() const override { return "cancelling"; }
    bool supports_native_tools() const override { return true; }
  };
  AgentHarness harness;
  auto engine = std::make_shared<CancellingEngine>();
  harness.build_executor = [&](const std::filesystem::path& dir) {
    agent::Zorid z = agent::testing::scripted_executor(
        dir, {}, {agent::testing::sh_tier(1, "check", "true")});
    // Replaces the scripted engine, which is why the script above is empty.
    z.engine = engine;
    z.settings.judge = false;
    z.settings.memory = false;
    engine->cancel = z.cancel;
    return z;
  };
  harness.agent->prompt_turn = acp_prompt_turn;
  const std::string id = harness.open(harness.ws.path());
  // The flag that matters is the one held by the opened session, so the engine is pointed at that
  // one before the prompt.
  engine->cancel = harness.session(id)->cancel;
  const json answer = harness.call(
      "session/prompt",
      json{{"sessionId", id},
           {"prompt", {{{"type", "text"}, {"text", "please explain how the parser reads input"}}}}});
  EXPECT_EQ(answer["stopReason"], "cancelled");
  EXPECT_EQ(engine->calls, 1) << "only the planner was asked";
}

TEST(PromptTurn, AScriptedEngineIsNotAskedForAPlan) {
  TurnHarness t({agent::testing::text_reply("The parser reads one token at a time.")},
                {{"VIRETON_SCRIPT", "[\"x\"]"}});
  // The same prompt takes two replies elsewhere. Here a planner call would eat the only reply and
  // leave the loop's own call to fail.
  const json answer = t.prompt("please explain how the parser reads input");
  EXPECT_EQ(answer["stopReason"], "end_turn");
  EXPECT_EQ(t.engine->remaining(), 0U);
}

TEST(PromptTurn, AFailedTurnIsAnInternalErrorAndTheSessionGoesOn) {
  // The script is used up at once: the engine call fails.
  TurnHarness t({});
  const rpc::RpcError error =
      t.harness.error("session/prompt", json{{"sessionId", t.id},
                                             {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  EXPECT_EQ(error.code, rpc::kInternalError);
  EXPECT_TRUE(error.message.starts_with("the turn failed: ")) << error.message;
  EXPECT_TRUE(t.reports.empty());
  // Unlike a refused prompt, or one cancelled while it waited, a turn that fails has started, so
  // the session counts as prompted.
  EXPECT_TRUE(t.harness.session(t.id)->prompted.load());
  EXPECT_TRUE(t.harness.session(t.id)->in_use.try_lock()) << "the lock was released";
  // A try_lock that succeeds takes the lock, so it has to be given back.
  t.harness.session(t.id)->in_use.unlock();
}

}  // namespace
}  // namespace vireton::acp
