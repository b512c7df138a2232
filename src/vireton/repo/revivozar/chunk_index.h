#pragma once
// Revivozar's chunk index: the workspace's source cut into windows of at
// most 120 lines along declaration boundaries, and the corpus statistics
// that BM25 ranking needs. Built once per session and only read afterwards,
// so concurrent searches need no lock.
//
// The index is most of a session's memory, so it is kept compact: the
// windows' texts are LZ4-compressed in blocks of consecutive windows, in
// mapped pages, and only the hits a search shows are ever decompressed;
// terms are interned; and each term's postings (the chunks that hold it and
// how often) are varint-coded gaps, about two bytes each, which is all a
// search reads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/memory.h"
#include "vireton/repo/detail/arena.h"
#include "vireton/repo/detail/mapped.h"
#include "vireton/repo/detail/open_table.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/repo/dededa/symbol.h"
#include "vireton/repo/revivozar/tokenize.h"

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
  TermId intern(std::string_view term) { return intern(term, hash(term)); }
  // The same with the term's hash already known.
  TermId intern(std::string_view term, std::uint32_t hash);
  std::optional<TermId> find(std::string_view term) const { return find(term, hash(term)); }
  std::optional<TermId> find(std::string_view term, std::uint32_t hash) const;
  static std::uint32_t hash(std::string_view term);
  // Asks for what interning a term of this hash will read, in three steps
  // some terms apart (first the slot, then the text's place, then the
  // text), so that a large table's misses overlap instead of stalling each
  // lookup in turn. Only a hint: nothing changes.
  void prefetch(std::uint32_t hash, int step) const;
  // Valid as long as the vocabulary lives.
  std::string_view text(TermId id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  // Every term's text, by id.
  std::span<const std::string_view> texts() const { return texts_.span(); }
  // Forgets every term but keeps the storage, for a vocabulary used again
  // and again (one per worker, cleared for each file).
  void clear();

 private:
  static constexpr TermId kEmpty = ~TermId{0};
  struct Slots {
    struct Slot {
      std::uint32_t hash = 0;
      TermId id = kEmpty;
    };
    static constexpr detail::FillLimit kFill{7, 10};
    static bool is_free(const Slot& s) { return s.id == kEmpty; }
    static std::uint64_t hash(const Slot& s) { return s.hash; }
  };
  static constexpr std::size_t kFirstSlots = 1024;

  std::size_t probe(std::string_view term, std::uint32_t hash) const;

  detail::OpenTable<Slots> slots_;
  // Grown in place, without a second copy while it grows.
  detail::MappedArray<std::string_view> texts_;
  // The term texts, in blocks that never move.
  detail::BlockArena bytes_;
};

// An index's terms, held in shares split by hash (share hash % shares);
// ids run share after share.
class IndexVocabulary {
 public:
  std::optional<TermId> find(std::string_view term) const;
  std::string_view text(TermId id) const;
  std::size_t size() const { return starts_.back(); }
  // The share holding id `id`.
  std::size_t share_of(TermId id) const {
    std::size_t s = 0;
    while (starts_[s + 1] <= id) ++s;
    return s;
  }

 private:
  friend class ChunkIndexMerger;

  std::vector<TermVocabulary> shares_;
  std::vector<TermId> starts_{0};  // share s: ids from starts_[s] up to starts_[s + 1]
};

// One window of one file; its views point into the index that holds it.
class Chunk {
 public:
  // The file's path relative to the workspace root (the walked path when
  // not under it).
  std::string_view path() const { return sized(path_); }
  // The declaration whose span the window belongs to; none for the gaps
  // between declarations and the file's tail.
  std::optional<std::string_view> symbol() const {
    if (symbol_ == nullptr) return std::nullopt;
    return sized(symbol_);
  }
  // Inclusive.
  std::uint32_t end_line() const { return start_line + (place_ >> kOffsetBits); }
  // Where the window's text starts in its block's text.
  std::uint32_t text_offset() const { return place_ & kOffsetMask; }

  std::uint32_t start_line = 0;  // from 1
  // Where the window's text lies in the index's compressed blocks; read it
  // with ChunkIndex::text.
  std::uint32_t text_block = 0;
  std::uint32_t text_size = 0;

 private:
  friend struct ChunkRecords;  // makes them

  // The index holds one record per window, several per file, so a record
  // takes 32 bytes: the path and the name are each a pointer to their size
  // (4 bytes) followed by their text, in the index's memory; the number of
  // terms is the index's (ChunkIndex::length); and as a window spans at
  // most 120 lines and starts within the first 16 KiB of its block's
  // text, the lines after its first and that offset share a word.
  static constexpr unsigned kOffsetBits = 24;
  static constexpr std::uint32_t kOffsetMask = (std::uint32_t{1} << kOffsetBits) - 1;
  static std::string_view sized(const char* at) {
    if (at == nullptr) return {};
    std::uint32_t size;
    std::memcpy(&size, at, sizeof size);
    return {at + sizeof size, size};
  }
  std::uint32_t place_ = 0;  // the lines after the first, then the offset
  const char* path_ = nullptr;
  const char* symbol_ = nullptr;  // null: none
};

