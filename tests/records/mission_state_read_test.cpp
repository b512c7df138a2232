// Strict reading of the mission state and its records: one table of
// failures per record, with the exact texts, and the defaults and orders
// the readers must keep.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixtures.h"
#include "reading.h"
#include "vireton/base/json/read.h"
#include "vireton/records/mission_state.h"
#include "vireton/records/mission_state_json.h"

namespace vireton::records {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// Feeds altered copies of one known good mission state to the readers and compares the exact
// failure text, or "(ok)" when reading succeeds. The fixture state is written to compact JSON and
// parsed back into a value tree; each test takes the whole tree or one record out of it, then
// drops, replaces, repeats or appends members, or turns the record into an array. Because the good
// input comes from the writer, a "complete" row also checks that writer and reader agree. Further
// tests look at the values read, at the order of maps and sets, and at the position attached to
// failures from text.
json::Value state_value() {
  std::string text;
  serialize_mission_state_compact(golden_state(), text);
  return json::parse(text);
}

// The result of find is dereferenced unchecked, so the name must exist in the fixture. The
// returned reference points into the object passed in. Callers pass the temporary from
// state_value() and copy the result into a local json::Value within the same statement; binding a
// reference instead would leave it dangling once the temporary is gone.
const json::Value& member(const json::Value& object, std::string_view name) {
  return *object.find(name);
}

// The rows pin which fault is reported when several are present. Members are taken in input order,
// so a malformed plan is reported before a conversation repeated later. Missing members are looked
// for only once the input is used up, so a duplicate wins over them, and they are reported in a
// fixed member order: with policy and budget both gone, policy is named.
TEST(MissionStateRead, FailureTable) {
  const json::Value s = state_value();
  // In the array rows the number reported is the index of the first required element not found,
  // not the length given. With 3 elements, indexes 3, 4 and 5 fall back to their defaults and
  // index 6 is required, giving "invalid length 6". With 13, index 13 is the environment and may
  // be absent, so the failure comes at 14. A twentieth element is refused with a different text.
  // On integers, 4294967296 is 2^32, one above u32, while 2^64 no longer fits an integer and is
  // reported as a floating point number.
  std::vector<FailureCase> cases = {
      {"complete", s, "(ok)"},
      {"not a record", json::parse(R"("abc")"),
       R"(invalid type: string "abc", expected struct MissionState)"},
      {"null", json::parse("null"), "invalid type: null, expected struct MissionState"},
      {"number", json::parse("7"), "invalid type: integer `7`, expected struct MissionState"},
      {"missing budget", without(s, "budget"), "missing field `budget`"},
      {"missing policy and budget", without(without(s, "budget"), "policy"),
       "missing field `policy`"},
      {"missing plan and focus", without(without(s, "focus"), "plan"), "missing field `plan`"},
      {"missing schema_version first", without(without(s, "conversation"), "schema_version"),
       "missing field `schema_version`"},
      {"plan only under another case", appended(without(s, "plan"), "Plan", "{}"),
       "missing field `plan`"},
      {"duplicate identity", duplicated(s, "identity"), "duplicate field `identity`"},
      {"duplicate focus", duplicated(s, "focus"), "duplicate field `focus`"},
      {"duplicate environment after null",
       appended(replaced(s, "environment", "null"), "environment",
                compact_of(write_environment_record, golden_environment())),
       "duplicate field `environment`"},
      {"duplicate wins over a later missing member",
       without(duplicated(s, "schema_version"), "conversation"),
       "duplicate field `schema_version`"},
      {"malformed value wins over a later duplicate",
       duplicated(replaced(s, "plan", "[]"), "conversation"),
       "invalid type: sequence, expected a map"},
      {"unknown member twice", appended(appended(s, "notes", "[1,{}]"), "notes", "null"), "(ok)"},
      {"schema_version above u32", replaced(s, "schema_version", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"schema_version negative", replaced(s, "schema_version", "-1"),
       "invalid value: integer `-1`, expected u32"},
      {"schema_version whole float", replaced(s, "schema_version", "2.0"),
       "invalid type: floating point `2.0`, expected u32"},
      {"schema_version string", replaced(s, "schema_version", R"("2")"),
       R"(invalid type: string "2", expected u32)"},
      {"schema_version largest u32", replaced(s, "schema_version", "4294967295"), "(ok)"},
      {"contract_revision largest u64", replaced(s, "contract_revision", "18446744073709551615"),
       "(ok)"},
      {"contract_revision beyond u64", replaced(s, "contract_revision", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"contract_revision null", replaced(s, "contract_revision", "null"),
       "invalid type: null, expected u64"},
      {"decisions null", replaced(s, "decisions", "null"),
       "invalid type: null, expected a sequence"},
      {"plan as array", replaced(s, "plan", "[]"), "invalid type: sequence, expected a map"},
      {"failures as object", replaced(s, "failures", "{}"),
       "invalid type: map, expected a sequence"},
      {"knowledge null", replaced(s, "knowledge", "null"), "invalid type: null, expected a map"},
      {"budget as string", replaced(s, "budget", R"("x")"),
       R"(invalid type: string "x", expected struct MissionBudget)"},
      {"conversation as string", replaced(s, "conversation", R"("x")"),
       R"(invalid type: string "x", expected struct ConversationState)"},
      {"identity null", replaced(s, "identity", "null"),
       "invalid type: null, expected struct MissionIdentity"},
      {"failures element null", replaced(s, "failures", "[null]"),
       "invalid type: null, expected struct FailureRecord"},
      {"unknown phase", replaced(s, "focus", R"({"phase":"Execute"})"),
       "unknown variant `Execute`, expected one of `intake`, `recon`, `contract`, `baseline`, "
       "`plan`, `execute`, `evaluate`, `replan`, `challenge`, `verify`, `handoff`, `accepted`, "
       "`revise`, `reverted`, `paused`, `blocked`, `cancelled`, `failed`, `recovering`"},
      {"nested fault travels unchanged", replaced(s, "focus", R"({"active_node":"a"})"),
       "missing field `phase`"},
      {"environment fault fails the state", replaced(s, "environment", R"({"adapter":1})"),
       "invalid type: integer `1`, expected a string"},
      {"array of 19", array_form(s, 19), "(ok)"},
      {"empty array", array_form(s, 0),
       "invalid length 0, expected struct MissionState with 19 elements"},
      {"array of 3 passes the defaulted members", array_form(s, 3),
       "invalid length 6, expected struct MissionState with 19 elements"},
      {"array of 13 fails at 14", array_form(s, 13),
       "invalid length 14, expected struct MissionState with 19 elements"},
      {"array of 18", array_form(s, 18),
       "invalid length 18, expected struct MissionState with 19 elements"},
      {"array of 20", array_form(s, 19, 1), "invalid length 20, expected 19 elements in sequence"},
  };
  // Each fault inside a nested record must come out of the whole-state reader with its own text,
  // without a path or the name of the enclosing member. That is why the focus without a phase
  // yields just "missing field `phase`".
  expect_failures(cases, read_mission_state);
}

// Four members may be missing without an error: the revision becomes 0, the two lists become empty
// and the environment has no value. The other members stay required, so a new member without a
// default would make states written before it unreadable.
TEST(MissionStateRead, DefaultsOfALayoutOneState) {
  // Four nested removals leave the remaining members untouched, so a failure here can only come
  // from one of the four defaults.
  const json::Value s =
      without(without(without(without(state_value(), "contract_revision"), "contract_history"),
                      "decisions"),
              "environment");
  const MissionState read = read_mission_state(s);
  EXPECT_EQ(read.contract_revision, 0u);
  EXPECT_TRUE(read.contract_history.empty());
  EXPECT_TRUE(read.decisions.empty());
  EXPECT_FALSE(read.environment.has_value());
  EXPECT_EQ(read_mission_state(replaced(state_value(), "environment", "null")).environment,
            std::nullopt);

  // In the array form an environment given as null is absent too.
  json::Value a = array_form(state_value(), 19);
  // Index 13 is the environment's place in the fixed member order, the same place that lets an
  // array of 13 elements get as far as 14. Adding or moving a member before it shifts this index,
  // and the null would then hit another member.
  a.as_array()[13] = json::Value::make_null();
  EXPECT_FALSE(read_mission_state(a).environment.has_value());
}

// The object form is matched by name, so reversing all members and adding an unknown one must
// still give a state equal to the fixture. The array form is matched by position and has no room
// for either change, which is why the last check uses the array in its normal order.
TEST(MissionStateRead, MemberOrderAndUnknownMembersDoNotMatter) {
  json::Value s = state_value();
  std::reverse(s.as_object().begin(), s.as_object().end());
  s = appended(s, "note", "1");
  const MissionState read = read_mission_state(s);
  EXPECT_EQ(read, golden_state());
  std::string again;
  serialize_mission_state_compact(read, again);
  // An unknown member is dropped on reading, not carried along, so reading and rewriting a state
  // loses it. The search text includes the quotes, so it matches only a key or a whole string
  // value; the fixture itself must not contain "note" in that form.
  EXPECT_EQ(again.find("\"note\""), std::string::npos);
  EXPECT_EQ(read_mission_state(array_form(state_value(), 19)), golden_state());
}

// Keys inside a map follow another rule than the members of a record: a repeated record member is
// an error, while a repeated map key keeps the later value. Here step-10 appears twice and ends
// with status s2. The input order is deliberately unsorted, so a container that kept insertion
// order would fail.
TEST(MissionStateRead, MapsAndSetsKeepByteOrderAndTheLaterValue) {
  json::Value s = replaced(
      state_value(), "plan",
      R"({"step-2":{"id":"x","dependencies":[],"status":"pending","expected_output":"e","proof":"p"},
          "step-10":{"id":"step-10","dependencies":[],"status":"s1","expected_output":"e","proof":"p"},
          "step-1":{"id":"step-1","dependencies":[],"status":"s","expected_output":"e","proof":"p"},
          "step-10":{"id":"step-10","dependencies":[],"status":"s2","expected_output":"e","proof":"p"}})");
  // The repeated "run" collapses because tool_grants is read into a set, and the second l1 lease
  // replaces the first. Neither is reported as a duplicate, since only the member names of the
  // policy record itself are checked for that.
  s = replaced(s, "policy",
               R"({"execution_mode":"ask","tool_grants":["run","edit_file","run"],
                   "network_allowed":false,"secret_handles_only":true,
                   "approval_leases":{"l1":"read","l1":"write"}})");
  const MissionState read = read_mission_state(s);
  std::vector<std::string> keys;
  for (const auto& [key, node] : read.plan) keys.push_back(key);
  // The order is by bytes, not by number: "step-1" is a prefix of "step-10" and comes first, and
  // "step-10" precedes "step-2" because '1' is less than '2' at the first differing byte.
  EXPECT_EQ(keys, (std::vector<std::string>{"step-1", "step-10", "step-2"}));
  EXPECT_EQ(read.plan.at("step-10").status, "s2");
  EXPECT_EQ(read.plan.at("step-2").id, "x");  // the key is not compared with the id
  EXPECT_EQ(read.policy.tool_grants, (TextSet{"edit_file", "run"}));
  EXPECT_EQ(read.policy.approval_leases, (TextMap{{"l1", "write"}}));

  // The same order has to survive writing, since the text is what gets stored or compared. The
  // first search ties "step-1" directly to the opening brace of plan, so it also proves that no
  // other key comes before it.
  std::string text;
  serialize_mission_state_compact(read, text);
  EXPECT_NE(text.find(R"("plan":{"step-1":{)"), std::string::npos);
  EXPECT_NE(text.find(R"("step-2":{"id":"x",)"), std::string::npos);
  EXPECT_NE(text.find(R"("tool_grants":["edit_file","run"])"), std::string::npos);

  // Bytes compare unsigned: a key starting with a multi-byte character
  // (0xC3 …) sorts after every ASCII key.
  const MissionState wide = read_mission_state(
      replaced(state_value(), "workspace",
               R"({"root_identity":"r","revision":0,"changed_paths":["\u00e9","z","Z"],
                   "locks":{"\u00e9":"1","z":"2","Z":"3"},"snapshots":[]})"));
  std::string wide_text;
  serialize_mission_state_compact(wide, wide_text);
  EXPECT_NE(wide_text.find("\"changed_paths\":[\"Z\",\"z\",\"\u00e9\"],"
                           "\"locks\":{\"Z\":\"3\",\"z\":\"2\",\"\u00e9\":\"1\"}"),
            std::string::npos);
}

// Reading from a value tree, as in the tables, gives the bare message. Reading from text adds the
// line and column of the value at fault, both counted from 1, and these are the start of the
// value, not the place where parsing stopped.
TEST(MissionStateRead, FromTextTheFailureCarriesItsPosition) {
  auto text_failure = [](std::string_view text) -> std::string {
    try {
      json::read_text(text, read_mission_state);
    } catch (const Error& e) {
      // Only an error carrying a json::ReadError may be turned into text for comparison. Any other
      // Error is thrown on, so that it fails the test as an exception and does not show up as a
      // mere difference in wording.
      if (e.find<json::ReadError>() == nullptr) throw;
      return e.what();
    }
    return "(ok)";
  };
  EXPECT_EQ(text_failure(R"("abc")"),
            R"(invalid type: string "abc", expected struct MissionState at line 1 column 1)");
  // The single element fills schema_version, and index 1 is then missing without a default, hence
  // length 1. The fault belongs to the array as a whole, so the position is its opening bracket.
  EXPECT_EQ(text_failure("[2]"),
            "invalid length 1, expected struct MissionState with 19 elements at line 1 column 1");

  std::string pretty;
  json::Writer w(pretty, json::Style::pretty);
  json::write(w, golden_state());
  const std::string bad = "  \"schema_version\": -1";
  // The new text is one character longer than the old, as "-1" replaces "2", so bad.size() - 1 is
  // exactly the length of the text searched for: 21 characters against 22. If the fixture's
  // schema_version no longer starts with 2, find returns npos and replace throws
  // std::out_of_range.
  pretty.replace(pretty.find("  \"schema_version\": 2"), bad.size() - 1, bad);
  EXPECT_EQ(text_failure(pretty), "invalid value: integer `-1`, expected u32 at line 2 column 21");
}

// ---- The single-object members ----

TEST(MissionIdentityRead, FailureTable) {
  // Optional members may be left out of the object form, but the array form needs a null in their
  // place, since position is all that identifies an element. So ["m",null,3] fails at index 3. A
  // repeated parent_id fails even when the first was null: having been seen is tracked apart from
  // having a value.
  const json::Value r = member(state_value(), "identity");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"optional members left out", without(without(r, "parent_id"), "last_safe_checkpoint"),
           "(ok)"},
          {"missing revision", without(r, "revision"), "missing field `revision`"},
          {"duplicate parent_id after null",
           appended(replaced(r, "parent_id", "null"), "parent_id", R"("p")"),
           "duplicate field `parent_id`"},
          {"revision negative", replaced(r, "revision", "-1"),
           "invalid value: integer `-1`, expected u64"},
          {"revision string", replaced(r, "revision", R"("3")"),
           R"(invalid type: string "3", expected u64)"},
          {"revision as 1.0", replaced(r, "revision", "1.0"),
           "invalid type: floating point `1.0`, expected u64"},
          {"parent_id number", replaced(r, "parent_id", "5"),
           "invalid type: integer `5`, expected a string"},
          {"as string", json::parse(R"("id")"),
           R"(invalid type: string "id", expected struct MissionIdentity)"},
          {"array of 5 with nulls", json::parse(R"(["m",null,3,"t",null])"), "(ok)"},
          {"array of 3", json::parse(R"(["m",null,3])"),
           "invalid length 3, expected struct MissionIdentity with 5 elements"},
          {"array of 6", json::parse(R"(["m",null,3,"t",null,null])"),
           "invalid length 6, expected 5 elements in sequence"},
      },
      json::read<MissionIdentity>);
  // The table proves only that this array is accepted. Comparing with a record built in member
  // order also shows that each element lands in its own place and that both nulls become absent
  // values.
  const MissionIdentity id = json::read<MissionIdentity>(json::parse(R"(["m",null,3,"t",null])"));
  EXPECT_EQ(id, (MissionIdentity{"m", std::nullopt, 3, "t", std::nullopt}));
}

