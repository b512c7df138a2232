#include "vireton/tools/vurori/verifier.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>

#include <fmt/core.h>
#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/sandbox/streamed_output.h"
#include "vireton/tools/vurori/diagnostics.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/vurori/test_names.h"

namespace vireton::tools {
namespace {


// The first line of the text holding `needle`, trimmed.
std::optional<std::string_view> line_with(std::string_view text, std::string_view needle) {
  for (const std::string_view line : split_lines_dropping_ends(text)) {
    if (line.find(needle) != std::string_view::npos) return utf8::trim_white_space(line);
  }
  return std::nullopt;
}

// The last line of the text that is not blank, trimmed.
std::optional<std::string_view> last_line(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines_dropping_ends(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!utf8::is_blank(*line)) return utf8::trim_white_space(*line);
  }
  return std::nullopt;
}

const TestOutcomes* tests_before(const Vurori& vurori, std::uint8_t tier) {
  if (!vurori.baseline) return nullptr;
  const auto found = vurori.baseline->tier_tests.find(tier);
  return found == vurori.baseline->tier_tests.end() ? nullptr : &found->second;
}

// A test tier, judged test by test against the baseline's run of it, or by
// its run alone without one; never by its exit status, which a hook or a
// test's own printing can make say anything.
VerdictTier judge_tests(const Vurori& vurori, const repo::LadderTier& tier, const TestOutcomes& now,
                        const std::optional<PytestTally>& tally, const SandboxOutput& out) {
  const TestOutcomes* before = tests_before(vurori, tier.tier);
  const TestJudgement j = judge_test_outcomes(before, now);
  return word_test_tier(tier, j, before != nullptr, any_test_passed(now), tally, out);
}

}  // namespace

bool judged_by_diagnostics(const repo::LadderTier& tier) {
  return tier.json_diagnostics ||
         (tier.fails_on_exit && tier.test_output == repo::TestOutput::none &&
          python_tool(tier) != "pytest");
}

std::vector<VerifierDiagnostic> tier_diagnostics(const repo::LadderTier& tier,
                                                 const SandboxOutput& out) {
  if (tier.json_diagnostics) return parse_cargo_diagnostics(out.stdout);
  std::vector<VerifierDiagnostic> all = parse_diagnostic_lines(out.stdout);
  std::vector<VerifierDiagnostic> err = parse_diagnostic_lines(out.stderr);
  all.insert(all.end(), std::make_move_iterator(err.begin()), std::make_move_iterator(err.end()));
  return all;
}

RunFolders run_folders(const Vurori& vurori, const SandboxOutput& out) {
  return RunFolders{vurori.root.string(), out.caches_folder.string()};
}

std::optional<TestOutcomes> tier_test_outcomes(const repo::LadderTier& tier,
                                               const VerifierRun& run) {
  std::optional<TestOutcomes> outcomes;
  if (run.tests) {
    if (run.tests->results) outcomes = run.tests->results->outcomes;
  } else if (run.read_tests) {
    outcomes = run.read_tests;
  } else if (tier.test_output != repo::TestOutput::none) {
    outcomes = parse_test_outcomes(tier.test_output, run.output.stdout, run.output.stderr);
    outcomes->exit_status = run.output.exit_code.value_or(-1);
  }
  return outcomes;
}

std::vector<std::string> verifier_arguments(const repo::LadderTier& tier,
                                            std::span<const std::string> files,
                                            std::span<const std::string> own) {
  std::vector<std::string> args = tier.args;
  if (tier.python_isolated) {
    const auto m = std::find(args.begin(), args.end(), "-m");
    if (m != args.end()) args.insert(m, "-P");
  }
  args.insert(args.end(), own.begin(), own.end());
  if (!files.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), files.begin(), files.end());
  }
  return args;
}

std::string python_tool(const repo::LadderTier& tier) {
  const auto m = std::find(tier.args.begin(), tier.args.end(), "-m");
  if (m == tier.args.end() || std::next(m) == tier.args.end()) return {};
  return *std::next(m);
}

VerifierRun run_verifier_command(const Vurori& vurori, const repo::LadderTier& tier,
                                 std::span<const std::string> files, const CancelToken* cancel) {
  // Whatever policy the context was given: a verdict on bytecode compiled
  // from an earlier text of a file would judge code that is not on disk.
  // The context's session caches, when it has them, are cleaned for it.
  SandboxPolicy policy = vurori.sandbox_policy;
  policy.private_python_caches = true;
  policy.program_env = vurori.env;
  std::optional<PytestRunFolder> pytest;
  std::vector<std::string> own;
  if (python_tool(tier) == "pytest") {
    pytest.emplace(vurori.env);
    own = pytest->arguments();
    if (policy.confinement) {
      policy.confinement = confine_writes_also(*policy.confinement, pytest->path());
    }
  }
  std::vector<std::string> args = verifier_arguments(tier, files, own);
  if (pytest) args = pytest->command_line(std::move(args));
  // Records are read as they arrive, and text only shown is kept as an
  // excerpt, so that how much passing tests print has no say in the
  // verdict. Any other stream is the tier's to read whole, within the
  // sandbox's bound.
  const std::unique_ptr<TestOutputReader> records =
      pytest ? nullptr : test_output_reader(tier.test_output);
  ExcerptReader out_excerpt;
  ExcerptReader err_excerpt;
  SandboxReaders readers;
  if (records) {
    readers.stdout_reader = records.get();
  } else if (pytest) {
    readers = {&out_excerpt, &err_excerpt};
  }
  VerifierRun run;
  run.output = sandbox_run_in_job(policy, tier.program, args, vurori.root,
                                  vurori.verifier_timeout, cancel, readers);
  if (records) {
    records->finish();
    run.output.stdout = records->shown();
    run.output.truncated = run.output.truncated || records->cut_off();
    run.read_tests = records->outcomes(run.output.stderr);
    run.read_tests->exit_status = run.output.exit_code.value_or(-1);
  }
  if (pytest) {
    run.output.stdout = out_excerpt.excerpt().text();
    run.output.stderr = err_excerpt.excerpt().text();
    run.tests = pytest->read_report();
  }
  return run;
}

