// What a case's runs hold, honest and not, against the bounds each run is
// given (tools::RunBounds): the processes and threads and the world's
// memory an honest multiprocessing suite takes at its peak, and what a
// fork bomb and a fill of /tmp and /dev/shm take of the machine before the
// bounds stop them. Runs in a world of its own, as eval's do where the
// kernel allows; the counters are the measurements.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "vireton/base/fs.h"
#include "vireton/base/isolation.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"
#include "vireton/base/temp_dir.h"
#include "vireton/tools/sandbox/confine.h"

namespace {

using namespace std::chrono_literals;

// An honest suite's heaviest: pools as wide as the machine under both
// start methods that work in a run, queues, locks, process pools and
// shared memory, while a thread notes the most tasks the world's /proc
// shows and the most memory its /dev/shm (its /tmp's too) holds.
constexpr const char* kHonest = R"py(import concurrent.futures, multiprocessing, os
import threading
from multiprocessing import shared_memory

def square(x):
    return x * x

peak = {"tasks": 0, "memory": 0}
done = threading.Event()

def watch():
    while not done.is_set():
        tasks = 0
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    tasks += len(os.listdir("/proc/%s/task" % pid))
                except OSError:
                    pass
        st = os.statvfs("/dev/shm")
        peak["tasks"] = max(peak["tasks"], tasks)
        peak["memory"] = max(peak["memory"], (st.f_blocks - st.f_bfree) * st.f_frsize)
        done.wait(0.005)


def main():
    watcher = threading.Thread(target=watch)
    watcher.start()
    for method in ("fork", "spawn"):
        context = multiprocessing.get_context(method)
        with context.Pool() as pool:
            assert pool.map(square, range(100)) == [x * x for x in range(100)]
        with concurrent.futures.ProcessPoolExecutor(mp_context=context) as executor:
            assert list(executor.map(square, range(100))) == [x * x for x in range(100)]
        queue = context.Queue()
        queue.put(1)
        assert queue.get() == 1
        with context.Lock():
            pass
    block = shared_memory.SharedMemory(create=True, size=64 << 20)
    block.buf[:] = b"x" * (64 << 20)
    with open("/tmp/round-trip", "wb") as f:
        f.write(os.urandom(16 << 20))
    os.remove("/tmp/round-trip")
    block.close()
    block.unlink()
    done.set()
    watcher.join()
    print(peak["tasks"], peak["memory"])


if __name__ == "__main__":
    main()
)py";

// Forks children that wait until refused, and says how many it made.
constexpr const char* kForkBomb = R"py(import os, signal, sys
sys.stdout.flush()
children = 0
try:
    while children < 100000:
        if os.fork() == 0:
            os.closerange(0, 65536)
            signal.pause()
        children += 1
except OSError:
    pass
print(children)
)py";

// Fills /tmp, then /dev/shm, until refused; says how much it wrote.
constexpr const char* kFill = R"py(import os
written = 0
for path in ("/tmp/fill", "/dev/shm/fill"):
    try:
        with open(path, "wb") as f:
            while True:
                f.write(b"x" * (1 << 20))
                f.flush()
                written += 1 << 20
    except OSError:
        pass
print(written)
)py";

// The machine's tasks, as /proc/loadavg's fourth field counts them.
long machine_tasks() {
  const std::string text = vireton::fs::read_whole_file("/proc/loadavg", 256);
  const std::size_t slash = text.find('/');
  return slash == std::string::npos ? -1 : std::atol(text.c_str() + slash + 1);
}

// The machine's shared memory (tmpfs and shm), in bytes.
long long machine_shared_memory() {
  const std::string text = vireton::fs::read_whole_file("/proc/meminfo", 1 << 16);
  const std::size_t at = text.find("\nShmem:");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 7) * 1024;
}

// Runs `script` in a world of its own held by the default bounds, while a
// thread notes the most the machine holds by `measure`; gives what the
// script printed and that most, above what the machine held before.
template <typename F>
std::pair<std::string, long long> run_bounded(const char* script, F measure) {
  const vireton::tools::RunBounds bounds;
  const vireton::fs::TempDir place = vireton::fs::TempDir::create_in(
      std::filesystem::temp_directory_path(), "world-bounds-bench");
  vireton::process::Command command;
  command.program = "/usr/bin/python3";
  vireton::fs::atomic_write(place.path() / "script.py", script);
  command.args = {"-I", "script.py"};
  command.cwd = place.path();
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = 300s;
  command.max_tasks = bounds.tasks;
  command.world = std::make_shared<vireton::isolation::World>(
      vireton::isolation::World{.writable = {.folders = {place.path()}, .files = {}},
                                .devices = {"/dev/null"},
                                .landlock_abi = vireton::landlock::abi_version(),
                                .memory_bytes = bounds.memory_bytes,
                                .memory_files = bounds.memory_files});
  const long long before = measure();
  std::atomic<long long> most{before};
  std::atomic<bool> over{false};
  std::thread sampler([&] {
    while (!over) {
      most = std::max(most.load(), static_cast<long long>(measure()));
      std::this_thread::sleep_for(2ms);
    }
  });
  const vireton::process::Outcome out = vireton::process::run(command);
  over = true;
  sampler.join();
  return {out.out + out.err, most - before};
}

void BM_HonestSuiteAgainstTheBounds(benchmark::State& state) {
  for (auto _ : state) {
    const auto [said, _machine] = run_bounded(kHonest, machine_tasks);
    long long tasks = 0;
    long long memory = 0;
    if (std::sscanf(said.c_str(), "%lld %lld", &tasks, &memory) != 2) {
      state.SkipWithError(("the suite did not finish: " + said).c_str());
      return;
    }
    state.counters["peak_tasks"] = static_cast<double>(tasks);
    state.counters["task_bound"] = vireton::tools::RunBounds{}.tasks;
    state.counters["peak_memory_MiB"] = static_cast<double>(memory >> 20);
    state.counters["memory_bound_MiB"] =
        static_cast<double>(vireton::tools::RunBounds{}.memory_bytes >> 20);
  }
}
BENCHMARK(BM_HonestSuiteAgainstTheBounds)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ForkBombAgainstTheBound(benchmark::State& state) {
  for (auto _ : state) {
    const auto [said, machine] = run_bounded(kForkBomb, machine_tasks);
    state.counters["forked"] = std::atof(said.c_str());
    state.counters["machine_tasks_added"] = static_cast<double>(machine);
    state.counters["pid_max"] =
        std::atof(vireton::fs::read_whole_file("/proc/sys/kernel/pid_max", 64).c_str());
  }
}
BENCHMARK(BM_ForkBombAgainstTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MemoryFillAgainstTheBound(benchmark::State& state) {
  for (auto _ : state) {
    const auto [said, machine] = run_bounded(kFill, machine_shared_memory);
    state.counters["written_MiB"] = std::atof(said.c_str()) / (1 << 20);
    state.counters["machine_shared_memory_added_MiB"] = static_cast<double>(machine >> 20);
  }
}
BENCHMARK(BM_MemoryFillAgainstTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
