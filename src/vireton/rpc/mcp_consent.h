#pragma once
// The user's agreement to the MCP servers a workspace declares. A
// declarations file that comes with a workspace (a cloned repository, an
// eval case) names programs to start, so its servers start only once the
// user has agreed to that file's exact content; the answer is asked on a
// terminal and kept outside the workspace, where the workspace cannot
// write it.

#include <cstddef>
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

// Whether the servers that a workspace declares may start. `workspace` is
// the workspace's real path, where they start; `file` its declarations
// file below it, read as `text` (whose entries are `entries`). An agreement
// binds that workspace and the file's whole content: agreed earlier, or
// agreed now when asked (and then remembered). A store that lies inside the
// workspace is neither read nor written: an agreement given now holds for
// this start only, and a notice says so. Otherwise a notice names the file
// and how to agree, and nothing starts.
bool mcp_declarations_agreed(const std::filesystem::path& workspace,
                             const std::filesystem::path& file, std::string_view text,
                             const std::vector<nlohmann::json>& entries,
                             const McpConsent& consent);

// The longest answer read from the terminal; a longer line is refused
// after this many bytes, and the rest of it dropped unread.
inline constexpr std::size_t kMcpAnswerMaxBytes = 64;

// A yes/no question written to standard error and answered by one line of
// standard input typed after it shows (what was typed before is dropped);
// empty unless both are terminals.
std::function<bool(std::string_view question)> terminal_question();

}  // namespace vireton::rpc
