#pragma once
// Revivozar's chunk index: the workspace's source cut into windows of at
// most 120 lines along declaration boundaries, each with its term counts,
// and the corpus statistics that BM25 ranking needs. Built once per session
// and only read afterwards, so concurrent searches need no lock.
//
// Terms are interned: a chunk keeps (term id, count) pairs sorted by id
// rather than a map of strings, and the index keeps, per term, the positions
// of the chunks that hold it, so that a search only visits chunks that can
// score. Together they cost about 12 bytes per distinct term of a chunk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/repo/dededa/symbol.h"

namespace vireton::repo {

using TermId = std::uint32_t;

// Each distinct term once, numbered from 0 in order of first appearance.
class TermVocabulary {
 public:
  TermVocabulary();
  TermVocabulary(TermVocabulary&&) noexcept;
  TermVocabulary& operator=(TermVocabulary&&) noexcept;
  TermVocabulary(const TermVocabulary&) = delete;
  TermVocabulary& operator=(const TermVocabulary&) = delete;
  ~TermVocabulary();

  // The term's id, adding it when new.
  TermId intern(std::string_view term);
  std::optional<TermId> find(std::string_view term) const;
  // Valid as long as the vocabulary lives.
  std::string_view text(TermId id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  // Forgets every term but keeps the storage, for a vocabulary used again
  // and again (one per worker, cleared for each file).
  void clear();

 private:
  struct Slot {
    std::uint32_t hash = 0;
    TermId id = kEmpty;
  };
  static constexpr TermId kEmpty = ~TermId{0};

  std::size_t probe(std::string_view term, std::uint32_t hash) const;
  void grow();
  std::string_view store(std::string_view term);

  // Open addressing with linear probing; the table is a power of two long
  // and at most half full.
  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
  // The term texts, packed into blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> long_terms_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
};

struct TermCount {
  TermId term;
  std::uint32_t count;

  bool operator==(const TermCount&) const = default;
};

// One window of one file.
struct Chunk {
  // The file's path relative to the workspace root (the walked path when
  // not under it), as text: a std::filesystem::path would also hold its
  // parsed components, several hundred bytes per chunk on a deep tree.
  std::string path;
  std::uint64_t start_line = 0;  // from 1
  std::uint64_t end_line = 0;    // inclusive
  // The declaration whose span the window belongs to; none for the gaps
  // between declarations and the file's tail.
  std::optional<std::string> symbol;
  // The window's lines joined by "\n", without line terminators.
  std::string text;
  // The terms of `text`, then of `symbol`: each distinct term's id in the
  // vocabulary the chunk was cut with, and how often it occurs; sorted by id.
  std::vector<TermCount> term_counts;
  // Number of terms, every occurrence counted.
  std::uint64_t length = 0;
};

// Cuts one file's text into chunks along `symbols` (in the order given; a
// declaration that starts inside one already used, or that ends past the
// last line, is ignored). Gaps, declarations and the tail are cut into
// windows of at most 120 lines; blank windows make no chunk.
std::vector<Chunk> chunk_file(const std::filesystem::path& path, std::string_view text,
                              const std::vector<Symbol>& symbols, TermVocabulary& vocabulary);

class ChunkIndex {
 public:
  ChunkIndex() = default;
  ChunkIndex(std::filesystem::path root, std::vector<Chunk> chunks, TermVocabulary vocabulary);

  const std::filesystem::path& root() const { return root_; }
  // In build order: files as the walk visits them, windows in line order.
  const std::vector<Chunk>& chunks() const { return chunks_; }
  const TermVocabulary& vocabulary() const { return vocabulary_; }
  // Mean chunk length; 0.0 without chunks.
  double average_length() const { return average_length_; }

  // Number of chunks holding the term.
  std::uint64_t document_frequency(TermId term) const { return document_frequency_[term]; }
  std::uint64_t document_frequency(std::string_view term) const;
  // How often the term occurs in a chunk of this index.
  std::uint64_t term_count(const Chunk& chunk, std::string_view term) const;
  // A chunk's counts by term text.
  std::map<std::string, std::uint64_t> term_counts_by_text(const Chunk& chunk) const;

  // Positions in chunks() of the chunks holding the term, ascending. Lets a
  // search visit only the chunks that can score instead of every chunk.
  std::span<const std::uint32_t> chunks_with(TermId term) const {
    return {postings_.data() + posting_starts_[term],
            postings_.data() + posting_starts_[term + 1]};
  }
  // The term's count in each of those chunks, in the same order.
  std::span<const std::uint32_t> counts_with(TermId term) const {
    return {posting_counts_.data() + posting_starts_[term],
            posting_counts_.data() + posting_starts_[term + 1]};
  }
  // Each chunk's length, by position: a search reads these instead of
  // visiting every chunk it scores.
  const std::vector<std::uint64_t>& chunk_lengths() const { return lengths_; }

 private:
  std::filesystem::path root_;
  std::vector<Chunk> chunks_;
  TermVocabulary vocabulary_;
  std::vector<std::uint64_t> document_frequency_;  // by term id
  double average_length_ = 0.0;
  // Term id -> its slice of postings_ (the slices in id order).
  std::vector<std::size_t> posting_starts_;
  std::vector<std::uint32_t> postings_;
  std::vector<std::uint32_t> posting_counts_;
  std::vector<std::uint64_t> lengths_;
};

// The count of `term` in sorted counts, 0 when absent.
std::uint32_t count_of(const std::vector<TermCount>& counts, TermId term);

// Computes the corpus statistics over a finished chunk list whose ids come
// from `vocabulary`.
ChunkIndex assemble_chunk_index(std::filesystem::path root, std::vector<Chunk> chunks,
                                TermVocabulary vocabulary);

// Walks the workspace and chunks every file `languages` handles along the
// declarations it finds there. Walk errors, unreadable files, files that are
// not UTF-8 and files over kMaxIndexedFileBytes are skipped. Never fails.
// The walk honours the global excludes file found in `env`.
// The files are read, parsed and cut on every core and merged in walk
// order; the result is the one build_chunk_index_sequential gives.
ChunkIndex build_chunk_index(const std::filesystem::path& root, const LanguageAdapter& languages,
                             const EnvLookup& env = no_env());
// The same pass, one file after another.
ChunkIndex build_chunk_index_sequential(const std::filesystem::path& root,
                                        const LanguageAdapter& languages,
                                        const EnvLookup& env = no_env());

// One file cut on its own, with the terms it interned in the order it met
// them, ready to be merged with the other files' cuts. Its chunks' ids are
// its own until then.
struct FileCut {
  std::vector<Chunk> chunks;
  std::string term_bytes;                 // the terms' texts, back to back
  std::vector<std::uint32_t> term_ends;   // by local id: end of its text
};
FileCut cut_file_alone(const std::filesystem::path& path, std::string_view text,
                       const std::vector<Symbol>& symbols);
// The index of the cuts taken in the order given, as if one vocabulary had
// cut them one after another (ids by first appearance across the files).
ChunkIndex merge_file_cuts(std::filesystem::path root, std::vector<FileCut> cuts);

}  // namespace vireton::repo
