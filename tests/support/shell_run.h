#pragma once
// A program started the way a user's shell starts it, by the shell stand-in
// (support/shell_stand_in.cpp): its output goes to a log file, what it
// leaves behind goes to a parent that only reaps it, as init would, and
// given a terminal it runs in a session of its own with that terminal as
// its controlling terminal and standard input. Like every child of the
// tests it is started through base/process, so whatever is left of it ends
// with this object.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vireton/base/fd.h"
#include "vireton/base/process.h"

namespace vireton::testing {

class ShellRun {
 public:
  // `args` starts with the program's path; `env`, with the sanitizers'
  // options this test program has, is its environment.
  ShellRun(const std::vector<std::string>& args, const process::Environment& env,
           const std::filesystem::path& log, const std::string& terminal = {});
  // Kills the program if it still runs.
  ~ShellRun();
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  // The program's pid; -1 when it could not be started.
  pid_t pid() const;
  // True once the program has ended, waiting at most `limit`.
  [[nodiscard]] bool wait_for(std::chrono::seconds limit);
  // Its raw wait status, once it has ended.
  std::optional<int> status() const;

 private:
  void read_reports(UniqueFd from_shell);

  std::optional<process::Child> shell_;
  UniqueFd to_shell_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool reports_ended_ = false;
};

}  // namespace vireton::testing
