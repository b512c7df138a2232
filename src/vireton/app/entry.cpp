#include "vireton/app/entry.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "vireton/app/chat.h"
#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/index_command.h"
#include "vireton/app/plan_command.h"
#include "vireton/app/session.h"
#include "vireton/app/task_command.h"
#include "vireton/app/verify_command.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/log.h"
#include "vireton/base/output.h"
#include "vireton/base/env.h"
#include "vireton/engine/factory.h"
#include "vireton/mission/checkpoint.h"
#include "vireton/repo/host.h"
#include "vireton/tools/sandbox/interpreter_probe.h"
#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::app {

namespace {

// Only the front ends that talk to a person on a terminal may ask; the
// protocol modes own their input, and eval asks nobody.
bool may_ask_on_terminal(const CliCommand& command) {
  return std::holds_alternative<TaskCommand>(command) ||
         std::holds_alternative<ReplCommand>(command);
}

// What this process gives the code below: its own environment, the
// sandboxed interpreter runner and the memory policy main chose. The only
// place that reads them.
struct ProcessHost {
  ProcessHost(const ProgramRooms& rooms, const CliCommand& command)
      : repo_host{env, tools::sandboxed_interpreter_runner(), rooms.memory},
        engines{.env = env,
                .providers = rooms.providers ? rooms.providers(env) : engine::ProviderEntryPoints{},
                .notice = {}},
        mcp(rooms.mcp ? rooms.mcp(env, may_ask_on_terminal(command)) : McpAttach{}) {}
  EnvLookup env = process_env();
  repo::Host repo_host;
  engine::FactoryContext engines;
  McpAttach mcp;

  SessionHost session_host() const {
    return SessionHost{.engines = engines, .repo = repo_host, .mcp = mcp, .banner = stderr};
  }
};

// The front end of a subcommand served by a room above this one; empty
// when this build has none.
const FrontEnd* front_end_of(const CliCommand& command, const ProgramRooms& rooms) {
  const FrontEnd* chosen = nullptr;
  if (std::holds_alternative<AcpCommand>(command)) chosen = &rooms.acp;
  if (std::holds_alternative<ServeCommand>(command)) chosen = &rooms.serve;
  if (std::holds_alternative<ReplCommand>(command)) chosen = &rooms.repl;
  if (std::holds_alternative<FieldCommand>(command)) chosen = &rooms.field;
  if (std::holds_alternative<EvalCommand>(command)) chosen = &rooms.eval;
  return chosen != nullptr && *chosen ? chosen : nullptr;
}

// Subcommands are wired in here as their subsystems arrive.
int dispatch(const Cli& cli, const Config& config, const ProcessHost& host,
             const ProgramRooms& rooms) {
  if (const auto* chat = std::get_if<ChatCommand>(&cli.command)) {
    return run_chat(*chat, config, stdout, stderr, host.engines);
  }
  if (const auto* index = std::get_if<IndexCommand>(&cli.command)) {
    return print_symbol_index(config, *index, stdout, host.repo_host);
  }
  if (std::holds_alternative<VerifyCommand>(cli.command)) {
    return run_verify_command(config, stdout, host.repo_host);
  }
  if (const auto* plan = std::get_if<PlanCommand>(&cli.command)) {
    return run_plan_command(*plan, config, stdout, host.engines, host.repo_host);
  }
  if (const auto* task = std::get_if<TaskCommand>(&cli.command)) {
    return run_task_command(*task, config, engine_choice_of(cli), host.session_host(), stdout,
                            stderr);
  }
  if (const FrontEnd* front_end = front_end_of(cli.command, rooms)) {
    return (*front_end)(FrontEndContext{
        .cli = cli, .config = config, .env = host.env, .session = host.session_host()});
  }
  throw Error::format("the `{}` subcommand is not available in this build",
                      command_name(cli.command));
}

int run(int argc, char** argv, const ProgramRooms& rooms) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    // Help and version are the command's output: lost, they are no success.
    if (!exit->out.empty()) write_out(stdout, exit->out);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  const ProcessHost host(rooms, cli.command);
  log::install(cli.verbose, host.env);
  const Config config = build_config(cli, host.env);
  return dispatch(cli, config, host, rooms);
}

}  // namespace

namespace {

// Every way out. The subcommands return here rather than exit, so every
// child's job (its process group and keeper) has been ended by its owner
// on the way; what is left is what the C streams still buffer.
int finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

// What follows a resume of a mission whose conversation was not kept.
constexpr std::string_view kConversationNotKept =
    "Its conversation was not kept: the run was started without --persist-conversation, or "
    "ended before it could keep it.\n";

// Ends a run that failed with the error in flight. Output whose reader has
// left ends quietly, as a program that writes into `| head` does;
// otherwise the error goes to standard error, and when that cannot be
// written either (the same closed pipe, `2>&1 | head`) nothing more is
// tried. Never throws: nothing is left to report an error here.
int last_resort_report() noexcept {
  try {
    const Error e = current_error();
    const OsError* os = e.find<OsError>();
    if (os != nullptr && os->code() == EPIPE && output_reader_gone()) return kClosedPipeStatus;
    std::fflush(stdout);
    std::string text = fmt::format("Error: {}\n", e.report());
    if (e.find<mission::NoConversationCheckpoint>() != nullptr) text += kConversationNotKept;
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() ||
        std::fflush(stderr) != 0) {
      return errno == EPIPE ? kClosedPipeStatus : 1;
    }
    return 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace

int program_main(int argc, char** argv, const ProgramRooms& rooms) {
  // A closed output pipe must end writes with an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Before anything starts a child or reads a key.
    tools::protect_process_secrets();
    return finish(run(argc, argv, rooms));
  } catch (...) {
    return last_resort_report();
  }
}

}  // namespace vireton::app
