// The mission enumerations: spellings both ways and the reading forms.

#include "vireton/records/mission_enums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reading.h"
#include "vireton/base/json/bind.h"

namespace vireton::records {
namespace {

using testing::failure;

// Requires the values of E to run from 0 to count - 1 without gaps, because each index is cast
// straight to E. The size is asserted first, so a wrong count leaves this helper before a value
// outside the enumeration is cast; the calls for the other enumerations still run.
template <typename E>
void expect_round_trip(std::size_t count) {
  ASSERT_EQ(spellings<E>().size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const E value = static_cast<E>(i);
    EXPECT_EQ(from_spelling<E>(spelling(value)), value);
    std::string out;
    json::Writer w(out);
    json::write(w, value);
    EXPECT_EQ(out, "\"" + std::string(spelling(value)) + "\"");
  }
}

// The counts are written out by hand, so adding or removing a value fails here until its number is
// changed as well.
TEST(MissionEnums, SpellingsInIndexOrder) {
  expect_round_trip<MissionPhase>(19);
  expect_round_trip<VerificationVerdict>(4);
  expect_round_trip<CheckStatus>(5);
  expect_round_trip<OutcomeDecision>(3);
  expect_round_trip<KnowledgeKind>(4);
  EXPECT_EQ(spelling(MissionPhase::recovering), "recovering");
  // Index 18 is the last of the 19 phases, which pins the end of the order.
  EXPECT_EQ(spelling(static_cast<MissionPhase>(18)), "recovering");
  // Two enumerations share this word, so a spelling alone does not name a value; from_spelling has
  // to be told the type.
  EXPECT_EQ(spelling(OutcomeDecision::revise), spelling(MissionPhase::revise));
  EXPECT_EQ(spelling(KnowledgeKind::accepted_project_memory), "accepted_project_memory");
  EXPECT_EQ(spelling(VerificationVerdict::partially_verified), "partially_verified");
}

TEST(MissionEnums, FromSpellingRefusesAnyOtherText) {
  try {
    from_spelling<OutcomeDecision>("Accepted");
    FAIL() << "accepted a capitalised spelling";
  } catch (const Error& error) {
    const json::ReadError* e = error.find<json::ReadError>();
    // Has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(e, nullptr) << error.what();
    EXPECT_EQ(e->reason(),
              "unknown variant `Accepted`, expected one of `accepted`, `revise`, `reverted`");
  }
}

TEST(MissionEnums, ReadingFormsTable) {
  const std::string verdicts = "one of `unverified`, `partially_verified`, `verified`, `rejected`";
  struct Case {
    const char* json;
    std::string expected;
  };
  // Two forms are read: the bare spelling, or an object whose single key is the spelling and whose
  // value is null or an empty object. Spellings must match exactly, so a leading space or a
  // capital is refused. A number is refused as well, unlike the event tag of a journal line, which
  // may be an index.
  const std::vector<Case> cases = {
      {R"("passed")", "(ok)"},
      {R"({"passed":null})", "(ok)"},
      {R"({"passed":{}})", "(ok)"},
      {R"({"passed":1})", "invalid type: integer `1`, expected unit"},
      {R"({"passed":{"a":1}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"passed":null,"failed":null})", "invalid value: map, expected map with a single key"},
      {R"({"Passed":null})",
       "unknown variant `Passed`, expected one of `required`, `passed`, `failed`, `invalidated`, "
       "`unavailable`"},
      {R"(" passed")",
       "unknown variant ` passed`, expected one of `required`, `passed`, `failed`, `invalidated`, "
       "`unavailable`"},
      {"null", "invalid type: null, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"(["passed"])", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.json, json::read<CheckStatus>), c.expected) << c.json;

  EXPECT_EQ(failure(R"("Verified")", json::read<VerificationVerdict>),
            "unknown variant `Verified`, expected " + verdicts);
  // An empty string has the right type and fails only as a spelling, so the message shows an empty
  // pair of backticks.
  EXPECT_EQ(failure(R"("")", json::read<VerificationVerdict>),
            "unknown variant ``, expected " + verdicts);
  EXPECT_EQ(failure("4", json::read<MissionPhase>),
            "invalid type: integer `4`, expected string or map");
  // A valid OutcomeDecision and the beginning of accepted_project_memory, yet refused: neither
  // another enumeration's words nor a partial match counts.
  EXPECT_EQ(failure(R"("accepted")", json::read<KnowledgeKind>),
            "unknown variant `accepted`, expected one of `observed`, `inferred`, `user_supplied`, "
            "`accepted_project_memory`");
  // The table shows only that a form is read without error; these lines check which value comes
  // out.
  EXPECT_EQ(json::read<CheckStatus>(json::parse(R"({"passed":{}})")), CheckStatus::passed);
  EXPECT_EQ(json::read<OutcomeDecision>(json::parse(R"({"reverted":{}})")),
            OutcomeDecision::reverted);
  EXPECT_EQ(json::read<MissionPhase>(json::parse(R"("recovering")")), MissionPhase::recovering);
}

}  // namespace
}  // namespace vireton::records
