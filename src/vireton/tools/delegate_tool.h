#pragma once
// delegate: hands one self-contained subtask to a child agent that works on
// the same workspace, overlay and edit history but keeps its own
// conversation. The agent lives above this room, so the tool reaches it
// through ChildAgentFactory, which the session builder supplies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/tools/tool.h"

namespace vireton::tools {

class ToolRegistry;

inline constexpr std::string_view kDelegateToolName = "delegate";
inline constexpr std::string_view kDelegateToolDescription =
    "Hand one self-contained subtask to a child agent that works in the same workspace but "
    "keeps its own context, and reports back a summary. Use it when a piece of work needs a "
    "lot of reading you do not need to remember afterwards — locating something across many "
    "files, or a mechanical change in a part of the tree you are not otherwise touching. The "
    "child cannot delegate further and cannot ask you questions, so give it everything it "
    "needs in the task.";

// Children never delegate again.
inline constexpr std::uint64_t kMaxDelegationDepth = 1;

struct SubagentRole {
  std::string name;
  // One line shown to the model in the input schema.
  std::string description;
  // The child's opening prompt.
  std::string instructions;
  bool operator==(const SubagentRole&) const = default;
};

// general, reviewer, investigator.
std::vector<SubagentRole> subagent_profiles();

// What the tool hands the factory for one child.
struct SubagentRequest {
  std::string task;
  SubagentRole role;
  // A copy of the caller's: the same root, overlay, history, client and
  // preview flag.
  ToolContext context;
  std::uint64_t depth = 1;
  std::uint64_t step_ceiling = 3;
};

// How a child's run ended, as far as the parent is told.
struct SubagentOutcome {
  std::vector<std::filesystem::path> changed;
  std::string summary;
  std::uint64_t steps_used = 0;
  // The run halted as done.
  bool done = false;
};

// A child agent, ready to run once.
class ChildAgent {
 public:
  virtual ~ChildAgent() = default;
  // Runs the plan to its halt; throws when the run ends in an error.
  virtual SubagentOutcome run(std::string_view task, const std::vector<std::string>& steps) = 0;
};

// Builds a child for one request; throws when it cannot be set up.
using ChildAgentFactory =
    std::function<std::unique_ptr<ChildAgent>(const SubagentRequest& request)>;

// max(parent / 2, 3).
std::uint64_t child_step_ceiling(std::uint64_t parent_max_steps);

// The tools a child of `role` is offered: the default set with its guard
// for "general", else read_file, list_dir and search with no guard.
ToolRegistry child_registry(const SubagentRole& role);

class DelegateTool final : public Tool {
 public:
  DelegateTool(std::vector<SubagentRole> roles, ChildAgentFactory factory, std::uint64_t depth,
               std::uint64_t max_steps);

  std::string name() const override { return std::string(kDelegateToolName); }
  std::string description() const override { return std::string(kDelegateToolDescription); }
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return true; }
  // Refusals and child failures come back as error outputs; never throws.
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;

  const std::vector<SubagentRole>& roles() const { return roles_; }

 private:
  std::vector<SubagentRole> roles_;
  ChildAgentFactory factory_;
  std::uint64_t depth_;
  std::uint64_t max_steps_;
};

// The tool of a session: the built-in roles at depth 0.
std::shared_ptr<DelegateTool> delegate_tool_new(ChildAgentFactory factory,
                                                std::uint64_t max_steps);

}  // namespace vireton::tools
