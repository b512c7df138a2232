/*
 * Sends HTTP requests through libcurl and hands back a response whose body is still to be read.
 * HttpClient::send takes a handle pair from the Pool, sets it up in a Transfer and pumps until the
 * headers are in; the HttpResponse then owns that Transfer, and next_chunk pumps it further for
 * body pieces. The calling thread drives the network inside pump, where libcurl calls back into
 * on_header and on_body. The pool is shared and locked; a Transfer has no lock, so a response must
 * not be used by two threads at once.
 */
#include "vireton/net/http.h"

#include <fmt/core.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "vireton/base/ascii.h"
#include "vireton/base/cancel.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/thread.h"
#include "vireton/net/charset.h"
#include "vireton/net/curl_library.h"

namespace vireton::net {

namespace {

// RFC 9110 token characters, the only ones a header name may hold.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = ascii::is_alnum(c) ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A value with a line break or NUL would let it write further headers.
bool is_safe_value(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set: built from the bare literal, the view would
  // end before it and hold two characters.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

namespace detail {

// A multi handle with its one easy handle: the multi handle keeps the
// connections, so reusing the pair reuses a kept-alive connection.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handles() : multi(curl().multi_init()), easy(curl().easy_init()) {}
  ~Handles() {
    // The easy handle goes first, as libcurl wants easy handles cleaned up before the multi handle
    // they were used with.
    if (easy != nullptr) curl().easy_cleanup(easy);
    if (multi != nullptr) curl().multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

// Idle handle pairs for later requests to reuse. Transfers hold the pool by shared_ptr, so it
// outlives a client dropped while a response is still being read.
struct Pool {
  static constexpr std::size_t kMaxIdle = 8;

  explicit Pool(ClientSettings s) : settings(s) {}

  std::unique_ptr<Handles> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    if (h->multi == nullptr || h->easy == nullptr)
      throw typed_error<SendError>("could not set up the HTTP client");
    return h;
  }

  void give(std::unique_ptr<Handles> h) {
    std::lock_guard lock(mu);
    // With 8 pairs idle already, h is not stored, and its handles and connections are closed when
    // it is destroyed.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }

  const ClientSettings settings;
  std::mutex mu;
  std::vector<std::unique_ptr<Handles>> idle;
};

// One request and its response. libcurl holds raw pointers to this object, its errbuf,
// request_body and header_list, so it must keep its address while a transfer runs: it lives behind
// a unique_ptr, and just that pointer moves.
struct Transfer {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Handles> handles;
  curl_slist* header_list = nullptr;
  std::string request_body;  // libcurl reads it in place while sending
  const CancelToken* cancel = nullptr;
  std::size_t max_body = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool attached = false;

  // The response as it arrives.
  bool head_done = false;
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::deque<std::string> chunks;
  std::size_t received = 0;
  bool over_cap = false;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string multi_failure;
  bool cancelled = false;

  ~Transfer() {
    // Detaching comes first: an attached easy handle may still use header_list, and the pair must
    // reach the pool unattached so that the next request can add it again.
    detach();
    if (header_list != nullptr) curl().slist_free_all(header_list);
    // Handles go back to the pool; libcurl closes a connection whose
    // transfer was cut short, so a reused pair never sees its leftovers.
    if (handles) pool->give(std::move(handles));
  }

  void detach() {
    if (attached) {
      curl().multi_remove_handle(handles->multi, handles->easy);
      attached = false;
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t total = size * count;
    t->header_line(std::string_view(data, total));
    return total;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t total = size * count;
    // received never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 8
    // received, a piece of 3 is refused (3 > 2) while one of 2 still fits.
    if (total > t->max_body - t->received) {
      t->over_cap = true;
      return 0;  // aborts the transfer
    }
    t->received += total;
    t->chunks.emplace_back(data, total);
    return total;
  }

  void header_line(std::string_view line) {
    if (head_done) return;  // trailers of a chunked body
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new block, so whatever an interim reply such as 100 brought is
    // dropped before the final one.
    if (line.substr(0, 5) == "HTTP/") {
      headers.clear();
      status = 0;
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::uint32_t code = 0;
        // Reads at most three digits: in "HTTP/1.1 204 No Content" the space is at 8, and
        // positions 9 to 11 give 2, 20, then 204. With no digit there the status stays 0.
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + static_cast<std::uint32_t>(line[i] - '0');
        }
        status = static_cast<std::uint16_t>(code);
      }
      return;
    }
    if (line.empty()) {
      // An interim 1xx block is followed by the real one.
      if (status >= 200 || (status != 0 && status < 100)) head_done = true;
      return;
    }
    // A folded line continues the previous value: "a" followed by the line "  b" becomes "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().value += ' ';
      headers.back().value += ascii::trim(line);
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.push_back(Header{std::string(ascii::trim(line.substr(0, colon))),
                             std::string(ascii::trim(line.substr(colon + 1)))});
  }

  // Drives the transfer until `ready()` holds or it ends.
  template <typename F>
  void pump(F ready) {
    // ready() is asked before any network work, so pieces already queued are served at once, even
    // if the token has been cancelled since.
    while (!finished && !ready()) {
      if (cancel != nullptr && cancel->cancelled()) {
        cancelled = true;
        end(CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      int running = 0;
      const CURLMcode mc = curl().multi_perform(handles->multi, &running);
      if (mc != CURLM_OK) {
        multi_failure = curl().multi_strerror(mc);
        end(CURLE_FAILED_INIT);
        return;
      }
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(handles->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles->easy) {
          // The result is passed by value before end() removes the easy handle, after which msg
          // may no longer be read.
          end(msg->data.result);
        }
      }
      // Asked again before waiting: perform may just have delivered what the caller wants, and
      // polling now could idle for up to a second with it in hand.
      if (finished || ready()) return;
      curl_waitfd extra{};
      int extra_count = 0;
      if (cancel != nullptr) {
        // The token's descriptor is polled beside libcurl's own sockets, so a cancellation can end
        // the wait before the 1000 ms are up.
        extra.fd = cancel->wake_fd();
        extra.events = CURL_WAIT_POLLIN;
        extra_count = 1;
      }
      const CURLMcode pc = curl().multi_poll(handles->multi, extra_count != 0 ? &extra : nullptr,
                                           static_cast<unsigned>(extra_count), 1000, nullptr);
      if (pc != CURLM_OK) {
        multi_failure = curl().multi_strerror(pc);
        end(CURLE_FAILED_INIT);
        return;
      }
    }
  }

  void end(CURLcode code) {
    finished = true;
    result = code;
    detach();
  }

  // Our own causes are tested before libcurl's text. A body over the cap, for one, reaches libcurl
  // as a write error, so without the early test the message would speak of that and not of the
  // limit.
  std::string failure_text() const {
    if (cancelled) return "request cancelled";
    if (over_cap) {
      return fmt::format("response body exceeds the limit of {} bytes", max_body);
    }
    if (!multi_failure.empty()) return multi_failure;
    if (errbuf[0] != '\0') return errbuf;
    return curl().easy_strerror(result);
  }
};

}  // namespace detail

using detail::Transfer;

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defaulted here, where Transfer is complete, as destroying one through unique_ptr requires. A
// moved-from response holds no transfer, so its accessors must not be called.
HttpResponse::HttpResponse(HttpResponse&& other) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return transfer_->status; }

const std::vector<Header>& HttpResponse::headers() const { return transfer_->headers; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const Header& h : transfer_->headers) {
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::next_chunk() {
  Transfer& t = *transfer_;
  t.pump([&] { return !t.chunks.empty(); });
  // Queued pieces come before any error: a connection cut after two pieces yields both, and the
  // call after them throws.
  if (!t.chunks.empty()) {
    std::string piece = std::move(t.chunks.front());
    t.chunks.pop_front();
    return piece;
  }
  if (t.result != CURLE_OK) throw typed_error<BodyError>(t.failure_text());
  return std::nullopt;
}

std::string HttpResponse::text() {
  TextDecoder decoder(header("content-type").value_or(""));
  std::string out;
  while (auto piece = next_chunk()) out += decoder.push(*piece);
  out += decoder.finish();
  return out;
}

// ---- HttpClient ----

void load_http_library() { (void)detail::curl(); }

std::jthread load_http_library_in_background() {
  return run_beside([] { load_http_library(); });
}

HttpClient::HttpClient(ClientSettings settings)
    : pool_(std::make_shared<detail::Pool>(settings)) {}

HttpClient::~HttpClient() = default;

const ClientSettings& HttpClient::settings() const { return pool_->settings; }

HttpResponse HttpClient::send(const HttpRequest& request, const CancelToken* given) const {
  // A request the caller gave no token of its own still ends on Ctrl-C.
  std::shared_ptr<const CancelToken> foreground;
  const CancelToken* cancel = interrupt::given_or_foreground(given, foreground);
  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->cancel = cancel;
  t->max_body = pool_->settings.max_body_bytes;
  if (cancel != nullptr && cancel->cancelled()) throw typed_error<SendError>("request cancelled");
  const detail::CurlLibrary& lib = detail::curl();

  for (const Header& h : request.headers) {
    if (!is_token(h.name))
      throw typed_error<SendError>(fmt::format("invalid header name `{}`", h.name));
    if (!is_safe_value(h.value)) {
      throw typed_error<SendError>(fmt::format("invalid value for header `{}`", h.name));
    }
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // On failure slist_append returns null and leaves the old list alone, so header_list is
    // replaced after the check and the destructor can still free what was built.
    curl_slist* next = lib.slist_append(t->header_list, line.c_str());
    if (next == nullptr) throw typed_error<SendError>("out of memory building the request headers");
    t->header_list = next;
  }
  curl_slist* next = lib.slist_append(t->header_list, "Expect:");
  if (next == nullptr) throw typed_error<SendError>("out of memory building the request headers");
  t->header_list = next;

  t->handles = pool_->take();
  CURL* e = t->handles->easy;
  // Clears the previous request's options, among them pointers into a Transfer that is gone, while
  // keeping live connections open.
  lib.easy_reset(e);
  const ClientSettings& s = pool_->settings;
  // CURLOPT_POSTFIELDS does not copy the data, and the caller's request may be gone while the
  // response is still being read.
  t->request_body = request.body;
  lib.easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  lib.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Basic only, as libcurl's default: its NTLM_WB scheme forks ntlm_auth,
  // and only base/process may start children (process.h says why).
  lib.easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  lib.easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  // easy_setopt is variadic, so nothing converts its arguments to the type libcurl reads: hence
  // the casts to long and the 1L.
  lib.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  if (s.request_timeout) {
    // 0 would mean "no limit" to libcurl.
    lib.easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(s.request_timeout->count(), 1)));
  }
  lib.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  lib.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
  lib.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_interval.count()));
  // Without this a proxy's answer to CONNECT would reach header_line, and its 200 would be taken
  // for the server's status.
  lib.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  lib.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  lib.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (request.method == "GET") {
    lib.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    lib.easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    lib.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method == "POST" || !request.body.empty()) {
    // An empty POST comes here too: a size of 0 sends an empty body, whereas without the fields
    // libcurl would ask its read callback for data.
    lib.easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request_body.size()));
  }

  if (lib.multi_add_handle(t->handles->multi, e) != CURLM_OK) {
    throw typed_error<SendError>("could not start the request");
  }
  // Set once the add has succeeded, so that detach() never removes a handle that was not added.
  t->attached = true;
  t->pump([&] { return t->head_done; });
  // Missing headers are what fails a send. If the headers came and the body broke off in the same
  // pump, the response is still returned and next_chunk reports the failure.
  if (!t->head_done) {
    if (t->result == CURLE_OK)
      throw typed_error<SendError>("the server closed the connection without a response");
    throw typed_error<SendError>(t->failure_text());
  }
  return HttpResponse(std::move(t));
}

}  // namespace vireton::net
