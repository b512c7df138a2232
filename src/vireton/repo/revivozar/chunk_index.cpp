#include "vireton/repo/revivozar/chunk_index.h"

#include <lz4.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/detail/arena.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/detail/open_table.h"
#include "vireton/repo/detail/text.h"
#include "vireton/repo/detail/varint.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/revivozar/tokenize.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

// ---- TermVocabulary ---------------------------------------------------------

TermVocabulary::TermVocabulary() { slots_.reset(kFirstSlots); }
TermVocabulary::TermVocabulary(TermVocabulary&&) noexcept = default;
TermVocabulary& TermVocabulary::operator=(TermVocabulary&&) noexcept = default;
TermVocabulary::~TermVocabulary() = default;

std::size_t TermVocabulary::probe(std::string_view term, std::uint32_t hash) const {
  return slots_.find(hash, [&](const Slots::Slot& s) {
    return s.hash == hash && detail::same_key(texts_[s.id], term);
  });
}

std::uint32_t TermVocabulary::hash(std::string_view term) {
  return static_cast<std::uint32_t>(detail::hash_bytes(term));
}

void TermVocabulary::prefetch(std::uint32_t hash, int step) const {
  if (slots_.capacity() == 0) return;
  const Slots::Slot& s = slots_[hash & (slots_.capacity() - 1)];
  if (step == 0) {
    __builtin_prefetch(&s);
    return;
  }
  if (s.id == kEmpty || s.id >= texts_.size()) return;
  if (step == 1) {
    __builtin_prefetch(&texts_[s.id]);
  } else {
    __builtin_prefetch(texts_[s.id].data());
  }
}

std::optional<TermId> TermVocabulary::find(std::string_view term, std::uint32_t hash) const {
  if (slots_.capacity() == 0) return std::nullopt;
  const Slots::Slot& s = slots_[probe(term, hash)];
  if (s.id == kEmpty) return std::nullopt;
  return s.id;
}

void TermVocabulary::clear() {
  // A table grown for one large file is not emptied again for every small
  // one after it: it shrinks back to what the terms just forgotten needed.
  const std::size_t fits = std::max(kFirstSlots, std::bit_ceil(texts_.size() * 2));
  slots_.reset(slots_.capacity() > 4 * fits ? fits : slots_.capacity());
  texts_.clear();
  bytes_.clear();
}

TermId TermVocabulary::intern(std::string_view term, std::uint32_t hash) {
  if (slots_.capacity() == 0) slots_.reset(kFirstSlots);
  const std::size_t i = probe(term, hash);
  if (!slots_.is_free(i)) return slots_[i].id;
  if (texts_.size() >= kEmpty - 1) throw Error("too many distinct terms to index");
  const auto id = static_cast<TermId>(texts_.size());
  texts_.push_back(bytes_.keep(term));
  slots_[i] = Slots::Slot{hash, id};
  if (slots_.too_full_for(texts_.size())) slots_.grow(kFirstSlots);
  return id;
}

std::optional<TermId> IndexVocabulary::find(std::string_view term) const {
  if (shares_.empty()) return std::nullopt;
  const std::uint32_t hash = TermVocabulary::hash(term);
  const std::size_t s = hash % shares_.size();
  const std::optional<TermId> local = shares_[s].find(term, hash);
  if (!local) return std::nullopt;
  return starts_[s] + *local;
}

std::string_view IndexVocabulary::text(TermId id) const {
  const std::size_t s = share_of(id);
  return shares_[s].text(id - starts_[s]);
}

// ---- Cutting ----------------------------------------------------------------

namespace {

constexpr std::uint64_t kWindowLines = 120;

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::uint64_t>(detail::count_line_feeds(text));
  return text.back() == '\n' ? breaks : breaks + 1;
}

struct Segment {
  std::uint64_t first;
  std::uint64_t last;
  const std::string* symbol;  // null for gaps and the tail
};

std::vector<Segment> segments_of(const std::vector<Symbol>& symbols, std::uint64_t lines) {
  std::vector<Segment> out;
  std::uint64_t cursor = 0;
  for (const Symbol& s : symbols) {
    // A span that ends before it starts would make windows overlap.
    if (s.start_line <= cursor || s.end_line > lines || s.end_line < s.start_line) continue;
    if (s.start_line > cursor + 1) out.push_back({cursor + 1, s.start_line - 1, nullptr});
    out.push_back({s.start_line, s.end_line, &s.name});
    cursor = s.end_line;
  }
  if (cursor < lines) out.push_back({cursor + 1, lines, nullptr});
  return out;
}

// The windows of a text: on_segment(symbol or null) as each segment starts,
// then on_window(first line, last line, text) for each window that is not
// blank, its text appended to `out` (and taken off again when blank). With
// `runs`, a window without a "\r" is appended as the run of text it is;
// otherwise line by line, the plain way. on_line(line, ended) sees every
// line in order, its "\n" left out, and whether it had one.
template <typename Out, typename OnSegment, typename OnWindow, typename OnLine>
void cut_windows(std::string_view text, const std::vector<Symbol>& symbols, Out& out,
                 OnSegment&& on_segment, OnWindow&& on_window, OnLine&& on_line, bool runs) {
  const std::uint64_t lines = count_lines(text);
  if (lines == 0) return;
  if (lines > std::numeric_limits<std::uint32_t>::max() ||
      text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("file too large to cut into chunks");
  }
  detail::LineFeeds feeds(text);
  std::size_t next_line = 0;  // where the line after the window starts
  for (const Segment& seg : segments_of(symbols, lines)) {
    on_segment(seg.symbol);
    for (std::uint64_t s = seg.first; s <= seg.last;) {
      const std::uint64_t e = std::min(s + (kWindowLines - 1), seg.last);
      const std::size_t first = next_line;
      std::size_t end = text.size();  // of the last line, its "\n" left out
      for (std::uint64_t line = s; line <= e; ++line) {
        const std::size_t start = next_line;
        const std::size_t feed = feeds.next();
        end = feed == std::string_view::npos ? text.size() : feed;
        next_line = feed == std::string_view::npos ? text.size() : feed + 1;
        on_line(text.substr(start, end - start), feed != std::string_view::npos);
      }
      // Without a "\r" the window is the text's own run of lines, taken
      // whole rather than line by line.
      const std::string_view run = text.substr(first, end - first);
      const bool plain = runs && std::memchr(run.data(), '\r', run.size()) == nullptr;
      if (plain && utf8::is_blank(run)) {
        s = e + 1;
        continue;
      }
      const std::size_t begin = out.size();
      if (plain) {
        out.append(run);
      } else {
        LineCursor cursor(text.substr(first));
        for (std::uint64_t line = s; line <= e; ++line) {
          if (line != s) out.push_back('\n');
          out.append(cursor.next().value_or(std::string_view()));
        }
      }
      const std::string_view window = std::string_view(out).substr(begin);
      if (!plain && utf8::is_blank(window)) {
        out.resize(begin);
      } else {
        on_window(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e), window);
      }
      s = e + 1;
    }
  }
}

