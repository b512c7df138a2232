#include "vireton/mission/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mission/mission_fixture.h"
#include "vireton/base/hash.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the mission fixture

std::string lines_text(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

void rewrite(const Mission& m, std::string_view bytes) {
  FILE* f = std::fopen(m.journal_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string open_error(const Mission& m) {
  return failure([&] { testing::reopen(m); });
}

// A line for `event` chained after (sequence - 1, previous), hashed with
// `tag` ("sha256" or "sha1").
std::string chained_line(std::uint64_t sequence, const std::string& previous,
                         records::MissionEvent event, std::string* hash_out,
                         std::string_view tag = "sha256") {
  const std::string at = "2024-03-01T09:05:07+00:00";
  const std::string input = records::write_journal_hash_input(sequence, at, previous, event);
  const std::string hash = tag == "sha1" ? sha1_tag(input) : sha256_tag(input);
  if (hash_out) *hash_out = hash;
  return records::write_journal_line({sequence, at, previous, hash, std::move(event)});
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
  EXPECT_EQ(back.snapshot_interval, 32u);
  EXPECT_EQ(back.journal_end, m.journal_end);
  // Carries on like the live one.
  append_journal_event(back, knowledge("k2", "y"));
  EXPECT_EQ(testing::reopen(back).sequence, 4u);
}

TEST(OpenMission, TornLastLineAtEveryByte) {
  TempDir ws;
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
  std::string edited = lines[1];
  // In the event's text, not in a hash's hex digits.
  edited.replace(edited.find("\"content\":\"caf"), 14, "\"content\":\"CAF");
  std::string moved_hash;
  const std::string bad_chain =
      chained_line(3, "sha256:0000", knowledge("k9", "x"), &moved_hash);
  std::string upper = lines[1];
  upper.replace(upper.find("\"hash\":\"sha256:"), 15, "\"hash\":\"SHA256:");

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
  };
  for (const Case& c : cases) {
    rewrite(m, c.bytes);
    std::string got;
    const std::string error = failure([&] { got = fmt::format("seq {}", testing::reopen(m).sequence); });
    const std::string result = error.empty() ? got : error;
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
  const std::string created = chained_line(1, "", records::CreatedEvent{initial_state()}, &h1);

  // An event with sequence 1 that is not a creation.
  rewrite(m, chained_line(1, "", knowledge("k", "x"), nullptr) + "\n");
  EXPECT_EQ(open_error(m), "mission journal does not begin with creation");

  rewrite(m, created + "\n" + chained_line(2, h1, records::CreatedEvent{initial_state()}, nullptr));
  EXPECT_EQ(open_error(m), "mission journal contains a second creation event");

  // A version 1 state is lifted on replay.
  records::MissionState old = initial_state();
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
  EXPECT_EQ(open_error(m), "transition source does not match current phase");
}

TEST(OpenMission, LegacySha1LinesAreAccepted) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  std::string h1, h2;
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
  EXPECT_EQ(testing::reopen(opened).sequence, 3u);
}

TEST(OpenMission, JournalSizeLimitIsExact) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  std::string bytes = journal_bytes(m);
  bytes.append(kJournalLimit - bytes.size() - 1, ' ');
  bytes.push_back('\n');
  rewrite(m, bytes);
  EXPECT_EQ(testing::reopen(m).sequence, 1u);
  bytes.push_back(' ');
  rewrite(m, bytes);
  EXPECT_EQ(open_error(m), "mission journal exceeds its 67108864 byte limit");
}

TEST(OpenMission, PathErrors) {
  TempDir ws;
  EXPECT_EQ(failure([&] { replay_mission(ws.path(), "a/b"); }),
            "mission id must be 1-96 safe ASCII characters");
  EXPECT_EQ(failure([&] { replay_mission(ws.path(), std::string(97, 'a')); }),
            "mission id must be 1-96 safe ASCII characters");
  // A mission that is not there is the system's error itself.
  EXPECT_EQ(failure([&] { replay_mission(ws.path(), "absent"); }), "No such file or directory");

  Mission m = create_mission(ws.path());
  fsys::rename(m.journal_path, m.dir / "real.jsonl");
  fsys::create_symlink(m.dir / "real.jsonl", m.journal_path);
  EXPECT_EQ(open_error(m), "mission storage path contains a symlink: " + m.journal_path.string());
}

TEST(OpenMission, EnvironmentMustBeRecordedAndUnchanged) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  fsys::path seen_root;
  records::EnvironmentRecord seen;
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
  const auto broken = [](const fsys::path&, const records::EnvironmentRecord&) -> bool {
    throw Error("probe failed");
  };
  EXPECT_EQ(failure([&] { open_mission(ws.path(), "m-1", broken); }), "probe failed");

  records::MissionState bare = initial_state("m-2");
  bare.environment.reset();
  create_mission(ws.path(), bare);
  EXPECT_EQ(failure([&] { open_mission(ws.path(), "m-2", same); }),
            "mission lacks environment evidence and cannot resume; start a revised mission");
}

TEST(OpenMission, DefaultCheckProbesTheWorkspace) {
  TempDir ws;
  records::MissionState state = initial_state("m-1");
  state.environment = probe_environment(ws.path());
  create_mission(ws.path(), state);
  EXPECT_EQ(open_mission(ws.path(), "m-1").sequence, 1u);

  // A new instruction file is drift the user must review.
  std::ofstream(ws.path() / "AGENTS.md") << "be careful\n";
  EXPECT_EQ(failure([&] { open_mission(ws.path(), "m-1"); }),
            "mission environment drifted since it was recorded; start a revised mission after "
            "reviewing instructions and lockfiles");
}

TEST(Storage, MissionIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},           {std::string(96, 'Z'), true}, {"run_42-7", true},
      {"", false},           {std::string(97, 'a'), false}, {"a b", false},
      {"a.b", false},        {"..", false},                 {"a/b", false},
      {"a\\b", false},       {"caf\u00e9", false},          {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_mission_id(c.id), c.valid) << c.id;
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
  EXPECT_NE(failure([&] { ensure_mission_dir(ws.path(), "m-2"); }).find("Not a directory"),
            std::string::npos);
}

}  // namespace
}  // namespace vireton::mission
