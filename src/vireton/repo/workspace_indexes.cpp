#include "vireton/repo/workspace_indexes.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vireton/base/thread.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/rovav/vocabulary.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

namespace {

// Hands the free memory back as `memory` says, beside the build, which
// goes on meanwhile. Joined when it goes.
std::jthread release_beside(const MemoryPolicy& memory) {
  if (memory.release_free == nullptr) return {};
  return run_beside(memory.release_free);
}

// A source file the walk found, and what the pass makes of it.
struct FoundFile {
  // The scan's candidate of it when `candidate`, else only the walked
  // path's text in `where.full`: one candidate's room in every found file
  // rather than a path beside a candidate that may be there, as what the
  // walk holds for a file until the pass takes it is what the pass leaves
  // holes in. Text, not a path object, which keeps a list of its
  // components besides.
  ScanCandidate where;
  bool candidate = false;  // the scan takes it too
  // The symbol index's, as the block the file's symbols hold when they
  // name it: no text of its own to free between the symbols later.
  SharedText key;
  std::optional<SymbolList> parsed;  // shared with the graph's record
  std::optional<ScannedFile> scanned;
};

// One build of the three indexes. The files are found, and each read,
// parsed, cut and examined for the scan once; the scan's candidates are
// put in its order; then the chunk index is finished beside the graph's
// records, the symbol index and the graph's statistics. What each step
// leaves is dropped as soon as the next is done with it, so that the
// build's peak is no more than its largest step.
class IndexBuild {
 public:
  IndexBuild(const std::filesystem::path& root, const Host& host, bool with_graph)
      : root_(root), host_(host), symbols_(root, host),
        chunk_merger_(root, std::nullopt, 0, host.memory) {
    if (with_graph) graph_ = std::make_shared<RepoGraph>(root, symbols_.shared_languages());
  }

  WorkspaceIndexes run();

 private:
  const LanguageAdapter& languages() const { return symbols_.languages(); }
  // Hands each found file to the pass as the walk goes on.
  void walk(FoundItems<FoundFile>& found);
  // Reads, parses and cuts file `i`, and examines it for the scan.
  void pass(std::size_t i, FoundFile& file);
  // The scan's candidates in its order, each with its examination.
  void plan_scan();
  // The graph's records and the symbol index's, then the graph's
  // statistics; `pass_release` hands back what the pass freed.
  void fill_graph_and_symbols(std::jthread& pass_release);

