#pragma once
// Lines read from a descriptor, for every front end that takes its input a
// line at a time: a cap on what one line may hold, the rest of an
// over-long line skipped without holding it, and each line checked as
// UTF-8 before it is handed over.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vireton {

class CancelToken;

struct LineCaps {
  // The longest line handed over, its line feed counted.
  std::size_t max_line = std::numeric_limits<std::size_t>::max();
  // How much of an over-long line is kept for the caller to look at.
  std::size_t keep_head = 0;
  // Bytes asked of each read.
  std::size_t chunk = 8192;
  // What a read failure says it was doing.
  std::string_view reading = "reading a line";
};

// Reads a descriptor it does not own. A line ends after "\n", which stays
// on it; the last line of the input may lack one. Nothing else ("\r"
// included) is taken out: the caller trims what it does not want.
class FdLines {
 public:
  enum class Status : std::uint8_t {
    line,      // `line` holds the line
    not_utf8,  // likewise, but it is not UTF-8: see valid_bytes()
    too_long,  // past max_line: skipped to its end; `line` holds at most keep_head bytes of it
    end,       // nothing more
  };

  FdLines(int fd, LineCaps caps);

  // The next line. A read failure ends the input: what was read before it
  // is handed over first, then the failure is thrown. With `stop`, the
  // input also ends once `stop` is cancelled: a wait for input ends at
  // once, and a line read only in part is dropped. Waiting that way, a
  // descriptor left non-blocking by whoever shares it is waited on rather
  // than failed.
  Status next(std::string& line, const CancelToken* stop = nullptr);
  // The same, for a reader to whom a broken input is just its end.
  Status next_or_end(std::string& line);

  // Of the last not_utf8 line: its bytes before the first that is not
  // UTF-8.
  std::size_t valid_bytes() const { return valid_bytes_; }
  const LineCaps& caps() const { return caps_; }

 private:
  bool fill(const CancelToken* stop);
  Status checked(const std::string& line);

  int fd_;
  LineCaps caps_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
  int failure_ = 0;  // errno of a read that failed
  std::size_t valid_bytes_ = 0;
};

}  // namespace vireton