class ChunkIndex {
 public:
  ChunkIndex();
  ChunkIndex(ChunkIndex&&) noexcept;
  ChunkIndex& operator=(ChunkIndex&&) noexcept;
  ~ChunkIndex();

  const std::filesystem::path& root() const { return root_; }
  // In build order: files as the walk visits them, windows in line order.
  std::span<const Chunk> chunks() const { return chunks_.span(); }
  const IndexVocabulary& vocabulary() const { return vocabulary_; }
  // Mean chunk length; 0.0 without chunks.
  double average_length() const { return average_length_; }

  // A chunk's text: its window's lines joined by "\n", without line
  // terminators. Reads only the chunk's block, up to the chunk's end.
  std::string text(const Chunk& chunk) const;
  // The same into `out`, whose buffer is reused.
  void text(const Chunk& chunk, std::string& out) const;

  // A run of consecutive window texts, compressed together: a block
  // closes at the first window that takes it past kTextBlockBytes, so a
  // chunk's text is read by decompressing little more than itself. A
  // file's last few KiB run on into a block shared with the files after: a
  // small file alone compresses poorly and would pay a block's fixed costs
  // for little text.
  struct TextBlock {
    const char* data = nullptr;  // LZ4 block format
    std::uint32_t compressed = 0;
    std::uint32_t bytes = 0;  // of text
  };
  static constexpr std::size_t kTextBlockBytes = std::size_t{16} << 10;

  // Number of chunks holding the term.
  std::uint64_t document_frequency(TermId term) const { return document_frequency_[term]; }
  std::uint64_t document_frequency(std::string_view term) const;
  // How often the term occurs in a chunk of this index.
  std::uint64_t term_count(const Chunk& chunk, std::string_view term) const;
  // A chunk's number of terms, its text's then its symbol's, every
  // occurrence counted; throws Error for a chunk of another index.
  std::uint32_t length(const Chunk& chunk) const;
  // A chunk's counts by term text (visits every term: for inspection).
  std::map<std::string, std::uint64_t> term_counts_by_text(const Chunk& chunk) const;

