#include "vireton/repo/rovav/vocabulary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "vireton/base/ascii.h"
#include "vireton/repo/detail/keys.h"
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
  std::uint64_t w = 0;
  const std::size_t n = std::min<std::size_t>(s.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (56 - 8 * i);
  }
  return w;
}

// Copies of keys that stay put: each block is filled only within the
// capacity it was given, so its bytes never move.
class KeyBlocks {
 public:
  std::string_view keep(std::string_view key) {
    if (key.empty()) return {};
    if (key.size() > kBlockBytes / 4) {
      big_.emplace_back(key);
      return big_.back();
    }
    if (used_ == 0 || blocks_[used_ - 1].size() + key.size() > kBlockBytes) {
      if (used_ == blocks_.size()) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlockBytes);
      }
      blocks_[used_++].clear();
    }
    std::string& block = blocks_[used_ - 1];
    const std::size_t at = block.size();
    block.append(key);
    return std::string_view(block).substr(at, key.size());
  }

  void clear() {
    used_ = 0;
    big_.clear();
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  std::deque<std::string> blocks_;
  std::size_t used_ = 0;
  std::deque<std::string> big_;
};

// Counts per key in one open-addressing table. Clearing is O(1): a slot
// belongs to the current round only when it carries the round's number.
// Each round starts small and grows with its keys, so a small text probes
// a table that stays in cache whatever size an earlier text needed. Keys
// are views; with `copy` a new key's bytes are first copied into blocks
// that never move.
class CountTable {
 public:
  struct Entry {
    std::string_view key;
    std::uint64_t hash;
    std::uint64_t count;
  };

  void clear() {
    entries_.clear();
    kept_.clear();
    capacity_ = kFirstCapacity;
    next_round();
  }

  void add(std::string_view key, std::uint64_t count, bool copy) {
    const std::uint64_t hash = hash_bytes(key);
    if (slots_.empty()) slots_.assign(capacity_, 0);
    std::size_t mask = capacity_ - 1;
    std::size_t i = hash & mask;
    for (;;) {
      const std::uint64_t slot = slots_[i];
      if ((slot >> 32) != round_) break;
      Entry& e = entries_[(slot & 0xFFFFFFFFu) - 1];
      if (e.hash == hash && same_key(e.key, key)) {
        e.count += count;
        return;
      }
      i = (i + 1) & mask;
    }
    if ((entries_.size() + 1) * 2 > capacity_) {
      grow();
      mask = capacity_ - 1;
      i = hash & mask;
      while ((slots_[i] >> 32) == round_) i = (i + 1) & mask;
    }
    entries_.push_back({copy ? kept_.keep(key) : key, hash, count});
    slots_[i] = (static_cast<std::uint64_t>(round_) << 32) | entries_.size();
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  static constexpr std::size_t kFirstCapacity = 256;

  void next_round() {
    if (++round_ == 0) {
      std::fill(slots_.begin(), slots_.end(), 0);
      round_ = 1;
    }
  }

  // Twice the slots, in a new round, with every entry placed again.
  void grow() {
    capacity_ *= 2;
    if (slots_.size() < capacity_) slots_.resize(capacity_, 0);
    next_round();
    const std::size_t mask = capacity_ - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t i = entries_[k].hash & mask;
      while ((slots_[i] >> 32) == round_) i = (i + 1) & mask;
      slots_[i] = (static_cast<std::uint64_t>(round_) << 32) | (k + 1);
    }
  }

  std::vector<Entry> entries_;
  // (round << 32) | (entry index + 1); only the first capacity_ are in use.
  std::vector<std::uint64_t> slots_;
  std::size_t capacity_ = kFirstCapacity;
  std::uint32_t round_ = 1;
  KeyBlocks kept_;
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

// The stop words in a small open-addressing table keyed by length and
// packed bytes.
class StopWordTable {
 public:
  StopWordTable() {
    for (std::string_view w : stop_words()) {
      std::size_t i = slot_of(pack_short(w), w.size());
      while (slots_[i].size != 0) i = (i + 1) % kSlots;
      slots_[i] = {pack_short(w), w.size()};
    }
  }