  const std::filesystem::path& root_;
  const Host& host_;
  SymbolIndex symbols_;
  std::shared_ptr<RepoGraph> graph_;
  ChunkIndexMerger chunk_merger_;
  std::vector<ScanCandidate> documents_;  // the scan's other candidates
  std::deque<FoundFile> files_;
  // The scan's plan: its candidates, their order, which names repeat,
  // and each one's examination where it is (in its found file when the
  // pass made it, else in `examined_here_`): not moved into a list of
  // their own, which held every record twice over until they were applied.
  ScanCandidates candidates_;
  std::vector<const ScanCandidate*> order_;
  std::vector<bool> repeated_;
  std::vector<ScannedFile*> scanned_;
  std::vector<ScannedFile> examined_here_;
  ScanReport scan_;
};

void IndexBuild::walk(FoundItems<FoundFile>& found) {
  // The walk has no scan folder filter: the indexes see every folder, and
  // the scan's candidates leave out what lies below a refused one, as its
  // own pruned walk would.
  WalkOptions options;
  options.env = host_.env;
  WorkspaceWalk walker(root_, std::move(options));
  std::size_t count = 0;
  while (std::optional<WalkItem> item = next_workspace_entry(walker)) {
    auto* entry = std::get_if<WalkEntry>(&*item);
    if (entry == nullptr || !entry->is_file()) continue;
    ScanCandidates taken;
    if (graph_) add_scan_candidate(taken, root_, &languages(), *entry);
    for (ScanCandidate& c : taken.documents) documents_.push_back(std::move(c));
    if (!languages().handles(entry->path)) continue;
    FoundFile file;
    if (!taken.sources.empty()) {
      file.where = std::move(taken.sources.front());
      file.candidate = true;
    } else {
      file.where.full = entry->path.native();
    }
    found.add(std::move(file));
    ++count;
  }
  chunk_merger_.count(count);
}

void IndexBuild::pass(std::size_t i, FoundFile& file) {
  // What the pass makes and keeps lies in its workers' heaps.
  host_.memory.prepare();
  bool handed = false;  // to the chunk merger, which waits for every file
  try {
    // The indexes keep copies of what they need of the text.
    const std::filesystem::path path(file.where.full);
    const std::optional<std::string_view> text = try_read_source_text(path, source_read_scratch());
    // A file the indexes pass over (unreadable, not UTF-8, too large) is
    // left for the scan to read on its own terms later.
    if (!text) {
      handed = true;
      chunk_merger_.skip(i);
      return;
    }
    const std::string key = relative_key(path, root_);
    if (!file.candidate) std::string().swap(file.where.full);
    const std::filesystem::path key_path(key);
    std::vector<Symbol> symbols = languages().symbols(*text, key_path);
    // The file's words as the chunk index cuts them: the scan's
    // identifiers come from them rather than from reading the text again,
    // and the excerpts' lengths from the lines the cut went over. Their
    // views hold until this thread's next cut; the list is kept for the
    // thread's next file.
    thread_local CutWords words;
    chunk_merger_.cut(i, key_path, *text, symbols, file.candidate ? &words : nullptr);
    handed = true;
    // The graph's record shares the list, so it is noted before.
    if (file.candidate) note_excerpt_bytes(words.line_bytes, symbols);
    SymbolList parsed(std::move(symbols));
    file.key = shared_path(key, parsed);
    if (file.candidate) {
      // The scan keys symbols by its relative text; they are the same
      // symbols only when that names the file as the index's key does.
      const bool same_key = file.where.relative == key;
      file.scanned = examine_scan_candidate(*graph_, file.where, *text,
                                            same_key ? &parsed : nullptr, &words);
    }
    file.parsed = std::move(parsed);
  } catch (...) {
    if (!handed) chunk_merger_.skip(i);
    throw;
  }
}

void IndexBuild::plan_scan() {
  // The sources where the pass left them, then the documents. Sorting
  // their places rather than the candidates keeps them from being held
  // twice over.
  std::vector<std::size_t> found_at;  // by source candidate
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].candidate) found_at.push_back(i);
  }
  std::sort(found_at.begin(), found_at.end(), [&](std::size_t a, std::size_t b) {
    return scan_candidate_less(files_[a].where, files_[b].where);
  });
  candidates_.documents = std::move(documents_);
  sort_scan_candidates(candidates_);
  for (const std::size_t i : found_at) order_.push_back(&files_[i].where);
  order_ = scan_order(std::move(order_), candidates_.documents);
  repeated_ = repeated_candidates(order_);
  scanned_.assign(order_.size(), nullptr);
  if (!graph_) return;
  std::vector<std::size_t> unserved;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    // A repeated name is examined against the graph as its namesake
    // leaves it, when the examinations are applied.
    if (repeated_[i]) continue;
    std::optional<ScannedFile>* served =
        i < found_at.size() ? &files_[found_at[i]].scanned : nullptr;
    if (served != nullptr && *served) {
      scanned_[i] = &**served;
    } else {
      unserved.push_back(i);
    }
  }
  examined_here_.resize(unserved.size());
  parallel_for(unserved.size(), [&](std::size_t k) {
    examined_here_[k] = examine_scan_candidate(*graph_, *order_[unserved[k]]);
  });
  for (std::size_t k = 0; k < unserved.size(); ++k) scanned_[unserved[k]] = &examined_here_[k];
}

