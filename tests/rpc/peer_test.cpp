// The peer against a scripted other side over a socketpair: the test reads
// what the peer writes and writes what the other side would send.
#include "vireton/rpc/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vireton/base/thread.h"

namespace vireton::rpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Upper bound for one wait in this file. Waits end as soon as the awaited thing happens, so a
// passing test seldom comes near it.
constexpr auto kDeadline = 5s;

// The outcome of one request: its value, or the RpcError it threw.
struct Result {
  // A finished call sets one of the two members. Both stay empty when await gave up on the
  // request.
  std::optional<json> value;
  std::optional<RpcError> error;
};

// Without a time-out of its own a request gives up after the test deadline,
// so a fault fails the test instead of hanging it.
Result call(const RpcPeer& peer, std::string method, std::optional<json> params = std::nullopt,
            std::optional<std::chrono::milliseconds> timeout = std::nullopt,
            const CancelToken* cancel = nullptr) {
  if (!timeout) timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  try {
    return {rpc_request(peer, method, std::move(params), timeout, cancel), std::nullopt};
  } catch (const Error& e) {
    const auto* rpc = e.find<RpcError>();
    // An Error that carries no RpcError is not an outcome the tests expect, so it goes on up.
    // Thrown inside std::async it is stored in the future and comes out of f.get() in await.
    if (rpc == nullptr) throw;
    return {std::nullopt, *rpc};
  }
}

// Takes the result out of the future, so each future can be awaited once. After a time-out the
// task is still running, and the future's destructor, as with every std::async future, blocks
// until it ends; the time-out that call passes down keeps that bounded.
Result await(std::future<Result>& f, const char* what) {
  if (f.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << what << ": the request did not end within the deadline";
    return {};
  }
  return f.get();
}

// Holds both ends of one connection: the near end is given to the peer, the far end is played by
// the test. Hooks on endpoint() are set before start(), since the reader and worker threads may
// use them from then on. After start() the test alternates send or send_line with next_line.
class Scripted {
 public:
  explicit Scripted(std::size_t max_line = kMaxLineBytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Error("socketpair");
    far_ = UniqueFd(fds[1]);
    UniqueFd near(fds[0]);
    // The reader and the sink each own and close a descriptor, so the near socket is duplicated
    // and both refer to the same connection.
    UniqueFd near_read(::dup(near.get()));
    endpoint_.emplace(new_rpc_peer(std::make_unique<FdLineReader>(std::move(near_read), max_line),
                                   std::make_unique<FdSink>(std::move(near)),
                                   [this](std::string_view line) {
                                     // The peer may report from its own threads while the test
                                     // thread reads the list, hence the lock.
                                     std::lock_guard lock(mutex_);
                                     diagnostics_.emplace_back(line);
                                   }));
  }
  // The threads must be gone before the members are destroyed. mutex_ and diagnostics_ are
  // declared after endpoint_ and so die before it, yet the diagnostics callback uses both.
  ~Scripted() {
    // Shutting down both directions gives the peer's reader an end of input. Without it a reader
    // blocked on a quiet socket would have nothing to wake it, and the join below could wait
    // forever.
    if (far_) ::shutdown(far_.get(), SHUT_RDWR);
    // Some tests have joined already, so join_rpc_peer has to accept an endpoint it has joined
    // before.
    join_rpc_peer(*endpoint_);
  }

  RpcEndpoint& endpoint() { return *endpoint_; }
  const RpcPeer& peer() { return endpoint_->peer; }
  // The last argument is the prefix of the thread names: the reader shows up as "acp-reader" and
  // the worker as "acp-worker".
  void start(RpcHandler handler = reject_client_method) {
    start_rpc_peer(*endpoint_, std::move(handler), "acp");
  }

  // Sends the bytes as they are, with no line ending added, for tests that need "\r\n" or bytes
  // that are not valid text.
  void send(std::string_view bytes) { write_all(far_.get(), bytes); }
  void send_line(const std::string& line) { send(line + "\n"); }
  // The other side stops writing: the peer reads end of input.
  void end_input() { ::shutdown(far_.get(), SHUT_WR); }

