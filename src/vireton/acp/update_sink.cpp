/*
 * Turns the trace events of one session into JSON payloads for the editor. The sink's call
 * operator passes an event to session_update, which picks a payload by the event's kind. Where
 * there is one, it goes first into the history and then to the peer as a notification. The history
 * sits behind a shared pointer and guards its entries with its own mutex, so other holders may
 * copy it while the sink appends.
 */
#include "vireton/acp/update_sink.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "vireton/acp/tool_labels.h"
#include "vireton/base/utf8.h"

namespace vireton::acp {

using nlohmann::json;
using Event = mission::TraceEvent;

namespace {

// Decoding first matters because nlohmann's default dump throws on text that is not valid UTF-8,
// and model or tool output may hold such bytes.
json text_content(const std::string& text) {
  return json{{"text", utf8::decode_lossy(text)}, {"type", "text"}};
}

// Needs a non-null `call.input`, which is dereferenced several times. The output appears twice, as
// displayable content and as `rawOutput`, both from the same decoded text. A call number of 0
// counts as none, and the id is then made from the tool and its input alone.
json tool_call_payload(const std::filesystem::path& workspace, const Event::ToolCall& call) {
  const std::vector<std::filesystem::path> changed(call.changed.begin(), call.changed.end());
  json locations = tool_call_locations(workspace, changed, *call.input);

  const std::string output = utf8::decode_lossy(call.output);
  return json{
      {"content", json::array({json{{"content", text_content(output)}, {"type", "content"}}})},
      {"kind", std::string(tool_kind(call.tool))},
      {"locations", std::move(locations)},
      {"rawInput", *call.input},
      {"rawOutput", output},
      {"sessionUpdate", "tool_call"},
      {"status", call.is_error ? "failed" : "completed"},
      {"title", utf8::decode_lossy(tool_call_title(call.tool, *call.input))},
      {"toolCallId", call.call != 0 ? tool_call_id(call.tool, *call.input, call.call)
                                    : tool_call_id(call.tool, *call.input)}};
}

}  // namespace

// Defined here and not in the header, which sees only a forward declaration of json; the vector's
// members need the complete type.
UpdateHistory::UpdateHistory() = default;
UpdateHistory::UpdateHistory(std::vector<json> entries) : entries_(std::move(entries)) {}
UpdateHistory::~UpdateHistory() = default;

void UpdateHistory::append(json payload) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(payload));
}

// The copy is made under the lock, so the caller gets a snapshot that later appends do not touch.
std::vector<json> UpdateHistory::copy() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::optional<json> session_update(const std::filesystem::path& workspace, const Event& event) {
  if (const auto* plan = std::get_if<Event::PlanProduced>(&event.value)) {
    // Starts as an array so that a plan without steps gives [] and not null.
    json entries = json::array();
    for (const std::string& step : plan->steps) {
      entries.push_back(
          json{{"content", utf8::decode_lossy(step)}, {"priority", "medium"}, {"status", "pending"}});
    }
    return json{{"entries", std::move(entries)}, {"sessionUpdate", "plan"}};
  }
  if (const auto* message = std::get_if<Event::AgentMessage>(&event.value)) {
    return json{{"content", text_content(message->text)}, {"sessionUpdate", "agent_message_chunk"}};
  }
  if (const auto* thought = std::get_if<Event::Thought>(&event.value)) {
    return json{{"content", text_content(thought->text)}, {"sessionUpdate", "agent_thought_chunk"}};
  }
  if (const auto* call = std::get_if<Event::ToolCall>(&event.value)) {
    return tool_call_payload(workspace, *call);
  }
  // With no payload, the sink neither records nor sends anything.
  return std::nullopt;
}

void send_session_update(const rpc::RpcPeer& peer, const std::string& session_id,
                         const json& payload) {
  try {
    rpc::rpc_notify(peer, "session/update", json{{"sessionId", session_id}, {"update", payload}});
  } catch (...) {
    // Lost for the editor, kept in the history: a replay still has it.
  }
}

AcpUpdateSink::AcpUpdateSink(std::string session_id, std::filesystem::path workspace,
                             rpc::RpcPeer peer, std::shared_ptr<UpdateHistory> history)
    : session_id_(std::move(session_id)),
      workspace_(std::move(workspace)),
      peer_(std::move(peer)),
      history_(std::move(history)) {}

void AcpUpdateSink::operator()(const Event& event) const {
  if (std::optional<json> payload = session_update(workspace_, event)) send(*payload);
}

void AcpUpdateSink::send(const json& payload) const {
  history_->append(payload);
  send_session_update(peer_, session_id_, payload);
}

void install_update_sink(mission::Tracer& tracer, AcpUpdateSink sink) {
  tracer.observer = std::make_shared<const mission::TraceObserver>(std::move(sink));
}

}  // namespace vireton::acp