template <typename F>
class CallbackSink final : public TermSink {
 public:
  explicit CallbackSink(F& f) : f_(f) {}
  void term(std::string_view t) override { f_(t); }

 private:
  F& f_;
};

template <typename F>
void each_term(std::string_view text, F&& f) {
  CallbackSink<std::remove_reference_t<F>> sink(f);
  for_each_term(text, sink);
}

template <typename F>
void each_word_term(std::string_view word, bool ascii, F&& f) {
  CallbackSink<std::remove_reference_t<F>> sink(f);
  for_each_word_term(word, ascii, sink);
}

template <typename F>
class WordCallbackSink final : public WordSink {
 public:
  explicit WordCallbackSink(F& f) : f_(f) {}
  void word(std::string_view w, bool ascii) override { f_(w, ascii); }

 private:
  F& f_;
};

template <typename F>
void each_word(std::string_view text, F&& f) {
  WordCallbackSink<std::remove_reference_t<F>> sink(f);
  for_each_word(text, sink);
}

// A file's distinct words, each cut into terms once: a word recurs far
// more often than it is new, and looking it up once is cheaper than
// lowering, cutting and looking up each of its terms again.
class WordTable {
 public:
  struct Word {
    std::string_view key;  // a copy that stays put until clear()
    std::uint64_t hash;
    std::uint32_t terms_begin;  // its terms' local ids, in term_ids()
    std::uint32_t terms_end;
    std::uint32_t in_window;  // occurrences in the window being counted
    std::uint32_t in_file;    // occurrences in the file's windows so far
    bool ascii;
  };

  void clear() {
    words_.clear(kFirstCapacity * 64);
    term_ids_.clear();
    bytes_.clear();
  }

  // The word's number, and whether it is new (its terms then still to be
  // added with add_term and closed with terms_done).
  std::uint32_t find_or_add(std::string_view w, bool ascii, bool& added) {
    const std::uint64_t hash = detail::hash_bytes(w);
    const auto [k, is_new] = words_.find_or_add(w, hash, [&] {
      const auto begin = static_cast<std::uint32_t>(term_ids_.size());
      return Word{bytes_.keep(w), hash, begin, begin, 0, 0, ascii};
    });
    added = is_new;
    return k;
  }
  void add_term(TermId id) { term_ids_.push_back(id); }
  void terms_done(std::uint32_t word) {
    words_[word].terms_end = static_cast<std::uint32_t>(term_ids_.size());
  }

  Word& operator[](std::uint32_t k) { return words_[k]; }
  const std::vector<Word>& words() const { return words_.entries(); }
  std::span<const TermId> term_ids() const { return term_ids_; }
  std::span<const TermId> terms(const Word& w) const {
    return std::span<const TermId>(term_ids_).subspan(w.terms_begin, w.terms_end - w.terms_begin);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 1024;

  detail::KeyedEntries<Word, kFirstCapacity> words_;
  std::vector<TermId> term_ids_;
  detail::BlockArena bytes_;
};

// Bytes appended through a pointer once room is made for a run of them:
// a string's append checks and ends the text for every byte.
class ByteRun {
 public:
  void clear() { used_ = 0; }
  // Room for `n` more bytes.
  void make_room(std::size_t n) {
    if (bytes_.size() - used_ < n) bytes_.resize(std::max(bytes_.size() * 2, used_ + n));
  }
  // Without room made first for its five bytes at most, out of bounds.
  void put_varint(std::uint32_t value) {
    used_ += detail::put_varint(bytes_.data() + used_, value);
  }
  std::string_view bytes() const { return {bytes_.data(), used_}; }

 private:
  std::vector<char> bytes_;
  std::size_t used_ = 0;
};

std::uint32_t checked_u32(std::size_t n, const char* what) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw Error(what);
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// What a cut's windows are before their texts are placed.
struct Window {
  std::uint32_t start_line;
  std::uint32_t end_line;
  std::uint32_t text_block;   // among the file's own, or FileCut::kTailBlock
  std::uint32_t text_offset;  // in that block's text
  std::uint32_t text_size;
  std::uint32_t symbol;  // 1 + its place among the file's names; 0: none
  std::uint32_t length;
};

// A chunk as a cut hands it to the merger, its text where the cut left it.
struct CutChunk {
  const char* path;
  const char* symbol;  // null: none
  Window window;
};

// One file cut on its own: its chunks, whose texts already lie where the
// index keeps them, and the terms it interned in the order it met them, for
// the merger to number.
struct FileCut {
  // A chunk's text lies in one of `blocks`, numbered from 0 there until
  // the merger places them after the files before; or, for the file's
  // last few KiB, in `text` (text_block kTailBlock), for the merger to put
  // in a block that runs on into the files after.
  static constexpr std::uint32_t kTailBlock = ~std::uint32_t{0};
  std::vector<CutChunk> chunks;
  std::vector<ChunkIndex::TextBlock> blocks;
  std::string text;
  // Each chunk's distinct terms as varint (term, count) pairs, kept by the
  // share of the merger that files the term, the term numbered among that
  // share's terms: share s's run ends at share_ends[s] and holds, chunk
  // after chunk, varint(number of pairs) and the pairs.
  std::string pairs;
  std::vector<std::uint32_t> share_ends;
  // The terms share after share, so that each share's taker reads only its
  // own: share s's end at term_share_ends[s], each share's terms in the
  // order the file first met them.
  std::string term_bytes;  // their texts back to back
  std::vector<std::uint32_t> term_ends;    // end of each one's text
  std::vector<std::uint32_t> term_hashes;
  std::vector<std::uint32_t> term_share_ends;
};

namespace {

// A block of window texts compressed into room from `place(bytes)`;
// `packed` is scratch.
template <typename Place>
ChunkIndex::TextBlock compress_block(std::string_view text, std::string& packed, Place&& place) {
  if (text.size() > LZ4_MAX_INPUT_SIZE) throw Error("a chunk's text is too large to compress");
  const int bound = LZ4_compressBound(static_cast<int>(text.size()));
  packed.resize(static_cast<std::size_t>(bound));
  const int size =
      LZ4_compress_default(text.data(), packed.data(), static_cast<int>(text.size()), bound);
  if (size <= 0) throw Error("cannot compress a chunk's text");
  char* at = place(static_cast<std::size_t>(size));
  std::memcpy(at, packed.data(), static_cast<std::size_t>(size));
  return {at, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(text.size())};
}

// A block's text and its compression, kept from file to file by whoever
// cuts them.
struct TextScratch {
  std::string text;
  std::string packed;
};

// A file's window texts, gathered into blocks that are compressed and put
// where the index keeps them as each fills; what is left at the end goes
// to the merger as it is when it is short, so that a small file's text, or
// a large one's last few KiB, share a block with the files after. A
// window's text is appended to text(), then window_done says where it
// lies.
template <typename Place>
class TextBlockWriter {
 public:
  TextBlockWriter(Place& place, TextScratch& scratch) : place_(place), scratch_(scratch) {
    scratch_.text.clear();
  }

  std::string& text() { return scratch_.text; }

