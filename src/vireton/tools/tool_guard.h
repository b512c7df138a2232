#pragma once
// What guards decide about a tool call, and a call as the guards left it:
// the half of the registry that holds JSON values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/boxed.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {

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

// A call after the resolution and the guards' before_call.
struct ToolRegistry::GuardedCall {
  std::string resolved;      // the name looked up
  json::Boxed arguments;  // after every rewrite
  // Set when a guard refused: the output the call ends with.
  std::optional<ToolOutput> refusal;
};

}  // namespace vireton::tools
