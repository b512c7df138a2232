#pragma once
// The exact symbol index: every declaration of the workspace's source files,
// by file, rebuilt from the files themselves and kept current after edits so
// that the model can be told exactly which identifiers exist.
//
// No internal lock: the holder serialises access.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vireton/repo/dededa/language.h"
#include "vireton/repo/dededa/symbol.h"
#include "vireton/repo/host.h"

namespace vireton::repo {

// File key (relative to the root, as relative_key gives it) -> that file's
// declarations, in path order component by component. Keys are texts: a
// path would keep a list of its components besides, for every file; and
// shared ones, the block the file's symbols hold.
using SymbolFileMap = std::map<SharedText, SymbolList, PathTextLess>;

class SymbolIndex {
 public:
  // An empty index for `root` over the languages detected there. The walk
  // honours the global excludes file found in the environment.
  explicit SymbolIndex(std::filesystem::path root, const Host& host = {});
  SymbolIndex(std::filesystem::path root, SharedLanguageAdapter languages,
              EnvLookup env = no_env());

  const std::filesystem::path& root() const { return root_; }
  const LanguageAdapter& languages() const { return *languages_; }
  const SharedLanguageAdapter& shared_languages() const { return languages_; }
  const SymbolFileMap& files() const { return files_; }

  // Entries, including those with no declarations.
  std::size_t file_count() const { return files_.size(); }
  // Declarations of every kind, use declarations included.
  std::size_t symbol_count() const;

  // Rebuilds everything from the files on disk: every file of the workspace
  // walk that an adapter handles. Unreadable files, files that are not
  // UTF-8 and files over kMaxIndexedFileBytes are passed over. Never fails.
  // The files are read and parsed on every core.
  void index_workspace_symbols();
  // The same pass, one file after another: the reference the parallel pass
  // is checked against.
  void index_workspace_symbols_sequential();
  // Replaces every entry with those a full pass made, in walk order: each
  // item's `key` gets its `parsed` declarations (moved out) unless there
  // are none (a file that was passed over).
  template <typename Items>
  void replace_all(Items& items) {
    files_.clear();
    // A key met twice keeps its last entry, as the one-by-one pass does.
    // The walk mostly meets keys in the map's order: the end is tried first.
    for (auto& item : items) {
      if (!item.parsed) continue;
      SharedText key;
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(item.key)>, SharedText>) {
        key = item.key;  // already shared as the symbols share it
      } else {
        key = shared_path(item.key, *item.parsed);
      }
      files_.insert_or_assign(files_.end(), std::move(key), std::move(*item.parsed));
    }
  }

  // Replaces one file's entry with the declarations of `text`. The key is
  // `path` relative to the root when it lies under it; a path no adapter
  // handles gets an empty entry.
  void reindex_file(const std::filesystem::path& path, std::string_view text);

  // Re-reads one file from disk and re-indexes it, whatever its type. On a
  // read failure (or text that is not UTF-8) throws and leaves the index
  // as it was.
  void reindex_changed_file(const std::filesystem::path& path);

  // Every declaration named exactly `name`, files in key order, each file's
  // declarations in their order. The pointers stay valid until the next
  // change to the index.
  std::vector<const Symbol*> lookup_exact(std::string_view name) const;

 private:
  std::filesystem::path root_;
  SharedLanguageAdapter languages_;
  EnvLookup env_;
  SymbolFileMap files_;
};

// The index as prompt text: per file with declarations other than use
// declarations, "\n## <key>\n" (control characters and bytes that are not
// UTF-8 escaped) and one "  <line>: <signature>\n" per declaration. A
// file's section goes in whole or not at all; the first one that would take
// the text past `budget` bytes ends it with a notice giving the whole
// index's file and symbol counts.
std::string render_symbol_index(const SymbolIndex& index, std::uint64_t budget);

// The index of a workspace root, filled by a full pass.
SymbolIndex build_symbol_index(const std::filesystem::path& root, const Host& host = {});
// The same, filled one file after another.
SymbolIndex build_symbol_index_sequential(const std::filesystem::path& root,
                                          const Host& host = {});

}  // namespace vireton::repo
