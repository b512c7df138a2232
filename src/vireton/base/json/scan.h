#pragma once
// The word-at-a-time scan of the JSON reader and writer over string bytes
// that need no work. Not for use outside vireton::json.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vireton::json::detail {

// The index of the first byte at or after s[i] that is a quote, a
// backslash, a control character or not ASCII (s.size() when there is
// none): the bytes before it stand in a JSON string as themselves. Eight
// bytes are looked at a time.
inline std::size_t skip_plain(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (n - i >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      // A borrow can only mark bytes above a byte that is truly marked, so
      // the lowest mark is always a real one.
      const std::uint64_t marks = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                   ((w - kOnes * 0x20) & ~w) | w) &
                                  kHighs;
      if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks) / 8);
      i += 8;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

}  // namespace vireton::json::detail
