#include "vireton/repo/dededa/symbol_index.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

SymbolIndex::SymbolIndex(std::filesystem::path root, const Host& host)
    : SymbolIndex(root, boxed_language_set(root, host), host.env) {}

SymbolIndex::SymbolIndex(std::filesystem::path root, SharedLanguageAdapter languages,
                         EnvLookup env)
    : root_(std::move(root)), languages_(std::move(languages)), env_(std::move(env)) {}

std::size_t SymbolIndex::symbol_count() const {
  std::size_t n = 0;
  for (const auto& [key, symbols] : files_) n += symbols.size();
  return n;
}

void SymbolIndex::reindex_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path key = relative_to_root(path, root_);
  std::vector<Symbol> symbols = languages_->symbols(text, key);
  // A full pass meets the keys mostly in the map's order: the end is tried
  // first.
  files_.insert_or_assign(files_.end(), std::move(key), std::move(symbols));
}

void SymbolIndex::reindex_changed_file(const std::filesystem::path& path) {
  const std::string text = read_source_text(path);
  reindex_file(path, text);
}

void SymbolIndex::index_workspace_symbols() {
  files_.clear();
  // The walk goes on on this thread while the workers read and parse the
  // files it has found so far: walking the tree takes about as long as the
  // workers take over its files, so running both at once nearly halves the
  // pass. Each file keeps its walk slot, so the outcome is the
  // walk-then-parse one whatever the scheduling.
  struct Item {
    std::filesystem::path path;
    std::filesystem::path key;
    std::optional<std::vector<Symbol>> parsed;
  };
  std::deque<Item> items;  // grows at the back without moving what it holds
  std::mutex mutex;
  std::condition_variable found_more;
  std::size_t found = 0;  // items the workers may take
  bool walk_over = false;
  std::atomic<std::size_t> next{0};
  std::size_t failed_at = static_cast<std::size_t>(-1);
  std::exception_ptr failure;

  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      Item* item;
      {
        std::unique_lock lock(mutex);
        found_more.wait(lock, [&] { return i < found || walk_over; });
        if (i >= found) return;
        item = &items[i];
      }
      try {
        const std::optional<std::string_view> text =
            try_read_source_text(item->path, source_read_scratch());
        if (!text) continue;
        item->key = relative_to_root(item->path, root_);
        item->parsed = languages_->symbols(*text, item->key);
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned workers = machine_workers();
  pool.reserve(workers - 1);
  try {
    for (unsigned t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    // No thread to spare: the ones already started and this one do it all.
  }

  // What walk_source_files lists, handed over a few files at a time: a
  // waiting worker may wait for any of them, so each hand-over wakes all,
  // and one per file would wake them far too often.
  constexpr std::size_t kHandOver = 32;
  std::exception_ptr walk_failure;
  try {
    WalkOptions options;
    options.env = env_;
    WorkspaceWalk walk(root_, std::move(options));
    while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
      auto* entry = std::get_if<WalkEntry>(&*item);
      if (entry == nullptr || !entry->is_file()) continue;
      if (!languages_->handles(entry->path)) continue;
      bool hand_over;
      {
        const std::lock_guard lock(mutex);
        items.push_back(Item{std::move(entry->path), {}, {}});
        hand_over = items.size() - found >= kHandOver;
        if (hand_over) found = items.size();
      }
      if (hand_over) found_more.notify_all();
    }
  } catch (...) {
    walk_failure = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex);
    found = items.size();
    walk_over = true;
  }
  found_more.notify_all();
  if (!walk_failure) work();
  for (std::thread& t : pool) t.join();
  release_source_read_scratch();
  if (walk_failure) std::rethrow_exception(walk_failure);
  if (failure) std::rethrow_exception(failure);

  std::vector<std::filesystem::path> keys;
  std::vector<std::optional<std::vector<Symbol>>> parsed;
  keys.reserve(items.size());
  parsed.reserve(items.size());
  for (Item& item : items) {
    keys.push_back(std::move(item.key));
    parsed.push_back(std::move(item.parsed));
  }
  items.clear();
  replace_all(keys, parsed);
}

void SymbolIndex::replace_all(std::vector<std::filesystem::path>& keys,
                               std::vector<std::optional<std::vector<Symbol>>>& parsed) {
  files_.clear();
  // In walk order, so that a key met twice keeps its last entry as the
  // one-by-one pass does. The walk mostly meets keys in the map's order,
  // so the end is tried first.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!parsed[i]) continue;
    files_.insert_or_assign(files_.end(), std::move(keys[i]), std::move(*parsed[i]));
  }
}

void SymbolIndex::index_workspace_symbols_sequential() {
  files_.clear();
  WalkOptions options;
  options.env = env_;
  WorkspaceWalk walk(root_, std::move(options));
  std::string scratch;
  while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
    const auto* entry = std::get_if<WalkEntry>(&*item);
    // Folders, links and FIFOs, sockets or devices are never read.
    if (entry == nullptr || !entry->is_file()) continue;
    if (!languages_->handles(entry->path)) continue;
    const std::optional<std::string_view> text = try_read_source_text(entry->path, scratch);
    if (!text) continue;
    reindex_file(entry->path, *text);
  }
}

std::vector<const Symbol*> SymbolIndex::lookup_exact(std::string_view name) const {
  std::vector<const Symbol*> out;
  for (const auto& [key, symbols] : files_) {
    for (const Symbol& s : symbols) {
      if (s.name == name) out.push_back(&s);
    }
  }
  return out;
}

std::string render_symbol_index(const SymbolIndex& index, std::uint64_t budget) {
  std::string out;
  std::string section;
  for (const auto& [key, symbols] : index.files()) {
    section.clear();
    for (const Symbol& s : symbols) {
      if (s.kind == SymbolKind::Use) continue;
      if (section.empty()) {
        // A hostile name must not forge a header or a declaration line.
        section = fmt::format("\n## {}\n", utf8::escape_controls(key.native()));
      }
      fmt::format_to(std::back_inserter(section), "  {}: {}\n", s.start_line, s.signature);
    }
    if (section.empty()) continue;
    if (std::uint64_t{out.size()} + section.size() > budget) {
      fmt::format_to(std::back_inserter(out),
                     "\n[symbol index truncated \u2014 {} files, {} symbols total]\n",
                     index.file_count(), index.symbol_count());
      break;
    }
    out += section;
  }
  return out;
}

SymbolIndex build_symbol_index(const std::filesystem::path& root, const Host& host) {
  SymbolIndex index(root, host);
  index.index_workspace_symbols();
  return index;
}

SymbolIndex build_symbol_index_sequential(const std::filesystem::path& root, const Host& host) {
  SymbolIndex index(root, host);
  index.index_workspace_symbols_sequential();
  return index;
}

}  // namespace vireton::repo
