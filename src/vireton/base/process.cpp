#include "vireton/base/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <unordered_set>

#include <fmt/format.h>

extern char** environ;

namespace vireton::process {
namespace {

using Clock = std::chrono::steady_clock;

// The children fork_exec started that have not been reaped. Every other
// child of this process is an adopted orphan. Forking and registering
// happen under the lock, and so do listing orphans and killing them, so a
// fresh child can never be taken for one.
std::mutex& started_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_set<pid_t>& started_pids() {
  static std::unordered_set<pid_t> pids;
  return pids;
}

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

// What the child reports through the close-on-exec pipe when it cannot
// reach execve.
enum Stage : int { kStageExec = 1, kStageChdir, kStagePdeathsig, kStageStdio };
struct Report {
  int stage;
  int err;
};

[[noreturn]] void child_fail(int report_fd, int stage) {
  Report r{stage, errno};
  if (::write(report_fd, &r, sizeof r) < 0) {
    // Nothing more can be done; the parent sees exit status 127.
  }
  ::_exit(127);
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

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_stub(const Prepared& p, int in, int out, int err, int report_fd,
                             pid_t parent) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, kStagePdeathsig);
  // The parent may have died before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // Descendants orphaned while the child lives stay in its tree instead of
  // coming to us, where they would look like leftovers of a finished run.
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

ExitStatus reap(pid_t pid);

pid_t fork_exec(const Prepared& p, int in, int out, int err) {
  Pipe report = make_pipe();

  // With every signal blocked, no handler of ours can run in the child
  // before it has reset the dispositions.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Orphans of our children come to us rather than to init, so that they
  // can be ended after their run. Process-wide; repeated because a forked
  // copy of this program does not inherit it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::unique_lock registry(started_mutex());
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) child_stub(p, in, out, err, report.write.get(), parent);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw os_error(fork_errno, spawning(p.program));
  started_pids().insert(pid);
  registry.unlock();

  // Also done by the child: whichever runs first, the group exists before
  // anyone could signal it.
  ::setpgid(pid, pid);
  report.write.reset();

  Report r{};
  size_t have = 0;
  while (have < sizeof r) {
    ssize_t got = read_retry(report.read.get(), reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  if (have == 0) return pid;

  reap(pid);
  if (have < sizeof r) throw Error("the child failed before it could report why").context(spawning(p.program));
  switch (r.stage) {
    case kStageChdir:
      throw os_error(r.err, fmt::format("changing directory to {}", p.cwd)).context(spawning(p.program));
    case kStagePdeathsig:
      throw os_error(r.err, "arming the parent-death signal").context(spawning(p.program));
    case kStageStdio:
      throw os_error(r.err, "connecting standard streams").context(spawning(p.program));
    default:
      throw os_error(r.err, spawning(p.program));
  }
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

enum class Life { running, exited, lost };

// Looks without reaping: the zombie keeps the pid, and with it the process
// group id, reserved, so the group can still be killed safely afterwards.
Life peek(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? Life::exited : Life::running;
    }
    if (errno != EINTR) return Life::lost;
  }
}

ExitStatus reap(pid_t pid) {
  // Wait without reaping first, so the lock is held only for the reap: the
  // pid must leave the registry no later than it becomes free for reuse.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) break;
  }
  std::lock_guard lock(started_mutex());
  started_pids().erase(pid);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return decode(status);
    if (got == 0 || errno != EINTR) return {};
  }
}

void kill_job(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // The leader itself, in case it moved to another group.
  ::kill(pid, SIGKILL);
}

UniqueFd open_pidfd(pid_t pid) {
  // Without pidfd (kernels before 5.3) the loops fall back to short ticks.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int poll_timeout(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until the child has exited (unreaped) or `limit` passes.
Life wait_exit_until(pid_t pid, int pidfd, Clock::time_point limit) {
  for (;;) {
    Life life = peek(pid);
    if (life != Life::running) return life;
    auto now = Clock::now();
    if (now >= limit) return Life::running;
    int timeout = poll_timeout(limit, now);
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      ::poll(&pfd, 1, timeout);
    } else {
      ::poll(nullptr, 0, std::min(timeout, 5));
    }
  }
}

void add_pids(std::string_view text, std::vector<pid_t>& pids) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    pid_t pid = 0;
    auto [next, ec] = std::from_chars(at, end, pid);
    if (ec == std::errc()) {
      pids.push_back(pid);
      at = next;
    } else {
      ++at;
    }
  }
}

