#include "vireton/tools/vurori/verifier.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>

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

VerifierRunEnd classify_verifier_run(const repo::LadderTier& tier, const VerifierRun& run,
                                     std::chrono::milliseconds timeout) {
  using Kind = VerifierRunEnd::Kind;
  const SandboxOutput& out = run.output;
  const auto ended = [](Kind kind, std::string why) {
    return VerifierRunEnd{.kind = kind, .exit_status = 0, .why = std::move(why)};
  };
  if (!out.survivors.empty()) {
    // They may still change the files the verdict is about.
    return ended(Kind::processes_left,
                 fmt::format("`{}` started processes that could not be ended: {}", tier.label,
                             out.survivors));
  }
  if (out.timed_out) {
    return ended(Kind::timed_out,
                 fmt::format("`{}` timed out after {}s", tier.label,
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  if (out.truncated) {
    // What was dropped may hold the errors; such a run proves nothing.
    return ended(Kind::cut_off,
                 fmt::format("`{}` printed more than {} bytes on one output stream, so its "
                             "result cannot be judged",
                             tier.label, kSandboxOutputLimit));
  }
  if (std::optional<std::string> missing = missing_python_module(tier, out)) {
    return ended(Kind::not_started, std::move(*missing));
  }
  if (run.tests && run.tests->stand_in) {
    const PytestStandIn& stand_in = *run.tests->stand_in;
    return ended(Kind::no_verdict,
                 fmt::format("{} in the workspace takes the name `{}`, which the pytest tier "
                             "keeps for pytest and its own report plugin: rename it",
                             stand_in.file, stand_in.module));
  }
  if (const std::optional<std::string> message = tool_could_not_check(tier, out)) {
    return ended(Kind::no_verdict, fmt::format("`{}` could not run its checks (exit {}): {}",
                                               tier.label, *out.exit_code, *message));
  }
  if (run.tests) {
    if (!run.tests->results) return ended(Kind::no_verdict, run.tests->missing);
    // Nothing ran on purpose: no test can pass, and none is to blame.
    const PytestTally& tally = run.tests->results->tally;
    if (tally.collect_only || tally.setup_only) {
      return ended(Kind::no_verdict, describe_pytest_tally(tally));
    }
  }
  return VerifierRunEnd{.kind = Kind::exited, .exit_status = out.exit_code.value_or(-1), .why = {}};
}

ClassifiedRun run_and_classify(const Vurori& vurori, const repo::LadderTier& tier,
                               std::span<const std::string> files, const CancelToken* cancel) {
  ClassifiedRun classified;
  try {
    classified.run = run_verifier_command(vurori, tier, files, cancel);
  } catch (const Error& e) {
    if (run_cancelled(cancel)) throw;
    classified.end = VerifierRunEnd{
        .kind = VerifierRunEnd::Kind::not_started, .exit_status = 0, .why = e.alternate()};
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
    if (vurori.baseline.why_not_compared()) before.kind = TierBefore::Kind::lost;
    return before;
  }
  const VuroriBaseline& b = taken->baseline;
  if (const auto found = b.tier_not_started.find(tier); found != b.tier_not_started.end()) {
    before.kind = TierBefore::Kind::not_started;
    before.why = found->second;
    return before;
  }
  const auto ending = b.tier_endings.find(tier);
  if (ending == b.tier_endings.end()) return before;
  before.ending = ending->second;
  switch (ending->second.end) {
    case TierEnd::timed_out:
      before.kind = TierBefore::Kind::no_verdict;
      before.why = "timed out";
      return before;
    case TierEnd::unverifiable:
      before.kind = TierBefore::Kind::no_verdict;
      before.why = ending->second.why;
      return before;
    case TierEnd::passed:
    case TierEnd::failed:
      break;
  }
  before.kind = TierBefore::Kind::ran;
  before.baseline = &b;
  if (const auto tests = b.tier_tests.find(tier); tests != b.tier_tests.end()) {
    before.tests = &tests->second;
  }
  return before;
}

std::string unread_line_key(std::string_view line) {
  line = utf8::trim_white_space(line);
  std::string key;
  for (std::size_t i = 0; i < line.size();) {
    if (!ascii::is_digit(line[i])) {
      key += line[i++];
      continue;
    }
    while (i < line.size() && figure_char(line[i])) ++i;
    // What the number counts reads differently for one and for more.
    while (i < line.size() && (ascii::is_alpha(line[i]) || line[i] == ' ')) ++i;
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

std::set<std::string> unread_line_keys(const SandboxOutput& out) {
  std::set<std::string> keys;
  for (const std::string_view line : unread_lines(out)) {
    if (keys.size() == kUnreadLinesKept) break;
    keys.insert(unread_line_key(line));
  }
  return keys;
}

VerdictTier judge_tier_run(const repo::LadderTier& tier, const TierBefore& before,
                           const ClassifiedRun& now) {
  using Kind = VerifierRunEnd::Kind;
  const SandboxOutput& out = now.run.output;
  switch (now.end.kind) {
    case Kind::not_started:
      return word_not_started(tier, now.end.why, before);
    case Kind::timed_out:
      return word_timed_out(tier, now.end.why, before);
    case Kind::processes_left:
    case Kind::cut_off:
      return word_no_verdict(tier, now.end.why, before, SandboxOutput{});
    case Kind::no_verdict:
      // A file standing in for pytest printed what it liked: only the
      // reason is shown.
      return word_no_verdict(tier, now.end.why, before,
                             now.run.tests && now.run.tests->stand_in ? SandboxOutput{} : out);
    case Kind::exited:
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
    const VuroriBaseline* baseline =
        before.kind == TierBefore::Kind::ran ? before.baseline : nullptr;
    const DiagnosticFindings found =
        judge_diagnostics(baseline, tier.tier, tier_diagnostics(tier, out), now.folders);
    std::vector<std::string_view> new_unread;
    if (baseline != nullptr && !tier.json_diagnostics) {
      const auto kept = baseline->tier_unread_lines.find(tier.tier);
      // A baseline of an older build kept no lines: none is new to it.
      if (kept != baseline->tier_unread_lines.end()) {
        for (const std::string_view line : unread_lines(out)) {
          if (!kept->second.contains(unread_line_key(line))) new_unread.push_back(line);
        }
      }
    }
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
