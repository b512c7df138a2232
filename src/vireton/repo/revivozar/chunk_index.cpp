#include "vireton/repo/revivozar/chunk_index.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <variant>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/revivozar/tokenize.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

// ---- TermVocabulary ---------------------------------------------------------

namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

std::uint32_t hash_of(std::string_view term) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(term));
}

}  // namespace

TermVocabulary::TermVocabulary() : slots_(1024) {}
TermVocabulary::TermVocabulary(TermVocabulary&&) noexcept = default;
TermVocabulary& TermVocabulary::operator=(TermVocabulary&&) noexcept = default;
TermVocabulary::~TermVocabulary() = default;

std::size_t TermVocabulary::probe(std::string_view term, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;;) {
    const Slot& s = slots_[i];
    if (s.id == kEmpty || (s.hash == hash && texts_[s.id] == term)) return i;
    i = (i + 1) & mask;
  }
}

std::optional<TermId> TermVocabulary::find(std::string_view term) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& s = slots_[probe(term, hash_of(term))];
  if (s.id == kEmpty) return std::nullopt;
  return s.id;
}

std::string_view TermVocabulary::store(std::string_view term) {
  if (term.size() > kBlockBytes / 4) {
    // Long terms get storage of their own so they waste no shared space.
    long_terms_.push_back(std::make_unique_for_overwrite<char[]>(term.size()));
    std::memcpy(long_terms_.back().get(), term.data(), term.size());
    return {long_terms_.back().get(), term.size()};
  }
  if (block_size_ - block_used_ < term.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
    block_size_ = kBlockBytes;
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  std::memcpy(at, term.data(), term.size());
  block_used_ += term.size();
  return {at, term.size()};
}

void TermVocabulary::clear() {
  // A table grown for one huge file is not kept for all the small ones.
  if (slots_.size() > (std::size_t{1} << 16)) {
    slots_.assign(1024, Slot{});
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }
  texts_.clear();
  long_terms_.clear();
  if (blocks_.size() > 1) blocks_.resize(1);
  block_used_ = 0;
  block_size_ = blocks_.empty() ? 0 : kBlockBytes;
}

void TermVocabulary::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kEmpty) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].id != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

TermId TermVocabulary::intern(std::string_view term) {
  if (slots_.empty()) slots_.assign(1024, Slot{});
  const std::uint32_t hash = hash_of(term);
  std::size_t i = probe(term, hash);
  if (slots_[i].id != kEmpty) return slots_[i].id;
  if (texts_.size() >= kEmpty - 1) throw Error("too many distinct terms to index");
  const auto id = static_cast<TermId>(texts_.size());
  texts_.push_back(store(term));
  slots_[i] = Slot{hash, id};
  if (texts_.size() * 2 > slots_.size()) grow();
  return id;
}

// ---- Cutting ----------------------------------------------------------------

namespace {

constexpr std::uint64_t kWindowLines = 120;

// Hands out a text's lines in order, each without its "\n" and a "\r"
// directly before it.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  std::string_view next() {
    const std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      std::string_view line = text_.substr(pos_);
      pos_ = text_.size();
      return line;
    }
    std::size_t end = nl;
    if (end > pos_ && text_[end - 1] == '\r') --end;
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = nl + 1;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};


std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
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

class IdCollector final : public TermSink {
 public:
  IdCollector(TermVocabulary& vocabulary, std::vector<TermId>& ids)
      : vocabulary_(vocabulary), ids_(ids) {}
  void term(std::string_view t) override { ids_.push_back(vocabulary_.intern(t)); }

 private:
  TermVocabulary& vocabulary_;
  std::vector<TermId>& ids_;
};

// Sorted ids to (id, count) runs.
std::vector<TermCount> run_lengths(std::vector<TermId>& ids) {
  std::sort(ids.begin(), ids.end());
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i == 0 || ids[i] != ids[i - 1]) ++distinct;
  }
  std::vector<TermCount> out;
  out.reserve(distinct);
  for (TermId id : ids) {
    if (!out.empty() && out.back().term == id) {
      ++out.back().count;
    } else {
      out.push_back({id, 1});
    }
  }
  return out;
}

}  // namespace

