#pragma once

#include <functional>

#include "vireton/app/session_host.h"
#include "vireton/base/env.h"
#include "vireton/base/memory.h"
#include "vireton/engine/factory.h"

namespace vireton::app {

struct Cli;
struct Config;

// The engine factory's entry points for the engines built in rooms above
// this one, made from the process environment.
using ProviderEntryPointsFor = std::function<engine::ProviderEntryPoints(const EnvLookup& env)>;
// The MCP client (a room above this one), made from the process environment;
// `may_ask` tells whether the front end can put a question to the user on
// its terminal (a workspace's own MCP declarations need the user's
// agreement).
using McpAttachFor = std::function<McpAttach(const EnvLookup& env, bool may_ask)>;

// What a front end built in a room above this one is handed: the parsed
// command line, the configuration and what the process provides. The
// process environment is read only through `env`.
struct FrontEndContext {
  const Cli& cli;
  const Config& config;
  const EnvLookup& env;
  // Engines, repository host and MCP hook; the banner goes to stderr.
  SessionHost session;
};
// Runs the subcommand to its end and gives the exit status; errors thrown
// are printed by the entry like any other.
using FrontEnd = std::function<int(const FrontEndContext& context)>;

// The rooms above this one that the program hands in, and what the index
// builds do with the memory they free. A subcommand whose front end is
// empty is reported as not available in this build.
struct ProgramRooms {
  ProviderEntryPointsFor providers;
  McpAttachFor mcp;
  FrontEnd acp;
  FrontEnd serve;
  FrontEnd repl;
  FrontEnd field;
  FrontEnd eval;
  MemoryPolicy memory;
};

// The process entry: runs the program and maps its outcome to an exit code
// (errors print "Error: " with their "Caused by:" chain and give 1).
int program_main(int argc, char** argv, const ProgramRooms& rooms);

}  // namespace vireton::app
