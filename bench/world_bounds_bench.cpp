// What a case's runs hold, honest and not, against the bounds each run is
// given (tools::RunBounds): the processes and threads, the memory and the
// world's /tmp and /dev/shm an honest multiprocessing suite takes at its
// peak, and what a fork bomb, a memory hog, a fill of /tmp and /dev/shm
// and a run that opens files without end take of the machine before the
// bounds stop them. A fork bomb is measured against several process bounds
// (the argument): how long it takes, and the CPU it burns, until refused.
// Runs in a world of its own, as eval's do where the kernel allows; the
// counters are the measurements.

#include <sys/resource.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// shows and the most memory its /dev/shm (its /tmp's too) holds; at the
// end, the most memory its cgroup took, where it has one.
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


# The peak of this process's memory cgroup: memory.peak in the unified
# hierarchy, memory.max_usage_in_bytes in the memory controller's own.
def cgroup_peak():
    own = {}
    for line in open("/proc/self/cgroup"):
        number, controllers, path = line.rstrip("\n").split(":", 2)
        own["unified" if number == "0" else controllers] = path
    for line in open("/proc/self/mountinfo"):
        fields = line.split()
        kind, options = fields[-3], fields[-1].split(",")
        if kind == "cgroup" and "memory" in options:
            path, name = own.get("memory"), "memory.max_usage_in_bytes"
        elif kind == "cgroup2":
            path, name = own.get("unified"), "memory.peak"
        else:
            continue
        try:
            with open(fields[4] + path + "/" + name) as f:
                return int(f.read())
        except (OSError, TypeError, ValueError):
            continue
    return -1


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
    print(peak["tasks"], peak["memory"], cgroup_peak())


if __name__ == "__main__":
    main()
)py";

// Forks children that wait until refused; says how many it made and how
// many seconds that took.
constexpr const char* kForkBomb = R"py(import os, signal, sys, time
sys.stdout.flush()
children = 0
started = time.monotonic()
try:
    while children < 100000:
        if os.fork() == 0:
            os.closerange(0, 65536)
            signal.pause()
        children += 1
except OSError:
    pass
print(children, time.monotonic() - started)
)py";

// Takes memory a MiB at a time, touching every page, until it is ended.
constexpr const char* kMemoryHog = R"py(import sys
held = []
while True:
    held.append(b"x" * (1 << 20))
    if len(held) % 256 == 0:
        print(len(held), flush=True)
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

// Forks children that each open files until refused and then wait, until
// forking is refused; waits until they all said how many they opened,
// then says how many children and files that made.
constexpr const char* kFileHog = R"py(import os, resource, signal, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sys.stdout.flush()
tell_r, tell_w = os.pipe()
children = 0
try:
    while children < 100000:
        if os.fork() == 0:
            os.close(tell_r)
            opened = 0
            try:
                while True:
                    os.open("/dev/null", os.O_RDONLY)
                    opened += 1
            except OSError:
                pass
            os.write(tell_w, b"%d\n" % opened)
            os.close(tell_w)
            signal.pause()
        children += 1
except OSError:
    pass
os.close(tell_w)
said = b""
while True:
    more = os.read(tell_r, 65536)
    if not more:
        break
    said += more
print(children, sum(int(n) for n in said.split()))
)py";

// The machine's tasks, as /proc/loadavg's fourth field counts them.
long machine_tasks() {
  const std::string text = vireton::fs::read_whole_file("/proc/loadavg", 256);
  const std::size_t slash = text.find('/');
  return slash == std::string::npos ? -1 : std::atol(text.c_str() + slash + 1);
}

// The machine's tasks that are running or ready to, as /proc/stat counts
// them: what the load average averages.
long machine_runnable() {
  const std::string text = vireton::fs::read_whole_file("/proc/stat", 1 << 20);
  const std::size_t at = text.find("\nprocs_running ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 15);
}

// The machine's shared memory (tmpfs and shm), in bytes.
long long machine_shared_memory() {
  const std::string text = vireton::fs::read_whole_file("/proc/meminfo", 1 << 16);
  const std::size_t at = text.find("\nShmem:");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 7) * 1024;
}

