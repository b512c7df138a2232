#pragma once
// The tools of one session with the guards that inspect every call, and
// the dispatch of one model tool call through them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/boxed.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {

// The longest JSON text a tool call's input may have: as long as the
// largest file the tools read whole (kMaxWorkspaceFileBytes). A larger
// input is refused before any guard or tool sees it, naming this limit.
inline constexpr std::size_t kMaxToolInputBytes = std::size_t{64} << 20;

// The length of an input's compact JSON text, every number, bracket and
// separator counted as written, so that what the input takes to hold and to
// resend is what is measured; counted only until it passes `stop_after`.
std::size_t tool_input_bytes(const nlohmann::json& input, std::size_t stop_after);

// A guard's answer before a call.
class GuardDecision {
 public:
  enum class Kind { allow, replace, deny };

  static GuardDecision allow() { return GuardDecision(Kind::allow, {}, {}); }
  // Run with these arguments instead; later guards see them.
  static GuardDecision replace(nlohmann::json arguments);
  static GuardDecision deny(std::string reason) {
    return GuardDecision(Kind::deny, {}, std::move(reason));
  }

  Kind kind() const { return kind_; }
  // The new arguments of a replace.
  const nlohmann::json& arguments() const { return *arguments_; }
  // The reason of a deny.
  const std::string& reason() const { return reason_; }
  bool operator==(const GuardDecision&) const = default;

 private:
  GuardDecision(Kind kind, json::Boxed arguments, std::string reason)
      : kind_(kind), arguments_(std::move(arguments)), reason_(std::move(reason)) {}
  Kind kind_;
  json::Boxed arguments_;
  std::string reason_;
};

// Inspects calls before and after they run. Guards are shared, immutable
// objects and never fail: they decide.
class ToolGuard {
 public:
  virtual ~ToolGuard() = default;
  virtual std::string name() const = 0;
  virtual GuardDecision before_call(std::string_view tool_name,
                                    const nlohmann::json& arguments) const = 0;
  // May change the output.
  virtual void after_call(std::string_view tool_name, const nlohmann::json& arguments,
                          ToolOutput& output) const = 0;
};

class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(std::vector<std::shared_ptr<const Tool>> tools,
               std::vector<std::shared_ptr<const ToolGuard>> guards)
      : tools_(std::move(tools)), guards_(std::move(guards)) {}

  // Appended after the tools already there; order decides lookups.
  void add_tool(std::shared_ptr<const Tool> tool) { tools_.push_back(std::move(tool)); }
  void add_guard(std::shared_ptr<const ToolGuard> guard) { guards_.push_back(std::move(guard)); }

  const std::vector<std::shared_ptr<const Tool>>& tools() const { return tools_; }
  const std::vector<std::shared_ptr<const ToolGuard>>& guards() const { return guards_; }

  // The first tool with this name, or null.
  const Tool* find(std::string_view name) const;

  // One model tool call: "run_command" is taken as "run"; the guards'
  // before_call in order (a deny refuses the call); the first tool of that
  // name is called, an error it throws becoming "{name} failed: {error and
  // causes}"; then every guard's after_call, refused and unknown calls
  // included. Always completes with an output. Calls named "verify" are
  // the agent loop's to answer and do not come here.
  ToolOutput dispatch(std::string_view name, const nlohmann::json& arguments,
                      const ToolContext& context) const;

  // dispatch in two halves, so that whoever asks the user in between asks
  // about the arguments the tool will really get.
  struct GuardedCall {
    std::string resolved;   // the name looked up
    json::Boxed arguments;  // after every rewrite
    // Set when a guard refused: the output the call ends with.
    std::optional<ToolOutput> refusal;
  };
  // The resolution and the guards' before_call; an input above
  // kMaxToolInputBytes is refused first, its arguments not kept.
  GuardedCall guard_call(std::string_view name, const nlohmann::json& arguments) const;
  // The lookup and the call (unless refused), then every after_call.
  ToolOutput run_guarded(const GuardedCall& call, const ToolContext& context) const;

 private:
  std::vector<std::shared_ptr<const Tool>> tools_;
  std::vector<std::shared_ptr<const ToolGuard>> guards_;
};

// The name the dispatch looks up: "run_command" is the run tool.
std::string_view resolve_tool_name(std::string_view name);

}  // namespace vireton::tools
