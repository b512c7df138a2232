/*
 * Saves a conversation into its mission's checkpoint and brings it back into a fresh executor. To
 * save, checkpoint_conversation captures the executor's state, turns it into JSON, trims the kept
 * file texts to the size limit and hands the payload to the mission store. To restore,
 * restore_from_checkpoint takes the mission's lock, parses the payload and compares policy, task,
 * tool calls, file hashes and quota before it assigns the executor's fields. Saving is off until
 * check_restore_preconditions has set the policy identity, which it must do before a mission is
 * open. Writer and reader share the member names and have to change together.
 */
#include "vireton/agent/conversation_checkpoint.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vireton/agent/resumed_baseline.h"
#include "vireton/base/error.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/log.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/checkpoint.h"
#include "vireton/mission/store.h"
#include "vireton/tools/vurori/syntax.h"

namespace vireton::agent {
namespace {

using json::Field;
using json::Presence;

// The position of an entry is the field number that read_conversation_state switches on, so a new
// entry or a changed order needs the switch changed too. The members policy_parts, originals and
// baseline_workspace are not listed and reach that reader's handler for other members instead.
constexpr Field kStateFields[] = {
    {"policy_hash"},
    {"task"},
    {"messages"},
    {"changed"},
    {"changed_hashes"},
    {"require_action", Presence::optional},
    {"attempt_seq"},
    {"current_attempt"},
    {"attempt_parent", Presence::optional},
    {"plan_remainder"},
    {"quota", Presence::optional},
};
constexpr json::RecordShape kStateShape{.expectation = "struct ConversationState",
                                        .fields = kStateFields,
                                        .surplus = json::Surplus::fewer_in_array};

constexpr Field kQuotaFields[] = {
    {"max_requests", Presence::optional}, {"max_tokens", Presence::optional}, {"spent"}};
constexpr json::RecordShape kQuotaShape{.expectation = "struct RecoveryQuota",
                                        .fields = kQuotaFields,
                                        .surplus = json::Surplus::fewer_in_array};

// What older builds kept the originals in, beside a digest of the
// workspace that this build no longer takes.
constexpr Field kBaselineWorkspaceFields[] = {{"digest"}, {"originals"}};
constexpr json::RecordShape kBaselineWorkspaceShape{.expectation = "struct BaselineWorkspace",
                                                    .fields = kBaselineWorkspaceFields,
                                                    .array_form = false};

constexpr Field kOriginalFields[] = {{"sha256", Presence::optional},
                                     {"text", Presence::optional}};
constexpr json::RecordShape kOriginalShape{.expectation = "struct OriginalFile",
                                           .fields = kOriginalFields,
                                           .array_form = false};

// Room left in a checkpoint file beside its payload: the journal hash, the
// mission id, the revision and the schema.
constexpr std::uint64_t kCheckpointEnvelope = 1024;

constexpr Field kSnapshotFields[] = {{"requests"}, {"tokens"}};
constexpr json::RecordShape kSnapshotShape{.expectation = "struct QuotaSnapshot",
                                           .fields = kSnapshotFields,
                                           .surplus = json::Surplus::fewer_in_array};

// Refuses a path that is not UTF-8, since a JSON string has to be valid Unicode and an altered
// name would no longer match the file on restore. One such path among the changed files, hashes or
// originals makes the whole save fail.
std::string path_text(const std::filesystem::path& path) {
  if (!utf8::is_valid(path.native())) throw Error("non-UTF8 changed path");
  return path.native();
}

nlohmann::json optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json quota_to_json(const RecoveryQuota& q) {
  return {{"max_requests", optional_u64(q.max_requests)},
          {"max_tokens", optional_u64(q.max_tokens)},
          {"spent", {{"requests", q.spent.requests}, {"tokens", q.spent.tokens}}}};
}

// Keeps apart a file that did not exist, written as null, and one that did, written as an object.
// The object lacks the text when it is unknown or not UTF-8, and lacks the digest when that is
// empty, so even an empty object still says that the file existed.
nlohmann::json original_to_json(const tools::OriginalFile& original) {
  if (!original.existed) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  if (!original.sha256.empty()) out["sha256"] = original.sha256;
  if (original.text && utf8::is_valid(*original.text)) out["text"] = *original.text;
  return out;
}

nlohmann::json originals_to_json(const tools::OriginalFiles& originals) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, original] : originals) out[path_text(path)] = original_to_json(original);
  return out;
}

