/*
 * Makes executors from their parts and holds the small helpers around them. executor_new is where
 * limits become settings and where the handles shared with other threads, the interjection queue
 * and the cancel flag, are created.
 */
#include "vireton/agent/zorid.h"

#include <algorithm>

#include "vireton/agent/system_prompt.h"
#include "vireton/repo/rovav/gate.h"

namespace vireton::agent {

// Needs the full type from gate.h, since deleting an incomplete type would not run its destructor
// properly.
void RelevanceGateDeleter::operator()(repo::RelevanceGate* gate) const noexcept { delete gate; }

std::string_view halt_text(Halt halt) {
  switch (halt) {
    case Halt::continue_: return "continue";
    case Halt::done: return "done";
    case Halt::stuck: return "stuck";
    case Halt::budget_exhausted: return "budget_exhausted";
    case Halt::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumeration.
  return "continue";
}

// Appends first and trims after, so with a capacity of 4 the fifth signature pushes out the first.
void RunState::remember_signature(std::string signature) {
  recent_signatures.push_back(std::move(signature));
  while (recent_signatures.size() > kRecentSignatureCapacity) recent_signatures.pop_front();
}

Zorid executor_new(ExecutorParts parts) {
  ZoridSettings settings;
  settings.max_steps = parts.limits.max_steps;
  // A target of 30 with a maximum of 20 becomes 20.
  settings.target_steps = std::min(parts.limits.target_steps, parts.limits.max_steps);
  settings.stuck_after = parts.limits.stuck_after;
  settings.max_tokens = parts.max_tokens;
  // The reserve equals the output ceiling of a turn, so keep the two together when changing
  // either.
  settings.completion_reserve = parts.max_tokens;
  settings.judge = parts.judge;
  // Must come before the return below, which moves tool_context out of `parts` and may leave its
  // root empty.
  auto episodes = mission::load_episode_log(parts.tool_context.root);
  return Zorid{
      .engine = std::move(parts.engine),
      .tools = std::move(parts.tools),
      .tool_context = std::move(parts.tool_context),
      .symbols = std::move(parts.symbols),
      .constitution = std::move(parts.constitution),
      .tracer = std::move(parts.tracer),
      .vurori = std::move(parts.vurori),
      .settings = settings,
      .system_prompt = std::string(kZoridSystemPrompt),
      .messages = {},
      .task = {},
      .episodes = std::move(episodes),
      .current_attempt = {},
      .attempt_seq = 0,
      .attempt_parent = std::nullopt,
      .plan_remainder = {},
      .mission = std::nullopt,
      .mission_lock = std::nullopt,
      .missions_begun = 0,
      .environment = std::nullopt,
      .policy_identity = std::nullopt,
      .checkpoint_conversation = nullptr,
      .quota = nullptr,
      .interjections = std::make_shared<InterjectionQueue>(),
      .cancel = std::make_shared<std::atomic<bool>>(false),
      .approver = nullptr,
      .relevance_gate = nullptr,
      .changed = {},
      .turn_changed = {},
      .require_action = std::nullopt,
      .compact_threshold = 24000,
      .keep_recent = 6,
      .keep_first = 1,
  };
}

// The executor holds a unique pointer and cannot be copied, so callers move it in and take the
// returned one.
Zorid with_relevance_gate(Zorid executor, RelevanceGatePtr gate) {
  executor.relevance_gate.reset();
  executor.relevance_gate = std::move(gate);
  return executor;
}

std::vector<std::filesystem::path> list_changed_paths(
    const std::set<std::filesystem::path>& changed) {
  // Copies the paths, so the list stays valid when the set is emptied later.
  return {changed.begin(), changed.end()};
}

}  // namespace vireton::agent
