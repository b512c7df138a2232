/*
 * Tests reading a mission's journal back from disk, and what the files beside it mean after an
 * interrupted write. Most tests build a live mission with the fixture, replace the journal's bytes
 * or plant files next to it, then reopen the mission and compare its sequence, state, last hash or
 * error text. The journal is a hash chain in which a line carries its sequence and the hash of the
 * line before, so hand-made lines must be chained in order to reach the rule under test. A
 * reopened Mission is a separate handle: after the journal changes underneath one, it must be
 * reopened before anything is appended through it. Cleanup and checkpoint recording also need the
 * execution lock, taken on the reopened mission.
 */
#include "vireton/mission/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "mission/mission_fixture.h"
#include "vireton/base/ascii.h"
#include "vireton/base/hash.h"
#include "vireton/mission/checkpoint.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/snapshot.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the mission fixture

// Puts the terminator after the last line as well, so the result looks like a fully written
// journal. Cases that need a missing final line feed cut it off or append raw text.
std::string lines_text(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

// Replaces the whole journal in binary mode, so line feeds and invalid UTF-8 reach the disk
// unchanged. The Mission passed in keeps its old sequence, last hash and journal end, so callers
// reopen before they append. A failed ASSERT here leaves this helper only; the calling test
// carries on, marked as failed.
void rewrite(const Mission& m, std::string_view bytes) {
  FILE* f = std::fopen(m.journal_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Gives the error text of a reopen, or an empty string when the reopen succeeds.
std::string open_error(const Mission& m) {
  return failure([&] { testing::reopen(m); });
}

// A line for `event` chained after (sequence - 1, previous), hashed with
// `tag` ("sha256" or "sha1").
std::string chained_line(std::uint64_t sequence, const std::string& previous,
                         records::MissionEvent event, std::string* hash_out,
                         std::string_view tag = "sha256") {
  const std::string at = "2024-03-01T09:05:07+00:00";
  // The hash covers the same sequence, time, previous hash and event that go into the line below.
  // Changing one of them in only one place would make replay stop at the hash check instead of the
  // rule a test is after.
  const std::string input = records::write_journal_hash_input(sequence, at, previous, event);
  const std::string hash = tag == "sha1" ? sha1_tag(input) : sha256_tag(input);
  if (hash_out) *hash_out = hash;
  // The event is moved only here, after the hash input has been built from it.
  return records::write_journal_line({sequence, at, previous, hash, std::move(event)});
}

// Writes `bytes` as the file `name` of the mission's folder.
void ws_write(const Mission& m, const std::string& name, std::string_view bytes) {
  // Opening the stream this way truncates a file that already has the name.
  std::ofstream out(m.dir / name, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good());
}

// The names of the regular files in `dir`, sorted.
std::vector<std::string> regular_file_names(const fsys::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fsys::directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so two listings can be compared only once they are
  // sorted.
  std::sort(names.begin(), names.end());
  return names;
}

Mission mission_with(const TempDir& ws, std::size_t events) {
  Mission m = create_mission(ws.path());
  for (std::size_t i = 1; i < events; ++i) {
    append_journal_event(m, knowledge(fmt::format("k{}", i), "caf\u00e9 \u2211 \U0001F600"));
  }
  return m;
}

TEST(OpenMission, ReplaysToTheLiveMission) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  Mission one = testing::reopen(m);
  EXPECT_EQ(one.sequence, 1u);
  EXPECT_EQ(one.last_hash, records::parse_journal_envelope(journal_lines(m)[0]).hash);

  append_journal_event(m, testing::move(MissionPhase::intake, MissionPhase::recon));
  append_journal_event(m, knowledge("k", "x"));
  Mission back = testing::reopen(m);
  EXPECT_EQ(back.state, m.state);
  EXPECT_EQ(back.sequence, 3u);
  EXPECT_EQ(back.last_hash, m.last_hash);
  EXPECT_EQ(back.dir, m.dir);
  EXPECT_EQ(back.journal_path, m.journal_path);
  // Later tests depend on this interval: a mission of 40 events has a snapshot taken at event 32.
  EXPECT_EQ(back.snapshot_interval, 32u);
  EXPECT_EQ(back.journal_end, m.journal_end);
  // Carries on like the live one.
  append_journal_event(back, knowledge("k2", "y"));
  EXPECT_EQ(testing::reopen(back).sequence, 4u);
}

TEST(OpenMission, TornLastLineAtEveryByte) {
  TempDir ws;
  // Forty events put a snapshot at 32 beside the journal. The cuts below leave at least 39 lines,
  // so that snapshot never lies past the journal's end.
  Mission live = mission_with(ws, 40);
  const std::string whole = journal_bytes(live);
  const std::size_t last_start = whole.rfind('\n', whole.size() - 2) + 1;
  const std::size_t last_len = whole.size() - 1 - last_start;
  ASSERT_GT(last_len, 100u);
  for (std::size_t cut = 0; cut <= last_len; ++cut) {
    rewrite(live, std::string_view(whole).substr(0, last_start + cut));
    Mission opened = testing::reopen(live);
    const std::uint64_t want = cut == last_len ? 40 : 39;
    ASSERT_EQ(opened.sequence, want) << "cut at " << cut;
    // Appending has to cope with the leftover piece or the missing line feed. If the new line were
    // joined to what is already there, the second reopen would not arrive at want + 1 with the
    // same state and hash.
    append_journal_event(opened, knowledge("after", "the cut"));
    Mission again = testing::reopen(opened);
    ASSERT_EQ(again.sequence, want + 1) << "cut at " << cut;
    ASSERT_EQ(again.state, opened.state) << "cut at " << cut;
    ASSERT_EQ(again.last_hash, opened.last_hash) << "cut at " << cut;
  }
}

TEST(OpenMission, WhatIsToleratedAndWhatIsNot) {
  TempDir ws;
  Mission m = mission_with(ws, 3);
  const std::vector<std::string> lines = journal_lines(m);
  const std::string torn = lines[2].substr(0, lines[2].size() / 2);

  struct Case {
    const char* name;
    std::string bytes;
    std::string result;  // "seq N" or the error text
  };
  // This edit keeps the length and the JSON valid, so the line still parses and keeps its place in
  // the chain, but its content no longer matches its recorded hash.
  std::string edited = lines[1];
  // In the event's text, not in a hash's hex digits.
  edited.replace(edited.find("\"content\":\"caf"), 14, "\"content\":\"CAF");
  std::string moved_hash;
  const std::string bad_chain =
      chained_line(3, "sha256:0000", knowledge("k9", "x"), &moved_hash);
  std::string upper = lines[1];
  // The search text starts with the quote before the key, so it cannot match inside a longer key
  // that merely ends in hash.
  upper.replace(upper.find("\"hash\":\"sha256:"), 15, "\"hash\":\"SHA256:");

  // The table also fixes the order of the checks. The edited line in second place passes the chain
  // check and fails on its hash; the same line in third place still says sequence 2, so the chain
  // error comes first. Whitespace-only lines do not count towards the sequence, and a carriage
  // return before the line feed is accepted.
  const Case cases[] = {
      {"whole", lines_text(lines), "seq 3"},
      {"no final line feed", lines_text(lines).substr(0, lines_text(lines).size() - 1), "seq 3"},
      {"torn last line", lines_text({lines[0], lines[1]}) + torn, "seq 2"},
      {"torn line, then a line", lines_text({lines[0], lines[1], torn, lines[2]}),
       "mission journal contains malformed history"},
      {"blank lines between", lines[0] + "\n \t\n\n" + lines[1] + "\r\n\t\n" + lines[2] + "\n  \n",
       "seq 3"},
      {"windows line ends", lines_text(lines, "\r\n"), "seq 3"},
      {"swapped lines", lines_text({lines[0], lines[2], lines[1]}),
       "mission journal sequence/hash chain is invalid"},
      {"repeated line", lines_text({lines[0], lines[1], lines[1]}),
       "mission journal sequence/hash chain is invalid"},
      {"last line breaks the chain", lines_text({lines[0], lines[1], bad_chain}),
       "mission journal sequence/hash chain is invalid"},
      {"edited member", lines_text({lines[0], edited, lines[2]}),
       "mission journal event hash is invalid"},
      {"edited last line", lines_text({lines[0], lines[1], edited}),
       "mission journal sequence/hash chain is invalid"},
      {"upper-case algorithm", lines_text({lines[0], upper}),
       "mission journal uses an unsupported hash algorithm"},
      {"starts without creation", lines_text({lines[1]}),
       "mission journal sequence/hash chain is invalid"},
      {"empty", "", "mission journal has no creation event"},
      {"blank only", "\n  \n\t", "mission journal has no creation event"},
      {"invalid UTF-8 before the end", lines[0] + "\n\xC3\x28\n" + lines[1] + "\n",
       "mission journal contains malformed history: line 2 is not valid UTF-8"},
      {"invalid UTF-8 at the end", lines[0] + "\n" + lines[1] + "\n\xF0\x9F\x98", "seq 2"},
      // An append writes its line feed last: a last line that has one was
      // written whole, and one that does not read is damage, not a tear.
      {"damaged last line with its line feed", lines_text({lines[0], lines[1], torn}),
       "mission journal contains malformed history"},
      {"damaged last line with its line ends", lines_text({lines[0], lines[1], torn}, "\r\n"),
       "mission journal contains malformed history"},
      {"invalid UTF-8 last line with its line feed",
       lines[0] + "\n" + lines[1] + "\n\xF0\x9F\x98\n",
       "mission journal contains malformed history: line 3 is not valid UTF-8"},
      {"damaged last line, then blank lines", lines_text({lines[0], lines[1], torn, "  "}),
       "mission journal contains malformed history"},
  };
  for (const Case& c : cases) {
    rewrite(m, c.bytes);
    // Stays empty when the reopen throws, so either this or the error text holds the outcome.
    std::string got;
    const std::string error = failure([&] { got = fmt::format("seq {}", testing::reopen(m).sequence); });
    const std::string result = error.empty() ? got : error;
    // Text after this prefix comes from the reason the line could not be read, so only the prefix
    // is compared. Cases that spell out the invalid UTF-8 line have a longer expected text and
    // take the exact comparison below.
    if (c.result == "mission journal contains malformed history") {
      EXPECT_TRUE(result.starts_with(c.result + ": ")) << c.name << ": " << result;
    } else {
      EXPECT_EQ(result, c.result) << c.name;
    }
  }
}

TEST(OpenMission, CreationRulesOnReplay) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  std::string h1, h2;
  // A valid first line. Its hash in h1 lets the second lines below chain correctly, so replay gets
  // past the chain and hash checks to the rule being tested.
  const std::string created = chained_line(1, "", records::CreatedEvent{initial_state()}, &h1);

  // An event with sequence 1 that is not a creation.
  rewrite(m, chained_line(1, "", knowledge("k", "x"), nullptr) + "\n");
  EXPECT_EQ(open_error(m), "mission journal does not begin with creation");

  // The second line has no line feed, yet it is complete, so it is replayed and refused rather
  // than dropped as torn.
  rewrite(m, created + "\n" + chained_line(2, h1, records::CreatedEvent{initial_state()}, nullptr));
  EXPECT_EQ(open_error(m), "mission journal contains a second creation event");

  // A version 1 state is lifted on replay.
  records::MissionState old = initial_state();
  // Before the lift this state has revision 0 and no contract history. Replay has to supply the
  // first history entry itself, since the journal line is left as it was written.
  old.schema_version = 1;
  old.contract_revision = 0;
  old.contract_history.clear();
  rewrite(m, chained_line(1, "", records::CreatedEvent{old}, nullptr) + "\n");
  const Mission lifted = testing::reopen(m);
  EXPECT_EQ(lifted.state.schema_version, 2u);
  EXPECT_EQ(lifted.state.contract_history.at(0).reason, "migrated initial contract");
  EXPECT_EQ(lifted.state.identity.revision, 1u);

  // The rule book refuses a replayed event as it refuses a live one.
  rewrite(m, created + "\n" +
                 chained_line(2, h1, testing::move(MissionPhase::recon, MissionPhase::contract),
                              nullptr));
  // The mission is still in intake after its creation, so a move that claims to start from recon
  // does not fit, although its line is correctly chained and hashed.
  EXPECT_EQ(open_error(m), "transition source does not match current phase");
}

TEST(OpenMission, LegacySha1LinesAreAccepted) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  std::string h1, h2;
  // The second line names the SHA-1 hash of the first as its previous hash, so both the hash check
  // and the chain check run on the older tag.
  const std::string line1 =
      chained_line(1, "", records::CreatedEvent{initial_state()}, &h1, "sha1");
  const std::string line2 = chained_line(2, h1, knowledge("k", "x"), &h2, "sha1");
  rewrite(m, line1 + "\n" + line2 + "\n");
  Mission opened = testing::reopen(m);
  EXPECT_EQ(opened.sequence, 2u);
  EXPECT_TRUE(opened.last_hash.starts_with("sha1:"));
  // New lines are always SHA-256, chained onto the older hash.
  append_journal_event(opened, knowledge("k2", "y"));
  EXPECT_TRUE(opened.last_hash.starts_with("sha256:"));
  // The third line's previous hash starts with sha1 while its own starts with sha256, so this
  // reopen shows that one journal may mix the two.
  EXPECT_EQ(testing::reopen(opened).sequence, 3u);
}

