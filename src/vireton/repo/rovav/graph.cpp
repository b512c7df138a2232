#include "vireton/repo/rovav/graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/core.h>

#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/parallel.h"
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

}  // namespace

void FieldStats::fill(const std::vector<const RepoFile*>& files, TermField field) {
  const std::size_t count = files.size();
  // Each file's length waits in its place in `k` (as the double the
  // factor reads it as) until the average is known: no list of lengths.
  k.assign(count, 0.0);
  std::size_t pairs = 0;
  std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t largest = 0;
  for (const RepoFile* file : files) {
    const TermCounts& terms = field_of(*file, field);
    pairs += terms.size();
    for (std::size_t j = 0; j < terms.size(); ++j) {
      smallest = std::min(smallest, terms.number_at(j));
      largest = std::max(largest, terms.number_at(j));
    }
  }
  // A term's postings are found by a 32-bit place in the block, and a
  // file by a 32-bit index.
  if (pairs > std::numeric_limits<std::uint32_t>::max() ||
      count > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
    throw std::length_error("the repository graph holds too many terms to index");
  }
  tf_bits_ = 32 - static_cast<unsigned>(count <= 1 ? 0 : std::bit_width(count - 1));
  tf_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << tf_bits_) - 1);
  // starts[n + 2] first counts number n's files (n from first_number), so
  // that once summed starts[n + 1] is where n's postings start, and placing
  // each posting at starts[n + 1] leaves it where they end, which is
  // n + 1's start.
  first_number_ = pairs == 0 ? 0 : smallest;
  const std::size_t numbers = pairs == 0 ? 0 : std::size_t{largest} - smallest + 1;
  const std::size_t base = first_number_;
  starts_.assign(numbers + 2, 0);
  std::uint64_t total = 0;
  std::uint64_t non_empty = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const TermCounts& terms = field_of(*files[i], field);
    std::uint64_t length = 0;
    for (std::size_t j = 0; j < terms.size(); ++j) {
      ++starts_[terms.number_at(j) - base + 2];
      length += terms.count_at(j);
    }
    if (length > 0) {
      total += length;
      ++non_empty;
    }
    k[i] = static_cast<double>(length);
  }
  term_count = 0;
  for (std::size_t n = 2; n < starts_.size(); ++n) {
    if (starts_[n] != 0) ++term_count;
    starts_[n] += starts_[n - 1];
  }
  // Every place is written below: not cleared first.
  all_postings_ = std::make_unique_for_overwrite<std::uint32_t[]>(pairs);
  for (std::size_t i = 0; i < count; ++i) {
    const TermCounts& terms = field_of(*files[i], field);
    const std::uint64_t file = std::uint64_t{i} << tf_bits_;
    for (std::size_t j = 0; j < terms.size(); ++j) {
      const auto narrow = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(terms.count_at(j), std::numeric_limits<std::uint32_t>::max()));
      const std::uint32_t place = starts_[terms.number_at(j) - base + 1]++;
      all_postings_[place] = static_cast<std::uint32_t>(file | std::min(narrow, tf_mask_));
      if (narrow >= tf_mask_) large_counts_.emplace_back(place, narrow);
    }
  }
  std::sort(large_counts_.begin(), large_counts_.end());
  large_counts_.shrink_to_fit();
  starts_.pop_back();
  if (2 * term_count < numbers) {
    std::vector<std::uint32_t> starts;
    starts.reserve(term_count + 1);
    held_.reserve(term_count);
    for (std::size_t n = 0; n < numbers; ++n) {
      if (starts_[n + 1] == starts_[n]) continue;
      held_.push_back(static_cast<std::uint32_t>(base + n));
      starts.push_back(starts_[n]);
    }
    starts.push_back(starts_[numbers]);
    starts_ = std::move(starts);
    first_number_ = 0;
  }
  n_files = static_cast<double>(count == 0 ? 1 : count);
  average_length =
      non_empty == 0 ? 1.0 : static_cast<double>(total) / static_cast<double>(non_empty);
  for (double& factor : k) {
    if (factor > 0) factor = 1.5 * (0.25 + 0.75 * factor / average_length);
  }
}

