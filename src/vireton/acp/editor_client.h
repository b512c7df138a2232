#pragma once
// The tools' editor client in an editor session: file reads and writes,
// terminal commands and questions go to the editor as requests, each only
// when the editor offered it at initialize and the session is not
// cancelled. Nothing here throws: a read or a question the editor cannot
// answer is no result, and an action (a write, a command) is left to the
// tools only when the editor never took it on (no capability, connection
// down); one it took on and failed is reported as failed, never repeated.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/acp/client_capabilities.h"
#include "vireton/tools/client_io.h"

namespace vireton::rpc {
class RpcPeer;
}  // namespace vireton::rpc

namespace vireton::acp {

struct EditorTimeouts {
  // fs/*, terminal/create, terminal/output, terminal/kill, terminal/release.
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // Added to the command's own time-out for terminal/wait_for_exit.
  std::chrono::milliseconds exit_slack{std::chrono::seconds(30)};
  // elicitation/create: by default the user takes as long as they like.
  std::optional<std::chrono::milliseconds> question;
};

class EditorClient final : public tools::ClientIo {
 public:
  EditorClient(std::shared_ptr<rpc::RpcPeer> peer, std::string session_id,
               std::shared_ptr<std::atomic<bool>> cancel, ClientCapabilities caps,
               EditorTimeouts timeouts = {});

  std::optional<std::string> read_text_file(const std::filesystem::path& path) override;
  tools::ClientWrite write_text_file(const std::filesystem::path& path,
                                     std::string_view text) override;
  // terminal/create, then wait_for_exit, output and release, one after the
  // other. A command still running when the wait runs out (its time-out
  // plus the slack) or the session is cancelled is killed with
  // terminal/kill; a created terminal is always released.
  tools::ClientRun terminal_run(const std::filesystem::path& cwd,
                                const std::vector<std::string>& words,
                                std::chrono::milliseconds timeout) override;
  std::optional<std::string> elicit(std::string_view question,
                                    const std::vector<std::string>& choices) override;

  const ClientCapabilities& capabilities() const { return caps_; }

 private:
  bool cancelled() const;
  bool connected() const;
  nlohmann::json call(std::string_view method, nlohmann::json params,
                      std::optional<std::chrono::milliseconds> timeout, bool cancellable) const;
  // terminal/kill or terminal/release, sent whatever the cancel flag says
  // and never failing.
  void end_terminal(std::string_view method, const std::string& terminal_id) const;

  std::shared_ptr<rpc::RpcPeer> peer_;
  std::string session_id_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  ClientCapabilities caps_;
  EditorTimeouts timeouts_;
};

// The text of an elicited answer: a string as it is, true and false, an
// integer within signed 64 bits in decimal; nothing for anything else.
std::optional<std::string> elicit_answer_text(const nlohmann::json& value);

// The exit code of a wait_for_exit reply's "exitCode": an integer within
// signed 64 bits cut to its low 32 bits; -1 when missing, null, fractional
// or larger.
std::int32_t terminal_exit_code(const nlohmann::json& exit_code);

std::shared_ptr<tools::ClientIo> make_editor_client(std::shared_ptr<rpc::RpcPeer> peer,
                                                    std::string session_id,
                                                    std::shared_ptr<std::atomic<bool>> cancel,
                                                    ClientCapabilities caps,
                                                    EditorTimeouts timeouts = {});

}  // namespace vireton::acp
