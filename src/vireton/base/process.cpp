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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "vireton/base/isolation.h"
#include "vireton/base/landlock.h"
#include "vireton/base/log.h"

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
  std::shared_ptr<const isolation::Plan> world;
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
  if (command.world) {
    if (command.landlock_ruleset >= 0) {
      throw Error("a program in a world of its own takes no ruleset from outside")
          .context(spawning(command.program));
    }
    p.world = with_context(spawning(command.program),
                           [&] { return isolation::prepare(*command.world); });
  }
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
  kStageSession,
  kStageWorld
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

int enter_world(const Prepared& p, int report_fd, int status_fd);

// Runs in the program's process, forked by its keeper: async-signal-safe
// calls only. In a world of its own this process is the world's PID 1 until
// enter_world has forked the program, and the pids the kernel tells it are
// the world's until then, but /proc is still the machine's.
[[noreturn]] void program_stub(const Prepared& p, int in, int out, int err, int report_fd,
                               int status_fd, pid_t keeper) {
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
  if ((p.world ? isolation::host_parent() : ::getppid()) != keeper) end_fork(127);
  const int ruleset = p.world ? enter_world(p, report_fd, status_fd) : p.landlock_ruleset;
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
    if (const int refused = landlock::restrict_self(ruleset); refused != 0) {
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
// Messages: keeper -> parent on the status pipe, the program's pid and
// then KeeperRecords: the program's status once it has ended, and when the
// job is over the survivors, if any, before the pipe closes. Parent ->
// keeper on the control socket, one byte each: a signal number passed on
// to the program's group, SIGKILL to end the whole job; the socket's end
// ends the whole job too.

struct KeeperRecord {
  enum Kind : int { exited = 1, signalled, survivor };
  int kind;
  int value;  // the exit code, the signal or the survivor's pid
  char command[16];  // a survivor's
};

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
  record.kind = KeeperRecord::exited;
  record.value =
      WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  write_whole(status_fd, &record, sizeof record);
  end_fork(record.value);
}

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

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = 0;
  pid_t parent = -1;
  char command[16] = {};
};

bool read_proc_stat(pid_t pid, ProcStat& out) {
  PathBuffer path;
  path.add("/proc/").add(pid).add("/stat");
  const int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "pid (command) state ppid ...": the command may hold anything, even ")".
  ssize_t open_at = 0;
  while (open_at < n && text[open_at] != '(') ++open_at;
  ssize_t close_at = n - 1;
  while (close_at > open_at && text[close_at] != ')') --close_at;
  if (close_at <= open_at || close_at + 4 >= n) return false;
  size_t length = 0;
  for (ssize_t i = open_at + 1; i < close_at && length + 1 < sizeof out.command; ++i) {
    out.command[length++] = text[i];
  }
  out.command[length] = '\0';
  out.state = text[close_at + 2];
  long parent = 0;
  for (ssize_t i = close_at + 4; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    parent = parent * 10 + (text[i] - '0');
  }
  out.parent = static_cast<pid_t>(parent);
  return true;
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
    ProcStat stat;
    if (read_proc_stat(pid, stat) && stat.parent == owner) each(pid);
  });
  ::close(proc);
}

// ---- Ending a process tree ----
//
// A tree is ended from the top: each process is stopped (SIGSTOP) before
// its children are read, so that none can fork a child the walk would
// miss, and killed once its subtree has been walked. SIGSTOP takes effect
// when the process next runs, so only a process /proc shows stopped counts
// as frozen; one that is not yet is walked again in the next round and
// killed then (or regardless, once waiting for it to stop has gone on too
// long: one in an uninterruptible wait, say). A process killed in its
// parent's stead hands its children to the nearest subreaper above it,
// which is still inside the tree, so rounds go on until nothing is left.
// Everything here is async-signal-safe: the keeper runs it.

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

constexpr long long kKillGraceNs = std::chrono::nanoseconds(kKillGrace).count();
// How long a round waits for processes to stop before it kills them anyway.
constexpr long long kFreezeNs = kKillGraceNs / 4;

// A survivor as the keeper reports it, without allocating.
struct SurvivorName {
  pid_t pid;
  char command[16];
};

// One walk over a tree, and what it found.
struct TreeRound {
  // Each process is killed once its subtree has been walked if it was
  // frozen, or regardless with `force`.
  bool force = false;
  // How many of the processes found were not yet stopped.
  int unsettled = 0;
  // When set, the processes found that had not died are written here.
  SurvivorName* names = nullptr;
  int names_room = 0;
  int named = 0;
};

