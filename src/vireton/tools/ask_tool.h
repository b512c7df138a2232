#pragma once
// ask_user: a question put to the person in the attached editor. Without
// an editor that can ask, the model is told nobody can answer and goes on
// on its own judgement.

#include "vireton/tools/tool.h"

namespace vireton::tools {

class AskUserTool final : public Tool {
 public:
  std::string name() const override { return "ask_user"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return false; }
  // Waits for the editor's answer; never throws.
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;
};

}  // namespace vireton::tools
