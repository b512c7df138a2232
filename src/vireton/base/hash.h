#pragma once
// Digests as lower-case hexadecimal text, and the "sha256:<hex>" hash text
// that journals, manifests and records store.

#include <array>
#include <cstddef>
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

}  // namespace vireton
