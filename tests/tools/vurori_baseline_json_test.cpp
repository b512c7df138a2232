// The baseline a conversation checkpoint keeps: written and read back as it
// was, and read strictly.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/failure.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/tools/vurori/baseline_json.h"

namespace vireton::tools {
namespace {

using vireton::testing::failure;

// A baseline of every kind of tier: a plain one, one with diagnostics, a
// test tier with every outcome, a collection error and a crash, and each
// way a tier ends.
SavedBaseline every_kind_of_baseline() {
  SavedBaseline saved;
  VuroriBaseline& b = saved.baseline;
  // Status 0 is stored as passed and another status as failed, so tier 8, exited with no status,
  // has to come back as a failure of unknown status and not as a pass. Tier 255 is the largest key
  // a std::uint8_t holds, and -11 shows that a negative status survives.
  b.tier_endings = {{1, {RunEnd::exited, 0, ""}},
                    {2, {RunEnd::exited, 101, ""}},
                    {3, {RunEnd::exited, -11, ""}},
                    {6, {RunEnd::no_verdict, std::nullopt, "2 tests defined, 0 ran"}},
                    {7, {RunEnd::timed_out, std::nullopt, ""}},
                    {8, {RunEnd::exited, std::nullopt, ""}},
                    {255, {RunEnd::exited, 0, ""}}};
  // Counts are keyed by file and message together. The second key has an empty file, which has to
  // read back as an empty string and not as a missing member.
  b.tier_diagnostics[2] = {{{"src/lib.rs", "error[E0308]: mismatched types"}, 2},
                           {{"", "warning: unused manifest key"}, 1}};
  // A tier recorded with no diagnostics differs from a tier with no entry, and the equality check
  // in the round trip would notice if the writer skipped the empty one.
  b.tier_diagnostics[4] = {};
  b.tier_unread_lines[4] = {"Found #.", "# example.com/geo"};
  b.tier_not_started[5] = "No module named pytest";
  TestOutcomes& t = b.tier_tests[3];
  // The last id holds a literal backslash followed by xff, four plain characters. Test ids are not
  // unescaped on reading, so it must not turn into the byte 0xFF the way a census path would.
  t.tests = {{"tests/test_geometry.py::test_area", TestOutcome::failed},
             {"tests/test_geometry.py::test_perimeter", TestOutcome::passed},
             {"tests/test_geometry.py::test_e[\xC3\xA9-1]", TestOutcome::error},
             {"tests/test_geometry.py::test_skip", TestOutcome::skipped},
             {"tests/test_geometry.py::test_x", TestOutcome::xfailed},
             {"tests/test_geometry.py::test_xp", TestOutcome::xpassed},
             {"tests/test_odd.py::test_\\xff", TestOutcome::passed}};
  t.collection_errors = {"tests/test_broken.py"};
  t.crashed = {"geo", "crate a (lib)"};
  // Agrees with the ending given to tier 3 above.
  t.exit_status = -11;
  // Unlike the texts of the baseline, census paths may hold bytes that are not UTF-8, because the
  // writer escapes them. The set mixes a backslash, two invalid bytes, valid non-ASCII letters and
  // an absolute path, so that escaping too much or too little breaks the round trip.
  saved.census = TestCensus{{"tests/test_geometry.py", 6},
                            {"tests/back\\slash.py", 1},
                            {"tests/bad\xFF\xFEname.py", 2},
                            {"tests/\xC3\xA9t\xC3\xA9.py", 3},
                            {"/elsewhere/test_far.py", 1}};
  return saved;
}

// Goes through the real text and not just the JSON tree, so that string escaping is covered too.
// The Writer puts its output into the string it was given.
std::string stored_text(const SavedBaseline& saved) {
  std::string text;
  json::Writer(text).generic(saved_baseline_to_json(saved));
  return text;
}

SavedBaseline read_back(std::string_view text) { return read_saved_baseline(json::parse(text)); }

TEST(SavedBaselineJson, ReadsBackWhatItWrote) {
  // A census that was never taken and one that found no tests are different states: the first is
  // an empty optional, the second an optional holding an empty map. Both are tried so that neither
  // collapses into the other.
  SavedBaseline no_census = every_kind_of_baseline();
  no_census.census.reset();
  SavedBaseline empty_census;
  empty_census.census = TestCensus{};
  const struct {
    const char* name;
    SavedBaseline saved;
  } cases[] = {
      {"every kind of tier and census path", every_kind_of_baseline()},
      {"no census", no_census},
      {"an empty census", empty_census},
      {"nothing recorded", SavedBaseline{}},
  };
  for (const auto& c : cases) {
    const std::string text = stored_text(c.saved);
    EXPECT_EQ(read_back(text), c.saved) << c.name << ": " << text;
  }
}

// The shape a checkpoint holds, member names sorted; a census path's
// backslash doubled and its bytes that are not UTF-8 escaped, so the file
// stays JSON and the name reads back.
TEST(SavedBaselineJson, WritesTheStoredShape) {
  SavedBaseline saved;
  // Tier 4 gets no ending because it never started; it appears under tier_not_started alone.
  saved.baseline.tier_endings = {{1, {RunEnd::exited, 0, ""}},
                                 {2, {RunEnd::no_verdict, std::nullopt, "exit 4"}},
                                 {3, {RunEnd::exited, 1, ""}},
                                 {5, {RunEnd::timed_out, std::nullopt, ""}}};
  saved.baseline.tier_diagnostics[2] = {{{"src/a.rs", "unused"}, 1}};
  saved.baseline.tier_unread_lines[2] = {"Found #."};
  saved.baseline.tier_not_started[4] = "No module named pytest";
  // The values are positional: tests, collection errors, crashed, exit status, unfinished,
  // stopped. Reordering the members of TestOutcomes would shift them, and the expected text below
  // would then show them under other names.
  saved.baseline.tier_tests[3] = TestOutcomes{
      {{"t.py::test_a", TestOutcome::failed}}, {"t_b.py"}, {"geo"}, 1, {"geo.TestB"}, "stop"};
  // The path has one backslash and one byte 0xFF. Path escaping gives a\\b\xff.py, and JSON then
  // doubles each of those backslashes, which yields the four and the two seen in the expected
  // text.
  saved.census = TestCensus{{"t.py", 1}, {"a\\b\xFF.py", 2}};
  // tier_passed repeats part of tier_endings and lists just tiers 1 and 3, the ones that exited
  // with a status; no verdict and a timeout are neither true nor false. A passed ending stores a
  // null exit status, since the word already implies 0.
  EXPECT_EQ(stored_text(saved),
            R"({"census":{"a\\\\b\\xff.py":2,"t.py":1},)"
            R"("tier_diagnostics":{"2":[{"count":1,"file":"src/a.rs","message":"unused"}]},)"
            R"("tier_endings":{"1":{"end":"passed","exit_status":null,"why":""},)"
            R"("2":{"end":"unverifiable","exit_status":null,"why":"exit 4"},)"
            R"("3":{"end":"failed","exit_status":1,"why":""},)"
            R"("5":{"end":"timed_out","exit_status":null,"why":""}},)"
            R"("tier_not_started":{"4":"No module named pytest"},)"
            R"("tier_passed":{"1":true,"3":false},)"
            R"("tier_tests":{"3":{"collection_errors":["t_b.py"],"crashed":["geo"],)"
            R"("exit_status":1,"stopped":"stop","tests":{"t.py::test_a":"failed"},)"
            R"("unfinished":["geo.TestB"]}},)"
            R"("tier_unread_lines":{"2":["Found #."]}})");
}

// A baseline an older build wrote keeps only whether each tier passed: it
// reads as passed and failed endings, a test tier's with its run's exit
// status, any other's with none, which matches any failure.
TEST(SavedBaselineJson, ReadsTheEndingsOfAnOlderBuildsBaseline) {
  // There is no tier_endings here, so the endings are derived. Tier 1 failed and has no test
  // outcomes, which leaves its status unknown; tier 3 failed and takes 1 from its outcomes; tier 4
  // passed, which means 0.
  const SavedBaseline older = read_back(
      R"({"census":null,"tier_diagnostics":{"1":[]},)"
      R"("tier_not_started":{"2":"No module named mypy"},)"
      R"("tier_passed":{"1":false,"3":false,"4":true},)"
      R"("tier_tests":{"3":{"collection_errors":[],"crashed":[],"exit_status":1,"tests":{}}}})");
  EXPECT_EQ(older.baseline.tier_endings,
            (std::map<std::uint8_t, TierEnding>{{1, {RunEnd::exited, std::nullopt, ""}},
                                                {3, {RunEnd::exited, 1, ""}},
                                                {4, {RunEnd::exited, 0, ""}}}));
  // A member missing from the older form reads as empty and is not an error.
  EXPECT_TRUE(older.baseline.tier_unread_lines.empty());
  EXPECT_EQ(older.baseline.tier_not_started.at(2), "No module named mypy");
}

TEST(SavedBaselineJson, RefusesWhatItNeverWrites) {
  // A valid set of outcomes. It is read once before the cases as a control, so that the refusals
  // below are down to what each case changes and not to this common shape.
  const std::string outcomes =
      R"({"collection_errors":[],"crashed":[],"exit_status":1,"tests":{"a":"failed"}})";
  // Supplies the three required members and leaves the object open, so the argument has to begin
  // with a comma. An argument of ,"census":[] therefore gives a complete object with one more
  // member.
  const auto with = [](std::string members) {
    return R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{})" + members + "}";
  };
  // The whole message is compared, so rewording an error means updating its case. Several inputs
  // sit just past a limit: 256 follows the largest tier, and 2147483648 is one more than a signed
  // 32-bit integer holds. Others guard against two spellings of one key: "03" is refused instead
  // of being read as 3, and a\x41.py decodes to aA.py, so the duplicate is found on the decoded
  // path, not on the stored text.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"an array", "[]", "invalid type: sequence, expected struct SavedBaseline"},
      {"a missing member", R"({"tier_passed":{},"tier_tests":{}})",
       "missing field `tier_diagnostics`"},
      {"a repeated member", with(R"(,"tier_passed":{})"), "duplicate field `tier_passed`"},
      {"a tier that is not a number", R"({"tier_diagnostics":{},"tier_passed":{"x":true},)"
                                      R"("tier_tests":{}})",
       "invalid value: string \"x\", expected a tier number from 0 to 255"},
      {"a tier too large", R"({"tier_diagnostics":{},"tier_passed":{"256":true},)"
                           R"("tier_tests":{}})",
       "invalid value: string \"256\", expected a tier number from 0 to 255"},
      {"a tier spelled another way", R"({"tier_diagnostics":{},"tier_passed":{"03":true},)"
                                     R"("tier_tests":{}})",
       "invalid value: string \"03\", expected a tier number from 0 to 255"},
      {"a tier twice", R"({"tier_diagnostics":{},"tier_passed":{"3":true,"3":false},)"
                       R"("tier_tests":{}})",
       "duplicate field `3`"},
      {"a passed that is no boolean", R"({"tier_diagnostics":{},"tier_passed":{"3":1},)"
                                      R"("tier_tests":{}})",
       "invalid type: integer `1`, expected a boolean"},
      {"diagnostics as a map", R"({"tier_diagnostics":{"2":{}},"tier_passed":{},"tier_tests":{}})",
       "invalid type: map, expected a sequence"},
      {"a diagnostic without a count",
       R"({"tier_diagnostics":{"2":[{"file":"a","message":"m"}]},"tier_passed":{},)"
       R"("tier_tests":{}})",
       "missing field `count`"},
      {"a diagnostic twice",
       R"({"tier_diagnostics":{"2":[{"count":1,"file":"a","message":"m"},)"
       R"({"count":2,"file":"a","message":"m"}]},"tier_passed":{},"tier_tests":{}})",
       "duplicate diagnostic `a`: `m`"},
      {"a negative count",
       R"({"tier_diagnostics":{"2":[{"count":-1,"file":"a","message":"m"}]},"tier_passed":{},)"
       R"("tier_tests":{}})",
       "invalid value: integer `-1`, expected u64"},
      {"a census of another type", with(R"(,"census":[])"),
       "invalid type: sequence, expected a map"},
      {"a census path twice", with(R"(,"census":{"a.py":1,"a.py":2})"), "duplicate field `a.py`"},
      {"a census path spelled twice", with(R"(,"census":{"aA.py":1,"a\\x41.py":2})"),
       "duplicate field `a\\x41.py`"},
      {"a census path with an unknown escape", with(R"(,"census":{"a\\n.py":1})"),
       "invalid value: string \"a\\\\n.py\", expected a path with no escapes but \\\\ and \\xNN"},
      {"a census path with half an escape", with(R"(,"census":{"a\\x4":1})"),
       "invalid value: string \"a\\\\x4\", expected a path with no escapes but \\\\ and \\xNN"},
      {"a census count of another type", with(R"(,"census":{"a.py":"1"})"),
       "invalid type: string \"1\", expected u64"},
      {"outcomes of another type",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":[]}})",
       "invalid type: sequence, expected struct TestOutcomes"},
      {"outcomes without crashes",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":)"
       R"({"collection_errors":[],"exit_status":1,"tests":{}}}})",
       "missing field `crashed`"},
      {"an outcome pytest never gives",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":)"
       R"({"collection_errors":[],"crashed":[],"exit_status":1,"tests":{"a":"broken"}}}})",
       "unknown variant `broken`, expected one of `passed`, `failed`, `error`, `skipped`, "
       "`xfailed`, `xpassed`"},
      {"an outcome that is not a word",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":)"
       R"({"collection_errors":[],"crashed":[],"exit_status":1,"tests":{"a":{"passed":null}}}}})",
       "invalid type: map, expected a string"},
      {"a test twice",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":)"
       R"({"collection_errors":[],"crashed":[],"exit_status":1,)"
       R"("tests":{"a":"passed","a":"failed"}}}})",
       "duplicate field `a`"},
      {"an exit status beyond 32 bits",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":)"
       R"({"collection_errors":[],"crashed":[],"exit_status":2147483648,"tests":{}}}})",
       "invalid value: integer `2147483648`, expected i32"},
      {"a fractional exit status",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":)"
       R"({"collection_errors":[],"crashed":[],"exit_status":1.5,"tests":{}}}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"crashes as a text",
       R"({"tier_diagnostics":{},"tier_passed":{},"tier_tests":{"3":)"
       R"({"collection_errors":[],"crashed":"geo","exit_status":1,"tests":{}}}})",
       "invalid type: string \"geo\", expected a sequence"},
      {"an ending it never writes", with(R"(,"tier_endings":{"3":{"end":"crashed"}})"),
       "unknown variant `crashed`, expected one of `passed`, `failed`, `unverifiable`, "
       "`timed_out`"},
      {"an ending without its word", with(R"(,"tier_endings":{"3":{"exit_status":1}})"),
       "missing field `end`"},
      {"an exit status of a run that passed",
       with(R"(,"tier_endings":{"3":{"end":"passed","exit_status":0}})"),
       "an exit status belongs to a failed run only"},
      {"a reason of a run that failed",
       with(R"(,"tier_endings":{"3":{"end":"failed","exit_status":1,"why":"x"}})"),
       "a reason belongs to an unverifiable run only"},
      {"an ending twice",
       with(R"(,"tier_endings":{"3":{"end":"passed"},"3":{"end":"passed"}})"),
       "duplicate field `3`"},
      {"unread lines as a text", with(R"(,"tier_unread_lines":{"1":"Found #."})"),
       "invalid type: string \"Found #.\", expected a sequence"},
  };
  // An empty string from failure means that nothing was thrown. This is an ASSERT because the
  // cases below prove little if the valid shape is itself refused.
  ASSERT_EQ(failure([&] { read_test_outcomes(json::parse(outcomes)); }), "");
  for (const auto& c : cases) EXPECT_EQ(failure([&] { read_back(c.text); }), c.error) << c.name;

