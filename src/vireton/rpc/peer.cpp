/*
 * Carries a JSON-RPC 2.0 conversation, one message per line, in which both sides may send
 * requests. A reader thread hands replies to the requests waiting for them and passes incoming
 * calls to the handler, either directly or through an inbox emptied by one worker thread. Callers,
 * reader and worker share one PeerState, and its closed flag, which is never cleared, is how they
 * learn that the conversation is over. An endpoint is created, given its optional callbacks,
 * started once, and joined after its input has ended or the peer was closed.
 */
#include "vireton/rpc/peer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/json/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/thread.h"
#include "vireton/base/utf8.h"

namespace vireton::rpc {

using nlohmann::json;

namespace {

constexpr std::size_t kReadChunk = 8192;

// Neither a close nor a cancel signals a waiting request, so a request must wake by itself this
// often to look for them.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

using Outcome = std::variant<json, RpcError>;

// Where one request meets its answer. The requesting thread and the pending map share it, so
// whoever took it from the map can still fill it after the requester has given up and left.
struct PendingReply {
  std::mutex mutex;
  std::condition_variable filled;
  // Empty until answered. The requester tests it under the mutex before each sleep, so an answer
  // that came before the wait began is not missed.
  std::optional<Outcome> slot;
};

// An incoming message, or (empty) the stop marker.
using InboxItem = std::optional<json>;

}  // namespace

// No function here holds two of these mutexes at once, and callbacks run with none of them held.
// Keeping to that rules out lock-order deadlocks and lets a callback use the peer.
struct PeerState {
  // Set by a failed write, by the end of the input or by close_rpc_peer.
  std::atomic<bool> closed{false};
  // Cancelled as the peer closes: the reader stops waiting for input that
  // nothing would be done with.
  CancelToken stop_reading;
  // Held for a whole message, so lines sent by callers, the reader and the worker cannot mix.
  std::mutex write_mutex;
  std::unique_ptr<ByteSink> writer;
  std::exception_ptr write_failure;  // the first; under write_mutex
  // A message was dropped because the peer had already closed. The message whose own write fails
  // is recorded in write_failure instead.
  bool unsent = false;               // under write_mutex
  // Apart from the write lock, which a write blocked on a full pipe holds.
  std::mutex unheard_mutex;
  UnheardObserver on_unheard;  // under unheard_mutex; taken by whoever tells it
  std::mutex pending_mutex;
  // Keyed by request id, such as "h1". An entry is removed by whoever settles the request: its
  // reply, the end of the input, or the requester giving up. Anyone who finds it gone does
  // nothing.
  std::unordered_map<std::string, std::shared_ptr<PendingReply>> pending;
  std::atomic<std::uint64_t> next_id{0};
  std::mutex inbox_mutex;
  std::condition_variable inbox_ready;
  // Several stop markers may be queued, one for each way of closing; the worker leaves at the
  // first and never takes the rest.
  std::deque<InboxItem> inbox;
  Diagnostics diagnostics;
};

namespace {

// Callers have already taken the reply out of the pending map under its lock, so each reply is
// filled at most once.
void complete_pending_reply(PendingReply& reply, Outcome outcome) {
  {
    std::lock_guard lock(reply.mutex);
    reply.slot = std::move(outcome);
  }
  reply.filled.notify_all();
}

void inbox_send(PeerState& s, InboxItem item) {
  {
    std::lock_guard lock(s.inbox_mutex);
    s.inbox.push_back(std::move(item));
  }
  s.inbox_ready.notify_one();
}

// The predicate covers items queued before the wait began as well as spurious wake-ups.
InboxItem inbox_receive(PeerState& s) {
  std::unique_lock lock(s.inbox_mutex);
  s.inbox_ready.wait(lock, [&] { return !s.inbox.empty(); });
  InboxItem item = std::move(s.inbox.front());
  s.inbox.pop_front();
  return item;
}

// A failed write is not thrown to the caller: it closes the peer, and a message for a closed peer
// is dropped. Code that needs an answer must therefore watch the closed flag, as request_until
// does.
void rpc_write(PeerState& s, const json& message) {
  std::string text = vireton::json::compact_text(message);
  text.push_back('\n');
  UnheardObserver unheard;
  {
    std::lock_guard lock(s.write_mutex);
    // Tested under the write lock, so a message that queued behind a failing write is dropped
    // instead of following a half-written line.
    if (s.closed.load(std::memory_order_acquire)) {
      s.unsent = true;
      return;
    }
    try {
      s.writer->write(text);
      s.writer->flush();
      return;
    } catch (...) {
      // The caller learns of it by seeing the peer closed; the owner asks
      // why once the peer has ended.
      if (!s.write_failure) s.write_failure = std::current_exception();
      s.closed.store(true, std::memory_order_release);
    }
  }
  s.stop_reading.cancel();
  {
    std::lock_guard lock(s.unheard_mutex);
    // Taking the observer out under the lock means it is told at most once, whether a failed write
    // or the end of the input comes first.
    unheard = std::exchange(s.on_unheard, nullptr);
  }
  // Nothing queued can be answered any more: the worker stops after it,
  // and the owner stops what it does for a side that cannot hear it.
  inbox_send(s, std::nullopt);
  if (unheard) unheard();
}

// Method names and handler texts come from the other side: escaped, a
// diagnostic stays one line and cannot forge others.
void diagnose(PeerState& s, std::string_view line) {
  if (s.diagnostics) s.diagnostics(utf8::escape_controls(line));
}

// The text of a handler failure that is not an RpcError.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const Error& e) {
    return e.alternate();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "handler panicked";
  }
}

