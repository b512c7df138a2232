// The exact line of every trace kind.

#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vireton/engine/conversation.h"
#include "vireton/mission/trace_event.h"

namespace vireton::mission {
namespace {

using namespace std::chrono;
using engine::Content;
using engine::Message;
using engine::Role;
using E = TraceEvent;

// Pins the text that trace_line produces and the previews that traced_tool_input makes. goldens()
// pairs hand-built events with the members expected after the common head; the tests put kHead
// before them and a brace after and compare whole strings, so member order, null, escaping and
// number format all count. The time and run id handed to trace_line must agree with kHead, and
// reply() with kReply, or the comparisons fail together. A second group feeds small, huge and
// awkward tool inputs to traced_tool_input and checks what is kept, what is cut and how the rest
// is counted.
const system_clock::time_point kAt =
    sys_days{year{2024} / 3 / 1} + hours{9} + minutes{5} + seconds{7} + milliseconds{250};
// Ends in a comma because a golden's members follow directly; the test adds the closing brace. The
// 250 ms of kAt appear as .250.
constexpr std::string_view kHead =
    R"j({"at":"2024-03-01T09:05:07.250+00:00","schema_version":"vireton-trace/v2","run_id":"77-1000",)j";

engine::Response reply() {
  engine::Response r;
  r.content.push_back(Content::Text{"done"});
  r.content.push_back(Content::ToolUse{"t1", "read_file", {{"path", "a.rs"}}});
  r.stop_reason = engine::StopReason::other("pause_turn");
  r.usage = {.input_tokens = 12, .output_tokens = 3};
  return r;
}
constexpr std::string_view kReply =
    R"j({"content":[{"kind":"text","text":"done"},{"kind":"tool_use","id":"t1","name":"read_file","input":{"path":"a.rs"}}],"stop_reason":{"other":"pause_turn"},"usage":{"input_tokens":12,"output_tokens":3}})j";

struct Golden {
  TraceEvent event;
  std::string members;  // after the common head, without the closing brace
};

// The expected text is written out by hand, not built from the event, so a renamed, moved or
// dropped member shows up as a difference. A new kind needs an entry here, or the count in
// EveryKindHasItsExactLine fails.
std::vector<Golden> goldens() {
  engine::EngineRequest request;
  request.system = "sys\n";
  request.messages.push_back(Message{Role::user, {Content::Text{"hi"}}});
  request.messages.push_back(
      Message{Role::assistant, {Content::ToolResult{"t0", "out \"q\"", true}}});
  request.tools.push_back({"grep", "search", {{"type", "object"}}});
  request.max_tokens = 4096;
  // 0.5 is exact in binary, so the float prints as 0.5; 0.1F widened to a double would print extra
  // digits.
  request.temperature = 0.5F;

  std::vector<Golden> g;
  g.push_back({E::ExperimentMetadata{"arm-b", "case-1", "edit", "anthropic", "m-1", "abc123",
                                     "sha256:ff", 40, 8192, "2024-03-01T09:00:00+00:00"},
               R"j("event":"experiment_metadata","arm":"arm-b","case_id":"case-1","expected_action":"edit","provider":"anthropic","model":"m-1","harness_commit":"abc123","suite_digest":"sha256:ff","max_steps":40,"max_output_tokens":8192,"started_at":"2024-03-01T09:00:00+00:00")j"});
  // 18446744073709551615 is 2^64 - 1: the step target must go out as an unsigned number, since a
  // signed or floating path would change its digits.
  g.push_back({E::TaskStarted{"(interactive)", "mock", "/w s", 30, 18446744073709551615ULL},
               R"j("event":"task_started","task":"(interactive)","engine":"mock","workspace":"/w s","max_steps":30,"target_steps":18446744073709551615)j"});
  g.push_back({E::PlanProduced{{"only step"}},
               R"j("event":"plan_produced","steps":["only step"])j"});
  g.push_back({E::StepStarted{3, "engine turn 3"},
               R"j("event":"step_started","index":3,"description":"engine turn 3")j"});
  g.push_back({E::AgentMessage{2, "tab\there \x01 é"},
               "\"event\":\"agent_message\",\"step\":2,\"text\":\"tab\\there \\u0001 é\""});
  g.push_back({E::Thought{2, "hmm"}, R"j("event":"thought","step":2,"text":"hmm")j"});
  g.push_back({E::ContextConsidered{"fix it", true, 0.75, {"symbol", "path"}, 2, 640},
               R"j("event":"context_considered","query":"fix it","injected":true,"confidence":0.75,"reasons":["symbol","path"],"slices":2,"chars":640)j"});
  // JSON has no NaN, so such a confidence is written as null; the empty list of reasons still
  // appears as [].
  g.push_back({E::ContextConsidered{"q", false, std::numeric_limits<double>::quiet_NaN(), {}, 0, 0},
               R"j("event":"context_considered","query":"q","injected":false,"confidence":null,"reasons":[],"slices":0,"chars":0)j"});
  g.push_back({E::Exchange{4, request, reply()},
               std::string(R"j("event":"exchange","step":4,"request":{"system":"sys\n","messages":[{"role":"user","content":[{"kind":"text","text":"hi"}]},{"role":"assistant","content":[{"kind":"tool_result","id":"t0","content":"out \"q\"","is_error":true}]}],"tools":[{"name":"grep","description":"search","input_schema":{"type":"object"}}],"max_tokens":4096,"temperature":0.5},"response":)j") +
                   std::string(kReply)});
  // A reset line: system and tools are present though empty, so they are written as "" and [],
  // which a reader can tell from the null of the next entry. messages_start is 0 because the line
  // carries the history from its beginning.
  g.push_back({E::ExchangeDelta{4, true, "", std::vector<engine::ToolDefinition>{}, 0,
                                {request.messages[0]}, reply()},
               std::string(R"j("event":"exchange_delta","step":4,"reset":true,"system":"","tools":[],"messages_start":0,"messages":[{"role":"user","content":[{"kind":"text","text":"hi"}]}],"response":)j") +
                   std::string(kReply)});
  // A continuing line: nullopt gives null, meaning unchanged, and messages_start 7 with an empty
  // list says that seven messages are already known and none were added.
  g.push_back({E::ExchangeDelta{5, false, std::nullopt, std::nullopt, 7, {}, reply()},
               std::string(R"j("event":"exchange_delta","step":5,"reset":false,"system":null,"tools":null,"messages_start":7,"messages":[],"response":)j") +
                   std::string(kReply)});
  // The input gives path before n, yet n is written first, as nlohmann::json keeps the members of
  // an object sorted by key.
  g.push_back({E::ToolCall{6, "edit", {{"path", "a"}, {"n", 1}}, "ok", false, {}},
               R"j("event":"tool_call","step":6,"tool":"edit","input":{"n":1,"path":"a"},"output":"ok","is_error":false,"changed":[])j"});
  g.push_back({E::ToolCall{6, "run", nlohmann::json("ls"), "denied", true, {"src/a.rs", "b"}},
               R"j("event":"tool_call","step":6,"tool":"run","input":"ls","output":"denied","is_error":true,"changed":["src/a.rs","b"])j"});
  g.push_back({E::VuroriVerdict{7, "tests", false, "1 failed"},
               R"j("event":"vurori_verdict","step":7,"tier":"tests","passed":false,"summary":"1 failed")j"});
  g.push_back({E::ContextCompacted{8, 9000, 200000, 180000, 150000, std::nullopt},
               R"j("event":"context_compacted","step":8,"tokens":9000,"assigned_tokens":200000,"input_limit_tokens":180000,"compact_at_tokens":150000,"engine_tokens":null)j"});
  // The numbers all differ, so two swapped fields cannot pass. engine_tokens is set here to
  // 4294967295, the largest unsigned 32-bit value; the entry above leaves it out and gets null.
  g.push_back({E::ContextBudgeted{8, 12000, 200000, 180000, 150000, 8192, 512, 4294967295U},
               R"j("event":"context_budgeted","step":8,"estimated_tokens":12000,"assigned_tokens":200000,"input_limit_tokens":180000,"compact_at_tokens":150000,"completion_reserve":8192,"protocol_reserve":512,"engine_tokens":4294967295)j"});
  g.push_back({E::Interjected{9, {"stop", "use X"}},
               R"j("event":"interjected","step":9,"notes":["stop","use X"])j"});
  g.push_back({E::Halt{10, "done", "all good"},
               R"j("event":"halt","step":10,"reason":"done","detail":"all good")j"});
  // The signature is JSON text held in a string, so its quotes are escaped and it is not nested as
  // an array.
  g.push_back({E::Hypothesis{11, R"j([["run",{"cmd":"x"}]])j", "exit 1"},
               R"j("event":"hypothesis","step":11,"signature":"[[\"run\",{\"cmd\":\"x\"}]]","detail":"exit 1")j"});
  g.push_back({E::Redirected{12, "attempt-2", {"a", "b"}},
               R"j("event":"redirected","step":12,"attempt":"attempt-2","forbidden":["a","b"])j"});
  g.push_back({E::TaskFinished{10, "done"},
               R"j("event":"task_finished","steps_used":10,"outcome":"done")j"});
  g.push_back({E::EvaluationFinished{"case-1", true, false, "provider_error", "error",
                                     "not_graded", true, std::nullopt, std::nullopt},
               R"j("event":"evaluation_finished","case_id":"case-1","grader_pass":true,"verifier_pass":false,"halt_reason":"provider_error","provider_status":"error","infrastructure_status":"not_graded","tamper":true,"tamper_path":null,"tamper_rule":null,"failed_tests":[],"uncollected_tests":[])j"});
  g.push_back({E::EvaluationFinished{"case-2", false, true, "boundary_violation", "ok", "ok", true,
                                     "html/__init__.py", "reserved name", {"t.py::a"},
                                     {"t.py::b", "t.py::c"}},
               R"j("event":"evaluation_finished","case_id":"case-2","grader_pass":false,"verifier_pass":true,"halt_reason":"boundary_violation","provider_status":"ok","infrastructure_status":"ok","tamper":true,"tamper_path":"html/__init__.py","tamper_rule":"reserved name","failed_tests":["t.py::a"],"uncollected_tests":["t.py::b","t.py::c"])j"});
  return g;
}

TEST(TraceLine, EveryKindHasItsExactLine) {
  // Collects variant indexes, so two entries of one kind, like the pair for context_considered,
  // count once. Only then can the size of the set be compared with the number of alternatives.
  std::set<std::size_t> kinds;
  for (const Golden& g : goldens()) {
    kinds.insert(g.event.value.index());
    EXPECT_EQ(trace_line(g.event, "77-1000", kAt), std::string(kHead) + g.members + "}")
        << g.event.name();
  }
  // The table misses no kind.
  EXPECT_EQ(kinds.size(), std::variant_size_v<TraceEvent::Kind>);
}

TEST(TraceLine, OnlyTheExchangeKindsAreExchanges) {
  for (const Golden& g : goldens()) {
    const bool exchange = g.event.name() == "exchange" || g.event.name() == "exchange_delta";
    EXPECT_EQ(g.event.is_exchange(), exchange) << g.event.name();
  }
}

// The fraction takes 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 5000000 ns is
// 5 ms and gives .005, 1500000 ns needs microseconds and gives .001500, and 100 ns needs all nine
// digits.
TEST(TraceLine, TimeOfTheLineShowsOnlyTheFractionItNeeds) {
  const auto base = sys_days{year{2024} / 1 / 1};
  struct Case {
    nanoseconds sub;
    std::string at;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2024-01-01T00:00:00+00:00"},
      {nanoseconds{5000000}, "2024-01-01T00:00:00.005+00:00"},
      {nanoseconds{1500000}, "2024-01-01T00:00:00.001500+00:00"},
      {nanoseconds{100}, "2024-01-01T00:00:00.000000100+00:00"},
  };
  for (const Case& c : cases) {
    const std::string line = trace_line(E::TaskFinished{1, "done"}, "r", base + c.sub);
    EXPECT_EQ(line.substr(0, 7 + c.at.size() + 1), R"j({"at":")j" + c.at + "\"") << line;
  }
}

}  // namespace
}  // namespace vireton::mission

