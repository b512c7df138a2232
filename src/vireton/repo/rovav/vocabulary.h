#pragma once
// The term vocabulary every repository-graph operation shares: identifiers,
// stop words, how a name becomes terms, how a text becomes term counts, and
// which paths hold tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireton::repo {

// Term to count, ordered by the bytes of the term so that every walk over
// terms is deterministic. A sorted array rather than a map: a graph holds
// millions of these pairs, built once and then only walked or searched.
class TermCounts {
 public:
  using value_type = std::pair<std::string, std::uint64_t>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  TermCounts() = default;
  // Pairs in any order; of a repeated term the first pair counts, as when
  // a map is built from the list.
  TermCounts(std::initializer_list<value_type> pairs);
  // Pairs already sorted by term, each term once.
  static TermCounts from_sorted(std::vector<value_type> pairs);

  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  std::size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  // The pair of `term`, or end().
  const_iterator find(std::string_view term) const;

  bool operator==(const TermCounts&) const = default;

 private:
  std::vector<value_type> pairs_;
};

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

// Calls f(match) for each identifier, as identifier_matches lists them.
template <typename F>
void for_each_identifier(std::string_view text, F&& f) {
  const auto cls = [&](std::size_t at) {
    return kIdentifierBytes[static_cast<unsigned char>(text[at])];
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if ((cls(i) & 1) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && (cls(j) & 2) != 0) ++j;
    f(text.substr(i, j - i));
    i = j;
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
  TermCounts take();

 private:
  struct Table;
  std::unique_ptr<Table> table_;
  NameTermCutter cutter_;
};

// Term counts of a text: every identifier of at least 3 bytes whose
// lower-cased form is not a stop word adds 1 to each of its name_terms that
// is not a stop word.
TermCounts identifier_terms(std::string_view text);

// True when a directory component (any case) is test, tests, benches or
// fixtures, or the file's stem is tests, starts with test_ or ends with
// _test. Only "/" separates components.
bool is_test_path(std::string_view path);

// The texts in order, each kept the first time it occurs.
std::vector<std::string> dedup_keep_first(std::vector<std::string> list);

}  // namespace vireton::repo