  // Calls f(position, count) for each chunk holding the term, positions in
  // chunks() ascending. Lets a search visit only the chunks that can score.
  template <typename F>
  void for_each_posting(TermId term, F&& f) const {
    std::uint32_t left = document_frequency_[term];
    if (left == 0) return;
    const PostingBlocks& blocks = pools_[vocabulary_.share_of(term)];
    unsigned k = 0;  // the block's place in the chain
    const unsigned char* block = blocks.block(posting_heads_[term]);
    const unsigned char* at = block + PostingBlocks::kLinkBytes;
    const unsigned char* end = block + PostingBlocks::block_bytes(k);
    const auto next_byte = [&]() -> std::uint32_t {
      if (at == end) {
        block = blocks.block(PostingBlocks::link(block));
        at = block + PostingBlocks::kLinkBytes;
        end = block + PostingBlocks::block_bytes(++k);
      }
      return *at++;
    };
    const auto varint = [&] {
      // Most values are one byte, and a block boundary is rarely near.
      if (at != end && *at < 0x80) return std::uint32_t{*at++};
      std::uint32_t value = 0;
      for (unsigned shift = 0;; shift += 7) {
        const std::uint32_t byte = next_byte();
        value |= (byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
      }
    };
    std::uint32_t position = 0;
    for (; left > 0; --left) {
      const std::uint32_t head = varint();
      position += head >> 1;
      f(position, (head & 1) != 0 ? varint() + 2 : std::uint32_t{1});
    }
  }
  // Each chunk's length, by position: a search reads these instead of
  // visiting every chunk it scores.
  std::span<const std::uint32_t> chunk_lengths() const { return lengths_.span(); }

  // Each term's postings are a chain of blocks, filled while the files
  // stream in, so they never need the whole corpus's terms at once nor a
  // second copy to be laid out. Blocks double in size along a chain, so a
  // rare term wastes little and a common one is read in a few long runs.
  // A posting is varint((gap << 1) | (count != 1)), then varint(count - 2)
  // when set.
  class PostingBlocks {
   public:
    static constexpr std::size_t kLinkBytes = 4;  // the next block's address

    // Its pages filled from start to end, so on huge pages where given
    // their size.
    explicit PostingBlocks(std::size_t huge_pages = 0) : huge_pages_(huge_pages) {}

    // The size of the k-th block of a chain, its link included.
    static constexpr std::size_t block_bytes(unsigned k) {
      return k >= 8 ? std::size_t{4096} : std::size_t{16} << k;
    }
    const unsigned char* block(std::uint32_t address) const {
      return reinterpret_cast<const unsigned char*>(pages_[address >> kPageShift]) +
             (address & kPageMask);
    }
    unsigned char* block(std::uint32_t address) {
      return reinterpret_cast<unsigned char*>(pages_[address >> kPageShift]) +
             (address & kPageMask);
    }
    static std::uint32_t link(const unsigned char* block) {
      std::uint32_t next;
      std::memcpy(&next, block, sizeof next);
      return next;
    }
    // The address of a new k-th block, its link cleared.
    std::uint32_t add(unsigned k);
    // Hands back the room after the last block, once no more are to come.
    void release_unused();

   private:
    static constexpr unsigned kPageShift = 20;  // 1 MiB pages
    static constexpr std::uint32_t kPageMask = (1u << kPageShift) - 1;
    static constexpr std::size_t kPageBytes = std::size_t{kPageMask} + 1;
    // Pages are cut two at a time from one region: half as many maps.
    static constexpr std::size_t kPagesPerRegion = 2;
    std::size_t huge_pages_ = 0;
    std::vector<char*> pages_;
    std::vector<detail::MappedRegion> regions_;
    std::size_t used_ = 0;  // in the last page
  };

 private:
  friend class ChunkIndexMerger;

  // A chunk's place among this index's records; none for another's.
  std::optional<std::uint32_t> position_of(const Chunk& chunk) const;

  std::filesystem::path root_;
  // What the chunks' views and the text blocks point into.
  detail::TextArena texts_;
  detail::MappedArray<TextBlock> text_blocks_;
  detail::MappedArray<Chunk> chunks_;
  IndexVocabulary vocabulary_;
  std::vector<std::uint32_t> document_frequency_;  // by term id
  double average_length_ = 0.0;
  // By term id: its first block, in the pool of the term's share.
  std::vector<std::uint32_t> posting_heads_;
  std::vector<PostingBlocks> pools_;  // by share
  detail::MappedArray<std::uint32_t> lengths_;
};

// Builds an index from file cuts handed in any order from any thread.
// Threads of its own take them in file order as they arrive, so that little
// beyond the index itself is ever held: each numbers and files the postings
// of one share of the terms (split by hash), and one keeps the chunks and
// the blocks of their texts. The result is the same for the same cuts
// whatever the timing.
class ChunkIndexMerger {
 public:
  // `shares` of the terms, each filed by a thread (0: one per two cores, at
  // least 1 and at most 8).
  // Without `files`, the count is given by count() once known, so that
  // cutting can begin while the files are still being found. `memory` says
  // how its threads' heaps are readied and on which pages the index lies.
  ChunkIndexMerger(std::filesystem::path root, std::optional<std::size_t> files,
                   unsigned shares = 0, const MemoryPolicy& memory = {});
  ~ChunkIndexMerger();
  ChunkIndexMerger(const ChunkIndexMerger&) = delete;
  ChunkIndexMerger& operator=(const ChunkIndexMerger&) = delete;

  // Cuts file `i` (< files) into windows along `symbols` (in the order
  // given; a declaration that starts inside one already used, or that ends
  // past the last line, is ignored). Gaps, declarations and the tail are cut
  // into windows of at most 120 lines; blank windows make no chunk.
  // Files must be taken up in increasing order, as parallel_for hands them
  // out (they may finish in any order): a cut far ahead of the merger waits
  // for it to catch up with the files before.
  // With `words`, they are set to the file's words (as for_each_word finds
  // them in the windows) each once, with how often the windows hold it and
  // its terms, but for words of one byte, which have none: what else reads
  // the file's words need not cut the text again. The views are into the
  // tables this thread cuts with, which hold them until its next cut.
  void cut(std::size_t i, const std::filesystem::path& path, std::string_view text,
           const std::vector<Symbol>& symbols, CutWords* words = nullptr);
  // File `i` gives no chunk.
  void skip(std::size_t i);
  // The number of files, for a merger made without it; at least as many
  // as were handed in.
  void count(std::size_t files);
  // Once every file is cut or skipped. Rethrows what failed while merging.
  ChunkIndex finish();

  // Also what the plain one-file-after-another builder fills.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Walks the workspace and chunks every file `languages` handles along the
// declarations it finds there. Walk errors, unreadable files, files that are
// not UTF-8 and files over kMaxIndexedFileBytes are skipped. Never fails.
// The walk honours the global excludes file found in `env`.
// The files are read, parsed and cut on every core and merged in walk
// order; the result is the one build_chunk_index_sequential gives, but for
// the numbers given to the terms.
ChunkIndex build_chunk_index(const std::filesystem::path& root, const LanguageAdapter& languages,
                             const EnvLookup& env = no_env());
// The same index built the plain way, one file after another into one
// vocabulary, each chunk's terms counted on their own: the reference the
// fast builders are checked against.
ChunkIndex build_chunk_index_sequential(const std::filesystem::path& root,
                                        const LanguageAdapter& languages,
                                        const EnvLookup& env = no_env());

}  // namespace vireton::repo