  // The next line the peer wrote, without its "\n"; fails the test when
  // none comes within the deadline.
  std::string next_line() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      // The buffer is searched before the socket is read, since one read can bring several lines.
      // If "a\nb\n" arrives at once, this call returns "a" and leaves "b\n", and the next call
      // returns "b" without touching the socket.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // The time left is worked out anew on each round, so output that trickles in without a
      // newline cannot stretch the wait past the deadline. It may come out negative, which
      // readable turns into zero.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!readable(left)) {
        ADD_FAILURE() << "the peer wrote no line within the deadline";
        return {};
      }
      char chunk[4096];
      ssize_t n = read_retry(far_.get(), chunk, sizeof chunk);
      // poll also reports a hang-up as readable, so an ended connection arrives here as a read of
      // 0 bytes and not as a time-out.
      if (n <= 0) {
        ADD_FAILURE() << "the peer's output ended";
        return {};
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  json next_message() { return json::parse(next_line()); }

  // True when the peer wrote nothing more within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet) {
    // Bytes left in the buffer by an earlier next_line are output too, so they count against
    // silence even when the socket itself has nothing to read.
    return buffer_.empty() && !readable(quiet);
  }

  // Returns a copy made under the lock, so the caller can compare it while the peer goes on
  // reporting.
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }
  // Waits until `count` diagnostics have been reported.
  std::vector<std::string> await_diagnostics(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      auto d = diagnostics();
      // More than `count` also ends the wait. The whole list is returned, so a test comparing it
      // with an exact list still notices an extra entry.
      if (d.size() >= count) return d;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "expected " << count << " diagnostics within the deadline";
    return diagnostics();
  }

 private:
  bool readable(std::chrono::milliseconds wait) {
    pollfd p{far_.get(), POLLIN, 0};
    // A negative time-out would make poll wait without end, so it is raised to 0, which only
    // checks the present state.
    return ::poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 0))) > 0;
  }

  UniqueFd far_;
  // What has been read from far_ but not yet returned by next_line; it may end in the middle of a
  // line.
  std::string buffer_;
  // Optional because the endpoint can only be built in the constructor's body, once the socket
  // pair exists.
  std::optional<RpcEndpoint> endpoint_;
  // Guards diagnostics_. buffer_ needs no lock, as only the thread running the test reads from the
  // far end.
  std::mutex mutex_;
  std::vector<std::string> diagnostics_;
};

