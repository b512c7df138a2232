#pragma once
// Ctrl-C, and the requests to end the program (SIGTERM from a service
// manager or a time-out, SIGHUP when its terminal goes away), for the
// commands that run the agent in the foreground (`task`, `repl`). While a
// run is armed, the first of these signals cancels the run's token, which
// wakes the waits that honour it (an HTTP request, a child process), and
// calls the owner's callback, which asks the run to end the ordinary way,
// so that its result and checkpoint are kept. After SIGTERM or SIGHUP the
// owner then ends the process by that signal (ending_signal). Once a stop
// is under way, Ctrl-C or SIGTERM is a second request that ends the
// process the default way at once; a hangup is not: a closed terminal
// hangs up twice, so a hangup while a stop is under way (or while the
// program ends by a signal) only asks the program to end once the run has.
// With no run armed and no stop under way, each signal ends the process
// the default way, as if no handler were there. SIGTERM or SIGHUP ignored
// when the program started (nohup) stays ignored.
//
// The waits that were given no token of their own take the foreground one
// (foreground_token), so the deep layers need no plumbing for it.

#include <functional>
#include <memory>


namespace vireton {
class CancelToken;
}  // namespace vireton

namespace vireton::interrupt {

// The armed run's token, or null when none is armed.
std::shared_ptr<const CancelToken> foreground_token();

// `given` when set; otherwise the foreground token, which `hold` keeps
// alive for the caller's wait (null when none is armed).
const CancelToken* given_or_foreground(const CancelToken* given,
                                       std::shared_ptr<const CancelToken>& hold);

// Whether an armed run has been interrupted.
bool foreground_interrupted();

// SIGTERM or SIGHUP when one of them reached an armed run or came while
// a stop was under way, else 0 (the first such signal). It stays set: the
// program was asked to end, once the run has.
int ending_signal();

// Ends the process the default way for `signal`, as if no handler had ever
// been installed: its parent sees it killed by that signal.
[[noreturn]] void end_by_signal(int signal);

// end_by_signal for the signal that interrupted: the ending signal when
// there is one, else SIGINT.
[[noreturn]] void end_as_interrupted();

// Installs the handler of SIGINT, SIGTERM and SIGHUP for its lifetime; at
// most one at a time.
class ForegroundRuns {
 public:
  // `on_interrupt` runs on a thread of this object's, once per armed run,
  // after the token was cancelled.
  explicit ForegroundRuns(std::function<void()> on_interrupt);
  ~ForegroundRuns();
  ForegroundRuns(const ForegroundRuns&) = delete;
  ForegroundRuns& operator=(const ForegroundRuns&) = delete;

  // One armed run: a fresh token is the foreground one until it ends.
  // `on_interrupt`, when given, runs in place of the owner's for this run.
  // When the program has already been asked to end, the run is interrupted
  // as it is armed.
  class Armed {
   public:
    explicit Armed(ForegroundRuns& owner, std::function<void()> on_interrupt = {});
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    ForegroundRuns& owner_;
  };

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vireton::interrupt
