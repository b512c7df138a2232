/*
 * Puts a tool call to the editor's user as a question and reduces the reply to yes or no. Both
 * approve functions only choose the call's id; request then builds the params, blocks in the RPC
 * call and passes the reply to permission_granted. Anything short of an explicit allow, an
 * exception included, ends as false. Nothing is remembered between questions, but the cancel flag
 * is shared with whoever else holds it.
 */
#include "vireton/acp/permission.h"

#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/acp/tool_labels.h"
#include "vireton/rpc/peer.h"
#include "vireton/tools/tool.h"

namespace vireton::acp {

using nlohmann::json;

namespace {

constexpr std::string_view kRequestPermission = "session/request_permission";

// The executor looks a call written run_command up as run.
bool is_run(std::string_view tool) { return tool == "run" || tool == "run_command"; }

// A person deciding on a command has to see the command itself, whole.
std::string permission_title(std::string_view tool, const json& input) {
  // The command takes precedence even when the input also has a path, which tool_call_title would
  // show instead: {"command": "make test"} gives "run: make test", uncut.
  if (is_run(tool)) {
    if (const std::string* command = tools::string_argument(input, "command")) {
      return fmt::format("{}: {}", tool, *command);
    }
  }
  return tool_call_title(tool, input);
}

bool is_string(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

AcpPermission::AcpPermission(std::shared_ptr<rpc::RpcPeer> peer, std::string session_id,
                             std::shared_ptr<std::atomic<bool>> cancel,
                             std::filesystem::path workspace,
                             std::optional<std::chrono::milliseconds> timeout)
    : peer_(std::move(peer)),
      session_id_(std::move(session_id)),
      cancel_(std::move(cancel)),
      workspace_(std::move(workspace)),
      timeout_(timeout) {}

bool AcpPermission::approve(std::string_view tool, const json& input) {
  return request(tool_call_id(tool, input), tool, input);
}

bool AcpPermission::approve_call(std::uint64_t call, std::string_view tool, const json& input) {
  // Zero means the call has no number, so its id must not end in "-0".
  if (call == 0) return approve(tool, input);
  return request(tool_call_id(tool, input, call), tool, input);
}

bool AcpPermission::request(const std::string& tool_call_id, std::string_view tool,
                            const json& input) {
  // Without a peer there is nobody to ask, which counts as a refusal.
  if (!peer_) return false;
  try {
    // Built inside the try, so a failure while describing the call refuses it as well.
    json params = permission_params(session_id_, tool_call_id, tool, input, workspace_);
    // rpc_request is given a flag by reference, so a session without one borrows this constant
    // false.
    static const std::atomic<bool> kNeverCancelled{false};
    const std::atomic<bool>& cancelled = cancel_ ? *cancel_ : kNeverCancelled;
    return permission_granted(
        rpc::rpc_request(*peer_, kRequestPermission, std::move(params), timeout_, cancelled));
  } catch (...) {
    // Whatever went wrong, nobody allowed the call.
    return false;
  }
}

json permission_params(const std::string& session_id, const std::string& tool_call_id,
                       std::string_view tool, const json& input,
                       const std::filesystem::path& workspace) {
  // tool_kind knows "run" but would file "run_command" under "other"; mapping it first shows both
  // spellings as "execute".
  const std::string_view kind = tool_kind(is_run(tool) ? "run" : tool);
  // The call has not run yet, so the changed list is empty and the locations hold at most the
  // input's own path.
  json tool_call{{"kind", kind},
                 {"locations", tool_call_locations(workspace, {}, input)},
                 {"rawInput", input},
                 {"title", permission_title(tool, input)},
                 {"toolCallId", tool_call_id}};
  // permission_granted compares the reply with the optionId "allow", so that text must change in
  // both places or every call is refused.
  json options = json::array(
      {json{{"kind", "allow_once"}, {"name", "Allow"}, {"optionId", "allow"}},
       json{{"kind", "reject_once"}, {"name", "Reject"}, {"optionId", "reject"}}});
  return json{{"options", std::move(options)},
              {"sessionId", session_id},
              {"toolCall", std::move(tool_call)}};
}

// Both members must match: "selected" with "reject" is false, and so is an outcome of "cancelled"
// whatever its optionId. A missing or non-string member fails in is_string.
bool permission_granted(const json& reply) {
  const json* outcome = tools::find_argument(reply, "outcome");
  if (outcome == nullptr) return false;
  return is_string(tools::find_argument(*outcome, "outcome"), "selected") &&
         is_string(tools::find_argument(*outcome, "optionId"), "allow");
}

std::shared_ptr<agent::ToolApprover> make_acp_permission(std::shared_ptr<rpc::RpcPeer> peer,
                                                         std::string session_id,
                                                         std::shared_ptr<std::atomic<bool>> cancel,
                                                         std::filesystem::path workspace) {
  return std::make_shared<AcpPermission>(std::move(peer), std::move(session_id),
                                         std::move(cancel), std::move(workspace));
}

}  // namespace vireton::acp
