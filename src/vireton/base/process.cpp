#include "vireton/base/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "vireton/base/cancel.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/landlock.h"

extern char** environ;

namespace vireton::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string spawning(const std::string& program) {
  return fmt::format("spawning {}", program);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void validate(const Command& command) {
  auto bad = [&](std::string why) { return Error(std::move(why)).context(spawning(command.program)); };
  if (command.program.empty()) throw Error("the program name is empty").context("spawning");
  if (has_nul(command.program)) throw bad("the program name contains a NUL byte");
  for (const auto& arg : command.args) {
    if (has_nul(arg)) throw bad("an argument contains a NUL byte");
  }
  if (has_nul(command.cwd.native())) throw bad("the working directory contains a NUL byte");
  std::set<std::string_view> names;
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      throw bad(fmt::format("invalid environment variable name \"{}\"", name));
    }
    if (has_nul(value)) throw bad(fmt::format("environment variable {} contains a NUL byte", name));
    if (!names.insert(name).second) {
      throw bad(fmt::format("environment variable {} is given twice", name));
    }
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Everything the forked child needs, built before the fork: the child may
// not allocate. The strings live in one buffer, so moving this keeps the
// pointers valid.
struct Prepared {
  std::string program;
  std::vector<char> blob;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* path = nullptr;
  const char* cwd = nullptr;
  int landlock_ruleset = -1;
};

Prepared prepare(const Command& command) {
  validate(command);
  const std::string path = resolve_program(command);

  std::vector<std::string> strings;
  strings.push_back(path);
  strings.push_back(command.cwd.native());
  strings.push_back(command.program);
  for (const auto& arg : command.args) strings.push_back(arg);
  for (const auto& [name, value] : command.env) strings.push_back(name + "=" + value);

  Prepared p;
  p.program = command.program;
  p.landlock_ruleset = command.landlock_ruleset;
  for (const auto& s : strings) {
    p.blob.insert(p.blob.end(), s.begin(), s.end());
    p.blob.push_back('\0');
  }
  // Pointers only once the buffer is complete and can no longer move.
  std::vector<char*> starts;
  char* cursor = p.blob.data();
  for (const auto& s : strings) {
    starts.push_back(cursor);
    cursor += s.size() + 1;
  }
  // The first two strings are the path and the working directory.
  p.path = p.blob.data();
  p.cwd = command.cwd.empty() ? nullptr : p.blob.data() + path.size() + 1;
  const size_t first_env = 3 + command.args.size();
  p.argv.assign(starts.begin() + 2, starts.begin() + static_cast<std::ptrdiff_t>(first_env));
  p.argv.push_back(nullptr);
  p.envp.assign(starts.begin() + static_cast<std::ptrdiff_t>(first_env), starts.end());
  p.envp.push_back(nullptr);
  return p;
}

// Descriptors meant for the child's 0, 1 and 2 must not be 0, 1 or 2
// themselves, or one dup2 in the child could overwrite another's source.
UniqueFd above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw os_error(errno, "duplicating a descriptor");
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "making a pipe");
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  return {above_stdio(std::move(r)), above_stdio(std::move(w))};
}

UniqueFd open_dev_null(int flags) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) throw os_error(errno, "opening /dev/null");
  return above_stdio(std::move(fd));
}

// What the program's process (or its keeper, for the fork) reports through
// the close-on-exec pipe when it cannot reach execve.
enum Stage : int {
  kStageExec = 1,
  kStageChdir,
  kStagePdeathsig,
  kStageStdio,
  kStageFork,
  kStageConfine,
  kStageSession
};
struct Report {
  int stage;
  int err;
};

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

