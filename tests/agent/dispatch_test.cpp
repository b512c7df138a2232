// Tool calls of a reply: guards, approval, refusals, the verify
// interception, repeated calls and journal failures.

#include "vireton/agent/dispatch.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/executor_fixture.h"
#include "support/temp_dir.h"
#include "vireton/agent/halting.h"
#include "vireton/base/error.h"
#include "vireton/mission/trace_event.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/tool.h"

namespace vireton::agent::testing {
namespace {

using vireton::testing::TempDir;

// Records the input it got; fails or errs when told to.
class FakeTool final : public tools::Tool {
 public:
  enum class Mode { ok, throws, error_output };
  FakeTool(std::string name, bool mutating, Mode mode = Mode::ok)
      : name_(std::move(name)), mutating_(mutating), mode_(mode) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake"; }
  nlohmann::json input_schema() const override { return {{"type", "object"}}; }
  bool is_mutating() const override { return mutating_; }
  tools::ToolOutput call(const nlohmann::json& input, const tools::ToolContext&) const override {
    seen->push_back(input);
    if (mode_ == Mode::throws) throw Error("disk full").context("writing x");
    if (mode_ == Mode::error_output) return tools::ToolOutput::error("no match");
    return tools::ToolOutput::ok(name_ + " ran");
  }
  std::shared_ptr<std::vector<nlohmann::json>> seen = std::make_shared<std::vector<nlohmann::json>>();