std::vector<Chunk> chunk_file(const std::filesystem::path& path, std::string_view text,
                              const std::vector<Symbol>& symbols, TermVocabulary& vocabulary) {
  std::vector<Chunk> out;
  const std::uint64_t lines = count_lines(text);
  if (lines == 0) return out;
  LineCursor cursor(text);
  const std::string path_text = path.string();
  std::vector<TermId> ids;
  std::vector<TermId> symbol_ids;
  std::string window;
  for (const Segment& seg : segments_of(symbols, lines)) {
    symbol_ids.clear();
    if (seg.symbol != nullptr) {
      IdCollector collect(vocabulary, symbol_ids);
      for_each_term(*seg.symbol, collect);
    }
    for (std::uint64_t s = seg.first; s <= seg.last;) {
      const std::uint64_t e = std::min(s + (kWindowLines - 1), seg.last);
      window.clear();
      for (std::uint64_t line = s; line <= e; ++line) {
        if (line != s) window.push_back('\n');
        window.append(cursor.next());
      }
      if (!utf8::is_blank(window)) {
        ids.clear();
        IdCollector collect(vocabulary, ids);
        for_each_term(window, collect);
        ids.insert(ids.end(), symbol_ids.begin(), symbol_ids.end());
        Chunk c;
        c.path = path_text;
        c.start_line = s;
        c.end_line = e;
        if (seg.symbol != nullptr) c.symbol = *seg.symbol;
        c.text = window;  // an exact-size copy; `window` keeps its capacity
        c.length = ids.size();
        c.term_counts = run_lengths(ids);
        out.push_back(std::move(c));
      }
      s = e + 1;
    }
  }
  return out;
}

// ---- The index ----------------------------------------------------------------

ChunkIndex::ChunkIndex(std::filesystem::path root, std::vector<Chunk> chunks,
                       TermVocabulary vocabulary)
    : root_(std::move(root)), chunks_(std::move(chunks)), vocabulary_(std::move(vocabulary)) {
  document_frequency_.assign(vocabulary_.size(), 0);
  std::uint64_t total_length = 0;
  for (const Chunk& c : chunks_) {
    for (const TermCount& tc : c.term_counts) {
      if (tc.term >= document_frequency_.size()) {
        throw Error("a chunk refers to a term outside the index's vocabulary");
      }
      ++document_frequency_[tc.term];
    }
    total_length += c.length;
  }
  average_length_ = chunks_.empty() ? 0.0
                                    : static_cast<double>(total_length) /
                                          static_cast<double>(chunks_.size());

  if (chunks_.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("too many chunks to index");
  }
  posting_starts_.assign(vocabulary_.size() + 1, 0);
  for (std::size_t t = 0; t < vocabulary_.size(); ++t) {
    posting_starts_[t + 1] = posting_starts_[t] + static_cast<std::size_t>(document_frequency_[t]);
  }
  postings_.resize(posting_starts_.back());
  posting_counts_.resize(posting_starts_.back());
  lengths_.reserve(chunks_.size());
  std::vector<std::size_t> next(posting_starts_.begin(), posting_starts_.end() - 1);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    for (const TermCount& tc : chunks_[i].term_counts) {
      posting_counts_[next[tc.term]] = tc.count;
      postings_[next[tc.term]++] = static_cast<std::uint32_t>(i);
    }
    lengths_.push_back(chunks_[i].length);
  }
}

std::uint64_t ChunkIndex::document_frequency(std::string_view term) const {
  const std::optional<TermId> id = vocabulary_.find(term);
  return id ? document_frequency_[*id] : 0;
}

std::uint32_t count_of(const std::vector<TermCount>& counts, TermId term) {
  auto it = std::lower_bound(counts.begin(), counts.end(), term,
                             [](const TermCount& tc, TermId t) { return tc.term < t; });
  return it != counts.end() && it->term == term ? it->count : 0;
}

std::uint64_t ChunkIndex::term_count(const Chunk& chunk, std::string_view term) const {
  const std::optional<TermId> id = vocabulary_.find(term);
  return id ? count_of(chunk.term_counts, *id) : 0;
}

std::map<std::string, std::uint64_t> ChunkIndex::term_counts_by_text(const Chunk& chunk) const {
  std::map<std::string, std::uint64_t> out;
  for (const TermCount& tc : chunk.term_counts) {
    out.emplace(std::string(vocabulary_.text(tc.term)), tc.count);
  }
  return out;
}

ChunkIndex assemble_chunk_index(std::filesystem::path root, std::vector<Chunk> chunks,
                                TermVocabulary vocabulary) {
  return ChunkIndex(std::move(root), std::move(chunks), std::move(vocabulary));
}

