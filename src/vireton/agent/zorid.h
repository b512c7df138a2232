#pragma once
// Zorid, the executor: the one object that holds what an agent needs across
// the runs of a session (engine, tools, symbols, constitution, conversation,
// limits) and the shared handles through which other threads cancel or
// steer a run. Used by one run at a time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/agent/constitution.h"
#include "vireton/agent/interjections.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine.h"
#include "vireton/mission/episode.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/store.h"
#include "vireton/mission/tracer.h"
#include "vireton/records/environment_record.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/tool.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::engine {
class EngineQuota;
}  // namespace vireton::engine

namespace vireton::repo {
class RelevanceGate;
}

namespace vireton::agent {

// Deletes the gate where its type is known, so that this header need not
// bring in the repository graph's headers for one pointer.
struct RelevanceGateDeleter {
  RelevanceGateDeleter() = default;
  RelevanceGateDeleter(std::default_delete<repo::RelevanceGate>) {}  // NOLINT
  void operator()(repo::RelevanceGate* gate) const noexcept;
};
using RelevanceGatePtr = std::unique_ptr<repo::RelevanceGate, RelevanceGateDeleter>;

// The run limits and switches of an executor.
struct ZoridSettings {
  std::uint64_t max_steps = 20;
  // Never above max_steps.
  std::uint64_t target_steps = 6;
  std::uint64_t stuck_after = 2;
  // Output-token ceiling per engine turn.
  std::uint32_t max_tokens = 8192;
  bool judge = true;
  // None: a safe fraction of the window the engine reports.
  std::optional<std::uint32_t> assigned_tokens;
  // None: 80 per cent of the input limit.
  std::optional<std::uint32_t> compact_at_tokens;
  // Clamped to 1..100 where used.
  std::uint8_t safety_percent = 80;
  std::uint32_t completion_reserve = 8192;
  std::uint32_t protocol_reserve = 512;
  bool compaction_enabled = true;
  // Episode memory: record attempts and hypotheses, recall earlier failures.
  bool memory = true;

  bool operator==(const ZoridSettings&) const = default;
};

// How one run of the step loop ends.
enum class Halt { continue_, done, stuck, budget_exhausted, cancelled };

// "continue", "done", "stuck", "budget_exhausted" or "cancelled".
std::string_view halt_text(Halt halt);

// The result of a run, made by the halt handler.
struct RunOutcome {
  std::vector<std::filesystem::path> changed;
  std::string summary;
  std::optional<tools::VerificationReport> verification;
  std::uint64_t steps_used = 0;
  // Nothing was written: the tool context was a preview.
  bool dry_run = false;
  Halt halt = Halt::continue_;
  // Why the conversation checkpoint this halt was to write was not written.
  std::optional<std::string> checkpoint_failure;
  bool operator==(const RunOutcome&) const = default;
};

// The limits the builders pass to executor_new.
struct HaltingLimits {
  std::uint64_t max_steps = 20;
  std::uint64_t target_steps = 6;
  std::uint64_t stuck_after = 2;
};

// The inputs of one run of the step loop besides the executor.
struct RunInputs {
  std::uint64_t max_steps = 0;
  std::uint64_t target_steps = 0;
  std::uint64_t stuck_after = 0;
  // The run carries out one step of a step-by-step plan.
  bool step_mode = false;
  // The task asks for a change: a final answer after nothing changed is
  // refused.
  bool require_action = false;
};

// Call signatures of the latest tool turns since files last changed.
inline constexpr std::size_t kRecentSignatureCapacity = 4;

// What a stall's rollback gave back its earlier content, and the
// verification that refused the change it undid, kept until a later turn
// changes the tree again.
struct Rollback {
  std::set<std::filesystem::path> files;
  std::optional<tools::VerificationReport> refused_by;
};

// The state of one run of the step loop, dropped at its end.
struct RunState {
  std::uint64_t step = 0;
  std::uint64_t no_progress = 0;
  std::optional<tools::VerificationReport> last_report;
  // The latest verify call's report; dropped when a later turn changes files.
  std::optional<tools::VerificationReport> pending_report;
  // That call ran the whole ladder rather than the syntax tier alone.
  bool pending_full = false;
  // The latest assistant reply text that is not blank.
  std::string last_text;
  bool redirected = false;
  Rollback rolled_back;
  std::vector<std::string> forbidden_signatures;
  std::uint64_t successful_mutations = 0;
  // Tests the engine was told ran before the change and no longer run.
  std::set<std::string> told_not_run;
  // Lines a tier printed anew that the engine was told of.
  std::set<std::string> told_new_output;
  // Oldest first; at most kRecentSignatureCapacity.
  std::deque<std::string> recent_signatures;

