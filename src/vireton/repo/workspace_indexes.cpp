#include "vireton/repo/workspace_indexes.h"

#include <malloc.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/detail/mapped.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

namespace {

WorkspaceIndexes build_indexes(const std::filesystem::path& root, const Host& host,
                               bool with_graph) {
  SymbolIndex symbols(root, host);
  const LanguageAdapter& languages = symbols.languages();
  std::shared_ptr<RepoGraph> graph;
  if (with_graph) graph = std::make_shared<RepoGraph>(root, symbols.shared_languages());

  // One walk without the scan's folder filter: the indexes see every
  // folder, and the scan's candidates leave out what lies below a refused
  // one, as its own pruned walk would.
  std::vector<std::filesystem::path> sources;
  ScanCandidates candidates;
  {
    WalkOptions options;
    options.env = host.env;
    WorkspaceWalk walk(root, std::move(options));
    while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
      const auto* entry = std::get_if<WalkEntry>(&*item);
      if (entry == nullptr || !entry->is_file()) continue;
      if (graph) add_scan_candidate(candidates, root, &languages, *entry);
      if (languages.handles(entry->path)) sources.push_back(entry->path);
    }
  }
  sort_scan_candidates(candidates);
  const std::vector<const ScanCandidate*> order = scan_order(candidates);
  const std::vector<bool> repeated = repeated_candidates(order);
  // The scan's slot of each source file it takes, so that the file's one
  // read serves the scan too.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot_of(sources.size(), kNone);
  std::vector<char> served(order.size(), 0);  // written by the workers: not packed bits
  if (graph) {
    std::unordered_map<std::string, std::size_t> slot_by_path;
    for (std::size_t i = 0; i < candidates.sources.size(); ++i) {
      if (!repeated[i]) slot_by_path.emplace(order[i]->full.native(), i);
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (auto it = slot_by_path.find(sources[i].native()); it != slot_by_path.end()) {
        slot_of[i] = it->second;
      }
    }
  }

  std::vector<std::filesystem::path> keys(sources.size());
  std::vector<std::optional<std::vector<Symbol>>> parsed(sources.size());
  ChunkIndexMerger chunk_merger(root, sources.size());
  std::vector<ScannedFile> scanned(order.size());
  parallel_for(sources.size(), [&](std::size_t i) {
    detail::advise_huge_pages_for_heap();
    // The indexes keep copies of what they need of the text.
    const std::optional<std::string_view> text =
        try_read_source_text(sources[i], source_read_scratch());
    // A file the indexes pass over (unreadable, not UTF-8, too large) is
    // left for the scan to read on its own terms below.
    if (!text) {
      chunk_merger.skip(i);
      return;
    }
    keys[i] = relative_to_root(sources[i], root);
    std::vector<Symbol> found = languages.symbols(*text, keys[i]);
    chunk_merger.cut(i, keys[i], *text, found);
    if (const std::size_t slot = slot_of[i]; slot != kNone) {
      // The scan keys symbols by its relative text; they are the same
      // symbols only when that names the file as the index's key does.
      const bool same_key = order[slot]->relative == keys[i].native();
      scanned[slot] = examine_scan_candidate(*graph, *order[slot], *text,
                                             same_key ? &found : nullptr);
      served[slot] = 1;
    }
    parsed[i] = std::move(found);
  });
  release_source_read_scratch();
  if (graph) {
    parallel_for(order.size(), [&](std::size_t i) {
      if (served[i] == 0 && !repeated[i]) scanned[i] = examine_scan_candidate(*graph, *order[i]);
    });
  }

  // Four independent pieces are left, run side by side. The file texts and
  // the workers' scratch are freed by now, scattered between what the files
  // made: their pages are handed back meanwhile.
  std::optional<ChunkIndex> chunks;
  ScanReport scan;
  parallel_for(4, [&](std::size_t piece) {
    switch (piece) {
      case 0: ::malloc_trim(0); break;
      case 1: chunks = chunk_merger.finish(); break;
      case 2:
        if (graph) scan = apply_scanned(*graph, order, repeated, std::move(scanned));
        break;
      default: symbols.replace_all(keys, parsed); break;
    }
  });
  return WorkspaceIndexes{.symbols = std::move(symbols),
                          .chunks = std::move(*chunks),
                          .graph = graph,
                          .scan = std::move(scan)};
}

}  // namespace

WorkspaceIndexes build_workspace_indexes(const std::filesystem::path& root, const Host& host,
                                         bool with_graph) {
  // What the start allocates it mostly keeps, and faulting that in page by
  // page is a good share of the start on a large tree. It runs on a thread
  // of its own so that even its walk allocates from a thread heap, which
  // huge pages can back; the main heap grows by the break, page by page.
  detail::grow_heaps_in_large_steps();
  std::optional<WorkspaceIndexes> built;
  std::exception_ptr failure;
  const auto build = [&] {
    try {
      detail::advise_huge_pages_for_heap();
      built.emplace(build_indexes(root, host, with_graph));
    } catch (...) {
      failure = std::current_exception();
    }
  };
  try {
    std::thread(build).join();
  } catch (const std::system_error&) {
    build();  // no thread to spare
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*built);
}

}  // namespace vireton::repo
