#pragma once
// Holds processes at their exit, as a debugger can: a thread of its own
// traces them (tracing belongs to a thread), so that any other thread of
// the test may block meanwhile. A held process that is killed waits at its
// exit, neither stoppable nor reapable, until it is released: the kind of
// process a job's end cannot end, which is then named as a survivor.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vireton::testing {

class ExitHolder {
 public:
  ExitHolder();
  // Releases whatever it still holds.
  ~ExitHolder();
  ExitHolder(const ExitHolder&) = delete;
  ExitHolder& operator=(const ExitHolder&) = delete;

  // False when tracing `pid` is refused (errno says why).
  bool hold(pid_t pid);

  // Kills each held process and lets it go on until it has exited; its
  // parent then reaps it.
  void release();

 private:
  void on_thread(std::function<void()> task);
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool stop_ = false;
  std::vector<pid_t> held_;
  std::thread thread_;
};

}  // namespace vireton::testing
