/*
 * Checks how events are appended to a mission's journal file, and how the in-memory Mission keeps
 * step with it. Tests create a mission in a temporary workspace, append events, then read the file
 * back raw, line by line, or by reopening the mission. Each event line carries its sequence
 * number, time, the hash of the line before and its own hash, so the lines form a chain. An append
 * that is refused or fails must leave both the file and the Mission as they were. The later tests
 * cover the snapshot written beside the journal at every 32nd event, whose failure must not fail
 * the append, and the choice of hash algorithm by prefix.
 */
#include "vireton/mission/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mission/mission_fixture.h"
#include "support/fake_clock.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/log.h"
#include "vireton/mission/snapshot.h"
#include "vireton/mission/state_machine.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/store.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the mission fixture
using vireton::testing::FakeClock;

// Uses lstat, so a symlink is described itself and not its target. The mask keeps only the
// permission bits, giving text such as "600", and any lstat failure reads as "missing".
std::string file_mode(const fsys::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 0777);
}

TEST(Journal, CreationWritesTheFirstLinePrivately) {
  TempDir ws;
  FakeClock clock;
  const fsys::path dir = ensure_mission_dir(ws.path(), "m-1");
  // Beginning a mission only sets up memory; the creation event is what makes the file.
  Mission m = Mission::begin(dir, initial_state());
  EXPECT_FALSE(fsys::exists(m.journal_path));
  append_journal_event(m, records::CreatedEvent{initial_state()}, clock);

  const auto lines = journal_lines(m);
  ASSERT_EQ(lines.size(), 1u);
  const records::Envelope e = records::parse_journal_envelope(lines[0]);
  EXPECT_EQ(e.sequence, 1u);
  // The first line has no predecessor, so its link is empty.
  EXPECT_EQ(e.previous_hash, "");
  EXPECT_EQ(e.at, "2024-01-01T00:00:00+00:00");
  // The hash covers the sequence, time, previous hash and event, but not the hash field itself.
  // Since the previous hash goes in, changing an earlier line breaks every later link.
  EXPECT_EQ(e.hash, sha256_tag(records::write_journal_hash_input(1, e.at, "", e.event)));
  EXPECT_EQ(journal_bytes(m), lines[0] + "\n");
  EXPECT_EQ(m.sequence, 1u);
  EXPECT_EQ(m.last_hash, e.hash);
  EXPECT_EQ(m.state.identity.revision, 1u);

  EXPECT_EQ(file_mode(ws.path() / ".vireton"), "700");
  EXPECT_EQ(file_mode(dir), "700");
  EXPECT_EQ(file_mode(m.journal_path), "600");
  EXPECT_EQ(ws.read(".vireton/.gitignore"), "*\n");
}

TEST(Journal, LinesChainAndTheMissionFollows) {
  TempDir ws;
  FakeClock clock;
  Mission m = create_mission(ws.path());
  append_journal_event(m, testing::move(MissionPhase::intake, MissionPhase::recon), clock);
  // The fractional part of a time is written only when it is not zero, so this step makes the
  // third line end in ".250+00:00" where a whole second has no fraction.
  clock.advance(std::chrono::milliseconds(250));
  append_journal_event(m, testing::move(MissionPhase::recon, MissionPhase::contract), clock);
  const auto lines = journal_lines(m);
  ASSERT_EQ(lines.size(), 3u);
  // Starts empty to match the first line's link, then carries each line's hash to the next.
  std::string previous;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const records::Envelope e = records::parse_journal_envelope(lines[i]);
    EXPECT_EQ(e.sequence, i + 1);
    EXPECT_EQ(e.previous_hash, previous);
    previous = e.hash;
  }
  EXPECT_EQ(records::parse_journal_envelope(lines[2]).at, "2024-01-01T00:00:00.250+00:00");
  EXPECT_EQ(m.last_hash, previous);
  EXPECT_EQ(m.sequence, 3u);
  EXPECT_EQ(m.state.identity.revision, 3u);
  EXPECT_EQ(m.state.focus.phase, MissionPhase::contract);
}

