/*
 * Frames JSON messages for a language server and ends a client in a fixed order. One thread blocks
 * on a slot while another fills it, with a mutex and condition variable between them. Shutdown
 * reuses the ordinary write path for its last message, then ends the process, and only then
 * releases the waiting requests.
 */
#include "vireton/rpc/lsp.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/json/write.h"

namespace vireton::rpc {

using nlohmann::json;

std::string lsp_frame(const json& body) {
  // The header needs the length in bytes, which size() gives, so the body is serialised first: an
  // empty object becomes "Content-Length: 2", a blank line and {}.
  std::string text = vireton::json::compact_text(body);
  return fmt::format("Content-Length: {}\r\n\r\n{}", text.size(), text);
}

void LspSlot::fill(Value value) {
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  filled_.notify_all();
}

std::optional<LspSlot::Value> LspSlot::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a slot filled before the wait began, which returns
  // at once.
  if (!filled_.wait_for(lock, timeout,
                        [&] { return !std::holds_alternative<std::monostate>(value_); })) {
    return std::nullopt;
  }
  return value_;
}

LspClient::LspClient(std::unique_ptr<ByteSink> writer, std::optional<process::Child> child)
    : alive_(std::make_shared<std::atomic<bool>>(true)),
      writer_(std::move(writer)),
      child_(std::move(child)) {}

LspClient::~LspClient() { lsp_client_shutdown(*this); }

std::shared_ptr<LspSlot> LspClient::expect_reply(const std::string& id) {
  auto slot = std::make_shared<LspSlot>();
  std::lock_guard lock(pending_mutex_);
  // An id must be unique among waiting requests: reusing one replaces the earlier slot, which
  // shutdown then can no longer reach.
  pending_[id] = slot;
  return slot;
}

void lsp_write_message(LspClient& client, std::string_view method, const json& params) {
  std::string framed = lsp_frame(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  std::lock_guard lock(client.write_mutex_);
  try {
    client.writer_->write(framed);
    client.writer_->flush();
  } catch (...) {
    client.alive_->store(false, std::memory_order_release);
  }
}

void lsp_client_shutdown(LspClient& client) {
  if (client.shut_down_.exchange(true)) return;
  client.alive_->store(false, std::memory_order_release);
  lsp_write_message(client, "exit", nullptr);
  {
    std::lock_guard lock(client.child_mutex_);
    if (client.child_) {
      std::optional<process::Child> child = std::move(client.child_);
      // A moved-from optional still counts as engaged, so the reset is what marks the child as
      // gone.
      client.child_.reset();
      try {
        child->kill_group();
        child->wait();
      } catch (...) {
        // A server that cannot be ended must not keep the requests waiting.
      }
    }
  }
  std::unordered_map<std::string, std::shared_ptr<LspSlot>> waiting;
  {
    std::lock_guard lock(client.pending_mutex_);
    // Taking the whole map under the lock lets the slots be filled after it is released.
    waiting.swap(client.pending_);
  }
  for (auto& [id, slot] : waiting) slot->fill(std::string("client stopped"));
}

}  // namespace vireton::rpc