namespace {

// Lists per key in one block: keys are numbered as they come, with how
// many items each gets; then each key's items take the next places.
template <typename Item>
void fill_lists(ViewTable<std::span<const Item>>& table, std::vector<Item>& block,
                const std::vector<std::pair<std::uint32_t, Item>>& items,
                const std::vector<std::uint32_t>& counts) {
  std::vector<std::size_t> fill(counts.size());
  std::size_t start = 0;
  for (std::size_t id = 0; id < counts.size(); ++id) {
    fill[id] = start;
    start += counts[id];
  }
  block.resize(items.size());
  for (const auto& [id, item] : items) block[fill[id]++] = item;
  const Item* at = block.data();
  for (std::uint32_t id = 0; id < counts.size(); ++id) {
    table.value(id) = std::span<const Item>(at, counts[id]);
    at += counts[id];
  }
}

// The files that import each segment, each file once.
void fill_importers(GraphStats& stats) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> importers;  // (segment, file)
  std::vector<std::uint32_t> importer_counts;
  std::vector<std::uint32_t> last_importer;  // by segment: 1 + the last file listed
  for (std::size_t i = 0; i < stats.files.size(); ++i) {
    const auto file = static_cast<std::uint32_t>(i);
    for (const std::string& import : stats.files[i]->imports) {
      for (const std::string_view segment : import_path_segments(import)) {
        const std::uint32_t id = stats.import_segments.intern(segment);
        if (id == importer_counts.size()) {
          importer_counts.push_back(0);
          last_importer.push_back(0);
        }
        if (last_importer[id] == file + 1) continue;
        last_importer[id] = file + 1;
        ++importer_counts[id];
        importers.emplace_back(id, file);
      }
    }
  }
  stats.import_segments.shrink_to_fit();
  fill_lists(stats.import_segments, stats.all_importers, importers, importer_counts);
}

// Mixes one more segment number into the hash of a run of them.
std::uint64_t mix_segment(std::uint64_t hash, std::uint32_t segment) {
  return (hash ^ (segment + 1)) * 0x9E3779B97F4A7C15ull;
}

// Who imports each file. A file's module parts must all be segments of
// some import to be imported; such a file is listed under the hash of its
// parts' segment numbers, and each run of an import's segments is looked
// up by the same hash, so that the relation costs a few look-ups per
// import rather than a search per file.
void fill_imported_by(GraphStats& stats) {
  const std::size_t n = stats.files.size();
  stats.importer_starts.assign(n + 1, 0);
  if (stats.import_segments.empty()) return;
  struct Module {
    std::uint64_t hash;
    std::uint32_t file;
    std::uint32_t first;  // its segment numbers' place in `numbers`
    std::uint32_t size;
  };
  std::vector<Module> modules;
  std::vector<std::uint32_t> numbers;
  std::size_t longest = 0;
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < n; ++i) {
    module_parts(stats.files[i]->path, parts);
    if (parts.empty()) continue;
    const auto first = static_cast<std::uint32_t>(numbers.size());
    std::uint64_t hash = 0;
    bool held = true;
    for (const std::string_view part : parts) {
      const auto segment = stats.import_segments.find(part);
      if (segment == stats.import_segments.end()) {
        held = false;
        break;
      }
      const auto number = static_cast<std::uint32_t>(segment - stats.import_segments.entries().data());
      numbers.push_back(number);
      hash = mix_segment(hash, number);
    }
    if (!held) {
      numbers.resize(first);
      continue;
    }
    modules.push_back({hash, static_cast<std::uint32_t>(i), first,
                       static_cast<std::uint32_t>(parts.size())});
    longest = std::max(longest, parts.size());
  }
  std::sort(modules.begin(), modules.end(), [](const Module& a, const Module& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.file < b.file;
  });
  // (imported file, importer), the importers of each file in path order,
  // each once.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::vector<std::uint32_t> last(n, 0);  // by imported file: 1 + its last importer listed
  std::vector<std::uint32_t> run;
  for (std::size_t i = 0; i < n && !modules.empty(); ++i) {
    const auto importer = static_cast<std::uint32_t>(i);
    for (const std::string& import : stats.files[i]->imports) {
      run.clear();
      for (const std::string_view segment : import_path_segments(import)) {
        const auto found = stats.import_segments.find(segment);
        run.push_back(static_cast<std::uint32_t>(found - stats.import_segments.entries().data()));
      }
      for (std::size_t from = 0; from < run.size(); ++from) {
        std::uint64_t hash = 0;
        for (std::size_t to = from; to < run.size() && to - from < longest; ++to) {
          hash = mix_segment(hash, run[to]);
          const auto same = std::equal_range(
              modules.begin(), modules.end(), Module{hash, 0, 0, 0},
              [](const Module& a, const Module& b) { return a.hash < b.hash; });
          for (auto m = same.first; m != same.second; ++m) {
            if (m->file == importer || last[m->file] == importer + 1 ||
                m->size != to - from + 1 ||
                !std::equal(run.begin() + static_cast<std::ptrdiff_t>(from),
                            run.begin() + static_cast<std::ptrdiff_t>(to + 1),
                            numbers.begin() + m->first)) {
              continue;
            }
            last[m->file] = importer + 1;
            edges.emplace_back(m->file, importer);
          }
        }
      }
    }
  }
  for (const auto& [file, importer] : edges) ++stats.importer_starts[file + 1];
  for (std::size_t i = 0; i < n; ++i) stats.importer_starts[i + 1] += stats.importer_starts[i];
  stats.imported_by.resize(edges.size());
  std::vector<std::uint32_t> fill(stats.importer_starts.begin(), stats.importer_starts.end() - 1);
  // The importers come in path order, so each file's list is in order.
  for (const auto& [file, importer] : edges) stats.imported_by[fill[file]++] = importer;
}

