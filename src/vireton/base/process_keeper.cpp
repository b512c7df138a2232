#include "vireton/base/process_keeper.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "vireton/base/isolation_child.h"
#include "vireton/base/landlock_child.h"
#include "vireton/base/process_bound.h"
#include "vireton/base/process_tree.h"
#include "vireton/base/syscall_filter.h"

namespace vireton::process {
namespace {

// Ends a process forked from this one that has not executed a program.
// Not _exit: a sanitizer's exit checks would then judge threads of the
// process it was forked from, which do not run here.
[[noreturn]] void end_fork(int status) {
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

[[noreturn]] void child_fail(int report_fd, int stage) {
  Report r{stage, errno};
  if (::write(report_fd, &r, sizeof r) < 0) {
    // Nothing more can be done; the parent sees exit status 127.
  }
  end_fork(127);
}

void close_from(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  // Kernels before 5.9: close them one by one.
  rlimit lim{};
  unsigned top = last;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    top = std::min<unsigned>(last, static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur, 1u << 20)));
  } else {
    top = std::min(last, 1u << 20);
  }
  for (unsigned fd = first; fd <= top; ++fd) ::close(static_cast<int>(fd));
}

bool write_whole(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

int enter_world(const Prepared& p, int report_fd, int status_fd);

// Runs in the program's process, forked by its keeper: async-signal-safe
// calls only. In a world of its own this process is the world's PID 1 until
// enter_world has forked the program, and the pids the kernel tells it are
// the world's until then, but /proc is still the machine's.
[[noreturn]] void program_stub(const Prepared& p, int in, int out, int err, int report_fd,
                               int status_fd, pid_t keeper) {
  // In the job's cgroups before anything of the job can start.
  if (p.cgroup) {
    for (const int procs : p.cgroup->procs()) {
      if (::write(procs, "0", 1) != 1) child_fail(report_fd, kStageBound);
    }
  }
  // Told from here, before the program runs: a program that kills its
  // keeper at once must not leave the start looking failed for want of it.
  const pid_t self = p.world ? isolation::host_pid() : ::getpid();
  if (self <= 0) child_fail(report_fd, kStageWorld);
  if (!write_whole(status_fd, &self, sizeof self)) end_fork(127);
  // A session of its own, which is also the job's process group: no
  // controlling terminal, so the job can neither read the user's keys nor
  // push its own into the user's shell (TIOCSTI wants a controlling
  // terminal), and no terminal signal reaches it but what this process
  // passes on.
  if (::setsid() < 0) child_fail(report_fd, kStageSession);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, kStagePdeathsig);
  // The keeper may have died before the death signal was armed.
  if ((p.world ? parent_of(self) : ::getppid()) != keeper) end_fork(127);
  if (p.view) {
    if (const int failed = isolation::enter_view(*p.view); failed != 0) {
      errno = failed;
      child_fail(report_fd, kStageView);
    }
  }
  const int ruleset = p.world ? enter_world(p, report_fd, status_fd) : p.landlock_ruleset;
  // Set in the program's own process: in a world with a user namespace of
  // its own, the namespace's tasks are what it counts.
  if (p.max_user_tasks > 0) {
    const rlimit tasks{p.max_user_tasks, p.max_user_tasks};
    if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) child_fail(report_fd, kStageBound);
  }
  if (p.max_open_files > 0) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) child_fail(report_fd, kStageBound);
    files.rlim_max = std::min(files.rlim_max, p.max_open_files);
    files.rlim_cur = std::min(files.rlim_cur, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) child_fail(report_fd, kStageBound);
  }
  // Descendants orphaned while the program lives stay in its tree.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) child_fail(report_fd, kStageChdir);
  if (ruleset >= 0) {
    // A world's IPC namespace is its own.
    const auto ipc = p.world ? syscall_filter::Ipc::own : syscall_filter::Ipc::shared;
    if (const int refused = landlock::restrict_self(ruleset, ipc); refused != 0) {
      errno = refused;
      child_fail(report_fd, kStageConfine);
    }
  }
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    child_fail(report_fd, kStageStdio);
  }
  // The report pipe stays open (it is close-on-exec) to carry an exec failure.
  const auto report = static_cast<unsigned>(report_fd);
  close_from(3, report - 1);
  close_from(report + 1, ~0u);

  ::execve(p.path, p.argv.data(), p.envp.data());
  child_fail(report_fd, kStageExec);
}

