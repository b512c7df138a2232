#pragma once
// The two texts a verification report is shown as: a one-line summary for
// people and logs, and the message the model reads. Both name the first
// tier that failed.

#include <string>

#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// "FAILED at {label} (tier {n})", followed by "; unverifiable: {reason}"
// when that tier's verifier gave no verdict; the preview line; or
// "passed {n} tier(s): {labels}" with the skipped tiers after it by reason,
// " (2 skipped, not installed: ruff; nothing to check: mypy)". A tier still
// failing from before is neither.
std::string render_verification_report(const VerificationReport& report);

// What `verify` prints: a line per tier, "[PASS] tier {n} \u2014 {label}"
// ("SKIP" for one that did not run, "FAIL" for one that did not pass, with
// its detail after it), then the summary line.
std::string render_verification_lines(const VerificationReport& report);

// The text a `verify` call answers the model with.
std::string render_verify_tool_result(const VerificationReport& report);

}  // namespace vireton::tools
