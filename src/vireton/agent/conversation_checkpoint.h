#pragma once
// The portable conversation checkpoint: an executor's conversation and run
// state stored in its mission, bound to the execution policy, the task, the
// files it changed and the quota, and restored into a fresh executor of a
// later process.
//
//   check_conversation_restore_supported(root, setup);   // before building
//   check_restore_preconditions(executor, identity);      // persistence on
//   restore_from_checkpoint(executor, mission_id);        // to resume
//   ... follow-up turn; every whole-task halt calls checkpoint_conversation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/agent/checkpoint_policy.h"
#include "vireton/agent/zorid.h"
#include "vireton/engine/budget.h"
#include "vireton/engine/conversation.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::json {
class Value;
}

namespace vireton::agent {

using engine::QuotaSnapshot;
using engine::RecoveryQuota;

// The checkpoint payload.
struct ConversationState {
  std::string policy_hash;
  std::string task;
  std::vector<engine::Message> messages;
  std::set<std::filesystem::path> changed;
  ChangedFileHashes changed_hashes;
  std::optional<bool> require_action;
  std::uint64_t attempt_seq = 0;
  std::string current_attempt;
  std::optional<std::string> attempt_parent;
  std::vector<std::string> plan_remainder;
  std::optional<RecoveryQuota> quota;
  // What the policy hash was taken over, so that a refused restore can say
  // what differs; empty in a checkpoint written before it was kept. Only
  // the object form holds it ("policy_parts", left out when empty).
  PolicyParts policy_parts;
  // Every path of the mission's changed set as it stood before the
  // mission's first write to it, so that a resumed run takes its baseline
  // again where the workspace shows as it was before the mission; none in
  // a checkpoint written before they were kept. Only the object form holds
  // them ("originals", left out when none): {path: null (no file) or
  // {"sha256": hex, "text": bytes}, each member left out when not known}.
  // Older builds kept them as "baseline_workspace": {"digest": hex,
  // "originals": ...}, beside the baseline they took ("baseline"), which
  // is passed over: this build takes the baseline again on every resume.
  // They take no part in what a restore compares.
  std::optional<tools::OriginalFiles> originals;

  bool operator==(const ConversationState&) const = default;
};

// The object form, members in byte order of their names at every level.
// Throws "non-UTF8 changed path" for a path that cannot be written as text.
nlohmann::json conversation_state_to_json(const ConversationState& state);

// Readers of the object form (any order, unknown members ignored, a repeat
// refused, the optional members null when missing) and of the array form
// (every member, in declaration order). Throw json::ReadError.
ConversationState read_conversation_state(const json::Value& value);
RecoveryQuota read_recovery_quota(const json::Value& value);
QuotaSnapshot read_quota_snapshot(const json::Value& value);
// The same from a generic value (what the mission room hands back).
ConversationState read_conversation_state(const nlohmann::json& value);

// What of the run options decides whether a checkpoint can reproduce the
// set-up (the front end fills it from its own options).
struct RestoreSetup {
  bool delegate = false;    // --delegate
  bool mcp_config = false;  // --mcp-config given
  bool dry_run = false;     // --dry-run
};

// Refuses delegation, MCP tools (asked for, or configured in the
// workspace's ".vireton/mcp.json" or ".sarnovel/mcp.json") and dry runs.
void check_conversation_restore_supported(const std::filesystem::path& root,
                                          const RestoreSetup& setup);

// Switches conversation persistence on for a fresh executor, replacing an
// identity set before. Refuses an executor with an open mission, a dry
// run and an empty identity.
void check_restore_preconditions(Zorid& executor, std::string identity);

// Every tool call answered exactly once, every answer asked for.
void check_checkpoint_conversation(const std::vector<engine::Message>& messages);

// The executor's state as a checkpoint would hold it (no mission needed).
ConversationState capture_conversation_state(const Zorid& executor);

// Writes a new conversation checkpoint of the executor's mission; does
// nothing while persistence is off. Changes nothing of the executor. The
// texts of the mission's files before it are kept, in path order, while
// the checkpoint stays within its limit; the rest as digests.
void checkpoint_conversation(Zorid& executor);

// Restores mission `mission_id`'s last conversation checkpoint into a
// fresh executor with persistence on, taking the mission's execution lock.
// Every check comes before anything is installed: a failure leaves the
// executor as it was and releases the lock. A changed file that differs
// from the checkpoint's refuses the restore, naming each such file and the
// ways on. The baseline is to take again with the mission's originals put
// back (never one taken on the changed workspace); a checkpoint that did
// not keep them, of a mission that had changed something, leaves it lost.
void restore_from_checkpoint(Zorid& executor, std::string_view mission_id);

}  // namespace vireton::agent
