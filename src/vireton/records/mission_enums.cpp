/*
 * Holds one table of spellings per mission enumeration and converts between texts and values by
 * position in that table. The spellings specializations hand the tables out as spans, and both
 * from_spelling and the JSON bindings work from those spans, so changing a table entry changes
 * what is accepted and what is written together. Table order must follow the enumerator order in
 * the header.
 */
#include "vireton/records/mission_enums.h"

#include "vireton/base/json/bind.h"
#include "vireton/base/json/error.h"

namespace vireton::records {

namespace {

// The index is the value: MissionPhase::recovering is 18 and its text is the nineteenth entry.
// Swapping two entries still compiles but exchanges their meaning in records already written.
constexpr std::string_view kPhases[] = {
    "intake", "recon",     "contract",  "baseline", "plan",       "execute", "evaluate",
    "replan", "challenge", "verify",    "handoff",  "accepted",   "revise",  "reverted",
    "paused", "blocked",   "cancelled", "failed",   "recovering",
};
constexpr std::string_view kVerdicts[] = {"unverified", "partially_verified", "verified",
                                          "rejected"};
constexpr std::string_view kCheckStatuses[] = {"required", "passed", "failed", "invalidated",
                                               "unavailable"};
constexpr std::string_view kDecisions[] = {"accepted", "revise", "reverted"};
constexpr std::string_view kKnowledgeKinds[] = {"observed", "inferred", "user_supplied",
                                                "accepted_project_memory"};

// Each check ties a table's length to its last enumerator: recovering is 18, so kPhases must hold
// 19 entries. Order is not checked, and an enumerator appended at the end must become the one
// named here.
static_assert(std::size(kPhases) == static_cast<std::size_t>(MissionPhase::recovering) + 1);
static_assert(std::size(kVerdicts) == static_cast<std::size_t>(VerificationVerdict::rejected) + 1);
static_assert(std::size(kCheckStatuses) == static_cast<std::size_t>(CheckStatus::unavailable) + 1);
static_assert(std::size(kDecisions) == static_cast<std::size_t>(OutcomeDecision::reverted) + 1);
static_assert(std::size(kKnowledgeKinds) ==
              static_cast<std::size_t>(KnowledgeKind::accepted_project_memory) + 1);

}  // namespace

// The span views an array with static storage, so callers may keep it.
template <>
std::span<const std::string_view> spellings<MissionPhase>() {
  return kPhases;
}
template <>
std::span<const std::string_view> spellings<VerificationVerdict>() {
  return kVerdicts;
}
template <>
std::span<const std::string_view> spellings<CheckStatus>() {
  return kCheckStatuses;
}
template <>
std::span<const std::string_view> spellings<OutcomeDecision>() {
  return kDecisions;
}
template <>
std::span<const std::string_view> spellings<KnowledgeKind>() {
  return kKnowledgeKinds;
}

// Scans the table for an exact, case-sensitive match, and the index found becomes the value:
// "revise" gives 1 as an OutcomeDecision but 12 as a MissionPhase.
template <typename E>
E from_spelling(std::string_view text) {
  const auto names = spellings<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  json::fail(json::Position{}, json::unknown_variant(text, names));
}

// The type_identity argument carries no data; it only selects the overload.
json::UnitEnumBinding json_binding(std::type_identity<MissionPhase>) {
  return json::unit_enum(spellings<MissionPhase>(), /*allow_empty_object=*/true);
}
json::UnitEnumBinding json_binding(std::type_identity<VerificationVerdict>) {
  return json::unit_enum(spellings<VerificationVerdict>(), /*allow_empty_object=*/true);
}
json::UnitEnumBinding json_binding(std::type_identity<CheckStatus>) {
  return json::unit_enum(spellings<CheckStatus>(), /*allow_empty_object=*/true);
}
json::UnitEnumBinding json_binding(std::type_identity<OutcomeDecision>) {
  return json::unit_enum(spellings<OutcomeDecision>(), /*allow_empty_object=*/true);
}
json::UnitEnumBinding json_binding(std::type_identity<KnowledgeKind>) {
  return json::unit_enum(spellings<KnowledgeKind>(), /*allow_empty_object=*/true);
}

// The template's body is visible only in this file, so other files link against these
// instantiations. A new enumeration needs its own line here.
template MissionPhase from_spelling<MissionPhase>(std::string_view);
template VerificationVerdict from_spelling<VerificationVerdict>(std::string_view);
template CheckStatus from_spelling<CheckStatus>(std::string_view);
template OutcomeDecision from_spelling<OutcomeDecision>(std::string_view);
template KnowledgeKind from_spelling<KnowledgeKind>(std::string_view);

}  // namespace vireton::records
