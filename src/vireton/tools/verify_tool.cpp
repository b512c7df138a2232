/*
 * Describes the verify tool to the model and reads its one argument; no verifier is run from here.
 */
#include "vireton/tools/verify_tool.h"

#include <nlohmann/json.hpp>

namespace vireton::tools {

using nlohmann::json;

std::string VerifyTool::description() const {
  return "Run the verifier on the current tree. Default is a cheap syntax check. Set full=true "
         "for the compiler/test ladder. A passing result is not completion \u2014 stop calling "
         "tools when the task is actually done.";
}

json VerifyTool::input_schema() const {
  // "full" is not listed as required: a call without it is valid and means the cheap check.
  return json{
      {"type", "object"},
      {"properties",
       {{"full",
         {{"type", "boolean"}, {"description", "Run the full ladder instead of syntax-only"}}}}}};
}

ToolOutput VerifyTool::call(const json& /*arguments*/, const ToolContext& /*context*/) const {
  // An error output rather than a throw, so a call that does arrive here cannot pass for a
  // successful verification.
  return ToolOutput::error("verify is applied by the harness; the loop intercepts this tool");
}

bool verify_wants_full_ladder(const json& arguments) {
  const json* full = find_argument(arguments, "full");
  // The type test must come first, as get<bool> throws on a value that is not a boolean.
  return full != nullptr && full->is_boolean() && full->get<bool>();
}

}  // namespace vireton::tools
