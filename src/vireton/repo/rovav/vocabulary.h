#pragma once
// The term vocabulary every repository-graph operation shares: identifiers,
// stop words, how a name becomes terms, how a text becomes term counts, and
// which paths hold tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/repo/revivozar/tokenize.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vireton::repo {

// Every term any record has held, each kept once for the whole process
// under a number that never changes: records hold numbers, and the graph's
// statistics are indexed by them instead of hashed by text. A request only
// looks its terms up, so outside input never makes the table grow.
// Append-only, so a term's bytes and number stay valid however long a
// record copied out of its graph lives; scanning a tree again adds only
// terms it had not held. Interning takes one of many locks chosen by the
// term's hash, so the files of a parallel scan rarely wait on one another;
// reading a number's text takes none.
namespace term_table {

// No term has this number.
inline constexpr std::uint32_t kNoTerm = 0xFFFFFFFFu;
// The table numbers its terms below this; the numbers from here up are left
// to term counts for terms they keep themselves.
inline constexpr std::uint32_t kFirstLocal = 0x80000000u;

// The number of `term`, which is given one when new; `hash` is
// detail::hash_bytes(term).
std::uint32_t intern(std::string_view term, std::uint64_t hash);
std::uint32_t intern(std::string_view term);
// A term with its detail::hash_bytes.
struct Key {
  std::string_view term;
  std::uint64_t hash;
};
// numbers[i] = intern(keys[i]...) for each key, each looked for a few keys
// ahead so that waiting for the table's memory overlaps.
void intern_all(std::span<const Key> keys, std::span<std::uint32_t> numbers);
// The number of `term`, or kNoTerm when it was never interned.
std::uint32_t find(std::string_view term);
std::uint32_t find(std::string_view term, std::uint64_t hash);
// The bytes of a number intern gave; valid for the rest of the process.
std::string_view text(std::uint32_t number);
// One more than the largest number given so far.
std::uint32_t size();
// The same once the terms being added meanwhile are in: `find` finds
// every term numbered below it from then on.
std::uint32_t settled_size();
// Frees the tables fuller ones replaced that no thread is still reading
// without a lock (others wait for the next call, or the next growth);
// the bytes of those kept.
std::size_t free_replaced_tables();

}  // namespace term_table

// Whose terms counts are built from: a record's are added to the term
// table, as the graph's statistics index them; a request's are only looked
// up, and one the table lacks, which no record holds, stays in the counts.
enum class TermSource { kRecord, kRequest };

// Term to count, ordered by the bytes of the term so that every walk over
// terms is deterministic. A graph holds millions of these pairs, built once
// and then only walked or searched, so they live in one block of entries,
// each the term's number in the term table and its count: 32 bits (24-bit
// number, 8-bit count) when every pair fits, as in most files, else one
// 64-bit word (32-bit number and count) unless some count needs more, then
// two. The terms' bytes live once, in the term table, but for a request's
// terms the table lacks: those are numbered from term_table::kFirstLocal up
// and their bytes follow the entries (how many there are, where each one's
// bytes end, the bytes).
class TermCounts {
 public:
  using value_type = std::pair<std::string_view, std::uint64_t>;
  class const_iterator;
  using iterator = const_iterator;

  TermCounts() = default;
  // Pairs in any order; of a repeated term the first pair counts, as when
  // a map is built from the list.
  TermCounts(std::initializer_list<value_type> pairs);
  // Pairs already sorted by term, each term once.
  static TermCounts from_sorted(const std::vector<std::pair<std::string, std::uint64_t>>& pairs);

