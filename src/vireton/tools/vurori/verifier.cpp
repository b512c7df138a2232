#include "vireton/tools/vurori/verifier.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/core.h>
#include <fmt/format.h>

#include "vireton/base/ascii.h"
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

// Which runner a test tier's exit status is read for.
TestRunner test_runner(const repo::LadderTier& tier) {
  switch (tier.test_output) {
    case repo::TestOutput::cargo: return TestRunner::cargo;
    case repo::TestOutput::go: return TestRunner::go;
    case repo::TestOutput::node: return TestRunner::node;
    default: return TestRunner::pytest;
  }
}

// A test tier, judged test by test against the baseline's run of it, or by
// its run alone without one; never by its exit status alone, which a hook
// or a test's own printing can make say anything.
VerdictTier judge_tests(const repo::LadderTier& tier, const TierBefore& before,
                        const TestOutcomes& now, const std::optional<PytestTally>& tally,
                        const SandboxOutput& out) {
  const TestJudgement j = judge_test_outcomes(test_runner(tier), before.tests, now);
  return word_test_tier(tier, j, before, any_test_passed(now), tally, out);
}

// Where a cancel of this run shows: its token, or without one the
// foreground run's interrupt, which the sandbox waits on then.
bool run_cancelled(const CancelToken* cancel) {
  return cancel != nullptr ? cancel->cancelled() : interrupt::foreground_interrupted();
}

// Digits, with the decimals and separators of a figure ("1,024", "0.25").
bool figure_char(char c) { return ascii::is_digit(c) || c == '.' || c == ','; }

// At most this many keys of a tier's unread lines, each cut to this many
// bytes, are kept in the baseline (a test runner's may print many): a line
// past them reads as new.
constexpr std::size_t kUnreadLinesKept = 200;
constexpr std::size_t kUnreadLineBytes = 240;

}  // namespace