tools::OriginalFile read_original_file(const json::Value& value) {
  if (value.is_null()) return tools::OriginalFile{.existed = false, .sha256 = {}, .text = {}};
  tools::OriginalFile out;
  json::read_record(value, kOriginalShape, [&](std::size_t field, const json::Value& v) {
    if (field == 0) {
      out.sha256 = json::read_string(v);
    } else {
      out.text = json::read_string(v);
    }
  });
  return out;
}

tools::OriginalFiles read_originals(const json::Value& value) {
  tools::OriginalFiles out;
  for (const json::Member& m : json::map_ref(value)) {
    const bool added =
        out.emplace(std::filesystem::path(m.name), read_original_file(m.value)).second;
    // A path listed twice is refused at its second name, so neither entry silently wins.
    if (!added) json::fail(m.name_position, json::duplicate_field(m.name));
  }
  return out;
}

// The originals of an older build's "baseline_workspace".
tools::OriginalFiles read_baseline_workspace(const json::Value& value) {
  tools::OriginalFiles out;
  json::read_record(value, kBaselineWorkspaceShape, [&](std::size_t field, const json::Value& v) {
    if (field == 0) {
      // The digest is read for its type alone and its value is dropped.
      json::read_string(v);
      return;
    }
    out = read_originals(v);
  });
  return out;
}

// The size of the checkpoint file the payload makes, at most.
std::uint64_t checkpoint_bytes(const nlohmann::json& payload) {
  std::string text;
  json::Writer(text).generic(payload);
  return text.size() + kCheckpointEnvelope;
}

// Keeps the originals' texts, in path order, while the checkpoint stays
// within its limit; those left out are kept as digests only.
void fit_original_texts(nlohmann::json& payload) {
  const auto originals = payload.find("originals");
  if (originals == payload.end()) return;
  // The texts are taken out first so that the measurement covers what must be kept in any case;
  // they are then put back one by one while there is room. Measuring serialises the whole payload,
  // so it is done once and the growth is added up by hand.
  std::vector<std::pair<std::string, std::string>> texts;
  for (auto& [path, original] : originals->items()) {
    if (!original.is_object() || !original.contains("text")) continue;
    texts.emplace_back(path, original["text"].get<std::string>());
    original.erase("text");
  }
  if (texts.empty()) return;
  std::uint64_t bytes = checkpoint_bytes(payload);
  for (auto& [path, text] : texts) {
    // The member and the comma before it.
    const std::uint64_t more = json::quote("text").size() + json::quote(text).size() + 2;
    // For the text abc, `more` is 6 for the quoted name, 5 for the quoted text and 2 for the colon
    // and comma, 13 in all. Skipping instead of stopping lets a shorter text later in the order
    // still fit: with 500 bytes left, one needing 600 is passed over and a following one needing
    // 200 is kept.
    if (bytes + more > mission::kCheckpointLimit) continue;
    bytes += more;
    (*originals)[path]["text"] = std::move(text);
  }
}

// The refusal of a restore whose changed files differ from the
// checkpoint's: each such file and what befell it, and the ways on.
std::string files_changed_since(const ChangedFileHashes& kept, const ChangedFileHashes& now,
                                const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::canonical(root, ec);
  if (ec) base = root;
  std::set<std::filesystem::path> paths;
  // Collecting the paths of both sides in a set names each file once, in path order, even when it
  // is on one side only.
  for (const auto* hashes : {&kept, &now}) {
    for (const auto& [path, digest] : *hashes) paths.insert(path);
  }
  std::vector<std::string> told;
  for (const std::filesystem::path& path : paths) {
    const auto was = kept.find(path);
    const auto is = now.find(path);
    const bool both = was != kept.end() && is != now.end();
    if (both && was->second == is->second) continue;
    // A path that resolves elsewhere now is in one of them only.
    const bool then = was != kept.end() && was->second;
    // An absent digest is taken as no file. Digest a then b reads as edited, a then none as
    // deleted, none then b as created; a path without a digest that appears on one side only has
    // neither and reads as moved.
    const bool today = is != now.end() && is->second;
    const char* what = then && today ? "edited" : then ? "deleted" : today ? "created" : "moved";
    const std::optional<std::filesystem::path> relative = tools::path_under_root(base, path);
    told.push_back(fmt::format(
        "{} was {}", utf8::escape_controls((relative ? *relative : path).native()), what));
  }
  return fmt::format(
      "checkpoint workspace files changed; review before resuming: {} since the checkpoint; "
      "undo {} to resume the mission, or begin a new mission",
      fmt::join(told, ", "), told.size() == 1 ? "that edit" : "those edits");
}

