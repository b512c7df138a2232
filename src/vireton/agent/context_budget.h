#pragma once
// The context work of one step: the budget (how the engine's window and the
// executor's settings split into completion, protocol and input tokens, and
// where compaction begins), the compaction of the executor's conversation
// and its journal record. Budget figures are 32-bit token counts whose sums
// and products saturate and whose differences stop at 0.

#include <cstdint>
#include <optional>

#include "vireton/agent/compaction.h"
#include "vireton/agent/zorid.h"

namespace vireton::agent {

struct ContextBudget {
  std::optional<std::uint32_t> window;  // the engine's, when it reports one
  std::uint32_t budget = 0;             // the tokens assigned to this agent
  std::uint32_t protocol = 0;
  std::uint32_t completion = 0;
  std::uint32_t input_limit = 0;
  // The compaction threshold after this step's budget (capped at 32 bits),
  // or 0 when compaction is off.
  std::uint32_t compact_at = 0;
  bool operator==(const ContextBudget&) const = default;
};

// The budget for an engine window (none when the engine reports none).
// With compaction enabled it also lowers `compact_threshold` to this step's
// compact-at figure, or sets it outright when compact_at_tokens is given.
ContextBudget apply_context_budget(const ZoridSettings& settings,
                                   std::optional<std::uint32_t> window,
                                   std::uint64_t& compact_threshold);

// The step's compaction of the executor's conversation, when enabled and
// the estimate exceeds compact_threshold: a pass that spares the first
// keep_first and the last keep_recent messages, then, if still over, one
// that spares only the first. The messages changed; nothing when none was.
std::optional<ElidedRange> compact_context(Zorid& executor);

// Journals a compaction of the executor's conversation that elided the
// messages `elided`; nothing without an open mission. The journal's
// refusal or write error is thrown and changes nothing.
void record_compaction(Zorid& executor, std::uint64_t count_before, std::uint64_t count_after,
                       ElidedRange elided);

}  // namespace vireton::agent
