/*
 * Turns the engine's window and the executor's settings into token limits for a step, then
 * shortens and journals the conversation against them. apply_context_budget leaves its limit in
 * the threshold passed by reference, while compact_context reads the executor's compact_threshold,
 * so a new limit has to reach that field before compaction. record_compaction writes down the
 * range a compaction returned.
 */
#include "vireton/agent/context_budget.h"

#include <algorithm>
#include <limits>

namespace vireton::agent {
namespace {

using u32 = std::uint32_t;
constexpr u32 kMax = std::numeric_limits<u32>::max();

u32 add(u32 a, u32 b) { return a > kMax - b ? kMax : a + b; }
u32 sub(u32 a, u32 b) { return a > b ? a - b : 0; }
u32 mul(u32 a, u32 b) {
  // The product is formed in 64 bits, where two 32-bit factors cannot overflow, and capped
  // afterwards.
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > kMax ? kMax : static_cast<u32>(p);
}

// With no window and nothing assigned: the reply, a working context and
// the protocol overhead.
constexpr u32 kDefaultContextTokens = 24000;

}  // namespace

ContextBudget apply_context_budget(const ZoridSettings& settings,
                                   std::optional<std::uint32_t> window,
                                   std::uint64_t& compact_threshold) {
  ContextBudget out;
  out.window = window;
  u32 budget = 0;
  if (window) {
    const u32 pct = std::clamp<u32>(settings.safety_percent, 1, 100);
    const u32 scaled = mul(*window, pct) / 100;
    budget = settings.assigned_tokens ? std::min(*settings.assigned_tokens, scaled) : scaled;
  } else {
    budget = settings.assigned_tokens
                 ? *settings.assigned_tokens
                 : add(add(settings.completion_reserve, kDefaultContextTokens),
                       settings.protocol_reserve);
  }
  budget = std::max<u32>(budget, 1);
  out.budget = budget;
  // The shares are cut so that at least one token is left for input. A budget of 8000 with
  // reserves of 1000 for protocol and 4000 for completion gives completion min(6999, 2000, 4000) =
  // 2000, input 5000 and an automatic compact-at of 4000; a budget of 1 gives 0, 0 and input 1.
  out.protocol = std::min(settings.protocol_reserve, budget - 1);
  out.completion = std::min({sub(sub(budget, out.protocol), 1), std::max<u32>(budget / 4, 1),
                             settings.completion_reserve});
  out.input_limit = std::max<u32>(sub(sub(budget, out.completion), out.protocol), 1);

  u32 compact_at = settings.compact_at_tokens ? *settings.compact_at_tokens
                                              : mul(out.input_limit, 80) / 100;
  compact_at = compact_at == 0 ? 1 : std::min(compact_at, out.input_limit);

  if (settings.compaction_enabled) {
    // The automatic figure can only lower the threshold, so a wider window later does not raise it
    // again; an explicit setting replaces it outright.
    compact_threshold = settings.compact_at_tokens
                            ? compact_at
                            : std::min<std::uint64_t>(compact_threshold, compact_at);
    out.compact_at = static_cast<u32>(std::min<std::uint64_t>(compact_threshold, kMax));
  }
  return out;
}

std::optional<ElidedRange> compact_context(Zorid& executor) {
  if (!executor.settings.compaction_enabled) return std::nullopt;
  auto& messages = executor.messages;
  const std::uint64_t threshold = executor.compact_threshold;
  if (estimate_tokens(messages) <= threshold) return std::nullopt;
  const std::uint64_t count = messages.size();
  // With 10 messages and keep_recent 4 the first pass ends before index 6; with 4 messages or
  // fewer the end is 0.
  const std::uint64_t recent_end = count > executor.keep_recent ? count - executor.keep_recent : 0;
  auto elided = compact_conversation(threshold, executor.keep_first, messages, recent_end);
  if (estimate_tokens(messages) > threshold) {
    elided = join(elided, compact_conversation(threshold, executor.keep_first, messages, count));
  }
  return elided;
}

void record_compaction(Zorid& executor, std::uint64_t count_before, std::uint64_t count_after,
                       ElidedRange elided) {
  if (!executor.mission) return;
  auto& mission = *executor.mission;
  mission::append_journal_event(
      mission, compaction_event(mission.state.conversation.compaction_generation, elided,
                                count_before, count_after, estimate_tokens(executor.messages)));
}

}  // namespace vireton::agent
