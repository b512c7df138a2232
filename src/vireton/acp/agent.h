#pragma once
// The editor-facing agent: one per `acp` run. The JSON-RPC peer calls
// handle_acp_request for every message; session/cancel and
// session/interject run at once on the peer's reader thread
// (acp_inline_method), everything else one at a time on its worker.
//
// Locks: the agent's "caps", "sessions" and its prompt ledger's, and per
// session "session in use" (the executor), "mode" and "history". Taken one
// at a time; where two nest, "sessions" comes before "session in use" and
// before the ledger's. A turn whose write the editor cannot read takes
// "sessions" inside its "session in use" (acp_editor_unheard): the worker
// alone takes them the other way round, and it is the thread that runs
// the turns. At the end of the input the reader takes "sessions" holding
// nothing.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "vireton/acp/client_capabilities.h"
#include "vireton/acp/update_sink.h"
#include "vireton/agent/interjections.h"
#include "vireton/agent/zorid.h"
#include "vireton/app/factories.h"
#include "vireton/base/env.h"
#include "vireton/rpc/peer.h"
#include "vireton/tools/client_io.h"

namespace vireton::acp {

// One editor session: one executor on one working directory.
struct AcpSession {
  explicit AcpSession(agent::Zorid made) : executor(std::move(made)) {}

  // Canonical; the executor's jail root. Fixed at creation.
  std::filesystem::path workspace;
  // The executor's cancel flag, shared with its permission asker and
  // editor client; set by session/cancel.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The executor's queue, reached by session/interject without the lock.
  agent::InterjectionHandle interjections;
  // Shared with the session's update sink.
  std::shared_ptr<UpdateHistory> history;

  // "session in use": held by a prompt turn for its whole length.
  std::mutex in_use;
  agent::Zorid executor;

  // True when the next prompt continues a conversation the executor has.
  std::atomic<bool> prompted{false};

  std::string mode() const;
  void set_mode(std::string mode);

 private:
  mutable std::mutex mode_mutex_;  // "mode"
  std::string mode_;
};

// The session's workspace roots the relative paths its questions show.
using PermissionFactory = std::function<std::shared_ptr<agent::ToolApprover>(
    const std::string& session_id, const std::filesystem::path& workspace,
    std::shared_ptr<std::atomic<bool>> cancel)>;
using ClientFactory = std::function<std::shared_ptr<tools::ClientIo>(
    const std::string& session_id, std::shared_ptr<std::atomic<bool>> cancel,
    ClientCapabilities caps)>;

// Which prompts of each session a session/cancel reaches. The peer's reader
// sees a session/prompt queued and a later session/cancel in the order the
// editor sent them, so a cancel stops the turn that runs and every prompt
// already queued behind it, and nothing sent after it: a Stop pressed just
// after a turn answered must not stop the next prompt.
//
// The session's cancel flag is set and cleared under the ledger's lock, so
// a cancel that comes as a prompt is taken up lands wholly before it (the
// prompt answers cancelled) or wholly after (its run sees the flag).
class PromptLedger {
 public:
  // The reader queued a session/prompt for the session.
  void queued(const std::string& session);
  // A session/cancel came for the session; sets `cancel`, the session's
  // flag, when there is one.
  void cancelled(const std::string& session, std::atomic<bool>* cancel);
  // A prompt turn for the session is taken up; true when a cancel came
  // after this prompt was queued. Clears `cancel`, when given, either way:
  // a cancel aimed at an earlier turn does not stop this one, and one this
  // prompt answers at once is spent.
  bool starting(const std::string& session, std::atomic<bool>* cancel);
  void forget(const std::string& session);

 private:
  struct Counts {
    std::uint64_t queued = 0;
    std::uint64_t started = 0;
    // Every prompt up to this one was queued when a cancel came.
    std::uint64_t cancelled_through = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Counts> counts_;
};

struct AcpAgent;
// session/prompt: (agent, params) → result; throws an Error carrying RpcError.
using PromptTurn = std::function<nlohmann::json(AcpAgent& agent, const nlohmann::json& params)>;

struct AcpAgent {
  explicit AcpAgent(rpc::RpcPeer p) : peer(std::move(p)) {}

  rpc::RpcPeer peer;
  app::AcpSessionFactory session_factory;
  // Read for the initial mode of each new session.
  EnvLookup env;

  // Filled by whoever wires the agent; empty: sessions get no permission
  // asker (every call runs), no editor client, no board report, and
  // session/prompt is refused.
  PermissionFactory make_permission;
  ClientFactory make_client;
  std::function<void(nlohmann::json)> report_session;
  PromptTurn prompt_turn;
  // Called on the worker as a prompt has been taken up from the ledger,
  // before its turn waits for the session; unset in the program. Tests
  // land a session/cancel exactly there.
  std::function<void(const std::string& session)> prompt_taken;

  std::mutex sessions_mutex;  // "sessions"
  std::unordered_map<std::string, std::shared_ptr<AcpSession>> sessions;
  // Each new or forked session takes the next number, never reused.
  std::atomic<std::uint64_t> next_session{0};

  std::mutex caps_mutex;  // "caps"
  ClientCapabilities caps;

  PromptLedger prompts;

  // Set once the editor can no longer hear the agent (a write to it
  // failed, or its input ended, after which nothing is written); shared
  // with every session's engine, which then refuses calls.
  std::shared_ptr<std::atomic<bool>> unheard = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<AcpAgent> new_acp_agent(rpc::RpcPeer peer, app::AcpSessionFactory factory,
                                        EnvLookup env);

// The whole method table. Params that are absent count as null; params
// that are not an object as an object without members. Failures are
// thrown as an Error carrying RpcError.
nlohmann::json handle_acp_request(AcpAgent& agent, std::string_view method,
                                  const nlohmann::json& params);

// True for "session/interject" and "session/cancel" only.
bool acp_inline_method(std::string_view method);

// What the peer's reader calls for each message it queues for the worker:
// notes a session/prompt in the ledger.
void acp_note_queued(AcpAgent& agent, const nlohmann::json& message);

// The handler the peer is given; it holds the agent. Once the editor can
// no longer hear the agent it takes nothing up: every request is refused.
rpc::RpcHandler acp_handler(std::shared_ptr<AcpAgent> agent);

// The editor can no longer hear the agent (a write failed, or its input
// ended): every session's turn is cancelled as session/cancel cancels it
// (with the prompts queued behind it), and no session asks its engine
// anything more.
void acp_editor_unheard(AcpAgent& agent);

// The session named by params.sessionId: "sessionId is required",
// "no such session: {}".
std::shared_ptr<AcpSession> acp_find_session(AcpAgent& agent, const nlohmann::json& params);

// Absent or null is false, a boolean itself, any other value true.
ClientCapabilities parse_client_capabilities(const nlohmann::json& params);

// The fixed answer to initialize.
nlohmann::json acp_initialize_result();

nlohmann::json acp_new_session(AcpAgent& agent, const nlohmann::json& params);
nlohmann::json acp_fork_session(AcpAgent& agent, const nlohmann::json& params);
nlohmann::json acp_load_session(AcpAgent& agent, const nlohmann::json& params);
nlohmann::json acp_list_sessions(AcpAgent& agent, const nlohmann::json& params);
nlohmann::json acp_set_context(AcpAgent& agent, const nlohmann::json& params);

// {"cwd", "sessionId", "title"}: the title is the first line of the
// executor's task, trimmed, or "New session". Takes "session in use".
nlohmann::json new_acp_session_info(const std::string& id, AcpSession& session);

}  // namespace vireton::acp