// Runs on the worker for queued messages and on the reader for inline ones; the reply is written
// by that same thread.
void rpc_handle_incoming(PeerState& s, const RpcHandler& handler, json message) {
  std::string method;
  if (auto it = message.find("method"); it != message.end() && it->is_string()) {
    method = it->get<std::string>();
  }
  std::optional<json> params;
  if (auto it = message.find("params"); it != message.end()) params = std::move(*it);
  std::optional<json> id;
  if (auto it = message.find("id"); it != message.end()) id = std::move(*it);
  // Presence alone decides: a message with "id": null is treated as a request and its reply
  // carries the null back.
  const bool is_request = id.has_value();

  std::optional<RpcError> error;
  json result;
  // Everything thrown is caught, since an exception leaving the worker's thread function would
  // terminate the whole process.
  try {
    result = handler(method, std::move(params), is_request);
  } catch (const Error& e) {
    // throw_rpc_error wraps the RpcError in an Error, so it is looked up inside. Its code and data
    // reach the other side unchanged, while other failures become kInternalError with their text.
    if (const auto* rpc = e.find<RpcError>()) {
      error = *rpc;
    } else {
      std::string text = e.alternate();
      diagnose(s, fmt::format("[jsonrpc] unhandled panic in {}: {}", method, text));
      error = RpcError(kInternalError, std::move(text));
    }
  } catch (...) {
    std::string text = failure_text(std::current_exception());
    diagnose(s, fmt::format("[jsonrpc] unhandled panic in {}: {}", method, text));
    error = RpcError(kInternalError, std::move(text));
  }

  if (!error) {
    if (is_request) {
      rpc_write(s, json{{"id", std::move(*id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
    }
    return;
  }
  if (is_request) {
    rpc_write(s, json{{"error", rpc_error_object(*error)}, {"id", std::move(*id)}, {"jsonrpc", "2.0"}});
  } else {
    // JSON-RPC allows no answer to a notification, so its failure shows only here. A failure that
    // was not an RpcError has by now been reported twice, first as unhandled.
    diagnose(s, fmt::format("[jsonrpc] error in notification {}: {}", method, error->message));
  }
}

// An "error" of null counts as no error, and a missing "result" reads as null:
// {"error":null,"result":5} gives 5, and {"id":"h3"} gives null.
Outcome reply_outcome(const json& reply) {
  auto err = reply.find("error");
  if (err != reply.end() && !err->is_null()) {
    if (!err->is_object()) {
      return RpcError(kInternalError,
                      fmt::format("malformed error field: {}", vireton::json::compact_text(*err)));
    }
    std::int64_t code = kInternalError;
    if (auto c = err->find("code"); c != err->end()) {
      // is_number_integer is also true for unsigned numbers, hence the second test. A code that is
      // unsigned and above 9223372036854775807, a fraction or a string leaves kInternalError in
      // place.
      if (c->is_number_integer() && !c->is_number_unsigned()) {
        code = c->get<std::int64_t>();
      } else if (c->is_number_unsigned() &&
                 c->get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        code = static_cast<std::int64_t>(c->get<std::uint64_t>());
      }
    }
    std::string message = "unknown error";
    if (auto m = err->find("message"); m != err->end() && m->is_string()) {
      message = m->get<std::string>();
    }
    std::optional<json> data;
    if (auto d = err->find("data"); d != err->end()) data = *d;
    return RpcError(code, std::move(message), std::move(data));
  }
  auto result = reply.find("result");
  return result != reply.end() ? *result : json(nullptr);
}

// Requests sent from here have string ids, so a reply with a number, null or no id matches nothing
// and is ignored. So is one whose request has already given up.
void handle_reply(PeerState& s, const json& reply) {
  auto id = reply.find("id");
  if (id == reply.end()) return;
  if (id->is_array() || id->is_object()) {
    diagnose(s, "[jsonrpc] dropping response whose id cannot identify a request");
    return;
  }
  if (!id->is_string()) return;
  std::shared_ptr<PendingReply> waiting;
  {
    std::lock_guard lock(s.pending_mutex);
    auto it = s.pending.find(id->get_ref<const std::string&>());
    if (it == s.pending.end()) return;
    // Claimed and erased in one locked step, so a second reply with the same id finds no entry.
    waiting = std::move(it->second);
    s.pending.erase(it);
  }
  complete_pending_reply(*waiting, reply_outcome(reply));
}

// Sorts one line: without a "method" it is a reply, otherwise a call that runs inline or is
// queued. An inline handler holds up all reading until it returns, so it must not wait for a reply
// from this same peer, which only this thread could deliver.
void handle_line(PeerState& s, std::string_view line, const RpcHandler& handler,
                 const InlinePredicate& inline_predicate, const QueueObserver& on_queued) {
  std::string_view text = utf8::trim_white_space(line);
  if (text.empty()) return;
  json message;
  try {
    message = vireton::json::to_generic(vireton::json::parse(text));
  } catch (const Error& e) {
    diagnose(s, fmt::format("[jsonrpc] dropping unparseable line: {}", e.message()));
    return;
  }
  // Arrays are dropped here too, so JSON-RPC batches are not served.
  if (!message.is_object() || message.empty()) return;
  auto method = message.find("method");
  if (method == message.end()) {
    handle_reply(s, message);
    return;
  }
  if (!method->is_string()) {
    diagnose(s, "[jsonrpc] dropping message whose method is not a string");
    return;
  }
  if (inline_predicate && inline_predicate(method->get_ref<const std::string&>())) {
    rpc_handle_incoming(s, handler, std::move(message));
  } else {
    // Told before the message enters the inbox, so the observer has seen it before the worker can
    // start on it.
    if (on_queued) on_queued(message);
    inbox_send(s, std::move(message));
  }
}

// What the first bytes of an over-long message say about it, as far as
// they go: its id and whether it is a call (has a method) or a reply.
struct MessageHead {
  // Stays empty when the id is missing, cut off, or neither a string nor an integer; then nobody
  // is answered.
  std::optional<json> id;
  bool call = false;
  bool reply = false;
};

// The text is cut short and cannot be parsed whole, so this walks the top-level members and
// returns what it has at the first incomplete one. For {"id":"h7","result":[1,2 it gives the id h7
// and reply set. Had "result" come first, the id would stay unknown.
MessageHead scan_message_head(std::string_view head) {
  MessageHead out;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r')) ++i;
  };
  // A string token from its opening quote; none when the head ends inside.
  const auto string_token = [&]() -> std::optional<std::string_view> {
    // The token keeps its quotes, which is why the keys below are compared with quotes included.
    const std::size_t start = i;
    for (++i; i < head.size(); ++i) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (head[i] == '\\') {
        ++i;
      } else if (head[i] == '"') {
        ++i;
        return head.substr(start, i - start);
      }
    }
    return std::nullopt;
  };
  // Skips one value; false when the head ends inside it.
  const auto skip_value = [&] {
    // Counts open braces and brackets; those inside strings are passed over by string_token. In
    // [1,{"a":2}], the depth goes 1, 2, 1, 0, and only the last comma ends the value. On success i
    // rests on that comma or closing brace.
    int depth = 0;
    while (i < head.size()) {
      const char c = head[i];
      if (c == '"') {
        if (!string_token()) return false;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) return true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    }
    return false;
  };
  skip_space();
  if (i >= head.size() || head[i] != '{') return out;
  ++i;
  for (;;) {
    skip_space();
    if (i >= head.size() || head[i] != '"') return out;
    const std::optional<std::string_view> key = string_token();
    if (!key) return out;
    skip_space();
    if (i >= head.size() || head[i] != ':') return out;
    ++i;
    skip_space();
    // The member's name tells the kind, even when its value runs past the
    // head.
    if (*key == "\"method\"") out.call = true;
    if (*key == "\"result\"" || *key == "\"error\"") out.reply = true;
    const std::size_t value_start = i;
    // A value counts only once its end is seen, so an id of 1234 cut off after 12 is not mistaken
    // for 12.
    if (!skip_value()) return out;
    std::string_view value = head.substr(value_start, i - value_start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (*key == "\"id\"") {
      try {
        json id = vireton::json::to_generic(vireton::json::parse(value));
        if (id.is_string() || id.is_number_integer()) out.id = std::move(id);
      } catch (const Error&) {
        // Not an id anyone could match.
      }
    }
    if (head[i] == '}') return out;
    ++i;  // the comma
  }
}

// A line past the cap is never held whole; what its head names is still
// answered: a request gets an error reply, a reply fails its waiter.
void refuse_overlong_line(PeerState& s, std::string_view head, std::size_t cap) {
  diagnose(s, fmt::format("[jsonrpc] dropping line longer than {} bytes", cap));
  const MessageHead what = scan_message_head(head);
  // The line may be a notification or have its id beyond the head. If it was a reply, its
  // requester goes on waiting until its own time-out, a cancel or a close.
  if (!what.id) return;
  // Tested before the reply case, so a head naming both a method and a result is answered as a
  // call.
  if (what.call) {
    rpc_write(s, json{{"error", rpc_error_object(RpcError(
                                    kInvalidRequest,
                                    fmt::format("request line longer than {} bytes", cap)))},
                      {"id", *what.id},
                      {"jsonrpc", "2.0"}});
  } else if (what.reply && what.id->is_string()) {
    std::shared_ptr<PendingReply> waiting;
    {
      std::lock_guard lock(s.pending_mutex);
      auto it = s.pending.find(what.id->get_ref<const std::string&>());
      if (it == s.pending.end()) return;
      waiting = std::move(it->second);
      s.pending.erase(it);
    }
    complete_pending_reply(*waiting, RpcError(kInternalError,
                                              fmt::format("reply longer than {} bytes", cap)));
  }
}

// The reader thread's body. However reading stops, it closes the peer and queues the stop marker;
// if the input itself ended or failed, it also tells the observer first and fails the waiting
// requests last.
void rpc_read_loop(std::shared_ptr<PeerState> state, std::unique_ptr<LineReader> reader,
                   std::shared_ptr<const RpcHandler> handler, InlinePredicate inline_predicate,
                   QueueObserver on_queued) {
  PeerState& s = *state;
  std::string line;
  // The input ended of itself, rather than the peer closing first.
  bool input_ended = false;
  try {
    for (;;) {
      line.clear();
      LineReader::Status status = reader->read_line(line, &s.stop_reading);
      // Looked at before the status, so a wait broken off by a close is not taken for the end of
      // the input, and a line that arrived meanwhile is dropped.
      if (s.closed.load(std::memory_order_acquire)) break;
      if (status == LineReader::Status::end) {
        input_ended = true;
        break;
      }
      if (status == LineReader::Status::too_long) {
        refuse_overlong_line(s, line, reader->max_line());
        continue;
      }
      if (status == LineReader::Status::not_utf8) {
        // One bad line must not cost the whole conversation.
        diagnose(s, "[jsonrpc] dropping line that is not valid UTF-8");
        continue;
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handle_line(s, line, *handler, inline_predicate, on_queued);
    }
  } catch (...) {
    diagnose(s, fmt::format("[jsonrpc] reading failed: {}", failure_text(std::current_exception())));
    // A read failure counts as the end of the input, unless the peer was closed first.
    input_ended = !s.closed.load(std::memory_order_acquire);
  }
  reader.reset();
  if (input_ended) {
    UnheardObserver unheard;
    {
      std::lock_guard lock(s.unheard_mutex);
      unheard = std::exchange(s.on_unheard, nullptr);
    }
    // Before the peer shows closed and the waiting requests fail, so that
    // whatever learns of the end from them finds the owner's work stopped.
    if (unheard) unheard();
  }
  // Must come before the pending map is emptied: a request registered after that is failed by
  // nobody and ends early only by seeing this flag.
  s.closed.store(true, std::memory_order_release);
  s.stop_reading.cancel();
  // The marker goes behind calls already queued. The worker still runs those, but their replies
  // are dropped because the peer is closed.
  inbox_send(s, std::nullopt);
  // Stopped by a close, the waiting requests see it for themselves and
  // say so.
  if (!input_ended) return;
  std::unordered_map<std::string, std::shared_ptr<PendingReply>> orphans;
  {
    std::lock_guard lock(s.pending_mutex);
    // Swapped out so that the waiters are filled without holding the map's lock.
    orphans.swap(s.pending);
  }
  for (auto& [id, reply] : orphans) {
    complete_pending_reply(*reply, RpcError(kInternalError, "connection closed"));
  }
}

// The only worker, so queued messages are handled one at a time in arrival order. A handler here
// may send requests and wait, since the reader is another thread.
void rpc_worker_loop(std::shared_ptr<PeerState> state, std::shared_ptr<const RpcHandler> handler) {
  for (;;) {
    InboxItem item = inbox_receive(*state);
    if (!item) return;
    rpc_handle_incoming(*state, *handler, std::move(*item));
  }
}

// By default, writing to a pipe nobody reads kills the process with SIGPIPE; ignored, the write
// fails with an error that rpc_write can record. The setting is process-wide, and doing it once
// leaves alone a handler the program installs later.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// The message is rendered as JSON text, so it appears quoted and escaped: RpcError { code: 5,
// message: "x", data: None }.
std::string RpcError::debug() const {
  return fmt::format("RpcError {{ code: {}, message: {}, data: {} }}", code,
                     vireton::json::compact_text(json(message)),
                     data ? fmt::format("Some({})", vireton::json::compact_text(**data)) : "None");
}

void throw_rpc_error(std::int64_t code, std::string message,
                     std::optional<vireton::json::Boxed> data) {
  throw typed_error<RpcError>(code, std::move(message), std::move(data));
}

json rpc_error_object(const RpcError& error) {
  json obj{{"code", error.code}, {"message", error.message}};
  if (error.data) obj["data"] = **error.data;
  return obj;
}

// lines_ borrows the descriptor that fd_ owns, so fd_ has to be initialised first.
FdLineReader::FdLineReader(UniqueFd fd, std::size_t max_line)
    : fd_(std::move(fd)),
      lines_(fd_.get(), LineCaps{.max_line = max_line,
                                 .keep_head = kOverlongHead,
                                 .chunk = kReadChunk,
                                 .reading = "reading a JSON-RPC line"}) {}

LineReader::Status FdLineReader::read_line(std::string& line, const CancelToken* stop) {
  switch (lines_.next(line, stop)) {
    case FdLines::Status::line:
      return Status::line;
    case FdLines::Status::not_utf8:
      return Status::not_utf8;
    case FdLines::Status::too_long:
      return Status::too_long;
    case FdLines::Status::end:
      break;
  }
  return Status::end;
}

void FdSink::write(std::string_view bytes) { write_all(fd_.get(), bytes, "writing a JSON-RPC message"); }

// Must not throw, as it is called while other failures are being handled. The line end is added
// beforehand so that both go out in one call.
void stderr_diagnostics(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  try {
    write_all(STDERR_FILENO, whole, "writing a diagnostic");
  } catch (...) {
    // Nowhere left to report it.
  }
}

bool RpcPeer::closed() const { return state_->closed.load(std::memory_order_acquire); }

// Null when no write has failed, for example when the input simply ended or the owner closed the
// peer.
std::exception_ptr rpc_write_failure(const RpcPeer& peer) {
  PeerState& s = peer.state();
  const std::lock_guard lock(s.write_mutex);
  return s.write_failure;
}

bool rpc_left_unsent(const RpcPeer& peer) {
  PeerState& s = peer.state();
  const std::lock_guard lock(s.write_mutex);
  return s.unsent;
}

// Starts no thread. Messages can be sent at once, but replies are read only after start_rpc_peer,
// and the endpoint's callbacks must be set before it, since that is where they are taken over.
RpcEndpoint new_rpc_peer(std::unique_ptr<LineReader> reader, std::unique_ptr<ByteSink> writer,
                         Diagnostics diagnostics) {
  ignore_sigpipe_once();
  auto state = std::make_shared<PeerState>();
  state->writer = std::move(writer);
  state->diagnostics = std::move(diagnostics);
  return RpcEndpoint{RpcPeer(std::move(state)), std::move(reader), {}, {}, {}, {}, false};
}

void start_rpc_peer(RpcEndpoint& endpoint, RpcHandler handler, std::string_view name) {
  // The first start moves the reader out, so an endpoint cannot be started again, even after a
  // failed start.
  if (!endpoint.reader || endpoint.inbox_taken) throw Error("start called twice");
  std::unique_ptr<LineReader> reader = std::move(endpoint.reader);
  endpoint.inbox_taken = true;
  InlinePredicate inline_predicate = std::move(endpoint.inline_predicate);
  QueueObserver on_queued = std::move(endpoint.on_queued);
  {
    PeerState& s = endpoint.peer.state();
    std::lock_guard lock(s.unheard_mutex);
    // In place before the reader thread exists, so that input ending at once still finds it.
    s.on_unheard = std::move(endpoint.on_unheard);
  }
  // Shared by both threads. With an inline predicate set, the handler can run on the reader and
  // the worker at the same time and must allow for that.
  auto shared_handler = std::make_shared<const RpcHandler>(std::move(handler));
  auto state = endpoint.peer.shared();
  try {
    endpoint.threads.emplace_back([state, reader = std::move(reader), shared_handler,
                                   inline_predicate, on_queued]() mutable {
      rpc_read_loop(std::move(state), std::move(reader), std::move(shared_handler),
                    std::move(inline_predicate), std::move(on_queued));
    });
  } catch (const std::system_error&) {
    throw Error("spawn reader");
  }
  // Named from here, so the name is there once start returns.
  set_thread_name(endpoint.threads.back().native_handle(), fmt::format("{}-reader", name));
  try {
    endpoint.threads.emplace_back([state, shared_handler]() mutable {
      rpc_worker_loop(std::move(state), std::move(shared_handler));
    });
  } catch (const std::system_error&) {
    // The reader runs already: it is stopped and waited for, so that
    // nothing it holds outlives the failed start.
    close_rpc_peer(endpoint.peer);
    join_rpc_peer(endpoint);
    throw Error("spawn worker");
  }
  set_thread_name(endpoint.threads.back().native_handle(), fmt::format("{}-worker", name));
}

// Does not close the peer: it blocks until the input ends or someone closes it, and until a
// running handler returns. It must not be called from either of these threads, which would be
// waiting for itself. A second call finds nothing to join.
void join_rpc_peer(RpcEndpoint& endpoint) {
  std::vector<std::thread> threads = std::move(endpoint.threads);
  endpoint.threads.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

namespace {

// Sends a request and blocks until its reply, a cancel, a close or the deadline, tested in that
// order, so a reply already there wins over a cancel.
template <class Cancelled>
json request_until(const RpcPeer& peer, std::string_view method, std::optional<json> params,
                   std::optional<std::chrono::milliseconds> timeout, const Cancelled& cancelled) {
  PeerState& s = peer.state();
  // An action already cancelled must never reach the other side.
  if (cancelled()) {
    throw_rpc_error(kInternalError, fmt::format("{} was cancelled", method));
  }
  // fetch_add gives the old value, so the first id is "h1". Relaxed order is enough because the
  // ids only need to differ.
  std::string id = fmt::format("h{}", s.next_id.fetch_add(1, std::memory_order_relaxed) + 1);
  auto reply = std::make_shared<PendingReply>();
  {
    std::lock_guard lock(s.pending_mutex);
    // Registered before sending, as the reply can arrive before rpc_write returns.
    s.pending[id] = reply;
  }
  json request{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
  if (params) request["params"] = std::move(*params);
  rpc_write(s, request);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Counted from after the write, so time spent blocked on a full pipe is not part of the
  // time-out.
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  std::optional<Outcome> outcome;
  {
    std::unique_lock lock(reply->mutex);
    for (;;) {
      if (reply->slot) {
        outcome = std::move(reply->slot);
        break;
      }
      if (cancelled()) break;
      if (s.closed.load(std::memory_order_acquire)) break;
      auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) break;
      // A reply wakes us at once; the slice only bounds how late a cancel,
      // a close or the deadline is noticed.
      auto until = now + kWaitSlice;
      // With a time-out of 250 ms and no reply, the sleeps are about 100, 100 and 50 ms.
      if (deadline && *deadline < until) until = *deadline;
      reply->filled.wait_until(lock, until);
    }
  }
  if (outcome) {
    if (auto* value = std::get_if<json>(&*outcome)) return std::move(*value);
    throw typed_error<RpcError>(std::get<RpcError>(std::move(*outcome)));
  }
  {
    std::lock_guard lock(s.pending_mutex);
    // Giving up removes the entry, so a late reply is ignored and the map does not keep abandoned
    // requests.
    s.pending.erase(id);
  }
  // The reason is worked out afresh here, so a cancel that arrives just after the deadline is
  // reported as a cancel.
  if (cancelled()) {
    throw_rpc_error(kInternalError, fmt::format("{} was cancelled", method));
  }
  if (s.closed.load(std::memory_order_acquire)) {
    throw_rpc_error(kInternalError, fmt::format("peer closed before replying to {}", method));
  }
  throw_rpc_error(kInternalError, fmt::format("timed out waiting for reply to {}", method));
}

}  // namespace

// Without a time-out and with a null token, only a reply or the peer closing ends the wait.
json rpc_request(const RpcPeer& peer, std::string_view method, std::optional<json> params,
                 std::optional<std::chrono::milliseconds> timeout, const CancelToken* cancel) {
  return request_until(peer, method, std::move(params), timeout,
                       [cancel] { return cancel != nullptr && cancel->cancelled(); });
}

json rpc_request(const RpcPeer& peer, std::string_view method, std::optional<json> params,
                 std::optional<std::chrono::milliseconds> timeout,
                 const std::atomic<bool>& cancelled) {
  return request_until(peer, method, std::move(params), timeout,
                       [&cancelled] { return cancelled.load(std::memory_order_acquire); });
}

// Returns without any sign of failure; a caller that cares checks closed() or rpc_write_failure
// afterwards.
void rpc_notify(const RpcPeer& peer, std::string_view method, std::optional<json> params) {
  json notification{{"jsonrpc", "2.0"}, {"method", method}};
  if (params) notification["params"] = std::move(*params);
  rpc_write(peer.state(), notification);
}

// Only signals and does not wait; join_rpc_peer does that. Waiting requests notice within one wait
// slice, calls already queued still run with their replies dropped, and the unheard observer is
// not told. Calling it again does no more than queue another marker.
void close_rpc_peer(const RpcPeer& peer) {
  PeerState& s = peer.state();
  s.closed.store(true, std::memory_order_release);
  s.stop_reading.cancel();
  inbox_send(s, std::nullopt);
}

// A handler for a side that offers no methods: requests are refused by name and notifications are
// ignored.
json reject_client_method(const std::string& method, std::optional<json> /*params*/,
                          bool is_request) {
  if (is_request) {
    throw_rpc_error(kMethodNotFound, fmt::format("{} is not supported by this client", method));
  }
  return nullptr;
}

}  // namespace vireton::rpc
