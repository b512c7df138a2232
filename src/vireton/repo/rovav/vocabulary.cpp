#include "vireton/repo/rovav/vocabulary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vireton/base/ascii.h"
#include "vireton/repo/detail/arena.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/detail/open_table.h"
#include "vireton/repo/detail/varint.h"
#include "vireton/repo/terms.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

using detail::hash_bytes;
using detail::load32;
using detail::same_key;

// The first 8 bytes of a key as one number that orders as the bytes do
// (shorter keys padded with zeros); ties need the whole keys compared.
std::uint64_t order_prefix(std::string_view s) {
  if (s.size() >= 8) {
    const std::uint64_t w = detail::load64(s.data());
    return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
  }
  std::uint64_t w = 0;
  const std::size_t n = std::min<std::size_t>(s.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (56 - 8 * i);
  }
  return w;
}

// Counts per key. Keys are views; with `copy` a new key's bytes are first
// copied into blocks that never move.
class CountTable {
 public:
  struct Entry {
    std::string_view key;
    std::uint64_t hash;
    std::uint64_t count;
  };

  void clear() {
    entries_.clear();
    // Reused text after text: every block is kept.
    kept_.clear(~std::size_t{0});
  }

  void add(std::string_view key, std::uint64_t count, bool copy) {
    const std::uint64_t hash = hash_bytes(key);
    const auto [k, added] = entries_.find_or_add(
        key, hash, [&] { return Entry{copy ? kept_.keep(key) : key, hash, count}; });
    if (!added) entries_[k].count += count;
  }

  const std::vector<Entry>& entries() const { return entries_.entries(); }

 private:
  detail::KeyedEntries<Entry, 256> entries_;
  detail::BlockArena kept_;
};

// A term of 2 to 8 bytes as one number, distinct for distinct terms of the
// same length, read without a call.
std::uint64_t pack_short(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 4) return load32(p) | (static_cast<std::uint64_t>(load32(p + n - 4)) << 32);
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
  };
  return byte(0) | (byte(1) << 8) | (byte(n - 1) << 16);
}

// The stop words in a small table keyed by length and packed bytes.
class StopWordTable {
 public:
  StopWordTable() {
    slots_.reset(256);
    for (std::string_view w : stop_words()) {
      const Slot slot{pack_short(w), w.size()};
      slots_[slots_.free_slot(home(slot))] = slot;
    }
  }

  bool contains(std::string_view term) const {
    const Slot looked{pack_short(term), term.size()};
    return !slots_.is_free(slots_.find(home(looked), [&](const Slot& s) {
      return s.packed == looked.packed && s.size == looked.size;
    }));
  }

 private:
  struct Slot {
    std::uint64_t packed = 0;
    std::size_t size = 0;  // 0: free
  };
  struct Slots {
    using Slot = StopWordTable::Slot;
    static constexpr detail::FillLimit kFill{3, 4};
    static bool is_free(const Slot& s) { return s.size == 0; }
  };

  static std::uint64_t home(const Slot& s) {
    return ((s.packed + s.size) * 0x9E3779B97F4A7C15ull) >> 56;
  }

  detail::OpenTable<Slots> slots_;
};

const StopWordTable& stop_word_table() {
  static const StopWordTable table;
  return table;
}

}  // namespace

namespace term_table {
namespace {

// Where the shard that interned a term keeps it: its length as a varint,
// then its bytes.
using Entry = const char*;

std::string_view text_of(Entry e) {
  const auto size = detail::read_varint<std::uint64_t>(e);
  return {e, size};
}

// Numbers index entries in segments that never move, found through a
// directory of fixed size, so a number's text is read without a lock while
// other threads intern.
constexpr unsigned kSegmentBits = 14;
constexpr std::size_t kSegmentEntries = std::size_t{1} << kSegmentBits;
constexpr std::size_t kSegments = (std::size_t{1} << 32) / kSegmentEntries;

// Terms are spread over shards by hash, each with a lock for adding, an
// open-addressed table of numbers and blocks of bytes of its own.
constexpr unsigned kShardBits = 6;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

// A slot tells a term apart by a tag (32 bits of its hash, the low 8 of
// them replaced by its length up to 255) and its first 8 bytes, so a term
// of at most 8 bytes, most of them, is found without reading its entry.
// Filled once: the head first, then the key, which finds it written.
struct Slot {
  std::atomic<std::uint64_t> head{0};
  std::atomic<std::uint64_t> key{0};  // (tag << 32) | (number + 1); 0: free
};

constexpr detail::FillLimit kFill{3, 4};

// A table is never changed in place once readers may see it but for
// filling free slots; a fuller one replaces it whole, and the old is freed
// once no reader may still be probing it (see Visit).
struct Table {
  explicit Table(std::size_t size) : mask(size - 1), slots(new Slot[size]) {}
  std::size_t bytes() const { return (mask + 1) * sizeof(Slot); }
  std::size_t mask;
  std::unique_ptr<Slot[]> slots;
};

struct Shard {
  std::atomic<const Table*> table{nullptr};
  std::mutex mutex;  // held to add a term
  std::size_t used = 0;
  std::unique_ptr<Table> current;  // `table`
  detail::BlockArena bytes{std::size_t{16} << 10};

