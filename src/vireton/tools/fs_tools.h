/*
 * Declares four tools that share the Tool interface and differ in name, argument schema and
 * whether they change files. They have no fields, so what a call needs comes from its arguments
 * and the ToolContext.
 */
#pragma once
// The file tools: read_file and list_dir (read-only), write_file and
// edit_file (mutating). Stateless; every path goes through the jail.

#include "vireton/tools/tool.h"

namespace vireton::tools {

// Line numbers in the output are those of the whole file, not of the window, so they can be passed
// back as an offset.
class ReadFileTool final : public Tool {
 public:
  std::string name() const override { return "read_file"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return false; }
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;
};

class ListDirTool final : public Tool {
 public:
  std::string name() const override { return "list_dir"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return false; }
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;
};

// ProtectPathsGuard compares the name "write_file" literally; a new name here without one there
// would take this tool out of the guard's check.
class WriteFileTool final : public Tool {
 public:
  std::string name() const override { return "write_file"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return true; }
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;
};

// The guard matches "edit_file" by its text as well, so both places have to change together.
class EditFileTool final : public Tool {
 public:
  std::string name() const override { return "edit_file"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return true; }
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;
};

// read_file's default number of lines.
inline constexpr std::uint64_t kDefaultReadLines = 2000;

}  // namespace vireton::tools