// Deeper processes are left for later rounds, which find them once the
// processes above them are gone.
constexpr int kMaxTreeDepth = 200;

// Up to `room` children of `pid` into `out`, after the first `skip`.
int children_of(pid_t pid, int skip, pid_t* out, int room) {
  int seen = 0;
  int got = 0;
  for_each_child(pid, [&](pid_t child) {
    if (seen++ >= skip && got < room) out[got++] = child;
  });
  return got;
}

// Signals through a pidfd where there is one: it names the process itself,
// never another that got its pid after it was reaped.
void send_signal(int pidfd, pid_t pid, int sig) {
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  } else {
    ::kill(pid, sig);
  }
}

// Stops `pid` (a child of `parent`), walks its children, then kills it as
// the round says.
void visit(TreeRound& round, pid_t pid, pid_t parent, int depth) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ESRCH) return;
  ProcStat stat;
  // Checked after the pidfd is open: a pid reaped and reused since it was
  // listed belongs to a process with another parent.
  if (!read_proc_stat(pid, stat) || stat.parent != parent || stat.state == 'Z' ||
      stat.state == 'X') {
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
  const bool frozen = stat.state == 'T' || stat.state == 't';
  if (!frozen) ++round.unsettled;
  send_signal(pidfd, pid, SIGSTOP);
  if (depth < kMaxTreeDepth) {
    pid_t children[32];
    for (int skip = 0;;) {
      const int got = children_of(pid, skip, children, 32);
      for (int i = 0; i < got; ++i) visit(round, children[i], pid, depth + 1);
      if (got < 32) break;
      skip += got;
    }
  }
  if (frozen || round.force) send_signal(pidfd, pid, SIGKILL);
  if (round.names != nullptr && round.named < round.names_room) {
    SurvivorName& name = round.names[round.named++];
    name.pid = pid;
    for (size_t i = 0; i < sizeof name.command; ++i) name.command[i] = stat.command[i];
  }
  if (pidfd >= 0) ::close(pidfd);
}

// One round over every process beneath `root` but the children `spare`
// picks (and what is beneath them).
template <typename Spare>
void walk_tree(TreeRound& round, pid_t root, Spare&& spare) {
  pid_t children[32];
  for (int skip = 0;;) {
    const int got = children_of(root, skip, children, 32);
    for (int i = 0; i < got; ++i) {
      if (!spare(children[i])) visit(round, children[i], root, 1);
    }
    if (got < 32) break;
    skip += got;
  }
}

// The most survivors one job's end names.
constexpr int kMaxNamed = 64;

// A last round, which kills whatever it finds and names it in `names`;
// gives how many it named.
template <typename Spare>
int name_survivors(pid_t root, Spare&& spare, SurvivorName (&names)[kMaxNamed]) {
  TreeRound last;
  last.force = true;
  last.names = names;
  last.names_room = kMaxNamed;
  walk_tree(last, root, spare);
  return last.named;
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

  // A world's PID 1 is cloned like a fork, in namespaces of its own.
  const pid_t program =
      p.world ? static_cast<pid_t>(::syscall(SYS_clone, isolation::clone_flags(*p.world) | SIGCHLD,
                                             nullptr, nullptr, nullptr, nullptr))
              : ::fork();
  if (program == 0) program_stub(p, in, out, err, report_fd, status_fd, self);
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

  bool reported = false;
  auto report = [&](bool exited, int value) {
    KeeperRecord record{};
    record.kind = exited ? KeeperRecord::exited : KeeperRecord::signalled;
    record.value = value;
    write_whole(status_fd, &record, sizeof record);
    reported = true;
  };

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
    if (!reported) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == program) {
        report(info.si_code == CLD_EXITED, info.si_status);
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

  // Reaps every child that has ended, the program's status told first;
  // false once the keeper has no child left at all.
  auto reap = [&]() -> bool {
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
  };
  const long long started = monotonic_ns();
  for (;;) {
    TreeRound round;
    round.force = monotonic_ns() - started >= kFreezeNs;
    walk_tree(round, self, [](pid_t) { return false; });
    if (!reap()) end_fork(0);
    if (monotonic_ns() - started >= kKillGraceNs) break;
    keeper_wait(sigfd, -1, round.unsettled > 0 ? 1 : 5);
  }

  // What is still there cannot be ended now: named, and then kept (and
  // killed again) until it ends, so that nothing it leaves goes elsewhere.
  SurvivorName names[kMaxNamed];
  const int named = name_survivors(self, [](pid_t) { return false; }, names);
  for (int i = 0; i < named; ++i) {
    KeeperRecord record{};
    record.kind = KeeperRecord::survivor;
    record.value = names[i].pid;
    for (size_t c = 0; c < sizeof record.command; ++c) record.command[c] = names[i].command[c];
    write_whole(status_fd, &record, sizeof record);
  }
  ::close(status_fd);
  for (;;) {
    if (!reap()) end_fork(0);
    keeper_wait(sigfd, -1, 1000);
    TreeRound round;
    round.force = true;
    walk_tree(round, self, [](pid_t) { return false; });
  }
}

