// Conversation checkpoints: the file written, every refusal of a load, and
// the journal states a load accepts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "mission/mission_fixture.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/write.h"
#include "vireton/mission/checkpoint.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using testing::create_mission;
using testing::journal_bytes;
using testing::knowledge;
using vireton::testing::failure;
using vireton::testing::TempDir;

// Exercises the writing and loading of conversation checkpoints on missions built in temporary
// folders. A checkpoint is a JSON file named by the SHA-256 of its bytes and bound to the journal
// by the sequence and hash of the event just before its own. The helpers reach the loader by three
// routes: through the real writer, by planting a hand-made file under its correct hash, or by
// journaling a name with no file behind it. The table tests give each case a fresh mission, let
// `arrange` bring it into the wanted state, then compare the failure text or the loaded payload.
// Checkpoint text must be built before its event is appended, since the append moves the sequence
// and hash it binds to.
std::string file_of(const Mission& m, const std::string& id) {
  return (m.dir / (id + ".json")).string();
}

// A checkpoint file's text as this mission would bind it now, with some
// members replaced (raw JSON text) or left out (nullopt).
std::string checkpoint_text(const Mission& m,
                            const std::map<std::string, std::optional<std::string>>& changes = {}) {
  // Values are raw JSON text, so callers can put in a wrong type as easily as a wrong value. The
  // map's sorted order is also the member order of the real file, which the size-limit test relies
  // on when it measures this text.
  std::map<std::string, std::optional<std::string>> members = {
      {"journal_hash", json::quote(m.last_hash)},
      {"mission_id", json::quote(m.state.identity.mission_id)},
      {"payload", R"({"turn":1})"},
      {"revision", std::to_string(m.sequence)},
      {"schema", R"("vireton-conversation/v1")"},
  };
  // A nullopt replaces the default but stays in the map as an empty entry; the loop below skips
  // it, which is how a member gets left out.
  for (const auto& [name, value] : changes) members[name] = value;
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (!value) continue;
    // Testing the output length rather than the position keeps the commas right even when the
    // first member is left out: `out` is still just "{" when the second one arrives.
    if (out.size() > 1) out += ",";
    out += json::quote(name) + ":" + *value;
  }
  return out + "}";
}

// Puts `text` where a checkpoint of its hash lives and journals it as the
// last safe checkpoint, as a writer would have.
std::string plant(Mission& m, const std::string& text) {
  // Naming the file by its true hash gets it past the loader's hash check, so a case meets the
  // later check it is about.
  const std::string id = "conversation-" + sha256_hex(text);
  fs::write_new_file(file_of(m, id), text, "planting");
  // This moves `m.sequence` and `m.last_hash` on. The text stays bound to the event before this
  // one, because the caller built it as an argument before the body ran.
  append_journal_event(m, records::CheckpointEvent{id, true});
  return id;
}

// Names `id` as the last safe checkpoint without any file.
void name_checkpoint(Mission& m, const std::string& id) {
  // The append accepts any name, malformed ones included, so the refusals seen in the tests come
  // from the load.
  append_journal_event(m, records::CheckpointEvent{id, true});
}

// Writes through the real writer and returns the new id as a copy, which stays valid when a later
// checkpoint replaces the one in the state.
std::string written(Mission& m, const nlohmann::json& payload = {{"turn", 1}}) {
  write_conversation_checkpoint(m, payload);
  return *m.state.identity.last_safe_checkpoint;
}

// Every regular file of the mission folder tree with its bytes.
std::map<std::string, std::string> contents(const fsys::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    // `is_regular_file` follows links, hence the second test. A FIFO is skipped as well; opening
    // one for reading could block until a writer came.
    if (e.is_regular_file() && !e.is_symlink()) {
      // The journal's limit is the larger one, so the snapshot can also hold the planted
      // checkpoint that is one byte over its own limit.
      out[e.path().string()] = fs::read_whole_file(e.path(), kJournalLimit);
    }
  }
  return out;
}

