/*
 * Checks what the language-server client writes and how it shuts down. The first tests give it a
 * sink that appends to a string, so the framed bytes can be compared exactly and a write can be
 * made to fail. The later ones attach real processes: one that ignores the exit message, and
 * clangd, if installed, which judges the framing itself. In the clangd test the order is
 * initialize, shutdown, then the client's exit, and a thread keeps reading the server's error
 * output meanwhile.
 */
#include "vireton/rpc/lsp.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vireton::rpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An upper limit for waits that should end far sooner, so a generous value costs nothing when the
// tests pass.
constexpr auto kLspDeadline = 10s;

// Keeps what was written; can be told to fail.
class RecordingSink : public ByteSink {
 public:
  // The string is held by reference and must outlive the client that owns this sink; the tests
  // declare it first.
  explicit RecordingSink(std::string& out, bool fail = false) : out_(out), fail_(fail) {}
  void write(std::string_view bytes) override {
    if (fail_) throw Error("broken pipe");
    out_.append(bytes);
  }
  void flush() override {}

 private:
  std::string& out_;
  bool fail_;
};

TEST(LspFraming, ExitNotificationIsFramedByteForByte) {
  std::string out;
  {
    // The inner scope makes the destructor run before the output is compared, so a second exit
    // message would show up.
    LspClient client(std::make_unique<RecordingSink>(out));
    lsp_client_shutdown(client);
    EXPECT_FALSE(client.alive());
  }
  // The destructor does not repeat the clean-up of an explicit shutdown.
  EXPECT_EQ(out, "Content-Length: 47\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"exit\",\"params\":null}");
}

TEST(LspFraming, LengthCountsBytesNotCharacters) {
  std::string out;
  LspClient client(std::make_unique<RecordingSink>(out));
  lsp_write_message(client, "window/logMessage", json{{"message", "h\u00e9\u20ac"}});
  // nlohmann::json sorts object keys, which gives this order. The accented letter takes two bytes
  // in UTF-8 and the euro sign three, hence three bytes more than characters. They stand in an
  // ordinary literal because a raw one would keep the escapes as typed.
  const std::string body =
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"h)"
      "\u00e9\u20ac\"}}";
  // 73 characters, 76 bytes.
  EXPECT_EQ(out, "Content-Length: 76\r\n\r\n" + body);
  EXPECT_TRUE(client.alive());
}

TEST(LspFraming, AFailedWriteClearsTheAliveFlagWithoutThrowing) {
  std::string out;
  LspClient client(std::make_unique<RecordingSink>(out, /*fail=*/true));
  // The sink throws inside this call; if the exception got out, the test would fail here.
  lsp_write_message(client, "initialized", json::object());
  EXPECT_FALSE(client.alive());
}

TEST(LspFraming, ShutdownFailsEveryWaitingRequest) {
  std::string out;
  auto client = std::make_unique<LspClient>(std::make_unique<RecordingSink>(out));
  auto first = client->expect_reply("1");
  auto second = client->expect_reply("2");
  // One request has a thread waiting on it and the other has none; shutdown must settle both.
  auto waiter = std::async(std::launch::async, [&] { return first->wait_for(kLspDeadline); });
  client.reset();  // discarding the client runs the shutdown
  auto got = waiter.get();
  ASSERT_TRUE(got) << "the waiter was not woken by the shutdown";
  EXPECT_EQ(std::get<std::string>(*got), "client stopped");
  // A wait of zero passes only if the answer was already stored when the destructor returned.
  EXPECT_EQ(std::get<std::string>(*second->wait_for(0ms)), "client stopped");
  EXPECT_NE(out.find("\"method\":\"exit\""), std::string::npos);
}

TEST(LspFraming, ShutdownEndsAnOwnedServerThatIgnoresExit) {
  process::Command command;
  // sleep does not read its input, so neither the exit message nor a closed pipe ends it. Its 60
  // seconds exceed the deadline, so merely waiting for it would fail the test.
  command.program = "/bin/sleep";
  command.args = {"60"};
  process::Child child = process::Child::spawn(command);
  // The input end is taken before the child itself is moved into the client.
  UniqueFd to_child = child.take_stdin();
  auto client = std::make_unique<LspClient>(std::make_unique<FdSink>(std::move(to_child)),
                                            std::move(child));
  auto done = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_EQ(done.wait_for(kLspDeadline), std::future_status::ready)
      << "shutdown did not end the server";
}