  // A member a later version adds is passed over; a census of null is none.
  const SavedBaseline later = read_back(with(R"(,"census":null,"tier_failures":{"3":[]})"));
  // Equality with a default value shows that the unknown member left no trace and that the null
  // census became an empty optional, not an empty map.
  EXPECT_EQ(later, SavedBaseline{});
}

// A text that is not UTF-8 would be written changed, and a test id changed
// is a test gone: the writer refuses it instead.
TEST(SavedBaselineJson, RefusesToWriteATextThatIsNotUtf8) {
  // The byte 0xFF cannot occur anywhere in UTF-8, so this text is invalid whatever surrounds it.
  const std::string bad = "tests/t.py::test_\xFF";
  // Each case plants the bad text in a single place, so a place whose check is lost fails under
  // its own name. Census paths are absent because they are escaped instead of refused. A new text
  // member of the baseline needs a case here.
  const struct {
    const char* name;
    std::function<void(VuroriBaseline&)> put;
  } cases[] = {
      {"a test id", [&](VuroriBaseline& b) { b.tier_tests[3].tests[bad] = TestOutcome::passed; }},
      {"a collection error", [&](VuroriBaseline& b) { b.tier_tests[3].collection_errors = {bad}; }},
      {"a crashed run", [&](VuroriBaseline& b) { b.tier_tests[3].crashed = {bad}; }},
      {"a diagnostic's file",
       [&](VuroriBaseline& b) {
         // The message is valid, which leaves the file half of the key as the sole cause of the
         // refusal.
         b.tier_diagnostics[2][{bad, "m"}] = 1;
       }},
      {"a diagnostic's message",
       [&](VuroriBaseline& b) {
         b.tier_diagnostics[2][{"f", bad}] = 1;
       }},
      {"an unread line", [&](VuroriBaseline& b) { b.tier_unread_lines[2] = {bad}; }},
      {"why a tier gave no verdict",
       [&](VuroriBaseline& b) {
         // The ending has to be no_verdict, since a reason belongs to that kind alone; with
         // another kind the refusal might not be about the encoding.
         b.tier_endings[3] = {RunEnd::no_verdict, std::nullopt, bad};
       }},
  };
  for (const auto& c : cases) {
    SavedBaseline saved;
    // Starts from a fresh baseline each time, so that no earlier bad text can cause the refusal.
    c.put(saved.baseline);
    // The message is the same for every place: it quotes the text but does not say where it was
    // found. The bad byte is shown as \xff, which keeps the message itself readable as UTF-8.
    EXPECT_EQ(failure([&] { saved_baseline_to_json(saved); }),
              "a baseline text is not UTF-8: tests/t.py::test_\\xff")
        << c.name;
  }
}

}  // namespace
}  // namespace vireton::tools
