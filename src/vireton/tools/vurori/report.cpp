#include "vireton/tools/vurori/report.h"

#include <algorithm>
#include <string_view>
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
  std::vector<std::string> ran;
  std::vector<std::string> skipped;
  for (const VerdictTier& t : report.tiers) (t.skipped ? skipped : ran).push_back(t.label);
  std::string text = fmt::format("passed {} tier(s): {}", ran.size(), fmt::join(ran, ", "));
  if (!skipped.empty()) {
    text += fmt::format(" ({} skipped, not installed: {})", skipped.size(),
                        fmt::join(skipped, ", "));
  }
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
