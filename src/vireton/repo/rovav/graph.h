#pragma once
// The repository graph: one record per source or documentation file of the
// workspace, with the file's symbols, import paths, line count and the three
// term-count fields that relevance ranking scores. Filled and refreshed by
// scan_repository; between scans it is read-only and may be shared between
// threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/repo/dededa/language.h"
#include "vireton/repo/dededa/symbol.h"
#include "vireton/repo/detail/open_table.h"
#include "vireton/repo/rovav/vocabulary.h"

namespace vireton::repo {

// A SHA-1 digest as its 20 bytes, which a record keeps instead of the 40
// hex digits that spell them.
struct ContentDigest {
  std::array<unsigned char, 20> bytes{};

  // The digest of `content`.
  static ContentDigest of(std::string_view content);
  // 40 lower-case hex digits, as sha1_hex gives them.
  std::string hex() const;

  bool operator==(const ContentDigest&) const = default;
};

struct RepoFile {
  // Relative to the graph's root, components joined with "/"; the graph's
  // key and the file's symbols hold the same block.
  SharedText path;
  // SHA-1 of the file's bytes.
  ContentDigest content_digest;
  // The file name's extension lower-cased ("text" without one); files of
  // one language mostly share it.
  SharedText language;
  // Shared with the symbol index when the two were built together.
  SymbolList symbols;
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

// The records by path, in byte order of the path texts.
using RepoFileMap = std::map<SharedText, RepoFile, std::less<>>;

struct GraphStats;

// Text to value, filled once and then only looked up: the entries in one
// block, in the order they were added, and an open-addressed table of
// their numbers, instead of a node per key (a graph has hundreds of
// thousands of keys). The keys are views the filler keeps valid.
template <typename V>
class ViewTable {
 public:
  using value_type = std::pair<std::string_view, V>;
  using const_iterator = const value_type*;

  // The entry of `key`, or end().
  const_iterator find(std::string_view key) const;
  // The same, for a caller that already holds the key's hash: the low 32
  // bits of detail::hash_bytes(key).
  const_iterator find(std::string_view key, std::uint32_t hash) const;
  const_iterator end() const { return nullptr; }
  // The value of `key`; throws std::out_of_range when there is none.
  const V& at(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Every entry, in the order added.
  std::span<const value_type> entries() const { return entries_; }

  // The number of `key`'s entry (0, 1, ... in the order added), which is
  // added with a value-initialised value when new.
  std::uint32_t intern(std::string_view key);
  std::uint32_t intern(std::string_view key, std::uint32_t hash);
  V& value(std::uint32_t number) { return entries_[number].second; }
  // Gives back the room the entries grew into: a table of a large graph is
  // filled once and then kept.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

 private:
  struct Slots {
    struct Slot {
      std::uint32_t hash = 0;
      std::uint32_t number = 0;  // 1 + the entry's number; 0: free
    };
    // Fuller than half: the slots keep each hash, so a probe past another
    // key rarely compares bytes, and a large graph holds several such
    // tables.
    static constexpr detail::FillLimit kFill{3, 4};
    static bool is_free(const Slot& s) { return s.number == 0; }
    static std::uint64_t hash(const Slot& s) { return s.hash; }
  };
  std::size_t slot_of(std::string_view key, std::uint32_t hash) const;

  std::vector<value_type> entries_;
  detail::OpenTable<Slots> slots_;
};

// BM25 statistics of one field over the whole graph, its terms indexed by
// their numbers in the term table.
class FieldStats {
 public:
  // What ranking needs of one term, made when asked.
  class Term {
   public:
    double idf = 0.0;
    // Also how many postings the term has.
    std::uint32_t document_frequency = 0;

   private:
    friend class FieldStats;
    std::uint32_t first_posting_ = 0;  // where they start among the field's
  };

  // Per file: the length normalisation 1.5 × (0.25 + 0.75 × dl / avgdl),
  // dl the sum of the file's counts of the field (0 for an empty field).
  std::vector<double> k;
  double average_length = 1.0;
  // Files that count for the idf: an empty graph counts as one.
  double n_files = 1.0;
  // How many distinct terms the field's files hold.
  std::size_t term_count = 0;

  // The term of a number, or nothing when no file holds it in this field.
  std::optional<Term> find(std::uint32_t number) const;
  std::optional<Term> find(std::string_view term) const;
  // The same; throws std::out_of_range when no file holds it.
  Term at(std::string_view term) const;