  Entry keep(std::string_view term) {
    char length[10];  // the longest varint
    const std::size_t n = detail::put_varint(length, std::uint64_t{term.size()});
    char* const at = bytes.allocate(n + term.size());
    std::memcpy(at, length, n);
    if (!term.empty()) std::memcpy(at + n, term.data(), term.size());
    return at;
  }
};

// The directory of segments: zero until used, so it lies in pages the
// process never touches until terms fill them.
constinit std::array<std::atomic<Entry*>, kSegments> segments{};

// A thread's count of its looks into the shards' tables without a lock:
// odd while it is in one.
struct Reader {
  std::atomic<std::uint64_t> visits{0};
  bool taken = false;  // by a live thread
};

// A table a fuller one replaced, with the readers' counts when it was.
struct Replaced {
  std::unique_ptr<Table> table;
  std::vector<std::uint64_t> visits;  // by place in Store::readers
};

struct Store {
  std::atomic<std::uint64_t> next_number{0};
  std::mutex segment_mutex;
  std::array<Shard, kShards> shards;
  std::mutex readers_mutex;  // guards the two below
  std::vector<std::unique_ptr<Reader>> readers;  // a freed thread's is taken again
  std::vector<Replaced> replaced;
};

// Never destroyed: records and thread-local tallies may be destroyed after
// it would be at exit.
Store& store() {
  static Store* const s = new Store;
  return *s;
}

// This thread's Reader, given back when the thread ends.
class ReaderHandle {
 public:
  ReaderHandle() {
    Store& s = store();
    const std::lock_guard<std::mutex> lock(s.readers_mutex);
    for (const std::unique_ptr<Reader>& r : s.readers) {
      if (!r->taken) {
        reader_ = r.get();
        break;
      }
    }
    if (reader_ == nullptr) reader_ = s.readers.emplace_back(std::make_unique<Reader>()).get();
    reader_->taken = true;
  }
  ~ReaderHandle() {
    const std::lock_guard<std::mutex> lock(store().readers_mutex);
    reader_->taken = false;
  }
  ReaderHandle(const ReaderHandle&) = delete;
  ReaderHandle& operator=(const ReaderHandle&) = delete;

  Reader& reader() { return *reader_; }

 private:
  Reader* reader_ = nullptr;
};

// Held while a thread reads a shard's table without the shard's lock. A
// replaced table waits until every count that was odd when it was
// replaced has moved on: a reader that entered later found the new table,
// as its count was written before it looked (both in one total order with
// the replacement and the counts' reading).
class Visit {
 public:
  Visit() : reader_(this_reader()), count_(reader_.visits.load(std::memory_order_relaxed) + 1) {
    reader_.visits.store(count_, std::memory_order_seq_cst);
  }
  ~Visit() { reader_.visits.store(count_ + 1, std::memory_order_release); }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

 private:
  static Reader& this_reader() {
    thread_local ReaderHandle handle;
    return handle.reader();
  }

  Reader& reader_;
  const std::uint64_t count_;
};

// Frees the replaced tables no reader may still be in, with
// Store::readers_mutex held; the bytes of those kept.
std::size_t free_unread(Store& s) {
  std::size_t kept = 0;
  std::erase_if(s.replaced, [&](const Replaced& r) {
    for (std::size_t i = 0; i < r.visits.size(); ++i) {
      if (r.visits[i] % 2 == 1 &&
          s.readers[i]->visits.load(std::memory_order_acquire) == r.visits[i]) {
        kept += r.table->bytes();
        return false;
      }
    }
    return true;
  });
  return kept;
}

Entry& entry_of(Store& s, std::uint32_t number) {
  const std::size_t segment = number >> kSegmentBits;
  Entry* entries = segments[segment].load(std::memory_order_acquire);
  if (entries == nullptr) {
    std::lock_guard<std::mutex> lock(s.segment_mutex);
    entries = segments[segment].load(std::memory_order_relaxed);
    if (entries == nullptr) {
      entries = new Entry[kSegmentEntries];
      segments[segment].store(entries, std::memory_order_release);
    }
  }
  return entries[number & (kSegmentEntries - 1)];
}

const Entry& entry_at(std::uint32_t number) {
  return segments[number >> kSegmentBits].load(
      std::memory_order_acquire)[number & (kSegmentEntries - 1)];
}

// What a slot compares of a term.
struct Probe {
  std::string_view term;
  std::uint32_t tag;
  std::uint64_t head = 0;