  // Appends `signature`, dropping the oldest beyond the capacity.
  void remember_signature(std::string signature);
};

// What one reply did; reset after each reply has arrived.
struct TurnRecord {
  std::uint64_t calls = 0;
  std::uint64_t changed = 0;
  std::optional<bool> done;
  bool repeated = false;
};

// Asked before every mutating tool call when a front end installed one. The
// call blocks until the user answers; implementations are called from the
// run's thread and guard their own state.
class ToolApprover {
 public:
  virtual ~ToolApprover() = default;
  virtual bool approve(std::string_view tool, const nlohmann::json& input) = 0;
  // The same question for the executor's call number `call` (see
  // Zorid::tool_calls), for approvers that must name the very call they
  // ask about; by default the number plays no part.
  virtual bool approve_call(std::uint64_t call, std::string_view tool,
                            const nlohmann::json& input) {
    (void)call;
    return approve(tool, input);
  }
};

// The verification state the executor keeps.
struct VuroriState {
  tools::Vurori ladder;
  // Whether the first run takes the baseline, the census and the ladder on
  // the untouched workspace (false for child agents).
  bool baseline_enabled = true;
};

// The largest compaction threshold, which turns compaction off in effect.
inline constexpr std::uint64_t kNoCompaction = std::numeric_limits<std::uint64_t>::max();

struct Zorid;

// Writes the executor's conversation checkpoint into its mission; installed
// by whoever turns conversation persistence on. Throws its failure.
using ConversationCheckpointer = std::function<void(Zorid&)>;

struct Zorid {
  engine::EnginePtr engine;
  tools::ToolRegistry tools;
  tools::ToolContext tool_context;
  repo::SymbolIndex symbols;
  Constitution constitution;
  mission::Tracer tracer;
  VuroriState vurori;
  ZoridSettings settings;
  // Base of every turn's system text; never changed.
  std::string system_prompt;
  // The conversation, kept across runs of the session.
  std::vector<engine::Message> messages;
  // The operator's task text of the current turn.
  std::string task;
  // Read from the workspace's episode file when the executor was made.
  mission::EpisodeLog episodes;

  std::string current_attempt;
  std::uint64_t attempt_seq = 0;
  std::optional<std::string> attempt_parent;
  // Plan steps not yet carried out.
  std::vector<std::string> plan_remainder;

  // The open mission and, while conversation persistence is on, its
  // execution lock; dropping the executor releases the lock.
  std::optional<mission::Mission> mission;
  std::optional<mission::ExecutionLock> mission_lock;
  std::uint64_t missions_begun = 0;
  std::optional<records::EnvironmentRecord> environment;
  // None: conversation persistence is off.
  std::optional<std::string> policy_identity;
  // Called at every whole-task halt while policy_identity is set.
  ConversationCheckpointer checkpoint_conversation;
  std::shared_ptr<engine::EngineQuota> quota;

  // Shared with other threads for the executor's whole life.
  InterjectionHandle interjections;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Whether a run drops a cancel left from before it. Off when the caller
  // matches each cancel to the turn it was aimed at and clears stale ones
  // itself, so one sent while the turn prepares is not lost.
  bool cancel_cleared_at_run_start = true;

  std::shared_ptr<ToolApprover> approver;
  // Tool calls numbered so far over the executor's life: each call gets the
  // next number, which its approval and its tool_call trace event carry, so
  // two identical calls stay two calls to whoever follows them.
  std::uint64_t tool_calls = 0;
  RelevanceGatePtr relevance_gate;
  // Every path a tool call changed since the set was last emptied.
  std::set<std::filesystem::path> changed;
  // The paths a tool call changed since the current turn began (whatever
  // has left `changed` since still counts as gone).
  std::set<std::filesystem::path> turn_changed;
  // Fixed answer of the intent check; none lets classify_intent decide.
  std::optional<bool> require_action;

  // Compaction threshold in estimated tokens.
  std::uint64_t compact_threshold = 24000;
  // Trailing messages the first compaction pass leaves alone.
  std::uint64_t keep_recent = 6;
  // Leading messages compaction never touches.
  std::uint64_t keep_first = 1;
};

// What executor_new is made from.
struct ExecutorParts {
  engine::EnginePtr engine;
  tools::ToolRegistry tools;
  tools::ToolContext tool_context;
  VuroriState vurori;
  repo::SymbolIndex symbols;
  Constitution constitution;
  HaltingLimits limits;
  mission::Tracer tracer;
  std::uint32_t max_tokens = 8192;
  bool judge = true;
};

// A fresh executor: the Zorid prompt, settings from the parts and the
// defaults (target_steps kept at most max_steps), the episodes of the
// workspace's episode file, a new interjection queue and cancel flag,
// everything else empty.
Zorid executor_new(ExecutorParts parts);

// The executor with its relevance gate replaced (an earlier one dropped).
Zorid with_relevance_gate(Zorid executor, RelevanceGatePtr gate);

// The changed paths in the set's (sorted) order.
std::vector<std::filesystem::path> list_changed_paths(
    const std::set<std::filesystem::path>& changed);

}  // namespace vireton::agent
