/*
 * Drives HttpClient against local servers and checks the bytes it sends, the replies it hands back
 * and the errors it throws. Most tests queue replies on a FakeHttpServer, send a request, then
 * read the body by next_chunk or text. The moment of failure decides the error type: SendError
 * until the status and headers have arrived, BodyError while the body is read. typed_failure turns
 * either into its text, so a test checks type and wording together.
 */
#include "vireton/net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "vireton/base/cancel.h"

namespace vireton::net {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using ::testing::HasSubstr;
using ::testing::Not;

// The order of these headers matters: the exact-bytes test spells them out in the same order, and
// the refusal test replaces the one at index 0.
HttpRequest post(const FakeHttpServer& server, std::string body = "{}") {
  return HttpRequest{.method = "POST",
                     .url = server.url("/v1/messages"),
                     .headers = {{"x-api-key", "sk-test"},
                                 {"anthropic-version", "2023-06-01"},
                                 {"content-type", "application/json"}},
                     .body = std::move(body)};
}

// The text of the T carried by the error `f` throws, beneath any context;
// the test fails when `f` throws nothing or an error without a T.
template <typename T, typename F>
std::string typed_failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    if (const T* typed = e.find<T>()) return typed->display();
    ADD_FAILURE() << "untyped error: " << e.alternate();
    return "";
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

// The loop ends when next_chunk returns no piece; a broken body throws out of it instead.
std::string read_all_chunks(HttpResponse& r) {
  std::string out;
  while (auto piece = r.next_chunk()) out += *piece;
  return out;
}

TEST(HttpClient, SendsExactRequestBytesWithHeadersInOrder) {
  FakeHttpServer server;
  server.enqueue({.body = "ok"});
  server.enqueue({.body = "ok"});
  HttpClient client;
  const std::string small = R"({"text":"hi"})";
  // Large enough that libcurl would otherwise ask for "100 Continue" and wait.
  const std::string large = fmt::format(R"({{"text":"{}"}})", std::string(std::size_t{3} << 20, 'x'));
  // One client sends both, so the second request also shows that nothing of the first, such as its
  // length, is left over.
  for (const std::string& body : {small, large}) {
    HttpResponse r = client.send(post(server, body));
    EXPECT_EQ(r.text(), "ok");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Rebuilds the whole request head, so an extra header such as `Expect` would fail the
  // comparison. Only the port and the length vary: the small body counts 13 bytes, the large one 3
  // MiB plus 11.
  const auto head = [&](std::size_t length) {
    return fmt::format("POST /v1/messages HTTP/1.1\r\n"
                       "Host: 127.0.0.1:{}\r\n"
                       "Accept: */*\r\n"
                       "x-api-key: sk-test\r\n"
                       "anthropic-version: 2023-06-01\r\n"
                       "content-type: application/json\r\n"
                       "Content-Length: {}\r\n"
                       "\r\n",
                       server.port(), length);
  };
  EXPECT_EQ(requests[0].raw, head(small.size()) + small);
  // Compares only what precedes the body. If the request were shorter than the body, the unsigned
  // subtraction would wrap and substr would return everything, which fails the comparison rather
  // than throwing.
  EXPECT_EQ(requests[1].raw.substr(0, requests[1].raw.size() - large.size()), head(large.size()));
  // EXPECT_TRUE keeps a mismatch from printing two bodies of 3 MiB.
  EXPECT_TRUE(requests[1].body == large);
}

// libcurl takes a custom header given as `name:` with nothing after it as an order to leave that
// header out, so an empty value needs a form of its own.
TEST(HttpClient, EmptyHeaderValueIsSentEmpty) {
  FakeHttpServer server;
  server.enqueue({});
  HttpClient client;
  HttpResponse r = client.send({.url = server.url("/"), .headers = {{"x-empty", ""}}});
  r.text();
  EXPECT_EQ(server.requests().at(0).header("x-empty"), "");
}

TEST(HttpClient, StatusAndHeadersArriveBeforeTheBody) {
  FakeHttpServer server;
  // The body never finishes: only the status and headers can be known.
  server.enqueue({.status = 429,
                  .headers = {{"Retry-After", "7"}, {"content-type", "text/plain"}},
                  .body = "partial",
                  .framing = FakeReply::Framing::chunked,
                  .stall = true});
  HttpClient client;
  HttpResponse r = client.send(post(server));
  EXPECT_EQ(r.status(), 429);
  EXPECT_FALSE(r.success());
  // Stops the test before the indexing below if headers are missing. The two set above come first,
  // in order and with their spelling kept, while lookup by name ignores case.
  ASSERT_GE(r.headers().size(), 3u);
  EXPECT_EQ(r.headers()[0], (Header{"Retry-After", "7"}));
  EXPECT_EQ(r.headers()[1], (Header{"content-type", "text/plain"}));
  EXPECT_EQ(r.header("RETRY-after"), "7");
  EXPECT_EQ(r.header("x-missing"), std::nullopt);
  // Dropping the response abandons the stalled body without waiting.
}

TEST(HttpClient, BodyPiecesOfOneByteComeThroughWhole) {
  const std::string body = "line one\nline two\n\xE6\xBC\xA2\xF0\x9F\x98\x80 end";
  for (const auto framing : {FakeReply::Framing::sized, FakeReply::Framing::chunked,
                             FakeReply::Framing::close}) {
    FakeHttpServer server;
    server.enqueue({.body = body, .framing = framing, .piece_size = 1});
    // A body can be read once, so each way of reading gets a reply of its own.
    server.enqueue({.body = body, .framing = framing, .piece_size = 1});
    HttpClient client;
    HttpResponse raw = client.send(post(server));
    EXPECT_EQ(read_all_chunks(raw), body);
    HttpResponse text = client.send(post(server));
    EXPECT_EQ(text.text(), body);  // characters cut between pieces survive
  }
}

// An HTTP error status is not a failure to send: send returns normally, and the caller learns the
// reason from status and text.
TEST(HttpClient, ErrorStatusBodyIsReadable) {
  FakeHttpServer server;
  server.enqueue({.status = 529, .body = R"({"type":"error","error":{"type":"overloaded_error"}})"});
  HttpClient client;
  HttpResponse r = client.send(post(server));
  EXPECT_EQ(r.status(), 529);
  EXPECT_EQ(r.text(), R"({"type":"error","error":{"type":"overloaded_error"}})");
}

TEST(HttpClient, ConnectionReusedAcrossRequests) {
  FakeHttpServer server;
  for (int i = 0; i < 3; ++i) server.enqueue({.body = fmt::format("reply {}", i)});
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = client.send(post(server));
    // Reading the body to its end is what frees the connection for the next request; one abandoned
    // halfway could not be reused.
    EXPECT_EQ(r.text(), fmt::format("reply {}", i));
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

// A request sent while the library is still loading in the background
// waits for that load rather than racing it, and is answered; a second
// client after the load is served by the same library.
TEST(HttpClient, ARequestSentWhileTheLibraryLoadsInTheBackgroundIsAnswered) {
  FakeHttpServer server;
  server.enqueue({.body = "first"});
  server.enqueue({.body = "second"});
  std::jthread loading = load_http_library_in_background();
  EXPECT_TRUE(loading.joinable());
  {
    HttpClient client;
    EXPECT_EQ(client.send(post(server)).text(), "first");
  }
  // Joined by hand because the jthread would otherwise join only at the end of the test, after the
  // second client had been used.
  loading.join();
  HttpClient client;
  EXPECT_EQ(client.send(post(server)).text(), "second");
}

TEST(HttpClient, SendFailuresAreSendErrors) {
  HttpClient client;
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/v1/messages", testing::closed_port()), "Couldn't connect"},
      {"not a url at all", ""},
      {"file:///etc/passwd", ""},  // only http and https are spoken
  };
  for (const Case& c : cases) {
    // The response is dropped inside the lambda, since the error is expected from send itself and
    // no body is read.
    const std::string text = typed_failure<SendError>(
        [&] { client.send({.method = "POST", .url = c.url, .body = "{}"}); });
    EXPECT_THAT(text, HasSubstr(c.want)) << c.url;
    EXPECT_FALSE(text.empty()) << c.url;
  }
}

TEST(HttpClient, SendFailureIsFoundBeneathContext) {
  FakeHttpServer server;
  server.enqueue({.no_response = true});
  HttpClient client;
  try {
    with_context("calling the model", [&] { return client.send(post(server)); });
    FAIL() << "sent";
  } catch (const Error& e) {
    // message gives only the outermost context, alternate joins the context and the cause with a
    // colon, and find reaches the typed cause through the context.
    EXPECT_EQ(e.message(), "calling the model");
    const SendError* send = e.find<SendError>();
    ASSERT_NE(send, nullptr) << e.alternate();
    EXPECT_FALSE(send->display().empty());
    EXPECT_EQ(e.alternate(), "calling the model: " + send->display());
    EXPECT_EQ(e.find<BodyError>(), nullptr);
  }
}

TEST(HttpClient, ServerThatClosesWithoutAnswerIsASendError) {
  FakeHttpServer server;
  server.enqueue({.no_response = true});
  HttpClient client;
  EXPECT_FALSE(typed_failure<SendError>([&] { client.send(post(server)); }).empty());
}

// Both requests are refused before anything reaches the server, which is why no reply is queued
// and none is recorded at the end.
TEST(HttpClient, HeaderValueWithLineBreakIsRefusedWithoutShowingIt) {
  FakeHttpServer server;
  HttpClient client;
  HttpRequest request = post(server);
  // A line break inside a value would end the header line and make the rest a header of its own.
  // The value may be a key, so the error names only the header; a bad name, in contrast, is
  // quoted.
  request.headers[0].value = "sk-secret\r\nX-Injected: 1";
  const std::string text = typed_failure<SendError>([&] { client.send(request); });
  EXPECT_EQ(text, "invalid value for header `x-api-key`");
  EXPECT_THAT(text, Not(HasSubstr("sk-secret")));
  request.headers[0] = {"bad name", "v"};
  EXPECT_EQ(typed_failure<SendError>([&] { client.send(request); }),
            "invalid header name `bad name`");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, BrokenBodiesAreBodyErrors) {
  // Framing by close is left out because there the end of the connection is the end of the body,
  // so a break could not be told from a complete reply.
  for (const auto framing : {FakeReply::Framing::sized, FakeReply::Framing::chunked}) {
    FakeHttpServer server;
    server.enqueue({.body = std::string(100, 'a'), .framing = framing, .piece_size = 10,
                    .break_after = 30});
    HttpClient client;
    HttpResponse r = client.send(post(server));
    EXPECT_EQ(r.status(), 200);
    // Lives outside the lambda so that the 30 bytes read before the throw can still be checked.
    std::string got;
    EXPECT_FALSE(typed_failure<BodyError>([&] {
                   while (auto piece = r.next_chunk()) got += *piece;
                 }).empty());
    EXPECT_EQ(got, std::string(30, 'a'));  // what arrived was handed out first
  }
}

// The limit is met while reading, not in send. Counted in the pieces sent, nine make 63 bytes and
// the tenth would make 70, past the limit of 64.
TEST(HttpClient, BodyOverTheCapFailsClearly) {
  FakeHttpServer server;
  server.enqueue({.body = std::string(100, 'a'), .piece_size = 7});
  HttpClient client({.max_body_bytes = 64});
  HttpResponse r = client.send(post(server));
  EXPECT_EQ(typed_failure<BodyError>([&] { r.text(); }),
            "response body exceeds the limit of 64 bytes");
}

// A client left at its defaults, as every engine's is, reads a body of up to
// 96 MiB, which still carries the largest tool input a reply may hold, and
// not a byte more: reading a reply holds its text several times over, and
// 250 MiB of it once took 1.6 GB. The body is read a piece at a time and
// not kept, so the test holds only what the server sends.
TEST(HttpClient, ByDefaultABodyIsReadUpTo96MiB) {
  // 96 times 1,048,576 is 100,663,296, the number the error text spells out.
  const std::size_t limit = std::size_t{96} << 20;
  struct Case {
    const char* label;
    std::size_t size;
    const char* failure;  // empty: read whole
  };
  const Case cases[] = {
      {"at the limit", limit, ""},
      {"one byte over", limit + 1, "response body exceeds the limit of 100663296 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.enqueue({.body = std::string(c.size, 'a'), .framing = FakeReply::Framing::chunked,
                    .piece_size = std::size_t{1} << 20});
    HttpClient client;
    HttpResponse r = client.send(post(server));
    std::size_t read = 0;
    // Both outcomes become one text to compare. An error of another type gives its full text, so a
    // mismatch shows what was thrown.
    const std::string failure = [&]() -> std::string {
      try {
        while (auto piece = r.next_chunk()) read += piece->size();
      } catch (const Error& e) {
        const BodyError* body = e.find<BodyError>();
        return body != nullptr ? body->display() : e.alternate();
      }
      return "";
    }();
    EXPECT_EQ(failure, c.failure);
    if (*c.failure == '\0') {
      EXPECT_EQ(read, c.size);
    }
    // Holds for the failing case too: no byte past the limit is handed out before the error.
    EXPECT_LE(read, limit);
  }
}

TEST(HttpClient, CancellationEndsAWaitingRead) {
  FakeHttpServer server;
  server.enqueue({.body = "first", .framing = FakeReply::Framing::chunked, .stall = true});
  HttpClient client;
  // Declared before the response, so it is destroyed after it; the client is given only its
  // address.
  CancelToken cancel;
  HttpResponse r = client.send(post(server), &cancel);
  EXPECT_EQ(r.next_chunk(), "first");
  std::thread canceller([&] {
    // The pause gives the main thread time to be waiting in next_chunk when the cancellation
    // comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.cancel();
  });
  EXPECT_EQ(typed_failure<BodyError>([&] { r.next_chunk(); }), "request cancelled");
  canceller.join();
}

// Cancelled before the call and with no reply queued, so send cannot end by an answer. The text is
// the same as for a cancelled read, but the type is SendError because no head has arrived.
TEST(HttpClient, CancellationEndsAWaitForTheResponse) {
  FakeHttpServer server;
  HttpClient client;
  CancelToken cancel;
  cancel.cancel();
  EXPECT_EQ(typed_failure<SendError>([&] { client.send(post(server), &cancel); }),
            "request cancelled");
}

// A request time-out bounds the wait for the head and the body read alike;
// without one the client waits as long as the server takes.
TEST(HttpClient, RequestTimeOutEndsAHungServerAndAStalledBody) {
  HttpClient bounded(ClientSettings{.request_timeout = std::chrono::milliseconds(300)});
  testing::SilentListener silent;
  EXPECT_THAT(typed_failure<SendError>([&] { bounded.send({.url = silent.url("/")}); }),
              HasSubstr("timed out"));

  FakeHttpServer server;
  server.enqueue({.body = "first", .framing = FakeReply::Framing::chunked, .stall = true});
  // This send succeeds because the head arrives in time, so the time-out falls in the body read
  // and is a BodyError. The same client is used again after its first request timed out.
  HttpResponse r = bounded.send(post(server));
  EXPECT_THAT(typed_failure<BodyError>([&] { r.text(); }), HasSubstr("timed out"));
}

TEST(HttpClient, SharedClientServesConcurrentCalls) {
  FakeHttpServer server;
  constexpr int kCalls = 8;
  // The replies are identical because threads may reach the server in any order, so none can
  // expect a particular one.
  for (int i = 0; i < kCalls; ++i) server.enqueue({.body = "same", .piece_size = 2});
  const auto client = std::make_shared<HttpClient>();
  std::vector<std::thread> threads;
  // Atomic because the threads count in parallel; the total is compared only after all have been
  // joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      HttpResponse r = client->send(post(server));
      if (r.text() == "same") ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kCalls);
}

}  // namespace
}  // namespace vireton::net