// Runs in the program's process, forked by its keeper: async-signal-safe
// calls only.
[[noreturn]] void program_stub(const Prepared& p, int in, int out, int err, int report_fd,
                               int status_fd, pid_t keeper) {
  // Told from here, before the program runs: a program that kills its
  // keeper at once must not leave the start looking failed for want of it.
  const pid_t self = ::getpid();
  if (!write_whole(status_fd, &self, sizeof self)) end_fork(127);
  // A session of its own, which is also the job's process group: no
  // controlling terminal, so the job can neither read the user's keys nor
  // push its own into the user's shell (TIOCSTI wants a controlling
  // terminal), and no terminal signal meant for this process reaches it.
  if (::setsid() < 0) child_fail(report_fd, kStageSession);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, kStagePdeathsig);
  // The keeper may have died before the death signal was armed.
  if (::getppid() != keeper) end_fork(127);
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
  if (p.landlock_ruleset >= 0) {
    if (const int refused = landlock::restrict_self(p.landlock_ruleset); refused != 0) {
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

// ---- The keeper ----
//
// Every job has a keeper: a small process forked from this one that is the
// subreaper of the job and the parent of its program. Whatever the program
// leaves behind, in its group or in sessions of their own, comes to the
// keeper once its parent ends, not to this process (unless the keeper is
// killed: see Strays below), so ending one job can never touch another.
// The keeper holds the program's zombie until it is told to end the job,
// which keeps the group id from being reused while it may still be
// signalled.
//
// Messages: keeper -> parent on the status pipe, the program's pid and later
// its KeeperStatus; parent -> keeper on the control socket, "k" to kill the
// program's group, and the socket's end to end the whole job.

struct KeeperStatus {
  int kind;  // 1: exited with `value`; 2: killed by signal `value`
  int value;
};

// Calls `each` with every number in the text read from `fd` (a /proc list).
template <typename F>
void for_each_number(int fd, F&& each) {
  char buf[4096];
  long value = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buf[i];
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        each(static_cast<pid_t>(value));
        value = 0;
        in_number = false;
      }
    }
  }
  if (in_number) each(static_cast<pid_t>(value));
}

// A path built from pieces without allocating (async-signal-safe).
struct PathBuffer {
  char text[96] = {};
  size_t size = 0;

  PathBuffer& add(const char* piece) {
    while (*piece != '\0' && size + 1 < sizeof text) text[size++] = *piece++;
    text[size] = '\0';
    return *this;
  }
  PathBuffer& add(long n) {
    char digits[24];
    int len = 0;
    do {
      digits[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (len > 0 && size + 1 < sizeof text) text[size++] = digits[--len];
    text[size] = '\0';
    return *this;
  }
};

// The pids in the folder open as `dir` whose names are all digits.
template <typename F>
void for_each_pid_entry(int dir, F&& each) {
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* d = reinterpret_cast<const dirent64*>(entries + at);
      at += d->d_reclen;
      long pid = 0;
      const char* name = d->d_name;
      if (*name < '1' || *name > '9') continue;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name == '\0') each(static_cast<pid_t>(pid));
    }
  }
}

