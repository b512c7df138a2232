#include "vireton/agent/vazir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/recording_engine.h"
#include "support/temp_dir.h"
#include "vireton/agent/system_prompt.h"
#include "vireton/agent/tool_call.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine_error.h"

namespace vireton::agent {
namespace {

using engine::Content;
using engine::Response;
using Json = nlohmann::json;
using Steps = std::vector<std::string>;
using testing::RecordingEngine;
using vireton::testing::TempDir;

const Constitution kConstitution{"Be careful.", "built-in default"};

Response tool_reply(std::vector<Content> blocks) {
  Response r;
  r.content = std::move(blocks);
  r.stop_reason = engine::StopReason::tool_use();
  return r;
}

Content submit(Json input, std::string name = "submit_plan") {
  return Content::ToolUse{"call_1", std::move(name), std::move(input)};
}

Plan plan_from(Response reply, std::string_view task = "Make the parser strict",
               bool native = true) {
  RecordingEngine engine(native);
  engine.push(std::move(reply));
  return vazir_plan(engine, kConstitution, nullptr, task, 2048);
}

TEST(Vazir, RequestOffersOnlySubmitPlanWithTheTask) {
  TempDir ws;
  repo::SymbolIndex index(ws.path());
  index.reindex_file("src/lib.rs", "pub fn parse() {}\n");
  RecordingEngine engine;
  engine.push(tool_reply({submit({{"steps", {"Read src/lib.rs", "Tighten parse"}}})}));
  const Plan plan = vazir_plan(engine, kConstitution, &index, "Make parse strict", 1234);
  EXPECT_EQ(plan.steps, (Steps{"Read src/lib.rs", "Tighten parse"}));

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& req = requests[0];
  EXPECT_EQ(req.system, compose_system_prompt(kConstitution, kVazirSystemPrompt, &index));
  EXPECT_NE(req.system.find("# Symbol index (exact)"), std::string::npos);
  EXPECT_EQ(req.max_tokens, 1234U);
  EXPECT_EQ(req.temperature, 0.0F);
  ASSERT_EQ(req.tools.size(), 1U);
  EXPECT_EQ(req.tools[0], submit_plan_schema());
  ASSERT_EQ(req.messages.size(), 1U);
  EXPECT_EQ(req.messages[0].role, engine::Role::user);
  ASSERT_EQ(req.messages[0].content.size(), 1U);
  EXPECT_EQ(std::get<Content::Text>(req.messages[0].content[0].value).text,
            "Task: Make parse strict\n\nProduce a short plan by calling submit_plan. Keep it to "
            "the smallest number of steps that actually completes the task.");
}

TEST(Vazir, SubmitPlanSchema) {
  const auto def = submit_plan_schema();
  EXPECT_EQ(def.name, "submit_plan");
  EXPECT_EQ(def.description,
            "Submit the ordered steps for this task. Between 1 and 8 steps, each a concrete "
            "action on the codebase.");
  EXPECT_EQ(def.input_schema, Json::parse(R"({"type":"object","properties":{"steps":{
      "type":"array","items":{"type":"string"},"description":"Ordered, concrete steps"}},
      "required":["steps"]})"));
}

TEST(Vazir, EngineFailureGivesTheTaskAsTheOnlyStep) {
  RecordingEngine engine;
  engine.push(Error("connection refused"));
  EXPECT_EQ(vazir_plan(engine, kConstitution, nullptr, "  Fix   the\tparser\n", 100).steps,
            Steps{"Fix the parser"});
}