TEST(MissionContractRead, FailureTable) {
  // The row with a second outcome of 1 fixes the order of two checks: the name is tested for
  // repetition before its value is read, so the duplicate is reported and not the wrong type.
  // Names are compared with case, so "Outcome" is an unknown member and outcome still counts as
  // missing. An empty outcome passes, as the reader checks shape and not content.
  const json::Value r = member(state_value(), "contract");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"other member order",
           json::parse(R"({"risk":"r","outcome":"o","scope":[],"exclusions":[],"constraints":[],
                           "definition_of_done":[]})"),
           "(ok)"},
          {"empty outcome", replaced(r, "outcome", R"("")"), "(ok)"},
          {"extra member", appended(r, "note", R"({"a":[[1],[2]]})"), "(ok)"},
          {"outcome only in another case", appended(without(r, "outcome"), "Outcome", R"("o")"),
           "missing field `outcome`"},
          {"missing scope and risk", without(without(r, "risk"), "scope"), "missing field `scope`"},
          {"duplicate outcome", duplicated(r, "outcome"), "duplicate field `outcome`"},
          {"duplicate outcome, second malformed", appended(r, "outcome", "1"),
           "duplicate field `outcome`"},
          {"scope element number", replaced(r, "scope", R"(["a",1])"),
           "invalid type: integer `1`, expected a string"},
          {"scope single string", replaced(r, "scope", R"("a")"),
           R"(invalid type: string "a", expected a sequence)"},
          {"as string", json::parse(R"("c")"),
           R"(invalid type: string "c", expected struct MissionContract)"},
          {"as null", json::parse("null"), "invalid type: null, expected struct MissionContract"},
          {"array of 5", array_form(r, 5),
           "invalid length 5, expected struct MissionContract with 6 elements"},
          {"array of 7", array_form(r, 6, 1), "invalid length 7, expected 6 elements in sequence"},
      },
      json::read<MissionContract>);
}

