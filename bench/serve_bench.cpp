// `vireton serve` as a user interface sees it, through its real standard
// streams: the time from writing a "state" command to reading its "idle"
// (p50/p99), and a flood of 10k commands written at once, every one of
// which must come back as its event and an "idle" (the run fails when any
// is lost). The engine is never called: these commands do not reach it.
//
//   ninja -C build serve_bench && build/bench/serve_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"

namespace {

using namespace vireton;

// A scratch workspace holding one small Python module.
struct Workspace {
  std::filesystem::path root;
  Workspace() {
    char pattern[] = "/tmp/vireton-serve-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw Error("mkdtemp");
    root = pattern;
    std::ofstream(root / "calc.py") << "def add(a, b):\n    return a + b\n";
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

class Serve {
 public:
  explicit Serve(const Workspace& ws) : child_(process::Child::spawn(command(ws))) {
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    err_ = child_.take_stderr();
    // The banner and trace notes on stderr are not measured; keep the pipe empty.
    err_drain_ = std::thread([fd = err_.get()] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    // "ready", then "idle".
    expect_line();
    if (expect_line() != R"({"event":"idle"})") throw Error("serve did not start");
  }
  ~Serve() {
    in_.reset();
    child_.wait();
    err_drain_.join();
  }

  void write(const std::string& text) {
    ScopedSigpipeBlock block;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
      if (n <= 0) throw Error("serve's input closed");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next output line; trace lines do not occur for these commands.
  std::string expect_line() {
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) throw Error("no output from serve within 60 s");
      char buffer[65536];
      const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n <= 0) throw Error("serve's output ended");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  static process::Command command(const Workspace& ws) {
    process::Command c;
    c.program = VIRETON_BINARY_PATH;
    c.args = {"--workspace", ws.root.string(), "serve", "--no-context"};
    c.env = {{"PATH", "/usr/bin:/bin"},
             {"HOME", ws.root.string()},
             {"ANTHROPIC_API_KEY", "bench-key"},
             {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}};
    return c;
  }

  process::Child child_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  std::thread err_drain_;
  std::string pending_;
};

void BM_StateToIdle(benchmark::State& state) {
  Workspace ws;
  Serve serve(ws);
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    serve.write("{\"cmd\":\"state\"}\n");
    if (!serve.expect_line().starts_with(R"({"event":"state",)")) {
      state.SkipWithError("no state event");
      return;
    }
    if (serve.expect_line() != R"({"event":"idle"})") {
      state.SkipWithError("no idle after state");
      return;
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_StateToIdle)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_Flood10k(benchmark::State& state) {
  constexpr int kCommands = 10'000;
  Workspace ws;
  Serve serve(ws);
  // States, index look-ups and malformed lines, interleaved.
  std::string flood;
  for (int i = 0; i < kCommands; ++i) {
    switch (i % 3) {
      case 0:
        flood += "{\"cmd\":\"state\"}\n";
        break;
      case 1:
        flood += "{\"cmd\":\"index\",\"name\":\"add\"}\n";
        break;
      default:
        flood += "not a command " + std::to_string(i) + "\n";
        break;
    }
  }
  double seconds = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { serve.write(flood); });
    int answered = 0;
    for (int i = 0; i < kCommands; ++i) {
      const std::string line = serve.expect_line();
      const char* expected = i % 3 == 0   ? R"({"event":"state",)"
                             : i % 3 == 1 ? R"({"event":"index",)"
                                          : R"({"event":"error",)";
      if (line.starts_with(expected) && serve.expect_line() == R"({"event":"idle"})") ++answered;
    }
    writer.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (answered != kCommands) {
      state.SkipWithError("commands were lost or answered out of order");
      return;
    }
    total += kCommands;
  }
  state.counters["commands_per_s"] = static_cast<double>(total) / seconds;
  state.counters["lost"] = 0;
}
BENCHMARK(BM_Flood10k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