bool judged_by_diagnostics(const repo::LadderTier& tier) {
  // A script under `npm test` that runs no node test runner names no test.
  return tier.json_diagnostics || (tier.fails_on_exit &&
                                   (tier.test_output == repo::TestOutput::none ||
                                    tier.test_output == repo::TestOutput::node) &&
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
    if (outcomes) outcomes->exit_status = run.output.exit_code.value_or(-1);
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
  // node names a test file by its path from the folder it ran in, as the
  // system resolves it.
  std::error_code real_error;
  const std::filesystem::path real_root = std::filesystem::canonical(vurori.root, real_error);
  const std::unique_ptr<TestOutputReader> records =
      pytest ? nullptr
             : test_output_reader(tier.test_output,
                                  (real_error ? vurori.root : real_root).string());
  // node's standard error is a script's, which a run without node's test
  // runner is judged by whole.
  std::optional<TestErrorReader> errors;
  if (records && tier.test_output != repo::TestOutput::node) errors.emplace(tier.test_output);
  ExcerptReader out_excerpt;
  ExcerptReader err_excerpt;
  SandboxReaders readers;
  if (records) {
    readers.stdout_reader = records.get();
    if (errors) readers.stderr_reader = &*errors;
  } else if (pytest) {
    readers = {&out_excerpt, &err_excerpt};
  }
  VerifierRun run;
  run.output = sandbox_run_in_job(policy, tier.program, args, vurori.root,
                                  vurori.verifier_timeout, cancel, readers);
  if (records) {
    records->finish();
    std::string kept_err = run.output.stderr;
    if (errors) {
      errors->finish();
      kept_err = errors->kept();
      run.output.stderr = errors->shown();
      run.output.truncated = run.output.truncated || errors->cut_off();
    }
    run.output.stdout = records->shown();
    run.output.truncated = run.output.truncated || records->cut_off();
    run.read_tests = records->outcomes(kept_err);
    if (run.read_tests) run.read_tests->exit_status = run.output.exit_code.value_or(-1);
  }
  if (pytest) {
    run.output.stdout = out_excerpt.excerpt().text();
    run.output.stderr = err_excerpt.excerpt().text();
    run.tests = pytest->read_report(run.output.exit_code.value_or(-1));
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

TierEnding classify_verifier_run(const repo::LadderTier& tier, const VerifierRun& run,
                                 std::chrono::milliseconds timeout) {
  const SandboxOutput& out = run.output;
  const auto ended = [](RunEnd end, std::string why) {
    return TierEnding{.end = end, .exit_status = std::nullopt, .why = std::move(why)};
  };
  if (!out.survivors.empty()) {
    // They may still change the files the verdict is about.
    return ended(RunEnd::no_verdict,
                 fmt::format("`{}` started processes that could not be ended: {}", tier.label,
                             out.survivors));
  }
  if (out.timed_out) {
    return ended(RunEnd::timed_out,
                 fmt::format("`{}` timed out after {}s", tier.label,
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  if (out.truncated) {
    // What was dropped may hold the errors; such a run proves nothing.
    return ended(RunEnd::no_verdict,
                 fmt::format("`{}` printed more than {} bytes on one output stream, so its "
                             "result cannot be judged",
                             tier.label, kSandboxOutputLimit));
  }
  if (std::optional<std::string> missing = missing_python_module(tier, out)) {
    return ended(RunEnd::not_started, std::move(*missing));
  }
  if (run.tests && run.tests->stand_in) {
    const PytestStandIn& stand_in = *run.tests->stand_in;
    return ended(RunEnd::no_verdict,
                 fmt::format("{} in the workspace takes the name `{}`, which the pytest tier "
                             "keeps for pytest and its own report plugin: rename it",
                             stand_in.file, stand_in.module));
  }
  if (const std::optional<std::string> message = tool_could_not_check(tier, out)) {
    return ended(RunEnd::no_verdict, fmt::format("`{}` could not run its checks (exit {}): {}",
                                                 tier.label, *out.exit_code, *message));
  }
  if (run.tests) {
    if (!run.tests->results) return ended(RunEnd::no_verdict, run.tests->missing);
    // Nothing ran on purpose: no test can pass, and none is to blame.
    const PytestTally& tally = run.tests->results->tally;
    if (tally.collect_only || tally.setup_only) {
      return ended(RunEnd::no_verdict, describe_pytest_tally(tally));
    }
  }
  return TierEnding{.end = RunEnd::exited, .exit_status = out.exit_code.value_or(-1), .why = {}};
}

ClassifiedRun run_and_classify(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files, const CancelToken* cancel) {
  ClassifiedRun classified;
  try {
    classified.run = run_verifier_command(vurori, tier, files, cancel);
  } catch (const Error& e) {
    if (run_cancelled(cancel)) throw;
    classified.end =
        TierEnding{.end = RunEnd::not_started, .exit_status = std::nullopt, .why = e.alternate()};
    return classified;
  }
  // A run ended by the cancel may look like any other ending (killed, cut
  // short): none of them is the run's.
  if (run_cancelled(cancel)) throw Error("the run was cancelled");
  classified.end = classify_verifier_run(tier, classified.run, vurori.verifier_timeout);
  classified.folders = run_folders(vurori, classified.run.output);
  return classified;
}

TierBefore tier_before(const Vurori& vurori, std::uint8_t tier) {
  TierBefore before;
  const TakenBaseline* taken = vurori.baseline.taken();
  if (taken == nullptr) {
    before.lost = vurori.baseline.why_not_compared().has_value();
    return before;
  }
  const VuroriBaseline& b = taken->baseline;
  if (const auto found = b.tier_not_started.find(tier); found != b.tier_not_started.end()) {
    before.ending =
        TierEnding{.end = RunEnd::not_started, .exit_status = std::nullopt, .why = found->second};
    return before;
  }
  const auto ending = b.tier_endings.find(tier);
  if (ending == b.tier_endings.end()) return before;
  before.ending = ending->second;
  if (before.ending->end == RunEnd::timed_out && before.ending->why.empty()) {
    before.ending->why = "timed out";
  }
  if (!before.ran()) return before;
  before.baseline = &b;
  if (const auto tests = b.tier_tests.find(tier); tests != b.tier_tests.end()) {
    before.tests = &tests->second;
  }
  return before;
}

std::string unread_line_key(std::string_view line, const RunFolders& folders) {
  const std::string named =
      with_run_folders_named(std::string(utf8::trim_white_space(line)), folders);
  const std::string_view text = named;
  std::string key;
  for (std::size_t i = 0; i < text.size();) {
    if (!ascii::is_digit(text[i])) {
      key += text[i++];
      continue;
    }
    while (i < text.size() && figure_char(text[i])) ++i;
    // What the number counts reads differently for one and for more.
    while (i < text.size() && (ascii::is_alpha(text[i]) || text[i] == ' ')) ++i;
    key += '#';
  }
  return std::string(utf8::cut(key, kUnreadLineBytes));
}

std::vector<std::string_view> unread_lines(const SandboxOutput& out) {
  std::vector<std::string_view> lines;
  const std::string_view streams[] = {out.stdout, out.stderr};
  for (const std::string_view stream : streams) {
    for (const std::string_view line : split_lines_dropping_ends(stream)) {
      if (utf8::is_blank(line) || !parse_diagnostic_lines(line).empty()) continue;
      lines.push_back(line);
    }
  }
  return lines;
}

std::set<std::string> unread_line_keys(const SandboxOutput& out, const RunFolders& folders) {
  std::set<std::string> keys;
  for (const std::string_view line : unread_lines(out)) {
    if (keys.size() == kUnreadLinesKept) break;
    keys.insert(unread_line_key(line, folders));
  }
  return keys;
}

std::vector<std::string_view> new_unread_lines(const TierBefore& before, std::uint8_t tier,
                                               const SandboxOutput& out,
                                               const RunFolders& folders) {
  std::vector<std::string_view> fresh;
  if (!before.ran()) return fresh;
  const auto kept = before.baseline->tier_unread_lines.find(tier);
  // A baseline of an older build kept no lines: none is new to it.
  if (kept == before.baseline->tier_unread_lines.end()) return fresh;
  for (const std::string_view line : unread_lines(out)) {
    // An older build kept the run's folders as they were.
    if (!kept->second.contains(unread_line_key(line, folders)) &&
        !kept->second.contains(unread_line_key(line))) {
      fresh.push_back(line);
    }
  }
  return fresh;
}

VerdictTier judge_tier_run(const repo::LadderTier& tier, const TierBefore& before,
                           const ClassifiedRun& now) {
  const SandboxOutput& out = now.run.output;
  switch (now.end.end) {
    case RunEnd::not_started:
      return word_not_started(tier, now.end.why, before);
    case RunEnd::timed_out:
      return word_timed_out(tier, now.end.why, before);
    case RunEnd::no_verdict: {
      // What processes left or cut off printed proves nothing, and a file
      // standing in for pytest printed what it liked: only the reason is
      // shown.
      const bool shown =
          out.survivors.empty() && !out.truncated && !(now.run.tests && now.run.tests->stand_in);
      return word_no_verdict(tier, now.end.why, before, shown ? out : SandboxOutput{});
    }
    case RunEnd::exited:
      break;
  }
  if (now.run.tests) {
    const PytestResults& results = *now.run.tests->results;
    return judge_tests(tier, before, results.outcomes, results.tally, out);
  }
  if (const std::optional<TestOutcomes> tests = tier_test_outcomes(tier, now.run)) {
    return judge_tests(tier, before, *tests, std::nullopt, out);
  }
  if (judged_by_diagnostics(tier)) {
    // Findings are compared only with a run before that had its own.
    const VuroriBaseline* baseline = before.ran() ? before.baseline : nullptr;
    const DiagnosticFindings found =
        judge_diagnostics(baseline, tier.tier, tier_diagnostics(tier, out), now.folders);
    const std::vector<std::string_view> new_unread =
        tier.json_diagnostics ? std::vector<std::string_view>{}
                              : new_unread_lines(before, tier.tier, out, now.folders);
    return word_diagnostic_tier(tier, found, before, new_unread, out);
  }
  return word_advisory_tier(tier, out);
}

VerdictTier judge_verifier_run(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files, const CancelToken* cancel) {
  const ClassifiedRun now = run_and_classify(vurori, tier, files, cancel);
  return judge_tier_run(tier, tier_before(vurori, tier.tier), now);
}

}  // namespace vireton::tools
