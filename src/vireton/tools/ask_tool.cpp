/*
 * Checks the model's arguments, then passes the question and any choices to client_elicit and
 * blocks until it returns. Arguments are checked before the client, so a blank question is
 * reported as such even when no editor is attached. A missing client and an empty answer share one
 * error text, because nullopt does not say why nobody answered.
 */
#include "vireton/tools/ask_tool.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vireton/base/utf8.h"
#include "vireton/tools/client_io.h"

namespace vireton::tools {
namespace {

using nlohmann::json;

constexpr const char* kNobodyToAsk =
    "nobody to ask: the client has no elicitation, the user declined, or the turn was cancelled";

}  // namespace

std::string AskUserTool::description() const {
  return "Ask the person using the editor a question and wait for their answer. Use when you "
         "need a choice you cannot infer from the repository.";
}

json AskUserTool::input_schema() const {
  return json{{"type", "object"},
              {"properties",
               {{"question", {{"type", "string"}}},
                {"choices", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
              {"required", json::array({"question"})}};
}

ToolOutput AskUserTool::call(const json& arguments, const ToolContext& context) const {
  const std::string* question = string_argument(arguments, "question");
  if (question == nullptr || utf8::is_blank(*question)) {
    return ToolOutput::error("ask_user needs a question");
  }
  std::vector<std::string> choices;
  // Bad choices never fail the call: a value that is not an array leaves the list empty, and ["a",
  // 3, "b"] offers just a and b.
  if (const json* given = find_argument(arguments, "choices"); given != nullptr && given->is_array()) {
    for (const json& item : *given) {
      if (item.is_string()) choices.push_back(item.get<std::string>());
    }
  }
  if (!context.client) return ToolOutput::error(kNobodyToAsk);
  std::optional<std::string> answer =
      client_elicit(*context.client, *question, choices);
  if (!answer) return ToolOutput::error(kNobodyToAsk);
  return ToolOutput::ok(std::move(*answer));
}

}  // namespace vireton::tools