// Where each name is defined, as runs ordered by the names' hashes, each
// run in the files' order. The definitions themselves are put in that
// order, rather than numbering the names through a table first: the table
// held more than the lists it made, over the statistics' peak.
// A definition's sort key is its hash above its place in the files'
// order; the place's top bit marks the first of a name's run, and all its
// bits set one moved to its sorted place.
constexpr std::uint64_t kPlaces = 0x7FFFFFFFu;
constexpr std::uint64_t kRunStart = 0x80000000u;
constexpr std::uint64_t kPlaced = 0xFFFFFFFFu;

void fill_definitions(GraphStats& stats) {
  // Counted first: a list grown by doubling would leave its smaller copies
  // behind in the heap, over the peak.
  std::size_t count = 0;
  for (const RepoFile* file : stats.files) {
    for (const Symbol& s : file->symbols) count += s.kind == SymbolKind::Use ? 0 : 1;
  }
  if (count >= kPlaces) throw std::length_error("the repository graph holds too many symbols");
  // The definitions in the files' order, each where the lists keep them,
  // and beside them only their hashes with their places, which are sorted:
  // eight bytes a definition, where a sorted copy of each held sixteen,
  // twice over.
  stats.all_definitions.resize(count);
  stats.definition_excerpt_bytes.resize(count);
  std::vector<std::uint64_t> keys;  // hash << 32 | place in the files' order
  keys.reserve(count);
  stats.smallest_excerpt_bytes.assign(stats.files.size(),
                                      std::numeric_limits<std::uint32_t>::max());
  for (std::size_t i = 0; i < stats.files.size(); ++i) {
    const auto file = static_cast<std::uint32_t>(i);
    const RepoFile& record = *stats.files[i];
    const std::vector<Symbol>& symbols = record.symbols;
    for (std::size_t j = 0; j < symbols.size(); ++j) {
      if (symbols[j].kind == SymbolKind::Use) continue;
      const std::uint32_t bytes = symbols[j].excerpt_bytes;
      stats.smallest_excerpt_bytes[i] = std::min(stats.smallest_excerpt_bytes[i], bytes);
      if (symbols[j].path != record.path) stats.definitions_in_own_files = false;
      const std::size_t place = keys.size();
      stats.all_definitions[place] = {file, static_cast<std::uint32_t>(j)};
      stats.definition_excerpt_bytes[place] = bytes;
      keys.push_back(detail::hash_bytes(symbols[j].name) << 32 | place);
    }
  }
  // By hash, keeping the files' order: as a key ends in its place, the
  // keys are sorted whole, in place, with no second copy. First by the
  // hash's top 11 bits, each key swapped into its bucket (2,048 places
  // that move on one by one, few enough to stay in the caches), then each
  // bucket, a few hundred keys or so, on its own.
  {
    constexpr unsigned kShift = 64 - 11;
    constexpr std::size_t kBuckets = std::size_t{1} << 11;
    std::vector<std::uint32_t> ends(kBuckets + 1, 0);  // bucket b is [ends[b], ends[b + 1])
    for (const std::uint64_t k : keys) ++ends[(k >> kShift) + 1];
    for (std::size_t b = 1; b <= kBuckets; ++b) ends[b] += ends[b - 1];
    std::vector<std::uint32_t> next(ends.begin(), ends.end() - 1);  // each bucket's first unfilled
    for (std::size_t b = 0; b < kBuckets; ++b) {
      while (next[b] < ends[b + 1]) {
        std::uint64_t k = keys[next[b]];
        // Each key put in its bucket takes out the one that was there.
        for (std::size_t kb = k >> kShift; kb != b; kb = k >> kShift) {
          std::swap(k, keys[next[kb]++]);
        }
        keys[next[b]++] = k;
      }
    }
    for (std::size_t b = 0; b < kBuckets; ++b) {
      std::sort(keys.begin() + ends[b], keys.begin() + ends[b + 1]);
    }
  }
  const auto hash_at = [&](std::size_t i) { return static_cast<std::uint32_t>(keys[i] >> 32); };
  const auto name_of = [&](std::uint64_t key) -> const std::string& {
    const GraphStats::SymbolAt& at = stats.all_definitions[key & kPlaces];
    return stats.files[at.first]->symbols[at.second].name;
  };
  // The runs are marked first and listed after, each list made its size
  // once: grown by doubling, each would leave its smaller copies behind.
  std::size_t runs = 0;
  for (std::size_t from = 0; from < keys.size();) {
    const std::uint32_t hash = hash_at(from);
    std::size_t end = from + 1;
    while (end < keys.size() && hash_at(end) == hash) ++end;
    // A hash that one definition alone has names it alone: its name is not
    // looked up, which would take a read of a record in no order.
    if (end == from + 1) {
      keys[from++] |= kRunStart;
      ++runs;
      continue;
    }
    // Names that share a hash take their runs in the order they first come.
    while (from < end) {
      const std::string& name = name_of(keys[from]);
      keys[from] |= kRunStart;
      ++runs;
      const auto run_end = std::stable_partition(
          keys.begin() + static_cast<std::ptrdiff_t>(from) + 1,
          keys.begin() + static_cast<std::ptrdiff_t>(end),
          [&](std::uint64_t k) { return name_of(k) == name; });
      from = static_cast<std::size_t>(run_end - keys.begin());
    }
  }
  stats.definition_hashes.reserve(runs);
  stats.definition_starts.reserve(runs + 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((keys[i] & kRunStart) == 0) continue;
    stats.definition_hashes.push_back(hash_at(i));
    stats.definition_starts.push_back(static_cast<std::uint32_t>(i));
  }
  stats.definition_starts.push_back(static_cast<std::uint32_t>(keys.size()));
  // Each definition moved to its place in the sorted order, cycle by
  // cycle; a key whose place is taken is marked as done.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((keys[i] & kPlaced) == kPlaced) continue;
    const GraphStats::SymbolAt first_at = stats.all_definitions[i];
    const std::uint32_t first_bytes = stats.definition_excerpt_bytes[i];
    std::size_t to = i;
    while (true) {
      const std::size_t from = keys[to] & kPlaces;
      keys[to] |= kPlaced;
      if (from == i) {
        stats.all_definitions[to] = first_at;
        stats.definition_excerpt_bytes[to] = first_bytes;
        break;
      }
      stats.all_definitions[to] = stats.all_definitions[from];
      stats.definition_excerpt_bytes[to] = stats.definition_excerpt_bytes[from];
      to = from;
    }
  }
}

}  // namespace

