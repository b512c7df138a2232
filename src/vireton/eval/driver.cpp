#include "vireton/eval/driver.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vireton/agent/vazir.h"
#include "vireton/app/plan_run.h"
#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/landlock.h"
#include "vireton/base/output.h"
#include "vireton/base/owned_temp_dir.h"
#include "vireton/base/process.h"
#include "vireton/base/temp_dir.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/budget.h"
#include "vireton/engine/conversation.h"
#include "vireton/eval/checkpoint.h"
#include "vireton/eval/grading.h"
#include "vireton/eval/verdict.h"
#include "vireton/mission/storage.h"
#include "vireton/repo/dededa/python.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/sandbox/python_caches.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/records.h"
#include "vireton/tools/vurori/verifier.h"

namespace vireton::eval {

namespace fsys = std::filesystem;

namespace {

// The run's private folder, and each case's grading folder, in the
// temporary folder: "{prefix}{pid}-XXXXXX", swept when their owner is gone.
constexpr std::string_view kRunFolderPrefix = "vireton-eval-";
constexpr std::string_view kGradingFolderPrefix = "vireton-grade-";

// Set to 1, eval acts as if the kernel refused the case's runs worlds of
// their own.
constexpr std::string_view kRefuseWorlds = "VIRETON_TEST_REFUSE_NAMESPACES";

// Set to 1, every run of a case gets bounds small enough for the tests to
// reach at little cost.
constexpr std::string_view kSmallBounds = "VIRETON_TEST_SMALL_BOUNDS";
constexpr tools::RunBounds kSmallRunBounds{.tasks = 64,
                                           .memory_bytes = std::uint64_t{256} << 20,
                                           .open_files = 1024,
                                           .world_memory_bytes = std::uint64_t{16} << 20,
                                           .world_memory_files = 1024,
                                           .cpus = 1};

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "{process id}-{nanoseconds since 1970}", 0 for a time past the signed
// 64-bit range.
std::string run_stamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", ::getpid(), ns < 0 ? 0 : ns);
}

std::optional<std::string> final_reply(const agent::Zorid& executor) {
  for (auto it = executor.messages.rbegin(); it != executor.messages.rend(); ++it) {
    if (it->role != engine::Role::assistant) continue;
    engine::Response response;
    response.content = it->content;
    return engine::response_text(response);
  }
  return std::nullopt;
}

// Courtesy lines on standard error must not end the run.
void tell(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

// After Ctrl-C, SIGTERM or SIGHUP the runs at hand were cancelled, so what
// comes of them is no grade: the eval ends, its folders going with it.
void stop_if_interrupted() {
  if (interrupt::foreground_interrupted()) throw Error("the eval was interrupted");
}

}  // namespace

std::string safe_case_id(std::string_view id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < id.size()) {
    const unsigned char c = static_cast<unsigned char>(id[pos]);
    if (c < 0x80) {
      out += (c == '-' || ascii_alnum(c)) ? static_cast<char>(c) : '_';
      ++pos;
      continue;
    }
    // One '_' per character, however many bytes it takes.
    const std::size_t before = pos;
    if (!utf8::decode_char(id, pos) || pos == before) pos = before + 1;
    out += '_';
  }
  return out;
}

std::vector<std::string> distinct_safe_ids(const std::vector<EvalCase>& cases) {
  std::set<std::string> taken;
  for (const EvalCase& c : cases) taken.insert(safe_case_id(c.id));
  std::set<std::string> used;
  std::vector<std::string> out;
  for (const EvalCase& c : cases) {
    std::string id = safe_case_id(c.id);
    if (used.contains(id)) {
      std::string candidate;
      for (std::uint64_t n = 2;; ++n) {
        candidate = fmt::format("{}-{}", id, n);
        if (!used.contains(candidate) && !taken.contains(candidate)) break;
      }
      id = std::move(candidate);
    }
    used.insert(id);
    out.push_back(std::move(id));
  }
  return out;
}

fsys::path case_trace_path(const std::optional<fsys::path>& trace, std::size_t cases_to_run,
                           const fsys::path& run_folder, std::string_view safe_id) {
  if (!trace) return run_folder / fmt::format("{}.jsonl", safe_id);
  if (cases_to_run == 1) return *trace;
  const fsys::path parent = trace->has_parent_path() ? trace->parent_path() : fsys::path(".");
  std::string stem = trace->filename().string();
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  if (stem.empty() || !utf8::is_valid(stem)) stem = "trace";
  return parent / fmt::format("{}-{}.jsonl", stem, safe_id);
}