  // Calls f(file, count) for each file holding the term, files by index
  // into GraphStats::files (path order), ascending. The count is at most
  // 2^32 - 1: a scanned file is far smaller, and a larger count scores as
  // that (BM25 saturates long before).
  template <typename F>
  void for_each_posting(const Term& term, F&& f) const {
    // Held apart from the field: what f writes could, for all the compiler
    // knows, change them, and they would be read again per posting.
    const std::uint32_t* const words = all_postings_.get();
    const unsigned tf_bits = tf_bits_;
    const std::uint32_t tf_mask = tf_mask_;
    const std::uint32_t end = term.first_posting_ + term.document_frequency;
    for (std::uint32_t at = term.first_posting_; at < end; ++at) {
      const std::uint32_t word = words[at];
      std::uint32_t count = word & tf_mask;
      if (count == tf_mask) [[unlikely]] count = large_count(at);
      f(static_cast<std::uint32_t>(std::uint64_t{word} >> tf_bits), count);
    }
  }

 private:
  friend std::shared_ptr<const GraphStats> compute_graph_stats(const RepoFileMap& files,
                                                               unsigned workers);

  // Made from the files, each term's postings in one block sized once,
  // found by the term's number: counted per number first, then placed
  // file by file.
  void fill(const std::vector<const RepoFile*>& files, TermField field);
  std::uint32_t large_count(std::uint32_t place) const;

  // Where each term's postings start; they run to where the next one's
  // start. By term number from `first_number_` on: four bytes per number,
  // where a table keyed by text took a view, the term's figures and slots
  // for each. A field that holds few of the numbers in its range (the
  // paths' terms among all terms) has one start per number in `held_`
  // instead, and its terms are looked for there.
  std::vector<std::uint32_t> starts_;
  std::uint32_t first_number_ = 0;
  std::vector<std::uint32_t> held_;  // ascending; empty while by number
  // Every term's postings, term after term, in one block, each in four
  // bytes (a graph holds one per (file, term) pair of each field): the
  // file's index above the low `tf_bits_` bits, the count in them. Counts
  // are mostly small; one that does not fit leaves those bits all set and
  // is kept in `large_counts_`.
  std::unique_ptr<std::uint32_t[]> all_postings_;
  // 32 less the bits the largest file index takes.
  unsigned tf_bits_ = 32;
  std::uint32_t tf_mask_ = 0xFFFFFFFFu;  // the low tf_bits_ bits
  // (place in all_postings_, count) of each count of tf_mask_ or more, by
  // place.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> large_counts_;
};

// What the read-only operations derive from the whole graph: computed once,
// on first need, and dropped whenever the graph changes.
struct GraphStats {
  using SymbolAt = std::pair<std::uint32_t, std::uint32_t>;  // (file index, symbol index)

  // The graph's files in path order; the pointers, and the views below into
  // what the files hold, stay valid until the graph next changes.
  std::vector<const RepoFile*> files;
  std::vector<bool> test_path;
  std::array<FieldStats, 3> fields;
  // Symbols that are not use declarations, by exact name: each name's
  // (file index, symbol index) pairs, in path order, then symbol order, are
  // a run of `all_definitions`. The names are not kept: a run's first
  // symbol names it.
  std::vector<SymbolAt> all_definitions;
  // By name, in order of the names' hashes (the low 32 bits of
  // detail::hash_bytes): the hash, and where the name's run starts; the
  // starts end with the end of the last run.
  std::vector<std::uint32_t> definition_hashes;
  std::vector<std::uint32_t> definition_starts;
  // Each segment of the files' import paths (import_path_segments) to the
  // files whose imports hold it, in path order, each once: who may import
  // a module is looked up instead of going over every file. The lists are
  // in `all_importers`.
  ViewTable<std::span<const std::uint32_t>> import_segments;
  std::vector<std::uint32_t> all_importers;
  // Who imports each file, as find_importers names them: file i's
  // importers are imported_by[importer_starts[i] .. importer_starts[i + 1]].
  // A request's excerpts may start from thousands of files.
  std::vector<std::uint32_t> importer_starts;
  std::vector<std::uint32_t> imported_by;
  // Per entry of all_definitions: its symbol's excerpt_bytes, read in
  // order with the definitions rather than from each record, so a budget
  // can refuse a definition's excerpt without reading its file.
  std::vector<std::uint32_t> definition_excerpt_bytes;
  // Per file: the smallest excerpt_bytes of its symbols that are not use
  // declarations (0 when one was not noted; the largest value when it has
  // none).
  std::vector<std::uint32_t> smallest_excerpt_bytes;
  // Whether every definition's symbol names the file it is in, as the
  // scan's records do.
  bool definitions_in_own_files = true;