  TermCounts(const TermCounts& other);
  TermCounts& operator=(const TermCounts& other);
  TermCounts(TermCounts&& other) noexcept
      : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)),
        compact_(std::exchange(other.compact_, false)), wide_(std::exchange(other.wide_, false)),
        local_(std::exchange(other.local_, false)) {}
  TermCounts& operator=(TermCounts&& other) noexcept {
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
    compact_ = std::exchange(other.compact_, false);
    wide_ = std::exchange(other.wide_, false);
    local_ = std::exchange(other.local_, false);
    return *this;
  }
  ~TermCounts() = default;

  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The pair of `term`, or end().
  const_iterator find(std::string_view term) const;

  // The i-th pair's term as its number in the term table (from
  // term_table::kFirstLocal up: a term the table lacks), and its count.
  std::uint32_t number_at(std::size_t i) const {
    if (compact_) return compact_at(i) & kCompactNumbers;
    return static_cast<std::uint32_t>(wide_ ? block_[2 * i] : block_[i] & 0xFFFFFFFFu);
  }
  std::uint64_t count_at(std::size_t i) const {
    if (compact_) return compact_at(i) >> kCompactNumberBits;
    return wide_ ? block_[2 * i + 1] : block_[i] >> 32;
  }

  // Equal contents, whether a term is numbered by the table or kept here.
  bool operator==(const TermCounts& other) const;

 private:
  friend class TermTally;
  friend TermCounts identifier_terms_of_words(const CutWords& words);

  // Sorted pairs, each term once, as get(pair) gives them: (key, count).
  template <typename Pairs, typename Get>
  static TermCounts build(const Pairs& pairs, Get get, TermSource source = TermSource::kRecord);

  std::string_view term_at(std::size_t i) const {
    const std::uint32_t number = number_at(i);
    return number < term_table::kFirstLocal ? term_table::text(number) : local_term(number);
  }
  std::string_view local_term(std::uint32_t number) const;
  value_type at(std::size_t i) const { return {term_at(i), count_at(i)}; }
  // Words of the entries, and of the whole block.
  std::size_t words() const {
    const std::size_t n = size_;
    return compact_ ? (n + 1) / 2 : wide_ ? 2 * n : n;
  }
  std::size_t block_words() const;

  static constexpr unsigned kCompactNumberBits = 24;
  static constexpr std::uint32_t kCompactNumbers = (std::uint32_t{1} << kCompactNumberBits) - 1;
  std::uint32_t compact_at(std::size_t i) const {
    std::uint32_t entry;
    std::memcpy(&entry, reinterpret_cast<const char*>(block_.get()) + 4 * i, sizeof entry);
    return entry;
  }

  std::unique_ptr<std::uint64_t[]> block_;
  std::uint32_t size_ = 0;  // 32 bits: the three counts of a record take 16 bytes each
  bool compact_ = false;  // 32-bit entries; never with wide_ or local_
  bool wide_ = false;
  bool local_ = false;  // some term is kept in the block
};

// Yields each pair by value: the term is a view into the counts.
class TermCounts::const_iterator {
 public:
  using iterator_concept = std::forward_iterator_tag;
  using iterator_category = std::input_iterator_tag;
  using value_type = TermCounts::value_type;
  using difference_type = std::ptrdiff_t;
  using reference = value_type;
  struct pointer {
    value_type pair;
    const value_type* operator->() const { return &pair; }
  };

  const_iterator() = default;

  value_type operator*() const { return counts_->at(index_); }
  pointer operator->() const { return {counts_->at(index_)}; }
  const_iterator& operator++() {
    ++index_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++index_;
    return old;
  }
  bool operator==(const const_iterator& other) const { return index_ == other.index_; }

 private:
  friend class TermCounts;
  const_iterator(const TermCounts* counts, std::size_t index) : counts_(counts), index_(index) {}

  const TermCounts* counts_ = nullptr;
  std::size_t index_ = 0;
};

inline TermCounts::const_iterator TermCounts::begin() const { return {this, 0}; }
inline TermCounts::const_iterator TermCounts::end() const { return {this, size_}; }

// What counts as an identifier. Matching is done by a scanner equivalent to
// an unanchored left-to-right search for this pattern.
inline constexpr std::string_view kIdentifierPattern = "[A-Za-z_][A-Za-z0-9_]*";

// The identifiers of a text, left to right, without overlap, each as long as
// the pattern allows: a match never starts with a digit ("9abc" yields
// "abc") and non-ASCII bytes separate matches.
std::vector<std::string_view> identifier_matches(std::string_view text);

// Byte classes of the identifier pattern: 1 may start an identifier, 2 may
// continue one.
inline constexpr std::array<std::uint8_t, 256> kIdentifierBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = 3;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = 3;
  t['_'] = 3;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

namespace identifier_scan {

// Bit i of `cont` is set when byte i of the block may continue an
// identifier, of `start` when it may start one; `size` is at most 64.
inline void classify(const char* p, std::size_t size, std::uint64_t& cont,
                     std::uint64_t& start) {
  cont = 0;
  start = 0;
#if defined(__SSE2__)
  if (size == 64) {
    for (int k = 0; k < 4; ++k) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // Letters: (c | 0x20) - 'a' at most 25; digits: c - '0' at most 9.
      const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
      const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(25)), l);
      const __m128i s = _mm_or_si128(letter, _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
      const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
      const __m128i t = _mm_or_si128(s, _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d));
      start |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(s))) << (16 * k);
      cont |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(t))) << (16 * k);
    }
    return;
  }
#endif
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = kIdentifierBytes[static_cast<unsigned char>(p[i])];
    start |= static_cast<std::uint64_t>(c & 1) << i;
    cont |= static_cast<std::uint64_t>((c >> 1) & 1) << i;
  }
}

}  // namespace identifier_scan

