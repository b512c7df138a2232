// The exact bytes of every record form against golden files written by an
// independent encoder (golden/make_golden.py), and reading them back.

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/write.h"
#include "vireton/records/environment_record.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_state.h"
#include "vireton/records/mission_state_json.h"

namespace vireton::records {
namespace {

using testing::golden_environment;
using testing::golden_events;
using testing::golden_state;
using testing::read_golden;

// Goes through the general json::write overload for the whole state, while the snapshot test below
// reaches the same layout through serialize_mission_state_pretty.
std::string pretty_state(const MissionState& s) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  json::write(w, s);
  return out;
}

// Every line after the first indented by one more level.
std::string indented(const std::string& text) {
  // The two spaces go in after each newline, so the first line keeps its place behind a member
  // name: "{\n}" becomes "{\n  }". A text that ended in a newline would gain two trailing spaces.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

TEST(RecordsGolden, MissionStateCompactAndPrettyBytes) {
  const MissionState state = golden_state();
  std::string compact;
  serialize_mission_state_compact(state, compact);
  EXPECT_EQ(compact, read_golden("mission_state.compact.json"));
  EXPECT_EQ(pretty_state(state), read_golden("mission_state.pretty.json"));

  // Appending keeps what the buffer already held.
  std::string buffer = "prefix:";
  serialize_mission_state_compact(state, buffer);
  EXPECT_EQ(buffer, "prefix:" + compact);
}

// Both layouts have to give the same value, and writing that value again has to give the compact
// bytes, so nothing of the pretty layout survives reading.
TEST(RecordsGolden, MissionStateReadsBackEqualFromBothForms) {
  for (const char* name : {"mission_state.compact.json", "mission_state.pretty.json"}) {
    SCOPED_TRACE(name);
    const MissionState back = read_mission_state(json::parse(read_golden(name)));
    EXPECT_EQ(back, golden_state());
    std::string again;
    serialize_mission_state_compact(back, again);
    EXPECT_EQ(again, read_golden("mission_state.compact.json"));
  }
}

TEST(RecordsGolden, SnapshotMembersNestTheStateOneLevelDeeper) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  // The two calls below write members rather than whole objects, so the caller opens and closes
  // the object around them. Their order is the order of the members in the expected text.
  w.begin_object();
  serialize_schema_version_pretty(2, w);
  serialize_mission_state_pretty(golden_state(), w);
  w.end_object();
  EXPECT_EQ(out, "{\n  \"schema_version\": 2,\n  \"state\": " +
                     indented(read_golden("mission_state.pretty.json")) + "\n}");
}

TEST(RecordsGolden, EmptyCollectionsStayOnTheirMemberLine) {
  const std::string pretty = pretty_state(testing::new_mission_state());
  // Each fragment starts at a newline and spells out its indentation, which pins the depth as well
  // as the value: two spaces for a member of the state, four for a member of an object inside it.
  // A fragment with no comma before its closing newline also requires that member to be the last
  // of its object.
  for (const char* line :
       {"\n  \"decisions\": [],\n", "\n  \"plan\": {},\n", "\n  \"knowledge\": {},\n",
        "\n  \"evidence\": {},\n", "\n  \"environment\": null,\n", "\n  \"pending_actions\": {},\n",
        "\n  \"failures\": [],\n", "\n  \"children\": {},\n", "\n    \"snapshots\": []\n",
        "\n    \"required_checks\": {},\n", "\n    \"token_limit\": null,\n"}) {
    EXPECT_NE(pretty.find(line), std::string::npos) << line;
  }
}

TEST(RecordsGolden, EnvironmentRecordCompactAndPrettyBytes) {
  const EnvironmentRecord env = golden_environment();
  std::string compact;
  // No style is passed here, and the result is compared with the compact file, so compact has to
  // stay the writer's default.
  json::Writer c(compact);
  write_environment_record(c, env);
  EXPECT_EQ(compact, read_golden("environment_record.compact.json"));

  std::string pretty;
  json::Writer p(pretty, json::Style::pretty);
  serialize_environment_record_pretty(env, p);
  EXPECT_EQ(pretty, read_golden("environment_record.pretty.json"));

  for (const char* name : {"environment_record.compact.json", "environment_record.pretty.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_environment_record(json::parse(read_golden(name))), env);
  }
}

TEST(RecordsGolden, JournalLinesOfEveryKindWithTheirHashChain) {
  const std::string golden = read_golden("journal.jsonl");
  const auto events = golden_events();
  // This count works together with the event_kind check in the loop: sequence 1 must hold kind 0
  // and sequence 14 kind 13, so no kind can be left out, repeated or moved.
  ASSERT_EQ(events.size(), kMissionEventKinds);

  std::string written;
  std::string previous;
  std::uint64_t sequence = 0;
  for (const auto& [at, event] : events) {
    ++sequence;
    // The hash covers the sequence, time, previous hash and event but not itself, so it is
    // computed from those parts before the envelope is complete. For the first entry the previous
    // hash is empty.
    Envelope e{sequence, at, previous,
               hash_text(write_journal_hash_input(sequence, at, previous, event)), event};
    EXPECT_EQ(static_cast<std::uint64_t>(event_kind(event)), sequence - 1);
    written += write_journal_line(e) + "\n";
    // Links the chain. This has to follow the building of the envelope, which still needs the hash
    // of the entry before.
    previous = e.hash;
  }
  EXPECT_EQ(written, golden);

  // Each golden line reads back to the envelope it was written from.
  std::size_t start = 0;
  // The second pass starts the chain afresh, so the expected sequence and previous hash are
  // counted again instead of being taken from the lines under test.
  sequence = 0;
  previous.clear();
  for (const auto& [at, event] : events) {
    ++sequence;
    // Each line, the last one included, must end in a newline. Without one the test stops here,
    // before npos is used to compute the next start.
    const std::size_t end = golden.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = golden.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(line.substr(0, 120));
    const Envelope back = parse_journal_envelope(line);
    EXPECT_EQ(back.sequence, sequence);
    EXPECT_EQ(back.at, at);
    EXPECT_EQ(back.previous_hash, previous);
    EXPECT_EQ(back.event, event);
    // The hash is recomputed from the values read, not from the text of the line, and must equal
    // the one the line carries.
    EXPECT_EQ(
        hash_text(write_journal_hash_input(back.sequence, back.at, back.previous_hash, back.event)),
        back.hash);
    EXPECT_EQ(write_journal_line(back), line);
    previous = back.hash;
  }
}

TEST(RecordsGolden, JournalHashInputBytesAndHashText) {
  const auto events = golden_events();
  const std::string previous =
      "sha256:9e337e1ed8a34a0b06c5ec077862cef29d8fbd948d612413a8975568a4c35dfd";
  // Index 1 is the second event in kind order, the transition, which is why the sequence passed is
  // 2.
  const std::string input =
      write_journal_hash_input(2, "2024-03-01T09:05:07.250+00:00", previous, events[1].second);
  EXPECT_EQ(input, read_golden("journal_hash_input.transition.txt"));
  // Spells out the form of the hash input: an array of sequence, time, previous hash and event,
  // where the event is an object of its own that begins with its tag.
  EXPECT_EQ(input, "[2,\"2024-03-01T09:05:07.250+00:00\",\"" + previous +
                       "\",{\"event\":\"transition\",\"from\":\"intake\",\"to\":\"recon\","
                       "\"cause\":\"workspace reconnaissance began\"}]");
  // printf '%s' "$input" | sha256sum
  EXPECT_EQ(hash_text(input),
            "sha256:333de08cb8e83c80cd6b5acf692055a241063729fb091d524d7ff15bcd2140e2");

  // A first entry: previous hash empty, written as two quotation marks.
  const std::string first =
      write_journal_hash_input(1, "2024-03-01T09:05:17+00:00", "", CheckpointEvent{"conv-3", true});
  EXPECT_EQ(
      first,
      R"([1,"2024-03-01T09:05:17+00:00","",{"event":"checkpoint","id":"conv-3","safe":true}])");
  // printf '%s'
  // '[1,"2024-03-01T09:05:17+00:00","",{"event":"checkpoint","id":"conv-3","safe":true}]' |
  // sha256sum
  EXPECT_EQ(hash_text(first),
            "sha256:cea96bba60dbf2c48ee0145deaf786b6eab25dcc396fdfa610657f4ade7cae21");
}

}  // namespace
}  // namespace vireton::records