  const FieldStats& field(TermField f) const { return fields[static_cast<std::size_t>(f)]; }
  // Where `name` is defined; empty when nowhere.
  std::span<const SymbolAt> definitions(std::string_view name) const;
  // The same with each definition's place in all_definitions.
  std::span<const SymbolAt> definitions(std::string_view name, std::size_t& first) const;
  // The files that import file `file`, in path order.
  std::span<const std::uint32_t> importers_of(std::uint32_t file) const {
    return {imported_by.data() + importer_starts[file],
            importer_starts[file + 1] - importer_starts[file]};
  }
};

// The statistics of `files`, made on at most `workers` threads (0: one per
// core); the same whatever the number.
std::shared_ptr<const GraphStats> compute_graph_stats(const RepoFileMap& files,
                                                      unsigned workers = 0);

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
  const RepoFileMap& files() const { return files_; }
  const RepoFile* find(std::string_view path) const;

  // Changes need exclusive access; each drops the derived statistics.
  // put_file stores the record under its path, replacing an earlier one.
  void put_file(RepoFile file);
  bool remove_file(std::string_view path);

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
  RepoFileMap files_;
  std::unique_ptr<Cache> cache_;
};

// The segments of an import path: the text before its first "{", split at
// "::", each piece trimmed, without empty pieces and "self", "crate" and
// "super". Views into `import`.
std::vector<std::string_view> import_path_segments(std::string_view import);

// The parts of the module a file path names, which an import path must
// hold one after another to import it: the path's "/"-separated pieces
// without its extension, empty pieces and "src", and a last "mod" dropped.
// None for a path whose last part is "main" or "lib". Views into `path`,
// in `parts` (cleared first).
void module_parts(std::string_view path, std::vector<std::string_view>& parts);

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

// Numbers appended one at a time into blocks that never move: an array
// grown by doubling holds up to twice what it needs, and both blocks while
// it is copied.
class NumberBlocks {
 public:
  void push(std::uint32_t value) {
    if ((size_ & kMask) == 0) add_block();
    blocks_.back()[size_ & kMask] = value;
    ++size_;
  }
  std::uint32_t operator[](std::size_t i) const { return blocks_[i >> kBits][i & kMask]; }
  std::uint32_t& operator[](std::size_t i) { return blocks_[i >> kBits][i & kMask]; }
  std::size_t size() const { return size_; }
  // Makes it `size` long; what it grows by is left unset.
  void grow_to(std::size_t size);
  // Makes it `size` long, at most as long as it is: the blocks past its
  // end are freed.
  void shrink_to(std::size_t size);

 private:
  // 8 KiB: one that is dropped is of the size the next takes, which then
  // finds it among the free blocks rather than in room not yet touched.
  static constexpr unsigned kBits = 11;
  static constexpr std::size_t kMask = (std::size_t{1} << kBits) - 1;

  void add_block();

  std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
  std::size_t size_ = 0;
};

// Lower-cased name to the paths of the files it belongs to. Built once and
// then only looked up. A name is a number: its term's, when the term table
// held it as the index was built (it holds nearly all), so the table finds
// it and keeps its bytes, else one of the index's own, after those; each
// name's list is a run of path numbers in one sequence of blocks. The paths
// are the files' own shared texts, held, not copied, so the index needs
// nothing of the graph once built.
class NameIndex {
 public:
  NameIndex();
  ~NameIndex();
  NameIndex(NameIndex&&) noexcept;
  NameIndex& operator=(NameIndex&&) noexcept;
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;

  bool contains(std::string_view name) const { return number_of(name) != kNone; }
  // How many files `name` belongs to; 0 for a name not in the index.
  std::size_t path_count(std::string_view name) const;
  // Their paths, in path order; views into the index.
  std::vector<std::string_view> paths(std::string_view name) const;
  std::size_t size() const { return size_; }

 private:
  friend class NameIndexBuilder;

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The number of `name` when it has a list, else kNone; `hash` is
  // detail::hash_bytes(name).
  std::uint32_t number_of(std::string_view name, std::uint64_t hash) const;
  std::uint32_t number_of(std::string_view name) const;

  // The term table's size when built: numbers below it are terms', the
  // rest own names', each terms_ + its place in own_.
  std::uint32_t terms_ = 0;
  std::size_t size_ = 0;  // names with a list
  // The names the term table lacked, keyed by views of own_texts_.
  ViewTable<std::uint32_t> own_;
  std::vector<SharedText> own_texts_;
  // By name number, each name's list's start (empty for a term that is
  // no listed name), then the end of the last list.
  NumberBlocks starts_;
  NumberBlocks lists_;             // each name's paths' numbers, ascending
  std::vector<SharedText> paths_;  // by number, in path order
};

// File stems of non-test files and the name terms (4 bytes or more) of
// symbols outside test modules, minus names that appear among the
// identifier terms of more than max(files / 4, 3) files.
NameIndex build_name_index(const RepoGraph& graph);

}  // namespace vireton::repo