  Probe(std::string_view t, std::uint64_t hash) : term(t) {
    tag = (static_cast<std::uint32_t>(hash) & ~0xFFu) |
          static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), 255));
    if (!t.empty()) std::memcpy(&head, t.data(), std::min<std::size_t>(t.size(), 8));
  }
  // The tag's bits above the length place it.
  std::uint64_t home() const { return tag >> 8; }
};

// The number of the probe's term in `table`, or kNoTerm with `at` the free
// slot where it would go.
std::uint32_t look_up(const Table& table, const Probe& p, std::size_t& at) {
  std::uint32_t found = kNoTerm;
  at = detail::linear_probe(p.home(), table.mask, [&](std::size_t i) {
    const Slot& slot = table.slots[i];
    const std::uint64_t key = slot.key.load(std::memory_order_acquire);
    if (key == 0) return true;
    if ((key >> 32) != p.tag || slot.head.load(std::memory_order_relaxed) != p.head) return false;
    const auto number = static_cast<std::uint32_t>(key) - 1;
    if (p.term.size() > 8 && !detail::same_key(text_of(entry_at(number)), p.term)) return false;
    found = number;
    return true;
  });
  return found;
}

// Within a Visit.
std::uint32_t find_in(const Shard& shard, const Probe& p) {
  const Table* table = shard.table.load(std::memory_order_seq_cst);
  if (table == nullptr) return kNoTerm;
  std::size_t at = 0;
  return look_up(*table, p, at);
}

// Twice the slots (256 at first), each key placed again by its tag.
void grow(Shard& shard) {
  const Table* old = shard.table.load(std::memory_order_relaxed);
  auto bigger = std::make_unique<Table>(old == nullptr ? 256 : 2 * (old->mask + 1));
  if (old != nullptr) {
    for (std::size_t i = 0; i <= old->mask; ++i) {
      const std::uint64_t key = old->slots[i].key.load(std::memory_order_relaxed);
      if (key == 0) continue;
      const std::size_t at = detail::linear_probe(key >> 40, bigger->mask, [&](std::size_t j) {
        return bigger->slots[j].key.load(std::memory_order_relaxed) == 0;
      });
      bigger->slots[at].head.store(old->slots[i].head.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
      bigger->slots[at].key.store(key, std::memory_order_relaxed);
    }
  }
  shard.table.store(bigger.get(), std::memory_order_seq_cst);
  std::unique_ptr<Table> replaced = std::exchange(shard.current, std::move(bigger));
  if (replaced == nullptr) return;
  Store& s = store();
  const std::lock_guard<std::mutex> lock(s.readers_mutex);
  std::vector<std::uint64_t> visits;
  visits.reserve(s.readers.size());
  for (const std::unique_ptr<Reader>& r : s.readers) {
    visits.push_back(r->visits.load(std::memory_order_seq_cst));
  }
  s.replaced.push_back({std::move(replaced), std::move(visits)});
  free_unread(s);
}

// The number of the probe's term, given one when new, with the shard's
// lock.
std::uint32_t add_term(Store& s, Shard& shard, const Probe& p) {
  std::lock_guard<std::mutex> lock(shard.mutex);
  // The table is not replaced while the lock is held.
  const Table* table = shard.table.load(std::memory_order_relaxed);
  std::size_t at = 0;
  if (table != nullptr) {
    const std::uint32_t found = look_up(*table, p, at);
    if (found != kNoTerm) return found;
  }
  if (table == nullptr || kFill.passed_by(shard.used + 1, table->mask + 1)) {
    grow(shard);
    table = shard.table.load(std::memory_order_relaxed);
    (void)look_up(*table, p, at);
  }
  const std::uint64_t next = s.next_number.fetch_add(1, std::memory_order_relaxed);
  if (next >= kFirstLocal) throw std::length_error("too many distinct terms to number");
  const auto number = static_cast<std::uint32_t>(next);
  entry_of(s, number) = shard.keep(p.term);
  Slot& slot = shard.current->slots[at];
  slot.head.store(p.head, std::memory_order_relaxed);
  slot.key.store((static_cast<std::uint64_t>(p.tag) << 32) | (std::uint64_t{number} + 1),
                 std::memory_order_release);
  ++shard.used;
  return number;
}

}  // namespace

