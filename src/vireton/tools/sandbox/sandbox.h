#pragma once
// The runner for the build and test programs the agent, the verifier and
// the evaluation harness start: no shell, standard input on /dev/null, an
// environment rebuilt from an allowlist, both outputs captured, a deadline,
// and the program's whole process tree ended when the run returns.
//
// What a run's outcome means (a tool result, a verdict, a grade) is the
// caller's business; the runner only reports it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/process.h"

namespace vireton::isolation {
struct View;
}  // namespace vireton::isolation

namespace vireton::tools {

struct Confinement;

class SessionPythonCaches;

// The processes that runs left behind and that could not be ended, as
// each run named them, gathered for a whole session (or evaluation case):
// while one of them may live, it may still change what a later check
// reads, so nothing the session checks counts as verified once there is
// one. Shared by copies; safe to use from several threads.
class RunSurvivors {
 public:
  // Adds what a run named ("4711 (python3), 4712 (sh)"); nothing for "".
  void add(std::string_view described);
  // Everything named so far, in order, joined by ", "; empty when none.
  std::string described() const;

 private:
  mutable std::mutex mutex_;
  std::string described_;
};

// The caller's settings for a kind of run.
struct SandboxPolicy {
  // Further variable names that may reach the child. Compared byte for byte
  // with the upper-cased variable name, so they are written in upper case.
  std::vector<std::string> extra_env;
  // Sets CARGO_NET_OFFLINE=true in the child.
  bool offline = false;
  // The variables the child's are picked from; unset: this program's own.
  std::optional<process::Environment> source;
  // Gives each run Python bytecode and mypy caches of its own, in a new
  // folder in this program's temporary folder (see program_env) that is
  // removed when the run ends, or the session's caches below, cleaned for
  // the run: for a run that is not confined, a slot of those kept for its
  // workspace in the user's cache folder (KeptPythonCaches), else the
  // session's own. Both tools trust a cache entry while the source keeps its size
  // and its modification time in whole seconds, so an entry from an earlier
  // run, or one left in the workspace, could be judged in place of a file
  // edited since; the workspace also gets no __pycache__ or .mypy_cache
  // from the run. They are environment variables: Python started with -I or
  // -E ignores them, and needs -X pycache_prefix instead. A confined run may
  // write that folder too.
  bool private_python_caches = false;
  // This program's own variables: the private Python caches go in its
  // temporary folder (TMPDIR, else where Python's tempfile would look),
  // never in the child's, which a confined run may write to.
  EnvLookup program_env = no_env();
  // Where the child may write, and the variables set for that (an
  // evaluation case's runs); none: unconfined.
  std::shared_ptr<const Confinement> confinement{};
  // With private_python_caches: the caches the runs of a session share,
  // cleaned before each run so that they hold nothing a file on disk no
  // longer matches (see SessionPythonCaches). A run that finds them in use
  // by another gets a folder of its own.
  std::shared_ptr<SessionPythonCaches> session_python_caches = nullptr;
  // Where the processes a run could not end are named as well; none: only
  // in the run's output.
  std::shared_ptr<RunSurvivors> survivors = nullptr;
  // A folder each run sees otherwise (process::Command::view); none: as it
  // is. Not with a confinement.
  std::shared_ptr<const isolation::View> view = nullptr;
};

struct SandboxOutput {
  // Both streams decoded as UTF-8, each invalid sequence as U+FFFD.
  std::string stdout;
  std::string stderr;
  // The exit code. A process ended by a signal has none of its own: after a
  // time-out kill it reads 1, otherwise 128 + the signal number (as a shell
  // reports it). Absent when the process could not be waited for, or did not
  // end within the grace period after a time-out.
  std::optional<std::int32_t> exit_code;
  // The deadline passed before the program ended and closed both streams.
  bool timed_out = false;
  // A stream went past kSandboxOutputLimit: the rest was read and dropped.
  // The output is then incomplete, so callers must not take such a run as
  // passed.
  bool truncated = false;
  // Processes of the run that could not be ended ("4711 (python3), ...");
  // empty when the whole run has ended. They may still change what the run
  // left behind, so callers must not take such a run as passed either.
  std::string survivors;
  // The kernel ended a process of the run for going past its memory bound
  // (Confinement::max_memory).
  bool out_of_memory = false;
  // The folder of the run's private Python caches (empty without them): a
  // path of the run's own, which its output may name.
  std::filesystem::path caches_folder;
};

// Readers that take a run's output streams as they arrive, in place of
// their capture (process::Command::stdout_reader): the stream is then empty
// in SandboxOutput, and its bytes are the reader's as they are, not decoded.
struct SandboxReaders {
  process::OutputReader* stdout_reader = nullptr;
  process::OutputReader* stderr_reader = nullptr;
};

// Bytes kept per output stream. Far beyond what a build or test run prints;
// it only guards the program's memory against a runaway child.
inline constexpr std::size_t kSandboxOutputLimit = std::size_t{64} << 20;

// Whether a variable of this name may reach a child. Secret-looking names
// never do, whatever else allows them.
bool env_name_allowed(const SandboxPolicy& policy, std::string_view name);

// The child environment built from `source` (normally this program's own):
// the allowed variables under their own names, CARGO_TERM_COLOR=never and,
// when offline, CARGO_NET_OFFLINE=true; ordered by name, bytewise.
process::Environment child_environment_from(const SandboxPolicy& policy,
                                            const process::Environment& source);

// Replaces the command's environment with the one built from the policy's
// source.
void child_environment(const SandboxPolicy& policy, process::Command& command);

// A command for `program` (unchanged; a bare name is looked up in the
// child's PATH) in `cwd`, reading /dev/null, with the sandbox environment,
// the policy's confinement and the output limit. The caller adds arguments
// and the time-out. The command borrows the confinement's ruleset: the
// policy must outlive the run.
process::Command sandboxed_command(const SandboxPolicy& policy, std::string program,
                                   const std::filesystem::path& cwd);

// Runs a command made by sandboxed_command (arguments, time-out and input
// added) like sandbox_run_in_job.
SandboxOutput sandbox_run_command(const process::Command& command,
                                  const CancelToken* cancel = nullptr);

// Runs `program` with `args` (passed one by one, unchanged) in `cwd` until it
// ends or `timeout` passes. Every process the run started, whatever it did
// to its session, process group or parent, is gone when this returns, but
// for those named in `survivors`; none of them has a controlling terminal.
//
// A program that cannot be started throws the start error ("spawning {}"
// with the system's reason); nothing is captured then. So does a run with
// private Python caches whose folder cannot be made. A cancelled token ends
// the run and throws "the run was cancelled". A stream with a reader in
// `readers` goes to it.
SandboxOutput sandbox_run_in_job(const SandboxPolicy& policy, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 std::chrono::milliseconds timeout,
                                 const CancelToken* cancel = nullptr,
                                 const SandboxReaders& readers = {});

// Keeps children running as the same user from reading this program's
// memory and environment (the engines' API keys) through /proc or a
// debugger. Also disables core dumps of this program. Call once at start-up.
void protect_process_secrets();

}  // namespace vireton::tools