TEST(Vazir, StepsFromToolCalls) {
  struct Case {
    const char* name;
    std::vector<Content> blocks;
    Steps want;
  };
  const Case cases[] = {
      {"ten distinct steps keep the first eight",
       {submit({{"steps", {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"}}})},
       {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}},
      {"case and spacing repeats give the first, collapsed",
       {submit({{"steps", {"  Run   the tests ", "run the\ttests", "RUN THE TESTS"}}})},
       {"Run the tests"}},
      {"steps under input",
       {submit({{"input", {{"steps", {"a", "b"}}}}})},
       {"a", "b"}},
      {"steps under args",
       {submit({{"args", {{"steps", {"a"}}}}})},
       {"a"}},
      {"args not an object hides input",
       {submit({{"args", "x"}, {"input", {{"steps", {"a"}}}}})},
       {"Make the parser strict"}},
      {"args without steps hides input",
       {submit({{"args", Json::object()}, {"input", {{"steps", {"a"}}}}})},
       {"Make the parser strict"}},
      {"non-string items are skipped",
       {submit({{"steps", {"first", 3, "second"}}})},
       {"first", "second"}},
      {"blank steps, then a second call with steps",
       {submit({{"steps", {" ", "\n"}}}), submit({{"steps", {"real step"}}})},
       {"real step"}},
      {"other tools are passed over",
       {submit({{"steps", {"not a plan"}}}, "read_file"), submit({{"steps", {"plan"}}})},
       {"plan"}},
      {"a name written differently does not count",
       {submit({{"steps", {"x"}}}, "Submit_Plan")},
       {"Make the parser strict"}},
      {"steps that is not an array",
       {submit({{"steps", "one big step"}})},
       {"Make the parser strict"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_from(tool_reply(c.blocks)).steps, c.want) << c.name;
  }
}

TEST(Vazir, StepsFromReplyText) {
  struct Case {
    const char* name;
    std::string text;
    Steps want;
  };
  const Case cases[] = {
      {"prompt-protocol call cut off after its last step",
       "Here is the plan:\n```json\n{\"tool\": \"submit_plan\", \"input\": {\"steps\": "
       "[\"Read lexer\", \"Fix lexer\"",
       {"Read lexer", "Fix lexer"}},
      {"fenced block without submit_plan is ignored",
       "```json\n{\"steps\": [\"hidden\"]}\n```\nplain prose",
       {"Make the parser strict"}},
      {"the first fenced block that mentions submit_plan and parses",
       "```\n{\"steps\": [\"no marker\"]}\n```\n"
       "```json\nsubmit_plan {\"steps\": [\"not json\"]}\n```\n"
       "```json\n{\"tool\":\"submit_plan\",\"input\":{\"steps\":[\"good\"]}}\n```\n"
       "```json\n{\"tool\":\"submit_plan\",\"input\":{\"steps\":[\"later\"]}}\n```",
       {"good"}},
      {"a block ending inside a string is skipped",
       "```json\n{\"tool\": \"submit_plan\", \"input\": {\"steps\": [\"Read lex",
       {"Make the parser strict"}},
      {"a mismatched closer skips the block",
       "```json\n{\"tool\": \"submit_plan\", \"input\": {\"steps\": [\"a\"}}\n```",
       {"Make the parser strict"}},
      {"brackets inside strings and escaped quotes do not count",
       "```json\n{\"tool\": \"submit_plan\", \"input\": {\"steps\": [\"fix ]} \\\" here\", "
       "\"next",
       {"Make the parser strict"}},
      {"brackets inside strings, cut after a whole item",
       "```json\n{\"tool\": \"submit_plan\", \"input\": {\"steps\": [\"fix ]} \\\" here\"",
       {"fix ]} \" here"}},
      {"an opening fence with no line after it ends the search; list lines then count",
       "1. first\n```json",
       {"first"}},
      {"list lines in order, prose skipped",
       "1. Read the lexer\n2) Fix the tokens\n- Add a test\n* Run the suite\nThat is all.",
       {"Read the lexer", "Fix the tokens", "Add a test", "Run the suite"}},
      {"CRLF lines and indentation",
       "  1.  Read it  \r\n\r\n   - Change it\r\n",
       {"Read it", "Change it"}},
      {"digits, space, full stop",
       "12 . word\n3 word\n4.\n-dash\n*star",
       {"word"}},
      {"nothing usable", "I cannot plan this.", {"Make the parser strict"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_from(Response::from_text(c.text)).steps, c.want) << c.name;
  }
}

TEST(Vazir, EngineWithoutNativeToolsGetsItsFencedCallRead) {
  RecordingEngine engine(false);
  engine.push(Response::from_text(
      "```json\n{\"tool\": \"submit_plan\", \"input\": {\"steps\": [\"one\", \"two\"]}}\n```"));
  const Plan plan = vazir_plan(engine, kConstitution, nullptr, "task", 100);
  EXPECT_EQ(plan.steps, (Steps{"one", "two"}));
  const auto req = engine.requests().at(0);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_NE(req.system.find("submit_plan"), std::string::npos);
}

TEST(Vazir, FallbackPlan) {
  EXPECT_EQ(fallback_plan("  Fix \u3000the   parser ").steps, Steps{"Fix the parser"});
  EXPECT_EQ(fallback_plan("    ").steps, Steps{"    "});
  EXPECT_EQ(fallback_plan("").steps, Steps{""});
}

TEST(Vazir, NormalizeKeepsOrderAndCapsAfterDeduplication) {
  // Duplicates do not use up places: nine entries, one repeat, eight kept.
  EXPECT_EQ(normalize_plan_steps({"a", "b", "A", "c", "d", "e", "f", "g", "h", "i"}),
            (Steps{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // Only ASCII letters fold: É and é stay distinct, "ÉDIT" repeats "Édit".
  EXPECT_EQ(normalize_plan_steps({"Édit", "édit", "ÉDIT"}), (Steps{"Édit", "édit"}));
  EXPECT_TRUE(normalize_plan_steps({"", " \t ", "\u2003"}).empty());
}

TEST(Vazir, TaskWarrantsPlan) {
  EXPECT_FALSE(task_warrants_plan("one two three four five"));
  EXPECT_TRUE(task_warrants_plan("one two three four five six"));
  EXPECT_TRUE(task_warrants_plan("one\ttwo\nthree  four\u00A0five\r\nsix"));
  EXPECT_FALSE(task_warrants_plan("   "));
}

TEST(Vazir, RenderNumberedList) {
  EXPECT_EQ(render_numbered_list({"Read", "Write"}), "1. Read\n2. Write");
  EXPECT_EQ(render_numbered_list({}), "");
}

TEST(Vazir, ResponseToolCallsInContentOrder) {
  Response reply;
  reply.content = {Content::Text{"first I read"},
                   Content::ToolUse{"c1", "read_file", {{"path", "a"}}},
                   Content::ToolResult{"c0", "old", false},
                   Content::ToolUse{"c2", "submit_plan", {{"steps", {"x"}}}}};
  EXPECT_EQ(response_tool_calls(reply),
            (std::vector<ToolCall>{{"c1", "read_file", {{"path", "a"}}},
                                   {"c2", "submit_plan", {{"steps", {"x"}}}}}));
}

TEST(Vazir, ABracedCallInputIsTheObjectItSpells) {
  const ToolCall call{"c1", "read_file", {{"path", "a.txt"}}};
  EXPECT_EQ(call.input->dump(), R"({"path":"a.txt"})");
  Response reply;
  reply.content = {Content::ToolUse{"c1", "read_file", {{"path", "a.txt"}}}};
  EXPECT_EQ(response_tool_calls(reply), std::vector<ToolCall>{call});
}

TEST(Vazir, PlanJson) {
  EXPECT_EQ(plan_to_json(Plan{{"a", "b"}}).dump(), R"({"steps":["a","b"]})");
}

}  // namespace
}  // namespace vireton::agent