std::shared_ptr<const GraphStats> compute_graph_stats(const RepoFileMap& files, unsigned workers) {
  auto stats = std::make_shared<GraphStats>();
  stats->files.reserve(files.size());
  for (const auto& [path, file] : files) {
    stats->files.push_back(&file);
    stats->test_path.push_back(is_test_path(path));
  }
  // Each field, and each of the lists, is made from the files alone into
  // parts of its own, so they are made side by side: a start waits for the
  // statistics before its first request. The two largest, the identifiers
  // and the definitions, are taken up first, so that on two threads the
  // smaller pieces share the time left rather than add to it.
  enum Piece : std::uint8_t { kIdentifiers, kSymbols, kPaths, kDefinitions, kImporters };
  constexpr std::array kOrder = {kIdentifiers, kDefinitions, kSymbols, kPaths, kImporters};
  parallel_for(
      kOrder.size(),
      [&](std::size_t at) {
        const Piece piece = kOrder[at];
        if (piece == kDefinitions) {
          fill_definitions(*stats);
        } else if (piece == kImporters) {
          fill_importers(*stats);
          fill_imported_by(*stats);
        } else {
          // The fields' pieces are numbered as the fields.
          stats->fields[piece].fill(stats->files, static_cast<TermField>(piece));
        }
      },
      workers);
  return stats;
}

std::optional<FieldStats::Term> FieldStats::find(std::uint32_t number) const {
  std::size_t at;
  if (held_.empty()) {
    if (number < first_number_) return std::nullopt;
    at = number - first_number_;
  } else {
    const auto found = std::lower_bound(held_.begin(), held_.end(), number);
    if (found == held_.end() || *found != number) return std::nullopt;
    at = static_cast<std::size_t>(found - held_.begin());
  }
  if (at + 1 >= starts_.size()) return std::nullopt;
  const std::uint32_t first = starts_[at];
  const std::uint32_t df = starts_[at + 1] - first;
  if (df == 0) return std::nullopt;
  const double n = static_cast<double>(df);
  Term term;
  term.idf = std::log((n_files - n + 0.5) / (n + 0.5) + 1.0);
  term.document_frequency = df;
  term.first_posting_ = first;
  return term;
}