std::uint32_t intern(std::string_view term, std::uint64_t hash) {
  Store& s = store();
  Shard& shard = s.shards[hash >> (64 - kShardBits)];
  const Probe p(term, hash);
  {
    // Most terms were met before: found without the lock.
    const Visit visit;
    if (const std::uint32_t found = find_in(shard, p); found != kNoTerm) return found;
  }
  return add_term(s, shard, p);
}

std::size_t free_replaced_tables() {
  Store& s = store();
  const std::lock_guard<std::mutex> lock(s.readers_mutex);
  return free_unread(s);
}

std::uint32_t intern(std::string_view term) { return intern(term, detail::hash_bytes(term)); }

namespace {

// The numbers a thread was last given for short terms, by their hash, in a
// small table of its own: the terms most files hold are then numbered
// without reaching into the shared table, far larger than a cache. Of two
// terms whose slots collide the later one stays. Fixed in size, and it
// holds only what the table held already.
class RecentNumbers {
 public:
  static constexpr std::size_t kLongest = 19;  // bytes of a term it keeps

  // The term's number, or kNoTerm when not held.
  std::uint32_t find(const Key& key) const {
    const std::size_t n = key.term.size();
    if (n == 0 || n > kLongest) return kNoTerm;
    const Slot& slot = slots_[slot_of(key.hash)];
    if (slot.hash != key.hash || slot.size != n ||
        std::memcmp(slot.bytes, key.term.data(), n) != 0) {
      return kNoTerm;
    }
    return slot.number;
  }

  void prefetch(const Key& key) const { __builtin_prefetch(&slots_[slot_of(key.hash)]); }

  void put(const Key& key, std::uint32_t number) {
    const std::size_t n = key.term.size();
    if (n == 0 || n > kLongest) return;
    Slot& slot = slots_[slot_of(key.hash)];
    slot.hash = key.hash;
    slot.number = number;
    slot.size = static_cast<std::uint8_t>(n);
    std::memcpy(slot.bytes, key.term.data(), n);
  }

 private:
  static constexpr std::size_t kSlots = 8192;
  // One cache line holds two.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t number = 0;
    std::uint8_t size = 0;  // 0: free
    char bytes[kLongest];
  };
  static_assert(sizeof(Slot) == 32);

  // The table's own slots and shards take the hash's low and high bits.
  static std::size_t slot_of(std::uint64_t hash) { return (hash >> 24) & (kSlots - 1); }

  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
};

}  // namespace

void intern_all(std::span<const Key> keys, std::span<std::uint32_t> numbers) {
  constexpr std::size_t kAhead = 8;
  thread_local RecentNumbers recent;
  thread_local std::vector<std::uint32_t> missed;  // places of keys not held there
  Store& s = store();
  const auto prefetch = [&](const Key& key) {
    const Table* table =
        s.shards[key.hash >> (64 - kShardBits)].table.load(std::memory_order_seq_cst);
    if (table != nullptr) {
      __builtin_prefetch(&table->slots[(static_cast<std::uint32_t>(key.hash) >> 8) & table->mask]);
    }
  };
  const std::size_t n = keys.size();
  missed.clear();
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) recent.prefetch(keys[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) recent.prefetch(keys[i + kAhead]);
    numbers[i] = recent.find(keys[i]);
    if (numbers[i] == kNoTerm) missed.push_back(static_cast<std::uint32_t>(i));
  }
  const std::size_t m = missed.size();
  if (m == 0) return;
  // One visit for all of them: the tables are read a few keys ahead.
  const Visit visit;
  for (std::size_t k = 0; k < std::min(m, kAhead); ++k) prefetch(keys[missed[k]]);
  for (std::size_t k = 0; k < m; ++k) {
    if (k + kAhead < m) prefetch(keys[missed[k + kAhead]]);
    const Key& key = keys[missed[k]];
    Shard& shard = s.shards[key.hash >> (64 - kShardBits)];
    const Probe p(key.term, key.hash);
    std::uint32_t number = find_in(shard, p);
    if (number == kNoTerm) number = add_term(s, shard, p);
    numbers[missed[k]] = number;
    recent.put(key, number);
  }
}

std::uint32_t find(std::string_view term) { return find(term, detail::hash_bytes(term)); }

std::uint32_t find(std::string_view term, std::uint64_t hash) {
  const Visit visit;
  return find_in(store().shards[hash >> (64 - kShardBits)], Probe(term, hash));
}

std::string_view text(std::uint32_t number) { return text_of(entry_at(number)); }

std::uint32_t size() {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(store().next_number.load(std::memory_order_acquire), kNoTerm));
}

std::uint32_t settled_size() {
  // A term is numbered and made findable under its shard's lock.
  Store& s = store();
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(s.shards[i].mutex);
  return size();
}

}  // namespace term_table