TEST(ContractRevisionRead, FailureTable) {
  // The second entry of the history is used, so the fixture must hold at least two. The whole
  // chain refers into a temporary and is copied into r before the statement ends.
  const json::Value r = member(state_value(), "contract_history").as_array().at(1);
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"missing reason", without(r, "reason"), "missing field `reason`"},
          {"duplicate revision", duplicated(r, "revision"), "duplicate field `revision`"},
          {"contract as string", replaced(r, "contract", R"("c")"),
           R"(invalid type: string "c", expected struct MissionContract)"},
          {"as boolean", json::parse("true"),
           "invalid type: boolean `true`, expected struct ContractRevision"},
          {"array of 2", array_form(r, 2),
           "invalid length 2, expected struct ContractRevision with 3 elements"},
          {"array of 4", array_form(r, 3, 1), "invalid length 4, expected 3 elements in sequence"},
      },
      json::read<ContractRevision>);
}

TEST(DecisionRecordRead, FailureTable) {
  // As with the contract history, the fixture needs a second decision here, and it must include a
  // checkpoint for the duplicate row to repeat. The decision is an enum matched by its exact
  // lower-case spelling, so "Accepted" is unknown. A number gives "expected string or map",
  // because an enum may also be written as an object with a single member.
  const json::Value r = member(state_value(), "decisions").as_array().at(1);
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"without checkpoint", without(r, "checkpoint"), "(ok)"},
          {"missing decision", without(r, "decision"), "missing field `decision`"},
          {"duplicate checkpoint", duplicated(r, "checkpoint"), "duplicate field `checkpoint`"},
          {"unknown decision", replaced(r, "decision", R"("Accepted")"),
           "unknown variant `Accepted`, expected one of `accepted`, `revise`, `reverted`"},
          {"decision number", replaced(r, "decision", "2"),
           "invalid type: integer `2`, expected string or map"},
          {"as array of 4", array_form(r, 4),
           "invalid length 4, expected struct DecisionRecord with 5 elements"},
          {"as array of 6", array_form(r, 5, 1),
           "invalid length 6, expected 5 elements in sequence"},
          {"as null", json::parse("null"), "invalid type: null, expected struct DecisionRecord"},
      },
      json::read<DecisionRecord>);
}

