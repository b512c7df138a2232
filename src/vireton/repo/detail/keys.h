#pragma once
// Hashing and comparing the short keys the indexes' tables are full of
// (identifiers, terms) without a call: the tables look keys up once per
// word of every file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vireton::repo::detail {

inline std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint32_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Reads only inside the key (overlapping loads cover the tail).
[[gnu::always_inline]] inline std::uint64_t hash_bytes(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  const auto mix = [](std::uint64_t x) {
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 32);
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h ^ load64(p + i));
    h = mix(h ^ load64(p + n - 8));
  } else if (n >= 4) {
    h = mix(h ^ ((static_cast<std::uint64_t>(load32(p)) << 32) | load32(p + n - 4)));
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
    };
    h = mix(h ^ ((byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1)));
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

// Equal bytes.
[[gnu::always_inline]] inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load64(p + i) != load64(q + i)) return false;
    }
    return load64(p + n - 8) == load64(q + n - 8);
  }
  if (n >= 4) return load32(p) == load32(q) && load32(p + n - 4) == load32(q + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace vireton::repo::detail