std::string harness_commit(const EnvLookup& env) {
  if (auto value = env("VIRETON_HARNESS_COMMIT");
      value && utf8::is_valid(*value) && !utf8::is_blank(*value)) {
    return *value;
  }
  return std::string(build_commit());
}

std::string eval_suite_label(const std::optional<fsys::path>& cases) {
  return cases ? app::display_path(*cases) : std::string("bundled core");
}

std::vector<EvalCase> select_cases(std::vector<EvalCase> suite,
                                   const std::vector<std::string>& case_ids,
                                   std::optional<std::uint64_t> limit) {
  if (!case_ids.empty()) {
    std::set<std::string> known;
    for (const EvalCase& c : suite) known.insert(c.id);
    std::vector<std::string> unknown;
    for (const std::string& id : case_ids) {
      if (!known.contains(id)) unknown.push_back(id);
    }
    if (!unknown.empty()) {
      throw Error::format("unknown eval case id(s): {}; available: {}", fmt::join(unknown, ", "),
                          fmt::join(known, ", "));
    }
    const std::set<std::string> wanted(case_ids.begin(), case_ids.end());
    std::erase_if(suite, [&](const EvalCase& c) { return !wanted.contains(c.id); });
  }
  if (limit) {
    if (*limit == 0) throw Error("--limit must be positive");
    if (*limit < suite.size()) suite.resize(static_cast<std::size_t>(*limit));
  }
  return suite;
}

namespace {

// What every case of a run shares.
struct EvalRun {
  const app::EvalCommand& command;
  const EvalHost& host;
  app::Config config;
  RunIdentity identity{};
  // Counted before a resumed checkpoint drops the cases it completed.
  std::size_t selected_count = 0;
  std::vector<EvalCase> cases{};
  std::vector<std::string> safe_ids{};
  std::optional<EvalCheckpoint> checkpoint{};
  std::uint64_t passes = 0;
  std::string stamp{};
  fsys::path run_folder{};
  std::shared_ptr<engine::EngineQuota> quota{};

  // Writes the checkpoint, when there is one, with what has been spent.
  void write_checkpoint() {
    if (!checkpoint) return;
    const engine::QuotaSnapshot spent = quota->spent();
    checkpoint->requests_spent = spent.requests;
    checkpoint->tokens_spent = spent.tokens;
    write_eval_checkpoint(*checkpoint, *command.checkpoint);
  }
};

// Settles the cases to run and where their records go, and prints the
// banner.
EvalRun start_run(const app::EvalCommand& command, const app::Config& config,
                  const EvalHost& host) {
  const app::LoopArgs& options = command.loop_args;
  EvalRun run{.command = command,
              .host = host,
              .config = app::probe_zelto_node(app::clone_config(config), host.given, host.env)};
  const fsys::path root = app::resolve_workspace_root(run.config);
  run.config.workspace = root;

  LoadedSuite suite = load_eval_suite(command.cases);
  run.cases = select_cases(std::move(suite.cases), command.case_ids, command.limit);
  run.identity = RunIdentity{.arm = command.experiment_arm,
                             .harness_commit = harness_commit(host.env),
                             .suite_digest = suite.digest};
  run.selected_count = run.cases.size();
  std::set<std::string> selected_ids;
  for (const EvalCase& c : run.cases) selected_ids.insert(c.id);

  if (command.checkpoint) {
    run.checkpoint = command.resume
                         ? read_eval_checkpoint(*command.checkpoint, run.identity.suite_digest,
                                                run.identity.arm)
                         : EvalCheckpoint::fresh(run.identity.suite_digest, run.identity.arm);
    for (const std::string& id : run.checkpoint->passed) {
      run.passes += selected_ids.contains(id) ? 1 : 0;
    }
    std::erase_if(run.cases,
                  [&](const EvalCase& c) { return run.checkpoint->completed.contains(c.id); });
  }
  run.safe_ids = distinct_safe_ids(run.cases);

  run.stamp = run_stamp();
  run.run_folder = mission::ensure_vireton_dir(root) / "eval" / run.stamp;
  mission::ensure_private_dir(run.run_folder.parent_path());
  mission::ensure_private_dir(run.run_folder);
  write_out(host.out, fmt::format("eval {} case(s) from {}\n", run.selected_count,
                                  eval_suite_label(command.cases)));

  run.quota = engine::EngineQuota::with_spent(
      options.max_requests, options.max_total_tokens, options.max_concurrency,
      run.checkpoint ? run.checkpoint->requests_spent : 0,
      run.checkpoint ? run.checkpoint->tokens_spent : 0);
  return run;
}

// The run's private folder, where every case's folders go, and what
// grading settles there before any agent works. Making it sweeps what
// killed runs left beside it.
struct Workbench {
  // `cases`: how many cases this eval runs.
  Workbench(const EvalHost& host, std::size_t cases);

