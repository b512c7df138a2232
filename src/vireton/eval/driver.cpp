#include "vireton/eval/driver.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "vireton/agent/vazir.h"
#include "vireton/app/plan_run.h"
#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/landlock.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/budget.h"
#include "vireton/engine/conversation.h"
#include "vireton/eval/checkpoint.h"
#include "vireton/eval/grading.h"
#include "vireton/eval/verdict.h"
#include "vireton/mission/storage.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::eval {

namespace fsys = std::filesystem;

namespace {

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

// A folder only this user can enter, new for this run, so no other user's
// leftovers or links stand where case folders go.
fsys::path make_private_folder_in(const fsys::path& base, std::string_view prefix) {
  std::string pattern = (base / fmt::format("{}-XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw os_error(errno, fmt::format("creating a private folder in {}", base.string()));
  }
  return pattern;
}

fsys::path make_private_folder(const EnvLookup& env, std::string_view prefix) {
  fsys::path base = "/tmp";
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') base = *tmp;
  return make_private_folder_in(base, prefix);
}

void remove_quietly(const fsys::path& path) {
  std::error_code ignored;
  fsys::remove_all(path, ignored);
}

// Removes a folder when it goes out of scope, whatever ends the scope.
struct RemovedAtEnd {
  explicit RemovedAtEnd(fsys::path folder) : path(std::move(folder)) {}
  fsys::path path;
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() { remove_quietly(path); }
};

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

int run_eval(const app::EvalCommand& command, const app::Config& config, const EvalHost& host) {
  const app::LoopArgs& options = command.loop_args;
  app::Config run_config = app::probe_zelto_node(app::clone_config(config), host.given, host.env);
  const fsys::path root = app::resolve_workspace_root(run_config);
  run_config.workspace = root;

  LoadedSuite suite = load_eval_suite(command.cases);
  std::vector<EvalCase> selected =
      select_cases(std::move(suite.cases), command.case_ids, command.limit);
  const RunIdentity identity{.arm = command.experiment_arm,
                             .harness_commit = harness_commit(host.env),
                             .suite_digest = suite.digest};
  const std::size_t selected_count = selected.size();
  std::set<std::string> selected_ids;
  for (const EvalCase& c : selected) selected_ids.insert(c.id);

  std::optional<EvalCheckpoint> checkpoint;
  std::uint64_t passes = 0;
  if (command.checkpoint) {
    checkpoint = command.resume
                     ? read_eval_checkpoint(*command.checkpoint, identity.suite_digest,
                                            identity.arm)
                     : EvalCheckpoint::fresh(identity.suite_digest, identity.arm);
    for (const std::string& id : checkpoint->passed) passes += selected_ids.contains(id) ? 1 : 0;
    std::erase_if(selected,
                  [&](const EvalCase& c) { return checkpoint->completed.contains(c.id); });
  }
  const std::vector<std::string> safe_ids = distinct_safe_ids(selected);

  const std::string stamp = run_stamp();
  const fsys::path run_folder = mission::ensure_vireton_dir(root) / "eval" / stamp;
  mission::ensure_private_dir(run_folder.parent_path());
  mission::ensure_private_dir(run_folder);
  write_out(host.out, fmt::format("eval {} case(s) from {}\n", selected_count,
                                  eval_suite_label(command.cases)));

  const std::shared_ptr<engine::EngineQuota> quota = engine::EngineQuota::with_spent(
      options.max_requests, options.max_total_tokens, options.max_concurrency,
      checkpoint ? checkpoint->requests_spent : 0, checkpoint ? checkpoint->tokens_spent : 0);

  const fsys::path private_folder = make_private_folder(host.env, "vireton-eval");
  const int landlock_abi = landlock::abi_version();
  if (landlock_abi < 1) {
    tell(host.err,
         "eval: this kernel has no Landlock file-system rules: the agent's commands and the "
         "tests it is graded by can write outside the case folder, and every grade says "
         "confined=false\n");
  }
  for (const std::string& gap : tools::confinement_gaps(landlock_abi)) {
    tell(host.err, fmt::format("eval: {}\n", gap));
  }
  // The probe's bytecode, which every graded run reads and none can write:
  // beside the case and scratch folders, never inside one, so that with
  // Landlock no agent's run writes it either. Without Landlock nothing
  // keeps a run from writing it, and every run compiles afresh instead.
  std::optional<RemovedAtEnd> bytecode;
  if (landlock_abi >= 1) bytecode.emplace(make_private_folder_in(private_folder, "bytecode"));
  // Settled before any agent works, so that nothing an agent leaves behind
  // (on PATH, in site-packages) decides what grades it or a later case.
  const GradingPython python = find_grading_python(
      host.session.repo,
      tools::SandboxPolicy{.extra_env = {}, .offline = true, .source = std::nullopt},
      private_folder, bytecode ? bytecode->path : fsys::path());
  if (!python.problem.empty()) {
    tell(host.err, fmt::format("eval: grading cannot run pytest: {}\n",
                               utf8::escape_controls(python.problem)));
  }

  auto save_spent = [&] {
    if (!checkpoint) return;
    const engine::QuotaSnapshot spent = quota->spent();
    checkpoint->requests_spent = spent.requests;
    checkpoint->tokens_spent = spent.tokens;
  };

  for (std::size_t i = 0; i < selected.size(); ++i) {
    const EvalCase& c = selected[i];
    const fsys::path case_folder =
        private_folder / fmt::format("vireton-eval-{}-{}", stamp, safe_ids[i]);
    // The one place besides the case folder where the case's runs may
    // write: their temporary files and the toolchains' caches.
    const fsys::path scratch =
        private_folder / fmt::format("vireton-scratch-{}-{}", stamp, safe_ids[i]);
    remove_quietly(case_folder);
    remove_quietly(scratch);
    write_case_files(c, case_folder);
    mission::ensure_private_dir(scratch);
    fence_pytest_configuration(private_folder, scratch / "pytest-cache");
    const fsys::path trace_path =
        case_trace_path(options.trace, selected.size(), run_folder, safe_ids[i]);

    app::Config case_config = app::clone_config(run_config);
    case_config.workspace = case_folder;
    app::LoopArgs case_options = app::clone_run_options(options);
    case_options.trace = trace_path;

    CaseResult result;
    {
      // Servers a case declares never start; only those the user names do.
      app::SessionHost case_host = host.session;
      if (!case_options.mcp_config) case_host.mcp = nullptr;
      case_host.confinement =
          tools::confine_writes({.folders = {case_folder, scratch}, .files = {}},
                                tools::scratch_environment(scratch), landlock_abi);
      app::Session session =
          app::build_session(case_config, case_options, /*echo_trace=*/false, quota, case_host);
      agent::Zorid& executor = session.executor;
      executor.require_action = c.expected_action == "edit" || c.expected_action == "edit_preserve";
      write_case_start_records(executor.tracer, c, identity, run_config, options,
                               executor.engine->name(), case_folder);

      agent::Halt halt = agent::Halt::continue_;
      try {
        halt = app::start_task(executor, c.prompt, app::TaskStart{.plan = app::PlanRule::longer_tasks})
                   .halt;
      } catch (...) {
        const Error error = current_error();
        write_agent_error_record(executor.tracer, c, agent_error_class(error));
        tell(host.err, fmt::format("FAIL {} (agent: {}; trace {})\n", utf8::escape_controls(c.id),
                                   error.alternate(),
                                   app::display_path(trace_path)));
        if (checkpoint) {
          save_spent();
          write_eval_checkpoint(*checkpoint, *command.checkpoint);
        }
        remove_quietly(case_folder);
        remove_quietly(scratch);
        if (!command.continue_after_agent_error) {
          remove_quietly(private_folder);
          throw Error::format(
              "evaluation stopped after agent/provider error in {}; pass "
              "--continue-after-agent-error only after diagnosing it",
              c.id);
        }
        continue;
      }
      const std::optional<std::string> reply = final_reply(executor);

      // Made only now, so the agent could not have written anything there;
      // the agent's own folder is read, never graded in.
      const RemovedAtEnd grading_root{make_private_folder(host.env, "vireton-grade")};
      const Grader grader{.python = python,
                          .scratch = grading_root.path,
                          .landlock_abi = landlock_abi,
                          .bytecode = bytecode ? bytecode->path : fsys::path()};
      const fsys::path grading_folder = grading_root.path / "case";
      const bool tamper =
          prepare_grading_folder(c, case_folder, grading_folder, python.reserved_modules);
      GroupOutcomes outcomes;
      outcomes.fail_to_pass = grade_test_group(grader, grading_folder, c.fail_to_pass);
      outcomes.pass_to_pass = grade_test_group(grader, grading_folder, c.pass_to_pass);
      write_held_out_files(c, grading_folder);
      outcomes.held_out = grade_test_group(grader, grading_folder, c.held_out_pass);
      const std::uint64_t changed = count_changed_files(c, case_folder);
      const bool action_met = expected_action_met(c.expected_action, changed, reply);
      result = case_verdict(c, halt, outcomes, tamper, action_met);
      result.confined = landlock_abi >= 1;
      write_case_verdict(executor.tracer, c, result, trace_path, host.out);
    }
    if (result.passed) ++passes;
    if (checkpoint) {
      checkpoint->completed.insert(c.id);
      if (result.passed) {
        checkpoint->passed.insert(c.id);
      } else {
        checkpoint->passed.erase(c.id);
      }
      save_spent();
      write_eval_checkpoint(*checkpoint, *command.checkpoint);
    }
    remove_quietly(case_folder);
    remove_quietly(scratch);
  }
  remove_quietly(private_folder);

  write_out(host.out, fmt::format("{}/{} passed\n", passes, selected_count));
  return passes == selected_count ? 0 : 1;
}

int run_eval_command(const app::FrontEndContext& context) {
  const auto* command = std::get_if<app::EvalCommand>(&context.cli.command);
  if (command == nullptr) throw Error("the eval front end was handed another subcommand");
  return run_eval(*command, context.config,
                  EvalHost{.session = context.session,
                           .env = context.env,
                           .given = app::engine_choice_of(context.cli),
                           .out = stdout,
                           .err = stderr});
}

}  // namespace vireton::eval
