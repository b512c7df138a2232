#include "vireton/tools/sandbox/sandbox.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/sandbox/python_caches.h"

namespace vireton::tools {
namespace {

// Checked before anything may allow a name. "_AUTH" catches npm's
// `_auth` registry credentials, which the npm_config_ prefix would pass.
constexpr std::array<std::string_view, 8> kRefused = {
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "APIKEY", "_KEY", "_AUTH"};

// What build and test tools need to find themselves, their caches and a
// scratch folder. HOME stays: without it Go cannot build at all.
constexpr std::array<std::string_view, 16> kExact = {
    "PATH",    "HOME",   "USER",       "LANG",   "TERM",    "TMPDIR",
    "TMP",     "TEMP",   "GOCACHE",    "GOPATH", "GOMODCACHE", "GOROOT",
    "GOFLAGS", "RUSTC",  "RUSTDOC",    "RUSTFLAGS"};

constexpr std::array<std::string_view, 6> kPrefixes = {"CARGO_", "RUSTUP_", "RUST_",
                                                       "LC_",    "XDG_",    "NPM_CONFIG_"};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::optional<std::int32_t> exit_code_of(const process::Outcome& outcome) {
  if (outcome.exit_code) return *outcome.exit_code;
  if (!outcome.signal) return std::nullopt;
  // Ended by our own kill at the deadline: the code a killed job reports.
  if (outcome.timed_out && *outcome.signal == SIGKILL) return 1;
  return 128 + *outcome.signal;
}

// Sets a variable in a name-ordered environment, replacing one of the same
// name.
void set_variable(process::Environment& env, std::string name, std::string value) {
  const auto at = std::lower_bound(env.begin(), env.end(), name,
                                   [](const auto& entry, const std::string& n) {
                                     return entry.first < n;
                                   });
  if (at != env.end() && at->first == name) {
    at->second = std::move(value);
  } else {
    env.emplace(at, std::move(name), std::move(value));
  }
}

}  // namespace

void RunSurvivors::add(std::string_view described) {
  if (described.empty()) return;
  std::lock_guard lock(mutex_);
  if (!described_.empty()) described_ += ", ";
  described_ += described;
}

std::string RunSurvivors::described() const {
  std::lock_guard lock(mutex_);
  return described_;
}

bool env_name_allowed(const SandboxPolicy& policy, std::string_view name) {
  const std::string upper = ascii::upper(name);
  for (std::string_view refused : kRefused) {
    if (contains(upper, refused)) return false;
  }
  if (std::find(kExact.begin(), kExact.end(), upper) != kExact.end()) return true;
  for (std::string_view prefix : kPrefixes) {
    if (upper.starts_with(prefix)) return true;
  }
  return std::find(policy.extra_env.begin(), policy.extra_env.end(), upper) !=
         policy.extra_env.end();
}

process::Environment child_environment_from(const SandboxPolicy& policy,
                                            const process::Environment& source) {
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : source) {
    // A name given twice: the first one is what getenv would have seen.
    if (env_name_allowed(policy, name)) kept.emplace(name, value);
  }
  kept["CARGO_TERM_COLOR"] = "never";
  if (policy.offline) kept["CARGO_NET_OFFLINE"] = "true";
  return process::Environment(kept.begin(), kept.end());
}

void child_environment(const SandboxPolicy& policy, process::Command& command) {
  command.env = child_environment_from(
      policy, policy.source ? *policy.source : process::current_environment());
}

process::Command sandboxed_command(const SandboxPolicy& policy, std::string program,
                                   const std::filesystem::path& cwd) {
  process::Command command;
  command.program = std::move(program);
  command.cwd = cwd;
  command.capture_limit = kSandboxOutputLimit;
  child_environment(policy, command);
  command.view = policy.view;
  if (policy.confinement) {
    std::map<std::string, std::string> env(command.env.begin(), command.env.end());
    for (const auto& [name, value] : policy.confinement->env) env[name] = value;
    command.env.assign(env.begin(), env.end());
    command.landlock_ruleset = policy.confinement->rules.get();
    command.world = policy.confinement->world;
    command.max_tasks = policy.confinement->max_tasks;
    command.max_memory = policy.confinement->max_memory;
    command.max_open_files = policy.confinement->max_open_files;
    command.max_cpus = policy.confinement->max_cpus;
  }
  return command;
}

SandboxOutput sandbox_run_in_job(const SandboxPolicy& policy, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 std::chrono::milliseconds timeout,
                                 const CancelToken* cancel, const SandboxReaders& readers) {
  process::Command command = sandboxed_command(policy, program, cwd);
  command.args = args;
  command.timeout = timeout;
  command.stdout_reader = readers.stdout_reader;
  command.stderr_reader = readers.stderr_reader;
  std::filesystem::path caches_folder;
  std::optional<KeptPythonCaches::Run> kept;
  std::optional<SessionPythonCaches::Use> shared;
  std::optional<PythonCacheFolder> own;
  std::shared_ptr<const Confinement> with_caches;
  if (policy.private_python_caches) {
    // A confined run's caches stay in its session's folder: what it may
    // write is kept from whatever else reads the user's cache folder.
    if (policy.session_python_caches && !policy.confinement) {
      kept = policy.session_python_caches->begin_kept_run(policy.program_env, cwd);
    }
    if (!kept && policy.session_python_caches) {
      shared = policy.session_python_caches->begin_run(policy.program_env, cwd);
    }
    if (!kept && !shared) own.emplace(policy.program_env);
    const PythonCachePaths caches = kept ? kept->paths() : shared ? shared->paths() : own->caches();
    caches_folder = caches.folder;
    // pytest keeps its rewritten test modules under the same prefix.
    set_variable(command.env, "PYTHONPYCACHEPREFIX", caches.bytecode.string());
    set_variable(command.env, "MYPY_CACHE_DIR", caches.mypy.string());
    // A confined run writes its caches where they are, so that the
    // session's next run finds them, as outside eval: otherwise its world
    // would take the writes into a /tmp of its own, which cannot take in a
    // folder whose parents belong to users it does not map (a TMPDIR of
    // /tmp/user/<uid>), or Landlock would refuse them. What a run leaves
    // there is cleaned before the next one uses it (SessionPythonCaches),
    // and confined runs without private caches (the agent's commands) may
    // not write there.
    if (policy.confinement && policy.confinement->confined()) {
      with_caches = confine_writes_also(*policy.confinement, caches.folder);
      command.landlock_ruleset = with_caches->rules.get();
      command.world = with_caches->world;
    }
  }
  SandboxOutput output = sandbox_run_command(command, cancel);
  output.caches_folder = std::move(caches_folder);
  if (policy.survivors) policy.survivors->add(output.survivors);
  return output;
}

SandboxOutput sandbox_run_command(const process::Command& command, const CancelToken* cancel) {
  process::Outcome outcome = process::run(command, cancel);
  if (outcome.cancelled) throw Error("the run was cancelled");

  SandboxOutput output;
  output.stdout = utf8::decode_lossy(outcome.out);
  output.stderr = utf8::decode_lossy(outcome.err);
  output.exit_code = exit_code_of(outcome);
  output.timed_out = outcome.timed_out;
  output.truncated = outcome.out_truncated || outcome.err_truncated;
  output.survivors = process::describe(outcome.survivors);
  output.out_of_memory = outcome.out_of_memory;
  return output;
}

void protect_process_secrets() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw os_error(errno, "hiding this process from its children");
  }
}

}  // namespace vireton::tools