TEST(MissionPolicyRead, FailureTable) {
  // No value is converted to fit: the string "false" is not a boolean, and a lease to 1 is not
  // text. An empty lease map is valid while a missing one is not, so having no leases must be
  // stated as {}.
  const json::Value r = member(state_value(), "policy");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"empty leases", replaced(r, "approval_leases", "{}"), "(ok)"},
          {"missing approval_leases", without(r, "approval_leases"),
           "missing field `approval_leases`"},
          {"duplicate tool_grants, second malformed", appended(r, "tool_grants", "7"),
           "duplicate field `tool_grants`"},
          {"network_allowed as string", replaced(r, "network_allowed", R"("false")"),
           R"(invalid type: string "false", expected a boolean)"},
          {"lease to a number", replaced(r, "approval_leases", R"({"l1":1})"),
           "invalid type: integer `1`, expected a string"},
          {"tool_grants object", replaced(r, "tool_grants", "{}"),
           "invalid type: map, expected a sequence"},
          {"approval_leases array", replaced(r, "approval_leases", "[]"),
           "invalid type: sequence, expected a map"},
          {"as string", json::parse(R"("p")"),
           R"(invalid type: string "p", expected struct MissionPolicy)"},
          {"array of 4", array_form(r, 4),
           "invalid length 4, expected struct MissionPolicy with 5 elements"},
          {"array of 6", array_form(r, 5, 1), "invalid length 6, expected 5 elements in sequence"},
      },
      json::read<MissionPolicy>);
}