// Calls `each` with the pid of every child of the process `owner`: from
// the kernel's child lists of all its threads when it keeps them, else from
// every process's parent field. Async-signal-safe.
template <typename F>
void for_each_child(pid_t owner, F&& each) {
  PathBuffer tasks_path;
  tasks_path.add("/proc/").add(owner).add("/task");
  bool listed = false;
  const int tasks = ::open(tasks_path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks >= 0) {
    for_each_pid_entry(tasks, [&](pid_t tid) {
      PathBuffer path;
      path.add(tasks_path.text).add("/").add(tid).add("/children");
      const int list = ::open(path.text, O_RDONLY | O_CLOEXEC);
      if (list < 0) return;  // a thread that ended meanwhile, or no lists at all
      listed = true;
      for_each_number(list, each);
      ::close(list);
    });
    ::close(tasks);
  }
  if (listed) return;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  for_each_pid_entry(proc, [&](pid_t pid) {
    PathBuffer stat_path;
    stat_path.add("/proc/").add(pid).add("/stat");
    const int stat = ::open(stat_path.text, O_RDONLY | O_CLOEXEC);
    if (stat < 0) return;
    char text[512];
    const ssize_t n = ::read(stat, text, sizeof text - 1);
    ::close(stat);
    if (n <= 0) return;
    // "pid (name) state ppid ...": the name may hold anything, even ")".
    ssize_t close = n - 1;
    while (close >= 0 && text[close] != ')') --close;
    if (close < 0 || close + 4 >= n) return;
    long ppid = 0;
    for (ssize_t i = close + 4; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      ppid = ppid * 10 + (text[i] - '0');
    }
    if (ppid == owner) each(pid);
  });
  ::close(proc);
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

// Waits for SIGCHLD or kParentGone on `sigfd` (or a short tick without
// one) and for `control` when it is open.
KeeperWake keeper_wait(int sigfd, int control) {
  KeeperWake wake;
  pollfd fds[2];
  nfds_t n = 0;
  if (sigfd >= 0) fds[n++] = pollfd{sigfd, POLLIN, 0};
  const nfds_t control_at = n;
  if (control >= 0) fds[n++] = pollfd{control, POLLIN, 0};
  const int ready = ::poll(fds, n, sigfd >= 0 ? -1 : 10);
  if (sigfd < 0) {
    // The signals stay pending, blocked.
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

// The keeper's whole life, in the process forked for a job: async-signal-safe
// calls only. Every signal is blocked (the mask is inherited from the fork).
[[noreturn]] void keeper_stub(const Prepared& p, int in, int out, int err, int report_fd,
                              int status_fd, int control_fd, pid_t parent) {
  // A group of its own: out of the terminal's, and never in the job's.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, kParentGone) != 0) child_fail(report_fd, kStagePdeathsig);
  if (::getppid() != parent) end_fork(127);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();

  const pid_t program = ::fork();
  if (program == 0) program_stub(p, in, out, err, report_fd, status_fd, self);
  if (program < 0) child_fail(report_fd, kStageFork);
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

  bool reported = false;
  auto report_if_exited = [&](bool block) {
    if (reported) return;
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(program), &info, flags) != 0) {
      if (errno != EINTR) return;
    }
    if (info.si_pid != program) return;
    KeeperStatus status{info.si_code == CLD_EXITED ? 1 : 2, info.si_status};
    write_whole(status_fd, &status, sizeof status);
    reported = true;
  };
  auto kill_job = [&] {
    ::kill(-program, SIGKILL);
    // The program itself, in case it moved to another group.
    ::kill(program, SIGKILL);
  };

  int control = control_fd;
  for (;;) {
    // Orphans that ended are reaped as they go; the program's zombie is
    // kept (and hides the others until the end, which is fine).
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid == 0 || info.si_pid == program) break;
      ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
    report_if_exited(false);
    const KeeperWake wake = keeper_wait(sigfd, control);
    if (wake.parent_gone) break;  // nobody is left to end the job: end it now
    if (!wake.control) continue;
    char command = 0;
    const ssize_t got = ::recv(control, &command, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 1) {
      if (command == 'k') kill_job();
      continue;
    }
    break;  // the parent closed the socket (or died): end the job
  }

  kill_job();
  report_if_exited(true);
  ::close(status_fd);
  // Everything still beneath the keeper goes: killing a process hands its
  // children to the keeper, so repeat until none is left.
  for (;;) {
    for_each_child(self, [](pid_t pid) { ::kill(pid, SIGKILL); });
    pid_t got = 0;
    do {
      got = ::waitpid(-1, nullptr, WNOHANG);
    } while (got > 0 || (got < 0 && errno == EINTR));
    if (got < 0 && errno == ECHILD) end_fork(0);
    keeper_wait(sigfd, -1);
  }
}

// A started job, seen from this process.
struct Job {
  pid_t keeper = -1;
  pid_t pid = -1;     // the program
  UniqueFd status;    // from the keeper: the program's pid, then its status
  UniqueFd control;   // to the keeper
};

UniqueFd open_pidfd(pid_t pid) {
  // Without pidfd (kernels before 5.3) the loops fall back to short ticks.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// ---- Strays ----
//
// A keeper killed from outside (by its own job, say) hands whatever it
// kept to the nearest subreaper above it. While it has a live keeper this
// process is that subreaper, so nothing a job started can reach init; and
// every child of this process that is not a live keeper of its own is such
// a stray, which is killed and reaped whenever a keeper has been reaped.
// (A cgroup would do the same where one can be made; this works wherever
// the program runs.) Forking a keeper and recording it happen under the
// one lock that the search for strays holds, so a keeper just forked is
// never taken for one.

struct Keepers {
  std::mutex mutex;
  // The process the rest describes: a process forked from this one by
  // other means starts with no keepers and is no subreaper.
  pid_t process = 0;
  bool subreaper = false;
  std::set<pid_t> live;
  // Strays killed that had not ended within the grace period: they are
  // reaped once they end, not waited for again.
  std::set<pid_t> lingering;

  void own() {
    const pid_t self = ::getpid();
    if (process == self) return;
    process = self;
    subreaper = false;
    live.clear();
    lingering.clear();
  }
  // A subreaper only while something may leave orphans here, so that
  // orphans of what this process did not start go on to init otherwise.
  void adopt_orphans(bool on) {
    if (on == subreaper) return;
    if (::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0) == 0) subreaper = on;
  }
};

