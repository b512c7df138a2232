#include "vireton/acp/command.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/acp/agent.h"
#include "vireton/acp/context_policy.h"
#include "vireton/acp/editor_client.h"
#include "vireton/acp/permission.h"
#include "vireton/acp/prompt_turn.h"
#include "vireton/app/cli.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/factories.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/output.h"
#include "vireton/engine/engine_kind.h"
#include "vireton/providers/zelto_board.h"
#include "vireton/rpc/peer.h"

namespace vireton::acp {

namespace {

// Protocol lines go through the program's one standard-output writer.
class StdoutSink : public rpc::ByteSink {
 public:
  void write(std::string_view bytes) override { write_out(stdout, bytes); }
  void flush() override {}
};

}  // namespace

int run_acp_command(const app::FrontEndContext& context) {
  const auto* command = std::get_if<app::AcpCommand>(&context.cli.command);
  if (command == nullptr) throw Error("the acp front end was given another subcommand");
  const app::LoopArgs& run = command->loop_args;
  // Every session runs on the engine the probe settles on, and the identity
  // and the board see that engine too.
  const app::Config probed = app::probe_zelto_node(app::clone_config(context.config),
                                                   app::engine_choice_of(context.cli), context.env);
  if (command->recovery.resume_mission) {
    throw Error(
        "ACP restores per workspace: start with --persist-conversation and pass resumeMission "
        "to session/new");
  }
  // A note nobody can read (standard error closed) is dropped: the editor
  // talks on the other two streams, and the protocol goes on.
  const std::string banner = fmt::format("vireton acp — {}/{} — waiting for an editor\n",
                                         engine::engine_kind_display_name(probed.engine),
                                         probed.model.value_or("default"));
  (void)std::fwrite(banner.data(), 1, banner.size(), stderr);
  std::fflush(stderr);

  app::AcpFactoryState state{
      .run = run,
      .config = app::clone_config(probed),
      .policy_identity = app::recovery_requested(command->recovery)
                             ? std::optional(app::execution_policy_identity(probed, run))
                             : std::nullopt,
      .preview = initial_session_mode(context.env).preview,
      .host = context.session};

  const int input = ::dup(STDIN_FILENO);
  if (input < 0) throw Error("cannot read standard input");
  rpc::RpcEndpoint endpoint = rpc::new_rpc_peer(
      std::make_unique<rpc::FdLineReader>(UniqueFd(input)), std::make_unique<StdoutSink>());
  endpoint.inline_predicate = acp_inline_method;
  std::shared_ptr<AcpAgent> agent =
      new_acp_agent(endpoint.peer, app::acp_session_factory(std::move(state)), context.env);
  agent->prompt_turn = acp_prompt_turn;
  endpoint.on_queued = [agent](const nlohmann::json& message) { acp_note_queued(*agent, message); };
  agent->report_session = providers::zelto_session_reporter(context.env, probed.engine);
  auto peer = std::make_shared<rpc::RpcPeer>(endpoint.peer);
  agent->make_permission = [peer](const std::string& id, const std::filesystem::path& workspace,
                                  std::shared_ptr<std::atomic<bool>> cancel) {
    return make_acp_permission(peer, id, std::move(cancel), workspace);
  };
  agent->make_client = [peer](const std::string& id, std::shared_ptr<std::atomic<bool>> cancel,
                              ClientCapabilities caps) {
    return make_editor_client(peer, id, std::move(cancel), caps);
  };
  // Told at the first write the editor cannot read and at the end of its
  // input: either way no reply reaches it any more, so the running turns
  // end there. Held weakly: the peer outlives nothing it names.
  endpoint.on_unheard = [weak = std::weak_ptr<AcpAgent>(agent)] {
    if (const std::shared_ptr<AcpAgent> held = weak.lock()) acp_editor_unheard(*held);
  };
  rpc::start_rpc_peer(endpoint, acp_handler(agent), "acp");
  // Both threads end then, the reader even while the editor holds the
  // input open, so that the agent, its sessions and what they run are
  // released as this returns, before the program ends.
  rpc::join_rpc_peer(endpoint);
  // The editor lost a message: the agent ends saying so.
  if (std::exception_ptr lost = rpc::rpc_write_failure(endpoint.peer)) std::rethrow_exception(lost);
  // An editor that went (exited, or hung up the socket it started the
  // agent on) with something still to be told ends the agent as a pipe
  // whose reader left ends a program; one that ended it between turns, or
  // still reads, ends it as its input ends.
  return rpc::rpc_left_unsent(endpoint.peer) && output_reader_gone() ? kClosedPipeStatus : 0;
}

}  // namespace vireton::acp