TEST(RpcPeer, RequestsCarryFreshIdsAndExactWireForm) {
  Scripted s;
  s.start();
  auto first = std::async(std::launch::async, [&] {
    return call(s.peer(), "fs/read_text_file", json{{"path", "a"}, {"line", 1}});
  });
  // nlohmann::json keeps object keys sorted, so the text is predictable: "line" comes before
  // "path" although the caller gave them the other way round. That is why whole lines can be
  // compared here and further down.
  EXPECT_EQ(s.next_line(),
            R"({"id":"h1","jsonrpc":"2.0","method":"fs/read_text_file","params":{"line":1,"path":"a"}})");
  s.send_line(R"({"jsonrpc":"2.0","id":"h1","result":{"content":"x"}})");
  EXPECT_EQ(await(first, "first").value, (json{{"content", "x"}}));

  // Without params the member is left out; a notification has no id.
  auto second = std::async(std::launch::async, [&] { return call(s.peer(), "tools/list"); });
  // The id counter goes on from the first request. The reply sent to it below has neither "result"
  // nor "error" and counts as a result of null.
  EXPECT_EQ(s.next_line(), R"({"id":"h2","jsonrpc":"2.0","method":"tools/list"})");
  rpc_notify(s.peer(), "notifications/initialized", std::nullopt);
  EXPECT_EQ(s.next_line(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  s.send_line(R"({"id":"h2"})");
  EXPECT_EQ(await(second, "second").value, json(nullptr));
}

TEST(RpcPeer, ConcurrentRequestsGetDistinctIdsAndOutOfOrderRepliesFindTheirOwner) {
  Scripted s;
  s.start();
  constexpr int kCount = 8;
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < kCount; ++i) {
    // The index is captured by value because the loop changes it while the tasks run; the other
    // captures outlive the tasks.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return call(s.peer(), "echo", json{{"n", i}});
    }));
  }
  std::vector<json> requests;
  std::set<std::string> ids;
  for (int i = 0; i < kCount; ++i) {
    // The threads race to write, so the k-th line need not come from the k-th call. Each reply is
    // therefore built from the id and "n" of the request it answers, and no id is tied to an
    // index.
    requests.push_back(s.next_message());
    ids.insert(requests.back()["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount)) << "ids must be unique per peer";
  // Answer last-sent first; each result names the params it answers.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    s.send_line(json{{"id", (*it)["id"]}, {"result", (*it)["params"]["n"]}}.dump());
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(await(calls[i], "echo").value, json(i)) << "request " << i;
  }
}

// One reply to a request and the outcome expected of it. The reply is put together from
// error_member and extra.
struct ErrorCase {
  const char* name;
  const char* error_member;  // the raw JSON after "error":, or nullptr
  // Starts with its own comma, as it is pasted directly behind what precedes it.
  const char* extra;         // further members of the reply
  // Set when the call should succeed; code, message and data are then not looked at.
  std::optional<json> value;
  std::int64_t code;
  std::string message;
  // Empty means that no data was sent, which differs from json(nullptr), a data member that was
  // present and null.
  std::optional<json> data;
};

TEST(RpcPeer, ReplyOutcomesFollowTheErrorObjectRules) {
  // Code and message fall back separately. A code of 3 with message 12 keeps the 3 and gets
  // "unknown error", while 5.5 with "m" becomes -32603 and keeps "m". The code 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer holds, so it falls back as well.
  const ErrorCase cases[] = {
      {"full error object", R"({"code":-32602,"message":"bad path","data":{"path":"x"}})", "",
       std::nullopt, -32602, "bad path", json{{"path", "x"}}},
      {"present null data counts", R"({"code":7,"message":"m","data":null})", "", std::nullopt,
       7, "m", json(nullptr)},
      {"empty object", "{}", "", std::nullopt, -32603, "unknown error", std::nullopt},
      {"fractional code", R"({"code":5.5,"message":"m"})", "", std::nullopt, -32603, "m",
       std::nullopt},
      {"code past 64 bits signed", R"({"code":9223372036854775808,"message":"m"})", "",
       std::nullopt, -32603, "m", std::nullopt},
      {"code as text", R"({"code":"1","message":"m"})", "", std::nullopt, -32603, "m",
       std::nullopt},
      {"numeric message", R"({"code":3,"message":12})", "", std::nullopt, 3, "unknown error",
       std::nullopt},
      {"error is text", R"("boom")", "", std::nullopt, -32603,
       R"(malformed error field: "boom")", std::nullopt},
      {"error is an array", "[1,2]", "", std::nullopt, -32603, "malformed error field: [1,2]",
       std::nullopt},
      {"null error, result", "null", R"(,"result":7)", json(7), 0, "", std::nullopt},
      {"neither error nor result", nullptr, "", json(nullptr), 0, "", std::nullopt},
      // A member named twice counts as its later occurrence.
      {"message given twice", R"({"code":3,"message":"first","message":"second"})", "",
       std::nullopt, 3, "second", std::nullopt},
      {"error taken back", R"({"code":3,"message":"m"})", R"(,"error":null,"result":5)", json(5),
       0, "", std::nullopt},
      {"result given twice", "null", R"(,"result":1,"result":2)", json(2), 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case starts its ids afresh, so the request is "h1" every time.
    Scripted s;
    s.start();
    auto f = std::async(std::launch::async, [&] { return call(s.peer(), "m"); });
    EXPECT_EQ(s.next_message()["id"], "h1");
    // Built as text and not with json, because a json object cannot hold the same member twice.
    // The case "error taken back" gives
    // {"id":"h1","error":{"code":3,"message":"m"},"error":null,"result":5}.
    std::string reply = R"({"id":"h1")";
    if (c.error_member != nullptr) reply += std::string(R"(,"error":)") + c.error_member;
    s.send_line(reply + c.extra + "}");
    Result r = await(f, c.name);
    if (c.value) {
      EXPECT_EQ(r.value, c.value);
      EXPECT_FALSE(r.error);
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_EQ(r.error->data, c.data);
  }
}

TEST(RpcPeer, TimeOutEndsTheWaitAndALateReplyIsDroppedQuietly) {
  Scripted s;
  s.start();
  auto f = std::async(std::launch::async, [&] { return call(s.peer(), "slow", {}, 30ms); });
  s.next_line();
  Result r = await(f, "slow");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32603);
  EXPECT_EQ(r.error->message, "timed out waiting for reply to slow");
  // By now nobody waits for "h1". The line must neither be reported nor disturb the request that
  // follows.
  s.send_line(R"({"id":"h1","result":1})");
  // A numeric id never matches "h2", so that request also times out.
  auto g = std::async(std::launch::async, [&] { return call(s.peer(), "next", {}, 100ms); });
  s.next_line();
  s.send_line(R"({"id":2,"result":1})");
  EXPECT_EQ(await(g, "next").error->message, "timed out waiting for reply to next");
  // The 100ms spent waiting for the second request also gave the reader time to reach the stray
  // replies, so an empty list here says something about them.
  EXPECT_TRUE(s.diagnostics().empty());
}

TEST(RpcPeer, CancelledBeforeSendingWritesNothing) {
  Scripted s;
  s.start();
  CancelToken token;
  // Cancelled before the call, so the request can run on the test's own thread: it has to return
  // without any reply.
  token.cancel();
  Result r = call(s.peer(), "fs/write_text_file", json{{"path", "x"}}, std::nullopt, &token);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "fs/write_text_file was cancelled");
  rpc_notify(s.peer(), "after", std::nullopt);
  // The first thing the other side sees is the notification, not the write.
  EXPECT_EQ(s.next_line(), R"({"jsonrpc":"2.0","method":"after"})");
}

TEST(RpcPeer, CancelDuringTheWaitEndsIt) {
  Scripted s;
  s.start();
  CancelToken token;
  auto f = std::async(std::launch::async,
                      [&] { return call(s.peer(), "session/request_permission", {}, {}, &token); });
  // Reading the request first proves that it was sent, so the cancel falls into the wait.
  // Otherwise this could turn into the case where nothing is written.
  s.next_line();
  token.cancel();
  Result r = await(f, "permission");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32603);
  EXPECT_EQ(r.error->message, "session/request_permission was cancelled");
  s.send_line(R"({"id":"h1","result":true})");  // too late: dropped
  // Covers two things: the cancel itself sends nothing to the other side, and the late reply draws
  // no answer.
  EXPECT_TRUE(s.silent_for(50ms));
}