template <typename Pairs, typename Get>
TermCounts TermCounts::build(const Pairs& pairs, Get get, TermSource source) {
  TermCounts out;
  if (pairs.empty()) return out;
  thread_local std::vector<term_table::Key> keys;
  thread_local std::vector<std::uint64_t> counts;
  thread_local std::vector<std::uint32_t> numbers;
  // Sized once and written in place: an append per pair was a call each.
  keys.resize(pairs.size());
  counts.resize(pairs.size());
  std::uint64_t largest = 0;  // of the counts
  std::size_t at = 0;
  for (const auto& p : pairs) {
    const std::pair<term_table::Key, std::uint64_t> pair = get(p);
    keys[at] = pair.first;
    counts[at] = pair.second;
    ++at;
    largest = std::max(largest, pair.second);
  }
  numbers.resize(keys.size());
  std::uint32_t locals = 0;
  std::size_t local_bytes = 0;
  if (source == TermSource::kRecord) {
    term_table::intern_all(keys, numbers);
  } else {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      numbers[i] = term_table::find(keys[i].term, keys[i].hash);
      if (numbers[i] != term_table::kNoTerm) continue;
      numbers[i] = term_table::kFirstLocal + locals++;
      local_bytes += keys[i].term.size();
    }
  }
  if (pairs.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many terms to count in one record");
  }
  out.size_ = static_cast<std::uint32_t>(pairs.size());
  out.wide_ = largest > 0xFFFFFFFFu;
  out.local_ = locals > 0;
  out.compact_ = !out.local_ && largest <= (0xFFFFFFFFu >> kCompactNumberBits) &&
                 std::all_of(numbers.begin(), numbers.end(),
                             [](std::uint32_t n) { return n <= kCompactNumbers; });
  const std::size_t entries = out.words();
  const std::size_t byte_words = (local_bytes + 7) / 8;
  const std::size_t words = out.local_ ? entries + 1 + locals + byte_words : entries;
  out.block_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
  if (out.compact_) {
    // The last word's unused half is zero, so that equal counts are equal
    // blocks.
    out.block_[words - 1] = 0;
    char* const bytes = reinterpret_cast<char*>(out.block_.get());
    for (std::size_t i = 0; i < out.size_; ++i) {
      const auto entry =
          numbers[i] | static_cast<std::uint32_t>(counts[i] << kCompactNumberBits);
      std::memcpy(bytes + 4 * i, &entry, sizeof entry);
    }
    return out;
  }
  for (std::size_t i = 0; i < out.size_; ++i) {
    if (out.wide_) {
      out.block_[2 * i] = numbers[i];
      out.block_[2 * i + 1] = counts[i];
    } else {
      out.block_[i] = numbers[i] | (counts[i] << 32);
    }
  }
  if (!out.local_) return out;
  std::uint64_t* const ends = out.block_.get() + entries + 1;
  ends[-1] = locals;
  if (byte_words > 0) ends[locals + byte_words - 1] = 0;  // the bytes' padding
  char* const bytes = reinterpret_cast<char*>(ends + locals);
  std::size_t end = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (numbers[i] < term_table::kFirstLocal) continue;
    if (!keys[i].term.empty()) std::memcpy(bytes + end, keys[i].term.data(), keys[i].term.size());
    end += keys[i].term.size();
    ends[numbers[i] - term_table::kFirstLocal] = end;
  }
  return out;
}

std::string_view TermCounts::local_term(std::uint32_t number) const {
  const std::uint64_t* const ends = block_.get() + words() + 1;
  const std::size_t k = number - term_table::kFirstLocal;
  const std::uint64_t start = k == 0 ? 0 : ends[k - 1];
  const char* const bytes = reinterpret_cast<const char*>(ends + ends[-1]);
  return std::string_view(bytes + start, ends[k] - start);
}

std::size_t TermCounts::block_words() const {
  if (!local_) return words();
  const std::uint64_t* const ends = block_.get() + words() + 1;
  const std::uint64_t locals = ends[-1];
  return words() + 1 + locals + (ends[locals - 1] + 7) / 8;
}

TermCounts::TermCounts(std::initializer_list<value_type> pairs) {
  std::vector<value_type> list(pairs);
  std::stable_sort(list.begin(), list.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const value_type& a, const value_type& b) { return a.first == b.first; }),
             list.end());
  *this = build(list, [](const value_type& p) {
    return std::pair(term_table::Key{p.first, detail::hash_bytes(p.first)}, p.second);
  });
}

TermCounts TermCounts::from_sorted(const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
  return build(pairs, [](const std::pair<std::string, std::uint64_t>& p) {
    return std::pair(term_table::Key{p.first, detail::hash_bytes(p.first)}, p.second);
  });
}

