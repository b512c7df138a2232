#include "vireton/tools/vurori/report.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vireton::tools {
namespace {

const VerdictTier* first_failed(const VerificationReport& report) {
  const auto found = std::find_if(report.tiers.begin(), report.tiers.end(), tier_failed);
  return found == report.tiers.end() ? nullptr : &*found;
}

}  // namespace

std::string render_verification_report(const VerificationReport& report) {
  if (const VerdictTier* failed = first_failed(report)) {
    std::string text = fmt::format("FAILED at {} (tier {})", failed->label, failed->tier);
    // A verifier that gave no verdict failed nothing in the change: the
    // user needs the reason to put it right (install pytest, pick another
    // interpreter), and it is otherwise only in the tier's detail.
    if (std::string_view detail = failed->detail; detail.starts_with(kUnverifiable)) {
      detail.remove_prefix(kUnverifiable.size());
      text += fmt::format("; unverifiable: {}", detail.substr(0, detail.find('\n')));
    }
    return text;
  }
  if (report.preview) return "syntax only \u2014 cargo cannot see unwritten changes";
  // A tier still failing from before passed nothing: the caller names it
  // among what still fails.
  std::vector<std::string> passed;
  // Reason -> labels, the reasons in the order they first came.
  std::vector<std::pair<std::string_view, std::vector<std::string>>> skipped;
  std::size_t skips = 0;
  for (const VerdictTier& t : report.tiers) {
    if (!t.skipped) {
      if (t.passed) passed.push_back(t.label);
      continue;
    }
    const std::string_view reason = skip_reason(t);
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

std::string render_verification_lines(const VerificationReport& report) {
  std::string text;
  for (const VerdictTier& t : report.tiers) {
    const std::string_view mark = t.skipped ? "SKIP" : t.passed ? "PASS" : "FAIL";
    fmt::format_to(std::back_inserter(text), "[{}] tier {} \u2014 {}\n", mark, t.tier, t.label);
    if (!t.skipped && !t.passed) fmt::format_to(std::back_inserter(text), "\n{}\n\n", t.detail);
  }
  text += render_verification_report(report);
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
  return fmt::format("Verification passed: {}.", render_verification_report(report));
}

}  // namespace vireton::tools