TEST(Journal, CreationRules) {
  TempDir ws;
  // A second creation is refused even when it carries the current state.
  Mission m = create_mission(ws.path());
  const std::string before = journal_bytes(m);
  EXPECT_EQ(failure([&] { append_journal_event(m, records::CreatedEvent{m.state}); }),
            "creation can only be the first mission event");
  EXPECT_EQ(journal_bytes(m), before);

  // A state differing anywhere, however deep, is refused; an invalid one
  // gives the validation message. Neither creates the journal.
  const fsys::path dir = ensure_mission_dir(ws.path(), "m-2");
  // The refusals below leave this mission at sequence 0, which is why one object can serve for all
  // of them.
  Mission fresh = Mission::begin(dir, initial_state("m-2"));
  records::MissionState deep = initial_state("m-2");
  // One extra entry in a nested list is enough to make the states unequal.
  deep.environment->lockfiles.push_back("package-lock.json");
  EXPECT_EQ(failure([&] { append_journal_event(fresh, records::CreatedEvent{deep}); }),
            "creation event does not match the mission state");
  records::MissionState blank = initial_state("m-2");
  blank.contract.outcome = " ";
  EXPECT_EQ(failure([&] { append_journal_event(fresh, records::CreatedEvent{blank}); }),
            "mission outcome cannot be empty");
  EXPECT_FALSE(fsys::exists(fresh.journal_path));
  EXPECT_EQ(fresh.sequence, 0u);

  // Only the creation makes the file: an event before it finds no journal.
  EXPECT_NE(failure([&] { append_journal_event(fresh, knowledge("k", "x")); }), "");
  EXPECT_FALSE(fsys::exists(fresh.journal_path));
  // And a creation never takes over an existing file.
  ws.write(".vireton/missions/m-2/journal.jsonl", "");
  // The file is empty, so it holds no history to protect, yet its mere existence is enough to
  // refuse the creation.
  EXPECT_NE(failure([&] {
              append_journal_event(fresh, records::CreatedEvent{initial_state("m-2")});
            }),
            "");
  EXPECT_EQ(ws.read(".vireton/missions/m-2/journal.jsonl"), "");
}

TEST(Journal, RefusedEventChangesNothing) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  const std::string before = journal_bytes(m);
  const records::MissionState state = m.state;
  const std::string hash = m.last_hash;
  EXPECT_EQ(failure([&] {
              // The mission is still in intake after its creation, so a move out of recon does not
              // fit.
              append_journal_event(m, testing::move(MissionPhase::recon, MissionPhase::contract));
            }),
            "transition source does not match current phase");
  EXPECT_EQ(journal_bytes(m), before);
  EXPECT_EQ(m.state, state);
  EXPECT_EQ(m.last_hash, hash);
  EXPECT_EQ(m.sequence, 1u);
}

// The length of the line an event gets at `clock`'s time as the next line.
std::size_t line_length(const Mission& m, const records::MissionEvent& event, const Clock& clock) {
  records::Envelope e{m.sequence + 1, utc_time_text(clock.now()), m.last_hash,
                      sha256_tag("any"), event};
  return records::write_journal_line(e).size();
}

// A knowledge event whose line is exactly `length` bytes long.
records::KnowledgeRecordedEvent event_of_line_length(const Mission& m, std::size_t length,
                                                      const Clock& clock) {
  records::KnowledgeRecordedEvent e = knowledge("k", "");
  const std::size_t bare = line_length(m, e, clock);
  e.record.content.assign(length - bare, 'a');
  EXPECT_EQ(line_length(m, e, clock), length);
  return e;
}

TEST(Journal, LineLimitIsExact) {
  TempDir ws;
  FakeClock clock;
  Mission m = create_mission(ws.path());
  const auto too_long = event_of_line_length(m, kJournalLineLimit + 1, clock);
  const std::string before = journal_bytes(m);
  EXPECT_EQ(failure([&] { append_journal_event(m, too_long, clock); }),
            "mission event exceeds its 1048576 byte limit");
  EXPECT_EQ(journal_bytes(m), before);
  // The refused append left the sequence and last hash alone, so this event is measured for the
  // same place in the chain and is one byte shorter.
  append_journal_event(m, event_of_line_length(m, kJournalLineLimit, clock), clock);
  EXPECT_EQ(journal_lines(m).back().size(), kJournalLineLimit);
}