  fs::OwnedTempDir folder;
  int landlock_abi = 0;
  // Whether each confined run gets a world of its own (base/isolation.h),
  // tried once here.
  bool worlds = false;
  // What each of a case's runs may hold at once.
  tools::RunBounds bounds{};
  // The probe's bytecode, which every graded run reads and none can write:
  // kept between evals in the user's cache folder, else beside the case and
  // scratch folders, never inside one, so that with Landlock no agent's run
  // writes it either. Without Landlock nothing keeps a run from writing
  // it, and every run compiles afresh instead.
  std::unique_ptr<tools::KeptGradingBytecode> kept_bytecode{};
  std::optional<fs::TempDir> bytecode{};
  GradingPython python{};
  // mypy's cache and the bytecode of what mypy imports, warmed before any
  // agent works and kept beside the probe's bytecode, which each case's
  // verifier caches start from (app::SessionHost::python_cache_seed).
  // Empty where that bytecode is not kept (without Landlock, where a
  // case's runs could write it, among others), or for a single case when
  // nothing was kept yet: a warm-up paid by every eval would cost about
  // what it saves a case, and the cases start cold.
  fsys::path mypy_seed{};

  fsys::path bytecode_path() const {
    return kept_bytecode ? kept_bytecode->bytecode() : bytecode ? bytecode->path() : fsys::path();
  }
};

// How long the verifier's mypy may take to check an empty module.
constexpr std::chrono::milliseconds kMypyWarmUpTimeout{120'000};

// Runs the verifier's mypy as the verifier runs it, outside any case, on an
// empty module in a folder made in `parent`, its caches in `seed` ("mypy",
// "bytecode"): what it reads of the typeshed stubs for every check, and the
// modules it imports, are then cached (warm already where `seed` was kept
// from an earlier eval). Whether the ladder has a mypy and it passed.
bool warm_mypy(const EvalHost& host, const fsys::path& parent, const fsys::path& seed) {
  for (const repo::LadderTier& tier : repo::PythonLanguage(host.session.repo).ladder()) {
    if (tools::python_tool(tier) != "mypy") continue;
    try {
      const fs::TempDir project = fs::TempDir::create_in(parent, "mypy-warm-up");
      const std::string module = "vireton_warm_up.py";
      fs::write_new_file(project.path() / module, "",
                         fmt::format("creating {}", (project.path() / module).string()));
      process::Command command =
          tools::sandboxed_command(tools::verifier_sandbox_policy(), tier.program, project.path());
      command.args = tools::verifier_arguments(tier, std::vector<std::string>{module});
      command.timeout = kMypyWarmUpTimeout;
      std::map<std::string, std::string> env(command.env.begin(), command.env.end());
      env["MYPY_CACHE_DIR"] = (seed / "mypy").string();
      env["PYTHONPYCACHEPREFIX"] = (seed / "bytecode").string();
      command.env.assign(env.begin(), env.end());
      const tools::SandboxOutput out = tools::sandbox_run_command(command);
      return out.exit_code == 0 && out.survivors.empty();
    } catch (const Error&) {
      // The cases start cold.
    }
    return false;
  }
  return false;
}

Workbench::Workbench(const EvalHost& host, std::size_t cases)
    : folder(host.env, kRunFolderPrefix), landlock_abi(landlock::abi_version()) {
  for (const std::string_view prefix : {kRunFolderPrefix, kGradingFolderPrefix}) {
    fs::sweep_owned_temp_dirs(folder.path().parent_path(), prefix);
  }
  if (landlock_abi < 1) {
    tell(host.err,
         "eval: this kernel has no Landlock file-system rules: the agent's commands and the "
         "tests it is graded by can write outside the case folder, and every grade says "
         "confined=false\n");
  }
  for (const std::string& gap : tools::confinement_gaps(landlock_abi)) {
    tell(host.err, fmt::format("eval: {}\n", gap));
  }
  if (landlock_abi >= 1) {
    // The switch lets the tests take the way of a kernel that refuses.
    const std::string refusal = host.env(kRefuseWorlds) == "1"
                                    ? fmt::format("{} is set", kRefuseWorlds)
                                    : tools::world_refusal(folder.path(), host.env, landlock_abi);
    worlds = refusal.empty();
    if (!worlds) {
      tell(host.err, fmt::format("eval: the case's runs get no world of their own ({}): {}\n",
                                 utf8::escape_controls(refusal), tools::without_world_gaps()));
    }
  }
  if (host.env(kSmallBounds) == "1") bounds = kSmallRunBounds;
  for (const std::string& gap : {tools::process_bound_gap(worlds), tools::memory_bound_gap(),
                                 tools::mapped_files_gap(bounds), tools::cpu_bound_gap()}) {
    if (!gap.empty()) tell(host.err, fmt::format("eval: {}\n", gap));
  }
  // Settled before any agent works, so that nothing an agent leaves behind
  // (on PATH, in site-packages) decides what grades it or a later case.
  python = find_grading_python(
      host.session.repo,
      tools::SandboxPolicy{.extra_env = {}, .offline = true, .source = std::nullopt}, folder.path(),
      [&](const std::string& program) {
        if (landlock_abi < 1) return fsys::path();
        if (const auto place = tools::kept_grading_bytecode_place(host.env, program)) {
          kept_bytecode = tools::KeptGradingBytecode::open(*place, program);
        }
        if (!kept_bytecode) bytecode.emplace(fs::TempDir::create_in(folder.path(), "bytecode"));
        return bytecode_path();
      });
  if (!python.problem.empty()) {
    tell(host.err, fmt::format("eval: grading cannot run pytest: {}\n",
                               utf8::escape_controls(python.problem)));
  }
  if (kept_bytecode) {
    const fsys::path seed = kept_bytecode->mypy_seed();
    // Warming what no earlier eval kept costs about what it saves one case.
    std::error_code ec;
    const bool kept_warm = !fsys::is_empty(seed, ec) && !ec;
    if ((kept_warm || cases > 1) && warm_mypy(host, folder.path(), seed)) mypy_seed = seed;
    kept_bytecode->record();
  }
}

// A case's folder and the one place besides it where the case's runs may
// write (their temporary files and the toolchains' caches), both in the
// run's private folder and removed however the case ends, without following
// any link.
class CaseFolders {
 public:
  CaseFolders(const fs::OwnedTempDir& parent, std::string_view stamp, std::string_view safe_id)
      : parent_(parent),
        workspace_name_(fmt::format("vireton-eval-{}-{}", stamp, safe_id)),
        scratch_name_(fmt::format("vireton-scratch-{}-{}", stamp, safe_id)),
        workspace_(parent.path() / workspace_name_),
        scratch_(parent.path() / scratch_name_) {}
  CaseFolders(const CaseFolders&) = delete;
  CaseFolders& operator=(const CaseFolders&) = delete;
  ~CaseFolders() {
    for (const std::string* name : {&workspace_name_, &scratch_name_}) {
      try {
        fs::remove_tree_at(parent_.fd(), *name, parent_.path().string());
      } catch (const Error&) {
        // What is left goes with the private folder.
      }
    }
  }

  const fsys::path& workspace() const { return workspace_; }
  const fsys::path& scratch() const { return scratch_; }

 private:
  const fs::OwnedTempDir& parent_;
  std::string workspace_name_;
  std::string scratch_name_;
  fsys::path workspace_;
  fsys::path scratch_;
};

// How the agent's work on a case ended. Its session, and with it every
// process it started, is gone by then; its tracer is kept for the verdict.
struct AgentRun {
  agent::Halt halt = agent::Halt::continue_;
  std::optional<std::string> reply;
  mission::Tracer tracer;
  // What its runs left that could not be ended.
  std::string survivors{};
};

// Lets the agent work on the case in its folders. An agent error is
// recorded and reported, and gives nothing.
std::optional<AgentRun> run_agent(const EvalRun& run, const Workbench& bench, const EvalCase& c,
                                  const CaseFolders& folders, const fsys::path& trace_path) {
  app::Config case_config = app::clone_config(run.config);
  case_config.workspace = folders.workspace();
  app::LoopArgs case_options = app::clone_run_options(run.command.loop_args);
  case_options.trace = trace_path;

  // Servers a case declares never start; only those the user names do.
  app::SessionHost case_host = run.host.session;
  if (!case_options.mcp_config) case_host.mcp = nullptr;
  case_host.confinement =
      tools::confine_writes({.folders = {folders.workspace(), folders.scratch()}, .files = {}},
                            tools::scratch_environment(folders.scratch()), bench.landlock_abi,
                            bench.worlds, bench.bounds);
  case_host.python_cache_seed = bench.mypy_seed;
  app::Session session = app::build_session(case_config, case_options, /*echo_trace=*/false,
                                            run.quota, case_host);
  agent::Zorid& executor = session.executor;
  executor.require_action = c.expected_action == "edit" || c.expected_action == "edit_preserve";
  write_case_start_records(executor.tracer, c, run.identity, run.config, run.command.loop_args,
                           executor.engine->name(), folders.workspace());

  agent::Halt halt = agent::Halt::continue_;
  try {
    halt = app::start_task(executor, c.prompt, app::TaskStart{.plan = app::PlanRule::longer_tasks})
               .halt;
  } catch (...) {
    // Cancelled by the interrupt, not failed.
    if (interrupt::foreground_interrupted()) throw;
    const Error error = current_error();
    write_agent_error_record(executor.tracer, c, agent_error_class(error));
    tell(run.host.err, fmt::format("FAIL {} (agent: {}; trace {})\n", utf8::escape_controls(c.id),
                                   error.alternate(), app::display_path(trace_path)));
    return std::nullopt;
  }
  return AgentRun{.halt = halt,
                  .reply = final_reply(executor),
                  .tracer = std::move(executor.tracer),
                  .survivors = executor.tool_context.survivors->described()};
}

// Grades what the agent left in `workspace`: a copy made once, now that
// nothing of the agent's runs, is checked and graded, in a folder made only
// now, so the agent could not have written anything there.
CaseResult grade_case(const EvalRun& run, const Workbench& bench, const EvalCase& c,
                      const fsys::path& workspace, const AgentRun& agent) {
  const fs::OwnedTempDir grading_root(run.host.env, kGradingFolderPrefix);
  const fsys::path left = grading_root.path() / "left";
  copy_case_folder(workspace, left);
  Grader grader{.python = bench.python,
                .scratch = grading_root.path(),
                .landlock_abi = bench.landlock_abi,
                .worlds = bench.worlds,
                .bytecode = bench.bytecode_path(),
                .bounds = bench.bounds,
                .shipped = &c};
  grader.policy.survivors = std::make_shared<tools::RunSurvivors>();
  grader.policy.survivors->add(agent.survivors);
  const fsys::path grading_folder = grading_root.path() / "case";
  const std::optional<Tamper> tamper =
      prepare_grading_folder(c, left, grading_folder, bench.python);
  // Counted before any graded run, which without Landlock could write here.
  const std::uint64_t changed = count_changed_files(c, left);
  GroupOutcomes outcomes;
  outcomes.fail_to_pass = grade_test_group(grader, grading_folder, c.fail_to_pass);
  stop_if_interrupted();
  outcomes.pass_to_pass = grade_test_group(grader, grading_folder, c.pass_to_pass);
  stop_if_interrupted();
  write_held_out_files(c, grading_folder);
  outcomes.held_out = grade_test_group(grader, grading_folder, c.held_out_pass);
  stop_if_interrupted();
  const bool action_met = expected_action_met(c.expected_action, changed, agent.reply);
  CaseResult result = case_verdict(c, agent.halt, outcomes, tamper, action_met);
  fail_for_survivors(result, grader.policy.survivors->described());
  result.confined = bench.landlock_abi >= 1;
  return result;
}

// Runs one case to its verdict; nothing when the agent failed and the run
// goes on without it.
std::optional<bool> run_case(EvalRun& run, const Workbench& bench, std::size_t index) {
  const EvalCase& c = run.cases[index];
  // Before anything of the case runs, and gone after everything has. Runs
  // in worlds of their own have /dev/shm to themselves.
  std::optional<tools::SharedMemoryLeftovers> shared_memory;
  if (!bench.worlds) shared_memory.emplace();
  const CaseFolders folders(bench.folder, run.stamp, run.safe_ids[index]);
  write_case_files(c, folders.workspace());
  mission::ensure_private_dir(folders.scratch());
  fence_pytest_configuration(bench.folder.path(), folders.scratch() / "pytest-cache");
  const fsys::path trace_path = case_trace_path(run.command.loop_args.trace, run.cases.size(),
                                                run.run_folder, run.safe_ids[index]);

  const std::optional<AgentRun> agent = run_agent(run, bench, c, folders, trace_path);
  stop_if_interrupted();
  if (!agent) {
    run.write_checkpoint();
    if (!run.command.continue_after_agent_error) {
      throw Error::format(
          "evaluation stopped after agent/provider error in {}; pass "
          "--continue-after-agent-error only after diagnosing it",
          c.id);
    }
    return std::nullopt;
  }
  const CaseResult result = grade_case(run, bench, c, folders.workspace(), *agent);
  write_case_verdict(agent->tracer, c, result, trace_path, run.host.out);
  return result.passed;
}

// What the runs' bounds took of the machine goes with the eval, however
// it ends: a cgroup that what a run left still held is gone by then too.
struct JobCgroupsReleased {
  JobCgroupsReleased() = default;
  JobCgroupsReleased(const JobCgroupsReleased&) = delete;
  JobCgroupsReleased& operator=(const JobCgroupsReleased&) = delete;
  ~JobCgroupsReleased() { process::release_job_cgroups(); }
};

}  // namespace

int run_eval(const app::EvalCommand& command, const app::Config& config, const EvalHost& host) {
  EvalRun run = start_run(command, config, host);
  const JobCgroupsReleased released;
  const Workbench bench(host, run.cases.size());
  for (std::size_t i = 0; i < run.cases.size(); ++i) {
    stop_if_interrupted();
    const std::optional<bool> passed = run_case(run, bench, i);
    if (!passed) continue;
    const std::string& id = run.cases[i].id;
    if (*passed) ++run.passes;
    if (run.checkpoint) {
      run.checkpoint->completed.insert(id);
      if (*passed) {
        run.checkpoint->passed.insert(id);
      } else {
        run.checkpoint->passed.erase(id);
      }
      run.write_checkpoint();
    }
  }
  write_out(host.out, fmt::format("{}/{} passed\n", run.passes, run.selected_count));
  return run.passes == run.selected_count ? 0 : 1;
}

int run_eval_command(const app::FrontEndContext& context) {
  const auto* command = std::get_if<app::EvalCommand>(&context.cli.command);
  if (command == nullptr) throw Error("the eval front end was handed another subcommand");
  // The first Ctrl-C, SIGTERM or SIGHUP cancels what runs; the eval then
  // unwinds, removing its folders, and ends by that signal. A Ctrl-C or
  // SIGTERM after it ends the eval at once, and the next eval sweeps what
  // it left; a further hangup does not (a closing terminal sends two).
  interrupt::ForegroundRuns interrupts([] {
    const int ending = interrupt::ending_signal();
    tell(stderr, ending == SIGHUP ? "\nHangup: ending the eval (Ctrl-C or SIGTERM quits at once)\n"
                 : ending != 0    ? "\nTerminated: ending the eval (Ctrl-C or another SIGTERM "
                                    "quits at once)\n"
                                  : "\nInterrupted: ending the eval (press Ctrl-C again to quit "
                                    "at once)\n");
  });
  const interrupt::ForegroundRuns::Armed armed(interrupts);
  int status = 0;
  try {
    status = run_eval(*command, context.config,
                      EvalHost{.session = context.session,
                               .env = context.env,
                               .given = app::engine_choice_of(context.cli),
                               .out = stdout,
                               .err = stderr});
  } catch (...) {
    if (interrupt::foreground_interrupted()) interrupt::end_as_interrupted();
    throw;
  }
  if (const int ending = interrupt::ending_signal()) interrupt::end_by_signal(ending);
  return status;
}

}  // namespace vireton::eval
