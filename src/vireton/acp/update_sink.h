#pragma once
// What the editor sees of a turn: the executor's trace events, turned into
// `session/update` payloads (plan, message and thought chunks, finished
// tool calls), recorded in the session's history and sent. The history is
// what `session/load` replays and `session/fork` copies.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"
#include "vireton/rpc/peer.h"

namespace vireton::acp {

// Every payload sent to the editor for one session, in sending order. It
// only grows.
class UpdateHistory {
 public:
  UpdateHistory();
  explicit UpdateHistory(std::vector<nlohmann::json> entries);
  ~UpdateHistory();
  void append(nlohmann::json payload);
  std::vector<nlohmann::json> copy() const;

 private:
  mutable std::mutex mutex_;  // "history"
  std::vector<nlohmann::json> entries_;
};

// The payload for one trace event: "plan", "agent_message_chunk",
// "agent_thought_chunk" or "tool_call"; none for every other kind. Relative
// input paths of a tool call are joined onto `workspace`.
std::optional<nlohmann::json> session_update(const std::filesystem::path& workspace,
                                             const mission::TraceEvent& event);

// Sends one notification {"sessionId", "update"} as "session/update"; a
// failure to send is ignored.
void send_session_update(const rpc::RpcPeer& peer, const std::string& session_id,
                         const nlohmann::json& payload);

// The trace observer of one session's executor.
class AcpUpdateSink {
 public:
  AcpUpdateSink(std::string session_id, std::filesystem::path workspace, rpc::RpcPeer peer,
                std::shared_ptr<UpdateHistory> history);
  void operator()(const mission::TraceEvent& event) const;
  // Records the payload, then sends it.
  void send(const nlohmann::json& payload) const;

 private:
  std::string session_id_;
  std::filesystem::path workspace_;
  rpc::RpcPeer peer_;
  std::shared_ptr<UpdateHistory> history_;
};

// Installs the sink as the tracer's observer, replacing any other.
void install_update_sink(mission::Tracer& tracer, AcpUpdateSink sink);

}  // namespace vireton::acp
