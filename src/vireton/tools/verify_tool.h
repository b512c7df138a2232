#pragma once
// verify: offered to the model so that it can ask for verification while
// it works. The agent loop answers calls of this name itself; the tool's
// own call only says so.

#include "vireton/tools/tool.h"

namespace vireton::tools {

class VerifyTool final : public Tool {
 public:
  std::string name() const override { return "verify"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return false; }
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;
};

// Whether a verify call asks for the whole ladder: only a "full" member
// holding JSON true does; anything else (the string "true", 1, none) means
// the syntax tier alone.
bool verify_wants_full_ladder(const nlohmann::json& arguments);

}  // namespace vireton::tools