// The world's PID 1, in program_stub: makes the world, forks the program,
// which returns with the world's ruleset, and stays to reap what is
// orphaned to it until the program ends. Then it tells the program's end
// itself, before the namespace has emptied (a process held at its exit
// keeps it from emptying, and is the keeper's to name), and ends with the
// program's code, or 128 + the signal that ended it, which ends every
// process left in the world.
int enter_world(const Prepared& p, int report_fd, int status_fd) {
  int ruleset = -1;
  if (const int failed = isolation::build(*p.world, ruleset); failed != 0) {
    errno = failed;
    child_fail(report_fd, kStageWorld);
  }
  const pid_t program = ::fork();
  if (program == 0) return ruleset;
  if (program < 0) child_fail(report_fd, kStageFork);
  // Nothing of the job's stays open here: its streams close when the
  // program's processes are done with them, and the report when the
  // program has started.
  const auto status = static_cast<unsigned>(status_fd);
  close_from(0, status - 1);
  close_from(status + 1, ~0u);
  const int wait_status = isolation::wait_for(program);
  KeeperRecord record{};
  if (WIFEXITED(wait_status)) {
    record.kind = KeeperRecord::exited;
    record.value = WEXITSTATUS(wait_status);
  } else {
    record.kind = KeeperRecord::signalled;
    record.value = WTERMSIG(wait_status);
  }
  write_whole(status_fd, &record, sizeof record);
  end_fork(WIFEXITED(wait_status) ? record.value : 128 + record.value);
}

// Starts the job's program from its keeper: the one place it starts, forked
// or, in a world of its own, cloned like a fork in new namespaces as the
// world's PID 1. Gives its pid, or -1 (errno set) when that failed.
pid_t start_program(const Prepared& p, int in, int out, int err, int report_fd, int status_fd,
                    pid_t keeper) {
  const pid_t program =
      p.world ? static_cast<pid_t>(::syscall(SYS_clone, isolation::clone_flags(*p.world) | SIGCHLD,
                                             nullptr, nullptr, nullptr, nullptr))
              : ::fork();
  if (program == 0) program_stub(p, in, out, err, report_fd, status_fd, keeper);
  return program;
}

// The keeper's parent-death signal. Blocked like every other signal in
// the keeper, it is read from the keeper's signalfd, so that the death of
// this process (SIGTERM, SIGHUP, SIGKILL, a crash) ends the job through
// the same clean-up as a job that ends normally.
constexpr int kParentGone = SIGTERM;

struct KeeperWake {
  bool control = false;      // the control socket is readable
  bool parent_gone = false;  // the thread that forked the keeper has ended
};

// Waits for SIGCHLD or kParentGone on `sigfd`, for `control` when it is
// open, and at most `tick_ms` (-1: no limit).
KeeperWake keeper_wait(int sigfd, int control, int tick_ms) {
  KeeperWake wake;
  pollfd fds[2];
  nfds_t n = 0;
  if (sigfd >= 0) fds[n++] = pollfd{sigfd, POLLIN, 0};
  const nfds_t control_at = n;
  if (control >= 0) fds[n++] = pollfd{control, POLLIN, 0};
  // Without a signalfd the signals stay pending, blocked: ticks instead.
  const int timeout = sigfd >= 0 ? tick_ms : (tick_ms < 0 || tick_ms > 10 ? 10 : tick_ms);
  const int ready = ::poll(fds, n, timeout);
  if (sigfd < 0) {
    sigset_t pending;
    wake.parent_gone = ::sigpending(&pending) == 0 && sigismember(&pending, kParentGone) == 1;
  }
  if (ready <= 0) return wake;
  if (sigfd >= 0 && fds[0].revents != 0) {
    signalfd_siginfo info[8];
    ssize_t got = 0;
    while ((got = ::read(sigfd, info, sizeof info)) > 0) {
      for (size_t i = 0; i < static_cast<size_t>(got) / sizeof info[0]; ++i) {
        if (static_cast<int>(info[i].ssi_signo) == kParentGone) wake.parent_gone = true;
      }
    }
  }
  wake.control = control >= 0 && fds[control_at].revents != 0;
  return wake;
}

// The job as its keeper keeps it: the program, and where its status goes.
struct KeptJob {
  pid_t program;
  int status_fd;
  int sigfd;
  bool reported = false;

