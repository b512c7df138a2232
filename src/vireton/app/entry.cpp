#include "vireton/app/entry.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "vireton/app/chat.h"
#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/app/index_command.h"
#include "vireton/app/verify_command.h"
#include "vireton/base/error.h"
#include "vireton/base/log.h"
#include "vireton/base/env.h"
#include "vireton/engine/factory.h"
#include "vireton/providers/presets.h"
#include "vireton/repo/host.h"
#include "vireton/tools/sandbox/interpreter_probe.h"
#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::app {

namespace {

// What this process gives the code below: its own environment and the
// sandboxed interpreter runner. The only place that reads them.
struct ProcessHost {
  EnvLookup env = process_env();
  repo::Host repo_host{env, tools::sandboxed_interpreter_runner()};
  engine::FactoryContext engines{
      .env = env, .providers = providers::provider_entry_points(env), .notice = {}};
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
  throw Error::format("the `{}` subcommand is not available in this build",
                      command_name(cli.command));
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  const ProcessHost host;
  log::install(cli.verbose, host.env);
  const Config config = build_config(cli, host.env);
  return dispatch(cli, config, host);
}

}  // namespace

int program_main(int argc, char** argv) {
  // A closed output pipe must end writes with an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Before anything starts a child or reads a key.
    tools::protect_process_secrets();
    return run(argc, argv);
  } catch (...) {
    Error e = current_error();
    fmt::print(stderr, "Error: {}\n", e.report());
    return 1;
  }
}

}  // namespace vireton::app
