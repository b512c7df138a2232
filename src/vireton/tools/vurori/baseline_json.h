#pragma once
// What a conversation checkpoint keeps of a Vurori: the baseline taken on
// the untouched workspace and the census taken with it, so that a run
// resumed in a later process is judged against the workspace as it was
// before the mission's first change, as an unbroken run is.
//
//   nlohmann::json kept = saved_baseline_to_json({*vurori.baseline, vurori.census});
//   SavedBaseline back = read_saved_baseline(json::from_generic(kept));

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/fwd.h"
#include "vireton/tools/vurori/records.h"
#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {

struct SavedBaseline {
  VuroriBaseline baseline;
  std::optional<TestCensus> census;

  bool operator==(const SavedBaseline&) const = default;
};

// The object forms, members in byte order of their names at every level:
//
//   {"census": {"tests/test_a.py": 2} or null,
//    "tier_diagnostics": {"2": [{"count": 1, "file": "src/a.rs", "message": "..."}]},
//    "tier_endings": {"1": {"end": "passed", "exit_status": null, "why": ""},
//                     "3": {"end": "failed", "exit_status": 1, "why": ""}},
//    "tier_not_started": {"2": "No module named mypy"},
//    "tier_passed": {"1": true, "3": false},
//    "tier_tests": {"3": <TestOutcomes>},
//    "tier_unread_lines": {"1": ["Found #."]}}
//   {"collection_errors": ["tests/b.py"], "crashed": [], "exit_status": 1,
//    "tests": {"tests/test_a.py::test_area": "failed"}}
//
// An ending is "passed", "failed" (with its exit status), "unverifiable"
// (with why) or "timed_out". "tier_passed" says of each tier that passed or
// failed which it did, for older builds, which pass the members they do not
// know over; a baseline without "tier_endings" (an older build's) is read
// with endings from it, a failed test tier's exit status from its run.
// Tier numbers are written in decimal as member names. A census path is
// written as its bytes, a backslash doubled and a byte that is not UTF-8
// as \xNN, so that every file name reads back as it was. Any other text
// must be UTF-8: one that is not is refused with an Error rather than
// written changed, since a test id written otherwise than it is would be
// judged as a test gone and a new one.
nlohmann::json saved_baseline_to_json(const SavedBaseline& saved);
nlohmann::json test_outcomes_to_json(const TestOutcomes& outcomes);

// Strict readers of those forms (members in any order, unknown members
// passed over, a repeated member, test id or diagnostic refused, an exit
// status or reason on an ending that has none refused, a census absent or
// null read as none). Throw json::ReadError.
SavedBaseline read_saved_baseline(const json::Value& value);
TestOutcomes read_test_outcomes(const json::Value& value);

}  // namespace vireton::tools
