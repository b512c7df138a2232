#pragma once
// The two texts a verification report is shown as: a one-line summary for
// people and logs, and the message the model reads. Both name the first
// tier that failed.

#include <string>

#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// "FAILED at {label} (tier {n})", followed by "; unverifiable: {reason}"
// when that tier's verifier gave no verdict; the preview line; or
// "passed {n} tier(s): {labels}" with the skipped tiers after it.
std::string render_verification_report(const VerificationReport& report);

// The text a `verify` call answers the model with.
std::string render_verify_tool_result(const VerificationReport& report);

}  // namespace vireton::tools
