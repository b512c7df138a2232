#pragma once
// One run of the executor: numbered steps (engine turns) until the run
// halts. Each step adds the budget notice and the user's interjections,
// budgets and compacts the context, asks the engine for one reply and
// handles it (tool calls dispatched, a blank reply nudged, a final answer
// verified); the halting decision then ends the run or goes on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vireton/agent/zorid.h"
#include "vireton/engine/conversation.h"
#include "vireton/mission/tracer.h"

namespace vireton::agent {

inline constexpr std::string_view kEmptyReplyMessage =
    "Your last reply was empty. This usually means the response was truncated before any "
    "content was produced. Reply with a tool call, or a short statement of what you intend to "
    "do.";

// The notice for a step past the target: how many steps are left and what
// the engine should do with them. Nothing up to the target.
std::optional<std::string> budget_notice(std::uint64_t max_steps, std::uint64_t target_steps,
                                         std::uint64_t step);

// The stream sink of one step: thinking goes to the trace as thought, text
// as agent_message, and text marks the step as streamed.
class TraceStreamDelta {
 public:
  TraceStreamDelta(const mission::Tracer& tracer, std::uint64_t step)
      : tracer_(&tracer), step_(step), streamed_(std::make_shared<std::atomic<bool>>(false)) {}
  void operator()(engine::StreamDelta delta) const;
  bool streamed() const { return streamed_->load(); }

 private:
  const mission::Tracer* tracer_;
  std::uint64_t step_;
  std::shared_ptr<std::atomic<bool>> streamed_;
};

// The first run of an executor that takes a baseline (not in a dry run):
// the test census and the ladder on the untouched workspace, or for a
// resumed mission where the workspace shows as it was before the
// mission's changes. A cancelled capture throws and takes none, so that
// the next run takes it.
void capture_baseline(Zorid& executor);

// Runs the loop until it halts; the halt handler's outcome, or the error
// that ended the run (engine, journal, verification), thrown. The cancel
// flag is cleared when the run starts: only a cancel during the run ends
// it, also one during its baseline, before the first turn.
RunOutcome step_loop(Zorid& executor, const RunInputs& inputs);

}  // namespace vireton::agent