std::span<const GraphStats::SymbolAt> GraphStats::definitions(std::string_view name) const {
  std::size_t first = 0;
  return definitions(name, first);
}

std::span<const GraphStats::SymbolAt> GraphStats::definitions(std::string_view name,
                                                              std::size_t& first) const {
  const auto hash = static_cast<std::uint32_t>(detail::hash_bytes(name));
  auto at = std::lower_bound(definition_hashes.begin(), definition_hashes.end(), hash);
  for (; at != definition_hashes.end() && *at == hash; ++at) {
    const auto r = static_cast<std::size_t>(at - definition_hashes.begin());
    const SymbolAt head = all_definitions[definition_starts[r]];
    if (files[head.first]->symbols[head.second].name == name) {
      first = definition_starts[r];
      return {all_definitions.data() + first, definition_starts[r + 1] - first};
    }
  }
  first = 0;
  return {};
}

std::uint32_t FieldStats::large_count(std::uint32_t place) const {
  const auto at = std::lower_bound(
      large_counts_.begin(), large_counts_.end(), place,
      [](const std::pair<std::uint32_t, std::uint32_t>& c, std::uint32_t p) { return c.first < p; });
  return at->second;
}

std::optional<FieldStats::Term> FieldStats::find(std::string_view term) const {
  const std::uint32_t number = term_table::find(term);
  if (number == term_table::kNoTerm) return std::nullopt;
  return find(number);
}

FieldStats::Term FieldStats::at(std::string_view term) const {
  const std::optional<Term> found = find(term);
  if (!found) throw std::out_of_range("no such term in the field");
  return *found;
}

template <typename V>
std::size_t ViewTable<V>::slot_of(std::string_view key, std::uint32_t hash) const {
  return slots_.find(hash, [&](const typename Slots::Slot& s) {
    return s.hash == hash && detail::same_key(entries_[s.number - 1].first, key);
  });
}

template <typename V>
typename ViewTable<V>::const_iterator ViewTable<V>::find(std::string_view key) const {
  return find(key, static_cast<std::uint32_t>(detail::hash_bytes(key)));
}

template <typename V>
typename ViewTable<V>::const_iterator ViewTable<V>::find(std::string_view key,
                                                         std::uint32_t hash) const {
  if (slots_.capacity() == 0) return end();
  const typename Slots::Slot& slot = slots_[slot_of(key, hash)];
  return slot.number == 0 ? end() : &entries_[slot.number - 1];
}

template <typename V>
const V& ViewTable<V>::at(std::string_view key) const {
  const const_iterator found = find(key);
  if (found == end()) throw std::out_of_range("no such key in the table");
  return found->second;
}

template <typename V>
std::uint32_t ViewTable<V>::intern(std::string_view key) {
  return intern(key, static_cast<std::uint32_t>(detail::hash_bytes(key)));
}

template <typename V>
std::uint32_t ViewTable<V>::intern(std::string_view key, std::uint32_t hash) {
  if (slots_.too_full_for(entries_.size() + 1)) slots_.grow(64);
  typename Slots::Slot& slot = slots_[slot_of(key, hash)];
  if (slot.number == 0) {
    entries_.emplace_back(key, V{});
    slot = {hash, static_cast<std::uint32_t>(entries_.size())};
  }
  return slot.number - 1;
}

template class ViewTable<std::span<const std::uint32_t>>;
template class ViewTable<std::uint32_t>;

ContentDigest ContentDigest::of(std::string_view content) { return {sha1_digest(content)}; }

std::string ContentDigest::hex() const { return hex_digits(bytes); }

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
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

void RepoGraph::put_file(RepoFile file) {
  // A record replaced takes its key with it: the key stays the record's
  // own path block.
  auto at = files_.lower_bound(file.path.view());
  if (at != files_.end() && at->first == file.path) at = files_.erase(at);
  SharedText key = file.path;
  files_.emplace_hint(at, std::move(key), std::move(file));
  cache_->stats.reset();
}

bool RepoGraph::remove_file(std::string_view path) {
  const auto it = files_.find(path);
  if (it == files_.end()) return false;
  files_.erase(it);
  cache_->stats.reset();
  return true;
}