TEST(MissionBudgetRead, FailureTable) {
  const json::Value r = member(state_value(), "budget");
  // Built by removing the seven limits one at a time, this copy keeps only the counters. It serves
  // twice: as a row in the table and for the checks on values after it.
  json::Value no_limits = r;
  for (const char* limit : {"token_limit", "request_limit", "time_limit_ms", "dollar_micros_limit",
                            "tool_limit", "child_limit", "retry_limit"}) {
    no_limits = without(no_limits, limit);
  }
  // Limits and counters treat null differently: a null limit is accepted as absent, a null
  // tools_used is an error. The seven limits come first in the array form, so an array of 7 holds
  // just those and fails at index 7, the first counter.
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"limits left out", no_limits, "(ok)"},
          {"missing tokens_used", without(r, "tokens_used"), "missing field `tokens_used`"},
          {"duplicate token_limit after null",
           appended(replaced(r, "token_limit", "null"), "token_limit", "1"),
           "duplicate field `token_limit`"},
          {"limit negative", replaced(r, "tool_limit", "-5"),
           "invalid value: integer `-5`, expected u64"},
          {"counter null", replaced(r, "tools_used", "null"), "invalid type: null, expected u64"},
          {"as string", json::parse(R"("b")"),
           R"(invalid type: string "b", expected struct MissionBudget)"},
          {"array of 7 limits only", array_form(r, 7),
           "invalid length 7, expected struct MissionBudget with 14 elements"},
          {"array of 13", array_form(r, 13),
           "invalid length 13, expected struct MissionBudget with 14 elements"},
          {"array of 15", array_form(r, 14, 1),
           "invalid length 15, expected 14 elements in sequence"},
          {"array element a string",
           json::parse(R"(["1",null,null,null,null,null,null,0,0,0,0,0,0,0])"),
           R"(invalid type: string "1", expected u64)"},
      },
      json::read<MissionBudget>);
  const MissionBudget b = json::read<MissionBudget>(no_limits);
  // The test is for presence, not for size: a limit of 0 would count as set and fail here. A
  // missing limit must therefore not be read as zero.
  EXPECT_FALSE(b.token_limit || b.request_limit || b.time_limit_ms || b.dollar_micros_limit ||
               b.tool_limit || b.child_limit || b.retry_limit);
  // The fixture holds the largest u64 here. Its exact return shows that integers do not pass
  // through a double on the way, which would round this one to 2^64.
  EXPECT_EQ(b.retries_used, 18446744073709551615ULL);
  // A default budget is written with all fourteen members, absent limits as null and counters as
  // 0. Leaving members out is thus something the reader accepts but the writer does not do, and
  // the order shown is the one the array form relies on.
  EXPECT_EQ(compact_of(json::write<MissionBudget>, MissionBudget{}),
            R"({"token_limit":null,"request_limit":null,"time_limit_ms":null,)"
            R"("dollar_micros_limit":null,"tool_limit":null,"child_limit":null,"retry_limit":null,)"
            R"("tokens_used":0,"requests_used":0,"time_used_ms":0,"dollar_micros_used":0,)"
            R"("tools_used":0,"children_used":0,"retries_used":0})");
}

