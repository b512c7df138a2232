#pragma once
// The protect-paths guard: the file-writing tools stay out of the
// repository's metadata folder and the program's own state folder, and
// leave alone the other MCP declarations file a workspace may hold (and
// one named on the command line, which a session adds).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/tools/registry.h"

namespace vireton::tools {

// The folders the default registry protects, in this order, and then the
// declarations file that is read for MCP servers when ".vireton" has none:
// what it names starts as programs, so the agent must not write it. An
// entry of several "/"-separated names protects them one after another.
inline const std::vector<std::string>& default_protected_folders() {
  static const std::vector<std::string> names{".git", ".vireton", ".sarnovel/mcp.json"};
  return names;
}

// The first of `protected_names` (list order) whose components appear in
// `path` one after another, ignoring ASCII case and "." components. The path is split as a Windows path would
// be: "/" and "\" both separate, a drive prefix ("C:") is a component of
// its own, so a model that writes Windows paths is judged by what they
// name.
std::optional<std::string> first_protected_component(
    std::string_view path, const std::vector<std::string>& protected_names);

// The same test for a real path below the workspace root, given relative
// to it; its components are compared whole (no "\\" splitting).
std::optional<std::string> first_protected_real_component(
    const std::filesystem::path& relative, const std::vector<std::string>& protected_names);

// The protected name of `file` (a path as the program opens it): its real
// location relative to the real workspace `root`, "/"-separated, when it
// lies below the root; nothing when it lies elsewhere. Links on the way,
// the last one included, are followed, so what is named is the file that
// would be read.
std::optional<std::string> protected_name_within(const std::filesystem::path& root,
                                                 const std::filesystem::path& file);

// Text of a refusal naming a protected folder.
std::string protected_reason(std::string_view protected_name, std::string_view path);

class ProtectPathsGuard final : public ToolGuard {
 public:
  explicit ProtectPathsGuard(std::vector<std::string> protected_names)
      : protected_(std::move(protected_names)) {}

  std::string name() const override { return "protect-paths"; }
  // Denies write_file and edit_file calls whose "path" has a protected
  // component; allows everything else (a missing path is the tool's to
  // report).
  GuardDecision before_call(std::string_view tool_name,
                            const nlohmann::json& arguments) const override;
  void after_call(std::string_view, const nlohmann::json&, ToolOutput&) const override {}

  const std::vector<std::string>& protected_names() const { return protected_; }

 private:
  std::vector<std::string> protected_;
};

}  // namespace vireton::tools
