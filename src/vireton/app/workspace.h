#pragma once
// The workspace root every front end works in.

#include <filesystem>

#include "vireton/app/config.h"

namespace vireton::app {

// The canonical, absolute form of Config.workspace (links followed). Throws
// "workspace does not exist: {path}" with the file system's reason beneath
// it when the path cannot be resolved.
std::filesystem::path resolve_workspace_root(const Config& config);

}  // namespace vireton::app