TEST(MissionFocusRead, FailureTable) {
  // Only phase is required in the object form. In the array form all five places are, so
  // ["plan",null] fails at index 2 although that member is optional. The phase may be a string or
  // an object such as {"verify":null}, but not a numeric index.
  const json::Value r = member(state_value(), "focus");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"only phase", json::parse(R"({"phase":"plan"})"), "(ok)"},
          {"phase as single-member object", json::parse(R"({"phase":{"verify":null}})"), "(ok)"},
          {"missing phase", without(r, "phase"), "missing field `phase`"},
          {"duplicate next_action", duplicated(r, "next_action"), "duplicate field `next_action`"},
          {"phase null", replaced(r, "phase", "null"),
           "invalid type: null, expected string or map"},
          {"phase index", replaced(r, "phase", "4"),
           "invalid type: integer `4`, expected string or map"},
          {"stop_reason number", replaced(r, "stop_reason", "1"),
           "invalid type: integer `1`, expected a string"},
          {"as number", json::parse("1"),
           "invalid type: integer `1`, expected struct MissionFocus"},
          {"array of 2", json::parse(R"(["plan",null])"),
           "invalid length 2, expected struct MissionFocus with 5 elements"},
          {"array of 5", json::parse(R"(["plan",null,null,null,null])"), "(ok)"},
          {"array of 6", json::parse(R"(["plan",null,null,null,null,null])"),
           "invalid length 6, expected 5 elements in sequence"},
      },
      json::read<MissionFocus>);
}

TEST(WorkspaceStateRead, FailureTable) {
  const json::Value r = member(state_value(), "workspace");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"without base_revision", without(r, "base_revision"), "(ok)"},
          {"missing locks", without(r, "locks"), "missing field `locks`"},
          {"missing root_identity and revision", without(without(r, "revision"), "root_identity"),
           "missing field `root_identity`"},
          {"duplicate snapshots", duplicated(r, "snapshots"), "duplicate field `snapshots`"},
          {"changed_paths element number", replaced(r, "changed_paths", "[1]"),
           "invalid type: integer `1`, expected a string"},
          {"locks as array", replaced(r, "locks", R"(["a"])"),
           "invalid type: sequence, expected a map"},
          {"as string", json::parse(R"("w")"),
           R"(invalid type: string "w", expected struct WorkspaceState)"},
          {"array of 5", array_form(r, 5),
           "invalid length 5, expected struct WorkspaceState with 6 elements"},
          {"array of 7", array_form(r, 6, 1), "invalid length 7, expected 6 elements in sequence"},
      },
      json::read<WorkspaceState>);
  // Both inputs are out of order, and c2 appears twice. The list of snapshots must keep order and
  // repetition, while changed_paths is a set and comes back sorted, so swapping either container
  // type would show here.
  const WorkspaceState w = json::read<WorkspaceState>(replaced(
      replaced(r, "snapshots", R"(["c2","c1","c2"])"), "changed_paths", R"(["b/x","a/y"])"));
  EXPECT_EQ(w.snapshots, (TextList{"c2", "c1", "c2"}));
  EXPECT_EQ(w.changed_paths, (TextSet{"a/y", "b/x"}));
}

TEST(VerificationStateRead, FailureTable) {
  // Faults in a proof inside required_checks surface with the text of the proof's own reader. An
  // empty map of checks is accepted; verdict spellings need the underscore, so "partially
  // verified" is unknown.
  const json::Value r = member(state_value(), "verification");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"no proofs", replaced(r, "required_checks", "{}"), "(ok)"},
          {"missing final_verdict", without(r, "final_verdict"), "missing field `final_verdict`"},
          {"duplicate baseline", duplicated(r, "baseline"), "duplicate field `baseline`"},
          {"required_checks array", replaced(r, "required_checks", "[]"),
           "invalid type: sequence, expected a map"},
          {"proof without status", replaced(r, "required_checks", R"({"c1":{"id":"c1"}})"),
           "missing field `status`"},
          {"unknown verdict", replaced(r, "final_verdict", R"("partially verified")"),
           "unknown variant `partially verified`, expected one of `unverified`, "
           "`partially_verified`, `verified`, `rejected`"},
          {"as string", json::parse(R"("v")"),
           R"(invalid type: string "v", expected struct VerificationState)"},
          {"array of 2", array_form(r, 2),
           "invalid length 2, expected struct VerificationState with 3 elements"},
          {"array of 4", array_form(r, 3, 1), "invalid length 4, expected 3 elements in sequence"},
      },
      json::read<VerificationState>);
  // The later c1 replaces the earlier record as a whole. Its id "other" differs from the key on
  // purpose: the reader does not compare the two, so code that needs them equal has to check this
  // itself.
  const VerificationState v = json::read<VerificationState>(
      replaced(r, "required_checks",
               R"({"c1":{"id":"c1","status":"failed"},"c1":{"id":"other","status":"passed"}})"));
  // ASSERT stops the test when the count is wrong, before the lookup of c1 on the next line, which
  // would throw on an empty map.
  ASSERT_EQ(v.required_checks.size(), 1u);
  EXPECT_EQ(v.required_checks.at("c1").id, "other");
}

TEST(MissionConversationStateRead, FailureTable) {
  // The messages say ConversationState although the C++ type is MissionConversationState; the name
  // in the text is fixed apart from the type's, so renaming the type must not change it. A counter
  // of 1e2 is refused even though it equals 100, since its notation makes it a floating point
  // number.
  const json::Value r = member(state_value(), "conversation");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"three integers only", without(r, "provider_cursor"), "(ok)"},
          {"missing compaction_generation", without(r, "compaction_generation"),
           "missing field `compaction_generation`"},
          {"duplicate provider_cursor", duplicated(r, "provider_cursor"),
           "duplicate field `provider_cursor`"},
          {"counter float", replaced(r, "recent_message_end", "1e2"),
           "invalid type: floating point `100.0`, expected u64"},
          {"as string", json::parse(R"("c")"),
           R"(invalid type: string "c", expected struct ConversationState)"},
          {"array of 3", array_form(r, 3),
           "invalid length 3, expected struct ConversationState with 4 elements"},
          {"array of 5", array_form(r, 4, 1), "invalid length 5, expected 4 elements in sequence"},
      },
      json::read<MissionConversationState>);
  EXPECT_EQ(
      compact_of(json::write<MissionConversationState>, MissionConversationState{}),
      R"({"provider_cursor":null,"recent_message_start":0,"recent_message_end":0,"compaction_generation":0})");
}

