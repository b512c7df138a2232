#include "vireton/base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "vireton/base/cancel.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/isolation.h"
#include "vireton/base/isolation_child.h"
#include "vireton/base/log.h"
#include "vireton/base/process_bound.h"
#include "vireton/base/process_keeper.h"
#include "vireton/base/process_tree.h"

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
  if (command.view) {
    if (command.world || command.landlock_ruleset >= 0) {
      throw Error("a program in a view takes no world and no ruleset")
          .context(spawning(command.program));
    }
    p.view = with_context(spawning(command.program),
                          [&] { return isolation::prepare_view(*command.view); });
  }
  if (command.max_tasks || command.max_memory || command.max_cpus) {
    p.cgroup = JobCgroup::make(
        {.tasks = command.max_tasks, .memory_bytes = command.max_memory, .cpus = command.max_cpus});
  }
  if (command.max_tasks && !(p.cgroup && p.cgroup->holds_tasks()) && ::getuid() != 0) {
    const bool apart = p.world && p.world->user_namespace && user_namespaces_count_apart();
    p.max_user_tasks = *command.max_tasks + (apart ? 0 : user_tasks());
  }
  if (command.max_open_files) p.max_open_files = *command.max_open_files;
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
  // Kept until the keeper is reaped, when nothing of the job is left in it.
  std::shared_ptr<const JobCgroup> cgroup;
};