 private:
  std::string name_;
  bool mutating_;
  Mode mode_;
};

// Denies "blocked"; rewrites the input of "run".
class TestGuard final : public tools::ToolGuard {
 public:
  std::string name() const override { return "test-guard"; }
  tools::GuardDecision before_call(std::string_view tool, const nlohmann::json& input) const override {
    if (tool == "blocked") return tools::GuardDecision::deny("not here");
    if (tool == "run") {
      nlohmann::json changed = input;
      changed["sandboxed"] = true;
      return tools::GuardDecision::replace(changed);
    }
    return tools::GuardDecision::allow();
  }
  void after_call(std::string_view, const nlohmann::json&, tools::ToolOutput&) const override {}
};

class Approver final : public ToolApprover {
 public:
  bool approve(std::string_view tool, const nlohmann::json& input) override {
    asked.emplace_back(std::string(tool), input);
    return tool != "danger";
  }
  std::vector<std::pair<std::string, nlohmann::json>> asked;
};

struct Dispatch : ::testing::Test {
  Dispatch() : z(executor_new(parts_for(ws.path()))) {
    run = std::make_shared<FakeTool>("run", true);
    z.tools = tools::ToolRegistry(
        {run, std::make_shared<FakeTool>("fail", true, FakeTool::Mode::throws),
         std::make_shared<FakeTool>("grep", false, FakeTool::Mode::error_output),
         std::make_shared<FakeTool>("danger", true), std::make_shared<FakeTool>("blocked", true),
         std::make_shared<FakeTool>("look", false)},
        {std::make_shared<TestGuard>()});
    z.approver = approver;
  }
  std::vector<engine::Content::ToolResult> last_results() const {
    std::vector<engine::Content::ToolResult> out;
    for (const auto& m : z.messages) {
      if (m.content.empty() || m.content.front().as_tool_result() == nullptr) continue;
      out.clear();
      for (const auto& c : m.content) out.push_back(*c.as_tool_result());
    }
    return out;
  }
  TempDir ws;
  Zorid z;
  std::shared_ptr<FakeTool> run;
  std::shared_ptr<Approver> approver = std::make_shared<Approver>();
  RunState state;
};

TEST_F(Dispatch, EachWayACallCanEndIsAResultForTheEngine) {
  struct Case {
    std::string name;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases{
      {"nope", "unknown tool `nope`; available: run, fail, grep, danger, blocked, look", true},
      {"blocked", "blocked was refused by `test-guard`: not here", true},
      {"danger", "danger was not permitted", true},
      {"fail", "fail failed: writing x: disk full", true},
      {"grep", "no match", true},
      {"run_command", "run ran", false},
      {"look", "look ran", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRecord turn;
    dispatch_tool_calls(z, state, turn, 1, {{"id-" + c.name, c.name, {{"x", 1}}}});
    const auto results = last_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, "id-" + c.name);
    EXPECT_EQ(results[0].content, c.text);
    EXPECT_EQ(results[0].is_error, c.is_error);
    EXPECT_EQ(turn.calls, 1u);
  }
  // Only the mutating calls that passed the guards were put to the user.
  std::vector<std::string> asked;
  for (const auto& [tool, input] : approver->asked) asked.push_back(tool);
  EXPECT_EQ(asked, (std::vector<std::string>{"danger", "fail", "run_command"}));
  EXPECT_EQ(state.successful_mutations, 1u);
}

// The user is asked about, and the tool gets, the guard's rewrite.
TEST_F(Dispatch, TheApproverSeesTheInputTheToolWillGet) {
  TurnRecord turn;
  dispatch_tool_calls(z, state, turn, 1, {{"c1", "run_command", {{"command", "ls"}}}});
  const nlohmann::json rewritten = {{"command", "ls"}, {"sandboxed", true}};
  ASSERT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(approver->asked[0].first, "run_command");
  EXPECT_EQ(approver->asked[0].second, rewritten);
  ASSERT_EQ(run->seen->size(), 1u);
  EXPECT_EQ(run->seen->front(), rewritten);
}

// Every call gets the next number of the executor; its approval and its
// tool_call event carry it, so two identical calls stay two calls. The
// trace line itself is unchanged.
TEST_F(Dispatch, EachCallIsNumberedForItsApprovalAndItsEvent) {
  class NumberedApprover final : public ToolApprover {
   public:
    bool approve(std::string_view, const nlohmann::json&) override {
      ADD_FAILURE() << "the numbered question must be asked";
      return false;
    }
    bool approve_call(std::uint64_t call, std::string_view tool, const nlohmann::json&) override {
      asked.emplace_back(call, std::string(tool));
      return tool != "danger";
    }
    std::vector<std::pair<std::uint64_t, std::string>> asked;
  };
  auto numbered = std::make_shared<NumberedApprover>();
  z.approver = numbered;
  z.tracer = std::move(z.tracer).with_file(ws.path() / "trace.jsonl");
  auto events = std::make_shared<std::vector<std::pair<std::uint64_t, std::string>>>();
  z.tracer.observer = std::make_shared<const mission::TraceObserver>(
      [events](const mission::TraceEvent& event) {
        if (const auto* call = std::get_if<mission::TraceEvent::ToolCall>(&event.value)) {
          events->emplace_back(call->call, call->tool);
        }
      });

  TurnRecord turn;
  const nlohmann::json same = {{"command", "ls"}};
  dispatch_tool_calls(z, state, turn, 1,
                      {{"a", "run", same}, {"b", "run", same}, {"c", "look", {}}, {"d", "danger", {}}});
  TurnRecord next;
  dispatch_tool_calls(z, state, next, 2, {{"e", "run", same}});

  using Seen = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(numbered->asked, (Seen{{1, "run"}, {2, "run"}, {4, "danger"}, {5, "run"}}));
  EXPECT_EQ(*events, (Seen{{1, "run"}, {2, "run"}, {3, "look"}, {4, "danger"}, {5, "run"}}));
  EXPECT_EQ(z.tool_calls, 5u);
  const std::string trace = ws.read("trace.jsonl");
  EXPECT_EQ(trace.find("\"call\""), std::string::npos) << trace;
}

// verify is answered by the loop: no guard, no tool, its report kept.
TEST_F(Dispatch, VerifyIsAnsweredByTheLoop) {
  TurnRecord turn;
  dispatch_tool_calls(z, state, turn, 1, {{"v", "verify", {{"full", "true"}}}});
  const auto results = last_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].content.starts_with("Verification passed")) << results[0].content;
  EXPECT_FALSE(results[0].is_error);
  ASSERT_TRUE(state.pending_report);
  EXPECT_EQ(state.pending_report->tiers.size(), 1u);  // the light check only
  EXPECT_EQ(state.last_report, state.pending_report);
  EXPECT_TRUE(approver->asked.empty());
}

TEST_F(Dispatch, RepeatedCallsAreNoticedUntilSomethingChanges) {
  const std::vector<ToolCall> look{{"a", "look", {{"p", 1}}}};
  const std::vector<ToolCall> look_reordered{{"b", "look", nlohmann::json::parse(R"({"p":1})")}};
  std::vector<bool> repeated;
  for (const auto& calls : {look, look_reordered, look}) {
    TurnRecord turn;
    dispatch_tool_calls(z, state, turn, 1, calls);
    repeated.push_back(turn.repeated);
  }
  EXPECT_EQ(repeated, (std::vector<bool>{false, true, true}));
  const auto* notice = z.messages.back().content.front().as_text();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, kRepeatedCallMessage);

