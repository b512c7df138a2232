#pragma once
// The conversation's names, declared only: enough for a header that passes
// requests, replies and tool definitions around, with
// vireton/engine/conversation.h included where they are built or read.

namespace vireton::engine {

enum class Role;
struct Content;
struct Message;
struct ToolDefinition;
struct EngineRequest;
class StopReason;
struct Usage;
struct Response;
struct StreamDelta;

}  // namespace vireton::engine
