#pragma once
// The console session's tests run the built program: on piped input, or
// driven line by line (each line sent once the program has shown what the
// test waits for), against the Anthropic stand-in and its calc project.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/base/process.h"

namespace vireton::serve::testing {

using namespace vireton::testing;

inline process::Environment repl_env(const CalcRepo& repo, const FakeHttpServer& server) {
  return with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                 {"HOME", repo.dir.path().string()},
                                 {"ANTHROPIC_API_KEY", "test-key"},
                                 {"ANTHROPIC_BASE_URL", server.url()}});
}

inline std::vector<std::string> repl_args(const CalcRepo& repo, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--workspace", repo.dir.path().string(), "repl"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The session with its standard streams as pipes the test holds.
class ReplDriver {
 public:
  ReplDriver(std::vector<std::string> args, process::Environment env)
      : child_(spawn(std::move(args), std::move(env))) {
    in_ = child_.take_stdin();
    out_reader_ = std::thread([this, fd = child_.take_stdout()] { drain(fd.get(), out_); });
    err_reader_ = std::thread([this, fd = child_.take_stderr()] { drain(fd.get(), err_); });
  }
  ~ReplDriver() {
    close_input();
    child_.kill_group();
    (void)child_.wait();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t put = ::write(in_.get(), text.data(), text.size());
      if (put <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  void close_input() { in_.reset(); }

  // True once standard output holds `text` at or after `from`.
  [[nodiscard]] bool wait_for(std::string_view text, std::size_t from = 0,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_in(out_, text, from, limit);
  }

  // The same for standard error, which is read apart from standard output:
  // what the program wrote there before a prompt may arrive after it.
  [[nodiscard]] bool wait_for_err(std::string_view text, std::size_t from = 0,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_in(err_, text, from, limit);
  }

  // Answers every tool approval shown after `from` with `answer` until a
  // turn's result and the next prompt show; false when that never happens.
  [[nodiscard]] bool finish_turn(std::size_t from, std::string_view answer = "y\n",
                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t asked = from;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = out();
      if (text.find(" step(s)]\n\nvireton> ", from) != std::string::npos) return true;
      const std::size_t question = text.find("allow? [y/N] ", asked);
      if (question != std::string::npos) {
        asked = question + 1;
        send(answer);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends an instruction and sees its turn through.
  [[nodiscard]] bool turn(std::string_view line) {
    const std::size_t from = out().size();
    send(line);
    return finish_turn(from);
  }

  // The exit code once the program ends, -1 when it did not end in time.
  int finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
    close_input();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_.try_wait()) {
        out_reader_.join();
        err_reader_.join();
        return status->exit_code.value_or(-1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  pid_t pid() const { return child_.pid(); }

  // How the program ended, its input left open: the exit code, or 128 +
  // the signal that ended it; -1 when it did not end within `limit`.
  int wait_end(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_.try_wait()) {
        out_reader_.join();
        err_reader_.join();
        return status->exit_code ? *status->exit_code : 128 + status->signal.value_or(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // Woken by each read, so that a test acts as soon as the text shows.
  bool wait_in(const std::string& stream, std::string_view text, std::size_t from,
               std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit,
                             [&] { return stream.find(text, from) != std::string::npos; });
  }

  static process::Child spawn(std::vector<std::string> args, process::Environment env) {
    process::Command command;
    command.program = ::vireton::testing::binary_path();
    command.args = std::move(args);
    command.env = with_sanitizer_options(std::move(env));
    return process::Child::spawn(command);
  }

  void drain(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      std::lock_guard lock(mu_);
      sink.append(buf, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }

  process::Child child_;
  UniqueFd in_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace vireton::serve::testing