// An editor session's cancel flag is a shared atomic boolean rather than a
// token; it must act the same way before and during the wait.
TEST(RpcPeer, ASharedFlagCancelsLikeAToken) {
  Scripted s;
  s.start();
  std::atomic<bool> cancelled{true};
  // Calls rpc_request directly, since call only passes on a CancelToken.
  auto request = [&](const char* method) -> Result {
    try {
      return {rpc_request(s.peer(), method, json::object(), kDeadline, cancelled), std::nullopt};
    } catch (const Error& e) {
      return {std::nullopt, *e.find<RpcError>()};
    }
  };
  EXPECT_EQ(request("fs/write_text_file").error->message, "fs/write_text_file was cancelled");
  rpc_notify(s.peer(), "after", std::nullopt);
  EXPECT_EQ(s.next_line(), R"({"jsonrpc":"2.0","method":"after"})");

  // The same flag is used again. The request below is sent, which shows that the earlier cancel
  // left nothing behind in the peer.
  cancelled = false;
  auto f = std::async(std::launch::async, [&] { return request("terminal/wait_for_exit"); });
  EXPECT_EQ(s.next_message()["method"], "terminal/wait_for_exit");
  // Storing to an atomic wakes no one, so the waiting request has to look at the flag again by
  // itself. The message tells this apart from a wait that merely ran into kDeadline.
  cancelled = true;
  Result r = await(f, "wait_for_exit");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "terminal/wait_for_exit was cancelled");
}

TEST(RpcPeer, EndOfInputFailsPendingRequestsAndStillHandlesQueuedMessages) {
  Scripted s;
  std::atomic<int> handled{0};
  s.start([&](const std::string&, std::optional<json>, bool) {
    ++handled;
    return json(true);
  });
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return call(s.peer(), "wait"); }));
  }
  // Two lines read means both requests are on the wire and pending before the input ends.
  s.next_line();
  s.next_line();
  // Sent ahead of the end of input, so the reader meets it first and it must still reach the
  // handler.
  s.send_line(R"({"jsonrpc":"2.0","method":"note"})");
  s.end_input();
  for (auto& f : calls) {
    Result r = await(f, "wait");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, -32603);
    // Whichever the waiter notices first: its slot filled or the flag set.
    EXPECT_THAT(r.error->message, ::testing::AnyOf("connection closed",
                                                   "peer closed before replying to wait"));
  }
  // The join waits for the worker, which works off its queue before it ends. Only after that is
  // the count final.
  join_rpc_peer(s.endpoint());
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(s.peer().closed());
  // A request after the end writes nothing and fails at once.
  EXPECT_EQ(call(s.peer(), "late").error->message, "peer closed before replying to late");
}

TEST(RpcPeer, ABadUtf8LineIsReportedAndTheNextLineStillCounts) {
  Scripted s;
  s.start();
  auto f = std::async(std::launch::async, [&] { return call(s.peer(), "m"); });
  s.next_line();
  // The bytes ff and fe never occur in UTF-8. The line names the waiting id "h1", so if it were
  // accepted in any form the request would end with something other than "good".
  s.send("{\"id\":\"h1\",\"result\":\"\xff\xfe\"}\n");
  s.send_line(R"({"id":"h1","result":"good"})");
  EXPECT_EQ(await(f, "m").value, json("good"));
  EXPECT_EQ(s.diagnostics(),
            std::vector<std::string>{"[jsonrpc] dropping line that is not valid UTF-8"});
  EXPECT_FALSE(s.peer().closed());
}