TEST(OpenMission, JournalSizeLimitIsExact) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  std::string bytes = journal_bytes(m);
  // Pads the single creation line to exactly the limit with one blank line. With a 1000 byte
  // journal this adds 67107863 spaces, and the line feed makes 67108864 bytes in all.
  bytes.append(kJournalLimit - bytes.size() - 1, ' ');
  bytes.push_back('\n');
  rewrite(m, bytes);
  EXPECT_EQ(testing::reopen(m).sequence, 1u);
  // One more space would be harmless as content, so the refusal can come only from the size.
  bytes.push_back(' ');
  rewrite(m, bytes);
  EXPECT_EQ(open_error(m), "mission journal exceeds its 67108864 byte limit");
}

TEST(OpenMission, PathErrors) {
  TempDir ws;
  EXPECT_EQ(failure([&] { replay_mission(ws.path(), "a/b"); }),
            "mission id must be 1-96 safe ASCII characters");
  // 97 characters is the first length over the limit; MissionIdRule covers the longest accepted
  // one, 96.
  EXPECT_EQ(failure([&] { replay_mission(ws.path(), std::string(97, 'a')); }),
            "mission id must be 1-96 safe ASCII characters");
  // A mission that is not there, or whose journal never reached the disk,
  // is named with the file looked for, over the system's error.
  const fsys::path absent = mission_dir(ws.path(), "absent") / "journal.jsonl";
  EXPECT_EQ(failure([&] { replay_mission(ws.path(), "absent"); }),
            "opening mission `absent`: examining " + absent.string() +
                ": No such file or directory");
  fsys::create_directories(absent.parent_path());
  EXPECT_EQ(failure([&] { replay_mission(ws.path(), "absent"); }),
            "opening mission `absent`: examining " + absent.string() +
                ": No such file or directory");

  Mission m = create_mission(ws.path());
  // The link points to the mission's own valid journal in the same folder, so it is the link that
  // is refused and not what it leads to.
  fsys::rename(m.journal_path, m.dir / "real.jsonl");
  fsys::create_symlink(m.dir / "real.jsonl", m.journal_path);
  EXPECT_EQ(open_error(m), "mission storage path contains a symlink: " + m.journal_path.string());
}

