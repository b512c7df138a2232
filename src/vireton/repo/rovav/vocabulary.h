#pragma once
// The term vocabulary every repository-graph operation shares: identifiers,
// stop words, how a name becomes terms, how a text becomes term counts, and
// which paths hold tests.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::repo {

// Term to count, ordered by the bytes of the term so that every walk over
// terms is deterministic.
using TermCounts = std::map<std::string, std::uint64_t>;

// What counts as an identifier. Matching is done by a scanner equivalent to
// an unanchored left-to-right search for this pattern.
inline constexpr std::string_view kIdentifierPattern = "[A-Za-z_][A-Za-z0-9_]*";

// The identifiers of a text, left to right, without overlap, each as long as
// the pattern allows: a match never starts with a digit ("9abc" yields
// "abc") and non-ASCII bytes separate matches.
std::vector<std::string_view> identifier_matches(std::string_view text);

// Calls f(match) for each identifier, as identifier_matches lists them.
template <typename F>
void for_each_identifier(std::string_view text, F&& f) {
  const auto starts = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  const auto continues = [&](unsigned char c) { return starts(c) || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!starts(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && continues(static_cast<unsigned char>(text[j]))) ++j;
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