  // The window whose text runs from `begin` to the end of text().
  Window window_done(std::uint32_t first, std::uint32_t last, std::size_t begin,
                     std::uint32_t symbol, std::uint32_t length) {
    const Window at{first,
                    last,
                    static_cast<std::uint32_t>(blocks_.size()),
                    static_cast<std::uint32_t>(begin),
                    static_cast<std::uint32_t>(scratch_.text.size() - begin),
                    symbol,
                    length};
    if (scratch_.text.size() >= ChunkIndex::kTextBlockBytes) close();
    return at;
  }

  // The file's blocks, the last one closed, numbered by their place there,
  // or the text left in `tail` when short; then the windows in it are
  // marked as the tail's.
  void finish(std::vector<ChunkIndex::TextBlock>& blocks, std::string& tail,
              std::vector<Window>& windows) {
    if (!scratch_.text.empty()) {
      if (scratch_.text.size() < kTailBytes) {
        const auto last = static_cast<std::uint32_t>(blocks_.size());
        for (auto w = windows.rbegin(); w != windows.rend() && w->text_block == last; ++w) {
          w->text_block = FileCut::kTailBlock;
        }
        tail.assign(scratch_.text);
        scratch_.text.clear();
      } else {
        close();
      }
    }
    blocks.swap(blocks_);
  }

 private:
  static constexpr std::size_t kTailBytes = ChunkIndex::kTextBlockBytes / 4;

  void close() {
    blocks_.push_back(compress_block(scratch_.text, scratch_.packed, place_));
    scratch_.text.clear();
  }

