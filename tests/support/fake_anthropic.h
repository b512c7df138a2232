#pragma once
// A stand-in for the Anthropic Messages API, served by FakeHttpServer, that
// answers each request by what it asks: the planner gets a plan, the judge a
// verdict, and the agent the turn its scenario takes after the tool results
// it has seen. Streamed requests get the event-stream form. With it comes
// the calc project the end-to-end tests fix: `add` subtracts, and a pytest
// test says it should add.
//
//   FakeHttpServer server;
//   server.set_handler([](const RecordedRequest& r) { return anthropic_reply(r, kCalcFixer); });
//   env: ANTHROPIC_API_KEY=test-key, ANTHROPIC_BASE_URL=server.url()

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace vireton::testing {

// One reply: text and tool calls, in order.
struct Turn {
  std::string text;
  std::vector<std::pair<std::string, nlohmann::json>> calls;
};

// The whole-reply JSON body and the event-stream body of a turn.
std::string anthropic_message_json(const Turn& turn);
std::string anthropic_sse(const Turn& turn);

// The member when it is a string, else "".
std::string json_text_of(const nlohmann::json& object, const char* name);
// The request offers a tool of that name.
bool offers_tool(const nlohmann::json& body, std::string_view name);
// How many tool results the conversation holds so far.
int tool_results(const nlohmann::json& body);
// The text of the conversation's last tool result; "" when it has none.
std::string last_tool_result(const nlohmann::json& body);

// What the hosted APIs answer a request offering a tool whose name is
// outside their pattern: the Messages API's 400 ("tools.N.custom.name:
// String should match pattern ...") and the chat-completions API's
// ("Invalid 'tools[N].function.name': ..."); nothing when every name fits.
std::optional<FakeReply> anthropic_name_refusal(const nlohmann::json& body);
std::optional<FakeReply> openai_name_refusal(const nlohmann::json& body);

// The agent's side of one scenario: the turn it takes after `done` tool
// results, as the parent or as a delegated child.
using ScriptedAgent = std::function<Turn(int done, bool child)>;

// The steps the planner submits unless a scenario says otherwise.
std::vector<std::string> default_plan_steps();

// Plans `steps`; the judge passes every change except one that multiplies
// (`a * b`); everything else is the agent's. Tool names the real API
// refuses are refused here too.
FakeReply anthropic_reply(const RecordedRequest& request, const ScriptedAgent& agent,
                          const std::vector<std::string>& steps = default_plan_steps());

inline constexpr std::string_view kCalcBuggy = "def add(a, b):\n    return a - b\n";
inline constexpr std::string_view kCalcFixed = "def add(a, b):\n    return a + b\n";
inline constexpr std::string_view kCalcTest =
    "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";

// The calc project in a temporary folder.
struct CalcRepo {
  TempDir dir;
  CalcRepo() {
    dir.write("calc.py", kCalcBuggy);
    dir.write("test_calc.py", kCalcTest);
  }
};

// An edit of calc.py's return line.
Turn calc_edit_to(std::string_view replacement);
// Fixes add, then says so.
extern const ScriptedAgent kCalcFixer;

}  // namespace vireton::testing