Keepers& keepers() {
  // Never destroyed: a keeper may be reaped on a thread that outlives
  // static destruction.
  static auto* k = new Keepers;
  return *k;
}

// Reaps the child `pid`, which was sent SIGKILL, waiting until `limit` at
// most; false when it has not ended by then.
bool reap_killed(pid_t pid, Clock::time_point limit) {
  UniqueFd pidfd = open_pidfd(pid);
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (got < 0 && errno == EINTR) continue;
    const auto now = Clock::now();
    if (now >= limit) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
    if (pidfd) {
      pollfd pfd{pidfd.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 5)));
    }
  }
}

// Kills and reaps every stray. Killing one hands its children here, so the
// search repeats until a round finds nothing it can still reap.
void end_strays(Keepers& k) {
  const auto limit = Clock::now() + kKillGrace;
  for (;;) {
    std::vector<pid_t> strays;
    for_each_child(k.process, [&](pid_t pid) {
      if (!k.live.contains(pid)) strays.push_back(pid);
    });
    for (const pid_t pid : strays) ::kill(pid, SIGKILL);
    bool reaped = false;
    for (const pid_t pid : strays) {
      if (k.lingering.contains(pid)) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          k.lingering.erase(pid);
          reaped = true;
        }
      } else if (reap_killed(pid, limit)) {
        reaped = true;
      } else {
        k.lingering.insert(pid);
      }
    }
    if (!reaped) return;
  }
}

// Reaps a keeper, then every stray.
void reap_keeper(pid_t keeper) {
  // Waited for without reaping it: its pid stays taken until it is reaped
  // under the lock, so no keeper forked meanwhile can get it and then be
  // struck off in its place.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  Keepers& k = keepers();
  std::lock_guard lock(k.mutex);
  while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  k.live.erase(keeper);
  end_strays(k);
  if (k.live.empty() && k.lingering.empty()) k.adopt_orphans(false);
}

