#pragma once
// The run tool: one allowed build, test or read-only git command in the
// workspace root, without a shell, for at most five minutes. An attached
// editor runs it in its terminal; it runs in the sandbox only when there is
// no editor, or the editor cannot run commands, or its connection is down.
// A command the editor took on and failed is an error result, never run a
// second time here. The model sees at most kOutputCap bytes
// of what the program printed; the runner hands over all of it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {

// How long one command may run, in the sandbox and in the editor alike.
inline constexpr std::chrono::seconds kRunTimeout{300};

class RunTool final : public Tool {
 public:
  RunTool();

  std::string name() const override { return "run"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return true; }
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;

  // The programs it starts, in the order its refusal lists them.
  const std::vector<std::string>& allowed() const { return allowed_; }
  const SandboxPolicy& policy() const { return policy_; }

 private:
  std::vector<std::string> allowed_;
  SandboxPolicy policy_;
};

std::shared_ptr<RunTool> run_tool_new();

// What the model is shown of a program's output: `text` when it fits
// kOutputCap, else its longest prefix that fits, ending on a character
// boundary, and "\n\n[output truncated at 30000 bytes]".
std::string cap_run_output(std::string_view text);

// The result of a sandbox run of `first_word` (as typed) that was given
// `timeout`: standard output and standard error (whichever holds more than
// white space; "(no output)" when neither does), capped, behind "exit {code}"
// or the time-out notice. Processes of the run that could not be ended are
// named, and make the result an error.
ToolOutput sandbox_run_result(const SandboxOutput& output, std::string_view first_word,
                              std::chrono::seconds timeout);

}  // namespace vireton::tools
