#pragma once
// The registries sessions start from: the built-in tools in the order the
// model's catalogue lists them, guarded by protect-paths.

#include <memory>

#include "vireton/tools/registry.h"

namespace vireton::repo {
class ChunkIndex;
}  // namespace vireton::repo

namespace vireton::tools {

// read_file, write_file, edit_file, list_dir, search, ask_user, verify and
// run, in this order, with one guard: protect-paths over ".git" and
// ".vireton".
ToolRegistry default_registry();

// default_registry() with search_code appended after run; the tool shares
// `index`.
ToolRegistry registry_with_search_code(std::shared_ptr<const repo::ChunkIndex> index);

}  // namespace vireton::tools
