#include "vireton/app/run_interrupts.h"

#include <csignal>
#include <utility>

#include "vireton/agent/zorid.h"

namespace vireton::app {

RunInterrupts::RunInterrupts(agent::Zorid& executor, std::FILE* err,
                             std::function<void()> wake)
    : executor_(executor), runs_([&executor, err, wake = std::move(wake)] {
        executor.cancel->store(true);
        const int ending = interrupt::ending_signal();
        std::fputs(ending == SIGHUP ? "\nHangup: ending the run and keeping its record (Ctrl-C or "
                                      "SIGTERM quits at once)\n"
                   : ending != 0    ? "\nTerminated: ending the run and keeping its record (Ctrl-C "
                                      "or another SIGTERM quits at once)\n"
                                    : "\nInterrupted: ending the run (press Ctrl-C again to quit "
                                      "at once)\n",
                   err);
        std::fflush(err);
        if (wake) wake();
      }) {
  // The flag is cleared here, as each run is armed, so a run must not drop
  // an interrupt that came while it was being set up.
  executor_.cancel_cleared_at_run_start = false;
}

interrupt::ForegroundRuns::Armed RunInterrupts::arm() {
  executor_.cancel->store(false);
  return interrupt::ForegroundRuns::Armed(runs_);
}

interrupt::ForegroundRuns::Armed RunInterrupts::arm_idle(std::function<void()> wake) {
  return interrupt::ForegroundRuns::Armed(runs_, std::move(wake));
}

}  // namespace vireton::app