std::optional<std::string> missing_python_module(const repo::LadderTier& tier,
                                                 const SandboxOutput& output) {
  const std::string module = python_tool(tier);
  if (module.empty()) return std::nullopt;
  if (output.timed_out || output.exit_code != 1 || !utf8::is_blank(output.stdout)) {
    return std::nullopt;
  }
  const std::string_view err = utf8::trim_white_space(output.stderr);
  if (err.find('\n') != std::string_view::npos) return std::nullopt;
  const std::string message = "No module named " + module;
  // runpy writes "<sys.executable>: <message>" and exits with 1.
  if (!err.ends_with(": " + message)) return std::nullopt;
  return message;
}

std::optional<std::string> tool_could_not_check(const repo::LadderTier& tier,
                                                const SandboxOutput& output) {
  if (output.timed_out || !output.exit_code) return std::nullopt;
  const std::string tool = python_tool(tier);
  const std::int32_t code = *output.exit_code;
  // mypy exits with 2 also when errors in the code stopped it (a syntax
  // error, two modules of one name); it prints those on standard output.
  const bool could_not = tool == "pytest" ? code == 3 || code == 4
                         : tool == "ruff" ? code == 2
                         : tool == "mypy" ? code == 2 && !line_with(output.stdout, ": error:")
                                          : false;
  if (!could_not) return std::nullopt;
  const std::string_view streams[] = {output.stderr, output.stdout};
  for (const std::string_view text : streams) {
    if (const auto line = line_with(text, "error:")) return std::string(*line);
  }
  for (const std::string_view text : streams) {
    if (const auto line = last_line(text)) return std::string(*line);
  }
  return fmt::format("exit {}", code);
}

VerdictTier judge_verifier_run(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files, const CancelToken* cancel) {
  const auto not_started_before = [&]() {
    return vurori.baseline && vurori.baseline->tier_not_started.contains(tier.tier);
  };
  VerifierRun run;
  try {
    run = run_verifier_command(vurori, tier, files, cancel);
  } catch (const Error& e) {
    if (cancel != nullptr ? cancel->cancelled() : interrupt::foreground_interrupted()) throw;
    return word_not_started(tier, e.alternate(), not_started_before());
  }
  const SandboxOutput& out = run.output;
  if (const std::optional<std::string> missing = missing_python_module(tier, out)) {
    return word_not_started(tier, *missing, not_started_before());
  }
  if (!out.survivors.empty()) {
    // They may still change the files the verdict is about.
    return word_unverifiable(tier,
                             fmt::format("`{}` started processes that could not be ended: {}",
                                         tier.label, out.survivors),
                             SandboxOutput{});
  }
  if (out.timed_out) return word_timed_out(tier, vurori.verifier_timeout);
  if (out.truncated) {
    // What was dropped may hold the errors; such a run proves nothing.
    return word_unverifiable(
        tier,
        fmt::format("`{}` printed more than {} bytes on one output stream, so its result cannot "
                    "be judged",
                    tier.label, kSandboxOutputLimit),
        SandboxOutput{});
  }
  if (run.tests && run.tests->stand_in) {
    const PytestStandIn& stand_in = *run.tests->stand_in;
    return word_unverifiable(
        tier,
        fmt::format("{} in the workspace takes the name `{}`, which the pytest tier keeps for "
                    "pytest and its own report plugin: rename it",
                    stand_in.file, stand_in.module),
        SandboxOutput{});
  }
  if (const std::optional<std::string> message = tool_could_not_check(tier, out)) {
    return word_unverifiable(tier,
                             fmt::format("`{}` could not run its checks (exit {}): {}", tier.label,
                                         *out.exit_code, *message),
                             out);
  }
  if (run.tests) {
    const PytestReport& report = *run.tests;
    if (!report.results) return word_unverifiable(tier, report.missing, out);
    const PytestResults& now = *report.results;
    // Nothing ran on purpose: no test can pass, and none is to blame.
    if (now.tally.collect_only || now.tally.setup_only) {
      return word_unverifiable(tier, describe_pytest_tally(now.tally), out);
    }
    return judge_tests(vurori, tier, now.outcomes, now.tally, out);
  }
  if (const std::optional<TestOutcomes> now = tier_test_outcomes(tier, run)) {
    return judge_tests(vurori, tier, *now, std::nullopt, out);
  }
  if (judged_by_diagnostics(tier)) {
    const VuroriBaseline* baseline = vurori.baseline ? &*vurori.baseline : nullptr;
    return word_diagnostic_tier(tier,
                                judge_diagnostics(baseline, tier.tier, tier_diagnostics(tier, out),
                                                  run_folders(vurori, out)),
                                out);
  }
  return word_advisory_tier(tier, out);
}

}  // namespace vireton::tools
