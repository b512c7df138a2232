#pragma once
// The user's agreement to the MCP servers a workspace declares. A
// declarations file that comes with a workspace (a cloned repository, an
// eval case) names programs to start, so its servers start only once the
// user has agreed to that file's exact content; the answer is asked on a
// terminal and kept outside the workspace, where the workspace cannot
// write it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/env.h"
#include "vireton/rpc/peer.h"

namespace vireton::rpc {

struct McpConsent {
  // The folder where agreements are kept; none: nothing is remembered.
  std::optional<std::filesystem::path> store;
  // Puts a yes/no question to the user and gives the answer; empty where
  // nobody can be asked (a protocol front end, input that is no terminal).
  std::function<bool(std::string_view question)> ask;
  // Receives the notice of declarations left unstarted.
  Diagnostics notice = stderr_diagnostics;
};

// "$XDG_CONFIG_HOME/vireton/mcp-agreed", else "$HOME/.config/vireton/mcp-agreed";
// none when neither variable holds an absolute path.
std::optional<std::filesystem::path> mcp_consent_store(const EnvLookup& env);

// Whether the servers that the workspace's declarations file `file`, read
// as `text` (whose entries are `entries`), may start: agreed earlier to this
// path and content, or agreed now when asked (and then remembered).
// Otherwise a notice names the file and how to agree, and nothing starts.
bool mcp_declarations_agreed(const std::filesystem::path& file, std::string_view text,
                             const std::vector<nlohmann::json>& entries,
                             const McpConsent& consent);

// A yes/no question written to standard error and answered by one line of
// standard input; empty unless both are terminals.
std::function<bool(std::string_view question)> terminal_question();

}  // namespace vireton::rpc
