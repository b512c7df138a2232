#pragma once
// Digests as lower-case hexadecimal text, and the "sha256:<hex>" hash text
// that journals, manifests and records store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vireton {

// 64 lower-case hex digits of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);
// "sha256:" followed by sha256_hex(bytes).
std::string hash_text(std::string_view bytes);
// 40 lower-case hex digits of the SHA-1 digest of `bytes`.
std::string sha1_hex(std::string_view bytes);
// The SHA-1 digest of `bytes` itself.
std::array<unsigned char, 20> sha1_digest(std::string_view bytes);
// `bytes` as lower-case hex digits, two a byte.
std::string hex_digits(std::span<const unsigned char> bytes);

// SHA-256 over input given in pieces (files, journals).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // The digest of everything given since construction or the last finish;
  // the hasher then starts over empty.
  std::string finish_hex();
  // "sha256:" + finish_hex().
  std::string finish_text();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SipHash with one compression and three finalisation rounds (64-bit),
// fed in pieces: a fast keyed hash, not a digest to vouch for bytes by.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1);

  void write(std::string_view bytes);
  std::uint64_t finish();

 private:
  void round();
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned tail_len_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace vireton
