/*
 * Stores a conversation in a file named by the hash of its own bytes and ties it to one position
 * in the mission's journal. Writing renders the payload with the journal's current sequence and
 * hash, makes the file durable, then appends the event that names it. Loading goes the other way:
 * it takes the id from the state, checks the bytes against it, then the mission, the revision and
 * the journal hash, and only then returns the payload. Files the journal does not name are sorted
 * with the same reader, but bad content there gives a kind instead of an error.
 */
#include "vireton/mission/checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/journal_reader.h"
#include "vireton/mission/storage.h"

namespace vireton::mission {
namespace {

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kDigestLength = 64;

// The hash and sequence are those before the checkpoint's own event. They cannot include it,
// because the event names the hash of this text. With the journal at 12 the file says revision 12
// and its event becomes 13.
std::string render(const Mission& m, const nlohmann::json& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("journal_hash").string(m.last_hash);
  w.key("mission_id").string(m.state.identity.mission_id);
  w.key("payload").generic(payload);
  w.key("revision").u64(m.sequence);
  w.key("schema").string(kCheckpointSchema);
  w.end_object();
  return out;
}

// Takes both cases, so an id with upper-case digits passes the shape check; the hash comparison in
// the load still refuses it.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The checks on the recorded id come before any path is built from it: a
// valid id is "conversation-" and 64 hex digits, nothing a path can bend.
const std::string& checkpoint_id(const records::MissionState& state) {
  // The returned reference points into `state`, which must outlive its use.
  const auto& id = state.identity.last_safe_checkpoint;
  if (!id) throw typed_error<NoConversationCheckpoint>("mission has no conversation checkpoint");
  // A missing id, or one of another kind, gets the typed error that callers can tell apart. An id
  // with the right prefix but a malformed digest gets a plain error below.
  if (id->size() <= 12 || !id->starts_with(kCheckpointPrefix)) {
    throw typed_error<NoConversationCheckpoint>("mission has no portable conversation checkpoint");
  }
  // The length must be exactly 13 + 64 = 77; the loop stops at the first character that is not a
  // hex digit.
  bool hex = id->size() == kCheckpointPrefix.size() + kDigestLength;
  for (std::size_t i = kCheckpointPrefix.size(); hex && i < id->size(); ++i) {
    hex = is_hex_digit((*id)[i]);
  }
  if (!hex) throw Error("invalid checkpoint identity");
  return *id;
}

std::string read_checkpoint(const std::filesystem::path& path) {
  const std::string what = fmt::format("reading {}", path.string());
  // Opened without waiting (a FIFO in its place must not hang a resume) and
  // checked on the descriptor itself.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  if (!fd) throw os_error(errno, what);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, what);
  if (!S_ISREG(st.st_mode)) throw Error("checkpoint is not a regular file");
  // The writer refuses text above this same limit.
  fs::ReadResult read = fs::read_descriptor(fd.get(), kCheckpointLimit, what);
  if (read.truncated) throw Error("checkpoint exceeds size limit");
  return std::move(read.content);
}

// The journal as it stands on disk, replayed: its last good line is the
// one the checkpoint's event must be.
Replay replay_on_disk(const Mission& m) {
  const std::string what = fmt::format("reading {}", m.journal_path.string());
  UniqueFd fd = open_storage_file(m.journal_path, O_RDONLY, what);
  fs::ReadResult read = fs::read_descriptor(fd.get(), kJournalLimit, what);
  if (read.truncated) {
    throw Error::format("mission journal exceeds its {} byte limit", kJournalLimit);
  }
  // Replays the bytes just read rather than using the state in memory, so the caller compares
  // against what the disk holds now.
  return replay_journal(read.content);
}

// Sets `revision` only after the bytes, the field types and the mission id have passed; earlier
// returns leave it as the caller had it.
UnrecordedCheckpoint::Kind sort_unrecorded(const Mission& m, const std::filesystem::path& path,
                                           std::string_view digest, std::uint64_t& revision) {
  using Kind = UnrecordedCheckpoint::Kind;
  std::string bytes;
  try {
    // A file that cannot be opened, is not regular or is over the limit is not judged further.
    bytes = read_checkpoint(path);
  } catch (...) {
    return Kind::other;
  }
  // Compared before parsing: a file cut short would usually fail to parse too and would then be
  // taken for foreign content.
  if (sha256_hex(bytes) != digest) return Kind::incomplete;
  nlohmann::json file;
  try {
    file = json::to_generic(json::parse(bytes));
  } catch (...) {
    return Kind::other;
  }
  if (!file.is_object()) return Kind::other;
  const auto schema = file.find("schema");
  const auto id = file.find("mission_id");
  const auto at = file.find("revision");
  const auto hash = file.find("journal_hash");
  // The type checks come before the typed reads below; a negative or fractional revision is not an
  // unsigned number and ends here.
  if (schema == file.end() || !schema->is_string() || id == file.end() || !id->is_string() ||
      at == file.end() || !at->is_number_unsigned() || hash == file.end() || !hash->is_string()) {
    return Kind::other;
  }
  // Compared as strings: g++ takes json's own comparison, instrumented, for
  // a possible null dereference.
  if (schema->get_ref<const std::string&>() != kCheckpointSchema ||
      id->get_ref<const std::string&>() != m.state.identity.mission_id) {
    return Kind::other;
  }
  revision = at->get<std::uint64_t>();
  // With the journal at 9, revision 12 is beyond it, 7 is an orphan, and 9 goes on to the hash
  // check. The hash is compared for the last case only.
  if (revision > m.sequence) return Kind::beyond_journal;
  if (revision < m.sequence) return Kind::orphan;
  // Bound to the last line but to another hash: not what this journal's
  // writer could have left.
  if (hash->get_ref<const std::string&>() != m.last_hash) return Kind::other;
  return Kind::unrecorded_last;
}

}  // namespace

bool is_checkpoint_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  // 13 + 64 + 5 = 82 characters; with the length fixed, the substr below covers exactly the
  // digest.
  if (name.size() != kCheckpointPrefix.size() + kDigestLength + suffix.size() ||
      !name.starts_with(kCheckpointPrefix) || !name.ends_with(suffix)) {
    return false;
  }
  for (const char c : name.substr(kCheckpointPrefix.size(), kDigestLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<UnrecordedCheckpoint> unrecorded_checkpoints(const Mission& mission,
                                                         const std::vector<std::string>& names) {
  std::vector<UnrecordedCheckpoint> found;
  const std::vector<std::string>& recorded = mission.state.workspace.snapshots;
  for (const std::string& name : names) {
    if (!is_checkpoint_file_name(name)) continue;
    // Drops the 5 characters of ".json", because the state lists ids without the suffix. The view
    // points into `name`, which outlives it.
    const std::string_view id = std::string_view(name).substr(0, name.size() - 5);
    // A recorded file is skipped without being opened, so damage to it is not reported here.
    if (std::find(recorded.begin(), recorded.end(), id) != recorded.end()) continue;
    UnrecordedCheckpoint c;
    c.path = mission.dir / name;
    c.kind = sort_unrecorded(mission, c.path, id.substr(kCheckpointPrefix.size()), c.revision);
    found.push_back(std::move(c));
  }
  return found;
}

void write_conversation_checkpoint(Mission& mission, const nlohmann::json& payload,
                                   const Clock& clock) {
  if (!mission.state.pending_actions.empty()) {
    throw Error("unresolved actions cannot be checkpointed");
  }
  const std::string text = render(mission, payload);
  if (text.size() > kCheckpointLimit) throw Error("conversation checkpoint exceeds 8 MiB");

  // The name follows from the content, including the journal position, so the same payload at
  // another position gets another name.
  std::string id = std::string(kCheckpointPrefix) + sha256_hex(text);
  const std::filesystem::path path = mission.dir / (id + ".json");
  refuse_symlinked_path(path);
  const std::string what = fmt::format("writing conversation checkpoint {}", path.string());
  {
    // O_EXCL turns an existing file of this name into an error instead of writing over it.
    UniqueFd fd = open_storage_file(path, O_WRONLY | O_CREAT | O_EXCL, what);
    write_all(fd.get(), text, what);
    if (::fsync(fd.get()) != 0) throw os_error(errno, what);
  }
  // The event must never name a file whose entry a crash could lose.
  sync_dir(mission.dir);
  append_journal_event(mission, records::CheckpointEvent{std::move(id), true}, clock);
}

nlohmann::json load_conversation_checkpoint(const Mission& mission) {
  const records::MissionState& state = mission.state;
  if (!state.pending_actions.empty()) {
    throw Error("unresolved action requires operator reconciliation");
  }
  const std::string& id = checkpoint_id(state);
  const std::filesystem::path path = mission.dir / (id + ".json");
  refuse_symlinked_path(path);
  const std::string bytes = read_checkpoint(path);
  // Lower-case only: the file name is always written that way.
  if (sha256_hex(bytes) != std::string_view(id).substr(kCheckpointPrefix.size())) {
    throw Error("conversation checkpoint hash mismatch");
  }

  const nlohmann::json file = json::to_generic(json::parse(bytes));
  // Null stands for both a missing member and a file that is not an object, so each check below
  // needs one test. The pointers lead into `file` and are valid only inside this function.
  const auto member = [&](const char* name) -> const nlohmann::json* {
    if (!file.is_object()) return nullptr;
    const auto it = file.find(name);
    return it == file.end() ? nullptr : &*it;
  };
  const nlohmann::json* schema = member("schema");
  const nlohmann::json* mission_id = member("mission_id");
  if (!schema || !schema->is_string() || *schema != kCheckpointSchema || !mission_id ||
      !mission_id->is_string() || *mission_id != state.identity.mission_id) {
    throw Error("checkpoint identity mismatch");
  }
  const nlohmann::json* revision = member("revision");
  if (!revision || !revision->is_number_unsigned()) throw Error("checkpoint revision missing");
  const auto at = revision->get<std::uint64_t>();
  // The event must be the journal's last: written at 12, it is 13, and one further event makes 14,
  // which is refused. The first test keeps the largest value from wrapping to 0.
  if (at == UINT64_MAX || at + 1 != mission.sequence) {
    throw Error("mission advanced beyond this checkpoint; review interrupted work");
  }

  const Replay journal = replay_on_disk(mission);
  // Without a good line there is no link to compare the stored hash with.
  if (journal.sequence == 0) throw Error("mission journal is empty");
  const nlohmann::json* journal_hash = member("journal_hash");
  // The stored hash was the journal's last when the file was rendered, so it must now be the
  // predecessor that the checkpoint's event links to.
  if (!journal_hash || !journal_hash->is_string() || *journal_hash != journal.previous_hash) {
    throw Error("checkpoint journal binding mismatch");
  }
  const nlohmann::json* carried = member("payload");
  // Returned as a copy, since `file` ends with this function.
  return carried ? *carried : nlohmann::json();
}

}  // namespace vireton::mission
