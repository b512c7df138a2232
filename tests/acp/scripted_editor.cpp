/*
 * Plays the editor's half of a conversation over a socketpair. The constructor puts a real RPC
 * peer on the near end and starts a thread that reads the far end and hands each line to answer(),
 * which records it and then replies, stays silent, hangs up or raises the cancel flag as scripted.
 * The script and the recorded lines are shared by that thread and the test, under one mutex.
 */
#include "acp/scripted_editor.h"

#include <nlohmann/json.hpp>

#include "vireton/base/json/write.h"

namespace vireton::testing {

ScriptedEditor::ScriptedEditor() : cancel(std::make_shared<std::atomic<bool>>(false)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Error("socketpair");
  far_ = UniqueFd(fds[1]);
  UniqueFd near(fds[0]);
  // Reader and sink each own and close their descriptor, so the near end is duplicated.
  UniqueFd near_read(::dup(near.get()));
  endpoint_.emplace(rpc::new_rpc_peer(std::make_unique<rpc::FdLineReader>(std::move(near_read)),
                                      std::make_unique<rpc::FdSink>(std::move(near)),
                                      [](std::string_view) {}));
  rpc::start_rpc_peer(*endpoint_, rpc::reject_client_method, "editor");
  peer_ = std::make_shared<rpc::RpcPeer>(endpoint_->peer);
  editor_ = std::thread([this] { serve(); });
}

EditorReply EditorReply::ok(nlohmann::json result) { return {Kind::result, std::move(result)}; }
EditorReply EditorReply::fail(int code, std::string message) {
  return {Kind::error, {{"code", code}, {"message", std::move(message)}}};
}

std::vector<std::string> ScriptedEditor::methods() const {
  std::vector<std::string> names;
  for (const std::string& line : lines()) {
    names.push_back(nlohmann::json::parse(line).value("method", std::string()));
  }
  return names;
}
nlohmann::json ScriptedEditor::params(std::size_t n) const {
  const std::vector<std::string> all = lines();
  // An index past the end fails the test but returns null, so the caller carries on.
  if (n >= all.size()) {
    ADD_FAILURE() << "only " << all.size() << " messages were received";
    return {};
  }
  return nlohmann::json::parse(all[n]).value("params", nlohmann::json());
}

void ScriptedEditor::answer(const std::string& line) {
  const nlohmann::json message = nlohmann::json::parse(line);
  EditorReply reply = EditorReply::fail(-32601, "not scripted");
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    // A notification has no id: it is recorded and gets no answer.
    if (!message.contains("id")) return;
    const auto it = script_.find(message.value("method", std::string()));
    if (it != script_.end() && !it->second.empty()) {
      reply = it->second.front();
      // The last reply is kept: with two scripted, the first request gets the first and all later
      // ones the second.
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  nlohmann::json response{{"id", message["id"]}, {"jsonrpc", "2.0"}};
  switch (reply.kind) {
    case EditorReply::Kind::result:
      response["result"] = *reply.value;
      break;
    case EditorReply::Kind::error:
      response["error"] = *reply.value;
      break;
    case EditorReply::Kind::silence:
      return;
    // Only the sending side is shut: the client reads the end of its input, while serve() goes on
    // recording what it writes.
    case EditorReply::Kind::hang_up:
      ::shutdown(far_.get(), SHUT_WR);
      return;
    case EditorReply::Kind::cancel_session:
      cancel->store(true);
      return;
  }
  const std::string text = json::compact_text(response) + "\n";
  try {
    write_all(far_.get(), text, "answering as the editor");
  } catch (const Error&) {
    // The client closed its end, having given up on the answer: what it
    // did then is for the test to judge, not a reason to end the program.
  }
}

}  // namespace vireton::testing