bool exists_following_links(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Absent optional values are written as null, while policy_parts and originals are left out when
// there is nothing to write. A changed file without a digest keeps its entry, with null, because
// the restore compares paths as well as digests.
nlohmann::json conversation_state_to_json(const ConversationState& s) {
  nlohmann::json changed = nlohmann::json::array();
  for (const auto& path : s.changed) changed.push_back(path_text(path));
  nlohmann::json hashes = nlohmann::json::object();
  for (const auto& [path, digest] : s.changed_hashes) {
    hashes[path_text(path)] = digest ? nlohmann::json(*digest) : nlohmann::json(nullptr);
  }
  nlohmann::json out = {
      {"policy_hash", s.policy_hash},
      {"task", s.task},
      {"messages", engine::messages_to_generic(s.messages)},
      {"changed", std::move(changed)},
      {"changed_hashes", std::move(hashes)},
      {"require_action",
       s.require_action ? nlohmann::json(*s.require_action) : nlohmann::json(nullptr)},
      {"attempt_seq", s.attempt_seq},
      {"current_attempt", s.current_attempt},
      {"attempt_parent",
       s.attempt_parent ? nlohmann::json(*s.attempt_parent) : nlohmann::json(nullptr)},
      {"plan_remainder", s.plan_remainder},
      {"quota", s.quota ? quota_to_json(*s.quota) : nlohmann::json(nullptr)},
  };
  if (!s.policy_parts.empty()) out["policy_parts"] = s.policy_parts;
  // An empty map is written too: the restore tells it apart from a missing member, which means
  // that the originals were not kept.
  if (s.originals) out["originals"] = originals_to_json(*s.originals);
  return out;
}

QuotaSnapshot read_quota_snapshot(const json::Value& value) {
  QuotaSnapshot out;
  json::read_record(value, kSnapshotShape, [&](std::size_t field, const json::Value& v) {
    (field == 0 ? out.requests : out.tokens) = json::read_u64(v);
  });
  return out;
}

RecoveryQuota read_recovery_quota(const json::Value& value) {
  RecoveryQuota out;
  json::read_record(value, kQuotaShape, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: out.max_requests = json::read_u64(v); break;
      case 1: out.max_tokens = json::read_u64(v); break;
      default: out.spent = read_quota_snapshot(v); break;
    }
  });
  return out;
}

ConversationState read_conversation_state(const json::Value& value) {
  ConversationState out;
  // Verdicts rest on the originals, so they are read as strictly as the
  // members above; an older build's stand in for them where they are not
  // there.
  std::optional<tools::OriginalFiles> originals;
  std::optional<tools::OriginalFiles> older;
  bool originals_seen = false;
  bool workspace_seen = false;
  const auto other = [&](const json::Member& m) {
    if (m.name == "originals" || m.name == "baseline_workspace") {
      const bool newer = m.name == "originals";
      bool& seen = newer ? originals_seen : workspace_seen;
      if (seen) json::fail(m.name_position, json::duplicate_field(m.name));
      seen = true;
      // The member is marked as seen before this test, so a null followed by a second member of
      // the same name is still a duplicate. Null itself leaves the originals absent.
      if (m.value.is_null()) return;
      if (newer) {
        originals = read_originals(m.value);
      } else {
        older = read_baseline_workspace(m.value);
      }
      return;
    }
    if (m.name != "policy_parts") return;
    // Only explains a refusal: a form this version does not know is passed
    // over, not refused.
    try {
      out.policy_parts = json::read_string_map(m.value);
    } catch (const Error&) {
      out.policy_parts.clear();
    }
  };
  json::read_record(value, kStateShape, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: out.policy_hash = json::read_string(v); break;
      case 1: out.task = json::read_string(v); break;
      case 2: out.messages = json::read_list(v, engine::read_message); break;
      case 3:
        out.changed.clear();
        for (std::string& p : json::read_string_list(v)) out.changed.insert(std::move(p));
        break;
      case 4: {
        out.changed_hashes.clear();
        // A repeated path keeps its last digest here, unlike in read_originals, where a repeat is
        // refused.
        for (const json::Member& m : json::map_ref(v)) {
          out.changed_hashes.insert_or_assign(
              std::filesystem::path(m.name),
              json::read_optional(m.value, [](const json::Value& d) { return json::read_string(d); }));
        }
        break;
      }
      case 5: out.require_action = json::read_bool(v); break;
      case 6: out.attempt_seq = json::read_u64(v); break;
      case 7: out.current_attempt = json::read_string(v); break;
      case 8: out.attempt_parent = json::read_string(v); break;
      case 9: out.plan_remainder = json::read_string_list(v); break;
      default: out.quota = read_recovery_quota(v); break;
    }
  }, other);
  // The choice waits until the whole record is read, so the order of the members in the JSON does
  // not matter. When both were given, originals wins even if it is empty, because the optional is
  // tested and not the map.
  out.originals = originals ? std::move(originals) : std::move(older);
  return out;
}

