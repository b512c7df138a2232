#pragma once
// A run's output read as it arrives instead of held whole: a bounded
// excerpt of a text for people to read, and the lines of a stream handed
// one at a time to a reader of records, so that what a run prints costs
// memory only for what is kept of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vireton/base/process.h"

namespace vireton::tools {

// What an excerpt keeps of the start and of the end of a run's text: with
// the line that counts what was left out, less than a tier's detail holds.
inline constexpr std::size_t kExcerptHead = 3000;
inline constexpr std::size_t kExcerptTail = 7000;

// The start and the end of a text of any length.
class TextExcerpt {
 public:
  explicit TextExcerpt(std::size_t head = kExcerptHead, std::size_t tail = kExcerptTail);

  void append(std::string_view bytes);
  // All of the text when it fits in head + tail bytes; otherwise its first
  // bytes, a line "[{n} bytes left out]" and its last bytes, each part cut
  // on a character boundary. Decoded as UTF-8, each invalid sequence as
  // U+FFFD.
  std::string text() const;
  // Bytes appended in all.
  std::uint64_t size() const { return size_; }

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  // Everything after the head, of which the last tail_limit_ bytes count;
  // trimmed once it holds twice that.
  std::string tail_;
  std::uint64_t size_ = 0;
};

// A stream read into an excerpt.
class ExcerptReader : public process::OutputReader {
 public:
  void take(std::string_view bytes) override { excerpt_.append(bytes); }
  const TextExcerpt& excerpt() const { return excerpt_; }

 private:
  TextExcerpt excerpt_;
};

// A stream split into lines as it arrives, each handed to line() without
// its end, its bytes as they came: the lines split_lines_dropping_ends
// gives of the whole text. Of a line longer than `max_line` bytes only its
// first `max_line` go to over_long(), the rest is skipped.
class LineStream : public process::OutputReader {
 public:
  explicit LineStream(std::size_t max_line);

  void take(std::string_view bytes) final;
  // Hands over the last line when the stream did not end with one. Call
  // once, after the last take().
  void finish();
  // Something of the stream had to be dropped that the reader needed: an
  // over-long line (unless over_long() says otherwise), or what it could
  // not keep within its bound (cut()).
  bool cut_off() const { return cut_off_; }

 protected:
  virtual void line(std::string_view text) = 0;
  // The start of a line longer than `max_line`; by default the stream is
  // cut off, since what the line held is not known.
  virtual void over_long(std::string_view start);
  void cut() { cut_off_ = true; }

 private:
  void hand_over(std::string_view raw, bool ended);

  std::size_t max_line_;
  std::string partial_;
  bool skipping_ = false;
  bool cut_off_ = false;
};

}  // namespace vireton::tools
