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
  return !tier.passed && !tier.skipped && !tier.preexisting;
}

std::string_view skip_reason(const VerdictTier& tier) {
  const std::string_view detail = tier.detail;
  if (detail.starts_with(kSkippedNotStarted)) return "not installed";
  if (detail.starts_with(kSkippedNoFile)) return "nothing to check";
  return "no verdict";
}

std::ostream& operator<<(std::ostream& os, const VerdictTier& t) {
  return os << "VerdictTier{tier " << static_cast<unsigned>(t.tier) << ", \"" << t.label
            << "\", passed " << t.passed << ", skipped " << t.skipped << ", preexisting "
            << t.preexisting << ", detail \"" << t.detail << "\"}";
}

std::ostream& operator<<(std::ostream& os, const VerificationReport& r) {
  os << "VerificationReport{passed " << r.passed << ", preview " << r.preview << ", reached "
     << static_cast<unsigned>(r.reached) << ", tiers [";
  for (const VerdictTier& t : r.tiers) os << "\n  " << t;
  return os << "]}";
}

}  // namespace vireton::tools