ConversationState read_conversation_state(const nlohmann::json& value) {
  return read_conversation_state(json::from_generic(value));
}

// Judges the setup and the workspace without changing either. The mere presence of one of the two
// mcp.json files refuses the restore, whatever it contains, and these tests come before the
// dry-run one, so their message is the one shown when both apply.
void check_conversation_restore_supported(const std::filesystem::path& root,
                                          const RestoreSetup& setup) {
  static constexpr std::string_view kNoMcp =
      "conversation restore does not yet support MCP or delegated tools";
  if (setup.delegate || setup.mcp_config) throw Error(std::string(kNoMcp));
  if (exists_following_links(root / ".vireton" / "mcp.json") ||
      exists_following_links(root / ".sarnovel" / "mcp.json")) {
    throw Error(std::string(kNoMcp));
  }
  if (setup.dry_run) {
    throw Error("preview overlays cannot yet be restored from conversation checkpoints");
  }
}

// The tests come before the assignments, so a refusal leaves the executor as it was. This has to
// run while the executor has no mission, and so before restore_from_checkpoint, which gives it
// one.
void check_restore_preconditions(Zorid& executor, std::string identity) {
  if (executor.mission) throw Error("enable checkpoints before starting a mission");
  if (executor.tool_context.preview) {
    throw Error("preview overlays cannot yet be restored from conversation checkpoints");
  }
  if (identity.empty()) throw Error("checkpoint policy identity is required");
  executor.policy_identity = std::move(identity);
  executor.checkpoint_conversation = [](Zorid& z) { checkpoint_conversation(z); };
}

// Walks the blocks in order and keeps the ids of calls not yet answered. A call must come from the
// assistant with an id that is neither empty nor still pending, and a result from the user for a
// pending id. Call a, call b, result b, result a passes; a result before its call fails, and so
// does a second result for the same call. An id may be used again once it is answered.
void check_checkpoint_conversation(const std::vector<engine::Message>& messages) {
  if (messages.empty()) throw Error("empty conversation checkpoint");
  std::set<std::string> pending;
  for (const engine::Message& message : messages) {
    for (const engine::Content& block : message.content) {
      if (const auto* use = block.as_tool_use()) {
        if (message.role != engine::Role::assistant || use->id.empty() ||
            pending.contains(use->id)) {
          throw Error("invalid checkpoint tool call");
        }
        pending.insert(use->id);
      } else if (const auto* result = block.as_tool_result()) {
        if (message.role != engine::Role::user || pending.erase(result->id) == 0) {
          throw Error("unmatched checkpoint tool result");
        }
      }
    }
  }
  if (!pending.empty()) throw Error("checkpoint contains unresolved tool calls");
}

// The conversation is checked first, so a save in the middle of a round of tool calls is refused
// before any file is hashed. The hashes are computed at this moment, not copied from the executor,
// and are what restore_from_checkpoint later compares the workspace with.
ConversationState capture_conversation_state(const Zorid& executor) {
  check_checkpoint_conversation(executor.messages);
  ConversationState state;
  state.policy_hash = conversation_policy_hash(executor);
  state.policy_parts = policy_parts(executor);
  state.task = executor.task;
  state.messages = executor.messages;
  state.changed = executor.changed;
  state.changed_hashes = hash_changed_files(executor, executor.changed);
  state.require_action = executor.require_action;
  state.attempt_seq = executor.attempt_seq;
  state.current_attempt = executor.current_attempt;
  state.attempt_parent = executor.attempt_parent;
  state.plan_remainder = executor.plan_remainder;
  if (executor.quota) state.quota = executor.quota->checkpoint();
  state.originals = mission_originals(executor);
  return state;
}