// --- A real language server -------------------------------------------------

std::optional<std::string> find_clangd() {
  for (const char* p : {"/usr/bin/clangd", "/usr/local/bin/clangd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Reads framed messages from the server until the reply with `id`.
class FramedReader {
 public:
  explicit FramedReader(int fd) : fd_(fd) {}
  std::optional<json> reply_to(int id) {
    // One deadline covers the whole search; unrelated messages in between do not extend it.
    auto until = std::chrono::steady_clock::now() + kLspDeadline;
    for (;;) {
      // One read can bring several messages, so the buffer is emptied before polling. Polling
      // first could wait for bytes that have already arrived.
      if (auto body = take_message()) {
        json message = json::parse(*body);
        // A request from the server may carry the same id, but it also has a "method", which a
        // reply does not.
        if (message.contains("id") && message["id"] == id && !message.contains("method")) {
          return message;
        }
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is tested first because a negative time-out makes poll wait without
      // limit.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[8192];
      ssize_t n = read_retry(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<std::string> take_message() {
    auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    auto at = buffer_.find("Content-Length: ");
    if (at == std::string::npos || at > end) throw Error("reply without a length");
    // For "Content-Length: 47" the digits start at 16 and the header ends at 18, so two characters
    // are parsed. The body starts at 22, after the blank line, and the message needs 69 bytes in
    // all.
    std::size_t length = std::stoul(buffer_.substr(at + 16, end - at - 16));
    // An incomplete body leaves the buffer untouched, so the next call can parse the header again
    // with more bytes.
    if (buffer_.size() < end + 4 + length) return std::nullopt;
    std::string body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return body;
  }
  int fd_;
  std::string buffer_;
};

TEST(LspFraming, ARealLanguageServerAcceptsOurFramingAndExits) {
  auto clangd = find_clangd();
  if (!clangd) GTEST_SKIP() << "clangd is not installed (scripts/setup installs it)";
  process::Command command;
  command.program = *clangd;
  command.args = {"--log=error"};
  command.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  process::Child child = process::Child::spawn(command);
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  std::string errors;
  // Unread error output could fill its pipe and block the server. The text is also shown if the
  // last check fails.
  std::thread drain([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read_retry(err.get(), chunk, sizeof chunk)) > 0) errors.append(chunk, size_t(n));
  });
  // Whatever fails below, the server goes and the relay ends.
  struct Cleanup {
    process::Child& child;
    std::thread& drain;
    ~Cleanup() {
      // The kill comes before the join: the thread's read ends once the server's side of the pipe
      // is closed. A std::thread still joinable at destruction would terminate the program, so
      // early returns from ASSERT need this too.
      child.kill_group();
      if (drain.joinable()) drain.join();
    }
  } cleanup{child, drain};
  UniqueFd in = child.take_stdin();
  // The test's own requests share the server's input with the client.
  auto client = std::make_unique<LspClient>(std::make_unique<FdSink>(UniqueFd(::dup(in.get()))));
  FramedReader reader(out.get());

  write_all(in.get(), lsp_frame(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                     {"params", {{"processId", nullptr},
                                                 {"rootUri", nullptr},
                                                 {"capabilities", json::object()}}}}));
  auto init = reader.reply_to(1);
  ASSERT_TRUE(init) << "no initialize reply";
  EXPECT_TRUE((*init)["result"].contains("capabilities")) << init->dump();
  // The client's shutdown sends just the exit notification, so the test makes the "shutdown"
  // request that the protocol wants first; without it a server exits with status 1.
  write_all(in.get(), lsp_frame(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "shutdown"}}));
  auto shut = reader.reply_to(2);
  ASSERT_TRUE(shut) << "no shutdown reply";

  // Our "exit" after "shutdown": a server that accepts it ends with status 0.
  lsp_client_shutdown(*client);
  in.reset();
  client.reset();
  std::optional<process::ExitStatus> status;
  for (auto until = std::chrono::steady_clock::now() + kLspDeadline;
       !status && std::chrono::steady_clock::now() < until;) {
    status = child.try_wait();
    if (!status) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(status) << "the server did not act on our exit notification";
  // The join must come before errors is read, since the thread appends to it until the output
  // ends.
  drain.join();
  EXPECT_EQ(status->exit_code, std::optional<int>(0)) << errors;
}

}  // namespace
}  // namespace vireton::rpc