TEST(OpenMission, EnvironmentMustBeRecordedAndUnchanged) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  fsys::path seen_root;
  records::EnvironmentRecord seen;
  // Stands in for the environment check and keeps its arguments, which shows that the workspace
  // root and the environment recorded in the journal are what the check receives.
  const auto same = [&](const fsys::path& root, const records::EnvironmentRecord& recorded) {
    seen_root = root;
    seen = recorded;
    return true;
  };
  EXPECT_EQ(open_mission(ws.path(), "m-1", same).sequence, 1u);
  EXPECT_EQ(seen_root, ws.path());
  EXPECT_EQ(seen, *m.state.environment);

  const auto drifted = [](const fsys::path&, const records::EnvironmentRecord&) { return false; };
  EXPECT_EQ(failure([&] { open_mission(ws.path(), "m-1", drifted); }),
            "mission environment drifted since it was recorded; start a revised mission after "
            "reviewing instructions and lockfiles");
  // An exception from the check reaches the caller with its own text and is not turned into a
  // drift message. The return type must be written out, because a body that only throws would be
  // deduced as void and would not fit a check returning bool.
  const auto broken = [](const fsys::path&, const records::EnvironmentRecord&) -> bool {
    throw Error("probe failed");
  };
  EXPECT_EQ(failure([&] { open_mission(ws.path(), "m-1", broken); }), "probe failed");

  records::MissionState bare = initial_state("m-2");
  // With no recorded environment there is nothing to compare. The check passed below would answer
  // true, so the refusal comes from the missing record.
  bare.environment.reset();
  create_mission(ws.path(), bare);
  EXPECT_EQ(failure([&] { open_mission(ws.path(), "m-2", same); }),
            "mission lacks environment evidence and cannot resume; start a revised mission");
}