TEST(ConversationCheckpoint, WrittenFileIsNamedByItsBytesAndBoundToTheJournal) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  append_journal_event(m, knowledge("k1", "seen"));
  // Both values are taken before the write, because the write appends an event and moves them on.
  const std::string hash_before = m.last_hash;
  const std::uint64_t sequence_before = m.sequence;

  // Keys are out of order at three depths, so the expected text below shows that sorting reaches
  // objects nested in arrays too.
  const nlohmann::json payload = {{"b", 1}, {"a", {{"z", true}, {"y", {1, {{"d", 0}, {"c", nullptr}}}}}}};
  write_conversation_checkpoint(m, payload);

  // Spelled out by hand instead of using `checkpoint_text`, to pin the exact bytes. The mission's
  // first event and the knowledge event make the sequence 2, so the revision is 2 and the
  // checkpoint's own event becomes number 3.
  const std::string text =
      R"({"journal_hash":")" + hash_before +
      R"(","mission_id":"m-1","payload":{"a":{"y":[1,{"c":null,"d":0}],"z":true},"b":1},)"
      R"("revision":2,"schema":"vireton-conversation/v1"})";
  const std::string id = "conversation-" + sha256_hex(text);
  EXPECT_EQ(fs::read_whole_file(file_of(m, id), kCheckpointLimit), text);
  struct stat st {};
  ASSERT_EQ(::stat(file_of(m, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a conversation can hold secrets";

  const auto lines = testing::journal_lines(m);
  const records::Envelope last = records::parse_journal_envelope(lines.back());
  EXPECT_EQ(last.sequence, sequence_before + 1);
  // The event and the file point at the same predecessor: this hash is also the file's
  // `journal_hash`. That shared link is what ties the two together.
  EXPECT_EQ(last.previous_hash, hash_before);
  EXPECT_EQ(last.event, records::MissionEvent(records::CheckpointEvent{id, true}));
  EXPECT_EQ(m.state.identity.last_safe_checkpoint, id);

  EXPECT_EQ(load_conversation_checkpoint(m), payload);
  EXPECT_EQ(load_conversation_checkpoint(testing::reopen(m)), payload);
}

TEST(ConversationCheckpoint, SamePayloadTwiceMakesTwoFilesAndTheNewestLoads) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  const std::string first = written(m, {{"turn", 1}});
  const std::string second = written(m, {{"turn", 1}});
  // The payloads are equal but the bindings are not: the first checkpoint's event advanced the
  // sequence and hash, so the second file has other bytes and therefore another name.
  EXPECT_NE(first, second);
  EXPECT_TRUE(fsys::is_regular_file(file_of(m, first)));
  EXPECT_EQ(load_conversation_checkpoint(m), nlohmann::json({{"turn", 1}}));
}

TEST(ConversationCheckpoint, WriteRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(Mission&)> arrange;
    nlohmann::json payload;
    std::string failure;
  };
  // The second payload is a string of exactly the limit, so it is the quotes and the other members
  // that push the file over. The limit covers the whole file, not the payload.
  const Case cases[] = {
      {"pending action",
       [](Mission& m) {
         // An intent with no outcome journaled after it leaves the action pending in the mission
         // state.
         append_journal_event(m, records::ConsequentialIntentEvent{
                                     {"call-1", "edit_file", "sha256:00", 0}});
       },
       {{"turn", 1}},
       "unresolved actions cannot be checkpointed"},
      {"over 8 MiB", [](Mission&) {}, std::string(kCheckpointLimit, 'x'),
       "conversation checkpoint exceeds 8 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    Mission m = create_mission(ws.path());
    c.arrange(m);
    // Taken after `arrange`, whose own journal append would otherwise show up as a difference.
    const auto before = contents(m.dir);
    const Mission kept = m;
    EXPECT_EQ(failure([&] { write_conversation_checkpoint(m, c.payload); }), c.failure);
    EXPECT_EQ(contents(m.dir), before);
    EXPECT_EQ(m.sequence, kept.sequence);
    EXPECT_EQ(m.state, kept.state);
  }
}

TEST(ConversationCheckpoint, ExactlyTheSizeLimitIsWrittenAndLoaded) {
  TempDir ws;
  Mission m = create_mission(ws.path());
  // The text around a payload string of n bytes.
  const std::size_t frame = checkpoint_text(m, {{"payload", R"("")"}}).size();
  // Each 'x' takes one byte in JSON, and `frame` already counts the two quotes. If the frame were
  // 200 bytes, the payload would be 8388608 - 200 = 8388408 bytes and the file exactly 8 MiB. No
  // event may be appended between measuring and writing, or the revision and hash in the frame
  // could differ.
  const std::string payload(kCheckpointLimit - frame, 'x');
  const std::string id = written(m, payload);
  EXPECT_EQ(fsys::file_size(file_of(m, id)), kCheckpointLimit);
  EXPECT_EQ(load_conversation_checkpoint(m), payload);
}

TEST(ConversationCheckpoint, LoadRefusals) {
  // A well-formed digest that no file in a new mission carries, so cases can use it for a valid
  // name with nothing, a folder or a FIFO behind it.
  const std::string digits(64, 'a');
  struct Case {
    const char* name;
    std::function<void(Mission&)> arrange;
    std::string failure;  // {file}: the checkpoint file named last
  };
  // The name cases separate length from characters. "conversation" is one character short of the
  // 13-character prefix, so it counts as another kind of checkpoint. The "g" case and the path
  // case (6 + 58 characters) both have the right length of 64, so it must be their characters that
  // get them refused.
  const Case cases[] = {
      {"an action still pending",
       [](Mission& m) {
         written(m);
         append_journal_event(m, records::ConsequentialIntentEvent{
                                     {"call-1", "edit_file", "sha256:00", 0}});
       },
       "unresolved action requires operator reconciliation"},
      {"no checkpoint", [](Mission&) {}, "mission has no conversation checkpoint"},
      {"a checkpoint of another kind", [](Mission& m) { name_checkpoint(m, "attempt-3"); },
       "mission has no portable conversation checkpoint"},
      {"twelve characters", [](Mission& m) { name_checkpoint(m, "conversation"); },
       "mission has no portable conversation checkpoint"},
      {"the prefix alone", [](Mission& m) { name_checkpoint(m, "conversation-"); },
       "invalid checkpoint identity"},
      {"63 digits",
       [&](Mission& m) { name_checkpoint(m, "conversation-" + digits.substr(1)); },
       "invalid checkpoint identity"},
      {"65 digits", [&](Mission& m) { name_checkpoint(m, "conversation-" + digits + "a"); },
       "invalid checkpoint identity"},
      {"a g among the digits",
       [&](Mission& m) { name_checkpoint(m, "conversation-g" + digits.substr(1)); },
       "invalid checkpoint identity"},
      {"a path in place of the digits",
       [](Mission& m) { name_checkpoint(m, "conversation-../../" + std::string(58, 'a')); },
       "invalid checkpoint identity"},
      {"upper-case digits",
       [](Mission& m) {
         std::string id = written(m);
         // 13 is the length of "conversation-", so just the digits change. Upper-case digits pass
         // as a valid name, but the comparison with the lower-case computed hash fails.
         for (std::size_t i = 13; i < id.size(); ++i) id[i] = static_cast<char>(std::toupper(id[i]));
         // Must come before the new name is journaled: until then the state still holds the id of
         // the real file.
         fsys::copy_file(file_of(m, *m.state.identity.last_safe_checkpoint), file_of(m, id));
         name_checkpoint(m, id);
       },
       "conversation checkpoint hash mismatch"},
      {"no such file",
       [&](Mission& m) { name_checkpoint(m, "conversation-" + digits); },
       "reading {file}: No such file or directory"},
      {"a symbolic link to the real file",
       [](Mission& m) {
         const std::string id = written(m);
         // The link leads to the correct bytes, so the refusal can come only from its being a
         // link.
         fsys::rename(file_of(m, id), m.dir / "moved.json");
         fsys::create_symlink(m.dir / "moved.json", file_of(m, id));
       },
       "mission storage path contains a symlink: {file}"},
      {"a folder", [&](Mission& m) {
         fsys::create_directory(file_of(m, "conversation-" + digits));
         name_checkpoint(m, "conversation-" + digits);
       },
       "checkpoint is not a regular file"},
      {"a FIFO", [&](Mission& m) {
         // A failed assertion leaves this lambda, not the test. A plain blocking open of a FIFO
         // for reading would hang here, so the case also shows that the load gets past that.
         ASSERT_EQ(::mkfifo(file_of(m, "conversation-" + digits).c_str(), 0600), 0);
         name_checkpoint(m, "conversation-" + digits);
       },
       "checkpoint is not a regular file"},
      {"one byte over the limit",
       [](Mission& m) { plant(m, std::string(kCheckpointLimit + 1, ' ')); },
       "checkpoint exceeds size limit"},
      {"one byte changed",
       [](Mission& m) {
         const std::string id = written(m);
         std::string text = fs::read_whole_file(file_of(m, id), kCheckpointLimit);
         // The first "turn" in the text is the payload key. The file stays valid JSON with a
         // correct binding, so the hash is the one thing that gives the change away.
         text[text.find("turn")] = 'T';
         fsys::remove(file_of(m, id));
         fs::write_new_file(file_of(m, id), text, "rewriting");
       },
       "conversation checkpoint hash mismatch"},
      {"not JSON", [](Mission& m) { plant(m, R"({"schema":)"); },
       "EOF while parsing a value at line 1 column 10"},
      {"not an object", [](Mission& m) { plant(m, "[]"); }, "checkpoint identity mismatch"},
      {"another schema",
       [](Mission& m) {
         plant(m, checkpoint_text(m, {{"schema", R"("vireton-conversation/v2")"}}));
       },
       "checkpoint identity mismatch"},
      {"no schema", [](Mission& m) { plant(m, checkpoint_text(m, {{"schema", std::nullopt}})); },
       "checkpoint identity mismatch"},
      {"another mission",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"mission_id", R"("m-2")"}})); },
       "checkpoint identity mismatch"},
      {"a mission id that is not text",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"mission_id", "1"}})); },
       "checkpoint identity mismatch"},
      {"no revision",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"revision", std::nullopt}})); },
       "checkpoint revision missing"},
      {"a negative revision",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"revision", "-1"}})); },
       "checkpoint revision missing"},
      {"a fractional revision",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"revision", "1.5"}})); },
       "checkpoint revision missing"},
      {"a revision as text",
       [](Mission& m) {
         // The number is the right one and only its type is wrong.
         plant(m, checkpoint_text(m, {{"revision", json::quote(std::to_string(m.sequence))}}));
       },
       "checkpoint revision missing"},
      {"an event after the checkpoint",
       [](Mission& m) {
         written(m);
         // On a new mission the checkpoint has revision 1 and its event is number 2; this event
         // becomes number 3, so the checkpoint is no longer the last thing that happened.
         append_journal_event(m, knowledge("later", "something happened"));
       },
       "mission advanced beyond this checkpoint; review interrupted work"},
      {"the largest revision",
       [](Mission& m) {
         // A matching revision is one less than the sequence of the checkpoint's event. Adding one
         // to this value wraps to 0 in 64 bits, and that must still end in the ordinary refusal.
         plant(m, checkpoint_text(m, {{"revision", std::to_string(UINT64_MAX)}}));
       },
       "mission advanced beyond this checkpoint; review interrupted work"},
      {"a journal of blank lines",
       [](Mission& m) {
         written(m);
         // `m` keeps its state in memory while the file on disk is emptied, so the refusal shows
         // that the load reads the journal again.
         fsys::resize_file(m.journal_path, 0);
         fs::append_line(m.journal_path, "  ");
       },
       "mission journal is empty"},
      {"another journal hash",
       [](Mission& m) {
         // The revision is left correct, so the load gets as far as comparing the hash.
         plant(m, checkpoint_text(m, {{"journal_hash", json::quote("sha256:" + std::string(64, '0'))}}));
       },
       "checkpoint journal binding mismatch"},
      {"a journal hash that is not text",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"journal_hash", "null"}})); },
       "checkpoint journal binding mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    Mission m = create_mission(ws.path());
    c.arrange(m);
    std::string want = c.failure;
    // The path is known only once `arrange` has named a checkpoint. The optional is read just for
    // cases with the placeholder, as "no checkpoint" leaves it empty; 6 is the length of "{file}".
    if (const auto at = want.find("{file}"); at != std::string::npos) {
      want.replace(at, 6, file_of(m, *m.state.identity.last_safe_checkpoint));
    }
    const auto before = contents(m.dir);
    const Mission kept = m;
    EXPECT_EQ(failure([&] { load_conversation_checkpoint(m); }), want);
    EXPECT_EQ(contents(m.dir), before) << "a load changes nothing";
    EXPECT_EQ(m.state, kept.state);
  }
}

