/*
 * Asks the planner directly, without building an executor, so nothing here can carry the steps
 * out. The root comes first because both the symbol index and the constitution are read from it.
 */
#include "vireton/app/plan_command.h"

#include <string>

#include "vireton/agent/constitution.h"
#include "vireton/agent/vazir.h"
#include "vireton/app/chat.h"
#include "vireton/app/workspace.h"
#include "vireton/base/output.h"
#include "vireton/repo/dededa/symbol_index.h"

namespace vireton::app {

int run_plan_command(const PlanCommand& command, const Config& config, std::FILE* out,
                     const engine::FactoryContext& engines, const repo::Host& host) {
  const std::filesystem::path root = resolve_workspace_root(config);
  const engine::EnginePtr engine = engine::build_resilient_engine(engine_settings(config), engines);
  const repo::SymbolIndex symbols = repo::build_symbol_index(root, host);
  const agent::Constitution constitution = agent::load_constitution(root);
  // The planner borrows the engine, constitution and index, which live in this function until the
  // plan is returned.
  const agent::Plan plan =
      agent::vazir_plan(*engine, constitution, &symbols, command.task, config.max_tokens);
  write_out(out, agent::render_numbered_list(plan.steps) + "\n");
  return 0;
}

}  // namespace vireton::app
