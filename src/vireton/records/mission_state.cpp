/*
 * Builds the action and proof records and carries a MissionState to and from JSON. The layout
 * comes wholly from the bindings in mission_state_json.h, so the functions here only choose the
 * writer or reader. Both builders keep a hash of their input or evidence text, not the text
 * itself.
 */
#include "vireton/records/mission_state.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "vireton/base/hash.h"
#include "vireton/records/mission_state_json.h"

namespace vireton::records {

// ---- Builders ----

ActionIntent build_action_intent(std::string call_id, std::string tool, const nlohmann::json& input,
                                 std::uint64_t workspace_revision) {
  // nlohmann objects keep their members sorted by bytes.
  return ActionIntent{std::move(call_id), std::move(tool), hash_text(json::compact_text(input)),
                      workspace_revision};
}

ProofRecord build_verification_proof(bool passed, bool environment_unchanged,
                                     std::uint64_t workspace_revision, std::string_view summary) {
  // The note becomes part of the hashed text, so the same summary gives a different evidence_id
  // when the environment was not confirmed unchanged.
  const std::string evidence =
      environment_unchanged
          ? std::string(summary)
          : fmt::format(
                "{}\nEnvironment changed or could not be re-fingerprinted before verification.",
                summary);
  // With passed true and environment_unchanged false the status is failed, so a passing run alone
  // is not enough.
  return ProofRecord{"vurori",
                     passed && environment_unchanged ? CheckStatus::passed : CheckStatus::failed,
                     workspace_revision, hash_text(evidence)};
}

// ---- Forms ----

void serialize_mission_state_compact(const MissionState& state, std::string& out) {
  json::Writer w(out);
  json::write(w, state);
}

void serialize_schema_version_pretty(std::uint32_t version, json::Writer& w) {
  // The key must come right before its value, inside an object the caller has opened and will
  // close.
  w.key("schema_version");
  json::write(w, version);
}

void serialize_mission_state_pretty(const MissionState& state, json::Writer& w) {
  w.key("state");
  json::write(w, state);
}

void serialize_mission_contract_pretty(const MissionContract& contract, json::Writer& w) {
  w.key("contract");
  json::write(w, contract);
}

MissionState read_mission_state(const json::Value& v) { return json::read<MissionState>(v); }

MissionState parse_mission_state(std::string_view text) {
  return json::read_text_as<MissionState>(text);
}

}  // namespace vireton::records
