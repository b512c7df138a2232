#include "vireton/app/workspace.h"

#include <system_error>

#include "vireton/base/error.h"

namespace vireton::app {

std::filesystem::path resolve_workspace_root(const Config& config) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(config.workspace, ec);
  if (ec) {
    throw Error(ec.message()).context(
        fmt::format("workspace does not exist: {}", config.workspace.string()));
  }
  // A file would pass for a workspace of one file, and every tool would
  // then look beside it.
  if (!std::filesystem::is_directory(root, ec)) {
    throw Error(fmt::format("workspace is not a directory: {}", config.workspace.string()));
  }
  return root;
}

}  // namespace vireton::app