std::shared_ptr<const GraphStats> RepoGraph::stats() const {
  std::lock_guard<std::mutex> lock(cache_->mutex);
  if (!cache_->stats) cache_->stats = compute_graph_stats(files_);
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

void module_parts(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  const std::size_t dot = path.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? path : path.substr(0, dot);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = stem.find('/', pos);
    const std::string_view piece =
        stem.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (!piece.empty() && piece != "src") parts.push_back(piece);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.empty() || parts.back() == "main" || parts.back() == "lib") {
    parts.clear();
    return;
  }
  if (parts.back() == "mod") parts.pop_back();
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

NameIndex::NameIndex() = default;
NameIndex::~NameIndex() = default;
NameIndex::NameIndex(NameIndex&&) noexcept = default;
NameIndex& NameIndex::operator=(NameIndex&&) noexcept = default;

void NumberBlocks::add_block() {
  blocks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(kMask + 1));
}

void NumberBlocks::grow_to(std::size_t size) {
  if (size <= size_) return;
  while (blocks_.size() < (size + kMask) >> kBits) add_block();
  size_ = size;
}

void NumberBlocks::shrink_to(std::size_t size) {
  if (size >= size_) return;
  blocks_.resize((size + kMask) >> kBits);
  size_ = size;
}

std::uint32_t NameIndex::number_of(std::string_view name, std::uint64_t hash) const {
  const std::uint32_t term = term_table::find(name, hash);
  if (term < terms_) return starts_[term + 1] != starts_[term] ? term : kNone;
  if (own_.empty()) return kNone;
  const auto found = own_.find(name, static_cast<std::uint32_t>(hash));
  if (found == own_.end()) return kNone;
  return terms_ + static_cast<std::uint32_t>(found - own_.entries().data());
}

std::uint32_t NameIndex::number_of(std::string_view name) const {
  return number_of(name, detail::hash_bytes(name));
}

std::size_t NameIndex::path_count(std::string_view name) const {
  const std::uint32_t number = number_of(name);
  if (number == kNone) return 0;
  return starts_[number + 1] - starts_[number];
}

std::vector<std::string_view> NameIndex::paths(std::string_view name) const {
  std::vector<std::string_view> out;
  const std::uint32_t number = number_of(name);
  if (number == kNone) return out;
  out.reserve(starts_[number + 1] - starts_[number]);
  for (std::uint32_t i = starts_[number]; i < starts_[number + 1]; ++i) {
    out.push_back(paths_[lists_[i]].view());
  }
  return out;
}

namespace {

// A symbol's path, its backslashes read as slashes, is the file's.
bool names_file(std::string_view symbol_path, std::string_view path) {
  if (symbol_path.size() != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char ch = symbol_path[i] == '\\' ? '/' : symbol_path[i];
    if (ch != path[i]) return false;
  }
  return true;
}

}  // namespace

// Builds a name index from the graph's statistics: the files' names are
// offered file after file, each (name, path) pair once, every name entered
// when first met; then each name's paths become its list.
class NameIndexBuilder {
 public:
  explicit NameIndexBuilder(const GraphStats& stats);

  // The stem of file `i` unless a test's, and the name terms (4 bytes or
  // more) of its symbols outside test modules.
  void offer_file(std::size_t i);
  NameIndex finish();

 private:
  static constexpr std::uint32_t kRunEnd = 0x80000000u;
  // While offering, in a name's start: a term found too common to list.
  static constexpr std::uint32_t kDropped = 0xFFFFFFFFu;

  // Pairs `name` with `path` (see `pairs_`).
  void offer(std::string_view name, std::uint32_t path);
  // The number of a name the term table lacked as the build began, which
  // is entered when new.
  std::uint32_t own_number(std::string_view name, std::uint64_t hash);
  // The path a symbol of file `file` is listed under.
  std::uint32_t path_of(const Symbol& s, std::string_view file_path, std::uint32_t file);
  void end_run();
  // The lists when every path is a file's, met file after file.
  void lists_of_files();
  // The lists when some symbol names another file.
  void lists_of_any_paths();

  const GraphStats& stats_;
  const FieldStats& identifiers_;
  std::size_t file_count_;
  // A name among the identifier terms of more than this many files is left
  // out.
  std::uint64_t limit_;
  NameIndex index_;
  // A path is the file's index in path order, or, for a symbol whose path
  // names some other file, the file count plus its place here.
  std::vector<SharedText> other_paths_;
  // The (name, path) pairs, each once, as runs of one path: each run's
  // names in order, then kRunEnd + its path. While they are made,
  // index_.starts_ holds each name's 1 + the last path paired with it (0:
  // not met yet), or kDropped.
  NumberBlocks pairs_;
  std::uint32_t run_path_ = NameIndex::kNone;
  // Scratch.
  NameTermCutter cutter_;
  std::vector<const Symbol*> test_modules_;
  std::string stem_;
  std::string other_;
};