  // Two calls in one turn make one signature: one of them alone is new.
  TurnRecord pair;
  dispatch_tool_calls(z, state, pair, 1, {look[0], {"c", "grep", {}}});
  EXPECT_FALSE(pair.repeated);
  // A forbidden signature counts as repeated even with an empty ring.
  state.recent_signatures.clear();
  state.forbidden_signatures = {call_signature(look)};
  TurnRecord again;
  dispatch_tool_calls(z, state, again, 1, look);
  EXPECT_TRUE(again.repeated);
}

// An input above the limit is refused before any guard, approver or tool
// sees it, the result naming the limit; the conversation keeps the call
// without its input, and no trace line holds more than a preview of it.
// A large input within the limit runs, its trace line bounded all the same.
TEST_F(Dispatch, ToolInputsAreBoundedInSizeAndInTheTrace) {
  z.tracer = std::move(z.tracer).with_file(ws.path() / "trace.jsonl");
  z.settings.memory = true;
  const std::size_t over = tools::kMaxToolInputBytes - std::string_view("content").size() + 1;
  struct Case {
    const char* label;
    std::size_t content_bytes;
    bool runs;
  };
  for (const Case& c : {Case{"large", std::size_t{1} << 20, true}, Case{"one byte over", over, false}}) {
    SCOPED_TRACE(c.label);
    run->seen->clear();
    approver->asked.clear();
    const nlohmann::json input = {{"content", std::string(c.content_bytes, 'x')}};
    z.messages.push_back({engine::Role::assistant, {engine::Content::ToolUse{"big", "run", input}}});
    TurnRecord turn;
    dispatch_tool_calls(z, state, turn, 1, {{"big", "run", input}});
    const auto results = last_results();
    ASSERT_EQ(results.size(), 1u);
    const auto* kept = z.messages[z.messages.size() - 2].content.front().as_tool_use();
    ASSERT_NE(kept, nullptr);
    if (c.runs) {
      EXPECT_EQ(results[0].content, "run ran");
      EXPECT_EQ(run->seen->size(), 1u);
      EXPECT_EQ(kept->input, input);
    } else {
      EXPECT_EQ(results[0].content,
                "run was not run: its input holds more than 67108864 bytes, the limit on a tool "
                "call's input");
      EXPECT_TRUE(results[0].is_error);
      EXPECT_TRUE(run->seen->empty());
      EXPECT_TRUE(approver->asked.empty());
      EXPECT_EQ(kept->input, nlohmann::json::object());
    }
  }
  const std::string trace = ws.read("trace.jsonl");
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    EXPECT_LT(end - start, std::size_t{64} << 10) << trace.substr(start, 200);
    start = end + 1;
  }
  EXPECT_NE(trace.find(fmt::format("[{} bytes]", std::size_t{1} << 20)), std::string::npos);
  EXPECT_NE(trace.find(fmt::format("[{} bytes]", over)), std::string::npos);
}

