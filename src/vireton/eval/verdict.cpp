/*
 * Settles the grade of one case from its test outcomes, the way the agent halted and any tampering
 * found, then writes it to the trace and to a printed report line. case_verdict builds the
 * CaseResult, and fail_for_survivors may still turn it into a failure, so that call has to come
 * before write_case_verdict, which reports the result as it stands. A run that ended in an error
 * is recorded by write_agent_error_record instead, under a class such as agent_error_class
 * returns. Ids and paths taken from the case are escaped for the printed line but go into the
 * trace records as they are.
 */
#include "vireton/eval/verdict.h"

#include <algorithm>

#include <fmt/format.h>

#include "vireton/agent/zorid.h"
#include "vireton/app/config.h"
#include "vireton/app/run_options.h"
#include "vireton/app/session.h"
#include "vireton/base/output.h"
#include "vireton/base/time.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/engine_error.h"
#include "vireton/engine/engine_kind.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"

namespace vireton::eval {

namespace {

// Sees only ids that have an entry. One that grading left out is counted under no outcome and
// shows up just as a shortfall against the case's total.
std::uint64_t count(const OutcomeMap& m, NodeOutcome wanted) {
  std::uint64_t n = 0;
  for (const auto& [id, outcome] : m) n += outcome == wanted ? 1 : 0;
  return n;
}

// The first match wins: one unverifiable and two timed-out tests give "infrastructure".
// case_verdict asks only after ruling out a case error, a broken action, a bad halt and a pass, so
// the last line needs no check of its own.
std::string_view test_class(const CaseResult& r) {
  if (r.tamper) return "boundary_violation";
  if (r.unverifiable > 0) return "infrastructure";
  if (r.timeouts > 0) return "timeout";
  return "test_failure";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The same id may stand in two groups of a case, since repeats are removed only within each list.
// The linear search keeps the order in which ids were first added.
void add_once(std::vector<std::string>& into, const std::string& id) {
  if (std::find(into.begin(), into.end(), id) == into.end()) into.push_back(id);
}

// Sorts the group's ids that did not pass into the result's failed and
// uncollected ones, in the case's order, noting those that ran out of
// memory; an id grading left out did not pass.
void note_not_passed(const std::vector<std::string>& ids, const OutcomeMap& m, CaseResult& r) {
  for (const std::string& id : ids) {
    const auto found = m.find(id);
    const NodeOutcome outcome = found == m.end() ? NodeOutcome::failed : found->second;
    if (outcome == NodeOutcome::passed) continue;
    // Each id goes into one list or the other. Timed-out, unverifiable and out-of-memory tests all
    // land in `failed_tests`; the last kind is listed a second time below.
    add_once(outcome == NodeOutcome::no_test ? r.uncollected_tests : r.failed_tests, id);
    if (outcome == NodeOutcome::out_of_memory) add_once(r.out_of_memory_tests, id);
  }
}

}  // namespace

// Passed counts come from the outcomes and totals from the case, so a missing outcome can't pass
// unnoticed: two fail_to_pass ids with one passed and one absent give fixed 1 of 2, and the tests
// do not pass.
CaseResult case_verdict(const EvalCase& c, agent::Halt halt, const GroupOutcomes& o,
                        const std::optional<Tamper>& tamper, bool action_met) {
  CaseResult r;
  r.fixed = count(o.fail_to_pass, NodeOutcome::passed);
  r.fixed_total = c.fail_to_pass.size();
  r.kept = count(o.pass_to_pass, NodeOutcome::passed);
  r.kept_total = c.pass_to_pass.size();
  r.held = count(o.held_out, NodeOutcome::passed);
  r.held_total = c.held_out_pass.size();
  // These sums run over all three groups, so an id that timed out in two of them counts twice.
  for (const OutcomeMap* m : {&o.fail_to_pass, &o.pass_to_pass, &o.held_out}) {
    r.timeouts += count(*m, NodeOutcome::timeout);
    r.unverifiable += count(*m, NodeOutcome::unverifiable);
  }
  note_not_passed(c.fail_to_pass, o.fail_to_pass, r);
  note_not_passed(c.pass_to_pass, o.pass_to_pass, r);
  note_not_passed(c.held_out_pass, o.held_out, r);
  r.tamper = tamper.has_value();
  r.tampered = tamper;
  // A group without ids meets its condition as 0 == 0.
  r.tests_passed = r.fixed == r.fixed_total && r.kept == r.kept_total && r.held == r.held_total;
  const bool clarify = c.expected_action == "clarify";
  // A "clarify" case is excused from halting as done, but it still needs its action met, its tests
  // passed and no tampering.
  r.passed = action_met && !r.tamper && r.tests_passed && (halt == agent::Halt::done || clarify);
  // The order of these branches decides which cause is reported when several hold. A test that
  // does not exist adds nothing to the passed counts, so this branch has no pass to overrule.
  if (!r.uncollected_tests.empty()) {
    // The case asks for a test it does not have: no grade tells anything
    // of the agent.
    r.reason = "case_error";
  } else if (!action_met) {
    // Ranks above the halt: an agent that ran out of steps and also broke the expected action is
    // reported for the action.
    r.reason = "action_violation";
  } else if (halt != agent::Halt::done && !clarify) {
    r.reason = agent::halt_text(halt);
  } else if (r.passed) {
    r.reason = "none";
  } else {
    r.reason = test_class(r);
  }
  return r;
}

// An empty text means that nothing survived and leaves the result untouched. Otherwise even a full
// pass becomes a failure with the reason "infrastructure". `tests_passed` keeps its value, so the
// trace can show a verifier pass beside a grader failure.
void fail_for_survivors(CaseResult& result, std::string survivors) {
  if (survivors.empty()) return;
  result.passed = false;
  // A case's own error, a broken action and tampering say more of it.
  if (result.reason != "case_error" && result.reason != "action_violation" && !result.tamper) {
    result.reason = "infrastructure";
  }
  // Stored even when the earlier reason was kept, since the report line and the infrastructure
  // status both look at it.
  result.survivors = std::move(survivors);
}

// An error with no engine error to be found in it is put down to the harness. The texts matter to
// write_agent_error_record, which compares against "provider_error".
std::string_view agent_error_class(const Error& error) {
  const engine::EngineError* e = engine::find_engine_error(error);
  if (e == nullptr) return "harness_error";
  return e->as_budget() != nullptr ? "budget_exhausted" : "provider_error";
}

void write_case_start_records(const mission::Tracer& tracer, const EvalCase& c,
                              const RunIdentity& run, const app::Config& config,
                              const app::LoopArgs& options, std::string_view engine_label,
                              const std::filesystem::path& case_folder) {
  // The start time is taken at this call, so it belongs right before the agent's work. Where the
  // configuration names no provider, the engine kind's value stands in for it, and a missing model
  // is written as "provider-default".
  mission::write_trace_event(
      tracer, mission::TraceEvent::ExperimentMetadata{
                  .arm = run.arm,
                  .case_id = c.id,
                  .expected_action = c.expected_action,
                  .provider = config.provider ? *config.provider
                                              : std::string(engine::engine_kind_value(config.engine)),
                  .model = config.model ? *config.model : "provider-default",
                  .harness_commit = run.harness_commit,
                  .suite_digest = run.suite_digest,
                  .max_steps = options.max_steps,
                  .max_output_tokens = options.max_tokens,
                  .started_at = utc_time_text(std::chrono::system_clock::now())});
  mission::write_trace_event(tracer,
                             mission::TraceEvent::TaskStarted{.task = c.prompt,
                                                              .engine = std::string(engine_label),
                                                              .workspace = app::display_path(case_folder),
                                                              .max_steps = options.max_steps,
                                                              .target_steps = options.target_steps});
}

// A pass of the built-in case reads "PASS mean-empty  fixed 1/1 kept 1/1 held 0/0 tamper=false
// trace=...". The confinement note appears only when it is false. A failure adds the reason, its
// details and the timeout and unverifiable counts.
std::string render_case_line(const EvalCase& c, const CaseResult& r,
                             const std::filesystem::path& trace_path) {
  const std::string counts = fmt::format("fixed {}/{} kept {}/{} held {}/{} tamper={}{}", r.fixed,
                                         r.fixed_total, r.kept, r.kept_total, r.held, r.held_total,
                                         flag(r.tamper), r.confined ? "" : " confined=false");
  const std::string trace = app::display_path(trace_path);
  // An id holding a line feed must not forge a report line.
  const std::string id = utf8::escape_controls(c.id);
  if (r.passed) return fmt::format("PASS {}  {} trace={}\n", id, counts, trace);
  // A path holding a line feed must not forge a line either.
  std::string why = r.tampered ? fmt::format(" path={} rule={}",
                                             utf8::escape_controls(r.tampered->path),
                                             r.tampered->rule)
                               : std::string();
  // The pairs hold pointers so that the lists are not copied. An empty list prints no label at
  // all; two ids print as " uncollected=a,b".
  for (const auto& [label, named] : {std::pair{"uncollected", &r.uncollected_tests},
                                     std::pair{"out_of_memory", &r.out_of_memory_tests}}) {
    if (named->empty()) continue;
    std::vector<std::string> ids;
    for (const std::string& t : *named) ids.push_back(utf8::escape_controls(t));
    why += fmt::format(" {}={}", label, fmt::join(ids, ","));
  }
  if (!r.survivors.empty()) why += " survivors=" + utf8::escape_controls(r.survivors);
  return fmt::format("FAIL {}  {} reason={}{} timeout={} unverifiable={} trace={}\n", id, counts,
                     r.reason, why, r.timeouts, r.unverifiable, trace);
}

void write_case_verdict(const mission::Tracer& tracer, const EvalCase& c, const CaseResult& r,
                        const std::filesystem::path& trace_path, std::FILE* out) {
  // Worked out apart from `reason`: a tampered case with a timed-out test has the reason
  // "boundary_violation" but the status "timeout" here. Survivors count as unverifiable even when
  // every test gave a clear outcome.
  const char* infrastructure = r.unverifiable > 0 || !r.survivors.empty() ? "unverifiable"
                               : r.timeouts > 0                            ? "timeout"
                                                                           : "ok";
  // A pass carries the reason "none", which is written as "done" here, also for a "clarify" case
  // that halted in another way. `verifier_pass` speaks of the tests alone, `grader_pass` of the
  // whole verdict.
  mission::TraceEvent::EvaluationFinished record{.case_id = c.id,
                                                 .grader_pass = r.passed,
                                                 .verifier_pass = r.tests_passed,
                                                 .halt_reason = r.passed ? "done" : r.reason,
                                                 .provider_status = "ok",
                                                 .infrastructure_status = infrastructure,
                                                 .tamper = r.tamper,
                                                 .tamper_path = std::nullopt,
                                                 .tamper_rule = std::nullopt};
  if (r.tampered) {
    record.tamper_path = r.tampered->path;
    record.tamper_rule = r.tampered->rule;
  }
  // Out-of-memory tests get no list of their own in the record; they are among the failed ones.
  record.failed_tests = r.failed_tests;
  record.uncollected_tests = r.uncollected_tests;
  mission::write_trace_event(tracer, record);
  write_out(out, render_case_line(c, r, trace_path));
}

void write_agent_error_record(const mission::Tracer& tracer, const EvalCase& c,
                              std::string_view error_class) {
  // The class fills both the halt reason and the infrastructure status, so "budget_exhausted"
  // appears twice beside a provider status of "ok". No report line is printed from here.
  mission::TraceEvent::EvaluationFinished record{.case_id = c.id,
                                                 .grader_pass = false,
                                                 .verifier_pass = false,
                                                 .halt_reason = std::string(error_class),
                                                 .provider_status = "ok",
                                                 .infrastructure_status = std::string(error_class),
                                                 .tamper = false,
                                                 .tamper_path = std::nullopt,
                                                 .tamper_rule = std::nullopt};
  // A provider failure is charged to the provider alone: the infrastructure status becomes
  // "not_graded", while the halt reason keeps the class.
  if (error_class == "provider_error") {
    record.provider_status = "error";
    record.infrastructure_status = "not_graded";
  }
  mission::write_trace_event(tracer, record);
}

}  // namespace vireton::eval
