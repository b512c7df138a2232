#include "vireton/tools/vurori/report.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vireton/base/utf8.h"
#include "vireton/tools/vurori/verifier.h"

namespace vireton::tools {
namespace {

// How the detail of a tier starts that gave no verdict at all.
constexpr std::string_view kUnverifiable = "UNVERIFIABLE: ";
constexpr std::string_view kAlreadyFailing =
    "already failing before this change; not attributed to the agent";

VerdictTier tier_of(const repo::LadderTier& tier, TierState state) {
  VerdictTier t;
  t.label = tier.label;
  t.tier = tier.tier;
  t.state = state;
  return t;
}

// What a tier shows of its run: the standard output, then the standard
// error when it holds anything.
std::string output_text(const SandboxOutput& out) {
  std::string text = out.stdout;
  if (!utf8::is_blank(out.stderr)) {
    text += "\n";
    text += out.stderr;
  }
  return text;
}

// The judgement's lines, a blank line, then the output.
std::string lines_then(const std::vector<std::string>& lines, std::string_view output) {
  if (lines.empty()) return clip_detail(output);
  return clip_detail(fmt::format("{}\n\n{}", fmt::join(lines, "\n"), output));
}

// "{mark}{reason}", then a blank line and the output when it holds
// anything.
std::string reason_then_output(std::string_view mark, std::string_view reason,
                               const SandboxOutput& out) {
  const std::string shown = output_text(out);
  std::string_view text = shown;
  while (text.starts_with('\n')) text.remove_prefix(1);
  return text.empty() ? fmt::format("{}{}", mark, reason)
                      : clip_detail(fmt::format("{}{}\n\n{}", mark, reason, text));
}

// "{what}: {ids}", as many ids as a line carries.
std::string tests_line(std::string_view what, const std::vector<std::string>& ids) {
  return fmt::format("{}: {}", what, name_tests(ids));
}

// "{label} (tier {n})": how a tier without names of its own is named among
// tests.
std::string tier_name(const VerdictTier& t) { return fmt::format("{} (tier {})", t.label, t.tier); }

const VerdictTier* first_failed(const VerificationReport& report) {
  const auto found = std::find_if(report.tiers.begin(), report.tiers.end(), tier_failed);
  return found == report.tiers.end() ? nullptr : &*found;
}

// Why a run after the change could not be compared with the one before,
// said after what fails: empty for a lost baseline, whose sentence the
// ending says once for the whole report.
std::string not_compared(const TierBefore& before) {
  if (!before.ending) return {};
  switch (before.ending->end) {
    case RunEnd::not_started:
      return fmt::format("; not compared: before the change it could not run: {}",
                         before.ending->why);
    case RunEnd::timed_out:
    case RunEnd::no_verdict:
      return fmt::format("; not compared: before the change it gave no verdict: {}",
                         before.ending->why);
    case RunEnd::exited:
      break;
  }
  return {};
}

// "{label} exited with {n} though no test failed", or, where something
// failed that cannot explain the status, "…, which its failures do not
// explain".
std::string exit_line(const repo::LadderTier& tier, std::int32_t status, bool failures) {
  return failures ? fmt::format("{} exited with {}, which its failures do not explain",
                                tier.label, status)
                  : fmt::format("{} exited with {} though no test failed", tier.label, status);
}

// What a failing tier's reason adds when it failed before the change as
// well, with another exit status.
std::string status_change(const TierBefore& before, std::int32_t status) {
  if (!before.ran() || before.ending->exited_cleanly() || !before.ending->exit_status ||
      *before.ending->exit_status == status) {
    return {};
  }
  return fmt::format(" with exit {}, where it failed with exit {} before the change", status,
                     *before.ending->exit_status);
}

// The lines a tier prints anew that it cannot read, as the ending names
// them.
std::string new_output_line(const std::vector<std::string>& lines) {
  return fmt::format("new output it cannot read: {}", name_tests(lines, 3));
}

// What holds a passing report back from verifying the change, each kind
// once, joined by "; "; empty when nothing does.
std::string render_not_verified(const VerificationReport& report) {
  std::vector<std::string> failing_before;
  std::vector<std::string> not_run;
  std::vector<std::string> not_reached;
  std::vector<std::string> others;
  for (const VerdictTier& t : report.tiers) {
    if (!tier_holds_back(t) || tier_skipped(t)) continue;
    failing_before.insert(failing_before.end(), t.failing_before.begin(), t.failing_before.end());
    not_run.insert(not_run.end(), t.not_run.begin(), t.not_run.end());
    not_reached.insert(not_reached.end(), t.not_reached_before.begin(), t.not_reached_before.end());
    for (const std::string& hold : t.holds)
      others.push_back(fmt::format("{}: {}", tier_name(t), hold));
    if (t.failing_before.empty() && t.not_run.empty() && t.not_reached_before.empty() &&
        t.holds.empty()) {
      others.push_back(fmt::format("{}: {}", tier_name(t), t.reason));
    }
  }
  std::vector<std::string> parts;
  if (!failing_before.empty())
    parts.push_back(tests_line("still failing from before", failing_before));
  if (!not_run.empty()) parts.push_back(tests_line("not run after the change", not_run));
  if (!not_reached.empty()) {
    parts.push_back(tests_line("failing now, not reached before the change", not_reached));
  }
  parts.insert(parts.end(), others.begin(), others.end());
  if (report.baseline_lost) {
    parts.push_back(fmt::format("tests could not be compared with before the change: {}",
                                report.baseline_lost_reason.empty()
                                    ? "the checkpoint kept no baseline"
                                    : report.baseline_lost_reason));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// The detail of a diagnostic tier whose every error was there before the
// change.
std::string already_failing(const repo::LadderTier& tier, const DiagnosticFindings& found,
                            const SandboxOutput& out) {
  if (!tier.json_diagnostics) return lines_then({std::string(kAlreadyFailing)}, output_text(out));
  return fmt::format(
      "already failing before this change; {} pre-existing error(s) not attributed to the agent",
      found.all_errors);
}

// A tier held back because it gave no verdict, where nothing known before
// the change could have been compared with one either.
VerdictTier held_without_verdict(const repo::LadderTier& tier, std::string_view reason,
                                 const TierBefore& before, const SandboxOutput& out) {
  VerdictTier t = tier_of(tier, TierState::not_verified);
  t.reason = before.lost ? fmt::format("no verdict: {}", reason)
                         : fmt::format("no verdict, before the change either: {}", reason);
  t.detail = reason_then_output("", t.reason, out);
  return t;
}

}  // namespace

VerdictTier word_test_tier(const repo::LadderTier& tier, const TestJudgement& j,
                           const TierBefore& before, bool verified_any,
                           const std::optional<PytestTally>& tally, const SandboxOutput& out) {
  const bool compared = before.ran();
  const bool failures =
      !j.broken.empty() || !j.failing_before.empty() || !j.not_reached_before.empty();
  // The lines of its detail, the first its reason; `holds` those the
  // ending says apart from the lists of tests.
  std::vector<std::string> lines;
  std::vector<std::string> holds;
  if (!j.broken.empty()) {
    lines.push_back(tests_line(compared ? "broken by the change" : "failing", j.broken));
  }
  if (j.stopped)
    lines.push_back(fmt::format("{} stopped before its end: {}", tier.label, *j.stopped));
  if (j.exit_broken) lines.push_back(exit_line(tier, *j.exit_broken, failures));
  const bool broken = !lines.empty();
  if (!j.failing_before.empty()) {
    lines.push_back(tests_line("still failing from before", j.failing_before));
  }
  if (j.stopped_as_before) {
    holds.push_back(fmt::format("{} stopped before its end, as before the change: {}", tier.label,
                                *j.stopped_as_before));
    lines.push_back(holds.back());
  }
  if (j.exit_as_before) {
    holds.push_back(fmt::format("{}, as before the change",
                                exit_line(tier, out.exit_code.value_or(-1), failures)));
    lines.push_back(holds.back());
  }
  if (!j.not_run.empty()) lines.push_back(tests_line("not run after the change", j.not_run));
  if (!j.not_reached_before.empty()) {
    lines.push_back(tests_line("failing now, not reached before the change", j.not_reached_before));
  }
  const Finding finding = broken           ? Finding::broken
                          : !lines.empty() ? Finding::as_before
                          : !verified_any  ? Finding::nothing_verified
                                           : Finding::clean;
  const std::string counted = tally ? describe_pytest_tally(*tally) : "no test passed";
  const TierState state = judge_tier_state(before, RunEnd::exited, finding, tier.required);
  if (state == TierState::unverifiable) return word_unverifiable(tier, counted, out);
  VerdictTier t = tier_of(tier, state);
  if (finding == Finding::nothing_verified) {
    lines.push_back(compared ? fmt::format("no tests: {}, as before the change", counted)
                             : fmt::format("no tests: {}", counted));
  }
  if (!lines.empty()) t.reason = lines.front();
  if (t.state == TierState::not_verified && !compared) {
    t.reason += not_compared(before);
    // What would have refused the change is named as it is.
    if (finding == Finding::broken) holds.insert(holds.begin(), t.reason);
  }
  t.failing_before = j.failing_before;
  t.not_run = j.not_run;
  t.not_reached_before = j.not_reached_before;
  t.holds = std::move(holds);
  t.detail = lines_then(lines, output_text(out));
  return t;
}

VerdictTier word_diagnostic_tier(const repo::LadderTier& tier, const DiagnosticFindings& found,
                                 const TierBefore& before,
                                 const std::vector<std::string_view>& new_unread,
                                 const SandboxOutput& out) {
  const std::int32_t status = out.exit_code.value_or(-1);
  const auto state_of = [&](Finding finding) {
    return judge_tier_state(before, RunEnd::exited, finding, tier.required);
  };
  // A failing run whose every error, if any, is from before: held back
  // where it failed the same way before, broken otherwise.
  const Finding failing = before.failed_with(status) ? Finding::as_before : Finding::broken;
  const std::vector<std::string> unread(new_unread.begin(), new_unread.end());
  if (found.fresh_errors > 0 || out.exit_code == 0) {
    VerdictTier t =
        tier_of(tier, state_of(found.fresh_errors > 0 ? Finding::broken : Finding::clean));
    if (found.fresh_errors > 0) {
      const auto first = std::find_if(found.fresh.begin(), found.fresh.end(),
                                      [](const VerifierDiagnostic& d) { return d.is_error(); });
      std::string what = fmt::format("{}: {}", diagnostic_location(*first), first->message);
      if (found.fresh_errors > 1) what += fmt::format(" and {} more", found.fresh_errors - 1);
      if (t.state == TierState::not_verified) {
        t.reason = fmt::format("failing: {}{}", what, not_compared(before));
        t.holds = {t.reason};
      } else {
        t.reason = fmt::format("new since the change: {}", what);
      }
    }
    // A tool without JSON diagnostics says it in its own words; where some
    // of them were there before, which ones are new comes first.
    if (tier.json_diagnostics) {
      t.detail = render_diagnostics_capped(found.fresh, kDetailLimit);
    } else {
      std::vector<std::string> lines;
      if (found.fresh_errors > 0 && found.fresh_errors < found.all_errors) {
        std::string fresh;
        for (const VerifierDiagnostic& d : found.fresh) fresh += d.rendered.value_or(d.message);
        lines.push_back(
            fmt::format("new since the change:\n{}", utf8::trim_white_space_end(fresh)));
      }
      t.detail = lines_then(lines, output_text(out));
    }
    return t;
  }
  if (!tier.fails_on_exit) {
    // Advisory: nothing it reports is new.
    VerdictTier t = tier_of(tier, state_of(Finding::clean));
    t.detail = found.all_errors == 0 ? clip_detail(out.stderr) : already_failing(tier, found, out);
    return t;
  }
  // Every error it reports was there before, or it reports none it can
  // read; a line it cannot read is from before only when the same line
  // was there before too.
  const Finding finding = unread.empty() && found.all_errors > 0 ? Finding::as_before : failing;
  VerdictTier t = tier_of(tier, state_of(finding));
  const std::string shown = tier.json_diagnostics ? out.stderr : output_text(out);
  if (t.state == TierState::failed) {
    t.reason = fmt::format("{} failed{}", tier.label, status_change(before, status));
    if (!unread.empty()) t.reason += fmt::format("; {}", new_output_line(unread));
    t.new_output = unread;
    t.detail = unread.empty() ? clip_detail(shown) : lines_then({t.reason}, shown);
    return t;
  }
  if (found.all_errors > 0 && unread.empty()) {
    t.detail = already_failing(tier, found, out);
    t.reason = "failing as before the change";
    t.failing_before = {tier_name(t)};
    return t;
  }
  if (before.unknown()) {
    t.reason = fmt::format("{} failed{}", tier.label, not_compared(before));
    if (!unread.empty()) t.reason += fmt::format("; {}", new_output_line(unread));
    t.new_output = unread;
  } else if (!unread.empty()) {
    t.reason = fmt::format("failing before and after the change; {}", new_output_line(unread));
    t.new_output = unread;
  } else {
    t.reason = fmt::format("failing before and after the change; its output names no {} to compare",
                           tier.label.ends_with("test") ? "test" : "finding");
  }
  t.holds = {t.reason};
  t.detail = lines_then({t.reason}, shown);
  return t;
}

VerdictTier word_advisory_tier(const repo::LadderTier& tier, const SandboxOutput& out) {
  VerdictTier t = tier_of(tier, TierState::passed);
  t.detail = clip_detail(output_text(out));
  return t;
}

VerdictTier word_not_started(const repo::LadderTier& tier, std::string_view reason,
                             const TierBefore& before) {
  VerdictTier t =
      tier_of(tier, judge_tier_state(before, RunEnd::not_started, Finding::clean, tier.required));
  switch (t.state) {
    case TierState::skipped_not_installed:
      t.reason = fmt::format("could not run `{}`: {}", tier.program, reason);
      t.detail = fmt::format("skipped: {}", t.reason);
      return t;
    case TierState::not_verified: {
      // No change could have reached a verdict: the run need not try.
      const std::string where =
          fmt::format("`{}`{}", tier.program,
                      python_tool(tier).empty() ? "" : "; PY names the Python interpreter to use");
      const RunEnd then = before.ending ? before.ending->end : RunEnd::exited;
      t.reason =
          then == RunEnd::not_started
              ? fmt::format("could not run, before the change either: {} ({})", reason, where)
          : then != RunEnd::exited
              ? fmt::format("could not run: {} ({}), and gave no verdict before the change either",
                            reason, where)
              : fmt::format("could not run: {} ({})", reason, where);
      t.detail = t.reason;
      return t;
    }
    default:
      t.reason = fmt::format("required verifier `{}` could not run: {}", tier.program, reason);
      t.detail = fmt::format("{}{}", kUnverifiable, t.reason);
      return t;
  }
}

VerdictTier word_no_verdict(const repo::LadderTier& tier, std::string reason,
                            const TierBefore& before, const SandboxOutput& out) {
  // The tier gave no verdict before the change either: no change could
  // have reached one, so it neither refuses the change nor verifies it.
  if (judge_tier_state(before, RunEnd::no_verdict, Finding::clean, tier.required) ==
      TierState::not_verified) {
    return held_without_verdict(tier, reason, before, out);
  }
  return word_unverifiable(tier, std::move(reason), out);
}

VerdictTier word_unverifiable(const repo::LadderTier& tier, std::string reason,
                              const SandboxOutput& out) {
  VerdictTier t = tier_of(tier, TierState::unverifiable);
  t.detail = reason_then_output(kUnverifiable, reason, out);
  t.reason = std::move(reason);
  return t;
}

VerdictTier word_timed_out(const repo::LadderTier& tier, std::string reason,
                           const TierBefore& before) {
  if (judge_tier_state(before, RunEnd::timed_out, Finding::clean, tier.required) ==
      TierState::not_verified) {
    return held_without_verdict(tier, reason, before, SandboxOutput{});
  }
  VerdictTier t = tier_of(tier, TierState::failed);
  t.reason = std::move(reason);
  t.detail = t.reason;
  return t;
}

VerdictTier word_nothing_to_check(const repo::LadderTier& tier, const TierBefore& before) {
  // A linter that could not start before the change had nothing it could
  // have checked either way: it is not installed.
  if (before.ending && before.ending->end == RunEnd::not_started && !tier.required) {
    return word_not_started(tier, before.ending->why, before);
  }
  VerdictTier t = tier_of(tier, TierState::skipped_nothing_to_check);
  t.reason = fmt::format("no {} file changed", fmt::join(tier.scope_extensions, "/"));
  t.detail = fmt::format("skipped: {}", t.reason);
  return t;
}

VerdictTier word_survivors(std::string_view described) {
  VerdictTier t;
  t.label = "processes left";
  t.state = TierState::not_verified;
  t.reason = fmt::format("processes the task's runs started could not be ended: {}", described);
  t.detail = fmt::format("nothing is verified while {}", t.reason);
  return t;
}

VerdictTier word_verify_failed(std::string_view error) {
  VerdictTier t;
  t.label = "verify";
  t.state = TierState::unverifiable;
  t.reason = fmt::format("verify failed to run: {}", error);
  t.detail = t.reason;
  return t;
}

VerdictTier word_judge_tier(std::string reason, std::optional<bool> passed) {
  VerdictTier t;
  t.label = "constitution";
  t.tier = 4;
  t.state = !passed   ? TierState::skipped_no_verdict
            : *passed ? TierState::passed
                      : TierState::failed;
  t.detail = reason;
  if (t.state != TierState::passed) t.reason = std::move(reason);
  return t;
}

std::string render_verification_report(const VerificationReport& report) {
  if (const VerdictTier* failed = first_failed(report)) {
    std::string text = fmt::format("FAILED at {} (tier {})", failed->label, failed->tier);
    // A verifier that gave no verdict failed nothing in the change: the
    // user needs the reason to put it right (install pytest, pick another
    // interpreter), and it is otherwise only in the tier's detail.
    if (const std::string_view word = tier_state_meaning(failed->state).ending; !word.empty()) {
      const std::string_view reason = failed->reason;
      text += fmt::format("; {}: {}", word, reason.substr(0, reason.find('\n')));
    }
    return text;
  }
  if (report.preview) {
    return "syntax only \u2014 the compiler, linter and tests cannot see unwritten changes";
  }
  // A tier held back by how things were before passed nothing: the ending
  // names what holds it back.
  std::vector<std::string> passed;
  // Reason -> labels, the reasons in the order they first came.
  std::vector<std::pair<std::string_view, std::vector<std::string>>> skipped;
  std::size_t skips = 0;
  for (const VerdictTier& t : report.tiers) {
    if (!tier_skipped(t)) {
      if (t.state == TierState::passed) passed.push_back(t.label);
      continue;
    }
    const std::string_view reason = tier_state_meaning(t.state).skip;
    auto group = std::find_if(skipped.begin(), skipped.end(),
                              [reason](const auto& g) { return g.first == reason; });
    if (group == skipped.end()) group = skipped.insert(skipped.end(), {reason, {}});
    group->second.push_back(t.label);
    ++skips;
  }
  std::string text =
      fmt::format("passed {} tier(s): {}", passed.size(), fmt::join(passed, ", "));
  if (skips > 0) {
    std::vector<std::string> reasons;
    for (const auto& [reason, labels] : skipped) {
      reasons.push_back(fmt::format("{}: {}", reason, fmt::join(labels, ", ")));
    }
    text += fmt::format(" ({} skipped, {})", skips, fmt::join(reasons, "; "));
  }
  return text;
}

bool report_checked_code(const VerificationReport& report) {
  return std::any_of(report.tiers.begin(), report.tiers.end(), [](const VerdictTier& t) {
    return t.tier != 0 && t.state == TierState::passed;
  });
}

bool report_verified(const VerificationReport& report) {
  // A judge whose reply held no verdict it could read verified nothing.
  return report.passed && !report.preview && !report.baseline_lost &&
         report_checked_code(report) &&
         std::none_of(report.tiers.begin(), report.tiers.end(), tier_holds_back);
}

std::string render_verification_ending(const std::optional<VerificationReport>& report) {
  return report ? render_verification_ending(*report) : "never reached verification";
}

std::string render_verification_ending(const VerificationReport& report) {
  std::string text = render_verification_report(report);
  if (const VerdictTier* failed = first_failed(report)) {
    // The summary names the tier; why it refused the change is said once.
    if (tier_state_meaning(failed->state).ending.empty() && !failed->reason.empty()) {
      text += fmt::format(": {}", failed->reason);
    }
    return text;
  }
  const std::string held = render_not_verified(report);
  if (!held.empty()) text += fmt::format("; {}", held);
  return text;
}

std::string render_verification_lines(const VerificationReport& report) {
  std::string text;
  for (const VerdictTier& t : report.tiers) {
    fmt::format_to(std::back_inserter(text), "[{}] tier {} \u2014 {}\n",
                   tier_state_meaning(t.state).mark, t.tier, t.label);
    if (!tier_skipped(t) && t.state != TierState::passed) {
      fmt::format_to(std::back_inserter(text), "\n{}\n\n", t.detail);
    }
  }
  // A refusal's reason is in its tier's detail above.
  text += first_failed(report) != nullptr ? render_verification_report(report)
                                          : render_verification_ending(report);
  text += "\n";
  return text;
}

std::string render_verify_tool_result(const VerificationReport& report) {
  if (const VerdictTier* failed = first_failed(report)) {
    return fmt::format("Verification FAILED at `{}`.\n\n{}\n\nFix this before continuing.",
                       failed->label, failed->detail);
  }
  if (report.preview) {
    return fmt::format(
        "Syntax check passed ({}). Nothing was written to disk, so the compiler, linter and "
        "tests could not run \u2014 this is a preview, not verification.",
        render_verification_report(report));
  }
  return fmt::format("Verification passed: {}.", render_verification_ending(report));
}

std::string render_judge_checks(const VerificationReport& report) {
  const std::string held = render_not_verified(report);
  if (held.empty()) return "The compiler, linter and tests already pass.";
  return fmt::format(
      "What they could not verify: {}. Everything else the compiler, linter and tests check "
      "passes.",
      held);
}

}  // namespace vireton::tools
