#pragma once
// Conversation checkpoints: the executor's conversation state stored in the
// mission directory as "conversation-<sha256 of the file>.json", bound to
// the journal by the sequence and hash it stood at, and recorded by a safe
// "checkpoint" event. Only the newest safe checkpoint can be loaded, and
// only while its event is still the journal's last.
//
//   write_conversation_checkpoint(mission, state);   // at the end of a run
//   ...                                              // a later process:
//   Mission first = open_mission(root, id);
//   ExecutionLock lock = acquire_execution_lock(first);
//   Mission m = open_mission(root, id);
//   nlohmann::json state = load_conversation_checkpoint(m);
//
// The caller holds the mission's execution lock for both.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/error.h"
#include "vireton/base/time.h"

namespace vireton::mission {

struct Mission;

inline constexpr std::uint64_t kCheckpointLimit = 8388608;
inline constexpr std::string_view kCheckpointSchema = "vireton-conversation/v1";
inline constexpr std::string_view kCheckpointPrefix = "conversation-";

// Writes the file and then appends the safe "checkpoint" event naming it,
// which makes it the mission's last safe checkpoint. The file is one
// compact object, "journal_hash", "mission_id", "payload", "revision",
// "schema", every object of the payload with its members in byte order;
// it is created new, synced and its folder synced before the event is
// appended. Refuses with "unresolved actions cannot be checkpointed" while
// an action is pending and with "conversation checkpoint exceeds 8 MiB";
// both write nothing. A file written before a later failure stays, never
// named by the journal.
void write_conversation_checkpoint(Mission& mission, const nlohmann::json& payload,
                                          const Clock& clock = real_clock());

// The payload of the mission's last safe checkpoint (null when the file
// holds none), after checking that the file is intact, belongs to this
// mission and that nothing has been journaled since. The journal is read
// and replayed again, and its last good line is the one the checkpoint
// must be bound to, so an interrupted append after it does not matter.
// Changes nothing.
nlohmann::json load_conversation_checkpoint(const Mission& mission);

// The error of a load from a mission whose last safe checkpoint is none,
// or none of a conversation: "mission has no conversation checkpoint",
// "mission has no portable conversation checkpoint". Its run kept no
// conversation, so the front ends tell the user how one is kept.
class NoConversationCheckpoint : public ErrorPayload {
 public:
  explicit NoConversationCheckpoint(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

// Whether `name` has the form of a checkpoint file's name:
// "conversation-", 64 lower-case hex digits, ".json".
bool is_checkpoint_file_name(std::string_view name);

// A checkpoint file that no event of the mission's journal names.
struct UnrecordedCheckpoint {
  enum class Kind {
    // Its bytes are not those its name was made from: a write cut short.
    incomplete,
    // Whole and this mission's, bound before the journal's last line,
    // which never recorded it: its writer stopped before the event, and
    // the mission went on without it.
    orphan,
    // Whole and this mission's, bound to the journal's last line (its
    // sequence and hash): its writer stopped before or while appending its
    // event, and nothing happened since. It is the mission's newest
    // conversation.
    unrecorded_last,
    // Whole and this mission's, bound past the journal's last line: the
    // journal lost the lines after it.
    beyond_journal,
    // Anything else; never this mission's writer's to remove.
    other,
  };
  std::filesystem::path path;
  Kind kind = Kind::other;
  std::uint64_t revision = 0;  // for orphan, unrecorded_last and beyond_journal
};

// Sorts the files of `names` (regular files of the mission directory whose
// names pass is_checkpoint_file_name) that `mission`'s journal does not
// name. Reads only those.
std::vector<UnrecordedCheckpoint> unrecorded_checkpoints(
    const Mission& mission, const std::vector<std::string>& names);

}  // namespace vireton::mission