TermCounts::TermCounts(const TermCounts& other)
    : size_(other.size_), compact_(other.compact_), wide_(other.wide_), local_(other.local_) {
  const std::size_t words = other.block_words();
  if (words == 0) return;
  block_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
  std::memcpy(block_.get(), other.block_.get(), words * sizeof(std::uint64_t));
}

TermCounts& TermCounts::operator=(const TermCounts& other) {
  if (this != &other) *this = TermCounts(other);
  return *this;
}

bool TermCounts::operator==(const TermCounts& other) const {
  if (size_ != other.size_) return false;
  // A term the table holds has one number there, so then equal contents are
  // equal entries; a term kept here may since have been given one.
  if (!local_ && !other.local_) {
    return compact_ == other.compact_ && wide_ == other.wide_ &&
           (size_ == 0 ||
            std::memcmp(block_.get(), other.block_.get(), words() * sizeof(std::uint64_t)) == 0);
  }
  for (std::size_t i = 0; i < size_; ++i) {
    if (count_at(i) != other.count_at(i) || term_at(i) != other.term_at(i)) return false;
  }
  return true;
}

TermCounts::const_iterator TermCounts::find(std::string_view term) const {
  std::size_t low = 0;
  std::size_t high = size_;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (term_at(mid) < term) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < size_ && term_at(low) == term ? const_iterator(this, low) : end();
}

std::vector<std::string_view> identifier_matches(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_identifier(text, [&](std::string_view m) { out.push_back(m); });
  return out;
}

const std::vector<std::string_view>& stop_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w;
    std::string_view rest = kStopWordsText;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      if (!word.empty()) w.push_back(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  }();
  return words;
}

bool is_stop_word(std::string_view term) {
  // Every stop word is 2 to 8 bytes long.
  if (term.size() < 2 || term.size() > 8) return false;
  return stop_word_table().contains(term);
}

const std::vector<std::string_view>& NameTermCutter::cut(std::string_view name) {
  terms_.clear();
  const std::size_t n = name.size();
  ascii_lowered_.resize(n);
  unsigned high = 0;
  for (std::size_t i = 0; i < n; ++i) {
    high |= static_cast<unsigned char>(name[i]);
    ascii_lowered_[i] = ascii::to_lower(name[i]);
  }
  const bool ascii = high < 0x80;
  const std::string_view words = ascii_lowered_;
  // to_lower gives the ASCII lowering for ASCII text.
  if (ascii) {
    terms_.push_back(words);
  } else {
    full_lowered_ = to_lower(name);
    terms_.push_back(full_lowered_);
  }
  std::size_t pos = 0;
  const auto add = [&](std::size_t start, std::size_t size) {
    if (size < 3) return;
    const std::string_view word = words.substr(pos + start, size);
    for (std::string_view listed : terms_) {
      if (same_key(listed, word)) return;
    }
    terms_.push_back(word);
  };
  while (pos <= n) {
    std::size_t underscore = pos;
    while (underscore < n && name[underscore] != '_') ++underscore;
    const std::string_view part = name.substr(pos, underscore - pos);
    if (ascii) {
      for_each_ascii_identifier_word(part, add);
    } else {
      for_each_identifier_word(part, add);
    }
    pos = underscore + 1;
  }
  return terms_;
}

std::vector<std::string> name_terms(std::string_view name) {
  NameTermCutter cutter;
  const std::vector<std::string_view>& cut = cutter.cut(name);
  return std::vector<std::string>(cut.begin(), cut.end());
}