FileCut cut_file_alone(const std::filesystem::path& path, std::string_view text,
                       const std::vector<Symbol>& symbols) {
  // One vocabulary per thread, cleared for each file: a fresh one would
  // cost its table and a block of term storage per file.
  thread_local TermVocabulary local;
  local.clear();
  FileCut cut;
  cut.chunks = chunk_file(path, text, symbols, local);
  cut.term_ends.reserve(local.size());
  std::size_t bytes = 0;
  for (TermId id = 0; id < local.size(); ++id) bytes += local.text(id).size();
  if (bytes > std::numeric_limits<std::uint32_t>::max()) throw Error("too many terms in one file");
  cut.term_bytes.reserve(bytes);
  for (TermId id = 0; id < local.size(); ++id) {
    cut.term_bytes.append(local.text(id));
    cut.term_ends.push_back(static_cast<std::uint32_t>(cut.term_bytes.size()));
  }
  return cut;
}

ChunkIndex merge_file_cuts(std::filesystem::path root, std::vector<FileCut> cuts) {
  // Interning each file's terms in the order the file met them, file after
  // file, numbers every term where one shared vocabulary would have: a term
  // first seen in this file is first seen at its first local appearance.
  TermVocabulary vocabulary;
  std::vector<std::vector<TermId>> global_of(cuts.size());
  std::size_t total = 0;
  for (std::size_t f = 0; f < cuts.size(); ++f) {
    FileCut& cut = cuts[f];
    global_of[f].reserve(cut.term_ends.size());
    std::uint32_t begin = 0;
    for (const std::uint32_t end : cut.term_ends) {
      global_of[f].push_back(
          vocabulary.intern(std::string_view(cut.term_bytes).substr(begin, end - begin)));
      begin = end;
    }
    std::string().swap(cut.term_bytes);
    std::vector<std::uint32_t>().swap(cut.term_ends);
    total += cut.chunks.size();
  }
  parallel_for(cuts.size(), [&](std::size_t f) {
    const std::vector<TermId>& map = global_of[f];
    for (Chunk& c : cuts[f].chunks) {
      for (TermCount& tc : c.term_counts) tc.term = map[tc.term];
      std::sort(c.term_counts.begin(), c.term_counts.end(),
                [](const TermCount& a, const TermCount& b) { return a.term < b.term; });
    }
    std::vector<TermId>().swap(global_of[f]);
  });
  std::vector<Chunk> chunks;
  chunks.reserve(total);
  for (FileCut& cut : cuts) {
    chunks.insert(chunks.end(), std::make_move_iterator(cut.chunks.begin()),
                  std::make_move_iterator(cut.chunks.end()));
    std::vector<Chunk>().swap(cut.chunks);
  }
  std::vector<FileCut>().swap(cuts);
  // The workers' term texts and per-file lists are freed by now, scattered
  // between the chunks they made; hand those pages back before the postings
  // are laid out, or they count twice at the peak.
  ::malloc_trim(0);
  return assemble_chunk_index(std::move(root), std::move(chunks), std::move(vocabulary));
}

ChunkIndex build_chunk_index(const std::filesystem::path& root, const LanguageAdapter& languages,
                             const EnvLookup& env) {
  const std::vector<std::filesystem::path> paths = walk_source_files(root, languages, env);
  std::vector<FileCut> cuts(paths.size());
  parallel_for(paths.size(), [&](std::size_t i) {
    const std::optional<std::string> text = try_read_source_text(paths[i]);
    if (!text) return;
    const std::filesystem::path rel = relative_to_root(paths[i], root);
    cuts[i] = cut_file_alone(rel, *text, languages.symbols(*text, rel));
  });
  return merge_file_cuts(root, std::move(cuts));
}

ChunkIndex build_chunk_index_sequential(const std::filesystem::path& root,
                                        const LanguageAdapter& languages, const EnvLookup& env) {
  // Per-file lists joined once at the end: growing one list by doubling
  // would hold the old and the new copy at once, and leave slack behind.
  std::vector<std::vector<Chunk>> files;
  TermVocabulary vocabulary;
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
    std::vector<Chunk> cut = chunk_file(rel, *text, symbols, vocabulary);
    if (!cut.empty()) files.push_back(std::move(cut));
  }
  std::size_t total = 0;
  for (const auto& f : files) total += f.size();
  std::vector<Chunk> chunks;
  chunks.reserve(total);
  for (auto& f : files) {
    chunks.insert(chunks.end(), std::make_move_iterator(f.begin()),
                  std::make_move_iterator(f.end()));
    std::vector<Chunk>().swap(f);
  }
  files.clear();
  return assemble_chunk_index(root, std::move(chunks), std::move(vocabulary));
}

}  // namespace vireton::repo