// ---- Records held in lists and maps ----

TEST(PlanNodeRead, FailureTable) {
  // The plan is a map, so the node is found by its key and not by a position. The fixture's step-1
  // must keep its key and the members that the rows remove or repeat.
  const json::Value r = member(member(state_value(), "plan"), "step-1");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"without owner and rollback", without(without(r, "owner"), "rollback"), "(ok)"},
          {"missing proof", without(r, "proof"), "missing field `proof`"},
          {"missing dependencies and proof", without(without(r, "proof"), "dependencies"),
           "missing field `dependencies`"},
          {"duplicate status", duplicated(r, "status"), "duplicate field `status`"},
          {"dependencies string", replaced(r, "dependencies", R"("step-0")"),
           R"(invalid type: string "step-0", expected a sequence)"},
          {"as array of 6", array_form(r, 6),
           "invalid length 6, expected struct PlanNode with 7 elements"},
          {"as array of 8", array_form(r, 7, 1),
           "invalid length 8, expected 7 elements in sequence"},
          {"as string", json::parse(R"("n")"),
           R"(invalid type: string "n", expected struct PlanNode)"},
      },
      json::read<PlanNode>);
  json::Value a = array_form(r, 7);
  // Index 3 is owner, as the written order further down confirms: id, dependencies, status, owner.
  a.as_array()[3] = json::Value::make_null();
  EXPECT_EQ(json::read<PlanNode>(a).owner, std::nullopt);
  const PlanNode bare = json::read<PlanNode>(without(without(r, "owner"), "rollback"));
  // Reading without owner and rollback and writing again puts both back as null in their fixed
  // places. The text thus changes on a round trip while the record stays equal.
  EXPECT_EQ(
      compact_of(json::write<PlanNode>, bare),
      R"({"id":"step-1","dependencies":[],"status":"pending","owner":null,)"
      R"("expected_output":"read the lexer",)"
      R"("proof":"vurori verification bound to the resulting workspace revision","rollback":null})");
}

TEST(KnowledgeRecordRead, FailureTable) {
  // The row on provenance separates two kinds of text: kind must be one of the listed spellings,
  // whereas provenance is free text and may hold a word such as "observed" without being taken for
  // an enum.
  const json::Value r = member(member(state_value(), "knowledge"), "k-a");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"provenance holding an enum spelling", replaced(r, "provenance", R"("observed")"),
           "(ok)"},
          {"missing content", without(r, "content"), "missing field `content`"},
          {"duplicate kind", duplicated(r, "kind"), "duplicate field `kind`"},
          {"unknown kind", replaced(r, "kind", R"("guessed")"),
           "unknown variant `guessed`, expected one of `observed`, `inferred`, `user_supplied`, "
           "`accepted_project_memory`"},
          {"fresh_at_revision 2.5", replaced(r, "fresh_at_revision", "2.5"),
           "invalid type: floating point `2.5`, expected u64"},
          {"as array of 4", array_form(r, 4),
           "invalid length 4, expected struct KnowledgeRecord with 5 elements"},
          {"as array of 6", array_form(r, 5, 1),
           "invalid length 6, expected 5 elements in sequence"},
          {"as null", json::parse("null"), "invalid type: null, expected struct KnowledgeRecord"},
      },
      json::read<KnowledgeRecord>);
}

TEST(EvidenceRecordRead, FailureTable) {
  // A revision given as the string "4" is refused, so quoted numbers are not accepted for integers
  // here either.
  const json::Value r = member(member(state_value(), "evidence"), "e1");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"missing summary", without(r, "summary"), "missing field `summary`"},
          {"duplicate source", duplicated(r, "source"), "duplicate field `source`"},
          {"workspace_revision string", replaced(r, "workspace_revision", R"("4")"),
           R"(invalid type: string "4", expected u64)"},
          {"as array of 4", array_form(r, 4),
           "invalid length 4, expected struct EvidenceRecord with 5 elements"},
          {"as array of 6", array_form(r, 5, 1),
           "invalid length 6, expected 5 elements in sequence"},
          {"as string", json::parse(R"("e")"),
           R"(invalid type: string "e", expected struct EvidenceRecord)"},
      },
      json::read<EvidenceRecord>);
}