  Place& place_;
  TextScratch& scratch_;
  std::vector<ChunkIndex::TextBlock> blocks_;
};

}  // namespace

// One per window of the workspace: kept small.
static_assert(sizeof(Chunk) <= 32);

// Makes the index's records of cut chunks.
struct ChunkRecords {
  // `cut`, its text at `offset` in block `block`.
  static Chunk make(const CutChunk& cut, std::uint32_t block, std::size_t offset) {
    const Window& w = cut.window;
    const std::uint32_t lines_after = w.end_line - w.start_line;
    if (w.end_line < w.start_line || lines_after > (~std::uint32_t{0} >> Chunk::kOffsetBits) ||
        offset > Chunk::kOffsetMask) {
      throw Error("a chunk's window does not fit its record");
    }
    Chunk c;
    c.path_ = cut.path;
    c.symbol_ = cut.symbol;
    c.place_ = (lines_after << Chunk::kOffsetBits) | static_cast<std::uint32_t>(offset);
    c.start_line = w.start_line;
    c.text_block = block;
    c.text_size = w.text_size;
    return c;
  }
};

namespace {

// Appends a text as Chunk reads it: its size in 4 bytes, then the text.
void append_sized(std::string& out, std::string_view text, const char* what) {
  const std::uint32_t size = checked_u32(text.size(), what);
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

// A file's chunks, pointing to its path and declaration names (sized, as
// append_sized lays them out), which already lie where the index keeps
// them; `names` holds the names back to back, each starting at its
// name_starts entry. Put in `chunks`.
void chunks_of(const char* path, const char* names, const std::vector<std::uint32_t>& name_starts,
               const std::vector<Window>& windows, std::vector<CutChunk>& chunks) {
  chunks.clear();
  chunks.reserve(windows.size());
  for (const Window& w : windows) {
    chunks.push_back({path, w.symbol == 0 ? nullptr : names + name_starts[w.symbol - 1], w});
  }
}

// A copy of the bytes in room from `place(bytes)`.
template <typename Place>
const char* placed(std::string_view bytes, Place&& place) {
  if (bytes.empty()) return nullptr;
  char* at = place(bytes.size());
  std::memcpy(at, bytes.data(), bytes.size());
  return at;
}

// A copy of the path, sized, in room from `place(bytes)`.
template <typename Place>
const char* placed_path(const std::string& path, Place&& place) {
  std::string sized;
  append_sized(sized, path, "a path too long to index");
  return placed(sized, place);
}

// Cuts files one at a time on one thread. What a cut needs beyond the
// file is kept here from file to file and cleared for each: a fresh
// vocabulary would cost its table and a block of term storage per file.
// The words a cut hands out view these tables, so they hold until the
// thread's next cut.
class FileCutter {
 public:
  static FileCutter& of_thread() {
    thread_local FileCutter cutter;
    return cutter;
  }

  template <typename Place>
  FileCut cut(const std::filesystem::path& path, std::string_view text,
              const std::vector<Symbol>& symbols, std::size_t shares, Place&& place,
              CutWords* file_words);

 private:
  // What the windows and the hand-over need of a term, in one record so
  // that a new term costs one append.
  struct LocalTerm {
    std::uint32_t hash;
    std::uint32_t share;  // hash % shares, worked out once
    std::uint32_t place;  // its number in its share
  };

  void start(std::size_t shares, bool with_words);
  TermId intern(std::string_view term);
  // Counts the window's terms, then the declaration's; their sum.
  std::uint32_t count_window(std::string_view window, std::span<const TermId> symbol_ids);
  // The counted window's (term, count) pairs, to their shares' runs.
  void put_pairs();
  void hand_over_words(CutWords& out) const;
  void hand_over_pairs(FileCut& cut) const;
  void hand_over_terms(FileCut& cut) const;

  std::size_t shares_ = 1;
  bool with_words_ = false;
  // The file's terms by local id, in the order first met.
  TermVocabulary local_;
  std::vector<LocalTerm> terms_;
  std::vector<std::uint64_t> term_hashes_;  // whole, for the words' reader
  WordTable words_;
  // The window being counted. Its words, first seen first, in room for
  // one per byte; by local id, each term's count (0 outside a window); its
  // ids first seen first, the first seen_count_, in room for every local
  // id, as a window holds each at most once.
  std::vector<std::uint32_t> window_words_;
  std::vector<std::uint32_t> counts_;
  std::vector<TermId> seen_;
  std::size_t seen_count_ = 0;
  // By share: its terms' local ids first met first, the runs of the
  // windows' pairs, and how many pairs the window has there.
  std::vector<std::vector<TermId>> share_ids_;
  std::vector<ByteRun> share_pairs_;
  std::vector<std::uint32_t> share_counts_;
  std::vector<Window> windows_;
  TextScratch text_;
  // With the words: the bytes of the file's lines before each line.
  std::vector<std::uint64_t> line_bytes_;
};

void FileCutter::start(std::size_t shares, bool with_words) {
  shares_ = shares;
  with_words_ = with_words;
  local_.clear();
  words_.clear();
  terms_.clear();
  term_hashes_.clear();
  windows_.clear();
  share_ids_.resize(shares);
  for (std::vector<TermId>& ids : share_ids_) ids.clear();
  share_pairs_.resize(shares);
  for (ByteRun& p : share_pairs_) p.clear();
  share_counts_.assign(shares, 0);
}

TermId FileCutter::intern(std::string_view t) {
  // TermVocabulary::hash is the whole hash cut to 32 bits; the whole one
  // is handed over, so that the words' reader need not hash again.
  const std::uint64_t whole = detail::hash_bytes(t);
  const auto h = static_cast<std::uint32_t>(whole);
  const TermId id = local_.intern(t, h);
  if (id == terms_.size()) {
    const auto sh = static_cast<std::uint32_t>(h % shares_);
    std::vector<TermId>& ids = share_ids_[sh];
    terms_.push_back({h, sh, static_cast<std::uint32_t>(ids.size())});
    ids.push_back(id);
    if (with_words_) term_hashes_.push_back(whole);
  }
  return id;
}

std::uint32_t FileCutter::count_window(std::string_view window,
                                       std::span<const TermId> symbol_ids) {
  if (window_words_.size() < window.size()) window_words_.resize(window.size());
  std::uint32_t* const window_word_at = window_words_.data();
  std::size_t window_word_count = 0;
  each_word(window, [&](std::string_view w, bool ascii) {
    // A word of one byte, a sixth of all in code, has no term: it is
    // ASCII and shorter than any term.
    if (w.size() == 1) return;
    bool added = false;
    const std::uint32_t k = words_.find_or_add(w, ascii, added);
    if (added) {
      each_word_term(w, ascii, [&](std::string_view t) { words_.add_term(intern(t)); });
      words_.terms_done(k);
    }
    if (words_[k].in_window++ == 0) window_word_at[window_word_count++] = k;
  });
  // Each term as first met in the window: a term first occurs in the
  // first occurrence of some word, and words are taken in that order.
  // Room for every id interned so far, counted and seen, made once per
  // window rather than checked per term; the count and the length are
  // summed in locals, which the counts' stores cannot be taken to change.
  if (counts_.size() < local_.size()) counts_.resize(local_.size(), 0);
  if (seen_.size() < local_.size()) seen_.resize(local_.size());
  std::uint32_t* const by_id = counts_.data();
  TermId* const seen_at = seen_.data();
  std::size_t seen_count = 0;
  std::uint32_t length = 0;
  for (const std::uint32_t k : std::span<const std::uint32_t>(window_word_at, window_word_count)) {
    WordTable::Word& w = words_[k];
    const std::uint32_t times = w.in_window;
    w.in_file += times;
    w.in_window = 0;
    const std::span<const TermId> word_terms = words_.terms(w);
    length += times * static_cast<std::uint32_t>(word_terms.size());
    for (const TermId id : word_terms) {
      if (by_id[id] == 0) seen_at[seen_count++] = id;
      by_id[id] += times;
    }
  }
  // The name's terms were interned as its segment began: they have room.
  for (const TermId id : symbol_ids) {
    if (by_id[id]++ == 0) seen_at[seen_count++] = id;
    ++length;
  }
  seen_count_ = seen_count;
  return length;
}

void FileCutter::put_pairs() {
  const std::span<const TermId> window_ids(seen_.data(), seen_count_);
  if (shares_ == 1) {
    // Each increment would wait for the one before.
    share_counts_[0] = static_cast<std::uint32_t>(seen_count_);
  } else {
    for (const TermId id : window_ids) ++share_counts_[terms_[id].share];
  }
  for (std::size_t sh = 0; sh < shares_; ++sh) {
    // A count, then two varints per term.
    share_pairs_[sh].make_room(5 + std::size_t{10} * share_counts_[sh]);
    share_pairs_[sh].put_varint(share_counts_[sh]);
    share_counts_[sh] = 0;
  }
  for (const TermId id : window_ids) {
    const LocalTerm& term = terms_[id];
    ByteRun& pairs = share_pairs_[term.share];
    pairs.put_varint(term.place);
    pairs.put_varint(counts_[id]);
    counts_[id] = 0;
  }
}

void FileCutter::hand_over_words(CutWords& out) const {
  // The term numbers are the file's local ids; the terms are viewed where
  // this cutter's tables keep them.
  out.words.clear();
  out.words.reserve(words_.words().size());
  for (const WordTable::Word& w : words_.words()) {
    out.words.push_back({w.key, w.in_file, w.terms_begin, w.terms_end, w.ascii});
  }
  out.numbers = words_.term_ids();
  out.terms = local_.texts();
  out.hashes = term_hashes_;
  out.line_bytes = line_bytes_;
}

void FileCutter::hand_over_pairs(FileCut& cut) const {
  std::size_t pair_bytes = 0;
  for (const ByteRun& p : share_pairs_) pair_bytes += p.bytes().size();
  cut.pairs.reserve(checked_u32(pair_bytes, "too many terms in one file"));
  for (const ByteRun& p : share_pairs_) {
    cut.pairs.append(p.bytes());
    cut.share_ends.push_back(static_cast<std::uint32_t>(cut.pairs.size()));
  }
}

void FileCutter::hand_over_terms(FileCut& cut) const {
  cut.term_ends.reserve(local_.size());
  cut.term_hashes.reserve(local_.size());
  cut.term_share_ends.reserve(shares_);
  std::size_t bytes = 0;
  for (TermId id = 0; id < local_.size(); ++id) bytes += local_.text(id).size();
  cut.term_bytes.reserve(checked_u32(bytes, "too many terms in one file"));
  for (const std::vector<TermId>& ids : share_ids_) {
    for (const TermId id : ids) {
      cut.term_bytes.append(local_.text(id));
      cut.term_ends.push_back(static_cast<std::uint32_t>(cut.term_bytes.size()));
      cut.term_hashes.push_back(terms_[id].hash);
    }
    cut.term_share_ends.push_back(static_cast<std::uint32_t>(cut.term_ends.size()));
  }
}

template <typename Place>
FileCut FileCutter::cut(const std::filesystem::path& path, std::string_view text,
                        const std::vector<Symbol>& symbols, std::size_t shares, Place&& place,
                        CutWords* file_words) {
  start(shares, file_words != nullptr);
  // The names of the declarations that have a window, sized, back to back.
  std::string names;
  std::vector<std::uint32_t> name_starts;
  FileCut cut;
  TextBlockWriter<Place> window_text(place, text_);
  // The segment's: its name, once stored, and its name's terms.
  std::uint32_t symbol = 0;
  const std::string* segment_symbol = nullptr;
  std::vector<TermId> symbol_ids;
  line_bytes_.assign(1, 0);
  cut_windows(
      text, symbols, window_text.text(),
      [&](const std::string* name) {
        symbol_ids.clear();
        symbol = 0;
        segment_symbol = name;
        // The name's terms are interned before the windows' own, as the
        // name comes first.
        if (name != nullptr) {
          each_term(*name, [&](std::string_view t) { symbol_ids.push_back(intern(t)); });
        }
      },
      [&](std::uint32_t first, std::uint32_t last, std::string_view window) {
        if (segment_symbol != nullptr && symbol == 0) {
          name_starts.push_back(checked_u32(names.size(), "declaration names too long"));
          append_sized(names, *segment_symbol, "a declaration name too long to index");
          symbol = static_cast<std::uint32_t>(name_starts.size());
        }
        const std::uint32_t length = count_window(window, symbol_ids);
        put_pairs();
        windows_.push_back(window_text.window_done(
            first, last, window_text.text().size() - window.size(), symbol, length));
      },
      [&](std::string_view line, bool ended) {
        if (!with_words_) return;
        // As the line cursor reads it: one "\r" before its "\n" left out.
        const std::size_t bytes = line.size() - (ended && line.ends_with('\r') ? 1 : 0);
        line_bytes_.push_back(line_bytes_.back() + bytes);
      },
      true);
  window_text.finish(cut.blocks, cut.text, windows_);
  if (file_words != nullptr) hand_over_words(*file_words);
  hand_over_pairs(cut);
  if (!windows_.empty()) {
    chunks_of(placed_path(path.string(), place), placed(names, place), name_starts, windows_,
              cut.chunks);
  }
  hand_over_terms(cut);
  return cut;
}

}  // namespace

// ---- The index ----------------------------------------------------------------

ChunkIndex::ChunkIndex() = default;
ChunkIndex::ChunkIndex(ChunkIndex&&) noexcept = default;
ChunkIndex& ChunkIndex::operator=(ChunkIndex&&) noexcept = default;
ChunkIndex::~ChunkIndex() = default;

std::uint64_t ChunkIndex::document_frequency(std::string_view term) const {
  const std::optional<TermId> id = vocabulary_.find(term);
  return id ? document_frequency_[*id] : 0;
}

std::string ChunkIndex::text(const Chunk& chunk) const {
  std::string out;
  text(chunk, out);
  return out;
}

void ChunkIndex::text(const Chunk& chunk, std::string& out) const {
  out.clear();
  if (chunk.text_size == 0) return;
  if (chunk.text_block >= text_blocks_.size()) throw Error("the chunk is not one of this index's");
  const TextBlock& block = text_blocks_[chunk.text_block];
  // Decoding stops at the chunk's end.
  const std::size_t end = std::size_t{chunk.text_offset()} + chunk.text_size;
  if (end > block.bytes) throw Error("the chunk is not one of this index's");
  out.resize(end);
  const int got = LZ4_decompress_safe_partial(block.data, out.data(),
                                              static_cast<int>(block.compressed),
                                              static_cast<int>(end), static_cast<int>(end));
  if (got < 0 || static_cast<std::size_t>(got) != end) throw Error("a chunk's text is damaged");
  out.erase(0, chunk.text_offset());
}

std::optional<std::uint32_t> ChunkIndex::position_of(const Chunk& chunk) const {
  if (chunks_.empty() || &chunk < chunks_.data() || &chunk >= chunks_.data() + chunks_.size()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(&chunk - chunks_.data());
}

std::uint64_t ChunkIndex::term_count(const Chunk& chunk, std::string_view term) const {
  const std::optional<TermId> id = vocabulary_.find(term);
  const std::optional<std::uint32_t> position = position_of(chunk);
  if (!id || !position) return 0;
  std::uint64_t found = 0;
  for_each_posting(*id, [&](std::uint32_t p, std::uint32_t n) {
    if (p == *position) found = n;
  });
  return found;
}

std::uint32_t ChunkIndex::length(const Chunk& chunk) const {
  const std::optional<std::uint32_t> position = position_of(chunk);
  if (!position) throw Error("the chunk is not one of this index's");
  return lengths_[*position];
}

std::map<std::string, std::uint64_t> ChunkIndex::term_counts_by_text(const Chunk& chunk) const {
  std::map<std::string, std::uint64_t> out;
  const std::optional<std::uint32_t> position = position_of(chunk);
  if (!position) return out;
  for (TermId id = 0; id < vocabulary_.size(); ++id) {
    for_each_posting(id, [&](std::uint32_t p, std::uint32_t n) {
      if (p == *position) out.emplace(std::string(vocabulary_.text(id)), n);
    });
  }
  return out;
}

std::uint32_t ChunkIndex::PostingBlocks::add(unsigned k) {
  const std::size_t bytes = block_bytes(k);
  if (pages_.empty() || used_ + bytes > (std::size_t{kPageMask} + 1)) {
    if (pages_.size() >= (std::size_t{1} << (32 - kPageShift))) {
      throw Error("too many postings to index");
    }
    const std::size_t within = pages_.size() % kPagesPerRegion;
    if (within == 0) regions_.emplace_back(kPagesPerRegion * kPageBytes, huge_pages_);
    pages_.push_back(regions_.back().data() + within * kPageBytes);
    used_ = 0;
  }
  const auto address = static_cast<std::uint32_t>(((pages_.size() - 1) << kPageShift) | used_);
  used_ += bytes;
  std::memset(block(address), 0, kLinkBytes);
  return address;
}

void ChunkIndex::PostingBlocks::release_unused() {
  if (regions_.empty()) return;
  const std::size_t within = (pages_.size() - 1) % kPagesPerRegion;  // the last page's place
  regions_.back().release_after(within * kPageBytes + used_);
}

// ---- Merging -------------------------------------------------------------------

namespace {

// One share of the terms: their numbers and their postings. Postings
// arrive in chunk order, so each chain only grows at its end.
class TermShare {
 public:
  using Blocks = ChunkIndex::PostingBlocks;

  explicit TermShare(std::size_t huge_pages = 0) : blocks(huge_pages) {}

  TermVocabulary vocabulary;
  Blocks blocks;

  void add_posting(TermId term, std::uint32_t position, std::uint32_t count) {
    if (term >= vocabulary.size()) {
      throw Error("a chunk refers to a term outside the index's vocabulary");
    }
    if (term >= tails_.size()) tails_.resize(vocabulary.size());
    Tail& t = tails_[term];
    if (t.frequency++ == 0) {
      t.block = blocks.add(0);
      t.head = t.block;
      t.fill = 0;
      t.k = 0;
      t.last = 0;
    }
    const std::uint32_t gap = position - t.last;
    const std::uint32_t head = (gap << 1) | (count != 1 ? 1u : 0u);
    const std::size_t room = Blocks::block_bytes(t.k) - Blocks::kLinkBytes - t.fill;
    if (room >= kMostPostingBytes) {
      // Written in place: copying a few bytes is a call of its own.
      unsigned char* const at = blocks.block(t.block) + Blocks::kLinkBytes + t.fill;
      std::size_t n = detail::put_varint(at, head);
      if (count != 1) n += detail::put_varint(at + n, count - 2);
      t.fill = static_cast<std::uint16_t>(t.fill + n);
      t.last = position;
      return;
    }
    // The posting's bytes at once: most fit in the block being filled.
    unsigned char bytes[kMostPostingBytes];
    std::size_t n = detail::put_varint(bytes, head);
    if (count != 1) n += detail::put_varint(bytes + n, count - 2);
    if (n <= room) {
      std::memcpy(blocks.block(t.block) + Blocks::kLinkBytes + t.fill, bytes, n);
      t.fill = static_cast<std::uint16_t>(t.fill + n);
    } else {
      for (std::size_t i = 0; i < n; ++i) put_byte(t, bytes[i]);
    }
    t.last = position;
  }

  // A hint for a term whose postings come soon.
  void prefetch_tail(TermId term) const {
    if (term < tails_.size()) __builtin_prefetch(&tails_[term]);
  }

  // Every term's document frequency and first block, by the share's own
  // id (0 and 0 for a term without postings), appended to the index's;
  // the chains' ends are forgotten.
  void done(std::vector<std::uint32_t>& frequencies, std::vector<std::uint32_t>& heads) {
    const std::size_t terms = vocabulary.size();
    const std::size_t posted = std::min(terms, tails_.size());
    for (std::size_t id = 0; id < posted; ++id) {
      frequencies.push_back(tails_[id].frequency);
      heads.push_back(tails_[id].head);
    }
    frequencies.resize(frequencies.size() + (terms - posted), 0);
    heads.resize(heads.size() + (terms - posted), 0);
    tails_ = detail::MappedArray<Tail>();
  }

 private:
  // Two varints of 32 bits.
  static constexpr std::size_t kMostPostingBytes = 10;

  // Where each term's chain is being written, with what the index keeps
  // of it: one place to reach per posting rather than one per array.
  struct Tail {
    std::uint32_t block = 0;
    std::uint32_t last = 0;       // position of its latest posting
    std::uint32_t frequency = 0;  // chunks it occurs in
    std::uint32_t head = 0;       // the chain's first block
    std::uint16_t fill = 0;       // data bytes used in `block`
    std::uint16_t k = 0;          // the block's place in the chain
  };

  void put_byte(Tail& t, unsigned char byte) {
    if (t.fill == Blocks::block_bytes(t.k) - Blocks::kLinkBytes) {
      const std::uint32_t added = blocks.add(t.k + 1u);
      std::memcpy(blocks.block(t.block), &added, sizeof added);
      t.block = added;
      t.fill = 0;
      // Past the largest size the count no longer matters.
      if (t.k < 8) ++t.k;
    }
    blocks.block(t.block)[Blocks::kLinkBytes + t.fill++] = byte;
  }

  detail::MappedArray<Tail> tails_;
};

}  // namespace

struct ChunkIndexMerger::State {
  ChunkIndex index;
  std::uint64_t total_length = 0;
  std::vector<TermShare> shares;
  MemoryPolicy memory;

  // The index and each share's postings on the pages `memory` asks for.
  void set_memory(const MemoryPolicy& policy, std::size_t share_count) {
    memory = policy;
    const std::size_t huge = policy.region_huge_pages;
    index.texts_ = detail::TextArena(huge);
    shares.clear();
    shares.reserve(share_count);
    for (std::size_t s = 0; s < share_count; ++s) shares.emplace_back(huge);
  }

  void set_root(std::filesystem::path root) { index.root_ = std::move(root); }

  std::mutex texts_mutex;

  // Room in the index's texts, for any thread.
  char* place(std::size_t bytes) {
    const std::lock_guard lock(texts_mutex);
    return index.texts_.allocate(bytes);
  }

  // The block that runs on from file to file: its number once it has
  // one (its entry is filled when it closes), its window texts, and their
  // compression.
  std::optional<std::uint32_t> open_block;
  std::string block_text;
  std::string packed;

  // The file's chunks, in order after the files before, and its text
  // blocks: its own are placed after those before, and the texts of its
  // tail (at their offsets in `tail`) added to the block that runs on.
  void keep(const std::vector<CutChunk>& chunks, const std::vector<ChunkIndex::TextBlock>& blocks,
            std::string_view tail) {
    // Gaps are stored shifted left by one bit.
    if (index.chunks_.size() + chunks.size() >= (std::size_t{1} << 31)) {
      throw Error("too many chunks to index");
    }
    const std::size_t first_block = index.text_blocks_.size();
    if (first_block + blocks.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw Error("too many chunks to index");
    }
    for (const ChunkIndex::TextBlock& b : blocks) index.text_blocks_.push_back(b);
    for (const CutChunk& cut : chunks) {
      const Window& c = cut.window;
      std::uint32_t block = 0;
      std::size_t offset = c.text_offset;
      if (c.text_block != FileCut::kTailBlock) {
        if (c.text_block >= blocks.size()) {
          throw Error("a chunk refers to a text block of another file");
        }
        block = c.text_block + static_cast<std::uint32_t>(first_block);
      } else {
        if (c.text_offset > tail.size() || c.text_size > tail.size() - c.text_offset) {
          throw Error("a chunk's text lies outside its file's");
        }
        if (!open_block) {
          if (index.text_blocks_.size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw Error("too many chunks to index");
          }
          open_block = static_cast<std::uint32_t>(index.text_blocks_.size());
          index.text_blocks_.push_back({});
        }
        const std::string_view text = tail.substr(c.text_offset, c.text_size);
        block = *open_block;
        offset = block_text.size();
        block_text.append(text);
        if (block_text.size() >= ChunkIndex::kTextBlockBytes) close_block();
      }
      total_length += c.length;
      index.chunks_.push_back(ChunkRecords::make(cut, block, offset));
      index.lengths_.push_back(c.length);
    }
  }

  // Compresses the block that runs on into the index's texts.
  void close_block() {
    if (!open_block) return;
    index.text_blocks_[*open_block] =
        compress_block(block_text, packed, [&](std::size_t bytes) { return place(bytes); });
    open_block.reset();
    block_text.clear();
  }

  // Share `s` of the next file's terms: numbered, their postings filed.
  // `position` is the file's first chunk's; `local` is scratch.
  void file_terms(std::size_t s, const FileCut& cut, std::uint32_t position,
                  std::vector<TermId>& local) {
    TermShare& share = shares[s];
    const std::size_t n = shares.size();
    if (cut.term_share_ends.empty() && cut.chunks.empty()) return;  // a file passed over
    if (cut.term_share_ends.size() != n) throw Error("a file was cut for another number of shares");
    const std::uint32_t first = s == 0 ? 0 : cut.term_share_ends[s - 1];
    const std::uint32_t last = cut.term_share_ends[s];
    if (first > last || last > cut.term_ends.size() || cut.term_ends.size() != cut.term_hashes.size()) {
      throw Error("a file's terms do not match their shares");
    }
    local.resize(last - first);
    std::uint32_t begin = first == 0 ? 0 : cut.term_ends[first - 1];
    // The share's table is far larger than a cache: its lookups are
    // started some terms ahead.
    constexpr std::uint32_t kAheadSlot = 12, kAheadPlace = 8, kAheadText = 4;
    const std::uint32_t* const hashes = cut.term_hashes.data();
    for (std::uint32_t k = first; k < last && k < first + kAheadSlot; ++k) {
      share.vocabulary.prefetch(hashes[k], 0);
    }
    for (std::uint32_t k = first; k < last; ++k) {
      if (k + kAheadSlot < last) share.vocabulary.prefetch(hashes[k + kAheadSlot], 0);
      if (k + kAheadPlace < last) share.vocabulary.prefetch(hashes[k + kAheadPlace], 1);
      if (k + kAheadText < last) share.vocabulary.prefetch(hashes[k + kAheadText], 2);
      const std::uint32_t end = cut.term_ends[k];
      const std::uint32_t hash = cut.term_hashes[k];
      if (hash % static_cast<std::uint32_t>(n) != s || end < begin || end > cut.term_bytes.size()) {
        throw Error("a file's terms do not match their shares");
      }
      local[k - first] = share.vocabulary.intern(
          std::string_view(cut.term_bytes).substr(begin, end - begin), hash);
      share.prefetch_tail(local[k - first]);
      begin = end;
    }
    if (cut.chunks.empty()) return;
    if (cut.share_ends.size() != n) throw Error("a file was cut for another number of shares");
    const char* at = cut.pairs.data() + (s == 0 ? 0 : cut.share_ends[s - 1]);
    const char* const end = cut.pairs.data() + cut.share_ends[s];
    for (std::size_t chunk = 0; chunk < cut.chunks.size(); ++chunk, ++position) {
      if (at >= end) throw Error("a file's terms end before its chunks");
      for (std::uint32_t pairs = detail::read_varint<std::uint32_t>(at); pairs > 0; --pairs) {
        const std::uint32_t l = detail::read_varint<std::uint32_t>(at);
        const std::uint32_t count = detail::read_varint<std::uint32_t>(at);
        if (l >= local.size()) throw Error("a chunk refers to a term its file did not intern");
        share.add_posting(local[l], position, count);
      }
    }
  }

  // The shares' vocabularies become the index's, numbered share after
  // share, and their postings its pools.
  ChunkIndex finish() {
    close_block();
    // Nothing more is placed: the room after the last text and after each
    // share's last block, which the huge page it lies on brought in whole,
    // is handed back.
    index.texts_.release_unused();
    for (TermShare& share : shares) share.blocks.release_unused();
    const std::size_t total = index.chunks_.size();
    index.average_length_ = total == 0 ? 0.0
                                       : static_cast<double>(total_length) /
                                             static_cast<double>(total);
    std::size_t all_terms = 0;
    for (const TermShare& share : shares) all_terms += share.vocabulary.size();
    index.document_frequency_.reserve(all_terms);
    index.posting_heads_.reserve(all_terms);
    for (TermShare& share : shares) {
      const std::size_t terms = index.vocabulary_.size() + share.vocabulary.size();
      if (terms >= std::numeric_limits<TermId>::max()) throw Error("too many distinct terms to index");
      share.done(index.document_frequency_, index.posting_heads_);
      index.vocabulary_.shares_.push_back(std::move(share.vocabulary));
      index.vocabulary_.starts_.push_back(static_cast<TermId>(terms));
      index.pools_.push_back(std::move(share.blocks));
      share = TermShare();
    }
    return std::move(index);
  }

  // Taking cuts in order on threads of their own: one per share, and one
  // keeping the chunks. A cut is freed once every taker is done with it.
  struct Slot {
    FileCut cut;
    std::uint32_t position = 0;  // of its first chunk
    std::uint32_t windows = 0;
    bool ready = false;
    std::size_t takers_left = 0;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  // Cuts handed in further ahead of the takers wait: the files' cuts are
  // then never all held at once, and file i's slot is ring[i % kAhead].
  static constexpr std::size_t kAhead = 512;
  std::vector<Slot> ring = std::vector<Slot>(kAhead);
  Slot& slot(std::size_t i) { return ring[i % kAhead]; }
  static constexpr std::size_t kUncounted = static_cast<std::size_t>(-1);
  std::size_t files = kUncounted;  // until the count is known
  std::size_t takers_each = 0;     // takers of every cut
  std::size_t positioned = 0;      // files whose position is known
  std::uint64_t next_position = 0; // of the first chunk of file `positioned`
  std::size_t released = 0;        // files every taker is done with
  std::condition_variable room;
  // Who waits, so that nobody is woken for nothing.
  std::size_t takers_waiting = 0;
  std::size_t cutters_waiting = 0;
  // Waiting takers are woken for a run of files, not for each one: every
  // taker waking for every file costs more than the files' merging. Runs
  // are far shorter than kAhead, so a run always fills.
  static constexpr std::size_t kWakeRun = 32;
  std::size_t woken_at = 0;  // `positioned` when takers were last woken
  bool stopping = false;
  std::exception_ptr failure;
  std::vector<std::thread> takers;

  // Waits for file i; then every file before the returned end is ready.
  // Returns i when there is no file i or the merger stops first.
  std::size_t wait_for(std::size_t i) {
    std::unique_lock lock(mutex);
    const auto go = [&] { return stopping || failure || i < positioned || i >= files; };
    if (!go()) {
      ++takers_waiting;
      arrived.wait(lock, go);
      --takers_waiting;
    }
    return failure ? i : positioned;
  }

  // One taker is done with slots [begin, end).
  void release(std::size_t begin, std::size_t end) {
    std::vector<FileCut> gone;
    {
      const std::lock_guard lock(mutex);
      for (std::size_t i = begin; i < end; ++i) {
        // Moved out and dropped outside the lock: assigning an empty cut
        // would keep the old strings' buffers.
        if (--slot(i).takers_left == 0) gone.push_back(std::move(slot(i).cut));
      }
      const std::size_t before = released;
      while (released < positioned && slot(released).takers_left == 0) {
        // Free for the file kAhead further on.
        Slot& done = slot(released);
        done.ready = false;
        done.takers_left = takers_each;
        ++released;
      }
      if (released == before || cutters_waiting == 0) return;
    }
    room.notify_all();
  }

  void fail() {
    {
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
    arrived.notify_all();
    room.notify_all();
  }

  void take_terms(std::size_t s) {
    try {
      std::vector<TermId> local;
      for (std::size_t i = 0;;) {
        const std::size_t end = wait_for(i);
        if (end == i) return;
        // The share's tables grow as the files come, in a heap that may
        // have grown past what was readied.
        memory.prepare();
        for (std::size_t k = i; k < end; ++k) file_terms(s, slot(k).cut, slot(k).position, local);
        release(i, end);
        i = end;
      }
    } catch (...) {
      fail();
    }
  }

  void take_chunks() {
    try {
      for (std::size_t i = 0;;) {
        const std::size_t end = wait_for(i);
        if (end == i) return;
        for (std::size_t k = i; k < end; ++k) {
          keep(slot(k).cut.chunks, slot(k).cut.blocks, slot(k).cut.text);
        }
        release(i, end);
        i = end;
      }
    } catch (...) {
      fail();
    }
  }

  void put(std::size_t i, FileCut cut);
  void count(std::size_t n);

  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    arrived.notify_all();
    room.notify_all();
    for (std::thread& t : takers) t.join();
    takers.clear();
  }
};

ChunkIndexMerger::ChunkIndexMerger(std::filesystem::path root, std::optional<std::size_t> files,
                                   unsigned shares, const MemoryPolicy& memory)
    : state_(std::make_unique<State>()) {
  // Half the cores: the threads cutting the files need the others, and
  // more takers only wait on each other and go over each file's terms once
  // more each.
  if (shares == 0) shares = std::clamp(machine_workers() / 2, 1u, 8u);
  state_->set_root(std::move(root));
  state_->set_memory(memory, shares);
  if (files) state_->files = *files;
  state_->takers_each = shares + 1;
  for (State::Slot& slot : state_->ring) slot.takers_left = state_->takers_each;
  if (files == 0u) return;
  try {
    for (unsigned s = 0; s < shares; ++s) {
      state_->takers.emplace_back([st = state_.get(), s] { st->take_terms(s); });
    }
    state_->takers.emplace_back([st = state_.get()] {
      st->memory.prepare();
      st->take_chunks();
    });
  } catch (...) {
    state_->stop();
    throw;
  }
}

ChunkIndexMerger::~ChunkIndexMerger() {
  if (state_) state_->stop();
}

void ChunkIndexMerger::cut(std::size_t i, const std::filesystem::path& path, std::string_view text,
                           const std::vector<Symbol>& symbols, CutWords* words) {
  state_->put(i, FileCutter::of_thread().cut(
                    path, text, symbols, state_->shares.size(),
                    [st = state_.get()](std::size_t bytes) { return st->place(bytes); }, words));
}

void ChunkIndexMerger::skip(std::size_t i) { state_->put(i, FileCut()); }

void ChunkIndexMerger::count(std::size_t files) { state_->count(files); }

void ChunkIndexMerger::State::put(std::size_t i, FileCut cut) {
  {
    std::unique_lock lock(mutex);
    const auto refuse = [] {
      throw Error("a file cut was handed to the merger twice or out of range");
    };
    if (i >= files || i < positioned) refuse();
    // The files before this one are all handed out already, so the takers
    // catch up without it.
    const auto may_go = [&] { return i < released + kAhead || stopping || failure; };
    if (!may_go()) {
      ++cutters_waiting;
      room.wait(lock, may_go);
      --cutters_waiting;
    }
    if (stopping || failure) return;
    Slot& at = slot(i);
    if (at.ready || i < positioned) refuse();
    at.windows = static_cast<std::uint32_t>(cut.chunks.size());
    at.cut = std::move(cut);
    at.ready = true;
    if (i != positioned) return;
    // The files from here on whose cuts are in get their positions.
    while (positioned < released + kAhead && positioned < files && slot(positioned).ready) {
      Slot& next = slot(positioned);
      next.position = static_cast<std::uint32_t>(next_position);
      next_position += next.windows;
      ++positioned;
    }
    if (takers_waiting == 0) return;
    if (positioned < files && positioned - woken_at < kWakeRun) return;
    woken_at = positioned;
  }
  arrived.notify_all();
}

void ChunkIndexMerger::State::count(std::size_t n) {
  {
    const std::lock_guard lock(mutex);
    if (files != kUncounted) throw Error("the chunk merger's file count was given twice");
    if (n < positioned) throw Error("the chunk merger was given fewer files than it has");
    for (std::size_t i = positioned; i < released + kAhead; ++i) {
      if (i >= n && slot(i).ready) throw Error("the chunk merger was given fewer files than it has");
    }
    files = n;
  }
  // Takers may be waiting for files that now never come, or for the end
  // of a run that will not fill.
  arrived.notify_all();
}

ChunkIndex ChunkIndexMerger::finish() {
  State& st = *state_;
  bool complete = false;
  {
    const std::lock_guard lock(st.mutex);
    complete = st.positioned == st.files || st.failure;
  }
  if (!complete) {
    // The takers would wait for the missing files for ever.
    st.stop();
    throw Error("the chunk merger was finished before every file was handed in");
  }
  for (std::thread& t : st.takers) t.join();
  st.takers.clear();
  if (st.failure) std::rethrow_exception(st.failure);
  return st.finish();
}

ChunkIndex build_chunk_index(const std::filesystem::path& root, const LanguageAdapter& languages,
                             const EnvLookup& env) {
  const std::vector<std::filesystem::path> paths = walk_source_files(root, languages, env);
  ChunkIndexMerger merger(root, paths.size());
  parallel_for(paths.size(), [&](std::size_t i) {
    const std::optional<std::string_view> text =
        try_read_source_text(paths[i], source_read_scratch());
    if (!text) {
      merger.skip(i);
      return;
    }
    const std::filesystem::path rel = relative_to_root(paths[i], root);
    merger.cut(i, rel, *text, languages.symbols(*text, rel));
  });
  release_source_read_scratch();
  return merger.finish();
}

ChunkIndex build_chunk_index_sequential(const std::filesystem::path& root,
                                        const LanguageAdapter& languages, const EnvLookup& env) {
  // One vocabulary for every file; each chunk's ids sorted and counted on
  // their own.
  ChunkIndexMerger::State state;
  state.set_root(root);
  state.shares.resize(1);
  TermShare& share = state.shares[0];
  std::uint32_t position = 0;
  WalkOptions options;
  options.env = env;
  WorkspaceWalk walk(root, std::move(options));
  while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
    const auto* entry = std::get_if<WalkEntry>(&*item);
    // Folders, links and FIFOs, sockets or devices are never read.
    if (entry == nullptr || !entry->is_file()) continue;
    if (!languages.handles(entry->path)) continue;
    std::optional<std::string> text = try_read_source_text(entry->path);
    if (!text) continue;
    const std::filesystem::path rel = relative_to_root(entry->path, root);
    const std::vector<Symbol> symbols = languages.symbols(*text, rel);
    const auto place = [&](std::size_t bytes) { return state.place(bytes); };
    std::string window_texts;
    std::string names;  // sized
    std::vector<std::uint32_t> name_starts;
    std::vector<Window> windows;
    std::vector<TermId> symbol_ids;
    const std::string* symbol_name = nullptr;
    cut_windows(
        *text, symbols, window_texts,
        [&](const std::string* name) {
          symbol_name = name;
          symbol_ids.clear();
          if (name != nullptr) {
            for (const std::string& t : tokenize_terms(*name)) {
              symbol_ids.push_back(share.vocabulary.intern(t));
            }
          }
        },
        [&](std::uint32_t first, std::uint32_t last, std::string_view window) {
          std::vector<TermId> ids;
          for (const std::string& t : tokenize_terms(window)) {
            ids.push_back(share.vocabulary.intern(t));
          }
          ids.insert(ids.end(), symbol_ids.begin(), symbol_ids.end());
          std::uint32_t symbol = 0;
          if (symbol_name != nullptr) {
            name_starts.push_back(static_cast<std::uint32_t>(names.size()));
            append_sized(names, *symbol_name, "a declaration name too long to index");
            symbol = static_cast<std::uint32_t>(name_starts.size());
          }
          std::sort(ids.begin(), ids.end());
          for (std::size_t i = 0; i < ids.size();) {
            std::size_t j = i + 1;
            while (j < ids.size() && ids[j] == ids[i]) ++j;
            share.add_posting(ids[i], position, static_cast<std::uint32_t>(j - i));
            i = j;
          }
          ++position;
          // Every text to the block that runs on.
          windows.push_back({first, last, FileCut::kTailBlock,
                             static_cast<std::uint32_t>(window_texts.size() - window.size()),
                             static_cast<std::uint32_t>(window.size()), symbol,
                             static_cast<std::uint32_t>(ids.size())});
        },
        [](std::string_view, bool) {}, false);
    if (windows.empty()) continue;
    std::vector<CutChunk> chunks;
    chunks_of(placed_path(rel.string(), place), placed(names, place), name_starts, windows, chunks);
    state.keep(chunks, {}, window_texts);
  }
  return state.finish();
}

}  // namespace vireton::repo