TEST(RpcPeer, AnOverlongLineIsRefusedAndReadingGoesOn) {
  // A limit of 64 bytes leaves room for the ordinary lines here: {"id":"h1","result":1} has 22.
  Scripted s(64);
  s.start();
  auto f = std::async(std::launch::async, [&] { return call(s.peer(), "m"); });
  s.next_line();
  s.send_line(R"({"id":"h1","result":1})");
  EXPECT_EQ(await(f, "m").value, json(1));
  // Neither line is held whole; each still reaches whom it concerns.
  auto g = std::async(std::launch::async, [&] { return call(s.peer(), "m"); });
  s.next_line();
  // The id stands at the start of the line, within the part that is looked at, so the waiting
  // request can be failed at once and need not run into its time-out.
  s.send_line(R"({"id":"h2","result":")" + std::string(10000, 'a') + "\"}");
  const Result failed = await(g, "m");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, kInternalError);
  EXPECT_EQ(failed.error->message, "reply longer than 64 bytes");
  s.send_line(R"({"jsonrpc":"2.0","id":7,"method":"fs/write","params":{"text":")" +
              std::string(100000, 'b') + "\"}}");
  EXPECT_EQ(s.next_message(), json::parse(R"({"error":{"code":-32600,
      "message":"request line longer than 64 bytes"},"id":7,"jsonrpc":"2.0"})"));
  // A notification, or a head that names no id, is only noted.
  s.send_line(R"({"jsonrpc":"2.0","method":"note","params":")" + std::string(100, 'c') + "\"}");
  s.send_line(R"({"params":")" + std::string(5000, 'd') + R"(","id":8,"method":"late"})");
  s.send_line(R"({"id":"zz","method":"short"})");
  EXPECT_EQ(s.next_message()["id"], "zz") << "reading went on";
  // Four lines were over the limit: the reply to "h2", the request with id 7, the notification,
  // and the line whose id comes after 5000 bytes of params. The first two are noted although they
  // were also acted on.
  EXPECT_EQ(s.diagnostics(),
            std::vector<std::string>(4, "[jsonrpc] dropping line longer than 64 bytes"));
}

