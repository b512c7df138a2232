#pragma once
// What the process hands every session it builds besides the settings.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "vireton/engine/factory.h"
#include "vireton/repo/host.h"
#include "vireton/tools/mcp_attach.h"

namespace vireton::tools {
struct Confinement;
}  // namespace vireton::tools

namespace vireton::app {

// Adds the declared MCP servers' tools to the registry (tools/mcp_attach.h).
using McpAttach = tools::McpAttach;

struct SessionHost {
  engine::FactoryContext engines;
  repo::Host repo;
  McpAttach mcp;
  // Where the commands the agent runs (the run tool, the verifier) may
  // write: an evaluation case's; none: anywhere the user may.
  std::shared_ptr<const tools::Confinement> confinement{};
  // A folder of caches the verifier's start from (tools::SessionPythonCaches'
  // seed): an evaluation's, warmed by mypy before any agent worked where no
  // case's run can write; empty: they start empty.
  std::filesystem::path python_cache_seed{};
  // Where the start banner goes.
  std::FILE* banner = stderr;
};

}  // namespace vireton::app