UniqueFd open_pidfd(pid_t pid) {
  // Without pidfd (kernels before 5.3) the loops fall back to short ticks.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// ---- Strays ----
//
// A keeper killed from outside (by its own job, say) hands whatever it
// kept to the nearest subreaper above it. While it has a live keeper this
// process is that subreaper, so nothing a job started can reach init. A
// keeper that exits on its own has ended its whole job (it exits only once
// it has no child left), so only a killed keeper leaves strays: the
// children of this process that started no earlier than that keeper (all
// of its job did) and that are neither a live keeper nor a child this
// process already had when it started its first job. These are ended with
// all beneath them, as a keeper ends its job, once the killed keeper is
// reaped. So a child the program inherited (`helper & exec vireton`) is
// never touched, nor anything beneath it, nor an orphan that came here
// from elsewhere before the killed keeper started (as one does to the
// first process of a container); one that came here later is
// indistinguishable from the job's and ends with it. Strays that ended are
// reaped whenever a keeper has been reaped.
// (A cgroup or a PID namespace would do the same where one can be made;
// this works wherever the program runs.) Forking a keeper and recording
// it happen under the one lock that the search for strays holds, so a
// keeper just forked is never taken for one.

struct Keepers {
  std::mutex mutex;
  // The process the rest describes: a process forked from this one by
  // other means starts with no keepers and is no subreaper.
  pid_t process = 0;
  bool subreaper = false;
  std::set<pid_t> live;
  // Strays killed that had not ended (named as survivors): they are
  // reaped once they end, not waited for again.
  std::set<pid_t> lingering;
  // The children this process had when it started its first job. Never
  // reaped here, so their pids are not reused while this process lives.
  std::set<pid_t> inherited;

  void own() {
    const pid_t self = ::getpid();
    if (process == self) return;
    process = self;
    subreaper = false;
    live.clear();
    lingering.clear();
    inherited.clear();
    for_each_child(
        self, [](void* into, pid_t pid) { static_cast<std::set<pid_t>*>(into)->insert(pid); },
        &inherited);
  }
  // A subreaper only while something may leave orphans here, so that
  // orphans of what this process did not start go on to init otherwise.
  void adopt_orphans(bool on) {
    if (on == subreaper) return;
    if (::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0) == 0) subreaper = on;
  }
  // Every child of this process that no job of its own keeps.
  std::vector<pid_t> unkept_children() const {
    std::vector<pid_t> children;
    for_each_child(
        process,
        [](void* into, pid_t pid) { static_cast<std::vector<pid_t>*>(into)->push_back(pid); },
        &children);
    std::erase_if(children,
                  [&](pid_t pid) { return live.contains(pid) || inherited.contains(pid); });
    return children;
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

// Reaps every unkept child that has ended.
void reap_ended(Keepers& k) {
  for (const pid_t pid : k.unkept_children()) {
    if (reap_if_ended(pid)) k.lingering.erase(pid);
  }
}

// The strays a killed keeper left, and what the last look found of them.
struct StrayEnding {
  Keepers* keepers;
  // The killed keeper's start; -1 when unknown, which makes every unkept
  // child a stray.
  long long since;
  std::vector<pid_t> left;

  bool stray(pid_t pid) const {
    const Keepers& k = *keepers;
    return !k.live.contains(pid) && !k.inherited.contains(pid) && !k.lingering.contains(pid) &&
           start_time(pid) >= since;
  }

  // Reaps what has ended; the strays not yet lingering are left.
  Reaped reap() {
    Keepers& k = *keepers;
    left.clear();
    Reaped reaped;
    for (const pid_t pid : k.unkept_children()) {
      if (reap_if_ended(pid)) {
        k.lingering.erase(pid);
        reaped.any = true;
      } else if (stray(pid)) {
        left.push_back(pid);
      }
    }
    reaped.left = !left.empty();
    return reaped;
  }
};

// Ends every stray of the keeper that started at `since` and all beneath
// it, the way a keeper ends its job, and reaps them. Those that did not end
// (end_tree names them) are returned, and kept as lingering:
// reaped once they end, not waited for again.
std::vector<Survivor> end_strays(Keepers& k, long long since) {
  StrayEnding strays{&k, since, {}};
  const TreeOwner owner{
      Spared{[](const void* ending, pid_t pid) {
               return !static_cast<const StrayEnding*>(ending)->stray(pid);
             },
             &strays},
      [](void* ending) { return static_cast<StrayEnding*>(ending)->reap(); },
      [](void*, int ms) { ::poll(nullptr, 0, ms); }, &strays};
  SurvivorName names[kMaxNamed];
  const int named = end_tree(k.process, owner, names);
  k.lingering.insert(strays.left.begin(), strays.left.end());
  return survivors_of(names, named);
}

void warn_survivors(const std::vector<Survivor>& survivors, std::string_view program) {
  if (survivors.empty()) return;
  log::warn("vireton::process",
            "processes started by {} could not be ended and are still there: {}", program,
            describe(survivors));
}

// Reaps a keeper, then, if it was killed, its strays, and every unkept
// child that has ended; gives the strays that would not end.
std::vector<Survivor> reap_keeper(pid_t keeper) {
  // Waited for without reaping it: its pid stays taken until it is reaped
  // under the lock, so no keeper forked meanwhile can get it and then be
  // struck off in its place; and its start can still be read.
  siginfo_t info{};
  int waited = 0;
  while ((waited = ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  // A keeper that was not seen exiting on its own counts as killed.
  const bool killed = waited != 0 || info.si_pid != keeper || info.si_code != CLD_EXITED;
  const long long since = start_time(keeper);
  Keepers& k = keepers();
  std::lock_guard lock(k.mutex);
  while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  k.live.erase(keeper);
  std::vector<Survivor> survivors;
  if (killed) {
    survivors = end_strays(k, since);
  } else {
    reap_ended(k);
  }
  if (k.live.empty() && k.lingering.empty()) k.adopt_orphans(false);
  return survivors;
}

// Reaps a keeper on a thread of its own whenever it ends, and logs the
// strays that would not end then; the job's cgroup goes after it.
void reap_in_background(pid_t keeper, std::string_view program,
                        std::shared_ptr<const JobCgroup> cgroup) {
  try {
    std::thread([keeper, program = std::string(program), cgroup = std::move(cgroup)]() mutable {
      warn_survivors(reap_keeper(keeper), program);
      cgroup.reset();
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
  const pid_t keeper =
      fork_keeper(p, in, out, err, report.write.get(), status.write.get(), control_far.get());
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
  job.cgroup = p.cgroup;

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
    case kStageBound:
      throw os_error(r.err, "bounding its processes").context(spawning(p.program));
    case kStageView:
      throw os_error(r.err, fmt::format("making a view of {}", p.view ? p.view->folder : "?"))
          .context(spawning(p.program));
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
  reap_in_background(keeper, program, std::move(job.cgroup));
  return {};
}

// Ends the job (the keeper ends every process beneath it when its control
// socket closes), takes what the keeper tells of it (the program's status
// if not yet known, the survivors) and reaps the keeper. A keeper that has
// not told all within the longest a job's end may take and a grace period
// more is killed, and its job is ended as strays. Once ended, a job is not
// ended again. Survivors are logged, as from `program`.
void end_job(Job& job, std::string_view program) {
  // A Child's keeping thread has closed it already, under the lock that its
  // kill_group() reads it under: closed again here, unlocked, that write
  // would race with the read.
  if (job.control) job.control.reset();
  if (job.keeper < 0) return;
  const auto limit = Clock::now() + kEndLimit + kKillGrace;
  while (!job.told_all && readable_by(job.status.get(), limit)) read_record(job);
  if (!job.told_all) ::kill(job.keeper, SIGKILL);
  if (job.survivors.empty()) {
    std::vector<Survivor> strays = reap_job(job, limit + kKillGrace, program);
    job.survivors.insert(job.survivors.end(), strays.begin(), strays.end());
  } else {
    // The keeper stays until they end.
    reap_in_background(std::exchange(job.keeper, -1), program, std::move(job.cgroup));
  }
  job.cgroup.reset();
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

// Reads what is available from one output stream into its capture, or
// hands it to the stream's reader.
struct Capture {
  UniqueFd fd;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
  size_t limit = 0;
  OutputReader* reader = nullptr;

  // Whether anything was read (the end of the stream counts).
  bool read_once() {
    char buf[64 * 1024];
    ssize_t got = read_retry(fd.get(), buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got <= 0) {
      // End of stream, or a read error, which ends the stream as well.
      fd.reset();
      return true;
    }
    size_t n = static_cast<size_t>(got);
    if (reader != nullptr) {
      try {
        reader->take(std::string_view(buf, n));
      } catch (...) {
        // The rest is still read, so that the child never blocks on a
        // full pipe, and dropped.
        reader = nullptr;
        *truncated = true;
      }
      return true;
    }
    if (*truncated) return true;
    size_t room = limit - std::min(limit, sink->size());
    if (n > room) *truncated = true;
    sink->append(buf, std::min(n, room));
    return true;
  }

  // What the run wrote before it was ended still sits in the pipe: take it,
  // up to a pipe's largest capacity, so a killed run keeps its output.
  void drain() {
    for (int i = 0; i < 16 && fd; ++i) {
      if (!read_once()) return;  // EAGAIN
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

TaskBound task_bound(bool user_namespace) {
  if (const auto cgroup =
          JobCgroup::make({.tasks = 1, .memory_bytes = std::nullopt, .cpus = std::nullopt});
      cgroup && cgroup->holds_tasks()) {
    return TaskBound::cgroup;
  }
  if (::getuid() == 0) return TaskBound::none;
  return user_namespace && user_namespaces_count_apart() ? TaskBound::user_namespace
                                                         : TaskBound::user;
}

bool memory_bound() {
  const auto cgroup = JobCgroup::make(
      {.tasks = std::nullopt, .memory_bytes = std::uint64_t{1} << 30, .cpus = std::nullopt});
  return cgroup && cgroup->holds_memory();
}

bool cpu_bound() {
  const auto cgroup =
      JobCgroup::make({.tasks = std::nullopt, .memory_bytes = std::nullopt, .cpus = 1});
  return cgroup && cgroup->holds_cpu();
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

  Capture out{std::move(out_pipe.read), &outcome.out, &outcome.out_truncated, command.capture_limit,
              command.stdout_reader};
  Capture err{std::move(err_pipe.read), &outcome.err, &outcome.err_truncated, command.capture_limit,
              command.stderr_reader};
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
  outcome.out_of_memory = prepared.cgroup && prepared.cgroup->memory_exhausted();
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
  // a second one, or the grace running out, ends the job by force. A
  // hangup once a stop is under way asks for nothing new: a closed
  // terminal hangs up twice (the shell passes its hangup on to its jobs,
  // then the kernel hangs up the foreground group).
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
      } else if (!forced && signal != SIGHUP) {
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
