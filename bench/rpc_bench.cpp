// Request/reply round trips between two peers joined by a pair of pipes:
// the far peer's worker echoes each request's params. Reports round trips
// per second and the p50/p99 latency of single requests, with 1 and 8
// threads sending at once on one peer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vireton/rpc/peer.h"

namespace {

using namespace vireton;
using namespace vireton::rpc;
using nlohmann::json;

struct Pair {
  RpcEndpoint near;
  RpcEndpoint far;
};

Pair make_pair() {
  int to_far[2];
  int to_near[2];
  if (::pipe2(to_far, O_CLOEXEC) != 0 || ::pipe2(to_near, O_CLOEXEC) != 0) throw Error("pipe");
  Pair p{new_rpc_peer(std::make_unique<FdLineReader>(UniqueFd(to_near[0])),
                      std::make_unique<FdSink>(UniqueFd(to_far[1]))),
         new_rpc_peer(std::make_unique<FdLineReader>(UniqueFd(to_far[0])),
                      std::make_unique<FdSink>(UniqueFd(to_near[1])))};
  start_rpc_peer(p.near, reject_client_method, "near");
  start_rpc_peer(
      p.far,
      [](const std::string&, std::optional<json> params, bool) {
        return params ? std::move(*params) : json(nullptr);
      },
      "far");
  return p;
}

void BM_RoundTrips(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 2000;
  Pair p = make_pair();
  std::vector<double> latencies;
  std::size_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(threads);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        per[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
          auto a = std::chrono::steady_clock::now();
          json r = rpc_request(p.near.peer, "echo", json{{"i", i}},
                               std::chrono::milliseconds(10000));
          benchmark::DoNotOptimize(r);
          per[t].push_back(std::chrono::duration<double, std::micro>(
                               std::chrono::steady_clock::now() - a)
                               .count());
        }
      });
    }
    for (auto& s : senders) s.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
    total += static_cast<std::size_t>(threads) * kPerThread;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
  };
  state.counters["round_trips_per_s"] = static_cast<double>(total) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  // A line read after the close ends the near reader; dropping the near
  // peer then closes its output, which ends the far reader.
  close_rpc_peer(p.near.peer);
  rpc_notify(p.far.peer, "bye", std::nullopt);
  join_rpc_peer(p.near);
  { RpcEndpoint gone = std::move(p.near); }
  join_rpc_peer(p.far);
}
BENCHMARK(BM_RoundTrips)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