TEST(ConversationCheckpoint, LoadsAcrossWhatTheJournalMayHoldAfterIt) {
  struct Case {
    const char* name;
    std::function<void(Mission&)> arrange;
    nlohmann::json payload;
  };
  const Case cases[] = {
      {"blank lines at the end",
       [](Mission& m) {
         // Neither an empty line nor one of spaces and tabs counts as an event after the
         // checkpoint.
         written(m);
         fs::append_line(m.journal_path, "");
         fs::append_line(m.journal_path, " \t ");
       },
       {{"turn", 1}}},
      // An append cut short after the checkpoint is no event: the resume
      // goes ahead as the replay would.
      {"an interrupted append after it",
       [](Mission& m) {
         written(m);
         const std::string fragment = R"({"sequence":99,"at":"2024-)";
         // Written straight to the file, with no closing quote or line feed, because
         // `append_journal_event` would add a complete event.
         UniqueFd fd(::open(m.journal_path.c_str(), O_WRONLY | O_APPEND));
         write_all(fd.get(), fragment);
       },
       {{"turn", 1}}},
      {"no payload member",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"payload", std::nullopt}})); },
       nullptr},
      {"a payload that is not an object",
       [](Mission& m) { plant(m, checkpoint_text(m, {{"payload", R"([1,"two",null])"}})); },
       {1, "two", nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    Mission m = create_mission(ws.path());
    c.arrange(m);
    // `m` knows nothing of the bytes that `arrange` wrote directly to the journal, so this covers
    // a mission whose memory is behind its file.
    EXPECT_EQ(load_conversation_checkpoint(m), c.payload);
    // As a resume would see it: opened again from the disk.
    EXPECT_EQ(load_conversation_checkpoint(testing::reopen(m)), c.payload);
  }
}

}  // namespace
}  // namespace vireton::mission