void NameIndexBuilder::end_run() {
  if (run_path_ == NameIndex::kNone) return;
  if (run_path_ >= kRunEnd) throw std::length_error("too many paths to index");
  pairs_.push(kRunEnd + run_path_);
}

NameIndexBuilder::NameIndexBuilder(const GraphStats& stats)
    : stats_(stats),
      identifiers_(stats.field(TermField::Identifier)),
      file_count_(stats.files.size()),
      limit_(static_cast<std::uint64_t>(
          std::max(0.25 * static_cast<double>(stats.files.size()), 3.0))) {
  // Terms that no name is leave empty lists: a graph's names are nearly
  // all its terms. A name the table lacks now is an own name for good, as
  // terms added later are numbered from here on.
  const std::uint32_t terms = term_table::settled_size();
  if (terms >= kRunEnd) throw std::length_error("too many names to index");
  index_.terms_ = terms;
  index_.starts_.grow_to(terms);
  for (std::uint32_t n = 0; n < terms; ++n) index_.starts_[n] = 0;
}

std::uint32_t NameIndexBuilder::own_number(std::string_view name, std::uint64_t hash) {
  const auto short_hash = static_cast<std::uint32_t>(hash);
  const auto found = index_.own_.find(name, short_hash);
  if (found != index_.own_.end()) {
    return index_.terms_ + static_cast<std::uint32_t>(found - index_.own_.entries().data());
  }
  if (index_.starts_.size() >= kRunEnd) throw std::length_error("too many names to index");
  const auto number = static_cast<std::uint32_t>(index_.starts_.size());
  // A text's bytes stay where they are as the list of texts grows.
  index_.own_texts_.emplace_back(name);
  index_.own_.intern(index_.own_texts_.back().view(), short_hash);
  index_.starts_.push(0);
  return number;
}

void NameIndexBuilder::offer(std::string_view name, std::uint32_t path) {
  const std::uint64_t hash = detail::hash_bytes(name);
  std::uint32_t number = term_table::find(name, hash);
  if (number >= index_.terms_) number = own_number(name, hash);
  std::uint32_t& last = index_.starts_[number];
  if (last == 0) {
    // First met: a term is looked up among the identifiers once.
    if (number < index_.terms_) {
      const std::optional<FieldStats::Term> counted = identifiers_.find(number);
      if (counted && counted->document_frequency > limit_) last = kDropped;
    }
    if (last == 0) ++index_.size_;
  }
  if (last == kDropped || last == path + 1) return;
  last = path + 1;
  if (path != run_path_) {
    end_run();
    run_path_ = path;
  }
  pairs_.push(number);
}

std::uint32_t NameIndexBuilder::path_of(const Symbol& s, std::string_view file_path,
                                        std::uint32_t file) {
  if (names_file(s.path.view(), file_path)) return file;
  other_.assign(s.path.view());
  std::replace(other_.begin(), other_.end(), '\\', '/');
  if (other_paths_.empty() || other_paths_.back().view() != other_) {
    other_paths_.emplace_back(other_ == s.path.view() ? s.path : SharedText(other_));
  }
  return static_cast<std::uint32_t>(file_count_ + other_paths_.size() - 1);
}

void NameIndexBuilder::offer_file(std::size_t i) {
  const RepoFile& file = *stats_.files[i];
  const std::string_view path = file.path.view();
  const auto at = static_cast<std::uint32_t>(i);
  if (!stats_.test_path[i]) {
    const std::size_t slash = path.rfind('/');
    std::string_view stem_of = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const std::size_t dot = stem_of.rfind('.');
    if (dot != std::string_view::npos) stem_of = stem_of.substr(0, dot);
    stem_ = to_lower(stem_of);
    offer(stem_, at);
  }
  // As symbol_items marks symbols in test modules.
  test_modules_.clear();
  for (const Symbol& s : file.symbols) {
    bool in_test = false;
    for (const Symbol* t : test_modules_) {
      if (encloses(*t, s)) {
        in_test = true;
        break;
      }
    }
    if (is_test_module(s)) test_modules_.push_back(&s);
    if (in_test) continue;
    const std::uint32_t key = path_of(s, path, at);
    for (const std::string_view term : cutter_.cut(s.name)) {
      if (term.size() >= 4) offer(term, key);
    }
  }
}

NameIndex NameIndexBuilder::finish() {
  end_run();
  if (other_paths_.empty()) {
    lists_of_files();
  } else {
    lists_of_any_paths();
  }
  return std::move(index_);
}

