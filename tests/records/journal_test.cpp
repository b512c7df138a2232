// Journal lines: strict reading of the envelope and the fourteen event
// kinds, and a hash input that depends only on the values read.

#include "vireton/records/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/error.h"

namespace vireton::records {
namespace {

using testing::read_golden;

// The text parse_journal_envelope fails with (reason and position), or "(ok)".
std::string line_failure(const std::string& line) {
  // The call is made only for what it throws; the envelope it returns is dropped.
  try {
    parse_journal_envelope(line);
  } catch (const Error& e) {
    // An error that carries no ReadError is passed on, so a failure of another sort ends the test
    // as an exception instead of being compared as if it were a reading error.
    if (e.find<json::ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(ok)";
}

// The bare reason, without " at line 1 column N".
std::string line_reason(const std::string& line) {
  // Works like line_failure but takes the reason from the ReadError itself. The tables can then
  // state their expected text without working out a column for each row.
  try {
    parse_journal_envelope(line);
  } catch (const Error& error) {
    const json::ReadError* e = error.find<json::ReadError>();
    if (e == nullptr) throw;
    return e->reason();
  }
  return "(ok)";
}

// Left open after the comma so that event members can follow directly. The hash "h" is no digest
// of anything, yet lines built on this head are expected to read: parsing does not check the hash,
// and a caller that wants the chain checked has to recompute it, as the golden test does.
const std::string kHead = R"({"sequence":1,"at":"t","previous_hash":"","hash":"h",)";
// A valid line with the given event members after the envelope.
std::string line_with(const std::string& event_members) { return kHead + event_members + "}"; }

// The tail of the unknown variant message for an event tag. It lists the tags in kind order, so a
// kind that is added, renamed or moved changes this text too.
const std::string kTags =
    "one of `created`, `transition`, `plan_revised`, `contract_amended`, `outcome_decided`, "
    "`consequential_intent`, `consequential_result`, `approval_decision`, `knowledge_recorded`, "
    "`compacted`, `child_handoff`, `verifier_verdict`, `environment_verification`, `checkpoint`";

// Counts from 1: golden_line(1) skips nothing, and golden_line(3) steps over two newlines. The
// number has to name an existing line, because a search that runs out of newlines gives npos, and
// adding 1 wraps that to 0, the start of the text. The newline itself is not returned.
std::string golden_line(std::size_t n) {
  const std::string all = read_golden("journal.jsonl");
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) start = all.find('\n', start) + 1;
  return all.substr(start, all.find('\n', start) - start);
}

// When several envelope members are missing, the first in the order sequence, at, previous_hash,
// hash is named: a line lacking both at and hash reports at. Faults in the envelope also win over
// faults in the event wherever they stand, so an unknown tag that comes first in the line is still
// reported after a bad sequence.
TEST(JournalRead, EnvelopeFailureTable) {
  // A complete event, so in the rows that use it as it stands the fault can only come from the
  // envelope part.
  const std::string checkpoint = R"("event":"checkpoint","id":"c","safe":true)";
  struct Case {
    const char* what;
    std::string line;
    std::string expected;
  };
  // Numbers are judged by how they are written: 1e2 is refused as floating point although it
  // equals 100, while -1 is an integer of the right type with a value out of range. The event tag
  // may be a name or an index from 0 to 13. Index 13 reads as checkpoint, so the id and safe
  // members beside it fit, and 14 is the first index refused. A negative index is reported as a
  // wrong type, not as a value out of range.
  const std::vector<Case> cases = {
      {"valid", line_with(checkpoint), "(ok)"},
      {"trailing whitespace", line_with(checkpoint) + " \t\r\n", "(ok)"},
      {"missing sequence", R"({"at":"t","previous_hash":"","hash":"h",)" + checkpoint + "}",
       "missing field `sequence`"},
      {"missing at and hash", R"({"sequence":1,"previous_hash":"",)" + checkpoint + "}",
       "missing field `at`"},
      {"missing previous_hash", R"({"sequence":1,"at":"t","hash":"h",)" + checkpoint + "}",
       "missing field `previous_hash`"},
      {"empty object", "{}", "missing field `sequence`"},
      {"duplicate hash", line_with(R"("hash":"h2",)" + checkpoint), "duplicate field `hash`"},
      {"duplicate sequence after the event", line_with(checkpoint + R"(,"sequence":1)"),
       "duplicate field `sequence`"},
      {"sequence -1",
       R"({"sequence":-1,"at":"t","previous_hash":"","hash":"h",)" + checkpoint + "}",
       "invalid value: integer `-1`, expected u64"},
      {"sequence 1.5",
       R"({"sequence":1.5,"at":"t","previous_hash":"","hash":"h",)" + checkpoint + "}",
       "invalid type: floating point `1.5`, expected u64"},
      {"sequence 1e2",
       R"({"sequence":1e2,"at":"t","previous_hash":"","hash":"h",)" + checkpoint + "}",
       "invalid type: floating point `100.0`, expected u64"},
      {"sequence a string",
       R"({"sequence":"1","at":"t","previous_hash":"","hash":"h",)" + checkpoint + "}",
       R"(invalid type: string "1", expected u64)"},
      {"sequence largest u64",
       R"({"sequence":18446744073709551615,"at":"t","previous_hash":"","hash":"h",)" + checkpoint +
           "}",
       "(ok)"},
      {"at null", R"({"sequence":1,"at":null,"previous_hash":"","hash":"h",)" + checkpoint + "}",
       "invalid type: null, expected a string"},
      {"envelope fault before an event fault",
       R"({"event":"nope","sequence":"1","at":"t","previous_hash":"","hash":"h"})",
       R"(invalid type: string "1", expected u64)"},
      {"envelope duplicate before an event fault", line_with(R"("event":"nope","hash":"h")"),
       "duplicate field `hash`"},
      {"not an object", "[1]", "invalid type: sequence, expected struct Envelope"},
      {"a string", R"("line")", R"(invalid type: string "line", expected struct Envelope)"},
      {"missing event", line_with(R"("id":"c","safe":true)"), "missing field `event`"},
      {"event twice", line_with(checkpoint + R"(,"event":"checkpoint")"),
       "duplicate field `event`"},
      {"event capitalised", line_with(R"("event":"Checkpoint","id":"c","safe":true)"),
       "unknown variant `Checkpoint`, expected " + kTags},
      {"event index 13", line_with(R"("event":13,"id":"c","safe":true)"), "(ok)"},
      {"event index 14", line_with(R"("event":14,"id":"c","safe":true)"),
       "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {"event negative", line_with(R"("event":-1,"id":"c","safe":true)"),
       "invalid type: integer `-1`, expected variant identifier"},
      {"event fractional", line_with(R"("event":1.0,"id":"c","safe":true)"),
       "invalid type: floating point `1.0`, expected variant identifier"},
      {"event null", line_with(R"("event":null,"id":"c","safe":true)"),
       "invalid type: null, expected variant identifier"},
      {"event boolean", line_with(R"("event":true,"id":"c","safe":true)"),
       "invalid type: boolean `true`, expected variant identifier"},
      {"event array", line_with(R"("event":["checkpoint"],"id":"c","safe":true)"),
       "invalid type: sequence, expected variant identifier"},
      {"event object", line_with(R"("event":{"checkpoint":null},"id":"c","safe":true)"),
       "invalid type: map, expected variant identifier"},
  };
  // The label is printed with a mismatch, since the reason alone would not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(line_reason(c.line), c.expected) << c.what;
}

// Each row holds only the members of the event; line_with puts a valid envelope before them, so
// the reason reported belongs to the event.
TEST(JournalRead, EventMemberFailureTable) {
  struct Case {
    const char* what;
    std::string members;
    std::string expected;
  };
  // Members the kind knows may appear once, while unknown ones are skipped even when repeated. The
  // safe member with a string value passes in a transition because only checkpoint reads it. An
  // optional member such as active_node may be missing, but null does not stand in for a required
  // string or list. Faults deep inside a nested value, such as a state without identity, come out
  // with their own reason and no added wrapping.
  const std::vector<Case> cases = {
      {"transition cause null", R"("event":"transition","from":"intake","to":"recon","cause":null)",
       "invalid type: null, expected a string"},
      {"transition all members missing", R"("event":"transition")", "missing field `from`"},
      {"transition cause missing", R"("event":"transition","from":"intake","to":"recon")",
       "missing field `cause`"},
      {"transition unknown phase",
       R"("event":"transition","from":"Intake","to":"recon","cause":"c")",
       "unknown variant `Intake`, expected one of `intake`, `recon`, `contract`, `baseline`, "
       "`plan`, `execute`, `evaluate`, `replan`, `challenge`, `verify`, `handoff`, `accepted`, "
       "`revise`, `reverted`, `paused`, `blocked`, `cancelled`, `failed`, `recovering`"},
      {"transition cause twice",
       R"("event":"transition","cause":"a","from":"intake","to":"recon","cause":"b")",
       "duplicate field `cause`"},
      {"unknown member twice and another kind's member",
       R"("note":1,"event":"transition","from":"intake","to":"recon","cause":"c","note":2,"safe":"x")",
       "(ok)"},
      {"plan_revised without nodes", R"("event":"plan_revised","cause":"c")",
       "missing field `nodes`"},
      {"plan_revised nodes null", R"("event":"plan_revised","nodes":null,"cause":"c")",
       "invalid type: null, expected a sequence"},
      {"plan_revised node a number", R"("event":"plan_revised","nodes":[1],"cause":"c")",
       "invalid type: integer `1`, expected struct PlanNode"},
      {"plan_revised empty, no active node", R"("event":"plan_revised","nodes":[],"cause":"c")",
       "(ok)"},
      {"contract_amended bad contract",
       R"("event":"contract_amended","expected_revision":1,"contract":"c","reason":"r")",
       R"(invalid type: string "c", expected struct MissionContract)"},
      {"outcome_decided unknown decision",
       R"("event":"outcome_decided","decision":"Accepted","reason":"r")",
       "unknown variant `Accepted`, expected one of `accepted`, `revise`, `reverted`"},
      {"consequential_intent missing", R"("event":"consequential_intent")",
       "missing field `intent`"},
      {"consequential_result paths an object",
       R"("event":"consequential_result","call_id":"c","tool":"t","succeeded":true,"result_hash":"h","changed_paths":{})",
       "invalid type: map, expected a sequence"},
      {"approval_decision allowed a string",
       R"("event":"approval_decision","lease_id":"l","capability":"c","allowed":"yes")",
       R"(invalid type: string "yes", expected a boolean)"},
      {"knowledge_recorded bad kind",
       R"("event":"knowledge_recorded","record":{"id":"k","kind":"seen","content":"c","provenance":"p","fresh_at_revision":0})",
       "unknown variant `seen`, expected one of `observed`, `inferred`, `user_supplied`, "
       "`accepted_project_memory`"},
      {"compacted negative",
       R"("event":"compacted","generation":-1,"source_start":0,"source_end":0,"manifest_hash":"m")",
       "invalid value: integer `-1`, expected u64"},
      {"child_handoff contract an object",
       R"("event":"child_handoff","child":{"id":"c","contract":{},"owner_paths":[],"status":"","handoff_evidence":[]})",
       "invalid type: map, expected a string"},
      {"verifier_verdict missing verdict",
       R"("event":"verifier_verdict","proof":{"id":"p","status":"passed"})",
       "missing field `verdict`"},
      {"environment_verification status a number",
       R"("event":"environment_verification","status":1,"evidence_hash":"h")",
       "invalid type: integer `1`, expected a string"},
      {"checkpoint safe a string", R"("event":"checkpoint","id":"c","safe":"true")",
       R"(invalid type: string "true", expected a boolean)"},
      {"created with a broken state", R"("event":"created","state":{"schema_version":2})",
       "missing field `identity`"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_reason(line_with(c.members)), c.expected) << c.what;
}

TEST(JournalRead, FailuresCarryTheirPosition) {
  // There is no place to point at for a missing member, so the position is that of the object's
  // opening brace, column 1.
  EXPECT_EQ(line_failure(line_with(R"("id":"c","safe":true)")),
            "missing field `event` at line 1 column 1");
  const std::string dup = line_with(R"("hash":"h2","event":"checkpoint","id":"c","safe":true)");
  // The position is that of the second key. rfind gives its offset counted from 0, and adding 1
  // turns that into a column counted from 1. The quotation mark before hash in the search text
  // keeps previous_hash from matching.
  EXPECT_EQ(line_failure(dup),
            "duplicate field `hash` at line 1 column " + std::to_string(dup.rfind("\"hash\"") + 1));
  EXPECT_EQ(line_failure("[1]"),
            "invalid type: sequence, expected struct Envelope at line 1 column 1");
  // The space before x is allowed, so the fault is at x. As the last character, it has a column
  // equal to the length of the line.
  const std::string trailing = line_with(R"("event":"checkpoint","id":"c","safe":true)") + " x";
  EXPECT_EQ(line_failure(trailing),
            "trailing characters at line 1 column " + std::to_string(trailing.size()));
  // With no character to point at, the column is 0, the one case here that is not counted from 1.
  EXPECT_EQ(line_failure(""), "EOF while parsing a value at line 1 column 0");
}

TEST(JournalRead, OptionalMembersMissingOrNullReadAndHashAlike) {
  const std::string with_null = golden_line(3);  // plan_revised with "active_node":null
  std::string without = with_null;
  const std::string member = R"("active_node":null,)";
  // The comma is part of the erased text, so what remains is still valid JSON. If the golden line
  // no longer held this member, find would give npos and erase would throw, so the test cannot
  // pass without removing anything.
  without.erase(without.find(member), member.size());
  const Envelope a = parse_journal_envelope(with_null);
  const Envelope b = parse_journal_envelope(without);
  EXPECT_EQ(a, b);
  // Writing puts the missing member back as an explicit null. Both spellings therefore lead to the
  // same line, and to the same hash input, since that too is written from the event's values.
  EXPECT_EQ(write_journal_line(b), with_null);

  const Envelope c = parse_journal_envelope(
      line_with(R"("event":"outcome_decided","decision":"accepted","reason":"ok")"));
  EXPECT_EQ(std::get<OutcomeDecidedEvent>(c.event).checkpoint, std::nullopt);
  // The closing brace in the search text shows that checkpoint is written as null and comes last.
  EXPECT_NE(write_journal_line(c).find(R"("reason":"ok","checkpoint":null})"), std::string::npos);

  // Index 2 stands for plan_revised. Besides the numeric tag, this line leaves out active_node,
  // which has to read as nullopt.
  const Envelope d = parse_journal_envelope(line_with(R"("event":2,"nodes":[],"cause":"c")"));
  EXPECT_EQ(d.event, MissionEvent(PlanRevisedEvent{{}, std::nullopt, "c"}));
  // Index 3 must select contract_amended, and its nested contract must be read by that kind's
  // rules. Together with the index 2 case this ties the numbers accepted in a line to the order of
  // MissionEventKind.
  EXPECT_EQ(
      event_kind(
          parse_journal_envelope(
              line_with(R"("event":3,"expected_revision":1,"contract":{"outcome":"o","scope":[],)"
                        R"("exclusions":[],"constraints":[],"risk":"r","definition_of_done":[]},)"
                        R"("reason":"r")"))
              .event),
      MissionEventKind::contract_amended);
}

TEST(JournalRead, ReorderedSpacedAndEscapedLinesHashTheSame) {
  const Envelope transition = parse_journal_envelope(golden_line(2));
  const std::string variant =
      "  { \"event\" : \"transition\", \"cause\":\"\\u0077orkspace reconnaissance began\",\n"
      "\"extra\": [1, {\"x\": null}], \"to\":\"recon\", \"from\" : \"intake\", \"hash\":\"" +
      transition.hash + "\", \"previous_hash\":\"" + transition.previous_hash +
      "\", \"at\":\"2024-03-01T09:05:07.250+00:00\", \"sequence\": 2, \"extra\": 3 }  ";
  const Envelope back = parse_journal_envelope(variant);
  EXPECT_EQ(back, transition);
  // A hash taken over the raw text would differ for this line. Taken over the values read, it
  // equals the hash stored with the golden entry.
  EXPECT_EQ(
      hash_text(write_journal_hash_input(back.sequence, back.at, back.previous_hash, back.event)),
      transition.hash);

  std::string result = golden_line(7);  // "changed_paths":["src/b.rs","src/a.rs"]
  // Replaces the eight characters of src/b.rs with nine, as JSON allows a slash to be written with
  // a backslash before it. The reader has to drop that backslash.
  result.replace(result.find("src/b.rs"), 8, "src\\/b.rs");
  const Envelope escaped = parse_journal_envelope(result);
  EXPECT_EQ(escaped, parse_journal_envelope(golden_line(7)));
  // The paths stay in the order of the line, b before a. Sorting them would change the hash input
  // and so break the chain.
  EXPECT_EQ(std::get<ConsequentialResultEvent>(escaped.event).changed_paths,
            (std::vector<std::string>{"src/b.rs", "src/a.rs"}));
  // The writer leaves slashes plain, so the escaped line comes back out as the golden bytes.
  EXPECT_EQ(write_journal_line(escaped), golden_line(7));
}

TEST(JournalWrite, StringEscapesInLineAndHashInput) {
  // The cause mixes characters that need an escape in JSON (quotation mark, backslash, tab, the
  // control character 1) with ones that may stand as they are (slash, DEL and a letter outside
  // ASCII).
  const MissionEvent e = TransitionEvent{MissionPhase::verify, MissionPhase::handoff,
                                         "q\" b\\ t\t c\x01 s/ d\x7f \u00e9"};
  const std::string expected_event =
      "\"event\":\"transition\",\"from\":\"verify\",\"to\":\"handoff\","
      "\"cause\":\"q\\\" b\\\\ t\\t c\\u0001 s/ d\x7f \u00e9\"";
  // The largest u64 has to appear with all its digits. Passing through a double would round it.
  EXPECT_EQ(write_journal_hash_input(18446744073709551615ULL, "t", "", e),
            "[18446744073709551615,\"t\",\"\",{" + expected_event + "}]");
  // The same event text serves both checks, but its place differs: in a line the event members
  // follow the envelope members directly, while the hash input wraps them in their own object.
  EXPECT_EQ(write_journal_line(Envelope{1, "t", "p", "h", e}),
            R"({"sequence":1,"at":"t","previous_hash":"p","hash":"h",)" + expected_event + "}");
}

// Every kind's tag is what its line carries, and the line reads back as
// that kind.
template <std::size_t... I>
std::vector<MissionEvent> one_event_of_each_kind(std::index_sequence<I...>) {
  // Builds one event per variant index, each from no arguments, so each alternative must be
  // constructible that way. The pack expands in index order, giving kinds 0 to kMissionEventKinds
  // - 1.
  return {MissionEvent(std::in_place_index<I>)...};
}

TEST(JournalWrite, EventTagIsTheWrittenTag) {
  // The list grows with kMissionEventKinds, so a new kind is covered here without an edit. The
  // events hold only default values, which also requires each kind's empty form to be readable
  // again.
  for (const MissionEvent& e :
       one_event_of_each_kind(std::make_index_sequence<kMissionEventKinds>{})) {
    const std::string line = write_journal_line(Envelope{1, "t", "", "h", e});
    const std::string tag(event_tag(event_kind(e)));
    EXPECT_NE(line.find("\"event\":\"" + tag + "\""), std::string::npos) << line;
    // Compares the kinds alone: the tag in the line has to lead the reader back to the alternative
    // that wrote it.
    EXPECT_EQ(event_kind(parse_journal_envelope(line).event), event_kind(e)) << line;
  }
}

}  // namespace
}  // namespace vireton::records
