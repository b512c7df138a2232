#include "support/shell_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/sanitizer_options.h"
#include "vireton/base/error.h"

namespace vireton::testing {

ShellRun::ShellRun(const std::vector<std::string>& args, const process::Environment& env,
                   const std::filesystem::path& log, const std::string& terminal) {
  process::Command command;
  command.program = shell_stand_in_path();
  if (!terminal.empty()) command.args = {"--terminal", terminal};
  command.args.push_back(log.string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = with_sanitizer_options(env);
  try {
    shell_.emplace(process::Child::spawn(command));
  } catch (const Error& e) {
    ADD_FAILURE() << e.alternate();
    return;
  }
  to_shell_ = shell_->take_stdin();
  reader_ = std::thread(
      [this, out = shell_->take_stdout()]() mutable { read_reports(std::move(out)); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(60), [this] { return pid_ > 0 || reports_ended_; });
}

ShellRun::~ShellRun() {
  if (pid() > 0 && !status()) {
    ::kill(pid(), SIGKILL);
    (void)wait_for(std::chrono::seconds(60));
  }
  to_shell_.reset();
  shell_.reset();
  if (reader_.joinable()) reader_.join();
}

pid_t ShellRun::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

bool ShellRun::wait_for(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // Reports that end without a status wake the wait too, but then the answer is false.
  return changed_.wait_for(lock, limit, [this] { return status_.has_value() || reports_ended_; }) &&
         status_.has_value();
}

std::optional<int> ShellRun::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ShellRun::read_reports(UniqueFd from_shell) {
  std::string line;
  char byte = 0;
  for (;;) {
    const ssize_t got = read_retry(from_shell.get(), &byte, 1);
    if (got <= 0) break;
    if (byte != '\n') {
      line.push_back(byte);
      continue;
    }
    std::lock_guard lock(mutex_);
    // "started 1234" sets the pid to 1234; "ended 256" sets the raw status 256, which is exit code
    // 1.
    if (line.starts_with("started ")) pid_ = static_cast<pid_t>(std::stol(line.substr(8)));
    if (line.starts_with("ended ")) status_ = std::stoi(line.substr(6));
    line.clear();
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  reports_ended_ = true;
  changed_.notify_all();
}

}  // namespace vireton::testing
