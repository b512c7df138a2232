/*
 * Answers model requests with scripted turns, in the shape of the Anthropic Messages API.
 * anthropic_reply() parses the request, refuses ill-formed tool names, picks a turn by the tools
 * on offer or asks the scripted agent for one, and writes it as plain JSON or as an event stream.
 * Nothing is remembered between requests: the number of tool results in the conversation tells the
 * script how far it has come.
 */
#include "support/fake_anthropic.h"

#include <regex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vireton::testing {

using nlohmann::json;

// The text, if there is any, comes before the calls, whose ids count from 1 in each message. A
// turn with calls stops for "tool_use", which tells the client to run them; one without calls ends
// the turn.
std::string anthropic_message_json(const Turn& turn) {
  json content = json::array();
  if (!turn.text.empty()) content.push_back({{"type", "text"}, {"text", turn.text}});
  int n = 0;
  for (const auto& [name, input] : turn.calls) {
    content.push_back({{"type", "tool_use"},
                       {"id", fmt::format("toolu_{}", ++n)},
                       {"name", name},
                       {"input", input}});
  }
  return json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "m"},
              {"content", content},
              {"stop_reason", turn.calls.empty() ? "end_turn" : "tool_use"},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}
      .dump();
}

// Streams the same turn as events, each block opened, filled by a single delta and closed under
// its own index. A call's id is made from that index: after a text block the first call is
// toolu_1, without one it is toolu_0.
std::string anthropic_sse(const Turn& turn) {
  std::string out;
  auto event = [&out](std::string_view name, const json& data) {
    // The blank line ends an event; without it a reader would run two together.
    out += fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
  };
  event("message_start",
        {{"type", "message_start"},
         {"message",
          {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
           {"model", "m"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
  int index = 0;
  if (!turn.text.empty()) {
    event("content_block_start", {{"type", "content_block_start"}, {"index", index},
                                  {"content_block", {{"type", "text"}, {"text", ""}}}});
    event("content_block_delta", {{"type", "content_block_delta"}, {"index", index},
                                  {"delta", {{"type", "text_delta"}, {"text", turn.text}}}});
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  for (const auto& [name, input] : turn.calls) {
    event("content_block_start",
          {{"type", "content_block_start"}, {"index", index},
           {"content_block", {{"type", "tool_use"}, {"id", fmt::format("toolu_{}", index)},
                              {"name", name}, {"input", json::object()}}}});
    // The block opened with an empty input; the real one follows as JSON text inside a string,
    // which the client has to parse once the block is closed.
    event("content_block_delta",
          {{"type", "content_block_delta"}, {"index", index},
           {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  event("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", turn.calls.empty() ? "end_turn" : "tool_use"}}},
                          {"usage", {{"output_tokens", 5}}}});
  event("message_stop", {{"type", "message_stop"}});
  return out;
}

// A value that is no object, a missing member and a member that is no string each give "", so
// callers can pass parts of a request without checking them first.
std::string json_text_of(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) return "";
  const json& value = object.at(name);
  return value.is_string() ? value.get<std::string>() : "";
}

bool offers_tool(const json& body, std::string_view name) {
  if (!body.is_object() || !body.contains("tools")) return false;
  for (const json& t : body["tools"]) {
    if (json_text_of(t, "name") == name) return true;
  }
  return false;
}

// Counts over all the messages of the request, since a client sends the whole conversation each
// time. Two results in one message count as 2, so parallel calls move a script on by more than
// one.
int tool_results(const json& body) {
  int n = 0;
  if (!body.is_object() || !body.contains("messages")) return 0;
  for (const json& m : body["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const json& c : m["content"]) n += json_text_of(c, "type") == "tool_result" ? 1 : 0;
  }
  return n;
}

std::string last_tool_result(const json& body) {
  std::string text;
  if (!body.is_object() || !body.contains("messages")) return text;
  for (const json& m : body["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const json& c : m["content"]) {
      if (json_text_of(c, "type") != "tool_result") continue;
      // Each result replaces the one before, so the last stays. Content given as a string is taken
      // here; given as an array it reads as "" and the texts of its parts are joined below.
      text = json_text_of(c, "content");
      if (c.contains("content") && c["content"].is_array()) {
        for (const json& part : c["content"]) text += json_text_of(part, "text");
      }
    }
  }
  return text;
}

namespace {

FakeReply json_error(std::uint16_t status, const json& body) {
  return FakeReply{.status = status,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = body.dump()};
}

}  // namespace

std::optional<FakeReply> anthropic_name_refusal(const json& body) {
  static const std::regex pattern("[a-zA-Z0-9_-]{1,64}");
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return std::nullopt;
  for (std::size_t i = 0; i < body["tools"].size(); ++i) {
    const std::string name = json_text_of(body["tools"][i], "name");
    // The whole name has to match, so "fs.read" is refused for its dot, and a missing name, read
    // as "", for its length. The first bad tool decides the reply.
    if (std::regex_match(name, pattern)) continue;
    return json_error(
        400, {{"type", "error"},
              {"error",
               {{"type", "invalid_request_error"},
                {"message", fmt::format("tools.{}.custom.name: String should match pattern "
                                        "'^[a-zA-Z0-9_-]{{1,64}}$'",
                                        i)}}}});
  }
  return std::nullopt;
}

// The pattern sets no upper length here, so a name that is too long gets a message of its own: 70
// letters pass the pattern and are reported as length 70. A tool without a "function" reads as an
// empty name and fails the pattern.
std::optional<FakeReply> openai_name_refusal(const json& body) {
  static const std::regex pattern("[a-zA-Z0-9_-]+");
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return std::nullopt;
  for (std::size_t i = 0; i < body["tools"].size(); ++i) {
    const json& tool = body["tools"][i];
    const std::string name = tool.contains("function") ? json_text_of(tool["function"], "name") : "";
    std::string message;
    if (!std::regex_match(name, pattern)) {
      message = fmt::format(
          "Invalid 'tools[{}].function.name': string does not match pattern. Expected a string "
          "that matches the pattern '^[a-zA-Z0-9_-]+$'.",
          i);
    } else if (name.size() > 64) {
      message = fmt::format(
          "Invalid 'tools[{}].function.name': string too long. Expected a string with maximum "
          "length 64, but got a string with length {} instead.",
          i, name.size());
    } else {
      continue;
    }
    return json_error(400, {{"error",
                             {{"message", message},
                              {"type", "invalid_request_error"},
                              {"param", fmt::format("tools[{}].function.name", i)},
                              {"code", "invalid_value"}}}});
  }
  return std::nullopt;
}

std::vector<std::string> default_plan_steps() { return {"Fix add in calc.py", "Run the tests"}; }

FakeReply anthropic_reply(const RecordedRequest& request, const ScriptedAgent& agent,
                          const std::vector<std::string>& steps) {
  // A body that isn't JSON becomes a discarded value: no tool is found in it, and the agent is
  // asked with 0 results.
  const json body = json::parse(request.body, nullptr, false);
  if (auto refused = anthropic_name_refusal(body)) return *refused;
  Turn turn;
  // These two tools are looked for before the script is asked, so planning and judging requests
  // never reach the agent.
  if (offers_tool(body, "submit_plan")) {
    turn.calls = {{"submit_plan", {{"steps", steps}}}};
  } else if (offers_tool(body, "submit_verdict")) {
    // The judge sees the change: multiplying is not adding.
    const bool wrong = request.body.find("a * b") != std::string::npos;
    turn.calls = {{"submit_verdict",
                   {{"passed", !wrong},
                    {"reason", wrong ? "add multiplies its arguments." : "The fix is minimal."}}}};
  } else {
    // The second argument tells the script whether a subagent is asking, judged by the system
    // text; a system prompt that isn't a plain string reads as "" and gives false.
    turn = agent(tool_results(body),
                 json_text_of(body, "system").find("Vireton subagent") != std::string::npos);
  }
  if (body.is_object() && body.contains("stream") && body.at("stream") == true) {
    return FakeReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = anthropic_sse(turn)};
  }
  return FakeReply{.headers = {{"Content-Type", "application/json"}},
                   .body = anthropic_message_json(turn)};
}

Turn calc_edit_to(std::string_view replacement) {
  return Turn{"Fixing the operator.",
              {{"edit_file",
                {{"path", "calc.py"},
                 {"old_string", "return a - b"},
                 {"new_string", std::string(replacement)}}}}};
}

// The first request, with no tool result yet, gets the edit; any later one gets closing text
// without calls, which ends the turn. Who is asking makes no difference.
const ScriptedAgent kCalcFixer = [](int done, bool) {
  return done == 0 ? calc_edit_to("return a + b") : Turn{"add now adds; the test passes.", {}};
};

}  // namespace vireton::testing
