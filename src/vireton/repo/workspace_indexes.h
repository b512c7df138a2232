#pragma once
// What a session builds of its workspace before the first engine turn: the
// symbol index, the chunk index and, unless left out, the repository graph,
// from one walk and one read of each file, parsed once, on every core. Each
// comes out exactly as its own builder would make it.

#include <filesystem>
#include <memory>

#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/host.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/rovav/scan.h"

namespace vireton::repo {

struct WorkspaceIndexes {
  SymbolIndex symbols;
  ChunkIndex chunks;
  // Both empty without the graph.
  std::shared_ptr<RepoGraph> graph;
  ScanReport scan;
};

// As build_symbol_index(root, host), build_chunk_index(root,
// symbols.languages(), host.env) and, when `with_graph`, a RepoGraph over the
// same languages filled by scan_repository(graph, host.env).
WorkspaceIndexes build_workspace_indexes(const std::filesystem::path& root, const Host& host,
                                         bool with_graph);

}  // namespace vireton::repo