  bool contains(std::string_view term) const {
    const std::uint64_t packed = pack_short(term);
    for (std::size_t i = slot_of(packed, term.size());; i = (i + 1) % kSlots) {
      const Slot& slot = slots_[i];
      if (slot.size == 0) return false;
      if (slot.packed == packed && slot.size == term.size()) return true;
    }
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    std::uint64_t packed = 0;
    std::size_t size = 0;  // 0: free
  };

  static std::size_t slot_of(std::uint64_t packed, std::size_t size) {
    return static_cast<std::size_t>(((packed + size) * 0x9E3779B97F4A7C15ull) >> 56);
  }

  std::array<Slot, kSlots> slots_{};
};

const StopWordTable& stop_word_table() {
  static const StopWordTable table;
  return table;
}

}  // namespace

template <typename Pairs, typename Get>
TermCounts TermCounts::build(const Pairs& pairs, Get get) {
  TermCounts out;
  if (pairs.empty()) return out;
  std::uint64_t term_bytes = 0;
  std::uint64_t largest = 0;
  for (const auto& p : pairs) {
    const value_type pair = get(p);
    term_bytes += pair.first.size();
    largest = std::max(largest, pair.second);
  }
  out.size_ = pairs.size();
  out.wide_ = term_bytes > 0xFFFFFFFFu || largest > 0xFFFFFFFFu;
  const std::size_t entry_words = out.wide_ ? 2 * out.size_ : out.size_;
  const std::size_t words = entry_words + (term_bytes + 7) / 8;
  out.block_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
  // Zero the padding after the last term: blocks are compared whole.
  out.block_[words - 1] = 0;
  std::uint64_t* entry = out.block_.get();
  char* bytes = reinterpret_cast<char*>(entry + entry_words);
  std::uint64_t end = 0;
  for (const auto& p : pairs) {
    const value_type pair = get(p);
    if (!pair.first.empty()) std::memcpy(bytes + end, pair.first.data(), pair.first.size());
    end += pair.first.size();
    if (out.wide_) {
      *entry++ = end;
      *entry++ = pair.second;
    } else {
      *entry++ = end | (pair.second << 32);
    }
  }
  return out;
}

TermCounts::TermCounts(std::initializer_list<value_type> pairs) {
  std::vector<value_type> list(pairs);
  std::stable_sort(list.begin(), list.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const value_type& a, const value_type& b) { return a.first == b.first; }),
             list.end());
  *this = build(list, [](const value_type& p) { return p; });
}

TermCounts TermCounts::from_sorted(const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
  return build(pairs, [](const std::pair<std::string, std::uint64_t>& p) {
    return value_type(p.first, p.second);
  });
}

std::size_t TermCounts::words() const {
  if (size_ == 0) return 0;
  return (wide_ ? 2 * size_ : size_) + (end_of(size_ - 1) + 7) / 8;
}

TermCounts::TermCounts(const TermCounts& other) : size_(other.size_), wide_(other.wide_) {
  const std::size_t words = other.words();
  if (words == 0) return;
  block_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
  std::memcpy(block_.get(), other.block_.get(), words * sizeof(std::uint64_t));
}

TermCounts& TermCounts::operator=(const TermCounts& other) {
  if (this != &other) *this = TermCounts(other);
  return *this;
}

bool TermCounts::operator==(const TermCounts& other) const {
  return size_ == other.size_ && wide_ == other.wide_ &&
         (size_ == 0 ||
          std::memcmp(block_.get(), other.block_.get(), words() * sizeof(std::uint64_t)) == 0);
}

