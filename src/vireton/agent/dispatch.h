#pragma once
// The tool half of a step: each call of a reply, one after another, passes
// the guards, the user's approval (mutating tools, when an approver is
// installed), the mission journal and the tool itself, and becomes a
// tool_result; a `verify` call is answered by the loop through Vurori.
// Afterwards the turn's calls as a whole are compared with the recent turns
// to catch a model that repeats itself without effect.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vireton/agent/tool_call.h"
#include "vireton/agent/zorid.h"

namespace vireton::agent {

inline constexpr std::string_view kRepeatedCallMessage =
    "That was the same tool call, with the same arguments, as one you made a moment ago, and it "
    "changed nothing. Cycling back to it will not produce a different result. Read the error "
    "above and do something different: check the file's actual contents, try a different "
    "approach, or state plainly what is blocking you.";

// What one conversation holds of tool-call inputs, all of them together,
// as JSON text and as JSON values: inputs are resent with every later
// request and never compacted, and a value takes far more memory than its
// text. A call whose input would take the conversation past either bound
// is not run, and the conversation keeps it without its input.
inline constexpr std::size_t kMaxHeldToolInputBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxHeldToolInputValues = std::size_t{1} << 20;

// The compact JSON array of [name as written, input] per call, objects'
// members in sorted order; ids play no part. An input whose text passes
// mission::kTracedInputBytes stands as {"input_bytes": n, "input_sha256":
// hex}, so that signatures stay small and equal inputs still match.
std::string call_signature(const std::vector<ToolCall>& calls);

// Handles the calls (at least one) and appends one user message of their
// tool_results, and the repeated-call notice when the turn repeated itself
// without effect. A mission journal error ends the run: it is thrown, but
// only after every call of the turn got a tool_result (an error one for
// those not carried out), so the conversation never holds unpaired calls.
void dispatch_tool_calls(Zorid& executor, RunState& state, TurnRecord& turn, std::uint64_t step,
                         const std::vector<ToolCall>& calls);

}  // namespace vireton::agent