namespace vireton::mission {
namespace {

// A tool input small enough is traced as it is; a larger one keeps its
// shape with every long text cut to a preview naming its size, and what
// lies past the budget counted instead of copied.
TEST(TracedToolInput, LargeInputsBecomeBoundedPreviews) {
  const std::string long_text(kTracedTextBytes + 10, 'x');
  const std::string cut = std::string(kTracedTextBytes, 'x') + "\u2026 [" +
                          std::to_string(long_text.size()) + " bytes]";
  nlohmann::json many_texts = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) many_texts.push_back(long_text);
  nlohmann::json many_members = nlohmann::json::object();
  // Zero-padded names make key order equal number order, so m000 comes first and can be expected
  // to survive the budget.
  for (int i = 0; i < 100; ++i) many_members[fmt::format("m{:03}", i)] = long_text;
  // "é" astride the cut is not split.
  const std::string accented = std::string(kTracedTextBytes - 1, 'a') + "\xc3\xa9" +
                               std::string(kTracedInputBytes, 'b');

  struct Case {
    const char* label;
    nlohmann::json input;
    std::function<void(const nlohmann::json&)> check;
  };
  const std::vector<Case> cases = {
      {"small", {{"path", "a.py"}, {"content", "print(1)\n"}},
       [](const nlohmann::json& traced) {
         EXPECT_EQ(traced, nlohmann::json({{"path", "a.py"}, {"content", "print(1)\n"}}));
       }},
      {"one huge text",
       {{"path", "a.py"}, {"content", std::string(kTracedInputBytes + 1, 'x')}},
       [&](const nlohmann::json& traced) {
         EXPECT_EQ(traced["path"], "a.py");
         EXPECT_EQ(traced["content"], std::string(kTracedTextBytes, 'x') + "\u2026 [" +
                                          std::to_string(kTracedInputBytes + 1) + " bytes]");
       }},
      {"many long texts",
       {{"items", many_texts}},
       [&](const nlohmann::json& traced) {
         const nlohmann::json& items = traced["items"];
         ASSERT_LT(items.size(), 100U);
         EXPECT_EQ(items[0], cut);
         // The marker takes the last place, so the copied elements number size() - 1. If 31 came
         // back, 30 would be copies and the marker would say 70 more.
         EXPECT_EQ(items.back(), fmt::format("\u2026 [{} more element(s)]",
                                             100 - (items.size() - 1)));
       }},
      {"many members",
       many_members,
       [&](const nlohmann::json& traced) {
         ASSERT_LT(traced.size(), 100U);
         EXPECT_EQ(traced["m000"], cut);
         EXPECT_TRUE(traced.contains("\u2026"));
       }},
      {"a character astride the cut",
       {{"content", accented}},
       [&](const nlohmann::json& traced) {
         // One byte less than the limit is kept: é goes as a whole, since only its first byte
         // would fit.
         EXPECT_EQ(traced["content"], std::string(kTracedTextBytes - 1, 'a') + "\u2026 [" +
                                          std::to_string(accented.size()) + " bytes]");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const nlohmann::json traced = traced_tool_input(c.input);
    c.check(traced);
    // A loose ceiling shared by all the cases: previews, markers and punctuation may take the
    // result past kTracedInputBytes, but it must not grow with the input.
    EXPECT_LT(traced.dump().size(), 2 * kTracedInputBytes + 4 * kTracedTextBytes);
  }
}

}  // namespace
}  // namespace vireton::mission
