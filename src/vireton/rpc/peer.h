#pragma once
// One end of a JSON-RPC 2.0 conversation over two byte streams, one compact
// JSON message per line. Either side may send requests and notifications:
// a reader thread ("{name}-reader") reads lines, hands replies to the
// requests waiting for them and queues incoming messages for a worker
// thread ("{name}-worker"), which calls the handler one message at a time and writes
// its replies. Requests may be sent from any thread, the worker's handler
// included; they block until their reply, time-out, cancel or a close.
//
// Transport diagnostics are whole lines tagged "[jsonrpc]" on the
// diagnostics channel (standard error unless the owner gives another);
// input the peer cannot use is dropped there, never answered.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/cancel.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fd_lines.h"
#include "vireton/base/json/boxed.h"

namespace vireton::rpc {

// The failure of one call: what the other side sent in its "error" object,
// or what this side makes itself (always code kInternalError).
class RpcError : public ErrorPayload {
 public:
  RpcError(std::int64_t code_, std::string message_,
           std::optional<json::Boxed> data_ = std::nullopt)
      : code(code_), message(std::move(message_)), data(std::move(data_)) {}
  std::string display() const override { return message; }
  // "RpcError { code: -32603, message: \"…\", data: … }"
  std::string debug() const;

  std::int64_t code;
  std::string message;
  std::optional<json::Boxed> data;
};

inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// Throws an Error carrying RpcError (what rpc_request and handlers throw).
[[noreturn]] void throw_rpc_error(std::int64_t code, std::string message,
                                  std::optional<json::Boxed> data = std::nullopt);

// The "error" object of a reply: code, message and data only when present.
nlohmann::json rpc_error_object(const RpcError& error);

// Where incoming lines come from.
class LineReader {
 public:
  enum class Status : std::uint8_t { line, not_utf8, end, too_long };
  virtual ~LineReader() = default;
  // Fills `line` with the next line including its "\n" (the last line of
  // the input may lack it). `not_utf8` for a line that is not UTF-8 (its
  // bytes are in `line`); `end` at end of input, and, with `stop`, once
  // `stop` is cancelled (a wait for input ends at once); `too_long`
  // when the line passed the reader's cap (its bytes are skipped, `line`
  // holds at most its first kOverlongHead bytes, so that a request can
  // still be answered). Throws on a read failure.
  virtual Status read_line(std::string& line, const CancelToken* stop) = 0;
  // The longest line read_line gives, in bytes.
  virtual std::size_t max_line() const = 0;
};

// Where outgoing bytes go. Both throw on failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// A line above this is refused rather than held in memory: a request is
// answered with kInvalidRequest "request line longer than {} bytes" and a
// reply fails its waiter with "reply longer than {} bytes", when the id
// (and the method, or result or error) come within the line's first
// kOverlongHead bytes; otherwise it is only noted.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
inline constexpr std::size_t kOverlongHead = 4096;

// Reads a descriptor through an 8 KiB buffer.
class FdLineReader : public LineReader {
 public:
  explicit FdLineReader(UniqueFd fd, std::size_t max_line = kMaxLineBytes);
  Status read_line(std::string& line, const CancelToken* stop) override;
  std::size_t max_line() const override { return lines_.caps().max_line; }

 private:
  UniqueFd fd_;
  FdLines lines_;
};

// Writes to a descriptor; a peer that has gone is an error (EPIPE), never
// a signal.
class FdSink : public ByteSink {
 public:
  explicit FdSink(UniqueFd fd) : fd_(std::move(fd)) {}
  void write(std::string_view bytes) override;
  void flush() override {}

