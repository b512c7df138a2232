#include "vireton/repo/dededa/symbol_index.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

SymbolIndex::SymbolIndex(std::filesystem::path root)
    : SymbolIndex(root, boxed_language_set(root)) {}

SymbolIndex::SymbolIndex(std::filesystem::path root, SharedLanguageAdapter languages)
    : root_(std::move(root)), languages_(std::move(languages)) {}

std::size_t SymbolIndex::symbol_count() const {
  std::size_t n = 0;
  for (const auto& [key, symbols] : files_) n += symbols.size();
  return n;
}

void SymbolIndex::reindex_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path key = relative_to_root(path, root_);
  std::vector<Symbol> symbols = languages_->symbols(text, key);
  auto it = files_.find(key);
  if (it == files_.end()) {
    files_.emplace(std::move(key), std::move(symbols));
  } else {
    it->second = std::move(symbols);
  }
}

void SymbolIndex::reindex_changed_file(const std::filesystem::path& path) {
  const std::string text = read_source_text(path);
  reindex_file(path, text);
}

void SymbolIndex::index_workspace_symbols() {
  files_.clear();
  WorkspaceWalk walk(root_);
  while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
    const auto* entry = std::get_if<WalkEntry>(&*item);
    // Folders, links and FIFOs, sockets or devices are never read.
    if (entry == nullptr || !entry->is_file()) continue;
    if (!languages_->handles(entry->path)) continue;
    std::optional<std::string> text = try_read_source_text(entry->path);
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

SymbolIndex build_symbol_index(const std::filesystem::path& root) {
  SymbolIndex index(root);
  index.index_workspace_symbols();
  return index;
}

}  // namespace vireton::repo
