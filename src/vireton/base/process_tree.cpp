#include "vireton/base/process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>

namespace vireton::process {
namespace {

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
  // When it started, in clock ticks after boot; -1 when not given.
  long long start = -1;
};

// Reads a stat file of /proc: a process's, or one of its threads'.
bool read_stat(const char* path, ProcStat& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
  ssize_t at = close_at + 4;
  for (; at < n && text[at] >= '0' && text[at] <= '9'; ++at) {
    parent = parent * 10 + (text[at] - '0');
  }
  out.parent = static_cast<pid_t>(parent);
  // The start time is the 22nd field, the 18th after the parent.
  for (int field = 4; field < 22 && at < n; ++field) {
    while (at < n && text[at] != ' ') ++at;
    ++at;
  }
  if (at < n && text[at] >= '0' && text[at] <= '9') {
    long long start = 0;
    for (; at < n && text[at] >= '0' && text[at] <= '9'; ++at) start = start * 10 + (text[at] - '0');
    out.start = start;
  }
  return true;
}

bool read_proc_stat(pid_t pid, ProcStat& out) {
  PathBuffer path;
  path.add("/proc/").add(pid).add("/stat");
  return read_stat(path.text, out);
}

bool dead(char state) { return state == 'Z' || state == 'X'; }
bool stopped(char state) { return state == 'T' || state == 't'; }

// What the threads of a process say of it. A process lives while any of
// its threads does: one whose main thread has ended, which /proc shows as
// a zombie, lives on in the others.
struct Threads {
  bool live = false;
  // Every thread that lives is stopped, so none can fork.
  bool stopped = true;
};

// Calls `each` with the path /proc/<pid>/task/<tid>/<file> of each thread
// of the process `pid`.
template <typename F>
void for_each_thread_file(pid_t pid, const char* file, F&& each) {
  PathBuffer tasks_path;
  tasks_path.add("/proc/").add(pid).add("/task");
  const int tasks = ::open(tasks_path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return;
  for_each_pid_entry(tasks, [&](pid_t tid) {
    PathBuffer path;
    path.add(tasks_path.text).add("/").add(tid).add("/").add(file);
    each(static_cast<const char*>(path.text));
  });
  ::close(tasks);
}

// `process` is what /proc/<pid>/stat says, the main thread's state.
Threads read_threads(pid_t pid, const ProcStat& process) {
  Threads threads;
  bool listed = false;
  for_each_thread_file(pid, "stat", [&](const char* path) {
    ProcStat thread;
    if (!read_stat(path, thread)) return;  // a thread that ended meanwhile
    listed = true;
    if (dead(thread.state)) return;
    threads.live = true;
    if (!stopped(thread.state)) threads.stopped = false;
  });
  if (!listed) {
    threads.live = !dead(process.state);
    threads.stopped = stopped(process.state);
  }
  return threads;
}

// for_each_child with any callable.
template <typename F>
void each_child(pid_t owner, F&& each) {
  bool listed = false;
  for_each_thread_file(owner, "children", [&](const char* path) {
    const int list = ::open(path, O_RDONLY | O_CLOEXEC);
    if (list < 0) return;  // a thread that ended meanwhile, or no lists at all
    listed = true;
    for_each_number(list, each);
    ::close(list);
  });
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
// miss, and killed once its subtree has been walked. A process is what its
// threads are: it lives while any of them does, whatever its main thread's
// state, and its children are those of all its threads. SIGSTOP takes
// effect when a thread next runs, so only a process whose living threads
// /proc all shows stopped counts as frozen; one that is not yet is walked
// again in the next round and
// killed then (or regardless, once waiting for it to stop has gone on too
// long: one in an uninterruptible wait, say). A process killed in its
// parent's stead hands its children to the nearest subreaper above it,
// which is still inside the tree, so rounds go on until nothing is left.

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

constexpr long long kKillGraceNs = std::chrono::nanoseconds(kKillGrace).count();
constexpr long long kEndLimitNs = std::chrono::nanoseconds(kEndLimit).count();
// How long a round waits for processes to stop before it kills them anyway.
constexpr long long kFreezeNs = kKillGraceNs / 4;

// One walk over a tree, and what it found.
struct TreeRound {
  // Each process is killed once its subtree has been walked if it was
  // frozen, or regardless with `force`.
  bool force = false;
  // How many of the processes found were not yet stopped.
  int unsettled = 0;
  // How many live processes it found.
  int live = 0;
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
  each_child(pid, [&](pid_t child) {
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

// Stops `pid` (a child of `parent`), walks the children of all its
// threads, then kills it as the round says.
void visit(TreeRound& round, pid_t pid, pid_t parent, int depth) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ESRCH) return;
  ProcStat stat;
  // Checked after the pidfd is open: a pid reaped and reused since it was
  // listed belongs to a process with another parent.
  const bool alive = read_proc_stat(pid, stat) && stat.parent == parent;
  const Threads threads = alive ? read_threads(pid, stat) : Threads{};
  if (!threads.live) {
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
  ++round.live;
  const bool frozen = threads.stopped;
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

// One round over every process beneath `root` but the spared children
// (and what is beneath them).
void walk_tree(TreeRound& round, pid_t root, Spared spare) {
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

}  // namespace

long long start_time(pid_t pid) {
  ProcStat stat;
  return read_proc_stat(pid, stat) ? stat.start : -1;
}

pid_t parent_of(pid_t pid) {
  ProcStat stat;
  return read_proc_stat(pid, stat) ? stat.parent : -1;
}

void for_each_child(pid_t owner, void (*each)(void* context, pid_t child), void* context) {
  each_child(owner, [&](pid_t child) { each(context, child); });
}

int end_tree(pid_t root, const TreeOwner& owner, SurvivorName (&names)[kMaxNamed]) {
  const long long started = monotonic_ns();
  // When a process of the tree was last seen to end, and how many the last
  // round found alive: a process killed is no survivor while the kernel is
  // still ending what was killed (slowly, when the machine is loaded).
  long long ending = started;
  int lived = -1;
  for (;;) {
    TreeRound round;
    round.force = monotonic_ns() - started >= kFreezeNs;
    walk_tree(round, root, owner.spare);
    const Reaped reaped = owner.reap(owner.context);
    if (!reaped.left) {
      // Only a round that reaps nothing has seen every process.
      if (!reaped.any) return 0;
      continue;
    }
    const long long now = monotonic_ns();
    if (reaped.any || lived < 0 || round.live < lived) ending = now;
    lived = round.live;
    if (now - ending >= kKillGraceNs || now - started >= kEndLimitNs) break;
    owner.pause(owner.context, round.unsettled > 0 ? 1 : 5);
  }
  TreeRound last;
  last.force = true;
  last.names = names;
  last.names_room = kMaxNamed;
  walk_tree(last, root, owner.spare);
  return last.named;
}

void kill_tree(pid_t root, Spared spare) {
  TreeRound round;
  round.force = true;
  walk_tree(round, root, spare);
}

}  // namespace vireton::process
