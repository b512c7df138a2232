#include "vireton/repo/rovav/graph.h"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "vireton/base/utf8.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

bool is_container_kind(SymbolKind k) {
  return k == SymbolKind::Trait || k == SymbolKind::Impl || k == SymbolKind::Mod;
}

bool is_test_module(const Symbol& s) {
  return s.kind == SymbolKind::Mod && (s.name == "test" || s.name == "tests");
}

// `outer` encloses `inner`: same path, and its span covers inner's span.
bool encloses(const Symbol& outer, const Symbol& inner) {
  return outer.path == inner.path && outer.start_line <= inner.start_line &&
         outer.end_line >= inner.end_line;
}

// The field's terms numbered in order of first appearance through a flat
// table of views into the files' counts, so that each (file, term) pair
// costs a probe and no allocation; each distinct term then gets its entry
// and its postings, sized once.
void fill_field(const std::vector<const RepoFile*>& files, TermField field, FieldStats& out) {
  const std::size_t count = files.size();
  out.length.assign(count, 0);
  out.k.assign(count, 0.0);
  std::size_t pairs = 0;
  for (const RepoFile* file : files) pairs += field_of(*file, field).size();
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = 0;  // 1 + the term's number; 0: free
  };
  std::vector<Slot> slots(std::bit_ceil(std::max<std::size_t>(64, pairs * 2)));
  const std::size_t mask = slots.size() - 1;
  std::vector<std::string_view> texts;          // by number
  std::vector<std::uint32_t> frequency;         // by number
  std::vector<std::uint32_t> pair_terms;        // each pair's number, file after file
  pair_terms.reserve(pairs);
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& [term, tf] : field_of(*files[i], field)) {
      const std::uint64_t hash = detail::hash_bytes(term);
      std::size_t at = hash & mask;
      while (slots[at].id != 0 &&
             !(slots[at].hash == hash && detail::same_key(texts[slots[at].id - 1], term))) {
        at = (at + 1) & mask;
      }
      if (slots[at].id == 0) {
        texts.push_back(term);
        frequency.push_back(0);
        slots[at] = {hash, static_cast<std::uint32_t>(texts.size())};
      }
      const std::uint32_t id = slots[at].id - 1;
      ++frequency[id];
      pair_terms.push_back(id);
      out.length[i] += tf;
    }
  }
  slots = {};
  // An empty graph counts as one file.
  const double n_files = static_cast<double>(count == 0 ? 1 : count);
  // Each term's postings take the next `frequency` places of one block.
  std::vector<std::size_t> fill(texts.size());
  std::size_t start = 0;
  for (std::size_t id = 0; id < texts.size(); ++id) {
    fill[id] = start;
    start += frequency[id];
  }
  out.all_postings.resize(pairs);
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& [term, tf] : field_of(*files[i], field)) {
      out.all_postings[fill[pair_terms[next++]]++] = {static_cast<std::uint32_t>(i), tf};
    }
  }
  out.terms.reserve(texts.size());
  const FieldStats::Posting* postings = out.all_postings.data();
  for (std::size_t id = 0; id < texts.size(); ++id) {
    FieldStats::Term& t = out.terms.emplace(texts[id], FieldStats::Term{}).first->second;
    t.document_frequency = frequency[id];
    const double n = static_cast<double>(t.document_frequency);
    t.idf = std::log((n_files - n + 0.5) / (n + 0.5) + 1.0);
    t.postings = std::span<const FieldStats::Posting>(postings, frequency[id]);
    postings += frequency[id];
  }
  std::uint64_t total = 0;
  std::uint64_t non_empty = 0;
  for (std::uint64_t dl : out.length) {
    if (dl > 0) {
      total += dl;
      ++non_empty;
    }
  }
  out.average_length =
      non_empty == 0 ? 1.0 : static_cast<double>(total) / static_cast<double>(non_empty);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t dl = out.length[i];
    if (dl > 0) {
      out.k[i] = 1.5 * (0.25 + 0.75 * static_cast<double>(dl) / out.average_length);
    }
  }
}

std::shared_ptr<const GraphStats> compute_stats(const std::map<std::string, RepoFile>& files) {
  auto stats = std::make_shared<GraphStats>();
  stats->files.reserve(files.size());
  for (const auto& [path, file] : files) {
    stats->files.push_back(&file);
    stats->test_path.push_back(is_test_path(path));
  }
  for (TermField f : {TermField::Identifier, TermField::Symbol, TermField::Path}) {
    fill_field(stats->files, f, stats->fields[static_cast<std::size_t>(f)]);
  }
  for (std::size_t i = 0; i < stats->files.size(); ++i) {
    const auto file = static_cast<std::uint32_t>(i);
    for (const std::string& import : stats->files[i]->imports) {
      for (const std::string_view segment : import_path_segments(import)) {
        auto found = stats->import_segments.find(segment);
        if (found == stats->import_segments.end()) {
          found = stats->import_segments.emplace(segment, std::vector<std::uint32_t>{}).first;
        }
        if (found->second.empty() || found->second.back() != file) found->second.push_back(file);
      }
    }
    const std::vector<Symbol>& symbols = stats->files[i]->symbols;
    for (std::size_t j = 0; j < symbols.size(); ++j) {
      if (symbols[j].kind == SymbolKind::Use) continue;
      stats->definitions[std::string_view(symbols[j].name)].emplace_back(static_cast<std::uint32_t>(i),
                                                       static_cast<std::uint32_t>(j));
    }
  }
  return stats;
}

}  // namespace

