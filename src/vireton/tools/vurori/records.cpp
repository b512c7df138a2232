#include "vireton/tools/vurori/records.h"

#include <memory>
#include <utility>

#include "vireton/tools/sandbox/python_caches.h"

namespace vireton::tools {

SandboxPolicy verifier_sandbox_policy() {
  SandboxPolicy policy;
  policy.offline = true;
  return policy;
}

Vurori make_vurori(std::filesystem::path root, SandboxPolicy policy, bool census_enabled) {
  Vurori v;
  v.root = std::move(root);
  v.sandbox_policy = std::move(policy);
  if (!v.sandbox_policy.session_python_caches) {
    v.sandbox_policy.session_python_caches = std::make_shared<SessionPythonCaches>();
  }
  v.census_enabled = census_enabled;
  return v;
}

bool tier_failed(const VerdictTier& tier) {
  return tier.state == TierState::failed || tier.state == TierState::unverifiable;
}

bool tier_skipped(const VerdictTier& tier) {
  return tier.state == TierState::skipped_not_installed ||
         tier.state == TierState::skipped_nothing_to_check ||
         tier.state == TierState::skipped_no_verdict;
}

bool tier_passed_or_skipped(const VerdictTier& tier) {
  return tier.state == TierState::passed || tier_skipped(tier);
}

std::string_view tier_state_name(TierState state) {
  switch (state) {
    case TierState::passed: return "passed";
    case TierState::failed: return "failed";
    case TierState::unverifiable: return "unverifiable";
    case TierState::not_verified: return "not verified";
    case TierState::skipped_not_installed: return "skipped, not installed";
    case TierState::skipped_nothing_to_check: return "skipped, nothing to check";
    case TierState::skipped_no_verdict: return "skipped, no verdict";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const VerdictTier& t) {
  return os << "VerdictTier{tier " << static_cast<unsigned>(t.tier) << ", \"" << t.label << "\", "
            << tier_state_name(t.state) << ", reason \"" << t.reason << "\", detail \"" << t.detail
            << "\"}";
}

std::ostream& operator<<(std::ostream& os, const VerificationReport& r) {
  os << "VerificationReport{passed " << r.passed << ", preview " << r.preview << ", reached "
     << static_cast<unsigned>(r.reached) << ", tiers [";
  for (const VerdictTier& t : r.tiers) os << "\n  " << t;
  return os << "]}";
}

}  // namespace vireton::tools
