#include "vireton/base/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "vireton/base/cancel.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton::interrupt {
namespace {

// What the handler may touch: lock-free atomics and a pipe's write end.
std::atomic<bool> g_armed{false};
std::atomic<int> g_wake_fd{-1};

std::mutex g_mu;
std::shared_ptr<CancelToken> g_token;  // guarded by g_mu
// The armed run's own callback, if it has one; guarded by g_mu.
std::shared_ptr<const std::function<void()>> g_run_callback;

constexpr char kInterrupted = 'i';
constexpr char kStop = 's';

void on_sigint(int) {
  if (g_armed.exchange(false)) {
    const int saved = errno;
    const int fd = g_wake_fd.load();
    if (fd >= 0) (void)!::write(fd, &kInterrupted, 1);
    errno = saved;
    return;
  }
  // Not armed, or armed and interrupted already: the default way out. The
  // signal is blocked while its handler runs, so it lands as this returns.
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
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

bool foreground_interrupted() {
  const std::shared_ptr<const CancelToken> token = foreground_token();
  return token && token->cancelled();
}

struct ForegroundRuns::State {
  std::function<void()> on_interrupt;
  UniqueFd read_end;
  UniqueFd write_end;
  struct sigaction previous {};
  std::thread watcher;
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
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // Reads of the terminal on other threads go on as if nothing happened.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &state_->previous) != 0) {
    const int error = errno;
    write_byte(state_->write_end.get(), kStop);
    state_->watcher.join();
    g_wake_fd.store(-1);
    throw os_error(error, "installing the interrupt handler");
  }
}

ForegroundRuns::~ForegroundRuns() {
  g_armed.store(false);
  ::sigaction(SIGINT, &state_->previous, nullptr);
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
  g_armed.store(true);
}

ForegroundRuns::Armed::~Armed() {
  g_armed.store(false);
  std::lock_guard lock(g_mu);
  g_token.reset();
  g_run_callback.reset();
}

void end_as_interrupted() {
  ::signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  // Unblocked on this thread, so delivered here before raise returns.
  ::raise(SIGINT);
  ::_exit(128 + SIGINT);
}

}  // namespace vireton::interrupt
