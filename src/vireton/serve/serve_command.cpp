#include "vireton/serve/serve_command.h"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/app/cli.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/session.h"
#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/engine/budget.h"
#include "vireton/serve/command_loop.h"
#include "vireton/serve/stdio.h"

namespace vireton::serve {

int run_serve_command(const app::FrontEndContext& context) {
  const auto& command = std::get<app::ServeCommand>(context.cli.command);
  const app::LoopArgs& run = command.loop_args;
  const app::Config probed = app::probe_zelto_node(app::clone_config(context.config),
                                                   app::engine_choice_of(context.cli), context.env);
  const std::filesystem::path root = app::resolve_workspace_root(probed);
  const bool recovery = app::recovery_requested(command.recovery);
  if (recovery) {
    agent::check_conversation_restore_supported(
        root, agent::RestoreSetup{.delegate = run.delegate,
                                  .mcp_config = run.mcp_config.has_value(),
                                  .dry_run = run.dry_run});
  }
  auto quota =
      engine::EngineQuota::create(run.max_requests, run.max_total_tokens, run.max_concurrency);
  app::Session session =
      app::build_session(probed, run, /*echo_trace=*/true, quota, context.session);
  if (recovery) {
    agent::check_restore_preconditions(session.executor,
                                       app::execution_policy_identity(probed, run));
  }

  auto [line_sender, lines] = make_channel<InputLine>(kWaitingLines);
  auto [event_sender, events] = make_channel<ServeEvent>();
  try {
    std::thread(serve_stdin_thread, STDIN_FILENO, std::move(line_sender), kMaxCommandLine).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
  std::thread writer(serve_event_writer, std::move(events), stdout);
  try {
    run_serve_mode(std::move(session), std::move(lines), std::move(event_sender),
                   command.recovery.resume_mission, probed.max_tokens);
  } catch (...) {
    writer.join();
    throw;
  }
  writer.join();
  return 0;
}

}  // namespace vireton::serve
