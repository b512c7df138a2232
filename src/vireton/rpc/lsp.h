#pragma once
// The language-server side of the transport: messages framed with a
// "Content-Length" header instead of line breaks, and the clean-up a client
// runs when it is discarded (an "exit" notification, the server ended,
// every waiting request failed with "client stopped").

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/boxed.h"
#include "vireton/base/process.h"
#include "vireton/rpc/peer.h"

namespace vireton::rpc {

// "Content-Length: {bytes}\r\n\r\n" followed by the compact body.
std::string lsp_frame(const nlohmann::json& body);

// One request waiting for its reply: nothing yet, the reply's value, or a
// failure text.
class LspSlot {
 public:
  using Value = std::variant<std::monostate, json::Boxed, std::string>;
  void fill(Value value);
  // The value once filled, or nothing when `timeout` passes first.
  std::optional<Value> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  Value value_;
};

class LspClient {
 public:
  // `writer` is the server's standard input; `child` the server, when this
  // client owns it.
  explicit LspClient(std::unique_ptr<ByteSink> writer,
                     std::optional<process::Child> child = std::nullopt);
  ~LspClient();
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;

  bool alive() const { return alive_->load(std::memory_order_acquire); }
  // Enters a waiting request under `id` and gives its slot.
  std::shared_ptr<LspSlot> expect_reply(const std::string& id);

 private:
  friend void lsp_write_message(LspClient&, std::string_view, const nlohmann::json&);
  friend void lsp_client_shutdown(LspClient&);

  std::shared_ptr<std::atomic<bool>> alive_;
  std::mutex write_mutex_;
  std::unique_ptr<ByteSink> writer_;
  std::mutex child_mutex_;
  std::optional<process::Child> child_;
  std::mutex pending_mutex_;
  std::unordered_map<std::string, std::shared_ptr<LspSlot>> pending_;
  std::atomic<bool> shut_down_{false};
};

// Sends one notification. A failed write is not reported: the message is
// lost and the client is no longer alive.
void lsp_write_message(LspClient& client, std::string_view method, const nlohmann::json& params);

// Sends "exit", ends and reaps the server (if owned) and fails every
// waiting request with "client stopped". Runs once; the destructor calls it.
void lsp_client_shutdown(LspClient& client);

}  // namespace vireton::rpc
