/*
 * Keeps a run's output within bounded memory while it streams in. An excerpt splits appended bytes
 * between a fixed head and a rolling tail, and joins the two only when its text is asked for. A
 * line stream rebuilds lines from pieces of any size, holding an unfinished one until its newline
 * arrives or the final flush hands it over.
 */
#include "vireton/tools/sandbox/streamed_output.h"

#include <algorithm>

#include <fmt/core.h>

#include "vireton/base/utf8.h"

namespace vireton::tools {
namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TextExcerpt::TextExcerpt(std::size_t head, std::size_t tail)
    : head_limit_(head), tail_limit_(tail) {}

void TextExcerpt::append(std::string_view bytes) {
  const std::uint64_t before = size_;
  size_ += bytes.size();
  // The head keeps a character's worth more, so that it can be cut where
  // a character ends.
  const std::size_t head_room = head_limit_ + 3;
  if (head_.size() < head_room) {
    head_.append(bytes.substr(0, std::min(bytes.size(), head_room - head_.size())));
  }
  if (size_ <= head_limit_) return;
  // Only bytes past head_limit_ belong to the tail: with a head of 3000, 2990 bytes so far and 50
  // new ones, 10 are dropped here and 40 go on.
  if (before < head_limit_) bytes.remove_prefix(static_cast<std::size_t>(head_limit_ - before));
  if (bytes.size() >= tail_limit_) {
    tail_.assign(bytes.substr(bytes.size() - tail_limit_));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() >= 2 * tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
}

std::string TextExcerpt::text() const {
  const std::string_view head_bytes = head_;
  // Nothing has been trimmed from tail_ yet, and joining before decoding keeps a character that
  // straddles the two parts whole.
  if (size_ <= head_limit_ + tail_limit_) {
    return utf8::decode_lossy(std::string(head_bytes.substr(0, head_limit_)) + tail_);
  }
  const std::string_view head = utf8::cut(head_bytes, head_limit_);
  // More than head plus tail has arrived, so tail_ holds at least tail_limit_ bytes and the
  // subtraction cannot wrap.
  std::string_view tail = std::string_view(tail_).substr(tail_.size() - tail_limit_);
  // The rest of a character that started before the tail is left out.
  for (int i = 0; i < 3 && !tail.empty() && continuation_byte(tail.front()); ++i) {
    tail.remove_prefix(1);
  }
  const std::uint64_t left_out = size_ - head.size() - tail.size();
  return utf8::decode_lossy(head) + fmt::format("\n[{} bytes left out]\n", left_out) +
         utf8::decode_lossy(tail);
}

LineStream::LineStream(std::size_t max_line) : max_line_(max_line) {}

void LineStream::take(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      // A line of exactly max_line_ bytes still passes, and partial_ never grows beyond that.
      if (partial_.size() + piece.size() > max_line_) {
        // Held whole it could take any amount of memory.
        partial_.append(piece.substr(0, max_line_ - partial_.size()));
        over_long(partial_);
        partial_.clear();
        partial_.shrink_to_fit();
        skipping_ = true;
      } else if (nl != std::string_view::npos && partial_.empty()) {
        hand_over(piece, true);
      } else {
        partial_.append(piece);
        if (nl != std::string_view::npos) {
          hand_over(partial_, true);
          partial_.clear();
        }
      }
    }
    if (nl == std::string_view::npos) return;
    // This newline also ends an over-long line, so the next one is read normally.
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void LineStream::over_long(std::string_view) { cut(); }

void LineStream::finish() {
  if (!skipping_ && !partial_.empty()) hand_over(partial_, false);
  partial_.clear();
  skipping_ = false;
}

void LineStream::hand_over(std::string_view raw, bool ended) {
  // "\r\n" ends a line; a "\r" at the end of the stream stays.
  if (ended && raw.ends_with('\r')) raw.remove_suffix(1);
  line(raw);
}

}  // namespace vireton::tools