Job fork_exec(const Prepared& p, int in, int out, int err) {
  Pipe report = make_pipe();
  Pipe status = make_pipe();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw os_error(errno, spawning(p.program));
  }
  UniqueFd control(pair[0]);
  UniqueFd control_far = above_stdio(UniqueFd(pair[1]));

  // With every signal blocked, no handler of ours can run in the keeper or
  // the program before it has reset the dispositions.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  Keepers& k = keepers();
  std::unique_lock lock(k.mutex);
  k.own();
  k.adopt_orphans(true);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    keeper_stub(p, in, out, err, report.write.get(), status.write.get(), control_far.get(),
                parent);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (keeper > 0) k.live.insert(keeper);
  if (k.live.empty() && k.lingering.empty()) k.adopt_orphans(false);
  lock.unlock();
  if (keeper < 0) throw os_error(fork_errno, spawning(p.program));

  // Also done by the keeper: whichever runs first, the group exists.
  ::setpgid(keeper, keeper);
  report.write.reset();
  status.write.reset();
  control_far.reset();

  Job job;
  job.keeper = keeper;
  job.status = std::move(status.read);
  job.control = std::move(control);

  Report r{};
  size_t have = 0;
  while (have < sizeof r) {
    ssize_t got = read_retry(report.read.get(), reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  pid_t pid = -1;
  const bool started = have == 0 && read_retry(job.status.get(), &pid, sizeof pid) ==
                                        static_cast<ssize_t>(sizeof pid);
  if (started) {
    job.pid = pid;
    return job;
  }

  // Ending the job reaps whatever was started.
  job.control.reset();
  reap_keeper(keeper);
  if (have < sizeof r) throw Error("the child failed before it could report why").context(spawning(p.program));
  switch (r.stage) {
    case kStageChdir:
      throw os_error(r.err, fmt::format("changing directory to {}", p.cwd)).context(spawning(p.program));
    case kStagePdeathsig:
      throw os_error(r.err, "arming the parent-death signal").context(spawning(p.program));
    case kStageStdio:
      throw os_error(r.err, "connecting standard streams").context(spawning(p.program));
    case kStageFork:
      throw os_error(r.err, "forking").context(spawning(p.program));
    case kStageConfine:
      throw os_error(r.err, "confining its writes with Landlock").context(spawning(p.program));
    case kStageSession:
      throw os_error(r.err, "starting a session of its own").context(spawning(p.program));
    default:
      throw os_error(r.err, spawning(p.program));
  }
}

enum class Life { running, exited, lost };

// Reads the program's status from the keeper. Nothing when the keeper is
// gone without telling (killed from outside).
std::optional<ExitStatus> read_status(int fd) {
  KeeperStatus status{};
  if (read_retry(fd, &status, sizeof status) != static_cast<ssize_t>(sizeof status)) {
    return std::nullopt;
  }
  ExitStatus s;
  if (status.kind == 1) s.exit_code = status.value;
  if (status.kind == 2) s.signal = status.value;
  return s;
}

// SIGKILL to the program's whole group, by way of its keeper.
void kill_job(const Job& job) {
  if (!job.control) return;
  const char command = 'k';
  // The keeper may be gone: no SIGPIPE for that.
  while (::send(job.control.get(), &command, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int poll_timeout(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` is readable or `limit` passes.
bool readable_by(int fd, Clock::time_point limit) {
  for (;;) {
    const auto now = Clock::now();
    pollfd pfd{fd, POLLIN, 0};
    const int got = ::poll(&pfd, 1, poll_timeout(limit, now));
    if (got > 0) return true;
    if (got == 0 || (got < 0 && errno != EINTR)) return false;
  }
}

// Reaps the keeper of a job whose control socket is already closed,
// waiting until `limit` at most; a keeper that has not ended by then (a
// process stuck in the kernel) is reaped in the background.
void reap_job(Job& job, std::optional<Clock::time_point> limit) {
  const pid_t keeper = std::exchange(job.keeper, -1);
  if (keeper < 0) return;
  if (!limit) {
    reap_keeper(keeper);
    return;
  }
  UniqueFd pidfd = open_pidfd(keeper);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == keeper) {
      reap_keeper(keeper);
      return;
    }
    if (Clock::now() >= *limit) break;
    if (pidfd) {
      pollfd pfd{pidfd.get(), POLLIN, 0};
      ::poll(&pfd, 1, poll_timeout(limit, Clock::now()));
    } else {
      ::poll(nullptr, 0, 5);
    }
  }
  try {
    std::thread([keeper] { reap_keeper(keeper); }).detach();
  } catch (const std::system_error&) {
    // The zombie stays until the program ends.
  }
}

// Ends the job (closing its control socket makes the keeper kill the group
// and everything beneath it) and reaps the keeper, as reap_job. Once ended,
// a job is not ended again.
void end_job(Job& job, std::optional<Clock::time_point> limit) {
  job.control.reset();
  reap_job(job, limit);
}

// Reads what is available from one output stream into its capture.
struct Capture {
  UniqueFd fd;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
  size_t limit = 0;

  void read_once() {
    char buf[64 * 1024];
    ssize_t got = read_retry(fd.get(), buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // End of stream, or a read error, which ends the stream as well.
      fd.reset();
      return;
    }
    size_t n = static_cast<size_t>(got);
    size_t room = limit - std::min(limit, sink->size());
    if (n > room) *truncated = true;
    sink->append(buf, std::min(n, room));
  }

  // What the run wrote before it was ended still sits in the pipe: take it,
  // up to a pipe's largest capacity, so a killed run keeps its output.
  void drain() {
    for (int i = 0; i < 16 && fd; ++i) {
      const size_t before = sink->size();
      const bool was_truncated = *truncated;
      read_once();
      if (fd && sink->size() == before && *truncated == was_truncated) return;  // EAGAIN
    }
  }
};

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::string resolve_program(const Command& command) {
  const std::string& program = command.program;
  if (program.empty()) throw Error("the program name is empty").context("spawning");
  if (program.find('/') != std::string::npos) return program;

  const std::string* search = nullptr;
  for (const auto& [name, value] : command.env) {
    if (name == "PATH") {
      search = &value;
      break;
    }
  }
  if (search == nullptr) {
    throw Error("program not found: the environment has no PATH").context(spawning(program));
  }
  std::string_view rest = *search;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // Relative and empty entries would make the lookup depend on the
    // current directory, which a workspace controls.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += program;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw Error("program not found in the folders of PATH").context(spawning(program));
}

Outcome run(const Command& command, const CancelToken* given) {
  // A child the caller gave no token of its own still ends on Ctrl-C.
  std::shared_ptr<const CancelToken> foreground;
  const CancelToken* cancel = interrupt::given_or_foreground(given, foreground);
  Outcome outcome;
  const auto started = Clock::now();
  if (cancel != nullptr && cancel->cancelled()) {
    outcome.cancelled = true;
    return outcome;
  }
  Prepared prepared = prepare(command);
  const int cancel_fd = cancel != nullptr ? cancel->wake_fd() : -1;

  UniqueFd child_in;
  UniqueFd feed;
  if (command.stdin_data) {
    Pipe p = make_pipe();
    child_in = std::move(p.read);
    feed = std::move(p.write);
    set_nonblocking(feed.get(), true);
  } else {
    child_in = open_dev_null(O_RDONLY);
  }
  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();
  set_nonblocking(out_pipe.read.get(), true);
  set_nonblocking(err_pipe.read.get(), true);

  // The child may stop reading stdin at any moment.
  ScopedSigpipeBlock no_sigpipe;

  std::optional<Clock::time_point> deadline;
  if (command.timeout) deadline = Clock::now() + *command.timeout;

  Job job = fork_exec(prepared, child_in.get(), out_pipe.write.get(), err_pipe.write.get());
  child_in.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  std::optional<ExitStatus> status;

  Capture out{std::move(out_pipe.read), &outcome.out, &outcome.out_truncated, command.capture_limit};
  Capture err{std::move(err_pipe.read), &outcome.err, &outcome.err_truncated, command.capture_limit};
  std::string_view pending_input;
  if (command.stdin_data) pending_input = *command.stdin_data;
  if (feed && pending_input.empty()) feed.reset();

  Life life = Life::running;
  int poll_errno = 0;
  for (;;) {
    if (life != Life::running && !out.fd && !err.fd) break;
    if (cancel != nullptr && cancel->cancelled()) {
      outcome.cancelled = true;
      break;
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      outcome.timed_out = true;
      break;
    }

    pollfd fds[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events) -> pollfd* {
      if (fd < 0) return nullptr;
      fds[n] = pollfd{fd, events, 0};
      return &fds[n++];
    };
    pollfd* out_p = add(out.fd.get(), POLLIN);
    pollfd* err_p = add(err.fd.get(), POLLIN);
    pollfd* feed_p = add(feed.get(), POLLOUT);
    pollfd* life_p = life == Life::running ? add(job.status.get(), POLLIN) : nullptr;
    add(cancel_fd, POLLIN);

    if (::poll(fds, n, poll_timeout(deadline, now)) < 0) {
      if (errno == EINTR) continue;
      // Thrown once the child is dealt with, so that it does not outlive us.
      poll_errno = errno;
      break;
    }

    if (out_p != nullptr && out_p->revents != 0) out.read_once();
    if (err_p != nullptr && err_p->revents != 0) err.read_once();
    if (feed_p != nullptr && feed_p->revents != 0) {
      if ((feed_p->revents & POLLOUT) != 0) {
        ssize_t put = ::write(feed.get(), pending_input.data(), pending_input.size());
        if (put > 0) {
          pending_input.remove_prefix(static_cast<size_t>(put));
          if (pending_input.empty()) feed.reset();
        } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          feed.reset();  // EPIPE: the child does not want the rest.
        }
      } else {
        feed.reset();
      }
    }
    if (life_p != nullptr && life_p->revents != 0) {
      status = read_status(job.status.get());
      life = status ? Life::exited : Life::lost;
      // A keeper gone without a word was killed from outside: nothing
      // watches the job any more, so it ends now, together with whatever
      // holds its streams open.
      if (life == Life::lost) end_job(job, Clock::now() + kKillGrace);
    }
  }
  feed.reset();

  if (life == Life::running) {
    kill_job(job);
    if (readable_by(job.status.get(), Clock::now() + kKillGrace)) {
      status = read_status(job.status.get());
    }
  }
  out.drain();
  err.drain();
  if (status) {
    outcome.exit_code = status->exit_code;
    outcome.signal = status->signal;
  }
  // The job outlives its program only until here: the keeper ends the
  // group and whatever left it, then itself.
  end_job(job, Clock::now() + kKillGrace);
  if (poll_errno != 0) throw os_error(poll_errno, "waiting for a child process");
  outcome.elapsed = Clock::now() - started;
  return outcome;
}

ExitStatus run_attached(const Command& command) {
  if (command.stdin_data || command.timeout) {
    throw Error("an attached child takes no stdin data and no deadline")
        .context(spawning(command.program));
  }
  Prepared prepared = prepare(command);
  UniqueFd stand_ins[3];
  int streams[3] = {0, 1, 2};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    stand_ins[fd] = open_dev_null(fd == 0 ? O_RDONLY : O_WRONLY);
    streams[fd] = stand_ins[fd].get();
  }
  Job job = fork_exec(prepared, streams[0], streams[1], streams[2]);
  for (UniqueFd& fd : stand_ins) fd.reset();
  std::optional<ExitStatus> status = read_status(job.status.get());
  end_job(job, Clock::now() + kKillGrace);
  if (!status) throw Error("the child's keeper ended without its status").context(spawning(command.program));
  return *status;
}

struct Child::State {
  std::mutex mutex;
  std::condition_variable done;
  // Set before the Child exists and never changed: read without the lock.
  pid_t pid = -1;
  bool finished = false;
  ExitStatus status;
  Job job;
  std::thread keeper;

  // Keeper thread body after the fork: waits for the program to end, then
  // has its job ended. It is the forking thread, so the keeper process's
  // parent-death signal stays unarmed until this returns. The lock is held
  // only to publish, never while waiting.
  void keep() {
    std::optional<ExitStatus> got = read_status(job.status.get());
    {
      // kill_group() sends on the socket under the lock, so the socket is
      // touched only under it.
      std::lock_guard lock(mutex);
      job.control.reset();
    }
    reap_job(job, std::nullopt);
    std::lock_guard lock(mutex);
    if (got) status = *got;
    finished = true;
    done.notify_all();
  }
};

Child Child::spawn(const Command& command) {
  if (command.stdin_data) {
    throw Error("a long-lived child takes no stdin data").context(spawning(command.program));
  }
  if (command.timeout) {
    throw Error("a long-lived child takes no time-out").context(spawning(command.program));
  }
  Prepared prepared = prepare(command);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  auto state = std::make_unique<State>();
  std::promise<void> started;
  std::future<void> result = started.get_future();
  state->keeper = std::thread(
      [st = state.get(), prepared = std::move(prepared), in_r = std::move(in.read),
       out_w = std::move(out.write), err_w = std::move(err.write),
       started = std::move(started)]() mutable {
        try {
          st->job = fork_exec(prepared, in_r.get(), out_w.get(), err_w.get());
          st->pid = st->job.pid;
        } catch (...) {
          started.set_exception(std::current_exception());
          return;
        }
        in_r.reset();
        out_w.reset();
        err_w.reset();
        prepared = Prepared{};
        started.set_value();
        st->keep();
      });
  try {
    result.get();
  } catch (...) {
    state->keeper.join();
    throw;
  }
  Child child(std::move(state));
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}

Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { finish(); }

void Child::finish() {
  if (!state_) return;
  kill_group();
  if (state_->keeper.joinable()) state_->keeper.join();
  state_.reset();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

void Child::kill_group() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // The keeper holds the program's zombie until the job ends, so the group
  // id cannot have gone to an unrelated process meanwhile.
  if (!state_->finished) kill_job(state_->job);
}

ExitStatus Child::wait() {
  if (!state_) throw Error("waiting for a child that was moved away");
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->finished; });
  return state_->status;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->finished) return std::nullopt;
  return state_->status;
}

}  // namespace vireton::process