TermCounts::const_iterator TermCounts::find(std::string_view term) const {
  std::size_t low = 0;
  std::size_t high = size_;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (at(mid).first < term) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < size_ && at(low).first == term ? const_iterator(this, low) : end();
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

TermCounts TermTally::take() {
  using Item = TallyItem;
  std::vector<Item>& sorted = table_->sorted;
  sorted.clear();
  for (const CountTable::Entry& e : table_->counts.entries()) {
    sorted.push_back({order_prefix(e.key), &e});
  }
  sort_items(sorted, table_->scratch);
  TermCounts out = TermCounts::build(sorted, [](const Item& item) {
    return TermCounts::value_type(item.entry->key, item.entry->count);
  });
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

  TermCounts take() {
    for (const CountTable::Entry& e : occurrences.entries()) add(e.key, e.count);
    occurrences.clear();
    return tally.take();
  }
};

}  // namespace

TermCounts identifier_terms(std::string_view text) {
  // Identifiers repeat a lot within one text: count them first and cut each
  // distinct one into terms once.
  IdentifierTables& tables = IdentifierTables::of_thread();
  tables.occurrences.clear();
  for_each_identifier(text, [&](std::string_view m) {
    if (m.size() >= 3) tables.occurrences.add(m, 1, false);
  });
  return tables.take();
}

namespace {

// A word that is an identifier as a whole, and so whose identifier terms
// are among the terms the chunk index's tokeniser cut from it: ASCII, not
// starting with a digit, at least 3 bytes. The tokeniser's first term is
// then the lowered word, and its pieces are name_terms' words, at least 2
// bytes where name_terms keeps 3, and repeated where name_terms keeps one.
bool is_whole_identifier(std::string_view word) {
  if (word.size() < 3 || ascii::is_digit(word.front())) return false;
  unsigned high = 0;
  for (const char c : word) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

// Per thread, grown to the most terms a text had.
struct WordTermSums {
  std::vector<std::uint64_t> sums;   // by term number; 0 between texts
  std::vector<std::uint32_t> marks;  // by term number: the last word's stamp
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> touched;  // numbers with a sum, first met first
  // The terms of words that are not whole identifiers, by their text.
  CountTable others;
  NameTermCutter cutter;
  std::vector<CountTable::Entry> entries;
  std::vector<TallyItem> items;
  std::vector<TallyItem> scratch;
  std::vector<TermCounts::value_type> merged;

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
  }
};

}  // namespace

TermCounts identifier_terms_of_words(const CutWords& cut) {
  WordTermSums& s = WordTermSums::of_thread();
  s.reset(cut.terms.size());
  bool any_others = false;
  for (const CutWords::Word& word : cut.words) {
    if (word.count == 0) continue;
    if (is_whole_identifier(word.text) && word.begin < word.end) {
      // Each distinct term of the word once, as name_terms lists it.
      if (is_stop_word(cut.terms[cut.numbers[word.begin]])) continue;
      const std::uint32_t stamp = s.next_stamp();
      for (std::uint32_t i = word.begin; i < word.end; ++i) {
        const std::uint32_t n = cut.numbers[i];
        const std::string_view term = cut.terms[n];
        if (term.size() < 3 || s.marks[n] == stamp) continue;
        s.marks[n] = stamp;
        if (is_stop_word(term)) continue;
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
    s.entries.push_back({cut.terms[n], 0, s.sums[n]});
    s.sums[n] = 0;
  }
  s.touched.clear();
  for (const CountTable::Entry& e : s.others.entries()) s.entries.push_back(e);
  s.items.clear();
  for (const CountTable::Entry& e : s.entries) s.items.push_back({order_prefix(e.key), &e});
  sort_items(s.items, s.scratch);
  const auto pair_of = [](const TallyItem& item) {
    return TermCounts::value_type(item.entry->key, item.entry->count);
  };
  if (!any_others) {
    TermCounts out = TermCounts::build(s.items, pair_of);
    s.others.clear();
    return out;
  }
  // A term both kinds of word hold is listed twice, side by side.
  s.merged.clear();
  for (const TallyItem& item : s.items) {
    if (!s.merged.empty() && s.merged.back().first == item.entry->key) {
      s.merged.back().second += item.entry->count;
    } else {
      s.merged.push_back(pair_of(item));
    }
  }
  TermCounts out = TermCounts::build(s.merged, [](const TermCounts::value_type& p) { return p; });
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
