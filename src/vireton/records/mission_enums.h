#pragma once
// The closed value sets of the mission records. Each value is held by its
// index and written as its one spelling; indexes never reach a file.
//
//   spelling(MissionPhase::recovering)            // "recovering"
//   from_spelling<OutcomeDecision>("revise")      // OutcomeDecision::revise
//   json::read<MissionPhase>(value)               // "intake", or {"intake":null}
//                                                 // (with base/json/bind.h)
//
// Reading accepts a string holding a spelling, or an object with exactly one
// member named by a spelling whose value is null or {}; every other form
// fails with the failure texts of json::read_unit_enum.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace vireton::json {
struct UnitEnumBinding;
}  // namespace vireton::json

namespace vireton::records {

enum class MissionPhase : std::uint8_t {
  intake,
  recon,
  contract,
  baseline,
  plan,
  execute,
  evaluate,
  replan,
  challenge,
  verify,
  handoff,
  accepted,
  revise,
  reverted,
  paused,
  blocked,
  cancelled,
  failed,
  recovering,
};

enum class VerificationVerdict : std::uint8_t {
  unverified,
  partially_verified,
  verified,
  rejected,
};

enum class CheckStatus : std::uint8_t {
  required,
  passed,
  failed,
  invalidated,
  unavailable,
};

enum class OutcomeDecision : std::uint8_t {
  accepted,
  revise,
  reverted,
};

// Where a piece of knowledge came from.
enum class KnowledgeKind : std::uint8_t {
  observed,
  inferred,
  user_supplied,
  accepted_project_memory,
};

// Every spelling of E in index order.
template <typename E>
std::span<const std::string_view> spellings();

template <>
std::span<const std::string_view> spellings<MissionPhase>();
template <>
std::span<const std::string_view> spellings<VerificationVerdict>();
template <>
std::span<const std::string_view> spellings<CheckStatus>();
template <>
std::span<const std::string_view> spellings<OutcomeDecision>();
template <>
std::span<const std::string_view> spellings<KnowledgeKind>();

template <typename E>
std::string_view spelling(E value) {
  return spellings<E>()[static_cast<std::size_t>(value)];
}

// The value spelled exactly `text`; otherwise throws json::ReadError
// "unknown variant `{text}`, expected one of `…`, …" (no position).
template <typename E>
E from_spelling(std::string_view text);

// Each enumeration reads and writes through its spellings (the JSON kit's
// unit enumeration, the one-member object form holding null or {}).
json::UnitEnumBinding json_binding(std::type_identity<MissionPhase>);
json::UnitEnumBinding json_binding(std::type_identity<VerificationVerdict>);
json::UnitEnumBinding json_binding(std::type_identity<CheckStatus>);
json::UnitEnumBinding json_binding(std::type_identity<OutcomeDecision>);
json::UnitEnumBinding json_binding(std::type_identity<KnowledgeKind>);

}  // namespace vireton::records
