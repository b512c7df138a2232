#include "vireton/app/entry.h"

#include <csignal>
#include <cstdio>
#include <string>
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
#include "vireton/base/log.h"
#include "vireton/base/env.h"
#include "vireton/engine/factory.h"
#include "vireton/repo/host.h"
#include "vireton/tools/sandbox/interpreter_probe.h"
#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::app {

namespace {

// What this process gives the code below: its own environment and the
// sandboxed interpreter runner. The only place that reads them.
struct ProcessHost {
  explicit ProcessHost(const ProviderEntryPointsFor& providers)
      : engines{.env = env, .providers = providers ? providers(env) : engine::ProviderEntryPoints{},
                .notice = {}} {}
  EnvLookup env = process_env();
  repo::Host repo_host{env, tools::sandboxed_interpreter_runner()};
  engine::FactoryContext engines;
};

// Subcommands are wired in here as their subsystems arrive.
int dispatch(const Cli& cli, const Config& config, const ProcessHost& host) {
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
    const SessionHost session_host{
        .engines = host.engines, .repo = host.repo_host, .mcp = {}, .banner = stderr};
    return run_task_command(*task, config, engine_choice_of(cli), session_host, stdout, stderr);
  }
  throw Error::format("the `{}` subcommand is not available in this build",
                      command_name(cli.command));
}

int run(int argc, char** argv, const ProviderEntryPointsFor& providers) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  const ProcessHost host(providers);
  log::install(cli.verbose, host.env);
  const Config config = build_config(cli, host.env);
  return dispatch(cli, config, host);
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

}  // namespace

int program_main(int argc, char** argv, const ProviderEntryPointsFor& providers) {
  // A closed output pipe must end writes with an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Before anything starts a child or reads a key.
    tools::protect_process_secrets();
    return finish(run(argc, argv, providers));
  } catch (...) {
    Error e = current_error();
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", e.report());
    return finish(1);
  }
}

}  // namespace vireton::app
