/*
 * Runs a small HTTP/1.1 server on loopback sockets. One thread accepts, and a thread per
 * connection reads a request, records it, picks a reply and writes it in pieces, over and over
 * until the connection ends. Replies, records, the connection list and the stop flag are shared
 * under one mutex. Stopping sets the flag and shuts the sockets down to wake blocked threads, and
 * the descriptors those threads use are closed only after the joins.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vireton::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 529:
      return "Overloaded";
    default:
      return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that could end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request; false when the peer closed or the read failed first.
bool read_request(int fd, std::string& pending, RecordedRequest& out) {
  char buf[16384];
  std::size_t head_end = std::string::npos;
  // Bytes read past the end of one request stay in `pending` for the next call, so a whole head
  // may be here before any recv.
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = pending.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  // `head` stops before the blank line, so its last header has no CRLF after it; the search then
  // gives npos and ends the loop.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (iequals(name, "content-length")) length = std::stoul(value);
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  // The 4 is the CRLF pair that ends the head. With a 23-byte head and Content-Length 5 the
  // request takes 32 bytes; without that header the body counts as empty.
  const std::size_t total = head_end + 4 + length;
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  out.raw = pending.substr(0, total);
  out.body = pending.substr(head_end + 4, length);
  pending.erase(0, total);
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(0) {}

FakeHttpServer::FakeHttpServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
  // Lets the bind succeed on a port where an earlier server's connections still linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    // The flag and the shutdowns share one lock, so accept_loop has either listed a connection
    // already, and it is shut down here, or sees the flag and drops it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Only the acceptor adds to workers_ and conn_fds_, so it is joined first; after that both lists
  // can be walked without the lock.
  acceptor_.join();
  for (std::thread& w : workers_) w.join();
  for (const int fd : conn_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FakeHttpServer::enqueue(FakeReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::keep_requests(bool keep) {
  std::lock_guard lock(mu_);
  keep_requests_ = keep;
}

std::size_t FakeHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return conn_fds_.size();
}

void FakeHttpServer::set_handler(std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

FakeReply FakeHttpServer::next_reply(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  if (replies_.empty() && handler_) {
    // The handler is copied and run unlocked, so it may call requests() or enqueue() without
    // deadlock. With several connections it can run on several threads at once.
    auto handler = handler_;
    lock.unlock();
    return handler(request);
  }
  if (replies_.empty()) return FakeReply{.status = 500, .body = "no reply queued"};
  FakeReply r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

bool FakeHttpServer::wait_stop_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeHttpServer::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Without this the kernel may hold back small writes and join them, and the pieces would not
    // leave one by one.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Shuts `fd` down at the end but leaves it open: conn_fds_ still lists it, and closing it here
// could let the system give the number to another socket, which the destructor would then close.
void FakeHttpServer::serve(int fd) {
  std::string pending;
  while (true) {
    RecordedRequest request;
    if (!read_request(fd, pending, request)) break;
    {
      // Recorded before the reply is chosen, so the handler, and a client that has its answer, can
      // find this request in requests().
      std::lock_guard lock(mu_);
      if (keep_requests_) requests_.push_back(request);
    }
    const FakeReply reply = next_reply(request);
    if (reply.no_response) break;

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    switch (reply.framing) {
      case FakeReply::Framing::sized:
        // States the full body size even when break_after will cut it short, which lets the client
        // tell that the body is incomplete.
        head += fmt::format("Content-Length: {}\r\n", reply.body.size());
        break;
      case FakeReply::Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case FakeReply::Framing::close:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    if (!send_all(fd, head)) break;

    // A 10-byte body with break_after 6 and piece_size 4 goes out as 4 bytes, then 2. A
    // break_after beyond the body is capped to its size.
    const std::size_t limit =
        reply.break_after ? std::min(*reply.break_after, reply.body.size()) : reply.body.size();
    const std::size_t step =
        reply.piece_size == 0 ? std::max<std::size_t>(limit, 1) : reply.piece_size;
    bool ok = true;
    for (std::size_t at = 0; at < limit && ok; at += step) {
      // The pause ends early when the server stops, so the destructor need not wait out a long
      // delay.
      if (at != 0 && reply.piece_delay.count() > 0 && wait_stop_for(reply.piece_delay)) {
        ok = false;
        break;
      }
      const std::string_view piece =
          std::string_view(reply.body).substr(at, std::min(step, limit - at));
      if (reply.framing == FakeReply::Framing::chunked) {
        ok = send_all(fd, fmt::format("{:x}\r\n", piece.size())) && send_all(fd, piece) &&
             send_all(fd, "\r\n");
      } else {
        ok = send_all(fd, piece);
      }
    }
    // Leaving here skips the final zero chunk, so a chunked body stays unfinished even when
    // break_after covers all of it.
    if (!ok || reply.break_after) break;
    if (reply.stall) {
      std::unique_lock lock(mu_);
      stop_cv_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (reply.framing == FakeReply::Framing::chunked && !send_all(fd, "0\r\n\r\n")) break;
    // In this framing the end of the connection marks the end of the body; the other two go on to
    // the next request.
    if (reply.framing == FakeReply::Framing::close) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

bool engine_heard(const std::vector<RecordedRequest>& requests, std::string_view text) {
  // The match is on the raw body, so text that JSON escapes, such as a newline, must be given in
  // its escaped form.
  for (const RecordedRequest& r : requests) {
    if (r.body.find(text) != std::string::npos) return true;
  }
  return false;
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The destructor does not run when a constructor throws, so the socket is closed by hand.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vireton::testing
