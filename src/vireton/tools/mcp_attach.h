#pragma once
// The hook through which start-up adds the declared MCP servers' tools: it
// adds them to the registry and returns one report line per server (or one
// line saying why none could be used). The MCP client that fills it lives
// in a room above; without it there are no MCP tools and no lines.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vireton::tools {

class ToolRegistry;

using McpAttach = std::function<std::vector<std::string>(
    ToolRegistry& registry, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& config_path)>;

}  // namespace vireton::tools