 private:
  UniqueFd fd_;
};

// Receives one diagnostic line, without its line break.
using Diagnostics = std::function<void(std::string_view line)>;
// Writes each line whole, with its line break, to standard error.
void stderr_diagnostics(std::string_view line);

// Answers the other side's requests and notifications: (method, params,
// request flag) to a result. An Error carrying RpcError is that error
// reply; any other exception is reported as a handler failure and answered
// with kInternalError. May run on the reader and the worker at once.
using RpcHandler = std::function<nlohmann::json(
    const std::string& method, std::optional<nlohmann::json> params, bool is_request)>;

// Methods handled at once on the reader thread rather than queued.
using InlinePredicate = std::function<bool(std::string_view method)>;
// Told once that nothing this side writes reaches the other side any more:
// on the thread whose write failed, once the peer has closed; or on the
// reader at the end of its input (after which nothing is written), before
// the peer shows closed and the requests waiting for replies fail. A
// close_rpc_peer by the owner is not told.
using UnheardObserver = std::function<void()>;
// Sees, on the reader thread, each message it queues for the worker, in
// the order read.
using QueueObserver = std::function<void(const nlohmann::json& message)>;

struct PeerState;

// The shared handle for requests, notifications and closing. Copies share
// one state.
class RpcPeer {
 public:
  explicit RpcPeer(std::shared_ptr<PeerState> state) : state_(std::move(state)) {}
  PeerState& state() const { return *state_; }
  const std::shared_ptr<PeerState>& shared() const { return state_; }
  bool closed() const;

 private:
  std::shared_ptr<PeerState> state_;
};

struct RpcEndpoint {
  RpcPeer peer;
  std::unique_ptr<LineReader> reader;
  // Set between new_rpc_peer and start_rpc_peer, or never.
  InlinePredicate inline_predicate;
  QueueObserver on_queued;  // likewise
  UnheardObserver on_unheard;  // likewise
  std::vector<std::thread> threads;
  bool inbox_taken = false;
};

// Nothing is read or written yet. Ignores SIGPIPE for the process (once).
RpcEndpoint new_rpc_peer(std::unique_ptr<LineReader> reader, std::unique_ptr<ByteSink> writer,
                         Diagnostics diagnostics = stderr_diagnostics);
// Starts the reader and the worker, named for the conversation ("acp",
// "mcp"); a second call throws "start called twice".
void start_rpc_peer(RpcEndpoint& endpoint, RpcHandler handler, std::string_view name);
// Returns once every started thread has ended: the reader ends at the end
// of its input or as soon as the peer closes, even while the other side
// keeps its end of the input open.
void join_rpc_peer(RpcEndpoint& endpoint);

// Sends a request with the next id ("h1", "h2", …) and waits for its reply.
// Throws an Error carrying RpcError: the other side's error object, or
// kInternalError with "{method} was cancelled" (a request whose token is
// already cancelled is never written), "peer closed before replying to
// {method}", "timed out waiting for reply to {method}" or "connection
// closed".
nlohmann::json rpc_request(const RpcPeer& peer, std::string_view method,
                           std::optional<nlohmann::json> params,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                           const CancelToken* cancel = nullptr);
// The same, cancelled by a shared flag (an editor session's cancel flag)
// instead of a token.
nlohmann::json rpc_request(const RpcPeer& peer, std::string_view method,
                           std::optional<nlohmann::json> params,
                           std::optional<std::chrono::milliseconds> timeout,
                           const std::atomic<bool>& cancelled);
void rpc_notify(const RpcPeer& peer, std::string_view method,
                std::optional<nlohmann::json> params);
// The first write that failed, if any. It closes the peer as
// close_rpc_peer does (the worker stops after what is queued) and tells the
// endpoint's on_unheard. Only the owner knows whether a lost message ends
// the program in error: the peer itself just stops writing.
std::exception_ptr rpc_write_failure(const RpcPeer& peer);
// Whether anything was to be written after the peer had closed (and so
// was not): a reply, request or notification the other side never got.
bool rpc_left_unsent(const RpcPeer& peer);
// Marks the peer closed (nothing more is written) and stops the worker
// after what is queued. The reader ends at once, reading nothing more.
void close_rpc_peer(const RpcPeer& peer);

// The handler MCP clients give their peers: every request is refused with
// kMethodNotFound; notifications are ignored.
nlohmann::json reject_client_method(const std::string& method,
                                    std::optional<nlohmann::json> params, bool is_request);

}  // namespace vireton::rpc
