#include "vireton/engine/sse.h"

#include <algorithm>
#include <cstring>

#include "vireton/base/utf8.h"

namespace vireton::engine {

void SseBuffer::append(std::string_view text) { text_.append(text); }

std::optional<std::string_view> SseBuffer::sse_data_payload(std::string_view line) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
  return utf8::trim_white_space(line.substr(5));
}

// Finds the earliest separator of either kind. The framing defined by
// searching the whole buffer for "\r\n\r\n" before any "\n\n" hands on the
// same data lines in the same order (the two separators never overlap, and
// a block holding a "\n\n" inside yields its lines all the same), so one
// forward scan that never looks back past scan_ is enough.
bool SseBuffer::next_event(std::string_view& block) {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = std::max(scan_, start_);
  while (i < size) {
    const void* hit = std::memchr(data + i, '\n', size - i);
    if (hit == nullptr) break;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (lf + 1 >= size) {  // the next byte decides
      scan_ = lf;
      return false;
    }
    std::size_t sep = 0;
    std::size_t len = 0;
    if (data[lf + 1] == '\n') {
      sep = lf;
      len = 2;
    } else if (data[lf + 1] == '\r' && lf > start_ && data[lf - 1] == '\r') {
      if (lf + 2 >= size) {
        scan_ = lf;
        return false;
      }
      if (data[lf + 2] == '\n') {
        sep = lf - 1;
        len = 4;
      }
    }
    if (len == 0) {
      i = lf + 1;
      continue;
    }
    block = std::string_view(data + start_, sep - start_);
    start_ = sep + len;
    scan_ = start_;
    return true;
  }
  scan_ = size;
  return false;
}

void SseBuffer::compact() {
  if (start_ == 0) return;
  text_.erase(0, start_);
  scan_ -= std::min(scan_, start_);
  start_ = 0;
}

}  // namespace vireton::engine