TEST(RpcPeer, UnusableInputIsDroppedWithTheRightNotes) {
  struct Case {
    const char* line;
    const char* note;  // nullptr: dropped without a note
  };
  // Text that is blank or is valid JSON of no use is dropped silently, as is a response whose id
  // is missing, null or unknown. A note is made for text that does not parse, a method that is not
  // a string, and a response whose id is an array or an object.
  const Case cases[] = {
      {"", nullptr},
      {"   \t ", nullptr},
      {"[1,2]", nullptr},
      {"42", nullptr},
      {"{}", nullptr},
      {R"({"result":1})", nullptr},
      {R"({"id":null,"result":1})", nullptr},
      {R"({"id":"h99","result":1})", nullptr},
      {"{nope", "[jsonrpc] dropping unparseable line: key must be a string at line 1 column 2"},
      {R"({"method":5,"id":"x"})", "[jsonrpc] dropping message whose method is not a string"},
      {R"({"id":["h1"],"result":1})",
       "[jsonrpc] dropping response whose id cannot identify a request"},
      {R"({"id":{"a":1},"result":1})",
       "[jsonrpc] dropping response whose id cannot identify a request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Scripted s;
    std::atomic<int> handled{0};
    s.start([&](const std::string&, std::optional<json>, bool) {
      ++handled;
      return json(nullptr);
    });
    s.send_line(c.line);
    // A known line after it shows the reader went on past it.
    s.send_line(R"({"jsonrpc":"2.0","id":"probe","method":"ping"})");
    // Lines are read in order, so once the probe is answered the line before it has been dealt
    // with and its note, if any, is in the list. As this is the first output, the tested line drew
    // no reply either.
    EXPECT_EQ(s.next_line(), R"({"id":"probe","jsonrpc":"2.0","result":null})");
    // The one call is the probe's; the tested line never reached the handler.
    EXPECT_EQ(handled.load(), 1);
    std::vector<std::string> expected;
    if (c.note != nullptr) expected.emplace_back(c.note);
    EXPECT_EQ(s.diagnostics(), expected);
  }
}

TEST(RpcPeer, IncomingRequestsAndNotificationsAreAnswered) {
  Scripted s;
  std::mutex mutex;
  std::vector<std::string> seen;
  s.start([&](const std::string& method, std::optional<json> params, bool is_request) -> json {
    {
      std::lock_guard lock(mutex);
      // Packs a call into one string: the method, "?" for a request or "!" for a notification,
      // then the params or "-". Method "a" with params [1] becomes "a?[1]".
      seen.push_back(method + (is_request ? "?" : "!") + (params ? params->dump() : "-"));
    }
    // The three ways to fail are answered differently. An RpcError keeps its code, message and
    // data, a standard exception becomes -32603 with its own text, and anything else becomes
    // -32603 with "handler panicked".
    if (method == "fail") throw_rpc_error(kInvalidParams, "no such session", json{{"s", 1}});
    if (method == "crash") throw std::runtime_error("exploded");
    if (method == "weird") throw 5;
    return json{{"ok", method}};
  });
  // "\r\n" endings read like "\n"; a null id is a request and is copied back.
  s.send("{\"id\":null,\"method\":\"a\",\"params\":[1]}\r\n");
  EXPECT_EQ(s.next_line(), R"({"id":null,"jsonrpc":"2.0","result":{"ok":"a"}})");
  s.send_line(R"({"id":3,"method":"fail"})");
  EXPECT_EQ(s.next_line(),
            R"({"error":{"code":-32602,"data":{"s":1},"message":"no such session"},"id":3,"jsonrpc":"2.0"})");
  s.send_line(R"({"id":"c","method":"crash"})");
  EXPECT_EQ(s.next_line(),
            R"({"error":{"code":-32603,"message":"exploded"},"id":"c","jsonrpc":"2.0"})");
  s.send_line(R"({"id":"w","method":"weird"})");
  EXPECT_EQ(s.next_line(),
            R"({"error":{"code":-32603,"message":"handler panicked"},"id":"w","jsonrpc":"2.0"})");
  // Notifications get no reply, whatever the handler does.
  s.send_line(R"({"method":"fail"})");
  s.send_line(R"({"method":"crash"})");
  s.send_line(R"({"method":"ok"})");
  EXPECT_TRUE(s.silent_for(50ms));
  // The five notes come from four messages. The requests "crash" and "weird" give one each, the
  // notification "fail" one, and the notification "crash" two: the panic and then the error. The
  // request "fail" gives none, because its reply already carries the error.
  EXPECT_EQ(s.await_diagnostics(5), (std::vector<std::string>{
                                        "[jsonrpc] unhandled panic in crash: exploded",
                                        "[jsonrpc] unhandled panic in weird: handler panicked",
                                        "[jsonrpc] error in notification fail: no such session",
                                        "[jsonrpc] unhandled panic in crash: exploded",
                                        "[jsonrpc] error in notification crash: exploded",
                                    }));
  std::lock_guard lock(mutex);
  // The calls appear in the order sent, as the one worker takes them from the queue in turn.
  EXPECT_EQ(seen, (std::vector<std::string>{"a?[1]", "fail?-", "crash?-", "weird?-", "fail!-",
                                            "crash!-", "ok!-"}));
}

TEST(RpcPeer, ADiagnosticStaysOneLineWhateverTheMethodName) {
  Scripted s;
  s.start([](const std::string&, std::optional<json>, bool) -> json {
    throw_rpc_error(kInvalidParams, "bad");
  });
  // In this raw string \n is a JSON escape, so the parsed method name holds a real newline. The
  // diagnostic must show it as a backslash and an "n"; a newline written out would start a second
  // line that looks like a genuine note.
  s.send_line(R"({"method":"x\n[jsonrpc] forged"})");
  EXPECT_EQ(s.await_diagnostics(1),
            std::vector<std::string>{"[jsonrpc] error in notification x\\n[jsonrpc] forged: bad"});
}

TEST(RpcPeer, AMessageWithMethodAndAWaitingIdIsARequestNotAReply) {
  Scripted s;
  s.start([](const std::string& method, std::optional<json>, bool) { return json(method); });
  auto f = std::async(std::launch::async, [&] { return call(s.peer(), "m", {}, 200ms); });
  s.next_line();
  // Each side numbers its own requests, so the other side may use "h1" while our "h1" is waiting.
  // The presence of "method" decides, not the id.
  s.send_line(R"({"id":"h1","method":"other"})");
  EXPECT_EQ(s.next_line(), R"({"id":"h1","jsonrpc":"2.0","result":"other"})");
  // Ending in a time-out proves that the message was not also taken as the reply.
  EXPECT_EQ(await(f, "m").error->message, "timed out waiting for reply to m");
}

TEST(RpcPeer, RejectClientMethodRefusesRequestsAndIgnoresNotifications) {
  Scripted s;
  s.start();
  s.send_line(R"({"id":1,"method":"roots/list"})");
  EXPECT_EQ(s.next_line(),
            R"({"error":{"code":-32601,"message":"roots/list is not supported by this client"},"id":1,"jsonrpc":"2.0"})");
  s.send_line(R"({"method":"notifications/progress"})");
  // The notification is refused without a word: no reply is written and no diagnostic is reported.
  EXPECT_TRUE(s.silent_for(50ms));
  EXPECT_TRUE(s.diagnostics().empty());
}

TEST(RpcPeer, InlineMethodsRunWhileTheWorkerIsBusy) {
  Scripted s;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Set before start, as the reader consults it for incoming messages as soon as it runs.
  s.endpoint().inline_predicate = [](std::string_view m) { return m == "session/cancel"; };
  s.start([&](const std::string& method, std::optional<json>, bool) -> json {
    // Occupies the worker until the test releases it. The wait is bounded, so a failing test still
    // gets its threads back.
    if (method == "session/prompt") released.wait_for(kDeadline);
    return json(method);
  });
  s.send_line(R"({"id":1,"method":"session/prompt"})");
  s.send_line(R"({"id":2,"method":"session/cancel"})");
  // The inline reply overtakes the prompt that occupies the worker.
  EXPECT_EQ(s.next_line(), R"({"id":2,"jsonrpc":"2.0","result":"session/cancel"})");
  // Released only after the reply to 2 has been read, so the order of the replies is forced and
  // does not depend on timing.
  release.set_value();
  EXPECT_EQ(s.next_line(), R"({"id":1,"jsonrpc":"2.0","result":"session/prompt"})");
}

TEST(RpcPeer, TheQueueObserverSeesQueuedMessagesInReadingOrder) {
  Scripted s;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Called from the reader's thread and from the worker's, so the list needs a lock.
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  s.endpoint().inline_predicate = [](std::string_view m) { return m == "session/cancel"; };
  // Called for messages that go into the worker's queue. Message 2 matches the inline predicate
  // and skips the queue, so it must leave no "queued 2".
  s.endpoint().on_queued = [&](const json& message) {
    note("queued " + message["id"].dump());
  };
  s.start([&](const std::string& method, std::optional<json>, bool) -> json {
    if (method == "session/cancel") note("cancel");
    return json(method);
  });
  s.send_line(R"({"id":1,"method":"session/prompt","params":{"sessionId":"s1"}})");
  s.send_line(R"({"id":2,"method":"session/cancel"})");
  s.send_line(R"({"id":3,"method":"session/prompt"})");
  // Three replies mean that all three messages have been handled and the list is complete. Their
  // contents are not checked, since the inline reply may overtake the first.
  for (int i = 0; i < 3; ++i) s.next_line();
  std::lock_guard lock(mutex);
  // "cancel" sits between the two because the reader runs the inline handler itself, before it
  // goes on to message 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"queued 1", "cancel", "queued 3"}));
}

TEST(RpcPeer, AHandlerOnTheWorkerCanWaitForItsOwnRequests) {
  Scripted s;
  // The handler gets a copy of the peer. The copy works on the same connection: the request it
  // sends is written to this far end and receives the reply sent from it.
  RpcPeer peer = s.peer();
  s.start([peer](const std::string&, std::optional<json>, bool) -> json {
    // Blocks the worker until the reply arrives. Replies therefore have to be delivered by the
    // reader; if they went through the worker's queue, this wait could only end in its time-out.
    return rpc_request(peer, "fs/read_text_file", json{{"path", "a"}}, 5000ms);
  });
  s.send_line(R"({"id":"p","method":"session/prompt"})");
  json nested = s.next_message();
  EXPECT_EQ(nested["method"], "fs/read_text_file");
  s.send_line(json{{"id", nested["id"]}, {"result", "contents"}}.dump());
  EXPECT_EQ(s.next_line(), R"({"id":"p","jsonrpc":"2.0","result":"contents"})");
}

TEST(RpcPeer, CloseStopsWritingAndFailsRequestsAtOnce) {
  Scripted s;
  s.start();
  auto waiting = std::async(std::launch::async, [&] { return call(s.peer(), "waiting"); });
  // Makes sure the request was written, so the close below meets it while it waits for its reply.
  s.next_line();
  close_rpc_peer(s.peer());
  EXPECT_EQ(await(waiting, "waiting").error->message, "peer closed before replying to waiting");
  EXPECT_EQ(call(s.peer(), "after").error->message, "peer closed before replying to after");
  rpc_notify(s.peer(), "n", std::nullopt);
  // Neither the request made after the close nor the notification may reach the other side.
  EXPECT_TRUE(s.silent_for(50ms));
}

TEST(RpcPeer, AWriteToAGoneReaderClosesThePeerInsteadOfKillingTheProcess) {
  // Pipes are used in place of Scripted, because the far end of the output has to be gone while
  // the input stays open. A socket pair has one far end for both directions.
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Kept open for the whole test so that the reader never sees an end of input. The close can then
  // only come from the failed write.
  UniqueFd in_write(in[1]);
  ::close(out[0]);  // nobody will ever read what the peer writes
  RpcEndpoint endpoint = new_rpc_peer(std::make_unique<FdLineReader>(UniqueFd(in[0])),
                                      std::make_unique<FdSink>(UniqueFd(out[1])),
                                      [](std::string_view) {});
  std::atomic<int> unheard{0};
  endpoint.on_unheard = [&unheard] { ++unheard; };
  start_rpc_peer(endpoint, reject_client_method, "acp");
  // Writing to a pipe that has no reader raises SIGPIPE, which by default ends the process. Here
  // it must turn into a failed write that closes the peer, long before the 5000ms are up.
  Result r = call(endpoint.peer, "m", std::nullopt, 5000ms);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "peer closed before replying to m");
  EXPECT_TRUE(endpoint.peer.closed());
  // The owner has already been told when the request returns, so no wait is needed before this
  // check.
  EXPECT_EQ(unheard.load(), 1);
  rpc_notify(endpoint.peer, "n", std::nullopt);
  EXPECT_EQ(unheard.load(), 1) << "told once";
  EXPECT_TRUE(rpc_write_failure(endpoint.peer));
  // The other side keeps its end of the input open: the reader stops all
  // the same, and both threads are waited for.
  join_rpc_peer(endpoint);
  // Joining also empties the list of threads, which is how a test can tell that both have ended.
  EXPECT_TRUE(endpoint.threads.empty());
}