namespace {

// A term to sort: its order prefix and its entry.
struct TallyItem {
  std::uint64_t prefix;
  const CountTable::Entry* entry;
};

// Sorts by prefix, then by the whole key. Hundreds of terms per text are
// sorted by their prefixes faster with a byte-wise radix sort, which does
// not branch on comparisons; passes where every prefix has the same byte
// are skipped. Keys are distinct, so only equal prefixes need the keys.
void sort_items(std::vector<TallyItem>& items, std::vector<TallyItem>& scratch) {
  using Item = TallyItem;
  const auto by_key = [](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.entry->key < b.entry->key;
  };
  const std::size_t n = items.size();
  if (n < 64) {
    std::sort(items.begin(), items.end(), by_key);
    return;
  }
  scratch.resize(n);
  Item* from = items.data();
  Item* to = scratch.data();
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 256> at{};
    for (std::size_t i = 0; i < n; ++i) ++at[(from[i].prefix >> shift) & 0xFF];
    if (at[(from[0].prefix >> shift) & 0xFF] == n) continue;
    std::size_t sum = 0;
    for (std::size_t& slot : at) {
      const std::size_t count = slot;
      slot = sum;
      sum += count;
    }
    for (std::size_t i = 0; i < n; ++i) to[at[(from[i].prefix >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && items[j].prefix == items[i].prefix) ++j;
    if (j - i > 1) {
      std::sort(items.begin() + static_cast<std::ptrdiff_t>(i),
                items.begin() + static_cast<std::ptrdiff_t>(j), by_key);
    }
    i = j;
  }
}

}  // namespace

struct TermTally::Table {
  CountTable counts;
  std::vector<TallyItem> sorted;
  std::vector<TallyItem> scratch;
};

TermTally::TermTally() : table_(std::make_unique<Table>()) {}
TermTally::~TermTally() = default;

void TermTally::add(std::string_view term, std::uint64_t count) {
  table_->counts.add(term, count, true);
}

void TermTally::add_name_terms(std::string_view name, std::uint64_t weight, std::size_t min_len) {
  for (std::string_view term : cutter_.cut(name)) {
    if (term.size() < min_len || is_stop_word(term)) continue;
    add(term, weight);
  }
}

TermCounts TermTally::take(TermSource source) {
  using Item = TallyItem;
  std::vector<Item>& sorted = table_->sorted;
  sorted.clear();
  for (const CountTable::Entry& e : table_->counts.entries()) {
    sorted.push_back({order_prefix(e.key), &e});
  }
  sort_items(sorted, table_->scratch);
  TermCounts out = TermCounts::build(
      sorted,
      [](const Item& item) {
        return std::pair(term_table::Key{item.entry->key, item.entry->hash}, item.entry->count);
      },
      source);
  table_->counts.clear();
  return out;
}

namespace {

// The identifiers counted so far, each cut into terms once. The sums are
// the same in any order. The tables are kept per thread, grown to the
// largest text seen.
struct IdentifierTables {
  CountTable occurrences;
  TermTally tally;
  NameTermCutter cutter;

  static IdentifierTables& of_thread() {
    thread_local IdentifierTables tables;
    return tables;
  }

  // Adds `count` to each term of an identifier.
  void add(std::string_view identifier, std::uint64_t count) {
    // An identifier is ASCII: its first term is its lowered form.
    const std::vector<std::string_view>& terms = cutter.cut(identifier);
    if (is_stop_word(terms.front())) return;
    for (std::string_view term : terms) {
      if (is_stop_word(term)) continue;
      tally.add(term, count);
    }
  }

  TermCounts take(TermSource source) {
    for (const CountTable::Entry& e : occurrences.entries()) add(e.key, e.count);
    occurrences.clear();
    return tally.take(source);
  }

  TermCounts count(std::string_view text, TermSource source) {
    // Identifiers repeat a lot within one text: count them first and cut
    // each distinct one into terms once.
    occurrences.clear();
    for_each_identifier(text, [&](std::string_view m) {
      if (m.size() >= 3) occurrences.add(m, 1, false);
    });
    return take(source);
  }
};

}  // namespace

TermCounts identifier_terms(std::string_view text) {
  return IdentifierTables::of_thread().count(text, TermSource::kRecord);
}

TermCounts request_identifier_terms(std::string_view text) {
  return IdentifierTables::of_thread().count(text, TermSource::kRequest);
}

namespace {

// A word that is an identifier as a whole, and so whose identifier terms
// are among the terms the chunk index's tokeniser cut from it: ASCII, not
// starting with a digit, at least 3 bytes. The tokeniser's first term is
// then the lowered word, and its pieces are name_terms' words, at least 2
// bytes where name_terms keeps 3, and repeated where name_terms keeps one.
bool is_whole_identifier(const CutWords::Word& word) {
  return word.ascii && word.text.size() >= 3 && !ascii::is_digit(word.text.front());
}

// Per thread, grown to the most terms a text had.
struct WordTermSums {
  std::vector<std::uint64_t> sums;   // by term number; 0 between texts
  std::vector<std::uint32_t> marks;  // by term number: the last word's stamp
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> touched;  // numbers with a sum, first met first
  // By term number, whether the term is counted (at least 3 bytes, not a
  // stop word): 0 not yet known, then kCounted or kPassed. A term recurs in
  // many words, and is looked at once.
  std::vector<std::uint8_t> kinds;
  static constexpr std::uint8_t kCounted = 1;
  static constexpr std::uint8_t kPassed = 2;
  // The terms of words that are not whole identifiers, by their text.
  CountTable others;
  NameTermCutter cutter;
  std::vector<CountTable::Entry> entries;
  std::vector<TallyItem> items;
  std::vector<TallyItem> scratch;
  std::vector<CountTable::Entry> merged;