// What the conversation already holds of tool-call inputs, and what a
// reply adds, together stay within the conversation's bounds, in bytes of
// JSON text and in JSON values: a call that would pass one is refused and
// kept without its input, and the calls after it still run.
TEST_F(Dispatch, WhatAConversationHoldsOfToolInputsIsBounded) {
  const std::string held_limit =
      fmt::format("past {} bytes or {} JSON values, the limit on what one conversation holds",
                  kMaxHeldToolInputBytes, kMaxHeldToolInputValues);
  struct Case {
    const char* label;
    nlohmann::json earlier;  // an input the conversation holds already
    nlohmann::json input;    // the reply's first call's
    std::string refusal;     // its result when refused; empty: it runs
  };
  const std::vector<Case> cases = {
      {"bytes within", {{"content", std::string(40 << 20, 'x')}},
       {{"content", std::string(20 << 20, 'y')}}, ""},
      {"bytes past", {{"content", std::string(40 << 20, 'x')}},
       {{"content", std::string(30 << 20, 'y')}}, "look was not run: its input would take this "
                                                  "conversation's tool-call inputs " + held_limit},
      {"values within", {{"n", std::vector<int>(kMaxHeldToolInputValues - 12, 1)}},
       {{"n", std::vector<int>(6, 1)}}, ""},
      {"values past", {{"n", std::vector<int>(kMaxHeldToolInputValues - 12, 1)}},
       {{"n", std::vector<int>(20, 1)}}, "look was not run: its input would take this "
                                         "conversation's tool-call inputs " + held_limit},
  };
  auto look = std::make_shared<FakeTool>("look", false);
  z.tools = tools::ToolRegistry({look}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    look->seen->clear();
    z.messages.clear();
    z.messages.push_back({engine::Role::assistant, {engine::Content::ToolUse{"e", "look", c.earlier}}});
    z.messages.push_back({engine::Role::user, {engine::Content::ToolResult{"e", "look ran", false}}});
    const std::vector<ToolCall> calls = {{"a", "look", c.input}, {"b", "look", {{"q", "x"}}}};
    z.messages.push_back({engine::Role::assistant,
                          {engine::Content::ToolUse{"a", "look", c.input},
                           engine::Content::ToolUse{"b", "look", {{"q", "x"}}}}});
    TurnRecord turn;
    dispatch_tool_calls(z, state, turn, 1, calls);
    const auto results = last_results();
    ASSERT_EQ(results.size(), 2u);
    const auto* kept = z.messages[z.messages.size() - 2].content.front().as_tool_use();
    ASSERT_NE(kept, nullptr);
    if (c.refusal.empty()) {
      EXPECT_EQ(results[0].content, "look ran");
      EXPECT_EQ(kept->input, c.input);
      EXPECT_EQ(look->seen->size(), 2u);
    } else {
      EXPECT_EQ(results[0].content, c.refusal);
      EXPECT_TRUE(results[0].is_error);
      EXPECT_EQ(kept->input, nlohmann::json::object());
      ASSERT_EQ(look->seen->size(), 1u);
      EXPECT_EQ(look->seen->front(), (nlohmann::json{{"q", "x"}}));
    }
    EXPECT_EQ(results[1].content, "look ran");
  }
}

// The verify call, which the loop answers itself, is held to the same
// limit on one call's input.
TEST_F(Dispatch, AnOversizedVerifyCallIsRefusedLikeAnyOther) {
  const nlohmann::json input = {{"full", std::string(tools::kMaxToolInputBytes, 'x')}};
  z.messages.push_back({engine::Role::assistant, {engine::Content::ToolUse{"v", "verify", input}}});
  TurnRecord turn;
  dispatch_tool_calls(z, state, turn, 1, {{"v", "verify", input}});
  const auto results = last_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content,
            "verify was not run: its input holds more than 67108864 bytes, the limit on a tool "
            "call's input");
  EXPECT_FALSE(state.last_report.has_value());
  EXPECT_EQ(z.messages[z.messages.size() - 2].content.front().as_tool_use()->input,
            nlohmann::json::object());
}

// A signature keeps a large input as its size and digest: small, and still
// telling equal inputs from different ones.
TEST(CallSignature, StandsForALargeInputByItsDigest) {
  const nlohmann::json large = {{"content", std::string(1 << 20, 'x')}};
  nlohmann::json other = large;
  other["content"] = std::string(1 << 20, 'y');
  const std::string signature = call_signature({{"1", "write_file", large}});
  EXPECT_LT(signature.size(), 200u);
  EXPECT_NE(signature.find(R"("input_bytes":1048590)"), std::string::npos) << signature;
  EXPECT_EQ(signature, call_signature({{"2", "write_file", large}}));
  EXPECT_NE(signature, call_signature({{"1", "write_file", other}}));
}

TEST(CallSignature, IgnoresIdsAndMemberOrder) {
  EXPECT_EQ(call_signature({{"x", "read_file", nlohmann::json::parse(R"({"b":1,"a":2})")}}),
            R"([["read_file",{"a":2,"b":1}]])");
  EXPECT_EQ(call_signature({{"1", "run_command", {}}}), call_signature({{"2", "run_command", {}}}));
}

// A journal that fails mid-turn ends the run, but every call of the turn
// still has its result, so the conversation can be sent again.
// The signatures of the hypotheses remembered so far, in order.
std::vector<std::string> remembered_signatures(const Zorid& z) {
  std::vector<std::string> out;
  for (const mission::Episode& e : z.episodes.episodes) {
    if (const auto* h = std::get_if<mission::Episode::Hypothesis>(&e.value)) {
      out.push_back(h->signature);
    }
  }
  return out;
}