// A started job, seen from this process.
struct Job {
  pid_t keeper = -1;
  pid_t pid = -1;     // the program
  UniqueFd status;    // from the keeper: the program's pid, then KeeperRecords
  UniqueFd control;   // to the keeper
  // What the keeper has said so far, and whether it has said all (closed
  // the status pipe).
  std::optional<ExitStatus> exit;
  std::vector<Survivor> survivors;
  bool told_all = false;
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
// a stray, which is ended with all beneath it, as a keeper ends its job,
// and reaped whenever a keeper has been reaped.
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

std::vector<Survivor> survivors_of(const SurvivorName* names, int count) {
  std::vector<Survivor> survivors;
  for (int i = 0; i < count; ++i) survivors.push_back(Survivor{names[i].pid, names[i].command});
  return survivors;
}

// Reaps the child `pid` if it has ended; true then, or when it is no child
// of this process any more. Only an exit counts: a child traced by a
// thread of this process also reports its stops here.
bool reap_if_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
    return errno == ECHILD;
  }
  if (info.si_pid != pid ||
      (info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED)) {
    return false;
  }
  ::waitpid(pid, nullptr, WNOHANG | __WALL);
  return true;
}

// Ends every stray and all beneath it, the way a keeper ends its job, and
// reaps the strays. Those that have not ended within the grace period are
// returned, and kept as lingering: reaped once they end, not waited for
// again.
std::vector<Survivor> end_strays(Keepers& k) {
  const auto started = Clock::now();
  auto spared = [&](pid_t pid) { return k.live.contains(pid) || k.lingering.contains(pid); };
  for (;;) {
    TreeRound round;
    round.force = Clock::now() - started >= std::chrono::nanoseconds(kFreezeNs);
    walk_tree(round, k.process, spared);
    std::vector<pid_t> strays;
    for_each_child(k.process, [&](pid_t pid) {
      if (!k.live.contains(pid)) strays.push_back(pid);
    });
    std::vector<pid_t> left;
    bool reaped_any = false;
    for (const pid_t pid : strays) {
      if (reap_if_ended(pid)) {
        k.lingering.erase(pid);
        reaped_any = true;
      } else if (!k.lingering.contains(pid)) {
        left.push_back(pid);
      }
    }
    // A stray that ended after the children were listed has handed its own
    // children up to this process: only a round that reaps nothing has
    // seen them all.
    if (left.empty()) {
      if (!reaped_any) return {};
      continue;
    }
    if (Clock::now() - started >= kKillGrace) {
      SurvivorName names[kMaxNamed];
      const int named = name_survivors(k.process, spared, names);
      k.lingering.insert(left.begin(), left.end());
      return survivors_of(names, named);
    }
    ::poll(nullptr, 0, round.unsettled > 0 ? 1 : 5);
  }
}

void warn_survivors(const std::vector<Survivor>& survivors, std::string_view program) {
  if (survivors.empty()) return;
  log::warn("vireton::process",
            "processes started by {} could not be ended and are still there: {}", program,
            describe(survivors));
}

// Reaps a keeper, then every stray; gives the strays that would not end.
std::vector<Survivor> reap_keeper(pid_t keeper) {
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
  std::vector<Survivor> survivors = end_strays(k);
  if (k.live.empty() && k.lingering.empty()) k.adopt_orphans(false);
  return survivors;
}

// Reaps a keeper on a thread of its own whenever it ends, and logs the
// strays that would not end then.
void reap_in_background(pid_t keeper, std::string_view program) {
  try {
    std::thread([keeper, program = std::string(program)] {
      warn_survivors(reap_keeper(keeper), program);
    }).detach();
  } catch (const std::system_error&) {
    // The zombie stays until the program ends.
  }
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
  if (keeper > 0) {
    k.live.insert(keeper);
    // A lingering stray reaped elsewhere (by a tracer of this process) has
    // left its pid free.
    k.lingering.erase(keeper);
  }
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
  warn_survivors(reap_keeper(keeper), p.program);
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
    case kStageWorld:
      throw os_error(r.err, "making a world of its own").context(spawning(p.program));
    default:
      throw os_error(r.err, spawning(p.program));
  }
}

