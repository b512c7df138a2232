// The intent and proof records the system builds for tool calls and
// verification runs. Expected hashes were computed with sha256sum.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vireton/records/mission_state.h"

namespace vireton::records {
namespace {

TEST(RecordBuilders, IntentHashesTheInputWithMembersInByteOrder) {
  const auto a = nlohmann::json::parse(R"({"b":true,"a":{"d":[1,"x"],"c":null}})");
  const auto b = nlohmann::json::parse(R"({"a":{"c":null,"d":[1,"x"]},"b":true})");
  const ActionIntent intent = build_action_intent("call-1", "edit_file", a, 4);
  // printf '%s' '{"a":{"c":null,"d":[1,"x"]},"b":true}' | sha256sum
  EXPECT_EQ(
      intent,
      (ActionIntent{"call-1", "edit_file",
                    "sha256:a840b184b75441c0601abab588680cdc8af8b56695d643c23e79e52404f8347a", 4}));
  EXPECT_EQ(build_action_intent("call-2", "edit_file", b, 4).input_hash, intent.input_hash);
  EXPECT_NE(build_action_intent("call-1", "edit_file", nlohmann::json::parse(R"({"b":false})"), 4)
                .input_hash,
            intent.input_hash);
}

TEST(RecordBuilders, VerificationProofFollowsPassAndEnvironment) {
  const std::string passed_summary = "passed 2 tier(s): syntax, cargo test";
  // printf '%s' 'passed 2 tier(s): syntax, cargo test' | sha256sum
  EXPECT_EQ(
      build_verification_proof(true, true, 7, passed_summary),
      (ProofRecord{"vurori", CheckStatus::passed, 7,
                   "sha256:97448bdf5c7afb98bca33f3e1ce5764c2e4eece3d3305ffbb26860c38d244b07"}));

  // The environment could not be confirmed: failed, and the note joins the summary.
  // printf 'FAILED at cargo test (tier 3)\nEnvironment changed or could not be
  //   re-fingerprinted before verification.' | sha256sum
  EXPECT_EQ(
      build_verification_proof(false, false, 8, "FAILED at cargo test (tier 3)"),
      (ProofRecord{"vurori", CheckStatus::failed, 8,
                   "sha256:8845036a092951b425be958e00d28e6bf888b94fb50dd53b87e91eda66c7b520"}));
  EXPECT_EQ(build_verification_proof(true, false, 8, "x").status, CheckStatus::failed);
  EXPECT_EQ(build_verification_proof(false, true, 8, "x").status, CheckStatus::failed);
}

}  // namespace
}  // namespace vireton::records