TEST(ActionIntentRead, FailureTable) {
  // A call_id of blanks passes, so code using an intent cannot rely on reading to have ruled it
  // out. With several members gone, the first in member order is named: call_id for {}, and
  // input_hash when the revision is missing too.
  const json::Value r = member(member(state_value(), "pending_actions"), "call-7");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"blank call_id is the store's business", replaced(r, "call_id", R"("   ")"), "(ok)"},
          {"missing all", json::parse("{}"), "missing field `call_id`"},
          {"missing input_hash and revision",
           without(without(r, "at_workspace_revision"), "input_hash"),
           "missing field `input_hash`"},
          {"duplicate tool", duplicated(r, "tool"), "duplicate field `tool`"},
          {"revision negative", replaced(r, "at_workspace_revision", "-1"),
           "invalid value: integer `-1`, expected u64"},
          {"revision 1.0", replaced(r, "at_workspace_revision", "1.0"),
           "invalid type: floating point `1.0`, expected u64"},
          {"as array of 3", array_form(r, 3),
           "invalid length 3, expected struct ActionIntent with 4 elements"},
          {"as array of 5", array_form(r, 4, 1),
           "invalid length 5, expected 4 elements in sequence"},
          {"as string", json::parse(R"("i")"),
           R"(invalid type: string "i", expected struct ActionIntent)"},
      },
      json::read<ActionIntent>);
}

TEST(FailureRecordRead, FailureTable) {
  // The attempt is text here, not a counter, so the number 2 is refused. The first entry of the
  // failures list is used, which means the fixture must have at least one.
  const json::Value r = member(state_value(), "failures").as_array().at(0);
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"without recovery", without(r, "recovery"), "(ok)"},
          {"missing family and attempt", without(without(r, "attempt"), "family"),
           "missing field `family`"},
          {"duplicate recovery", duplicated(r, "recovery"), "duplicate field `recovery`"},
          {"attempt a number", replaced(r, "attempt", "2"),
           "invalid type: integer `2`, expected a string"},
          {"retryable a string", replaced(r, "retryable", R"("true")"),
           R"(invalid type: string "true", expected a boolean)"},
          {"as array of 3", array_form(r, 3),
           "invalid length 3, expected struct FailureRecord with 4 elements"},
          {"as array of 5", array_form(r, 4, 1),
           "invalid length 5, expected 4 elements in sequence"},
          {"as null", json::parse("null"), "invalid type: null, expected struct FailureRecord"},
      },
      json::read<FailureRecord>);
}

TEST(ChildRecordRead, FailureTable) {
  // A child's contract is plain text, unlike the contract of the mission itself, so an object in
  // its place fails with "expected a string". The complete row also covers an empty status, which
  // is accepted.
  const json::Value r = member(member(state_value(), "children"), "child-1");
  expect_failures(
      {
          {"complete, empty status", r, "(ok)"},
          {"missing all", json::parse("{}"), "missing field `id`"},
          {"missing handoff_evidence", without(r, "handoff_evidence"),
           "missing field `handoff_evidence`"},
          {"duplicate owner_paths", duplicated(r, "owner_paths"), "duplicate field `owner_paths`"},
          {"contract an object", replaced(r, "contract", R"({"outcome":"x"})"),
           "invalid type: map, expected a string"},
          {"as array of 4", array_form(r, 4),
           "invalid length 4, expected struct ChildRecord with 5 elements"},
          {"as array of 6", array_form(r, 5, 1),
           "invalid length 6, expected 5 elements in sequence"},
          {"as string", json::parse(R"("c")"),
           R"(invalid type: string "c", expected struct ChildRecord)"},
      },
      json::read<ChildRecord>);
}

TEST(ProofRecordRead, FailureTable) {
  // Three nested lookups each return a reference into the same temporary tree, and only the final
  // copy into r outlives the statement. Status spellings are matched without trimming: " passed"
  // with a leading space is unknown, and the message repeats the space.
  const json::Value r =
      member(member(member(state_value(), "verification"), "required_checks"), "vurori");
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"only id and status", json::parse(R"({"id":"p","status":"failed"})"), "(ok)"},
          {"missing status", without(r, "status"), "missing field `status`"},
          {"duplicate bound_revision after null",
           appended(replaced(r, "bound_revision", "null"), "bound_revision", "1"),
           "duplicate field `bound_revision`"},
          {"unknown status", replaced(r, "status", R"(" passed")"),
           "unknown variant ` passed`, expected one of `required`, `passed`, `failed`, "
           "`invalidated`, `unavailable`"},
          {"bound_revision string", replaced(r, "bound_revision", R"("5")"),
           R"(invalid type: string "5", expected u64)"},
          {"array of id and status", json::parse(R"(["p","passed"])"),
           "invalid length 2, expected struct ProofRecord with 4 elements"},
          {"array with null optionals", json::parse(R"(["p","passed",null,null])"), "(ok)"},
          {"array of 5", json::parse(R"(["p","passed",null,null,null])"),
           "invalid length 5, expected 4 elements in sequence"},
          {"as string", json::parse(R"("p")"),
           R"(invalid type: string "p", expected struct ProofRecord)"},
      },
      json::read<ProofRecord>);
  const ProofRecord p = json::read<ProofRecord>(json::parse(R"({"id":"p","status":"failed"})"));
  // The two members left out in the input come back as explicit nulls, so the written form has all
  // four and, unlike the shorter input, can be turned into a valid array.
  EXPECT_EQ(compact_of(json::write<ProofRecord>, p),
            R"({"id":"p","status":"failed","bound_revision":null,"evidence_id":null})");
}

}  // namespace
}  // namespace vireton::records
