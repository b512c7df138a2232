// What the sandbox costs per run next to a bare fork/exec/wait, and how long
// ending a process tree takes once the deadline has passed.

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "vireton/base/process.h"
#include "vireton/tools/sandbox/sandbox.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


void BM_BareForkExec(benchmark::State& state) {
  char program[] = "/usr/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(program, argv, environ);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_BareForkExec)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ProcessRun(benchmark::State& state) {
  vireton::process::Command command;
  command.program = "/usr/bin/true";
  command.timeout = 10s;
  for (auto _ : state) {
    auto outcome = vireton::process::run(command);
    if (outcome.exit_code != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_ProcessRun)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The whole sandboxed run: environment rebuilt from this program's own,
// `true` looked up in PATH, output decoded, leftovers swept.
void BM_SandboxRun(benchmark::State& state) {
  const vireton::tools::SandboxPolicy policy{{}, true, std::nullopt};
  for (auto _ : state) {
    auto out = vireton::tools::sandbox_run_in_job(policy, "true", {}, "/", 10s);
    if (out.exit_code != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_SandboxRun)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// From the deadline to the return of the run: a shell with a background
// sleeper in its group and one in a session of its own, all killed and
// reaped. Manual time counts only that stretch.
void BM_KillTreeAfterTimeOut(benchmark::State& state) {
  const vireton::tools::SandboxPolicy policy{{}, true, std::nullopt};
  const auto timeout = 50ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto out = vireton::tools::sandbox_run_in_job(
        policy, "sh", {"-c", "setsid sleep 60 & sleep 60 & exec sleep 60"}, "/", timeout);
    const auto took = Clock::now() - start - timeout;
    if (!out.timed_out) state.SkipWithError("did not time out");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_KillTreeAfterTimeOut)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
