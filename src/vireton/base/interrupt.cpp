#include "vireton/base/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "vireton/base/cancel.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton::interrupt {
namespace {

// The signals a foreground run ends on.
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler may touch: lock-free atomics and a pipe's write end.
// g_run is kIdle, kArmed, or the signal that started a stop of the armed
// run; the stop stays under way until another run is armed.
constexpr int kIdle = 0;
constexpr int kArmed = -1;
std::atomic<int> g_run{kIdle};
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_ending{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_mu;
std::shared_ptr<CancelToken> g_token;  // guarded by g_mu
// The armed run's own callback, if it has one; guarded by g_mu.
std::shared_ptr<const std::function<void()>> g_run_callback;

constexpr char kInterrupted = 'i';
constexpr char kStop = 's';

void wake_watcher() {
  const int fd = g_wake_fd.load();
  if (fd >= 0) (void)!::write(fd, &kInterrupted, 1);
}

// Kept even when the run ends before the watcher reaches it: the program
// was asked to end all the same.
void note_ending(int signal) {
  if (signal == SIGINT) return;
  int none = 0;
  g_ending.compare_exchange_strong(none, signal);
}

void on_signal(int signal) {
  const int saved = errno;
  int run = kArmed;
  if (g_run.compare_exchange_strong(run, signal)) {
    note_ending(signal);
    wake_watcher();
    errno = saved;
    return;
  }
  // Closing a terminal hangs up twice (the shell passes its hangup on to
  // its jobs, then the kernel hangs up the foreground group), and a hangup
  // may come on top of another request to stop: while a stop is under way,
  // or the program is ending by a signal, a hangup asks for nothing new.
  if (signal == SIGHUP && (run != kIdle || g_ending.load() != 0)) {
    note_ending(signal);
    errno = saved;
    return;
  }
  // Nothing under way, or a second, distinct request to stop: the default
  // way out. The signal is blocked while its handler runs, so it lands as
  // this returns.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void write_byte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::shared_ptr<const CancelToken> foreground_token() {
  std::lock_guard lock(g_mu);
  return g_token;
}

const CancelToken* given_or_foreground(const CancelToken* given,
                                       std::shared_ptr<const CancelToken>& hold) {
  if (given != nullptr) return given;
  hold = foreground_token();
  return hold.get();
}

int ending_signal() { return g_ending.load(); }

bool foreground_interrupted() {
  const std::shared_ptr<const CancelToken> token = foreground_token();
  return token && token->cancelled();
}

struct ForegroundRuns::State {
  std::function<void()> on_interrupt;
  UniqueFd read_end;
  UniqueFd write_end;
  struct sigaction previous[std::size(kHandled)] {};
  bool installed[std::size(kHandled)] = {};
  std::thread watcher;

  void restore() {
    for (std::size_t i = 0; i < std::size(kHandled); ++i) {
      if (installed[i]) ::sigaction(kHandled[i], &previous[i], nullptr);
      installed[i] = false;
    }
  }
};

ForegroundRuns::ForegroundRuns(std::function<void()> on_interrupt)
    : state_(std::make_unique<State>()) {
  state_->on_interrupt = std::move(on_interrupt);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "making the interrupt pipe");
  state_->read_end = UniqueFd(fds[0]);
  state_->write_end = UniqueFd(fds[1]);
  g_wake_fd.store(state_->write_end.get());

  State* state = state_.get();
  state_->watcher = std::thread([state] {
    for (;;) {
      char byte = 0;
      const ssize_t got = ::read(state->read_end.get(), &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kStop) return;
      std::shared_ptr<CancelToken> token;
      std::shared_ptr<const std::function<void()>> run_callback;
      {
        std::lock_guard lock(g_mu);
        token = g_token;
        run_callback = g_run_callback;
      }
      // The run ended before the interrupt could reach it.
      if (!token) continue;
      token->cancel();
      if (run_callback) {
        (*run_callback)();
      } else if (state->on_interrupt) {
        state->on_interrupt();
      }
    }
  });

  struct sigaction action {};
  action.sa_handler = on_signal;
  // The others wait while the handler runs on this thread, so that each
  // finds the state the one before it left.
  sigemptyset(&action.sa_mask);
  for (const int signal : kHandled) sigaddset(&action.sa_mask, signal);
  // Reads of the terminal on other threads go on as if nothing happened.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    struct sigaction current {};
    int failed = ::sigaction(kHandled[i], nullptr, &current);
    // An end the program was started to ignore (nohup) stays ignored;
    // Ctrl-C is taken over whatever it was, as the run owns the terminal.
    if (failed == 0 && kHandled[i] != SIGINT && current.sa_handler == SIG_IGN) continue;
    if (failed == 0) failed = ::sigaction(kHandled[i], &action, &state_->previous[i]);
    if (failed != 0) {
      const int error = errno;
      state_->restore();
      write_byte(state_->write_end.get(), kStop);
      state_->watcher.join();
      g_wake_fd.store(-1);
      throw os_error(error, "installing the interrupt handler");
    }
    state_->installed[i] = true;
  }
}

ForegroundRuns::~ForegroundRuns() {
  g_run.store(kIdle);
  state_->restore();
  write_byte(state_->write_end.get(), kStop);
  state_->watcher.join();
  g_wake_fd.store(-1);
}

ForegroundRuns::Armed::Armed(ForegroundRuns& owner, std::function<void()> on_interrupt)
    : owner_(owner) {
  (void)owner_;
  {
    std::lock_guard lock(g_mu);
    g_token = std::make_shared<CancelToken>();
    if (on_interrupt) {
      g_run_callback = std::make_shared<const std::function<void()>>(std::move(on_interrupt));
    }
  }
  g_run.store(kArmed);
  // A hangup that came while nothing could take it (between two runs)
  // asked the program to end: this run ends at once.
  int run = kArmed;
  const int ending = g_ending.load();
  if (ending != 0 && g_run.compare_exchange_strong(run, ending)) wake_watcher();
}

ForegroundRuns::Armed::~Armed() {
  // A stop under way stays so until the next run is armed.
  int run = kArmed;
  g_run.compare_exchange_strong(run, kIdle);
  std::lock_guard lock(g_mu);
  g_token.reset();
  g_run_callback.reset();
}

void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Unblocked on this thread, so delivered here before raise returns.
  ::raise(signal);
  ::_exit(128 + signal);
}

void end_as_interrupted() {
  const int ending = ending_signal();
  end_by_signal(ending != 0 ? ending : SIGINT);
}

}  // namespace vireton::interrupt