// Calls f(match) for each identifier, as identifier_matches lists them.
//
// Works on blocks of 64 bytes as bit masks, so the scan does not branch on
// every byte: an identifier is a run of continuing bytes from its first
// starting byte on, and adding the starts to the run mask carries each
// start through the rest of its run. An identifier still open at a block's
// end carries into the next block.
template <typename F>
void for_each_identifier(std::string_view text, F&& f) {
  const std::size_t n = text.size();
  std::uint64_t carry = 0;  // 1: an identifier runs on into this block
  std::size_t open = 0;     // where that identifier starts
  for (std::size_t b = 0; b < n; b += 64) {
    const std::size_t size = n - b < 64 ? n - b : 64;
    std::uint64_t cont = 0;
    std::uint64_t start = 0;
    identifier_scan::classify(text.data() + b, size, cont, start);
    const std::uint64_t seeds = start | carry;
    const std::uint64_t in = (((cont + seeds) ^ cont) & cont) | seeds;
    const std::uint64_t cont_next =
        b + 64 < n ? (kIdentifierBytes[static_cast<unsigned char>(text[b + 64])] >> 1) & 1 : 0;
    std::uint64_t firsts = in & ~((in << 1) | carry);
    std::uint64_t lasts = in & ~((in >> 1) | (cont_next << 63));
    bool is_open = carry != 0;
    while (lasts != 0) {
      const std::size_t last = b + static_cast<std::size_t>(__builtin_ctzll(lasts));
      lasts &= lasts - 1;
      std::size_t first = open;
      if (is_open) {
        is_open = false;
      } else {
        first = b + static_cast<std::size_t>(__builtin_ctzll(firsts));
        firsts &= firsts - 1;
      }
      f(text.substr(first, last + 1 - first));
    }
    if (firsts != 0) open = b + static_cast<std::size_t>(__builtin_ctzll(firsts));
    carry = (in >> 63) & cont_next;
  }
}

// The words too common in code to tell files apart, as one literal.
inline constexpr std::string_view kStopWordsText =
    "self cls the and not for while let mut use mod impl struct enum trait match where crate "
    "super pub fn dyn ref move box type const static async await return break continue loop "
    "else true false none some ptr str usize isize u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 bool "
    "vec string option result err ok";

// The stop words as a sorted list (built once, shared).
const std::vector<std::string_view>& stop_words();
// Exact byte comparison; callers lower-case first.
bool is_stop_word(std::string_view term);

// The terms of a name: the whole name lower-cased (full Unicode rules),
// then the words of its "_"-separated parts as split_identifier_words cuts
// them, each at least 3 bytes and not yet listed.
std::vector<std::string> name_terms(std::string_view name);

// Cuts names into their name_terms with buffers kept between calls, so a
// name costs no allocation once the buffers have grown.
class NameTermCutter {
 public:
  // name_terms(name), as views that hold until the next call.
  const std::vector<std::string_view>& cut(std::string_view name);

 private:
  std::string ascii_lowered_;  // the name with ASCII letters lowered
  std::string full_lowered_;   // the name by the full rules, when not ASCII
  std::vector<std::string_view> terms_;
};

// Sums counts per term in a flat table, each term's bytes copied once,
// then hands them over as TermCounts. Reusable after take().
class TermTally {
 public:
  TermTally();
  ~TermTally();
  TermTally(const TermTally&) = delete;
  TermTally& operator=(const TermTally&) = delete;

  void add(std::string_view term, std::uint64_t count);
  // Adds `weight` to each of name_terms(name) at least `min_len` bytes long
  // that is not a stop word.
  void add_name_terms(std::string_view name, std::uint64_t weight, std::size_t min_len);
  // The sums so far; the tally is empty afterwards.
  TermCounts take(TermSource source = TermSource::kRecord);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
  NameTermCutter cutter_;
};

// Term counts of a text: every identifier of at least 3 bytes whose
// lower-cased form is not a stop word adds 1 to each of its name_terms that
// is not a stop word.
TermCounts identifier_terms(std::string_view text);
// The same for a request's text, which adds no term to the term table.
TermCounts request_identifier_terms(std::string_view text);
// The same from the text's words, as tokenising for the chunk index finds
// and cuts them (maximal runs of letters, numbers and "_"), each with how
// often the text holds it, in any order. Words under 3 bytes, which hold no
// identifier, may be left out.
TermCounts identifier_terms_of_words(const CutWords& words);

// True when a directory component (any case) is test, tests, benches or
// fixtures, or the file's stem is tests, starts with test_ or ends with
// _test. Only "/" separates components.
bool is_test_path(std::string_view path);

// The texts in order, each kept the first time it occurs.
std::vector<std::string> dedup_keep_first(std::vector<std::string> list);

}  // namespace vireton::repo
