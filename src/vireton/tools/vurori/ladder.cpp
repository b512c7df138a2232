#include "vireton/tools/vurori/ladder.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/vurori/declared_tests.h"
#include "vireton/tools/vurori/diagnostics.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/vurori/syntax.h"
#include "vireton/tools/vurori/verifier.h"

namespace vireton::tools {
namespace {

// The extension of the final component with its dot (".rs"), or nothing for
// names without one, dot-files such as ".gitignore", ".." and paths ending
// in a separator.
std::optional<std::string> dotted_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (!utf8::is_valid(std::string_view(name).substr(dot + 1))) return std::nullopt;
  return name.substr(dot);
}

// Trigger files that are gone (a deleted module) cannot be handed to a
// linter; what is left, or the whole project when nothing is, since the
// deletion may still break the files that imported it.
std::vector<std::string> existing_or_project(const std::filesystem::path& root,
                                             std::vector<std::string> files) {
  std::erase_if(files, [&](const std::string& f) {
    std::error_code ec;
    return !std::filesystem::exists(root / f, ec);
  });
  if (files.empty()) files.emplace_back(".");
  return files;
}

}  // namespace

std::optional<std::vector<std::string>> changed_files_for_tier(
    const Vurori& vurori, const repo::LadderTier& tier,
    std::span<const std::filesystem::path> changed) {
  if (tier.scope_extensions.empty()) return std::nullopt;
  std::vector<std::string> files;
  for (const std::filesystem::path& path : changed) {
    const std::optional<std::string> ext = dotted_extension(path);
    if (!ext || std::find(tier.scope_extensions.begin(), tier.scope_extensions.end(), *ext) ==
                    tier.scope_extensions.end()) {
      continue;
    }
    std::filesystem::path relative;
    if (path.is_absolute()) {
      std::optional<std::filesystem::path> under = path_under_root(vurori.root, path);
      if (!under) continue;
      relative = std::move(*under);
    } else {
      relative = path.lexically_normal();
      // "../x.py" names a file outside the workspace.
      if (!relative.empty() && *relative.begin() == "..") continue;
    }
    files.push_back(relative.string());
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

VerificationReport run_verification_ladder(const Vurori& vurori,
                                           const repo::LanguageAdapter& adapter,
                                           std::span<const std::filesystem::path> changed,
                                           const CancelToken* cancel) {
  VerificationReport report;
  if (std::optional<std::string> why = vurori.baseline.why_not_compared()) {
    report.baseline_lost = true;
    report.baseline_lost_reason = std::move(*why);
  }
  auto stop = [&report](std::uint8_t reached) {
    report.passed = false;
    report.reached = reached;
    return report;
  };

  report.tiers.push_back(syntax_check_changed(vurori, adapter, changed));
  if (tier_failed(report.tiers.back())) return stop(0);

  if (const TakenBaseline* taken = vurori.baseline.taken(); taken && taken->census) {
    report.tiers.push_back(
        test_suite_integrity(*taken->census, count_test_functions(vurori.root, vurori.env)));
    if (tier_failed(report.tiers.back())) return stop(0);
  }

  for (const repo::LadderTier& tier : adapter.ladder()) {
    const std::optional<std::vector<std::string>> files =
        changed_files_for_tier(vurori, tier, changed);
    VerdictTier verdict;
    if (!files) {
      verdict = judge_verifier_run(vurori, tier, {}, cancel);
    } else if (!files->empty()) {
      verdict = judge_verifier_run(vurori, tier, existing_or_project(vurori.root, *files), cancel);
    } else {
      verdict = word_nothing_to_check(tier, tier_before(vurori, tier.tier));
    }
    const bool failed = tier_failed(verdict);
    report.tiers.push_back(std::move(verdict));
    report.reached = tier.tier;
    if (failed) return stop(tier.tier);
  }
  report.passed = true;
  return report;
}

void capture_baseline(Vurori& vurori, const repo::LanguageAdapter& adapter,
                      const CancelToken* cancel, const OriginalFiles& undone) {
  if (vurori.baseline.stand() != BaselineStatus::Stand::to_take) return;
  // Installed only once whole: a capture the user cancelled is no
  // baseline, and the next run takes one.
  std::optional<TestCensus> census;
  if (vurori.census_enabled) census = count_test_functions(vurori.root, vurori.env);

  VuroriBaseline baseline;
  for (const repo::LadderTier& tier : adapter.ladder()) {
    std::vector<std::string> files;
    if (!tier.scope_extensions.empty()) files.emplace_back(".");
    const ClassifiedRun classified = run_and_classify(vurori, tier, files, cancel);
    TierEnding end = classified.end;
    if (end.end == RunEnd::not_started) {
      baseline.tier_not_started[tier.tier] = end.why;
      continue;
    }
    // A run that proves nothing leaves no outcome, only why: a tool that
    // could not check anything then is never taken for one that failed
    // before. A time-out says its own why.
    if (end.end == RunEnd::timed_out) end.why.clear();
    baseline.tier_endings[tier.tier] = end;
    if (end.end != RunEnd::exited) continue;
    const SandboxOutput& out = classified.run.output;
    if (std::optional<TestOutcomes> tests = tier_test_outcomes(tier, classified.run)) {
      // A crash keeps tests from running: those its run declared now are
      // told later from those a change adds. A pytest session that died
      // named those it had collected.
      if (tests->declared.empty()) {
        tests->declared =
            declared_tests(vurori.root, tier.test_output, tests->crashed, undone, vurori.env);
      }
      baseline.tier_tests[tier.tier] = std::move(*tests);
    } else if (judged_by_diagnostics(tier)) {
      DiagnosticCounts& counts = baseline.tier_diagnostics[tier.tier];
      for (const VerifierDiagnostic& d : tier_diagnostics(tier, out)) {
        ++counts[diagnostic_key(d, classified.folders)];
      }
      if (!tier.json_diagnostics) {
        baseline.tier_unread_lines[tier.tier] = unread_line_keys(out, classified.folders);
      }
    }
  }
  vurori.baseline.take(TakenBaseline{std::move(baseline), std::move(census)});
}

}  // namespace vireton::tools