// Nothing written after the end of the input reaches the other side: the
// owner is told so once, before the peer shows closed and the requests
// waiting for replies fail, so that whoever learns of the end from them
// finds the owner's work already stopped; and what was to be written is
// known to be lost.
TEST(RpcPeer, TheEndOfInputTellsTheOwnerOnceBeforeTheWaitingRequestsFail) {
  Scripted s;
  std::atomic<int> told{0};
  // Starts as true, and answered_when_told does too, so the checks for false below pass only if
  // the hook really ran and stored what it saw.
  std::atomic<bool> closed_when_told{true};
  std::atomic<bool> answered{false};
  std::atomic<bool> answered_when_told{true};
  s.endpoint().on_unheard = [&] {
    ++told;
    closed_when_told = s.peer().closed();
    answered_when_told = answered.load();
  };
  s.start();
  auto waiting = std::async(std::launch::async, [&] {
    Result r = call(s.peer(), "waiting");
    // Set as soon as the call returns, so the hook would find it true if the request had failed
    // before the owner was told.
    answered = true;
    return r;
  });
  s.next_line();
  // The request went out whole, so nothing has been lost so far.
  EXPECT_FALSE(rpc_left_unsent(s.peer()));
  s.end_input();
  ASSERT_TRUE(await(waiting, "waiting").error);
  join_rpc_peer(s.endpoint());
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(closed_when_told.load());
  EXPECT_FALSE(answered_when_told.load());
  EXPECT_FALSE(rpc_left_unsent(s.peer())) << "nothing was to be written yet";
  // The first message to be written after the end. It is dropped, which changes rpc_left_unsent to
  // true, but the owner is not told a second time.
  rpc_notify(s.peer(), "n", std::nullopt);
  EXPECT_TRUE(rpc_left_unsent(s.peer()));
  EXPECT_EQ(told.load(), 1);
}

