/*
 * Keeps a map from each source file's root-relative path to the symbols its language adapter
 * finds, and searches or prints that map. A full pass clears the map and refills it, either with
 * workers that parse files while the walk is still running or one file at a time on the calling
 * thread. A single changed file goes through the same keying and parsing as the one-by-one pass,
 * replacing its former entry.
 */
#include "vireton/repo/dededa/symbol_index.h"

#include <fmt/core.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

// `root` is copied, not moved, into the first argument: arguments are evaluated in no fixed order,
// so a move could empty it before boxed_language_set reads it.
SymbolIndex::SymbolIndex(std::filesystem::path root, const Host& host)
    : SymbolIndex(root, boxed_language_set(root, host), host.env) {}

SymbolIndex::SymbolIndex(std::filesystem::path root, SharedLanguageAdapter languages,
                         EnvLookup env)
    : root_(std::move(root)), languages_(std::move(languages)), env_(std::move(env)) {}

std::size_t SymbolIndex::symbol_count() const {
  std::size_t n = 0;
  // Use declarations count here, though render_symbol_index leaves them out.
  for (const auto& [key, symbols] : files_) n += symbols.size();
  return n;
}

void SymbolIndex::reindex_file(const std::filesystem::path& path, std::string_view text) {
  const std::string relative = relative_key(path, root_);
  SymbolList symbols = languages_->symbols(text, std::filesystem::path(relative));
  // Must come before `symbols` is moved into the map, since the key shares the path block of the
  // first symbol when the texts match. A file without symbols gets a block of its own and still
  // has an entry.
  SharedText key = shared_path(relative, symbols);
  // A full pass meets the keys mostly in the map's order: the end is tried
  // first.
  files_.insert_or_assign(files_.end(), std::move(key), std::move(symbols));
}

void SymbolIndex::reindex_changed_file(const std::filesystem::path& path) {
  // Throws before the map is touched, so a file that cannot be read keeps its former entry.
  const std::string text = read_source_text(path);
  reindex_file(path, text);
}

void SymbolIndex::index_workspace_symbols() {
  files_.clear();
  // The workers read and parse the files found so far while the walk goes
  // on: walking the tree takes about as long as the workers take over its
  // files, so running both at once nearly halves the pass.
  struct Item {
    std::filesystem::path path;
    std::string key;
    // Stays unset for a file passed over, unlike the empty list of a file that declares nothing.
    std::optional<std::vector<Symbol>> parsed;
  };
  std::deque<Item> items = find_and_work<Item>(
      [&](FoundItems<Item>& found) {
        for_each_source_file(root_, *languages_, env_, [&](std::filesystem::path path) {
          found.add(Item{std::move(path), {}, {}});
        });
      },
      [&](std::size_t, Item& item) {
        // The view points into this thread's scratch, so it must be parsed before the thread reads
        // its next file. Adapters' symbols() runs on several workers at once.
        const std::optional<std::string_view> text =
            try_read_source_text(item.path, source_read_scratch());
        if (!text) return;
        item.key = relative_key(item.path, root_);
        item.parsed = languages_->symbols(*text, std::filesystem::path(item.key));
      });
  release_source_read_scratch();

  // Workers fill only their own items; the map is updated here, after they are done.
  replace_all(items);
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

// Scans every file and returns all matches in map order. The pointers refer into the stored lists,
// so reindexing may leave them dangling.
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
      // The header waits for the first symbol that is not a use, so a file with nothing else
      // leaves the section empty and is skipped.
      if (section.empty()) {
        // A hostile name must not forge a header or a declaration line.
        section = fmt::format("\n## {}\n", utf8::escape_controls(key));
      }
      fmt::format_to(std::back_inserter(section), "  {}: {}\n", s.start_line, s.signature);
    }
    if (section.empty()) continue;
    // Sections go in whole or not at all: with a budget of 100 bytes and 80 written, a 20-byte
    // section fits, while a 30-byte one ends the listing, even if later ones are smaller. The
    // notice is not counted.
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

// A newly constructed index holds no files until a pass has run.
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
