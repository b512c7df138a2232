#pragma once
// Child processes: the one place the program forks. Everything that starts
// another program (the sandboxed runner, the interpreter probe, protocol
// servers, the evaluation harness) builds on run() or Child; no other
// object of the program or of its tests calls fork, exec, posix_spawn,
// popen or system (tests/meta/children.sh checks their objects for it).
//
// This file's own beside it: process_keeper.h (the fork of a job's keeper,
// the keeper and the start of its program, in the processes forked for
// them), process_tree.h (the walk that ends a process tree) and
// process_bound.h (what bounds a job's processes, memory and CPU time).
// What a forked child does to confine its program is in isolation_child.h
// (a world of its own, a view) and landlock_child.h. Code that runs in a
// forked child calls only async-signal-safe functions, never the allocator
// (tests/meta/child_halves.sh checks those objects, and what they call,
// for it).
//
// Every process a job starts ends when the job ends, whatever it does to
// its session, group or parent. The program runs in a session of its own,
// without a controlling terminal. Each job has a keeper, a small process
// forked from this one that is the program's parent and the subreaper of
// everything beneath it (the program is a subreaper too, so while it lives
// its orphans stay in its tree): no descendant can leave the keeper's tree,
// whatever session or group it moves to. To end the job the keeper walks
// that tree from the top, stopping each process before it reads the
// children of all its threads (a stopped process cannot fork) and killing
// it once its subtree is done, until nothing is left beneath it. A process
// lives while any of its threads does, even one whose main thread has
// ended (which /proc shows as a zombie). So a job's clean-up touches only
// that job's descendants, however many jobs overlap.
// A process killed that the kernel is still ending (slowly, on a loaded
// machine) is waited for; one still there once a grace period has passed
// in which none of the job's processes ended (one held at its exit by a
// tracer, say) is named, by pid and command, in a warning and in the run's
// Outcome; the keeper stays, reaping it whenever it ends.
//
// A keeper killed from outside (by its own job, say) hands what it kept to
// this process, which is a subreaper while it has a live keeper: once that
// keeper is reaped, the children of this process that came from it (those
// that started no earlier than it, but the keepers of other jobs and the
// children this process had before its first job) and all beneath them
// are ended the same way, before the job counts as over. A keeper that
// exits on its own leaves no such strays. A child this process inherited
// (`helper & exec vireton`), and all beneath it, is never touched. That is
// why the program may start children no other way: a child started
// otherwise while a keeper was killed would be taken for its stray.
//
// The keeper is told when the thread that forked it ends (PR_SET_PDEATHSIG
// follows the forking thread, not the process), and then ends its job the
// way a job always ends, so a run ends its descendants however this
// process ends (SIGTERM, SIGHUP, SIGKILL, a crash). The program gets
// SIGKILL when its keeper ends. run() therefore forks on the calling
// thread and blocks it until the job is over, and Child forks on a keeper
// thread of its own that lives until the job is over.
//
// Nothing is inherited implicitly: the environment is exactly the
// command's, and the child holds no descriptor but its standard three.
//
// The program must leave SIGCHLD at its default disposition and must not
// reap children it did not start (waitpid(-1, ...)); either would steal a
// keeper's exit from here.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/base/fd.h"

namespace vireton {
class CancelToken;
}  // namespace vireton

namespace vireton::isolation {
struct View;
struct World;
}  // namespace vireton::isolation

