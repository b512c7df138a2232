#pragma once
// session/prompt: the editor's prompt becomes one task text and one turn of
// the session's executor (planned on the session's first turn, a follow-up
// of the kept conversation afterwards), answered with its stop reason and
// mission id once the turn has ended.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vireton::agent {
enum class Halt;
}  // namespace vireton::agent

namespace vireton::acp {

struct AcpAgent;

// One content block's text: a text block's text, a resource link's uri, an
// embedded resource's uri and text under its placeholder, "[{type}
// content]" for any other block.
std::string acp_prompt_block_text(const nlohmann::json& block);

// The non-empty block texts joined with "\n"; empty when `prompt` is
// missing or not an array.
std::string acp_prompt_task(const nlohmann::json& params);

// end_turn, max_turn_requests or cancelled.
std::string_view acp_stop_reason(agent::Halt halt);

// The handler of session/prompt; runs on the calling thread until the turn
// has ended. Throws an Error carrying RpcError.
nlohmann::json acp_prompt_turn(AcpAgent& agent, const nlohmann::json& params);

}  // namespace vireton::acp
