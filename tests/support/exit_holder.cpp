/*
 * Runs each ptrace and wait call on one worker thread, since only the thread that attached to a
 * process may trace it. Public calls hand over a task through on_thread(), which blocks until
 * serve() has run it and cleared task_, so a task can capture the caller's locals by reference.
 */
#include "support/exit_holder.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>

namespace vireton::testing {

ExitHolder::ExitHolder() : thread_([this] { serve(); }) {}

ExitHolder::~ExitHolder() {
  release();
  on_thread([this] { stop_ = true; });
  thread_.join();
}

bool ExitHolder::hold(pid_t pid) {
  bool held = false;
  int error = 0;
  on_thread([&] {
    held = ::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) == 0;
    // errno belongs to a thread, so it is carried back to the caller's.
    error = errno;
    if (held) held_.push_back(pid);
  });
  errno = error;
  return held;
}

void ExitHolder::release() {
  on_thread([this] {
    for (const pid_t pid : held_) {
      ::kill(pid, SIGKILL);
      // Each stop, the one at exit included, is continued until waitpid reports the end.
      for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, __WALL) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      }
    }
    held_.clear();
  });
}

void ExitHolder::on_thread(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  task_ = std::move(task);
  changed_.notify_all();
  changed_.wait(lock, [this] { return !task_; });
}

void ExitHolder::serve() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    changed_.wait(lock, [this] { return static_cast<bool>(task_); });
    task_();
    task_ = nullptr;
    changed_.notify_all();
  }
}

}  // namespace vireton::testing
