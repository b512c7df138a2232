#pragma once
// MCP servers a workspace declares: finding and reading the declarations
// file, starting each server as a child in its own process group, and
// adding the servers' tools to a session's registry.
//
// Start-up reports instead of failing: every problem becomes a report line
// and the session goes on without that server or tool.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/env.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"
#include "vireton/rpc/mcp_client.h"
#include "vireton/rpc/mcp_consent.h"
#include "vireton/rpc/peer.h"
#include "vireton/tools/mcp_attach.h"

namespace vireton::tools {
class ToolRegistry;
}  // namespace vireton::tools

namespace vireton::rpc {

// A declarations file above this is refused unread.
inline constexpr std::size_t kMcpConfigMaxBytes = std::size_t{1} << 20;

// What starting servers takes from the process.
struct McpLaunch {
  // The variables a child's environment is picked from: only what the
  // sandbox's allowlist passes reaches a server, plus what its declaration
  // sets, so the program's API keys stay here unless a server is given
  // one by name.
  process::Environment env_source;
  // Receives each relayed standard-error line ("[mcp:{name}] {line}").
  Diagnostics stderr_sink = stderr_diagnostics;
  // Receives the JSON-RPC peers' "[jsonrpc]" diagnostics.
  Diagnostics diagnostics = stderr_diagnostics;
  McpTimeouts timeouts;
  // Where the servers start; empty: the program's own current folder.
  // Servers a workspace declares start in its root whatever this says.
  std::filesystem::path working_folder;
  // Whether the servers a workspace declares may start. By default nobody
  // is asked and nothing is remembered, so they do not.
  McpConsent consent;
};

// The entries of the declarations file: the root's "mcpServers" member
// when there is one, else the root; an array in order, or an object's
// members by name (each entry given a "name" from its key unless it has
// one). Errors: "reading {path}" or "parsing {path}" over the reason.
std::vector<nlohmann::json> load_mcp_config(const std::filesystem::path& path);

// The declaration of one entry, or nothing when it is not an object or its
// "name" or "command" is not a non-empty string.
std::optional<McpServerConfig> parse_mcp_server_entry(const nlohmann::json& entry);

// The child's environment: the allowlisted variables of `source`, then the
// declared ones on top.
process::Environment mcp_child_environment(const McpServerConfig& declaration,
                                           const process::Environment& source);

// Starts the server and finishes its handshake. Errors: "starting
// {command}" over the system's reason, or the handshake's failure (the
// child is then killed and reaped).
std::shared_ptr<McpServer> mcp_launch(const McpServerConfig& declaration,
                                      const McpLaunch& launch);

struct McpStarted {
  std::vector<std::shared_ptr<McpServer>> servers;
  std::vector<std::string> lines;
};

// Starts every usable entry at once and waits for all their handshakes, so
// the wait is the slowest server's, at most one handshake time-out. The
// servers and the report lines come in the entries' order.
McpStarted start_mcp_servers(const std::vector<nlohmann::json>& entries, const McpLaunch& launch);

// Relays a server's standard error line by line as "[mcp:{name}] {line}"
// (trailing white space removed, bytes that are not UTF-8 replaced) until
// the stream ends. It reads to the end whatever arrives, so the server never
// meets a closed pipe.
void mcp_stderr_relay_thread(const std::string& server_name, UniqueFd stream,
                             const Diagnostics& sink);

// Finds the declarations (`config_path` as given, else
// "<root>/.vireton/mcp.json", else "<root>/.sarnovel/mcp.json"), starts the
// servers and appends their tools to the registry; a tool whose name is
// taken is skipped. The workspace's own file starts servers only with the
// user's agreement to the workspace and the file's content
// (`launch.consent`), and only when neither the file nor its folder is a
// link; they start in the workspace's root. Never fails: returns the report
// lines.
std::vector<std::string> attach_mcp_servers(tools::ToolRegistry& registry,
                                            const std::filesystem::path& root,
                                            const std::optional<std::filesystem::path>& config_path,
                                            const McpLaunch& launch);

// Start-up's hook, with the children's environment picked from `env` and
// agreements kept where `env` says; with `may_ask`, the front end lets a
// workspace's declarations be put to the user when both standard input
// and standard error are terminals.
tools::McpAttach mcp_attach_for(const EnvLookup& env, bool may_ask);

}  // namespace vireton::rpc
