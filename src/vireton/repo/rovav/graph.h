#pragma once
// The repository graph: one record per source or documentation file of the
// workspace, with the file's symbols, import paths, line count and the three
// term-count fields that relevance ranking scores. Filled and refreshed by
// scan_repository; between scans it is read-only and may be shared between
// threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vireton/repo/dededa/language.h"
#include "vireton/repo/dededa/symbol.h"
#include "vireton/repo/rovav/vocabulary.h"

namespace vireton::repo {

struct RepoFile {
  // Relative to the graph's root, components joined with "/".
  std::string path;
  // SHA-1 of the file's bytes, 40 lower-case hex digits.
  std::string content_digest;
  // The file name's extension lower-cased ("text" without one).
  std::string language;
  std::vector<Symbol> symbols;
  // Import paths cut from the file's use declarations, in symbol order.
  std::vector<std::string> imports;
  std::uint64_t line_count = 0;
  TermCounts identifier_terms;
  TermCounts symbol_terms;
  TermCounts path_terms;

  bool operator==(const RepoFile&) const = default;
};

// The three term fields of a file, in the order ranking weighs them.
enum class TermField : std::uint8_t { Identifier = 0, Symbol = 1, Path = 2 };

const TermCounts& field_of(const RepoFile& file, TermField field);

// BM25 statistics of one field over the whole graph. Its terms are views
// into the files' counts, valid as long as the statistics' files.
struct FieldStats {
  struct Posting {
    std::uint32_t file;  // index into GraphStats::files
    std::uint64_t tf;
  };
  struct Term {
    std::uint64_t document_frequency = 0;
    double idf = 0.0;
    std::span<const Posting> postings;  // in file (path) order, in `all_postings`
  };
  // The hash is std::hash's, so the table is laid out as one keyed by
  // strings; not noexcept, so each node keeps its hash as for string keys.
  struct TermHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view term) const {
      return std::hash<std::string_view>{}(term);
    }
  };
  std::unordered_map<std::string_view, Term, TermHash, std::equal_to<>> terms;
  // Every term's postings, term after term: one block instead of one per term.
  std::vector<Posting> all_postings;
  // Per file: the sum of the field's counts, and the length normalisation
  // 1.5 × (0.25 + 0.75 × dl / avgdl) (0 for an empty field).
  std::vector<std::uint64_t> length;
  std::vector<double> k;
  double average_length = 1.0;
};

// What the read-only operations derive from the whole graph: computed once,
// on first need, and dropped whenever the graph changes.
struct GraphStats {
  // The graph's files in path order; the pointers, and the views below into
  // what the files hold, stay valid until the graph next changes.
  std::vector<const RepoFile*> files;
  std::vector<bool> test_path;
  std::array<FieldStats, 3> fields;
  // Symbols that are not use declarations, by exact name: (file index,
  // symbol index) in path order, then symbol order.
  std::unordered_map<std::string_view, std::vector<std::pair<std::uint32_t, std::uint32_t>>,
                     FieldStats::TermHash, std::equal_to<>>
      definitions;
  // Each segment of the files' import paths (import_path_segments) to the
  // files whose imports hold it, in path order, each once: who may import
  // a module is looked up instead of going over every file.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>, FieldStats::TermHash,
                     std::equal_to<>>
      import_segments;

  const FieldStats& field(TermField f) const { return fields[static_cast<std::size_t>(f)]; }
};

class RepoGraph {
 public:
  // An empty graph. `languages` decides which files carry symbols; a graph
  // without one treats no file as source.
  RepoGraph(std::filesystem::path root, SharedLanguageAdapter languages);
  ~RepoGraph();
  RepoGraph(RepoGraph&&) noexcept;
  RepoGraph& operator=(RepoGraph&&) noexcept;
  RepoGraph(const RepoGraph&) = delete;
  RepoGraph& operator=(const RepoGraph&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const SharedLanguageAdapter& languages() const { return languages_; }
  const std::map<std::string, RepoFile>& files() const { return files_; }
  const RepoFile* find(std::string_view path) const;

  // Changes need exclusive access; each drops the derived statistics.
  // put_file stores the record under its path, replacing an earlier one.
  void put_file(RepoFile file);
  bool remove_file(const std::string& path);

  // The derived statistics, computed on the first call after a change
  // (one thread computes, concurrent callers wait for it). A scan leaves
  // them computed, so that no request pays for them.
  std::shared_ptr<const GraphStats> stats() const;
  // Whether they are computed now.
  bool has_stats() const;

 private:
  struct Cache {
    std::mutex mutex;
    std::shared_ptr<const GraphStats> stats;
  };

  std::filesystem::path root_;
  SharedLanguageAdapter languages_;
  std::map<std::string, RepoFile> files_;
  std::unique_ptr<Cache> cache_;
};

// The segments of an import path: the text before its first "{", split at
// "::", each piece trimmed, without empty pieces and "self", "crate" and
// "super". Views into `import`.
std::vector<std::string_view> import_path_segments(std::string_view import);

// A symbol seen with its surroundings; it points into a RepoFile and must
// not outlive it.
struct SymbolItem {
  const Symbol* symbol = nullptr;
  // The name of the nearest earlier trait, impl or mod symbol of the same
  // path whose span encloses this one.
  std::optional<std::string_view> container;
  // Some earlier mod named "test" or "tests" of the same path encloses it.
  bool in_test_module = false;
};

// One item per symbol, in symbol order (use declarations included).
std::vector<SymbolItem> symbol_items(const RepoFile& file);
std::vector<SymbolItem> symbol_items(const std::vector<Symbol>& symbols);
// The item of file.symbols[index] alone.
SymbolItem symbol_item_at(const RepoFile& file, std::size_t index);

// "container::name" when the item has a container, else the name.
std::string symbol_label(const SymbolItem& item);

// Lower-cased name to the paths of the files it belongs to.
using NameIndex = std::map<std::string, std::set<std::string>>;

// File stems of non-test files and the name terms (4 bytes or more) of
// symbols outside test modules, minus names that appear among the
// identifier terms of more than max(files / 4, 3) files.
NameIndex build_name_index(const RepoGraph& graph);

}  // namespace vireton::repo