  static WordTermSums& of_thread() {
    thread_local WordTermSums sums;
    return sums;
  }

  // A stamp no mark holds yet.
  std::uint32_t next_stamp() {
    if (++stamp == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      stamp = 1;
    }
    return stamp;
  }

  // What an earlier call left when it failed part way.
  void reset(std::size_t terms) {
    for (const std::uint32_t n : touched) sums[n] = 0;
    touched.clear();
    others.clear();
    if (sums.size() < terms) {
      sums.resize(terms, 0);
      marks.resize(terms, 0);
    }
    kinds.assign(terms, 0);
  }

  bool counted(const CutWords& cut, std::uint32_t n) {
    std::uint8_t& kind = kinds[n];
    if (kind == 0) {
      const std::string_view term = cut.terms[n];
      kind = term.size() >= 3 && !is_stop_word(term) ? kCounted : kPassed;
    }
    return kind == kCounted;
  }
};

}  // namespace

TermCounts identifier_terms_of_words(const CutWords& cut) {
  WordTermSums& s = WordTermSums::of_thread();
  s.reset(cut.terms.size());
  bool any_others = false;
  for (const CutWords::Word& word : cut.words) {
    if (word.count == 0) continue;
    if (is_whole_identifier(word) && word.begin < word.end) {
      // Each distinct term of the word once, as name_terms lists it. The
      // first is the lowered word, at least 3 bytes: passed over only as a
      // stop word.
      if (!s.counted(cut, cut.numbers[word.begin])) continue;
      const std::uint32_t stamp = s.next_stamp();
      for (std::uint32_t i = word.begin; i < word.end; ++i) {
        const std::uint32_t n = cut.numbers[i];
        if (s.marks[n] == stamp) continue;
        s.marks[n] = stamp;
        if (!s.counted(cut, n)) continue;
        if (s.sums[n] == 0) s.touched.push_back(n);
        s.sums[n] += word.count;
      }
      continue;
    }
    // A word's ASCII runs are the text's identifier runs; an identifier
    // starts at a run's first byte that is not a digit.
    const std::string_view text = word.text;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      while (i < n && (static_cast<unsigned char>(text[i]) >= 0x80 || ascii::is_digit(text[i]))) {
        ++i;
      }
      const std::size_t start = i;
      while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
      if (i - start < 3) continue;
      const std::vector<std::string_view>& terms = s.cutter.cut(text.substr(start, i - start));
      if (is_stop_word(terms.front())) continue;
      for (const std::string_view term : terms) {
        if (is_stop_word(term)) continue;
        s.others.add(term, word.count, true);
        any_others = true;
      }
    }
  }
  s.entries.clear();
  for (const std::uint32_t n : s.touched) {
    s.entries.push_back({cut.terms[n], cut.hashes[n], s.sums[n]});
    s.sums[n] = 0;
  }
  s.touched.clear();
  for (const CountTable::Entry& e : s.others.entries()) s.entries.push_back(e);
  s.items.clear();
  for (const CountTable::Entry& e : s.entries) s.items.push_back({order_prefix(e.key), &e});
  sort_items(s.items, s.scratch);
  const auto pair_of = [](const TallyItem& item) {
    return std::pair(term_table::Key{item.entry->key, item.entry->hash}, item.entry->count);
  };
  if (!any_others) {
    TermCounts out = TermCounts::build(s.items, pair_of);
    s.others.clear();
    return out;
  }
  // A term both kinds of word hold is listed twice, side by side.
  s.merged.clear();
  for (const TallyItem& item : s.items) {
    if (!s.merged.empty() && s.merged.back().key == item.entry->key) {
      s.merged.back().count += item.entry->count;
    } else {
      s.merged.push_back(*item.entry);
    }
  }
  TermCounts out = TermCounts::build(s.merged, [](const CountTable::Entry& e) {
    return std::pair(term_table::Key{e.key, e.hash}, e.count);
  });
  s.others.clear();
  return out;
}

bool is_test_path(std::string_view path) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) break;
    const std::string lowered = to_lower(path.substr(pos, slash - pos));
    if (lowered == "test" || lowered == "tests" || lowered == "benches" || lowered == "fixtures") {
      return true;
    }
    pos = slash + 1;
  }
  const std::string last = to_lower(path.substr(pos));
  const std::size_t dot = last.rfind('.');
  const std::string_view stem =
      dot == std::string::npos ? std::string_view(last) : std::string_view(last).substr(0, dot);
  return stem == "tests" || stem.starts_with("test_") || stem.ends_with("_test");
}

std::vector<std::string> dedup_keep_first(std::vector<std::string> list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (std::string& s : list) {
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vireton::repo
