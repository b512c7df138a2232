#pragma once
// The verdict of one evaluation case, its failure class, the trace records
// written for it and its report line.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/eval/grading.h"
#include "vireton/eval/suite.h"

namespace vireton::agent {
enum class Halt;
}  // namespace vireton::agent
namespace vireton::app {
struct Config;
struct LoopArgs;
}  // namespace vireton::app
namespace vireton::mission {
class Tracer;
}  // namespace vireton::mission

namespace vireton::eval {

struct CaseResult {
  std::uint64_t fixed = 0;
  std::uint64_t fixed_total = 0;
  std::uint64_t kept = 0;
  std::uint64_t kept_total = 0;
  std::uint64_t held = 0;
  std::uint64_t held_total = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t unverifiable = 0;
  bool passed = false;
  bool tamper = false;
  // What made the case tampered with, when it was.
  std::optional<Tamper> tampered{};
  // Every group complete, whatever the halt, action or tamper flag.
  bool tests_passed = false;
  // The failure class; "none" when the case passed.
  std::string reason;
  // The kernel kept the case's runs to their folders.
  bool confined = true;
  // The node ids that were graded and did not pass, and those that named no
  // test, each in the case's order (fail_to_pass, pass_to_pass, then
  // held_out_pass). An id that names no test is the case's error
  // ("case_error"), whatever the agent did.
  std::vector<std::string> failed_tests{};
  std::vector<std::string> uncollected_tests{};
  // Those of failed_tests whose runs went past the run's memory bound.
  std::vector<std::string> out_of_memory_tests{};
  // What the case's runs (the agent's and grading's) left that could not
  // be ended ("4711 (python3)"); empty when nothing.
  std::string survivors{};

  bool operator==(const CaseResult&) const = default;
};

struct GroupOutcomes {
  OutcomeMap fail_to_pass;
  OutcomeMap pass_to_pass;
  OutcomeMap held_out;
};

CaseResult case_verdict(const EvalCase& c, agent::Halt halt, const GroupOutcomes& outcomes,
                        const std::optional<Tamper>& tamper, bool action_met);

// Fails the case for what its runs left that could not be ended, which may
// have changed what was graded: its class is "infrastructure" unless it
// was the case's own error, failed its action or was tampered with, and its
// line names them. Nothing for "".
void fail_for_survivors(CaseResult& result, std::string survivors);

// "budget_exhausted" for a quota refusal, "provider_error" for a provider's
// error reply or a transport failure, "harness_error" for anything else.
std::string_view agent_error_class(const Error& error);

// What every case of a run shares in its records.
struct RunIdentity {
  std::string arm;
  std::string harness_commit;
  std::string suite_digest;
};

// experiment_metadata, then task_started.
void write_case_start_records(const mission::Tracer& tracer, const EvalCase& c,
                              const RunIdentity& run, const app::Config& config,
                              const app::LoopArgs& options, std::string_view engine_label,
                              const std::filesystem::path& case_folder);

// "PASS ..." or "FAIL ...", with its line feed; " confined=false" after
// the tamper flag when the case's runs were not confined, and after a
// failing case's reason, when it was tampered with, the entry and the rule
// (" path=html/__init__.py rule=reserved name"), the node ids that named no
// test (" uncollected=t.py::test_a,t.py::test_b"), those whose runs went
// past the memory bound (" out_of_memory=t.py::test_c"), and what its runs
// left that could not be ended (" survivors=4711 (python3)").
std::string render_case_line(const EvalCase& c, const CaseResult& result,
                             const std::filesystem::path& trace_path);

// evaluation_finished, then the report line on `out`.
void write_case_verdict(const mission::Tracer& tracer, const EvalCase& c,
                        const CaseResult& result, const std::filesystem::path& trace_path,
                        std::FILE* out);

// evaluation_finished for a case an agent error ended before grading.
void write_agent_error_record(const mission::Tracer& tracer, const EvalCase& c,
                              std::string_view error_class);

}  // namespace vireton::eval