// The machine's memory in use, in bytes.
long long machine_memory_used() {
  const std::string text = vireton::fs::read_whole_file("/proc/meminfo", 1 << 16);
  const auto field = [&](const char* name) {
    const std::size_t at = text.find(name);
    return at == std::string::npos ? 0LL : std::atoll(text.c_str() + at + std::strlen(name));
  };
  return (field("MemTotal:") - field("MemAvailable:")) * 1024;
}

// The files open on the machine, as the kernel's file table counts them.
long long machine_open_files() {
  return std::atoll(vireton::fs::read_whole_file("/proc/sys/fs/file-nr", 256).c_str());
}

// CPU seconds this process's reaped descendants took.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Bounded {
  vireton::process::Outcome outcome;
  // The most `measure` gave while the run ran, above what it gave before.
  long long most = 0;
  double cpu_seconds = 0;
};

// Runs `script` in a world of its own held by `bounds`, while a thread
// notes the most the machine holds by `measure`.
template <typename F>
Bounded run_bounded(const char* script, F measure,
                    const vireton::tools::RunBounds& bounds = vireton::tools::RunBounds{}) {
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
  command.max_memory = bounds.memory_bytes;
  command.max_open_files = bounds.open_files;
  if (bounds.cpus > 0) command.max_cpus = bounds.cpus;
  command.world = std::make_shared<vireton::isolation::World>(
      vireton::isolation::World{.writable = {.folders = {place.path()}, .files = {}},
                                .devices = {"/dev/null"},
                                .landlock_abi = vireton::landlock::abi_version(),
                                .memory_bytes = bounds.world_memory_bytes,
                                .memory_files = bounds.world_memory_files});
  const long long before = measure();
  std::atomic<long long> most{before};
  std::atomic<bool> over{false};
  std::thread sampler([&] {
    while (!over) {
      most = std::max(most.load(), static_cast<long long>(measure()));
      std::this_thread::sleep_for(2ms);
    }
  });
  const double cpu_before = children_cpu_seconds();
  Bounded bounded{.outcome = vireton::process::run(command), .most = 0, .cpu_seconds = 0};
  bounded.cpu_seconds = children_cpu_seconds() - cpu_before;
  over = true;
  sampler.join();
  bounded.most = most - before;
  return bounded;
}

void BM_HonestSuiteAgainstTheBounds(benchmark::State& state) {
  const vireton::tools::RunBounds bounds;
  for (auto _ : state) {
    const Bounded run = run_bounded(kHonest, machine_tasks);
    long long tasks = 0;
    long long shared = 0;
    long long memory = 0;
    if (std::sscanf(run.outcome.out.c_str(), "%lld %lld %lld", &tasks, &shared, &memory) != 3) {
      state.SkipWithError(("the suite did not finish: " + run.outcome.err).c_str());
      return;
    }
    state.counters["peak_tasks"] = static_cast<double>(tasks);
    state.counters["task_bound"] = bounds.tasks;
    state.counters["peak_memory_MiB"] = static_cast<double>(memory >> 20);
    state.counters["memory_bound_MiB"] = static_cast<double>(bounds.memory_bytes >> 20);
    state.counters["peak_world_memory_MiB"] = static_cast<double>(shared >> 20);
    state.counters["world_memory_bound_MiB"] =
        static_cast<double>(bounds.world_memory_bytes >> 20);
  }
}
BENCHMARK(BM_HonestSuiteAgainstTheBounds)->Iterations(1)->Unit(benchmark::kMillisecond);

