#pragma once
// The program's HTTP client: one libcurl wrapper for every engine service.
//
//   net::HttpClient client;                       // shared, thread-safe
//   net::HttpResponse r = client.send({.method = "POST", .url = url,
//       .headers = {{"content-type", "application/json"}}, .body = body});
//   if (r.status() == 200) std::string text = r.text();
//   // or, as it arrives:
//   while (auto piece = r.next_chunk()) consume(*piece);
//
// send() returns as soon as the status line and the headers are in, so a
// caller sees the status before any of the body. A request that cannot be
// sent or gets no response throws an Error carrying a SendError; a failure
// after the headers (a broken connection, a body over the size cap, a
// cancellation) throws one carrying a BodyError from the body reads.
// Neither error text ever holds a header value, so a key sent in a header
// cannot leak through an error.
//
// The client sets a connect time-out and TCP keep-alive but, unless asked,
// no total or low-speed time-out: a healthy server may be silent for
// minutes while a model generates a whole reply. Redirects are not followed (a key must not
// travel to another host), only http and https are spoken, and proxies and
// TLS roots come from the environment and the system as libcurl finds them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vireton/base/error.h"

namespace vireton {
class CancelToken;
}  // namespace vireton

namespace vireton::net {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", or any other verb
  std::string url{};
  // Sent in this order, after libcurl's own Host and Accept and before its
  // Content-Length. No "Expect" header is ever sent, so a large body never
  // waits for a "100 Continue".
  std::vector<Header> headers{};
  std::string body{};  // sent when not empty, or always for POST
};

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{30};
  // Bytes of one reply body before reading fails: far above any model
  // reply, and above the largest tool input one may carry (64 MiB), it
  // stops a runaway server from filling the memory. Reading a reply holds
  // its text several times over (the body, the parsed values, the reply
  // made of them), so this bounds what one reply can take.
  std::size_t max_body_bytes = std::size_t{96} << 20;
  // Bounds each whole request, the body read included; none by default.
  // Running out fails the send (SendError) or a body read (BodyError).
  std::optional<std::chrono::milliseconds> request_timeout{};
};

// The typed failures of a call, found beneath any context with
// find<SendError>() or find<BodyError>(); thrown as typed_error<…>(text).
// The request could not be sent or no response arrived.
class SendError : public ErrorPayload {
 public:
  explicit SendError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

// The response began but its body could not be read to the end.
class BodyError : public ErrorPayload {
 public:
  explicit BodyError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

namespace detail {
struct Transfer;
struct Pool;
}  // namespace detail

// One response whose headers are in; the body is read from it on demand.
// Dropping it before the end abandons the rest of the body.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  // Every header in the order received.
  const std::vector<Header>& headers() const;
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body as it came off the network; nothing at the
  // end. Throws BodyError.
  std::optional<std::string> next_chunk();
  // The rest of the body as text, decoded by the charset the content type
  // names (UTF-8 when none or an unknown one), malformed sequences as
  // U+FFFD. Throws BodyError.
  std::string text();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

class HttpClient {
 public:
  explicit HttpClient(ClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the status line and headers. A
  // cancelled token ends the wait (and later body reads) with an error;
  // it must outlive the response. Throws SendError.
  HttpResponse send(const HttpRequest& request, const CancelToken* cancel = nullptr) const;

  const ClientSettings& settings() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// Loads and sets up the HTTP library now, on this thread, unless that is
// done; throws the SendError the first request would. The library and the
// TLS library under it register their exit clean-up as they are set up,
// so whatever registers its own after this call has it run first.
void load_http_library();

// Loads the HTTP library on a thread of its own, so that a first request
// made once other work is done need not wait for it (it waits only for
// what is left of the load). The thread is joined when what this returns
// goes; loaded at once when no thread is to be had. A load that fails is
// tried again, and reported, by the first request.
std::jthread load_http_library_in_background();

}  // namespace vireton::net