enum class Life { running, exited, lost };

// Reads one record from the keeper into the job; false once the keeper has
// said all (or is gone without a word, killed from outside).
bool read_record(Job& job) {
  if (job.told_all) return false;
  KeeperRecord record{};
  size_t have = 0;
  while (have < sizeof record) {
    const ssize_t got =
        read_retry(job.status.get(), reinterpret_cast<char*>(&record) + have, sizeof record - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  if (have < sizeof record) {
    job.told_all = true;
    return false;
  }
  switch (record.kind) {
    // The first word of the program's end stands: a world's PID 1 tells it
    // before it ends itself, and may be killed, with the world, after.
    case KeeperRecord::exited:
      if (!job.exit) job.exit = ExitStatus{record.value, std::nullopt};
      break;
    case KeeperRecord::signalled:
      if (!job.exit) job.exit = ExitStatus{std::nullopt, record.value};
      break;
    case KeeperRecord::survivor:
      record.command[sizeof record.command - 1] = '\0';
      job.survivors.push_back(Survivor{record.value, record.command});
      break;
    default:
      break;
  }
  return true;
}

// Reads the keeper's records until the program's status or the end.
void wait_for_program(Job& job) {
  while (!job.exit && read_record(job)) {
  }
}

// One byte to the keeper: a signal for the program's group, or SIGKILL to
// end the whole job. Nothing once the keeper is gone (no SIGPIPE either).
void tell_keeper(const Job& job, int signal) {
  if (!job.control) return;
  const auto command = static_cast<unsigned char>(signal);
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

// Reaps the keeper, which has ended its job or been killed, waiting until
// `limit` at most; one that has not ended by then (stuck in the kernel) is
// reaped in the background. Gives the strays that would not end.
std::vector<Survivor> reap_job(Job& job, Clock::time_point limit, std::string_view program) {
  const pid_t keeper = std::exchange(job.keeper, -1);
  if (keeper < 0) return {};
  UniqueFd pidfd = open_pidfd(keeper);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == keeper) {
      return reap_keeper(keeper);
    }
    if (Clock::now() >= limit) break;
    if (pidfd) {
      pollfd pfd{pidfd.get(), POLLIN, 0};
      ::poll(&pfd, 1, poll_timeout(limit, Clock::now()));
    } else {
      ::poll(nullptr, 0, 5);
    }
  }
  reap_in_background(keeper, program);
  return {};
}

// Ends the job (the keeper ends every process beneath it when its control
// socket closes), takes what the keeper tells of it (the program's status
// if not yet known, the survivors) and reaps the keeper. A keeper that has
// not told all within twice the grace period is killed, and its job is
// ended as strays. Once ended, a job is not ended again. Survivors are
// logged, as from `program`.
void end_job(Job& job, std::string_view program) {
  // A Child's keeping thread has closed it already, under the lock that its
  // kill_group() reads it under: closed again here, unlocked, that write
  // would race with the read.
  if (job.control) job.control.reset();
  if (job.keeper < 0) return;
  const auto limit = Clock::now() + 2 * kKillGrace;
  while (!job.told_all && readable_by(job.status.get(), limit)) read_record(job);
  if (!job.told_all) ::kill(job.keeper, SIGKILL);
  if (job.survivors.empty()) {
    std::vector<Survivor> strays = reap_job(job, limit + kKillGrace, program);
    job.survivors.insert(job.survivors.end(), strays.begin(), strays.end());
  } else {
    // The keeper stays until they end.
    reap_in_background(std::exchange(job.keeper, -1), program);
  }
  warn_survivors(job.survivors, program);
}

// ---- Signals an attached program is given ----

// What the user and the system send to stop a program on the terminal.
constexpr int kPassedOn[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The write end of the pipe of the PassedOnSignals in place, for the
// handler; -1 when there is none.
std::atomic<int> passed_on_pipe{-1};

void note_passed_on(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const int fd = passed_on_pipe.load(std::memory_order_relaxed);
  if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
    // A full pipe already holds more signals than are acted on.
  }
  errno = saved;
}

// For its lifetime, the signals of kPassedOn that this process does not
// ignore land in a pipe instead of having their usual effect; the former
// dispositions come back at the end.
class PassedOnSignals {
 public:
  PassedOnSignals() {
    Pipe p = make_pipe();
    set_nonblocking(p.read.get(), true);
    set_nonblocking(p.write.get(), true);
    read_ = std::move(p.read);
    write_ = std::move(p.write);
    passed_on_pipe.store(write_.get());
    struct sigaction note {};
    note.sa_handler = note_passed_on;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kPassedOn); ++i) {
      struct sigaction old {};
      if (::sigaction(kPassedOn[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      if (::sigaction(kPassedOn[i], &note, &old_[i]) == 0) taken_[i] = true;
    }
  }
  ~PassedOnSignals() {
    for (size_t i = 0; i < std::size(kPassedOn); ++i) {
      if (taken_[i]) ::sigaction(kPassedOn[i], &old_[i], nullptr);
    }
    passed_on_pipe.store(-1);
  }
  PassedOnSignals(const PassedOnSignals&) = delete;
  PassedOnSignals& operator=(const PassedOnSignals&) = delete;

  int fd() const { return read_.get(); }
  // The next signal that arrived, or 0.
  int take() {
    unsigned char byte = 0;
    return read_retry(read_.get(), &byte, 1) == 1 ? byte : 0;
  }

 private:
  UniqueFd read_;
  UniqueFd write_;
  struct sigaction old_[std::size(kPassedOn)] {};
  bool taken_[std::size(kPassedOn)] = {};
};

// Attached programs share the terminal and the signal dispositions: one at
// a time.
std::mutex& attached_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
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

std::string describe(const std::vector<Survivor>& survivors) {
  std::string text;
  for (const Survivor& survivor : survivors) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} ({})", survivor.pid, survivor.command);
  }
  return text;
}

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
      read_record(job);
      if (job.exit) {
        life = Life::exited;
      } else if (job.told_all) {
        // A keeper gone without a word was killed from outside: nothing
        // watches the job any more, so it ends now, together with whatever
        // holds its streams open.
        life = Life::lost;
        end_job(job, command.program);
      }
    }
  }
  feed.reset();

  // The job outlives its program only until here: the keeper ends every
  // process beneath it, then itself.
  end_job(job, command.program);
  out.drain();
  err.drain();
  if (job.exit) {
    outcome.exit_code = job.exit->exit_code;
    outcome.signal = job.exit->signal;
  }
  outcome.survivors = std::move(job.survivors);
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
  std::lock_guard one_at_a_time(attached_mutex());
  // Taken before the start, so that a Ctrl-C meanwhile is passed on too.
  PassedOnSignals signals;
  UniqueFd stand_ins[3];
  int streams[3] = {0, 1, 2};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    stand_ins[fd] = open_dev_null(fd == 0 ? O_RDONLY : O_WRONLY);
    streams[fd] = stand_ins[fd].get();
  }
  Job job = fork_exec(prepared, streams[0], streams[1], streams[2]);
  for (UniqueFd& fd : stand_ins) fd.reset();

  // The first signal is passed on and the program given kStopGrace to end;
  // a second one, or the grace running out, ends the job by force.
  std::optional<Clock::time_point> force_at;
  bool forced = false;
  while (!job.exit && !job.told_all) {
    pollfd fds[2] = {{job.status.get(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (::poll(fds, 2, poll_timeout(forced ? std::nullopt : force_at, Clock::now())) < 0 &&
        errno != EINTR) {
      break;
    }
    for (int signal; (signal = signals.take()) != 0;) {
      if (!force_at) {
        tell_keeper(job, signal);
        force_at = Clock::now() + kStopGrace;
      } else if (!forced) {
        tell_keeper(job, SIGKILL);
        forced = true;
      }
    }
    if (fds[0].revents != 0) read_record(job);
    if (force_at && !forced && Clock::now() >= *force_at) {
      tell_keeper(job, SIGKILL);
      forced = true;
    }
  }
  end_job(job, command.program);
  if (!job.exit) {
    throw Error("the child's keeper ended without its status").context(spawning(command.program));
  }
  return *job.exit;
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

  std::string program;

  // Keeper thread body after the fork: waits for the program to end, then
  // has its job ended. It is the forking thread, so the keeper process's
  // parent-death signal stays unarmed until this returns. The lock is held
  // only to publish, never while waiting.
  void keep() {
    wait_for_program(job);
    {
      // kill_group() sends on the socket under the lock, so the socket is
      // touched only under it.
      std::lock_guard lock(mutex);
      job.control.reset();
    }
    end_job(job, program);
    std::lock_guard lock(mutex);
    if (job.exit) status = *job.exit;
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
  state->program = command.program;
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
  if (!state_->finished) tell_keeper(state_->job, SIGKILL);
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