namespace vireton::process {

// Name/value pairs in the order the child sees them.
using Environment = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kDefaultCaptureLimit = size_t{64} << 20;

// Takes an output stream of run() as it arrives, in place of its capture:
// for a caller that reads a long output as records and keeps only what it
// needs of them.
class OutputReader {
 public:
  virtual ~OutputReader() = default;
  // The stream's next bytes, in order, on the thread that called run().
  // A reader that throws is handed nothing more, and its stream counts as
  // truncated.
  virtual void take(std::string_view bytes) = 0;
};

struct Command {
  // A path (anything containing "/", used as given; a relative one is
  // taken from the child's working directory), or a bare name looked up
  // in the absolute folders of the PATH in `env` before the fork. Relative
  // and empty PATH entries are never searched, and without a PATH in `env`
  // no bare name is found.
  std::string program;
  // Arguments after the program name; argv[0] is `program` as written.
  std::vector<std::string> args;
  // Empty: the caller's own current directory.
  std::filesystem::path cwd;
  // The child's whole environment. Names must be non-empty, unique and
  // free of "="; no string may hold a NUL byte.
  Environment env;
  // Written to the child's standard input, which then ends. Absent: the
  // child reads /dev/null.
  std::optional<std::string> stdin_data;
  // Absent: no deadline.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept per output stream; the rest is still read (so the child
  // never blocks on a full pipe) but dropped, and the stream is marked
  // truncated.
  size_t capture_limit = kDefaultCaptureLimit;
  // run() only. Set: the stream goes to the reader as it arrives, nothing
  // of it is captured and capture_limit does not apply to it. Borrowed: it
  // must outlive the run.
  OutputReader* stdout_reader = nullptr;
  OutputReader* stderr_reader = nullptr;
  // A Landlock ruleset (landlock.h) the program is restricted by from its
  // start on; -1: none. Borrowed: it must stay open until the program has
  // started. A program the kernel will not restrict does not start.
  int landlock_ruleset = -1;
  // Set: the program runs in a world of its own (isolation.h), confined
  // with a ruleset made inside it, so landlock_ruleset must be -1. Its
  // keeper's child is then the world's PID 1, whose pid (in this process's
  // namespace) is the program's for Outcome and Child, and the program's
  // end ends every process of the world. A program whose world the kernel
  // will not make does not start.
  std::shared_ptr<const isolation::World> world;
  // Set: the program sees a folder otherwise (isolation.h), in a view made
  // as it starts; it then takes no world and no ruleset from outside. A
  // program whose view the kernel will not make does not start.
  std::shared_ptr<const isolation::View> view;
  // Set: the most tasks (processes and their threads) the program and
  // everything it starts may have at once; a fork or clone past it fails
  // (EAGAIN). Kept as task_bound() says; not at all as root without a cgroup
  // of the pids controller to keep it.
  std::optional<unsigned> max_tasks;
  // Set: the most memory (bytes) the program and everything it starts may
  // take at once, swap, what the kernel keeps for them (their open files
  // and mappings, page tables, sockets and their buffers) and what they
  // write to a tmpfs included. Past it the kernel ends one of them
  // (SIGKILL), and the Outcome says so; where TCP's buffers are bounded
  // apart (process_bound.h), past their share a send waits instead. Kept
  // only where memory_bound() says so.
  std::optional<std::uint64_t> max_memory;
  // Set: the most CPU time the program and everything it starts may take
  // together, in cores (in each 100 ms, that many times 100 ms); past it
  // they wait for the next 100 ms. Kept only where cpu_bound() says so.
  std::optional<unsigned> max_cpus;
  // Set: the most files each process of the program's may have open at
  // once (RLIMIT_NOFILE, which it can lower but not raise); an open past
  // it fails (EMFILE). A lower limit the program inherits stays.
  std::optional<unsigned> max_open_files;
};

// How Command::max_tasks is kept here, for a program in a world with a
// user namespace of its own or not.
enum class TaskBound {
  // A cgroup of the pids controller of the job's own, whoever runs it.
  cgroup,
  // RLIMIT_NPROC, which the world's user namespace counts apart.
  user_namespace,
  // RLIMIT_NPROC over all of the user's tasks: the job may have the bound
  // on top of those the user had when it started.
  user,
  // None: RLIMIT_NPROC does not hold root.
  none,
};
TaskBound task_bound(bool user_namespace);

// Whether Command::max_memory is kept here: by a cgroup of the memory
// controller of the job's own, which this process may make.
bool memory_bound();

// Whether Command::max_cpus is kept here: by a cgroup of the cpu controller
// of the job's own, which this process may make.
bool cpu_bound();

// Removes the cgroups that jobs' bounds took which are still there, held
// by what a job's end could not end: each such process is moved to the
// cgroup of this process's it was made beneath, no longer bounded. For the
// end of the work that started the jobs; any job still running then loses
// its bounds. (A job's cgroup is otherwise removed once it is empty.)
void release_job_cgroups();

struct ExitStatus {
  // Set when the process exited on its own.
  std::optional<int> exit_code;
  // The signal that ended it.
  std::optional<int> signal;
};

// A process of a job that did not end once killed, while a grace period
// passed in which none of the job's processes ended: held at its exit by a
// tracer, say, or stuck in the kernel.
struct Survivor {
  pid_t pid = -1;
  // Its command name as the kernel keeps it (at most 15 bytes).
  std::string command;
};

// "4711 (python3), 4712 (sh)".
std::string describe(const std::vector<Survivor>& survivors);

struct Outcome {
  // Both absent when a child that had to be killed did not end (it is then
  // among the survivors).
  std::optional<int> exit_code;
  std::optional<int> signal;
  // The deadline passed before the child ended and both its output
  // streams closed (a descendant holding a stream open keeps the run going).
  bool timed_out = false;
  // The cancel token fired first.
  bool cancelled = false;
  // Captured standard output and standard error, raw bytes.
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::chrono::nanoseconds elapsed{};
  // Processes of the run still there when it returned, none of them ended
  // once killed (Survivor); also logged as a warning. Empty when the whole
  // job has ended.
  std::vector<Survivor> survivors;
  // The kernel ended a process of the run for going past Command::max_memory.
  bool out_of_memory = false;
};

// How long an attached program may take to end once a signal to stop was
// passed on to it, before it is ended by force.
inline constexpr std::chrono::milliseconds kStopGrace{10000};

// The program's own environment as pairs, for callers that build a child
// environment from it on purpose.
Environment current_environment();

// The path execve will get for `command` (see Command::program); throws
// "spawning {program}" caused by why it cannot be found or used.
std::string resolve_program(const Command& command);

// Runs the command to its end: feeds stdin, drains stdout and stderr
// together, enforces the deadline and the cancel token, and afterwards
// always ends the child's job: every process beneath its keeper, in
// whatever session or group (whatever the program left running goes too).
// Blocks the calling thread throughout. A program that cannot be started
// throws "spawning {program}" caused by the system's reason; a token
// already cancelled returns a cancelled Outcome without starting anything.
Outcome run(const Command& command, const CancelToken* cancel = nullptr);

// Runs the command on this process's own standard streams (a server the
// user watches and stops with the terminal), blocks until the program ends
// and then ends its job like run(). The program, in a session of its own
// like every job's, reads and writes the terminal but is never its
// controlling process: the terminal's signals (Ctrl-C, Ctrl-\, a hang-up)
// reach this process, which passes each on to the program's process group
// while it waits, as it does SIGTERM; the program's own exit is then the
// status. A second such signal, or kStopGrace passing after the first,
// ends the job by force; but a hangup then asks for nothing new (a closed
// terminal hangs up twice) and is not passed on. Signals this process
// ignores (nohup) are not passed on, and the dispositions are restored on
// return. A standard stream this process does not have open is /dev/null
// for the child.
// stdin_data and timeout are refused; capture_limit does not apply. A
// program that cannot be started throws "spawning {program}" caused by the
// system's reason.
ExitStatus run_attached(const Command& command);

// A long-lived child talking over pipes (a protocol server). Uses the
// command's program, args, cwd and env; stdin_data and timeout are refused
// and capture_limit does not apply.
//
// All three standard streams are pipes whose parent ends (blocking,
// close-on-exec) the caller takes. The caller must keep reading stdout and
// stderr, or the child stalls on a full pipe; writes to stdin should happen
// with SIGPIPE ignored or under ScopedSigpipeBlock, since the child may be
// gone.
//
// When the child ends on its own, every process it started is ended too.
// The destructor ends the job and waits for that (survivors are logged). A
// moved-from Child is empty: pid() is -1, kill_group() does nothing,
// try_wait() gives nothing and wait() throws.
class Child {
 public:
  static Child spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The program's pid (not its keeper's); -1 for a moved-from Child.
  pid_t pid() const;
  // Each stream can be taken once; later calls give an empty descriptor.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Ends the child's whole job (SIGKILL to it and every process beneath
  // it); nothing once it has been reaped. Never blocks on the clean-up.
  void kill_group();
  // Blocks until the child has ended and been reaped.
  ExitStatus wait();
  // The status once the child has been reaped, else nothing.
  std::optional<ExitStatus> try_wait();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  void finish();

  std::unique_ptr<State> state_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace vireton::process