void NameIndexBuilder::lists_of_files() {
  // Each (name, path) pair is there once. Counted and summed, the counts
  // say where each name's list ends; filled from there back, the runs last
  // first, each list is in path order and its end has come back to its
  // start. Every file is a path, numbered as the files are: nearly every
  // file has a name, and renumbering the rest would take an array the size
  // of the paths.
  const std::size_t name_count = index_.starts_.size();
  for (std::size_t n = 0; n < name_count; ++n) index_.starts_[n] = 0;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i] < kRunEnd) ++index_.starts_[pairs_[i]];
  }
  index_.starts_.push(0);
  std::uint32_t total = 0;
  for (std::size_t n = 0; n <= name_count; ++n) index_.starts_[n] = total += index_.starts_[n];
  // The lists are filled a range of names at a time, each range's pairs
  // then dropped, so that the lists and the pairs, the largest parts of
  // the build, are never held whole at once.
  constexpr std::uint64_t kRanges = 8;
  std::size_t low = 0;  // the range's first name
  for (std::uint64_t r = 1; r <= kRanges; ++r) {
    std::size_t high = low;
    if (r == kRanges) {
      high = name_count;
    } else {
      const std::uint64_t upto = total * r / kRanges;
      while (high < name_count && index_.starts_[high] <= upto) ++high;
    }
    if (high == low) continue;
    index_.lists_.grow_to(index_.starts_[high - 1]);
    std::uint32_t path = 0;
    for (std::size_t i = pairs_.size(); i > 0; --i) {
      const std::uint32_t entry = pairs_[i - 1];
      if (entry >= kRunEnd) {
        path = entry - kRunEnd;
      } else if (entry >= low && entry < high) {
        index_.lists_[--index_.starts_[entry]] = path;
      }
    }
    if (high == name_count) break;
    // The pairs of the names after the range stay, in order; the end of a
    // run left empty goes.
    std::size_t kept = 0;
    bool run_kept = false;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      const std::uint32_t entry = pairs_[i];
      if (entry >= kRunEnd ? run_kept : entry >= high) pairs_[kept++] = entry;
      run_kept = entry < kRunEnd && (run_kept || entry >= high);
    }
    pairs_.shrink_to(kept);
    low = high;
  }
  // Made in the room the pairs leave.
  pairs_ = NumberBlocks();
  index_.paths_.reserve(file_count_);
  for (std::size_t i = 0; i < file_count_; ++i) index_.paths_.push_back(stats_.files[i]->path);
}

void NameIndexBuilder::lists_of_any_paths() {
  // Paths are numbered by their text as first met, then renumbered in path
  // order, and each name's list sorted with each path once.
  const std::size_t name_count = index_.starts_.size();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;  // (name, path)
  listed.reserve(pairs_.size());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i] < kRunEnd) continue;
    for (std::size_t j = begin; j < i; ++j) listed.emplace_back(pairs_[j], pairs_[i] - kRunEnd);
    begin = i + 1;
  }
  pairs_ = NumberBlocks();
  ViewTable<std::uint32_t> paths;
  std::vector<const SharedText*> texts;  // by number in `paths`
  for (auto& pair : listed) {
    const SharedText& text = pair.second < file_count_ ? stats_.files[pair.second]->path
                                                       : other_paths_[pair.second - file_count_];
    const auto found = paths.find(text.view());
    if (found != paths.end()) {
      pair.second = static_cast<std::uint32_t>(found - paths.entries().data());
    } else {
      pair.second = paths.intern(text.view());
      texts.push_back(&text);
    }
  }
  const std::span<const std::pair<std::string_view, std::uint32_t>> met = paths.entries();
  std::vector<std::uint32_t> by_order(met.size());
  for (std::uint32_t i = 0; i < by_order.size(); ++i) by_order[i] = i;
  std::sort(by_order.begin(), by_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return met[a].first < met[b].first; });
  std::vector<std::uint32_t> rank(met.size());
  index_.paths_.reserve(met.size());
  for (std::uint32_t r = 0; r < by_order.size(); ++r) {
    rank[by_order[r]] = r;
    index_.paths_.push_back(*texts[by_order[r]]);
  }
  for (auto& pair : listed) pair.second = rank[pair.second];
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  for (std::size_t n = 0; n < name_count; ++n) index_.starts_[n] = 0;
  index_.starts_.push(0);
  for (const auto& [name, path] : listed) {
    ++index_.starts_[name + 1];
    index_.lists_.push(path);
  }
  for (std::size_t n = 1; n <= name_count; ++n) index_.starts_[n] += index_.starts_[n - 1];
}

NameIndex build_name_index(const RepoGraph& graph) {
  const std::shared_ptr<const GraphStats> stats = graph.stats();
  NameIndexBuilder builder(*stats);
  for (std::size_t i = 0; i < stats->files.size(); ++i) builder.offer_file(i);
  return builder.finish();
}

}  // namespace vireton::repo
