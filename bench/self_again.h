#pragma once
// Runs this benchmark program again in another role, so that what it
// measures starts from a fresh process. Spawned without a fork, so this
// process's pages are not made copy-on-write under its own later work, and
// not through base/process either, whose keeper would fork and would take
// the child's resource use (wait4). Nothing else in these programs starts
// children meanwhile, so no job's end takes such a child for a stray.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vireton::bench {

// The variable that names the role a benchmark program runs in.
inline constexpr const char* kRoleVariable = "VIRETON_BENCH_ROLE";
// The steady clock's nanoseconds when the parent spawned this process in
// its role, so that a time the role reports counts loading the program.
inline constexpr const char* kSpawnedVariable = "VIRETON_BENCH_SPAWNED_NS";

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds since this process was spawned in its role; since `fallback`
// when the parent did not say when.
inline double seconds_since_spawn(std::chrono::steady_clock::time_point fallback) {
  if (const char* at = std::getenv(kSpawnedVariable); at != nullptr) {
    return static_cast<double>(steady_ns() - std::strtoll(at, nullptr, 10)) / 1e9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - fallback).count();
}

struct SelfRun {
  std::string out;  // what the child wrote to its standard output
  double cpu = 0;   // its user and system seconds
  // Its minor page faults: unlike its CPU time, the same on a busy machine
  // or a quiet one, and on one whose faults cost more.
  long minor_faults = 0;
};

// This program with `role` in kRoleVariable and `args` after its
// name; nothing when it could not start or did not exit 0.
inline std::optional<SelfRun> run_self_again(std::string_view role,
                                             std::vector<std::string> args = {}) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> env_texts = {std::string(kRoleVariable) + "=" + std::string(role),
                                        std::string(kSpawnedVariable) + "=" +
                                            std::to_string(steady_ns())};
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  SelfRun run;
  char buf[128];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  run.minor_faults = ru.ru_minflt;
  return run;
}

struct TimedRun {
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds
  int exit_code = 0;
};

// `args` (the program looked up on PATH) run as a fresh process with its
// standard output discarded, and its standard error too when `quiet`;
// nothing when it could not start or a signal ended it.
inline std::optional<TimedRun> time_program(std::vector<std::string> args, bool quiet = false) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status)) return std::nullopt;
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return TimedRun{std::chrono::duration<double>(end - start).count(),
                  secs(ru.ru_utime) + secs(ru.ru_stime), WEXITSTATUS(status)};
}

}  // namespace vireton::bench