// The owner's own close is not news to it; the reader stops at once, even
// though the other side keeps its end of the input open.
TEST(RpcPeer, ACloseStopsTheReaderAtOnceWithoutTellingTheOwner) {
  Scripted s;
  std::atomic<int> told{0};
  s.endpoint().on_unheard = [&] { ++told; };
  s.start();
  // Nothing is shut down on the far side until the Scripted is destroyed, so only the close itself
  // can stop the reader and let the join return.
  close_rpc_peer(s.peer());
  join_rpc_peer(s.endpoint());
  EXPECT_TRUE(s.endpoint().threads.empty());
  EXPECT_EQ(told.load(), 0);
}

TEST(RpcPeer, StartingTwiceIsRefused) {
  Scripted s;
  s.start();
  try {
    // The refused start must leave the first one intact, as the destructor still has to join its
    // threads.
    s.start();
    FAIL() << "a second start must be refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "start called twice");
  }
}

std::string thread_name(pthread_t t) {
  // Zeroed, so the name reads as empty if the lookup fails. The size is well above the 16 bytes
  // that pthread_getname_np asks for on Linux.
  char name[64] = {};
  pthread_getname_np(t, name, sizeof name);
  return name;
}

TEST(RpcPeer, ThreadsCarryTheirNamesCutToWhatLinuxKeeps) {
  Scripted s;
  s.start();
  // The reader is at index 0 and the worker at index 1; at() throws if a thread is absent, which
  // fails the test.
  EXPECT_EQ(thread_name(s.endpoint().threads.at(0).native_handle()), "acp-reader");
  EXPECT_EQ(thread_name(s.endpoint().threads.at(1).native_handle()), "acp-worker");
  std::string seen;
  std::thread t([&] {
    // Renames the thread that calls it, so it runs on a thread of its own and leaves the test's
    // main thread as it was.
    set_thread_name("mcp-stderr-a-rather-long-server-name");
    seen = thread_name(pthread_self());
  });
  t.join();
  // Linux keeps 16 bytes for a thread name including the final zero, so 15 characters remain.
  EXPECT_EQ(seen, "mcp-stderr-a-ra");
}

TEST(RpcError, DebugFormAndErrorObject) {
  RpcError with(-32602, "bad \"x\"", json{{"k", 1}});
  // The message is quoted with its inner quotes escaped, and data is shown as compact JSON inside
  // Some(...), or as None when there is none.
  EXPECT_EQ(with.debug(), R"(RpcError { code: -32602, message: "bad \"x\"", data: Some({"k":1}) })");
  EXPECT_EQ(rpc_error_object(with), (json{{"code", -32602}, {"message", "bad \"x\""}, {"data", {{"k", 1}}}}));
  RpcError without(-32603, "m");
  EXPECT_EQ(without.debug(), R"(RpcError { code: -32603, message: "m", data: None })");
  // Missing data leaves the member out and is not written as null, in line with the reply rules
  // above, where a null that is present counts as data.
  EXPECT_FALSE(rpc_error_object(without).contains("data"));
}

}  // namespace
}  // namespace vireton::rpc
