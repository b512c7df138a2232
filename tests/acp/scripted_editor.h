#pragma once
// An editor on the far end of a socketpair, answering the agent's requests
// from a script: the agent side is a real RpcPeer, the editor side records
// every line it receives, byte for byte, and answers each request as the
// test scripted for its method.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/json/boxed.h"
#include "vireton/rpc/peer.h"

namespace vireton::testing {

// How the editor answers one request.
struct EditorReply {
  enum class Kind { result, error, silence, hang_up, cancel_session };
  Kind kind = Kind::silence;
  json::Boxed value;

  static EditorReply ok(nlohmann::json result);
  static EditorReply fail(int code, std::string message);
  // Never answers.
  static EditorReply silence() { return {Kind::silence, {}}; }
  // Closes the connection instead of answering.
  static EditorReply hang_up() { return {Kind::hang_up, {}}; }
  // Leaves the request unanswered and sets the session's cancel flag, as a
  // session/cancel arriving meanwhile would.
  static EditorReply cancel_session() { return {Kind::cancel_session, {}}; }
};

class ScriptedEditor {
 public:
  static constexpr auto kDeadline = std::chrono::seconds(5);

  ScriptedEditor();

  ~ScriptedEditor() {
    ::shutdown(far_.get(), SHUT_RDWR);
    editor_.join();
    rpc::close_rpc_peer(*peer_);
    rpc::join_rpc_peer(*endpoint_);
  }

  ScriptedEditor(const ScriptedEditor&) = delete;
  ScriptedEditor& operator=(const ScriptedEditor&) = delete;

  const std::shared_ptr<rpc::RpcPeer>& peer() const { return peer_; }

  // Answers to the next requests of `method`, in order; the last one stays
  // for every later request. Unscripted methods get -32601.
  void on(const std::string& method, std::vector<EditorReply> replies) {
    std::lock_guard lock(mutex_);
    script_[method] = std::deque<EditorReply>(replies.begin(), replies.end());
  }
  void on(const std::string& method, EditorReply reply) { on(method, std::vector{reply}); }

  // Every line the agent wrote, without its line break, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The method of every request or notification received, in order.
  std::vector<std::string> methods() const;
  // The params of the n-th message received.
  nlohmann::json params(std::size_t n) const;

  // The session's cancel flag, shared with the clients under test.
  std::shared_ptr<std::atomic<bool>> cancel;

 private:
  void serve() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read_retry(far_.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        answer(line);
      }
    }
  }

  void answer(const std::string& line);

  UniqueFd far_;
  std::optional<rpc::RpcEndpoint> endpoint_;
  std::shared_ptr<rpc::RpcPeer> peer_;
  std::thread editor_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<EditorReply>> script_;
  std::vector<std::string> lines_;
};

}  // namespace vireton::testing