TEST(Journal, JournalLimitIsExact) {
  TempDir ws;
  FakeClock clock;
  Mission created = create_mission(ws.path());
  // Blank lines carry no event and pad the file to just below the limit.
  const std::size_t line = 1000;
  // Leaves room for the 1000-byte line and its line feed; the final 1 is the line feed of the
  // padding itself. After the padding exactly 1001 bytes are free.
  const std::size_t pad = kJournalLimit - journal_bytes(created).size() - (line + 1) - 1;
  fs::append_line(created.journal_path, std::string(pad, ' '));
  // The padding was written behind the first object's back, so the mission is opened again to
  // learn the new end of the file.
  Mission m = testing::reopen(created);
  EXPECT_EQ(m.journal_end + line + 1, kJournalLimit);

  // One byte more than fits, so the limit must count the line feed as well.
  const auto one_more = event_of_line_length(m, line + 1, clock);
  EXPECT_EQ(failure([&] { append_journal_event(m, one_more, clock); }),
            "mission journal would exceed its 67108864 byte limit");
  append_journal_event(m, event_of_line_length(m, line, clock), clock);
  EXPECT_EQ(fsys::file_size(m.journal_path), kJournalLimit);
  // Two, not three: the padding line takes up bytes but no sequence number.
  EXPECT_EQ(testing::reopen(m).sequence, 2u);
}

TEST(Journal, FragmentIsCutBeforeTheNextLine) {
  // What an interrupted append can leave: part of a line, part of a
  // character, garbage after a line feed, a blank tail.
  const std::vector<std::string> fragments = {
      "{\"sequence\":2,\"at\":\"20", "{\"content\":\"caf\xC3", "\n\xE2\x82", "  \t",
      std::string(3, '\0')};
  for (const std::string& fragment : fragments) {
    TempDir ws;
    Mission m = create_mission(ws.path());
    {
      // Writes around the journal code, in binary append mode and with an explicit length, since
      // one fragment consists of NUL bytes.
      FILE* f = std::fopen(m.journal_path.c_str(), "ab");
      std::fwrite(fragment.data(), 1, fragment.size(), f);
      std::fclose(f);
    }
    Mission opened = testing::reopen(m);
    // Opening accepts the damaged tail and counts only the committed creation line.
    EXPECT_EQ(opened.sequence, 1u);
    append_journal_event(opened, knowledge("k", "after the fragment"));
    Mission again = testing::reopen(opened);
    EXPECT_EQ(again.sequence, 2u);
    // The state rebuilt from the file must equal the one that was kept in memory.
    EXPECT_EQ(again.state, opened.state);
    for (const std::string& line : journal_lines(again)) {
      // The fragment that begins with a line feed can leave a blank line, which holds no event to
      // parse.
      if (!line.empty()) {
        EXPECT_NO_THROW(records::parse_journal_envelope(line)) << line;
      }
    }
  }
}

TEST(Journal, RefusesToCutLinesItDidNotWrite) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  // A second object on the same journal. Its append leaves the first one believing that the file
  // ends after the creation line.
  Mission other = testing::reopen(m);
  append_journal_event(other, knowledge("k", "written elsewhere"));
  const std::string before = journal_bytes(m);
  // The surplus here is a complete line, not the tail of an interrupted append, so cutting it
  // would lose a committed event.
  EXPECT_EQ(failure([&] { append_journal_event(m, knowledge("k2", "x")); }),
            fmt::format("appending to {}: mission journal holds lines this mission did not "
                        "write; open it again",
                        m.journal_path.string()));
  EXPECT_EQ(journal_bytes(m), before);
}

TEST(Journal, MissingOrShortenedJournalIsAnError) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  append_journal_event(m, knowledge("k", "x"));
  ::truncate(m.journal_path.c_str(), 10);
  // The message gives the size found, here 10 bytes, against the size the mission has committed.
  EXPECT_NE(failure([&] { append_journal_event(m, knowledge("k2", "y")); })
                .find("mission journal is shorter than its committed history (10 of"),
            std::string::npos);
  fsys::remove(m.journal_path);
  EXPECT_NE(failure([&] { append_journal_event(m, knowledge("k2", "y")); })
                .find("No such file or directory"),
            std::string::npos);
  EXPECT_FALSE(fsys::exists(m.journal_path)) << "a later append must not start a new chain";
  // Neither failed append was counted; the two are the creation and the first knowledge event.
  EXPECT_EQ(m.sequence, 2u);
}