void checkpoint_conversation(Zorid& executor) {
  // Without a policy identity saving is off and this returns quietly; with one, a missing mission
  // is an error.
  if (!executor.policy_identity) return;
  const ConversationState state = capture_conversation_state(executor);
  if (!executor.mission) throw Error("no mission to checkpoint");
  nlohmann::json payload = conversation_state_to_json(state);
  fit_original_texts(payload);
  mission::write_conversation_checkpoint(*executor.mission, payload);
}

// The order of the steps matters. The mission is opened once to obtain its lock and again under
// it, and an unrecorded checkpoint is recorded before one is loaded. The policy, task,
// conversation and file comparisons come before the first change to the executor, so a refusal by
// one of them leaves its fields unset, though the mission's own records may have been brought up
// to date by then.
void restore_from_checkpoint(Zorid& executor, std::string_view mission_id) {
  if (!executor.messages.empty() || executor.mission) {
    throw Error("restore requires a fresh executor");
  }
  const std::filesystem::path& root = executor.tool_context.root;
  std::optional<mission::Mission> first = mission::open_mission(root, mission_id);
  mission::ExecutionLock lock = mission::acquire_execution_lock(*first);
  // Only what was read under the lock counts.
  mission::Mission held = mission::open_mission(root, mission_id);
  // A run stopped while it recorded its checkpoint left it whole: that is
  // where the conversation stands.
  mission::record_unrecorded_checkpoint(held, lock);
  // Other leftovers are never taken for records; removing them only tidies
  // up.
  try {
    mission::remove_crash_leftovers(held, lock);
  } catch (...) {
    log::warn("vireton::agent", fmt::format("mission leftovers not removed: {}",
                                            current_error().alternate()));
  }
  const ConversationState state =
      read_conversation_state(mission::load_conversation_checkpoint(held));

  // The hash alone decides; the policy parts serve to word the difference, and the refusal stands
  // without an explanation when they yield none.
  if (conversation_policy_hash(executor) != state.policy_hash) {
    const std::string what = policy_difference(state.policy_parts, policy_parts(executor));
    throw Error(fmt::format("checkpoint execution policy or provider differs{}{}",
                            what.empty() ? "" : ": ", what));
  }
  if (state.task != held.state.contract.outcome) throw Error("checkpoint task/contract mismatch");
  check_checkpoint_conversation(state.messages);
  // Hashes are taken afresh for the checkpoint's changed paths, and the comparison covers paths as
  // well as digests. A mission that had changed other files is not affected by edits outside that
  // set, since those are not hashed here.
  if (const ChangedFileHashes now = hash_changed_files(executor, state.changed);
      now != state.changed_hashes) {
    throw Error(files_changed_since(state.changed_hashes, now, root));
  }
  // A quota must be present on both sides or on neither. This comes after the other comparisons
  // because restoring the quota already changes state that the executor holds.
  if (executor.quota && state.quota) {
    executor.quota->restore(*state.quota);
  } else if (executor.quota || state.quota) {
    throw Error("checkpoint quota configuration differs");
  }

  executor.task = state.task;
  executor.messages = state.messages;
  executor.changed = state.changed;
  executor.require_action = state.require_action;
  executor.attempt_seq = state.attempt_seq;
  executor.current_attempt = state.current_attempt;
  executor.attempt_parent = state.attempt_parent;
  executor.plan_remainder = state.plan_remainder;
  // The environment has to be copied before `held` is moved away in the next statement.
  executor.environment = held.state.environment;
  executor.mission = std::move(held);
  executor.mission_lock.reset();
  // The lock taken at the start passes to the executor, which holds it beyond this call.
  executor.mission_lock.emplace(std::move(lock));
  // Resumed runs take no baseline on the workspace: it is not untouched.
  // The first run takes it again where the workspace shows as it was
  // before the mission's changes, which nothing kept from before could
  // tell: what the tests read may have changed anywhere meanwhile.
  tools::Vurori& vurori = executor.vurori.ladder;
  vurori.root = executor.tool_context.root;
  // An empty but present set of originals counts as kept, so the test for changed files is reached
  // only when the checkpoint supplied no originals at all.
  if (!executor.vurori.baseline_enabled) {
    vurori.baseline = tools::BaselineStatus{};
  } else if (state.originals) {
    vurori.baseline = tools::BaselineStatus::to_take_again(*state.originals);
  } else if (state.changed.empty()) {
    // A mission that has changed nothing is as it was.
    vurori.baseline = tools::BaselineStatus::to_take_again({});
  } else {
    vurori.baseline = tools::BaselineStatus::lost(
        "the checkpoint did not keep the mission's files as they were before it");
  }
  first.reset();
}

}  // namespace vireton::agent
