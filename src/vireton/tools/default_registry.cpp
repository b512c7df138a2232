/*
 * Builds the tool and guard lists and moves them into a ToolRegistry. The search_code variant
 * extends the default registry, so a tool added to the default list reaches both, as well as the
 * "general" subagent, whose registry is made here too.
 */
#include "vireton/tools/default_registry.h"

#include "vireton/tools/ask_tool.h"
#include "vireton/tools/fs_tools.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/run_tool.h"
#include "vireton/tools/search_tools.h"
#include "vireton/tools/verify_tool.h"

namespace vireton::tools {

ToolRegistry default_registry() {
  // Order matters: inserting an entry midway shifts the later tools in the model's catalogue.
  std::vector<std::shared_ptr<const Tool>> tools{
      std::make_shared<ReadFileTool>(), std::make_shared<WriteFileTool>(),
      std::make_shared<EditFileTool>(), std::make_shared<ListDirTool>(),
      std::make_shared<SearchTool>(),   std::make_shared<AskUserTool>(),
      std::make_shared<VerifyTool>(),   run_tool_new()};
  std::vector<std::shared_ptr<const ToolGuard>> guards{
      std::make_shared<ProtectPathsGuard>(default_protected_folders())};
  return ToolRegistry(std::move(tools), std::move(guards));
}

ToolRegistry registry_with_search_code(std::shared_ptr<const repo::ChunkIndex> index) {
  ToolRegistry registry = default_registry();
  registry.add_tool(std::make_shared<SearchCodeTool>(std::move(index)));
  return registry;
}

}  // namespace vireton::tools