TEST(OpenMission, DefaultCheckProbesTheWorkspace) {
  TempDir ws;
  records::MissionState state = initial_state("m-1");
  // The probe must be recorded before the mission is created and before the instruction file
  // appears, since it is the baseline for the later comparison. The first open also shows that the
  // mission's own files do not count as drift.
  state.environment = probe_environment(ws.path());
  create_mission(ws.path(), state);
  EXPECT_EQ(open_mission(ws.path(), "m-1").sequence, 1u);

  // A new instruction file is drift the user must review.
  std::ofstream(ws.path() / "AGENTS.md") << "be careful\n";
  EXPECT_EQ(failure([&] { open_mission(ws.path(), "m-1"); }),
            "mission environment drifted since it was recorded; start a revised mission after "
            "reviewing instructions and lockfiles");
}

// What the files beside the journal say about its length: a snapshot or a
// checkpoint bound past its last line means lines were lost.
TEST(OpenMission, AJournalCutShortBehindItsSnapshotsOrCheckpointsIsReported) {
  TempDir ws;
  Mission snapshotted = mission_with(ws, 40);
  // The snapshot cases below mean nothing without this file, so the test stops here if it was not
  // written.
  ASSERT_TRUE(fsys::exists(snapshotted.dir / "snapshots" / snapshot_file_name(32)));
  const std::vector<std::string> forty = journal_lines(snapshotted);

  Mission checkpointed = create_mission(ws.path(), "m-2");
  for (int i = 0; i < 4; ++i) append_journal_event(checkpointed, knowledge("k", "x"));
  write_conversation_checkpoint(checkpointed, {{"turn", 1}});  // bound to line 5, event 6
  const std::string checkpoint = *checkpointed.state.identity.last_safe_checkpoint;
  append_journal_event(checkpointed, knowledge("after", "x"));
  const std::vector<std::string> seven = journal_lines(checkpointed);

  struct Case {
    const char* name;
    // Cases share the two missions. Each case writes its journal from the lines saved above, so
    // one case's cut does not carry over, while the snapshot and checkpoint files stay in place
    // throughout.
    Mission* mission;
    std::vector<std::string> lines;
    std::string result;  // "seq N" or the error text
  };
  const auto first = [](const std::vector<std::string>& all, std::size_t n) {
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const Case cases[] = {
      {"up to the snapshot's line", &snapshotted, first(forty, 32), "seq 32"},
      {"one line short of the snapshot", &snapshotted, first(forty, 31),
       "mission journal is cut short: snapshot 00000000000000000032.json was taken at event 32, "
       "past its last event 31"},
      {"the checkpoint recorded", &checkpointed, first(seven, 6), "seq 6"},
      // Indistinguishable from a writer stopped before its event, which is
      // what it almost always is.
      {"up to the checkpoint's binding", &checkpointed, first(seven, 5), "seq 5"},
      {"short of the checkpoint's binding", &checkpointed, first(seven, 4),
       "mission journal is cut short: checkpoint " + checkpoint +
           ".json was written after event 5, past its last event 4"},
  };
  for (const Case& c : cases) {
    rewrite(*c.mission, lines_text(c.lines));
    std::string got;
    const std::string error =
        failure([&] { got = fmt::format("seq {}", testing::reopen(*c.mission).sequence); });
    EXPECT_EQ(error.empty() ? got : error, c.result) << c.name;
  }
}

// Files interrupted writers leave beside the journal: the holder of the
// lock removes what is provably the writers' own leftovers, and nothing
// else; opening never takes them for records.
TEST(CrashLeftovers, OnlyWhatAnInterruptedWriterLeftIsRemoved) {
  TempDir ws;
  Mission m = mission_with(ws, 5);
  write_conversation_checkpoint(m, {{"turn", 1}});
  const std::string recorded = *m.state.identity.last_safe_checkpoint + ".json";
  append_journal_event(m, knowledge("after", "x"));  // the journal ends at 7

  // A checkpoint file's text as a writer would bind it, with changes.
  const auto text = [&](std::uint64_t revision, const std::string& journal_hash,
                        const std::string& mission_id = "m-1") {
    return fmt::format(
        R"({{"journal_hash":"{}","mission_id":"{}","payload":{{"turn":2}},"revision":{},)"
        R"("schema":"vireton-conversation/v1"}})",
        journal_hash, mission_id, revision);
  };
  // A checkpoint's name is the digest of its bytes, which is how a file cut short can be told from
  // a whole one.
  const auto named = [](const std::string& bytes) {
    return "conversation-" + sha256_hex(bytes) + ".json";
  };
  const std::string orphan = text(7, m.last_hash);
  // The extra space changes the digest, so the half-written file gets a name of its own and does
  // not overwrite the orphan.
  const std::string full = text(7, m.last_hash) + " ";

  struct Case {
    const char* name;
    std::string file;  // relative to the mission folder
    std::string bytes;
    bool removed;
  };
  // Removal needs proof that an interrupted writer left the file: the exact temporary snapshot
  // name, a checkpoint name that does not match its bytes, or a whole checkpoint of this mission
  // bound to an earlier line, such as 3 when the journal ends at 7. Near misses stay, among them a
  // temporary name one digit short and a digest in upper case.
  const Case cases[] = {
      {"snapshot writer's temporary file", "snapshots/.00000000000000000032.tmp", "{\n  \"sch",
       true},
      // Its writer was stopped at its event: it is the newest conversation.
      {"unrecorded, bound to the last line", named(orphan), orphan, false},
      {"orphan bound to an earlier line", named(text(3, "sha256:00")), text(3, "sha256:00"), true},
      {"checkpoint cut short in its write", named(full), full.substr(0, full.size() / 2), true},
      {"recorded checkpoint", recorded, "", false},
      {"another mission's checkpoint", named(text(7, m.last_hash, "m-2")),
       text(7, m.last_hash, "m-2"), false},
      {"bound to the last line's place with another hash", named(text(7, "sha256:00")),
       text(7, "sha256:00"), false},
      {"named by its bytes but not a checkpoint", named("notes"), "notes", false},
      {"upper-case digest", "conversation-" + ascii::upper(sha256_hex(orphan)) + ".json", orphan,
       false},
      {"not the writer's temporary name", "snapshots/.0000000000000000032.tmp", "x", false},
      {"another temporary file", "snapshots/notes.tmp", "x", false},
      {"a file of the user's", "notes.json", "x", false},
  };
  for (const Case& c : cases) {
    // Empty bytes mark the recorded checkpoint, which the mission has already written and which
    // must not be overwritten here.
    if (!c.bytes.empty()) ws.write((m.dir / c.file).lexically_relative(ws.path()).string(), c.bytes);
  }
  const Mission opened = testing::reopen(m);
  EXPECT_EQ(opened.sequence, 7U) << "leftovers are not records";
  EXPECT_EQ(opened.state, m.state);

  const ExecutionLock lock = acquire_execution_lock(opened);
  const std::vector<fsys::path> removed = remove_crash_leftovers(opened, lock);
  for (const Case& c : cases) {
    // Checks the disk and the returned list separately, so a file removed without being reported,
    // or reported without being removed, fails.
    EXPECT_EQ(fsys::exists(m.dir / c.file), !c.removed) << c.name;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), m.dir / c.file), c.removed ? 1 : 0)
        << c.name;
  }
  // A second pass under the same lock finds nothing more to remove.
  EXPECT_TRUE(remove_crash_leftovers(opened, lock).empty());
}