const TermCounts& field_of(const RepoFile& file, TermField field) {
  switch (field) {
    case TermField::Identifier: return file.identifier_terms;
    case TermField::Symbol: return file.symbol_terms;
    case TermField::Path: return file.path_terms;
  }
  return file.identifier_terms;
}

RepoGraph::RepoGraph(std::filesystem::path root, SharedLanguageAdapter languages)
    : root_(std::move(root)), languages_(std::move(languages)), cache_(std::make_unique<Cache>()) {}

RepoGraph::~RepoGraph() = default;
RepoGraph::RepoGraph(RepoGraph&&) noexcept = default;
RepoGraph& RepoGraph::operator=(RepoGraph&&) noexcept = default;

const RepoFile* RepoGraph::find(std::string_view path) const {
  auto it = files_.find(std::string(path));
  return it == files_.end() ? nullptr : &it->second;
}

void RepoGraph::put_file(RepoFile file) {
  std::string key = file.path;
  files_.insert_or_assign(std::move(key), std::move(file));
  cache_->stats.reset();
}

bool RepoGraph::remove_file(const std::string& path) {
  const bool removed = files_.erase(path) != 0;
  if (removed) cache_->stats.reset();
  return removed;
}

std::shared_ptr<const GraphStats> RepoGraph::stats() const {
  std::lock_guard<std::mutex> lock(cache_->mutex);
  if (!cache_->stats) cache_->stats = compute_stats(files_);
  return cache_->stats;
}

std::vector<std::string_view> import_path_segments(std::string_view import) {
  const std::size_t brace = import.find('{');
  const std::string_view head = import.substr(0, brace);
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = head.find("::", pos);
    const std::string_view piece =
        utf8::trim_white_space(head.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    if (!piece.empty() && piece != "self" && piece != "crate" && piece != "super") {
      segments.push_back(piece);
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }
  return segments;
}

bool RepoGraph::has_stats() const {
  std::lock_guard<std::mutex> lock(cache_->mutex);
  return cache_->stats != nullptr;
}

SymbolItem symbol_item_at(const RepoFile& file, std::size_t index) {
  const std::vector<Symbol>& symbols = file.symbols;
  const Symbol& s = symbols[index];
  SymbolItem item{&s, std::nullopt, false};
  for (std::size_t j = index; j-- > 0;) {
    if (is_container_kind(symbols[j].kind) && encloses(symbols[j], s)) {
      item.container = symbols[j].name;
      break;
    }
  }
  for (std::size_t j = 0; j < index; ++j) {
    if (is_test_module(symbols[j]) && encloses(symbols[j], s)) {
      item.in_test_module = true;
      break;
    }
  }
  return item;
}

std::vector<SymbolItem> symbol_items(const RepoFile& file) { return symbol_items(file.symbols); }

std::vector<SymbolItem> symbol_items(const std::vector<Symbol>& symbols) {
  // Only containers and test modules can qualify, so keep those apart
  // instead of looking back over every earlier symbol.
  std::vector<SymbolItem> items;
  items.reserve(symbols.size());
  std::vector<const Symbol*> containers;
  std::vector<const Symbol*> test_modules;
  for (const Symbol& s : symbols) {
    SymbolItem item{&s, std::nullopt, false};
    for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
      if (encloses(**it, s)) {
        item.container = (*it)->name;
        break;
      }
    }
    for (const Symbol* t : test_modules) {
      if (encloses(*t, s)) {
        item.in_test_module = true;
        break;
      }
    }
    items.push_back(item);
    if (is_container_kind(s.kind)) containers.push_back(&s);
    if (is_test_module(s)) test_modules.push_back(&s);
  }
  return items;
}

std::string symbol_label(const SymbolItem& item) {
  if (item.container) return fmt::format("{}::{}", *item.container, item.symbol->name);
  return item.symbol->name;
}

NameIndex build_name_index(const RepoGraph& graph) {
  // A name used among the identifier terms of more than the limit's files
  // is left out, so it is never entered.
  const std::shared_ptr<const GraphStats> stats = graph.stats();
  const FieldStats& identifiers = stats->field(TermField::Identifier);
  const double quarter = 0.25 * static_cast<double>(graph.files().size());
  const auto limit = static_cast<std::uint64_t>(std::max(quarter, 3.0));
  const auto too_common = [&](std::string_view name) {
    const auto df = identifiers.terms.find(name);
    return df != identifiers.terms.end() && df->second.document_frequency > limit;
  };
  NameIndex index;
  for (const auto& [path, file] : graph.files()) {
    if (is_test_path(path)) continue;
    const std::size_t slash = path.rfind('/');
    std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot != std::string_view::npos) last = last.substr(0, dot);
    std::string key = to_lower(last);
    if (too_common(key)) continue;
    index[std::move(key)].insert(path);
  }
  NameTermCutter cutter;
  std::string symbol_path;
  for (const auto& [path, file] : graph.files()) {
    for (const SymbolItem& item : symbol_items(file)) {
      if (item.in_test_module) continue;
      symbol_path = item.symbol->path;
      for (char& ch : symbol_path) {
        if (ch == '\\') ch = '/';
      }
      for (const std::string_view term : cutter.cut(item.symbol->name)) {
        if (term.size() < 4 || too_common(term)) continue;
        index[std::string(term)].insert(symbol_path);
      }
    }
  }
  return index;
}

}  // namespace vireton::repo