// A /proc file's text; nothing when it cannot be opened.
std::optional<std::string> read_small(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read_retry(fd.get(), buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The adopted orphans among this process's children (with the children
// the main thread started): the kernel hands an orphan to the first live
// thread of its new parent, which is the main thread while it runs. On a
// kernel built without child lists, every process's parent field is read.
std::vector<pid_t> own_children() {
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  if (auto text = read_small(fmt::format("/proc/self/task/{}/children", self))) {
    add_pids(*text, pids);
    return pids;
  }
  if (DIR* all = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(all)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const std::string stat = read_small(fmt::format("/proc/{}/stat", entry->d_name)).value_or("");
      // "pid (name) state ppid ...": the name may hold anything, even ")".
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      std::vector<pid_t> fields;
      add_pids(std::string_view(stat).substr(close + 4, 24), fields);
      if (!fields.empty() && fields.front() == self) add_pids(entry->d_name, pids);
    }
    ::closedir(all);
  }
  return pids;
}

// Kills and reaps every adopted orphan. The children of each one killed
// are adopted in their turn and go in the next round. One that will not die
// within the grace period (stuck in the kernel) is left to a later sweep.
void end_orphans() {
  const auto limit = Clock::now() + kKillGrace;
  for (;;) {
    std::vector<pid_t> orphans;
    {
      std::lock_guard lock(started_mutex());
      for (pid_t pid : own_children()) {
        if (started_pids().contains(pid)) continue;
        ::kill(pid, SIGKILL);
        orphans.push_back(pid);
      }
    }
    if (orphans.empty()) return;
    for (pid_t pid : orphans) {
      UniqueFd pidfd = open_pidfd(pid);
      if (wait_exit_until(pid, pidfd.get(), limit) == Life::running) return;
      // A concurrent sweep may have reaped it already, and its pid may have
      // gone to a fresh child since: reap only what is still an orphan.
      std::lock_guard lock(started_mutex());
      if (started_pids().contains(pid)) continue;
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    if (Clock::now() >= limit) return;
  }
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

void end_all_children() {
  {
    std::lock_guard lock(started_mutex());
    // Not yet reaped, so each pid (and the group named after it) is still
    // ours.
    for (pid_t pid : started_pids()) ::kill(-pid, SIGKILL);
  }
  end_orphans();
}

Outcome run(const Command& command, const CancelToken* cancel) {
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

  const pid_t pid =
      fork_exec(prepared, child_in.get(), out_pipe.write.get(), err_pipe.write.get());
  child_in.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  UniqueFd pidfd = open_pidfd(pid);

  Capture out{std::move(out_pipe.read), &outcome.out, &outcome.out_truncated, command.capture_limit};
  Capture err{std::move(err_pipe.read), &outcome.err, &outcome.err_truncated, command.capture_limit};
  std::string_view pending_input;
  if (command.stdin_data) pending_input = *command.stdin_data;
  if (feed && pending_input.empty()) feed.reset();

  Life life = Life::running;
  bool check_life = true;
  int poll_errno = 0;
  for (;;) {
    if (life == Life::running && check_life) life = peek(pid);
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
    pollfd* life_p = life == Life::running ? add(pidfd.get(), POLLIN) : nullptr;
    add(cancel_fd, POLLIN);

    int timeout = poll_timeout(deadline, now);
    if (life == Life::running && !pidfd) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    if (::poll(fds, n, timeout) < 0) {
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
    check_life = !pidfd || (life_p != nullptr && life_p->revents != 0);
  }
  feed.reset();

  if (life == Life::running) {
    kill_job(pid);
    life = wait_exit_until(pid, pidfd.get(), Clock::now() + kKillGrace);
  }
  out.drain();
  err.drain();
  if (life == Life::exited) {
    // The job outlives its leader only until here.
    kill_job(pid);
    ExitStatus status = reap(pid);
    outcome.exit_code = status.exit_code;
    outcome.signal = status.signal;
  } else if (life == Life::running) {
    // Unkillable for now (stuck in the kernel): reap it whenever it ends.
    try {
      std::thread([pid] { reap(pid); }).detach();
    } catch (const std::system_error&) {
      // The zombie stays until the program ends.
    }
  }
  end_orphans();
  if (poll_errno != 0) throw os_error(poll_errno, "waiting for a child process");
  outcome.elapsed = Clock::now() - started;
  return outcome;
}

struct Child::State {
  std::mutex mutex;
  std::condition_variable done;
  pid_t pid = -1;
  bool finished = false;
  ExitStatus status;
  std::thread keeper;

  // Keeper thread body after the fork: waits for the leader to end, then
  // ends its job and reaps it. It is the forking thread, so the child's
  // parent-death signal stays unarmed until this returns.
  void keep() {
    Life life = Life::running;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
        life = Life::exited;
        break;
      }
      if (errno != EINTR) {
        life = Life::lost;
        break;
      }
    }
    std::lock_guard lock(mutex);
    if (life == Life::exited) {
      kill_job(pid);
      status = reap(pid);
      end_orphans();
    }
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
  std::promise<pid_t> started;
  std::future<pid_t> result = started.get_future();
  state->keeper = std::thread(
      [st = state.get(), prepared = std::move(prepared), in_r = std::move(in.read),
       out_w = std::move(out.write), err_w = std::move(err.write),
       started = std::move(started)]() mutable {
        pid_t pid = -1;
        try {
          pid = fork_exec(prepared, in_r.get(), out_w.get(), err_w.get());
        } catch (...) {
          started.set_exception(std::current_exception());
          return;
        }
        in_r.reset();
        out_w.reset();
        err_w.reset();
        prepared = Prepared{};
        {
          std::lock_guard lock(st->mutex);
          st->pid = pid;
        }
        started.set_value(pid);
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

pid_t Child::pid() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

void Child::kill_group() {
  std::lock_guard lock(state_->mutex);
  // Under the lock the keeper cannot reap in between, so the pid cannot
  // have been reused by an unrelated process.
  if (!state_->finished) kill_job(state_->pid);
}

ExitStatus Child::wait() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->finished; });
  return state_->status;
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (!state_->finished) return std::nullopt;
  return state_->status;
}

}  // namespace vireton::process
