#pragma once
// The terms of a text as the chunk index counts them and the search asks for
// them: every word lower-cased, plus the words inside identifiers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::repo {

// Words are maximal runs of characters that are Alphabetic, a number (Nd, Nl,
// No) or "_"; everything else separates them. For each word, in order: the
// word lower-cased by the full Unicode rules when it is at least 2 bytes
// long, then the pieces of its "_"-separated parts (split_identifier_words)
// that are at least 2 bytes long and differ from the lower-cased word.
// Repeats are kept. "parseJSONRequest_v2" gives parsejsonrequest_v2, parse,
// json, request, v2.
std::vector<std::string> tokenize_terms(std::string_view text);

// The same terms handed one by one to `sink`, without allocating a list.
// A term's view is valid only during the call.
class TermSink {
 public:
  virtual void term(std::string_view term) = 0;

 protected:
  ~TermSink() = default;
};
void for_each_term(std::string_view text, TermSink& sink);

// The words of a text, left to right, as for_each_term cuts them: each
// with whether it is ASCII. A word's view is valid only during the call.
class WordSink {
 public:
  virtual void word(std::string_view word, bool ascii) = 0;

 protected:
  ~WordSink() = default;
};
void for_each_word(std::string_view text, WordSink& sink);

// The terms for_each_term gives for one word that for_each_word found.
void for_each_word_term(std::string_view word, bool ascii, TermSink& sink);

// A text's words as for_each_word finds them, each once, with how often the
// text holds it, whether it is ASCII, and its terms as for_each_word_term
// gives them. The terms are numbered (one number per distinct term): a
// word's are numbers[begin, end), in the order given, terms[n] is the text
// of number n and hashes[n] its detail::hash_bytes, which whoever cut the
// words had already worked out. The views hold as long as whoever filled it
// says.
struct CutWords {
  struct Word {
    std::string_view text;
    std::uint64_t count = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool ascii = false;
  };
  std::vector<Word> words;
  std::span<const std::uint32_t> numbers;
  std::span<const std::string_view> terms;
  std::span<const std::uint64_t> hashes;
  // The bytes of the text's lines before each line, their ends left out,
  // as base's LineCursor splits them: line_bytes[k] for the first k lines.
  std::span<const std::uint64_t> line_bytes;
};

}  // namespace vireton::repo
