#pragma once
// The line splitters, each named for what counts as a line end and whether
// the end stays with the line. The views point into the text.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vireton {

// Lines end at "\n", which is dropped together with one "\r" before it; a
// final "\n" gives no empty last line, and the empty text has no lines.
// Any other "\r" stays in its line. For reading text line by line
// (numbering, outlines, excerpts, line-delimited records).
std::vector<std::string_view> split_lines_dropping_ends(std::string_view text);

// The same lines one at a time, for a reader that may stop early or needs
// to know where each line ended.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // The next line, or nothing after the last.
  std::optional<std::string_view> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      const std::string_view line = text_.substr(pos_);
      pos_ = text_.size();
      ended_ = false;
      return line;
    }
    std::size_t end = nl;
    if (end > pos_ && text_[end - 1] == '\r') --end;
    const std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = nl + 1;
    ended_ = true;
    return line;
  }

  // Where the text after the line handed out last begins.
  std::size_t offset() const { return pos_; }
  // Whether the line handed out last ended with "\n" (only the text's last
  // line may not).
  bool ended() const { return ended_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// Lines end after "\n", after "\r\n" or after a lone "\r", and keep their
// end, so joining them gives back the text byte for byte. A final line
// without an end is a line too; the empty text has no lines. For diffs and
// hunks, where every byte counts.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text);

}  // namespace vireton