// A run stopped before or while appending its checkpoint's event leaves the
// checkpoint whole and bound to the journal's last line: the holder of the
// lock records it, so the mission resumes from it, but only when no other
// file could be the one written last.
TEST(CrashLeftovers, TheCheckpointWhoseEventWasLostIsRecorded) {
  // Writes a checkpoint the way a run ends, then loses its event line.
  const auto stopped_at_event = [](Mission& m, const nlohmann::json& payload) {
    // Putting the old bytes back removes the checkpoint's event but leaves its file. The mission
    // is then reopened, because its sequence and last hash still count the lost line.
    const std::string before = journal_bytes(m);
    write_conversation_checkpoint(m, payload);
    rewrite(m, before);
    m = testing::reopen(m);
  };
  const nlohmann::json first = {{"turn", 1}};
  const nlohmann::json second = {{"turn", 2}};
  struct Case {
    const char* name;
    std::function<void(Mission&)> arrange;
    bool recorded;
    // Empty when a resume gets no checkpoint at all.
    std::optional<nlohmann::json> resumes;  // the payload a resume loads
    bool files_kept;
  };
  // Recording needs exactly one candidate bound to the last line and no action pending. With two
  // candidates neither is chosen and the earlier recorded checkpoint still resumes. Once another
  // event follows, the orphan is behind the journal and is removed, and the recorded checkpoint no
  // longer resumes either.
  const Case cases[] = {
      {"nothing left", [](Mission&) {}, false, first, true},
      {"one checkpoint", [&](Mission& m) { stopped_at_event(m, second); }, true, second, true},
      {"two bound to the same line",
       [&](Mission& m) {
         stopped_at_event(m, second);
         stopped_at_event(m, {{"turn", 3}});
       },
       false, first, true},
      {"the mission went on after it",
       [&](Mission& m) {
         stopped_at_event(m, second);
         append_journal_event(m, knowledge("after", "x"));
       },
       false, std::nullopt, false},
      {"bound to the last line with an action pending",
       [&](Mission& m) {
         append_journal_event(
             m, records::ConsequentialIntentEvent{{"call-1", "edit_file", "sha256:00", 0}});
         // Bound to the line of the intent event itself, so the binding is right and the pending
         // action is what keeps it from being recorded.
         const std::string text = fmt::format(
             R"({{"journal_hash":"{}","mission_id":"m-1","payload":{{}},"revision":{},)"
             R"("schema":"vireton-conversation/v1"}})",
             m.last_hash, m.sequence);
         ws_write(m, "conversation-" + sha256_hex(text) + ".json", text);
       },
       false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    Mission m = mission_with(ws, 4);
    write_conversation_checkpoint(m, first);
    c.arrange(m);
    Mission held = testing::reopen(m);
    const ExecutionLock lock = acquire_execution_lock(held);
    // Both are taken after locking, so anything the lock itself adds to the folder cannot show up
    // as a difference.
    const std::vector<std::string> files = regular_file_names(m.dir);
    const std::string journal = journal_bytes(m);

    const std::optional<std::string> recorded = record_unrecorded_checkpoint(held, lock);
    remove_crash_leftovers(held, lock);
    EXPECT_EQ(recorded.has_value(), c.recorded);
    if (recorded) {
      EXPECT_EQ(held.state.identity.last_safe_checkpoint, recorded);
      // Reopening shows that the event reached the disk and not only the state in memory.
      EXPECT_EQ(testing::reopen(held).state, held.state);
      EXPECT_EQ(record_unrecorded_checkpoint(held, lock), std::nullopt) << "recorded once";
    } else {
      EXPECT_EQ(journal_bytes(m), journal);
    }
    EXPECT_EQ(regular_file_names(m.dir) == files, c.files_kept);
    // A load that throws leaves this empty, which is what the cases without a checkpoint to resume
    // expect.
    std::optional<nlohmann::json> resumed;
    (void)failure([&] { resumed = load_conversation_checkpoint(held); });
    EXPECT_EQ(resumed, c.resumes);
  }
}

// A temporary file left at a snapshot's rename would otherwise stop that
// snapshot from ever being written.
TEST(CrashLeftovers, TheSnapshotAStoppedWriterMissedIsWrittenAfterwards) {
  TempDir ws;
  // One event short of the interval, so the append further down is event 32 and is due to write
  // the snapshot whose temporary name is already taken.
  Mission m = mission_with(ws, 31);
  ws.write((m.dir / "snapshots/.00000000000000000032.tmp").lexically_relative(ws.path()).string(),
           "{\n  \"schema_version\": 2,\n  \"seq");
  Mission opened = testing::reopen(m);
  const ExecutionLock lock = acquire_execution_lock(opened);
  remove_crash_leftovers(opened, lock);
  append_journal_event(opened, knowledge("k32", "x"));
  EXPECT_TRUE(fsys::exists(m.dir / "snapshots" / snapshot_file_name(32)));
  EXPECT_FALSE(fsys::exists(m.dir / "snapshots/.00000000000000000032.tmp"));
}

TEST(Storage, MissionIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // 96 characters is the longest valid id. The entry with a zero byte gives its length, since
  // without it the string would end at the zero and become the valid id "a".
  const Case cases[] = {
      {"a", true},           {std::string(96, 'Z'), true}, {"run_42-7", true},
      {"", false},           {std::string(97, 'a'), false}, {"a b", false},
      {"a.b", false},        {"..", false},                 {"a/b", false},
      {"a\\b", false},       {"caf\u00e9", false},          {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_mission_id(c.id), c.valid) << c.id;
    // Building the path must refuse exactly the ids that the rule refuses.
    EXPECT_EQ(failure([&] { mission_dir("/w", c.id); }).empty(), c.valid) << c.id;
  }
  EXPECT_EQ(mission_dir("/w", "m-1"), fsys::path("/w/.vireton/missions/m-1"));
}

TEST(Storage, RefuseSymlinkedPath) {
  TempDir ws;
  fsys::create_directories(ws.path() / "real" / "deep");
  fsys::create_directory_symlink(ws.path() / "real", ws.path() / "link");
  // Entries that do not exist yet are passed over; a link above them is not.
  EXPECT_EQ(failure([&] { refuse_symlinked_path(ws.path() / "real" / "not" / "yet"); }), "");
  // The error names the link itself, not the longer path that was asked about.
  EXPECT_EQ(failure([&] { refuse_symlinked_path(ws.path() / "link" / "deep" / "x"); }),
            "mission storage path contains a symlink: " + (ws.path() / "link").string());
  // A dangling link is a link too.
  fsys::create_symlink(ws.path() / "nowhere", ws.path() / "dangling");
  EXPECT_EQ(failure([&] { refuse_symlinked_path(ws.path() / "dangling"); }),
            "mission storage path contains a symlink: " + (ws.path() / "dangling").string());
}

TEST(Storage, EnsureMissionDirKeepsAnExistingIgnoreFile) {
  TempDir ws;
  ws.write(".vireton/.gitignore", "trace-*\n");
  ensure_mission_dir(ws.path(), "m-1");
  EXPECT_EQ(ws.read(".vireton/.gitignore"), "trace-*\n");
  EXPECT_TRUE(fsys::is_directory(ws.path() / ".vireton/missions/m-1"));
  // A file where a folder should be is an error, not a surprise.
  ws.write(".vireton/missions/m-2", "");
  // Only the system's wording is looked for, so the rest of the message may change.
  EXPECT_NE(failure([&] { ensure_mission_dir(ws.path(), "m-2"); }).find("Not a directory"),
            std::string::npos);
}

}  // namespace
}  // namespace vireton::mission