// A failed call is remembered as the model wrote it, however large, except
// an input refused for its size, which the conversation does not keep
// either.
TEST_F(Dispatch, AFailedCallIsRememberedWhole) {
  z.settings.memory = true;
  const std::size_t over = tools::kMaxToolInputBytes - std::string_view("content").size() + 1;
  struct Case {
    const char* label;
    std::string tool;
    std::size_t content_bytes;
    nlohmann::json remembered_input;
  };
  const nlohmann::json large = {{"content", std::string(20'000, 'x')}};
  for (const Case& c : {Case{"large", "grep", 20'000, large},
                        Case{"one byte over", "grep", over, nlohmann::json::object()}}) {
    SCOPED_TRACE(c.label);
    const nlohmann::json input = {{"content", std::string(c.content_bytes, 'x')}};
    z.messages.push_back({engine::Role::assistant, {engine::Content::ToolUse{"g", c.tool, input}}});
    TurnRecord turn;
    dispatch_tool_calls(z, state, turn, 1, {{"g", c.tool, input}});
    const std::vector<std::string> signatures = remembered_signatures(z);
    ASSERT_FALSE(signatures.empty());
    EXPECT_TRUE(nlohmann::json::parse(signatures.back()) ==
                nlohmann::json::array({nlohmann::json::array({c.tool, c.remembered_input})}))
        << "a signature of " << signatures.back().size() << " bytes";
  }
}

// A cancel that lands while a call runs skips the reply's later calls; the
// engine, the trace and the editor still hear of each one, and the call it
// cut short is not remembered as a failed attempt.
TEST_F(Dispatch, ACancelSkipsTheRestButReportsEveryCall) {
  class CancelledTool final : public tools::Tool {
   public:
    explicit CancelledTool(std::shared_ptr<std::atomic<bool>> cancel) : cancel_(std::move(cancel)) {}
    std::string name() const override { return "wait"; }
    std::string description() const override { return "waits"; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating() const override { return false; }
    tools::ToolOutput call(const nlohmann::json&, const tools::ToolContext&) const override {
      cancel_->store(true);
      return tools::ToolOutput::error("wait was cancelled");
    }

   private:
    std::shared_ptr<std::atomic<bool>> cancel_;
  };
  z.tools = tools::ToolRegistry({std::make_shared<CancelledTool>(z.cancel), run,
                                 std::make_shared<FakeTool>("look", false)},
                                {});
  z.settings.memory = true;
  auto events = std::make_shared<std::vector<mission::TraceEvent>>();
  z.tracer.observer = std::make_shared<const mission::TraceObserver>(
      [events](const mission::TraceEvent& e) { events->push_back(e); });

  TurnRecord turn;
  dispatch_tool_calls(z, state, turn, 1,
                      {{"w", "wait", nlohmann::json::object()},
                       {"r", "run", {{"command", "ls"}}},
                       {"l", "look", nlohmann::json::object()}});
  EXPECT_TRUE(run->seen->empty()) << "nothing ran after the cancel";
  EXPECT_TRUE(approver->asked.empty()) << "nobody was asked about a call that will not run";

  const auto results = last_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].content, "run was not carried out: the run was cancelled");
  EXPECT_TRUE(results[1].is_error);
  EXPECT_EQ(turn.calls, 3u);

  nlohmann::json reported = nlohmann::json::array();
  for (const mission::TraceEvent& e : *events) {
    EXPECT_EQ(e.name(), "tool_call") << "no hypothesis for a call the cancel cut short";
    if (const auto* call = std::get_if<mission::TraceEvent::ToolCall>(&e.value)) {
      reported.push_back({call->tool, *call->input, call->output, call->is_error, call->call});
    }
  }
  EXPECT_EQ(reported,
            nlohmann::json::parse(R"([
                ["wait", {}, "wait was cancelled", true, 1],
                ["run", {"command": "ls"}, "run was not carried out: the run was cancelled", true, 2],
                ["look", {}, "look was not carried out: the run was cancelled", true, 3]])"));
  EXPECT_TRUE(remembered_signatures(z).empty());
}

TEST_F(Dispatch, AJournalFailureLeavesNoCallUnanswered) {
  z.mission = create_mission(ws.path());
  std::filesystem::remove(z.mission->journal_path);
  TurnRecord turn;
  EXPECT_THROW(dispatch_tool_calls(z, state, turn, 1,
                                   {{"c1", "look", {}}, {"c2", "run", {}}, {"c3", "look", {}}}),
               Error);
  const auto results = last_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].content, "look ran");
  EXPECT_TRUE(results[1].is_error);
  EXPECT_TRUE(results[1].content.starts_with("not carried out: the mission journal failed: "));
  EXPECT_TRUE(results[2].is_error);
  EXPECT_TRUE(run->seen->empty());
}

}  // namespace
}  // namespace vireton::agent::testing