  void report(bool exited, int value) {
    KeeperRecord record{};
    record.kind = exited ? KeeperRecord::exited : KeeperRecord::signalled;
    record.value = value;
    write_whole(status_fd, &record, sizeof record);
    reported = true;
  }

  // Reaps every child that has ended, the program's status told first;
  // false once the keeper has no child left at all.
  bool reap() {
    for (;;) {
      int wait_status = 0;
      const pid_t got = ::waitpid(-1, &wait_status, WNOHANG | __WALL);
      if (got > 0) {
        if (got == program && !reported) {
          report(WIFEXITED(wait_status),
                 WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status));
        }
        continue;
      }
      if (got == 0) return true;
      if (errno == EINTR) continue;
      return errno != ECHILD;
    }
  }

  void pause(int ms) { keeper_wait(sigfd, -1, ms); }
};

// Runs in the keeper's process: async-signal-safe calls only. `parent` is
// the process that forked it.
[[noreturn]] void keeper_stub(const Prepared& p, int in, int out, int err, int report_fd,
                              int status_fd, int control_fd, pid_t parent) {
  // A group of its own: out of the terminal's, and never in the job's.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, kParentGone) != 0) child_fail(report_fd, kStagePdeathsig);
  if (::getppid() != parent) end_fork(127);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();

  const pid_t program = start_program(p, in, out, err, report_fd, status_fd, self);
  if (program < 0) child_fail(report_fd, p.world ? kStageWorld : kStageFork);
  // The program makes its group itself (setsid): a setpgid from here could
  // come first and make it a group leader, which setsid refuses.

  // Only the status pipe and the control socket stay open: the job's
  // streams must close when the job's own processes are done with them.
  const auto lo = static_cast<unsigned>(std::min(status_fd, control_fd));
  const auto hi = static_cast<unsigned>(std::max(status_fd, control_fd));
  close_from(0, lo - 1);
  close_from(lo + 1, hi - 1);
  close_from(hi + 1, ~0u);

  sigset_t wakers;
  sigemptyset(&wakers);
  sigaddset(&wakers, SIGCHLD);
  sigaddset(&wakers, kParentGone);
  const int sigfd = ::signalfd(-1, &wakers, SFD_CLOEXEC | SFD_NONBLOCK);

  KeptJob job{program, status_fd, sigfd};

  int control = control_fd;
  for (;;) {
    // Orphans that ended are reaped as they go; the program's zombie is
    // kept, so that its group id cannot go to another process while
    // signals may still be passed on to the group (and it hides the others
    // until the end, which is fine).
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid == 0 || info.si_pid == program) break;
      ::waitpid(info.si_pid, nullptr, WNOHANG | __WALL);
    }
    if (!job.reported) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == program) {
        job.report(info.si_code == CLD_EXITED, info.si_status);
      }
    }
    const KeeperWake wake = keeper_wait(sigfd, control, -1);
    if (wake.parent_gone) break;  // nobody is left to end the job: end it now
    if (!wake.control) continue;
    unsigned char command = 0;
    const ssize_t got = ::recv(control, &command, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || command == SIGKILL) break;  // the parent closed the socket (or died)
    if (command < NSIG) ::kill(-program, command);
  }

  const TreeOwner owner{Spared{},
                        [](void* kept) { return Reaped{static_cast<KeptJob*>(kept)->reap(), false}; },
                        [](void* kept, int ms) { static_cast<KeptJob*>(kept)->pause(ms); }, &job};
  SurvivorName names[kMaxNamed];
  const int named = end_tree(self, owner, names);

  // What is still there cannot be ended now: named, and then kept (and
  // killed again) until it ends, so that nothing it leaves goes elsewhere.
  for (int i = 0; i < named; ++i) {
    KeeperRecord record{};
    record.kind = KeeperRecord::survivor;
    record.value = names[i].pid;
    for (size_t c = 0; c < sizeof record.command; ++c) record.command[c] = names[i].command[c];
    write_whole(status_fd, &record, sizeof record);
  }
  ::close(status_fd);
  for (;;) {
    if (!job.reap()) end_fork(0);
    job.pause(1000);
    kill_tree(self, Spared{});
  }
}

}  // namespace

pid_t fork_keeper(const Prepared& p, int in, int out, int err, int report_fd, int status_fd,
                  int control_fd) {
  const pid_t parent = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper == 0) keeper_stub(p, in, out, err, report_fd, status_fd, control_fd, parent);
  return keeper;
}

}  // namespace vireton::process
