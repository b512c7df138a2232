#pragma once
// A loopback HTTP/1.1 server for tests of the HTTP client and the engine
// adapters. It serves queued canned replies in order, with the body cut into
// chosen pieces (down to one byte), as chunked, sized or close-delimited
// bodies, slowly, broken off, or stalled; and it records every request's
// exact bytes.
//
//   FakeHttpServer server;
//   server.enqueue({.status = 200, .headers = {{"content-type", "application/json"}},
//                   .body = R"({"ok":true})", .piece_size = 1});
//   ... POST to server.url("/v1/messages") ...
//   server.requests()[0].raw   // "POST /v1/messages HTTP/1.1\r\nHost: ..."

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vireton::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeReply {
  enum class Framing { sized, chunked, close };

  std::uint16_t status = 200;
  HeaderList headers{};  // written in this order, before the framing header
  std::string body{};
  Framing framing = Framing::sized;
  // Bytes per write (and per chunk when chunked); 0 writes the body whole.
  std::size_t piece_size = 0;
  // Pause before each piece after the first.
  std::chrono::milliseconds piece_delay{0};
  // Close the connection after this many body bytes, the framing unfinished.
  std::optional<std::size_t> break_after{};
  // After the body pieces, hold the connection open, unfinished, until the
  // server stops.
  bool stall = false;
  // Close the connection without answering at all.
  bool no_response = false;
};

struct RecordedRequest {
  std::string raw;  // request line, headers, blank line and body as received
  std::string method;
  std::string target;
  HeaderList headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeHttpServer {
 public:
  FakeHttpServer();  // listens on 127.0.0.1, on a port the system picks
  // On that port (0: one the system picks), say to come back where an
  // earlier server stopped.
  explicit FakeHttpServer(std::uint16_t port);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "") const;

  // Replies are used in the order queued, one per request; with none left
  // a request gets 500 "no reply queued".
  void enqueue(FakeReply reply);
  // Chooses each reply from its request (a reactive peer); queued replies
  // are still used first.
  void set_handler(std::function<FakeReply(const RecordedRequest&)> handler);
  std::vector<RecordedRequest> requests() const;
  // Whether requests() keeps what arrives (it does by default); a test of
  // huge requests measures them in its handler instead.
  void keep_requests(bool keep);
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  void accept_loop();
  void serve(int fd);
  FakeReply next_reply(const RecordedRequest& request);
  bool wait_stop_for(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::deque<FakeReply> replies_;
  std::function<FakeReply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  bool keep_requests_ = true;
  std::vector<int> conn_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Whether any of the requests held `text` in its body: whether the program
// told the engine behind the server that (in a tool result, say).
bool engine_heard(const std::vector<RecordedRequest>& requests, std::string_view text);

// A loopback port nobody listens on (bound, then released).
std::uint16_t closed_port();

// A loopback port that takes connections (the system completes them) but
// never reads or answers: a server that hangs after the connect.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vireton::testing
