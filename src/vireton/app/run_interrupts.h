#pragma once
// Ctrl-C, SIGTERM and SIGHUP for the front ends that run an executor in the
// foreground (`task` and `repl`): the first of them in a run sets the
// executor's cancel flag and wakes what the run waits on, so the run ends
// through its cancelled halt (summary, checkpoint, mission paused); a
// second Ctrl-C or SIGTERM ends the process the default way, while a
// repeated hangup (a closed terminal sends two) changes nothing. After
// SIGTERM or SIGHUP the front end ends the process by that signal once the
// run has ended (interrupt::ending_signal).

#include <cstdio>
#include <functional>

#include "vireton/base/interrupt.h"

namespace vireton::agent {
struct Zorid;
}  // namespace vireton::agent

namespace vireton::app {

class RunInterrupts {
 public:
  // `executor` and `err` must outlive this object. `wake` (optional) ends
  // the front end's own waits of a run, such as a question to the user.
  RunInterrupts(agent::Zorid& executor, std::FILE* err, std::function<void()> wake = {});

  // For one run; the cancel flag starts clear, and belongs to the run.
  interrupt::ForegroundRuns::Armed arm();

  // For a wait in which nothing runs (a prompt): an interrupt cancels the
  // foreground token and calls `wake` alone; the executor is not touched.
  interrupt::ForegroundRuns::Armed arm_idle(std::function<void()> wake);

 private:
  agent::Zorid& executor_;
  interrupt::ForegroundRuns runs_;
};

}  // namespace vireton::app