TEST(Journal, FailedWriteIsUndone) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  const std::string before = journal_bytes(m);
  const records::MissionState state = m.state;
  // A file-size limit a few bytes past the end makes the write stop short.
  struct sigaction ignore {}, old {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
  // code under test can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // afterwards.
  struct rlimit tight = saved;
  // Room for ten bytes of the new line, so part of it reaches the file before the error and has to
  // be removed.
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const std::string text = failure([&] { append_journal_event(m, knowledge("k", "long enough")); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  EXPECT_EQ(journal_bytes(m), before);
  EXPECT_EQ(m.state, state);
  // The same object stays usable after the failure, without being opened again.
  append_journal_event(m, knowledge("k", "long enough"));
  EXPECT_EQ(testing::reopen(m).sequence, 2u);
}

TEST(Journal, SymlinkOnThePathRefusesTheAppend) {
  for (const char* linked : {".vireton", ".vireton/missions", ".vireton/missions/m-1"}) {
    TempDir ws;
    Mission m = create_mission(ws.path());
    const fsys::path real = ws.path() / "elsewhere";
    // The directory is moved and a link put in its place, so the old path still leads to the same
    // journal. Without a check for links the append would succeed.
    fsys::rename(ws.path() / linked, real);
    fsys::create_directory_symlink(real, ws.path() / linked);
    const std::string before = journal_bytes(m);
    EXPECT_EQ(failure([&] { append_journal_event(m, knowledge("k", "x")); }),
              "mission storage path contains a symlink: " + (ws.path() / linked).string())
        << linked;
    EXPECT_EQ(journal_bytes(m), before);
  }
  // The walk goes on above the workspace root.
  TempDir outer;
  fsys::create_directory(outer.path() / "real");
  fsys::create_directory_symlink(outer.path() / "real", outer.path() / "link");
  // The root keeps the link in its spelling; a resolved path would no longer show it.
  const fsys::path root = outer.path() / "link" / "ws";
  fsys::create_directory(root);
  EXPECT_EQ(failure([&] { create_mission(root); }),
            "mission storage path contains a symlink: " + (outer.path() / "link").string());
}

// Captures warnings while alive.
class WarningLog {
 public:
  WarningLog() {
    auto filter = log::Filter::parse("warn");
    log::install(std::make_shared<const log::Logger>(
        log::Settings{*filter, false}, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          text_ += line;
        }));
  }
  ~WarningLog() { log::install(std::shared_ptr<const log::Logger>()); }
  std::string text() {
    // The sink may run on another thread, so the text is copied under the lock.
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Creation is event 1, so reaching 31 takes thirty knowledge events with the keys k1 to k30. The
// next append is then the 32nd event, the one that triggers a snapshot.
Mission mission_at(const fsys::path& root, std::uint64_t sequence) {
  Mission m = create_mission(root);
  while (m.sequence < sequence) {
    append_journal_event(m, knowledge(fmt::format("k{}", m.sequence), "fact"));
  }
  return m;
}

TEST(Snapshots, EveryThirtySecondEvent) {
  TempDir ws;
  Mission m = mission_at(ws.path(), 31);
  EXPECT_FALSE(fsys::exists(m.dir / "snapshots"));
  append_journal_event(m, knowledge("k31", "fact"));
  std::vector<fsys::path> files;
  for (const auto& entry : fsys::directory_iterator(m.dir / "snapshots")) {
    files.push_back(entry.path().filename());
  }
  // Padding with zeros makes the names sort in the order of their sequence numbers.
  EXPECT_EQ(files, std::vector<fsys::path>{"00000000000000000032.json"});

  const std::string text = ws.read(".vireton/missions/m-1/snapshots/00000000000000000032.json");
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 2,\n  \"sequence\": 32,\n")) << text;
  EXPECT_TRUE(text.ends_with("\n}"));
  const json::Value v = json::parse(text);
  // Index 31 is the 32nd line: the snapshot names the hash of the journal line it was taken after.
  EXPECT_EQ(v.find("journal_hash")->as_string(),
            records::parse_journal_envelope(journal_lines(m)[31]).hash);
  const records::MissionState back = records::read_mission_state(*v.find("state"));
  EXPECT_EQ(back, m.state);
  std::string compact;
  // The state hash is taken over the compact form, not over the indented text in the file, so
  // checking it needs the state serialised again.
  records::serialize_mission_state_compact(back, compact);
  EXPECT_EQ(v.find("state_hash")->as_string(), sha256_tag(compact));
  EXPECT_EQ(file_mode(m.dir / "snapshots"), "700");
}

TEST(Snapshots, FailureIsOnlyAWarning) {
  TempDir ws;
  Mission m = mission_at(ws.path(), 31);
  // A stale temporary file of that name makes the snapshot fail.
  ws.write(".vireton/missions/m-1/snapshots/.00000000000000000032.tmp", "stale");
  WarningLog warnings;
  // The journal line is committed before the snapshot is tried, so the event counts although the
  // snapshot fails.
  append_journal_event(m, knowledge("k31", "fact"));
  EXPECT_EQ(m.sequence, 32u);
  EXPECT_EQ(testing::reopen(m).sequence, 32u);
  EXPECT_FALSE(fsys::exists(m.dir / "snapshots" / "00000000000000000032.json"));
  EXPECT_NE(warnings.text().find("mission snapshot 32 not written"), std::string::npos)
      << warnings.text();
  // The warning names the file that is in the way, not the one never made.
  EXPECT_NE(warnings.text().find("writing snapshot " +
                                 (m.dir / "snapshots" / ".00000000000000000032.tmp").string()),
            std::string::npos)
      << warnings.text();
}

TEST(Snapshots, ExistingSnapshotIsLeftAlone) {
  TempDir ws;
  Mission m = mission_at(ws.path(), 31);
  ws.write(".vireton/missions/m-1/snapshots/00000000000000000032.json", "kept");
  append_journal_event(m, knowledge("k31", "fact"));
  // "kept" is not a valid snapshot, which shows that the name alone decides and the content is not
  // replaced.
  EXPECT_EQ(ws.read(".vireton/missions/m-1/snapshots/00000000000000000032.json"), "kept");
  EXPECT_FALSE(fsys::exists(m.dir / "snapshots" / ".00000000000000000032.tmp"));
}

TEST(Snapshots, RenderedForm) {
  // The hashes here are arbitrary text: rendering writes the fields as given and computes nothing.
  MissionSnapshot s;
  s.sequence = 64;
  s.journal_hash = "sha256:j";
  s.state_hash = "sha256:s";
  s.state = initial_state();
  const std::string text = render_mission_snapshot(s);
  EXPECT_TRUE(text.starts_with(
      "{\n  \"schema_version\": 2,\n  \"sequence\": 64,\n  \"journal_hash\": \"sha256:j\",\n"
      "  \"state_hash\": \"sha256:s\",\n  \"state\": {\n    \"schema_version\": 2,\n"))
      << text;
  EXPECT_EQ(records::read_mission_state(*json::parse(text).find("state")), s.state);
  EXPECT_EQ(snapshot_file_name(32), "00000000000000000032.json");
}

// The lower-case prefix before the colon picks the algorithm, and the digest after it is not
// looked at, so even "sha1:" is accepted. The function returns the tag computed from the input and
// does not report a mismatch; comparing it with the stored hash is left to the caller.
TEST(HashText, AlgorithmsByName) {
  const records::MissionEvent event = knowledge("k", "x");
  const std::string input = records::write_journal_hash_input(3, "t", "p", event);
  struct Case {
    std::string stored;
    std::string want;  // "" for refused
  };
  const Case cases[] = {
      {"sha256:whatever", sha256_tag(input)},
      {"sha1:whatever", "sha1:" + sha1_hex(input)},
      {"sha1:", "sha1:" + sha1_hex(input)},
      {"SHA256:abc", ""},
      {"Sha1:abc", ""},
      {"md5:abc", ""},
      {"sha256", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string error =
        failure([&] { got = verify_journal_hash(3, "t", "p", event, c.stored); });
    if (c.want.empty()) {
      EXPECT_EQ(error, "mission journal uses an unsupported hash algorithm") << c.stored;
    } else {
      EXPECT_EQ(got, c.want) << c.stored;
    }
  }
  // The published digests of "abc" pin both algorithms to fixed values, since the cases above
  // compute their expectations with the same helpers.
  EXPECT_EQ(sha256_tag("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_tag("abc"), "sha1:a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace vireton::mission