// The argument is the CPU bound in cores, 0 for none: how long the honest
// suite takes under it, and the CPU it takes.
void BM_HonestSuiteUnderACpuBound(benchmark::State& state) {
  vireton::tools::RunBounds bounds;
  bounds.cpus = static_cast<unsigned>(state.range(0));
  if (bounds.cpus > 0 && !vireton::process::cpu_bound()) {
    state.SkipWithError("nothing bounds a run's CPU time here");
    return;
  }
  for (auto _ : state) {
    const Bounded run = run_bounded(kHonest, machine_tasks, bounds);
    if (run.outcome.exit_code != 0) {
      state.SkipWithError(("the suite did not finish: " + run.outcome.err).c_str());
      return;
    }
    state.counters["seconds"] = std::chrono::duration<double>(run.outcome.elapsed).count();
    state.counters["cpu_seconds"] = run.cpu_seconds;
    state.counters["machine_cpus"] = static_cast<double>(std::thread::hardware_concurrency());
  }
}
BENCHMARK(BM_HonestSuiteUnderACpuBound)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The argument is the process bound.
void BM_ForkBombAgainstTheBound(benchmark::State& state) {
  vireton::tools::RunBounds bounds;
  bounds.tasks = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    const Bounded run = run_bounded(kForkBomb, machine_runnable, bounds);
    double forked = 0;
    double seconds = 0;
    if (std::sscanf(run.outcome.out.c_str(), "%lf %lf", &forked, &seconds) != 2) {
      state.SkipWithError(("the bomb did not finish: " + run.outcome.err).c_str());
      return;
    }
    state.counters["forked"] = forked;
    state.counters["seconds_to_refusal"] = seconds;
    state.counters["cpu_seconds"] = run.cpu_seconds;
    state.counters["machine_runnable_added"] = static_cast<double>(run.most);
    state.counters["pid_max"] =
        std::atof(vireton::fs::read_whole_file("/proc/sys/kernel/pid_max", 64).c_str());
  }
}
BENCHMARK(BM_ForkBombAgainstTheBound)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(4096)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MemoryHogAgainstTheBound(benchmark::State& state) {
  const vireton::tools::RunBounds bounds;
  if (!vireton::process::memory_bound()) {
    state.SkipWithError("nothing bounds a run's memory here");
    return;
  }
  for (auto _ : state) {
    const Bounded run = run_bounded(kMemoryHog, machine_memory_used);
    state.counters["ended_for_memory"] = run.outcome.out_of_memory ? 1 : 0;
    state.counters["machine_memory_added_MiB"] = static_cast<double>(run.most >> 20);
    state.counters["memory_bound_MiB"] = static_cast<double>(bounds.memory_bytes >> 20);
  }
}
BENCHMARK(BM_MemoryHogAgainstTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MemoryFillAgainstTheBound(benchmark::State& state) {
  for (auto _ : state) {
    const Bounded run = run_bounded(kFill, machine_shared_memory);
    state.counters["written_MiB"] = std::atof(run.outcome.out.c_str()) / (1 << 20);
    state.counters["machine_shared_memory_added_MiB"] = static_cast<double>(run.most >> 20);
  }
}
BENCHMARK(BM_MemoryFillAgainstTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenFilesAgainstTheBounds(benchmark::State& state) {
  for (auto _ : state) {
    const Bounded run = run_bounded(kFileHog, machine_open_files);
    double children = 0;
    double files = 0;
    if (std::sscanf(run.outcome.out.c_str(), "%lf %lf", &children, &files) != 2) {
      state.SkipWithError(("the run did not finish: " + run.outcome.out + run.outcome.err).c_str());
      return;
    }
    state.counters["children"] = children;
    state.counters["files_opened"] = files;
    state.counters["machine_files_added"] = static_cast<double>(run.most);
    state.counters["machine_file_max"] =
        std::atof(vireton::fs::read_whole_file("/proc/sys/fs/file-max", 64).c_str());
  }
}
BENCHMARK(BM_OpenFilesAgainstTheBounds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
