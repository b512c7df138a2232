#pragma once
// Numbers 7 bits a byte, low bits first, every byte but the last with its
// high bit set: the indexes' postings and stored lengths are mostly small,
// and take one byte each this way.

#include <cstddef>
#include <cstdint>

namespace vireton::repo::detail {

// Writes `value` at `out`; the bytes written, at most 5 for 32 bits and 10
// for 64.
template <typename Byte, typename Value>
[[gnu::always_inline]] inline std::size_t put_varint(Byte* out, Value value) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<Byte>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<Byte>(value);
  return n;
}

// Reads one at `at`, which is moved past it.
template <typename Value, typename Byte>
[[gnu::always_inline]] inline Value read_varint(const Byte*& at) {
  Value value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<Value>(byte & 0x7f) << shift;
    if (byte < 0x80) return value;
  }
}

}  // namespace vireton::repo::detail
