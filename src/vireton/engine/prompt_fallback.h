#pragma once
// Tool calls for engines without native tools: the tools are described in
// the system text, the model writes each call as a fenced JSON block, and
// those blocks in the reply become ordinary tool-use blocks.

#include <string>
#include <string_view>
#include <vector>

#include "vireton/engine/engine.h"

namespace vireton::engine {

// One whole engine call; the request goes unchanged to an engine with
// native tools (or when it offers none), otherwise through the protocol.
Response complete_with_tool_fallback(Engine& engine,
                                     const EngineRequest& request);
// The same with the engine's stream(); the sink sees the raw text, fenced
// blocks included, and only the returned response is rewritten.
Response stream_with_tool_fallback(Engine& engine, const EngineRequest& request,
                                   const DeltaSink& sink);

// The system text with the tool catalogue and the calling rules appended.
std::string append_tool_prompt(std::string_view system,
                               const std::vector<ToolDefinition>& tools);

// Turns fenced JSON tool calls in the response's text blocks into tool-use
// blocks ("call_0", "call_1", ...), placed after the remaining prose.
void parse_fenced_tool_calls(Response& response);

}  // namespace vireton::engine
