#include "vireton/tools/vurori/verifier.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/core.h>
#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/vurori/diagnostics.h"

namespace vireton::tools {
namespace {

std::string timeout_text(std::chrono::milliseconds timeout) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

VerdictTier verdict(const repo::LadderTier& tier) {
  VerdictTier t;
  t.label = tier.label;
  t.tier = tier.tier;
  return t;
}

// A verifier that did not start: skipped, unless the tier is required.
VerdictTier not_started(const repo::LadderTier& tier, const std::string& reason) {
  VerdictTier t = verdict(tier);
  if (tier.required) {
    t.detail = fmt::format("{}required verifier `{}` could not run: {}", kUnverifiable,
                           tier.program, reason);
    t.passed = false;
  } else {
    t.detail = fmt::format("{}`{}`: {}", kSkippedNotStarted, tier.program, reason);
    t.passed = true;
    t.skipped = true;
  }
  return t;
}

bool succeeded(const SandboxOutput& out) { return out.exit_code == 0; }

// What a plain tier shows of its run: the standard output, then the
// standard error when it holds anything.
std::string output_text(const SandboxOutput& out) {
  std::string text = out.stdout;
  if (!utf8::is_blank(out.stderr)) {
    text += "\n";
    text += out.stderr;
  }
  return text;
}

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

VerdictTier unverifiable(const repo::LadderTier& tier, std::string_view reason,
                         const SandboxOutput& out) {
  const std::string shown = output_text(out);
  std::string_view text = shown;
  while (text.starts_with('\n')) text.remove_prefix(1);
  VerdictTier t = verdict(tier);
  t.detail = clip_detail(fmt::format("{}{}\n\n{}", kUnverifiable, reason, text));
  return t;
}

// "{what}: {ids}", as many ids as a line carries.
std::string tests_line(std::string_view what, const std::vector<std::string>& ids) {
  return fmt::format("{}: {}", what, name_tests(ids));
}

// A pytest tier, judged test by test against the baseline's run of it, or
// by its run alone without one; never by its exit status, which a hook can
// set to anything.
VerdictTier judge_pytest(const Vurori& vurori, const repo::LadderTier& tier,
                         const VerifierRun& run) {
  const PytestReport& report = *run.tests;
  if (!report.results) return unverifiable(tier, report.missing, run.output);
  const PytestResults& now = *report.results;
  // Nothing ran on purpose: no test can pass, and none is to blame.
  if (now.tally.collect_only || now.tally.setup_only) {
    return unverifiable(tier, describe_pytest_tally(now.tally), run.output);
  }
  const TestOutcomes* before = nullptr;
  if (vurori.baseline) {
    const auto found = vurori.baseline->tier_tests.find(tier.tier);
    if (found != vurori.baseline->tier_tests.end()) before = &found->second;
  }
  const TestJudgement j = judge_test_outcomes(before, now.outcomes);
  VerdictTier t = verdict(tier);
  t.failing_before = j.failing_before;
  std::vector<std::string> lines;
  if (!j.broken.empty()) {
    lines.push_back(tests_line(before != nullptr ? "broken by the change" : "failing", j.broken));
  }
  if (!j.not_run.empty()) lines.push_back(tests_line("not run after the change", j.not_run));
  if (j.exit_broken) {
    lines.push_back(fmt::format("pytest exited with {} though no test failed", *j.exit_broken));
  }
  const bool failed = !lines.empty();
  if (!j.failing_before.empty()) {
    lines.push_back(tests_line("still failing from before", j.failing_before));
  }
  if (j.exit_as_before) {
    lines.push_back(fmt::format("pytest exited with {} though no test failed, as before the change",
                                unexplained_exit(now.outcomes).value_or(0)));
  }
  if (lines.empty() && !any_test_passed(now.outcomes)) {
    // Nothing verified. A run that verified nothing before the change
    // either (a project without tests) is no failure of the change's.
    if (before == nullptr) return unverifiable(tier, describe_pytest_tally(now.tally), run.output);
    lines.push_back(
        fmt::format("{}; none ran before the change either", describe_pytest_tally(now.tally)));
  }
  t.passed = lines.empty();
  t.preexisting = !failed && !t.passed;
  std::string text = output_text(run.output);
  if (!lines.empty()) text = fmt::format("{}\n\n{}", fmt::join(lines, "\n"), text);
  t.detail = clip_detail(text);
  return t;
}

VerdictTier judge_json(const Vurori& vurori, const repo::LadderTier& tier,
                       const SandboxOutput& out) {
  const std::vector<VerifierDiagnostic> all = parse_cargo_diagnostics(out.stdout);
  const std::vector<VerifierDiagnostic> fresh =
      vurori.baseline ? subtract_baseline(*vurori.baseline, tier.tier, all) : all;
  auto errors = [](const std::vector<VerifierDiagnostic>& ds) {
    return static_cast<std::size_t>(
        std::count_if(ds.begin(), ds.end(), [](const auto& d) { return d.is_error(); }));
  };
  const std::size_t fresh_errors = errors(fresh);
  const std::size_t all_errors = errors(all);

  VerdictTier t = verdict(tier);
  if (fresh_errors > 0 || succeeded(out)) {
    t.detail = render_diagnostics_capped(fresh, kDetailLimit);
    t.passed = fresh_errors == 0;
  } else if (all_errors > 0) {
    t.detail = fmt::format(
        "already failing before this change; {} pre-existing error(s) not attributed to the "
        "agent",
        all_errors);
    t.preexisting = true;
    t.passed = !tier.fails_on_exit;
  } else {
    t.detail = clip_detail(out.stderr);
    t.passed = !tier.fails_on_exit;
  }
  return t;
}

// Each name once, in the order given.
std::vector<std::string> distinct(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (std::string& name : names) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// What failed now and not before: each failure the run before the change
// named absorbs one now of the same key, as diagnostics do.
struct Unaccounted {
  std::vector<std::string> tests;
  std::vector<std::string> errors;
  std::vector<std::string> old_tests;  // the tests that were absorbed
};

Unaccounted unaccounted(const TestFailures& now, const TestFailures& before) {
  std::map<std::string, std::uint64_t> left;
  for (const std::string& test : before.tests) ++left["test " + test_failure_key(test)];
  for (const std::string& error : before.errors) ++left["error " + error];
  auto absorbed = [&left](const std::string& key) {
    const auto found = left.find(key);
    if (found == left.end() || found->second == 0) return false;
    --found->second;
    return true;
  };
  Unaccounted u;
  for (const std::string& test : now.tests) {
    (absorbed("test " + test_failure_key(test)) ? u.old_tests : u.tests).push_back(test);
  }
  for (const std::string& error : now.errors) {
    if (!absorbed("error " + error)) u.errors.push_back(error);
  }
  return u;
}

// A failing test tier whose output names its failing tests, against a
// baseline that ran it: from before only when every failure now is one the
// run before the change named too. A run that fails without naming all
// that failed cannot be told from the failure before, whatever that was.
VerdictTier judge_by_test_name(const VuroriBaseline& baseline, const repo::LadderTier& tier,
                               const SandboxOutput& out, bool passed_before) {
  const TestFailures now = parse_test_failures(tier.test_output, out.stdout, out.stderr);
  TestFailures before;
  if (passed_before) {
    before.complete = true;
  } else if (const auto found = baseline.tier_failures.find(tier.tier);
             found != baseline.tier_failures.end()) {
    before = found->second;
  }
  const Unaccounted fresh = unaccounted(now, before);
  VerdictTier t = verdict(tier);
  std::vector<std::string> said;
  if (!passed_before && now.complete && fresh.tests.empty() && fresh.errors.empty()) {
    t.preexisting = true;
    t.failing_before = distinct(now.tests);
    said.emplace_back("already failing before this change; not attributed to the agent");
    if (!t.failing_before.empty()) {
      said.push_back(
          fmt::format("still failing from before: {}", fmt::join(t.failing_before, ", ")));
    }
  } else {
    if (!fresh.tests.empty()) {
      // Only a run before that ran every test and named every failure
      // shows that these passed then.
      const bool all_ran_before = before.complete && before.errors.empty();
      said.push_back(fmt::format("{}: {}",
                                 all_ran_before ? "broken by the change"
                                                : "failing after the change, not seen failing "
                                                  "before it",
                                 fmt::join(distinct(fresh.tests), ", ")));
    }
    if (!fresh.errors.empty()) {
      said.push_back(fmt::format("errors since the change: {}", fmt::join(fresh.errors, "; ")));
    }
    if (!fresh.old_tests.empty()) {
      said.push_back(
          fmt::format("still failing from before: {}", fmt::join(distinct(fresh.old_tests), ", ")));
    }
    if (!now.complete && !passed_before) {
      said.emplace_back(
          "the run failed without naming all that failed, so its failure cannot be told from the "
          "one before the change");
    }
  }
  std::string text = output_text(out);
  if (!said.empty()) text = fmt::format("{}\n\n{}", fmt::join(said, "\n"), text);
  t.detail = clip_detail(text);
  return t;
}

VerdictTier judge_plain(const Vurori& vurori, const repo::LadderTier& tier,
                        const SandboxOutput& out) {
  bool failed_before = false;
  if (vurori.baseline) {
    const auto found = vurori.baseline->tier_passed.find(tier.tier);
    failed_before = found != vurori.baseline->tier_passed.end() && !found->second;
    if (found != vurori.baseline->tier_passed.end() && tier.test_output != repo::TestOutput::none &&
        tier.fails_on_exit && !succeeded(out)) {
      return judge_by_test_name(*vurori.baseline, tier, out, found->second);
    }
  }
  VerdictTier t = verdict(tier);
  t.preexisting = !succeeded(out) && failed_before && tier.fails_on_exit;
  t.passed = succeeded(out) || !tier.fails_on_exit;
  std::string text = output_text(out);
  if (t.preexisting) {
    text = "already failing before this change; not attributed to the agent\n\n" + text;
  }
  t.detail = clip_detail(text);
  return t;
}

}  // namespace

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
  VerifierRun run;
  run.output = sandbox_run_in_job(policy, tier.program, args, vurori.root,
                                  vurori.verifier_timeout, cancel);
  if (pytest) run.tests = pytest->read_report();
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
  VerifierRun run;
  try {
    run = run_verifier_command(vurori, tier, files, cancel);
  } catch (const Error& e) {
    if (cancel != nullptr ? cancel->cancelled() : interrupt::foreground_interrupted()) throw;
    return not_started(tier, e.alternate());
  }
  const SandboxOutput& out = run.output;
  if (const std::optional<std::string> missing = missing_python_module(tier, out)) {
    return not_started(tier, *missing);
  }
  if (!out.survivors.empty()) {
    // They may still change the files the verdict is about.
    VerdictTier t = verdict(tier);
    t.detail = fmt::format("{}`{}` started processes that could not be ended: {}", kUnverifiable,
                           tier.label, out.survivors);
    return t;
  }
  if (out.timed_out) {
    VerdictTier t = verdict(tier);
    t.detail =
        fmt::format("`{}` timed out after {}", tier.label, timeout_text(vurori.verifier_timeout));
    return t;
  }
  if (out.truncated) {
    // What was dropped may hold the errors; such a run proves nothing.
    VerdictTier t = verdict(tier);
    t.detail = fmt::format(
        "{}`{}` printed more than {} bytes on one output stream, so its result cannot be judged",
        kUnverifiable, tier.label, kSandboxOutputLimit);
    return t;
  }
  if (run.tests && run.tests->stand_in) {
    const PytestStandIn& stand_in = *run.tests->stand_in;
    VerdictTier t = verdict(tier);
    t.detail = fmt::format(
        "{}{} in the workspace takes the name `{}`, which the pytest tier keeps for pytest and "
        "its own report plugin: rename it",
        kUnverifiable, stand_in.file, stand_in.module);
    return t;
  }
  if (const std::optional<std::string> message = tool_could_not_check(tier, out)) {
    return unverifiable(
        tier, fmt::format("`{}` could not run its checks (exit {}): {}", tier.label,
                          *out.exit_code, *message),
        out);
  }
  if (run.tests) return judge_pytest(vurori, tier, run);
  return tier.json_diagnostics ? judge_json(vurori, tier, out) : judge_plain(vurori, tier, out);
}

}  // namespace vireton::tools
