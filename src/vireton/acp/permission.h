#pragma once
// The editor decides whether each mutating tool call of a session may run:
// the executor asks before every such call, and the user answers in the
// editor. Every call is asked anew; only "Allow" lets it run, and anything
// else (a rejection, a cancelled question, an error, a closed connection,
// the session's cancel) refuses it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vireton/agent/zorid.h"

namespace vireton::rpc {
class RpcPeer;
}  // namespace vireton::rpc

namespace vireton::acp {

class AcpPermission final : public agent::ToolApprover {
 public:
  // `workspace` roots the relative paths shown as the call's locations.
  // Without a time-out the question waits for the user, the session's
  // cancel or the connection's end.
  AcpPermission(std::shared_ptr<rpc::RpcPeer> peer, std::string session_id,
                std::shared_ptr<std::atomic<bool>> cancel, std::filesystem::path workspace = {},
                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Asks under the id the call's later report carries: with the executor's
  // call number "{tool}-{digest}-{call}", so two identical calls are two
  // calls to the editor; without one (call 0) "{tool}-{digest}".
  bool approve(std::string_view tool, const nlohmann::json& input) override;
  bool approve_call(std::uint64_t call, std::string_view tool,
                    const nlohmann::json& input) override;

  // Sends session/request_permission for the call known to the editor as
  // `tool_call_id` and waits for the answer: true only for the "allow"
  // option. Never throws.
  bool request(const std::string& tool_call_id, std::string_view tool,
               const nlohmann::json& input);

 private:
  std::shared_ptr<rpc::RpcPeer> peer_;
  std::string session_id_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::filesystem::path workspace_;
  std::optional<std::chrono::milliseconds> timeout_;
};

// The params of session/request_permission: sessionId, the two one-time
// options (allow, reject) and the toolCall with what a person needs to
// decide: toolCallId, title (for run, with the command), kind, rawInput and
// locations.
nlohmann::json permission_params(const std::string& session_id, const std::string& tool_call_id,
                                 std::string_view tool, const nlohmann::json& input,
                                 const std::filesystem::path& workspace);

// True when the reply is {"outcome": {"outcome": "selected", "optionId":
// "allow"}} (other members aside).
bool permission_granted(const nlohmann::json& reply);

std::shared_ptr<agent::ToolApprover> make_acp_permission(
    std::shared_ptr<rpc::RpcPeer> peer, std::string session_id,
    std::shared_ptr<std::atomic<bool>> cancel, std::filesystem::path workspace = {});

}  // namespace vireton::acp
