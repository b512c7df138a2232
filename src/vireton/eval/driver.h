#pragma once
// `vireton eval`: runs the agent over a suite of cases, one fresh folder and
// session per case, grades each, prints one line per case and the pass
// count, and keeps a checkpoint from which an interrupted run resumes.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/entry.h"
#include "vireton/app/session.h"
#include "vireton/base/env.h"
#include "vireton/eval/suite.h"

namespace vireton::eval {

// What a run is given besides its options.
struct EvalHost {
  app::SessionHost session;
  EnvLookup env = no_env();
  app::EngineChoice given;
  // The report lines and the pass count; error lines.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs the suite to its end: 0 when every selected case passed, else 1.
// Errors that end the run early are thrown.
int run_eval(const app::EvalCommand& command, const app::Config& config, const EvalHost& host);

// The front end the program hands to start-up.
int run_eval_command(const app::FrontEndContext& context);

// The cases the options ask for, in suite order: those named by
// --case-id (all when none is named; "unknown eval case id(s): {}; available:
// {}" for a name the suite lacks), then the first `limit` of them ("--limit
// must be positive" for 0).
std::vector<EvalCase> select_cases(std::vector<EvalCase> suite,
                                   const std::vector<std::string>& case_ids,
                                   std::optional<std::uint64_t> limit);

// The suite's path as shown, or "bundled core".
std::string eval_suite_label(const std::optional<std::filesystem::path>& cases);

// The case id with every character but '-', ASCII letters and digits
// replaced by one '_'.
std::string safe_case_id(std::string_view id);

// Safe ids for the cases in order, made distinct with "-2", "-3", ... where
// two would be equal.
std::vector<std::string> distinct_safe_ids(const std::vector<EvalCase>& cases);

// Where a case's trace goes: the run folder's "{safe id}.jsonl" without
// --trace; the --trace path itself when one case runs; otherwise beside it
// as "{stem}-{safe id}.jsonl".
std::filesystem::path case_trace_path(const std::optional<std::filesystem::path>& trace,
                                      std::size_t cases_to_run,
                                      const std::filesystem::path& run_folder,
                                      std::string_view safe_id);

// VIRETON_HARNESS_COMMIT as set when it is valid UTF-8 and not blank,
// else the commit the program was built from.
std::string harness_commit(const EnvLookup& env);

// The commit the program was built from ("{}+dirty" when its tree held
// changes, "unknown" when git could not tell).
std::string_view build_commit();

}  // namespace vireton::eval