void IndexBuild::fill_graph_and_symbols(std::jthread& pass_release) {
  // The graph's records are made while the walk's candidates and found
  // files are still held, which is all the walk left in its room; then
  // they go, so that room is free as a whole when the symbol index's
  // records and the graph's statistics are made, which fill it densely. A
  // record made in a hole between walk leftovers that go later would keep
  // a page of freed memory resident.
  host_.memory.prepare();
  if (graph_) scan_ = apply_scanned(*graph_, order_, repeated_, scanned_);
  std::vector<ScannedFile*>().swap(scanned_);
  std::vector<ScannedFile>().swap(examined_here_);
  std::vector<const ScanCandidate*>().swap(order_);
  std::vector<bool>().swap(repeated_);
  candidates_ = ScanCandidates();
  struct Parsed {
    SharedText key;
    std::optional<SymbolList> parsed;
  };
  std::vector<Parsed> parsed;
  parsed.reserve(files_.size());
  for (FoundFile& file : files_) {
    if (file.parsed) parsed.push_back({std::move(file.key), std::move(file.parsed)});
  }
  std::deque<FoundFile>().swap(files_);
  symbols_.replace_all(parsed);
  std::vector<Parsed>().swap(parsed);
  if (!graph_) return;
  // What the walk left is free now, in this thread's heap, while the
  // statistics are mostly made in other threads' heaps, which cannot
  // reuse it: handed back while they are made, it is not counted twice
  // in the peak, and the handing back costs the start no wall time.
  if (pass_release.joinable()) pass_release.join();
  const std::jthread release = release_beside(host_.memory);
  // Made now, at start, rather than on the first request, which would wait.
  (void)graph_->stats();
}

WorkspaceIndexes IndexBuild::run() {
  // This thread's heap holds what the walk finds, then the graph's records.
  host_.memory.prepare();
  files_ = find_and_work<FoundFile>([&](FoundItems<FoundFile>& found) { walk(found); },
                                    [&](std::size_t i, FoundFile& file) { pass(i, file); });
  release_source_read_scratch();
  // The pass numbered nearly every term; the tables the term table
  // outgrew meanwhile are read by no thread now.
  term_table::free_replaced_tables();
  // What the pass's workers freed sits in their heaps: handed back now,
  // while the scan's order is made, it is not counted again beside the
  // graph's records.
  std::jthread pass_release = release_beside(host_.memory);
  plan_scan();
  // Two independent pieces are left, run side by side. The pages the pass
  // freed stay with the allocator for what comes next: handing them back
  // takes longer than these pieces, and holds up their allocations, while a
  // fresh start's peak is no lower for it. The graph's piece comes first,
  // which this thread usually takes: it did the finding, so what the walk
  // made is in its heap.
  std::optional<ChunkIndex> chunks;
  parallel_for(2, [&](std::size_t piece) {
    if (piece == 1) {
      chunks = chunk_merger_.finish();
    } else {
      fill_graph_and_symbols(pass_release);
    }
  });
  return WorkspaceIndexes{.symbols = std::move(symbols_),
                          .chunks = std::move(*chunks),
                          .graph = graph_,
                          .scan = std::move(scan_)};
}

}  // namespace

WorkspaceIndexes build_workspace_indexes(const std::filesystem::path& root, const Host& host,
                                         bool with_graph) {
  std::optional<WorkspaceIndexes> built;
  std::exception_ptr failure;
  const auto build = [&] {
    try {
      built.emplace(IndexBuild(root, host, with_graph).run());
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // On a thread of its own, so that even the walk's short-lived allocations
  // are made apart from the caller's heap, which keeps the session's: what
  // the build frees then lies in whole free ranges, for the hand-back below.
  try {
    std::thread(build).join();
  } catch (const std::system_error&) {
    build();  // no thread to spare
  }
  if (failure) std::rethrow_exception(failure);
  // What the build freed stays in its threads' heaps, where the session's
  // later allocations, made on other threads, cannot reuse it: kept, it
  // only adds to the process's peak.
  host.memory.release();
  return std::move(*built);
}

}  // namespace vireton::repo
