/*
 * Hashes bytes with OpenSSL's SHA-256 and SHA-1 and with a hand-written SipHash. The one-shot
 * functions share one path: a cached algorithm and a context kept per thread yield raw bytes,
 * which are then turned into hex where text is wanted. The streaming SHA-256 class owns a separate
 * context, so its unfinished input is not disturbed by one-shot calls on the same thread. The
 * SipHash class keeps its whole state in plain integers and needs no library.
 */
#include "vireton/base/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "vireton/base/error.h"

namespace vireton {
namespace {

// The algorithm looked up once: a one-shot digest by EVP_sha1() and the
// like looks its implementation up again, under a lock, and makes and frees
// a context every time, which costs as much as hashing a small file.
const EVP_MD* fetched(const char* algorithm, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  return md != nullptr ? md : fallback;
}

// Writes the digest to `out` (room for EVP_MAX_MD_SIZE) and returns its
// length.
unsigned int digest_into(const EVP_MD* md, std::string_view bytes, const char* name,
                         unsigned char* out) {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // One context per thread needs no lock, and the init below restarts it, so nothing carries over
  // from an earlier digest, even one that failed halfway.
  thread_local const std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    throw Error::format("computing the {} digest failed", name);
  }
  return len;
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned int len = digest_into(md, bytes, name, digest);
  return hex_digits(std::span<const unsigned char>(digest, len));
}

// The static is initialised once, even when threads race to the first call; both SHA-1 functions
// then share it.
const EVP_MD* sha1_md() {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
  return md;
}

}  // namespace

std::string hex_digits(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: the byte 0xAF gives 'a' (10), then 'f' (15).
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  static const EVP_MD* const md = fetched("SHA2-256", EVP_sha256());
  return digest_hex(md, bytes, "SHA-256");
}

std::string hash_text(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

std::string sha1_hex(std::string_view bytes) { return digest_hex(sha1_md(), bytes, "SHA-1"); }

std::array<unsigned char, 20> sha1_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  digest_into(sha1_md(), bytes, "SHA-1", digest);
  std::array<unsigned char, 20> out;
  // OpenSSL gets a buffer with room for its largest digest; SHA-1 fills just the first 20 bytes,
  // which are copied out.
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

struct Sha256::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};

  // Also reports a context that could not be allocated, since the constructor of the member leaves
  // it null without throwing.
  void init() {
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      throw Error("starting a SHA-256 digest failed");
    }
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { ctx_->init(); }
// Defaulted here, where Ctx is complete, because unique_ptr must see the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view bytes) {
  if (!ctx_) throw Error("SHA-256 hasher used after being moved from");
  if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) {
    throw Error("updating a SHA-256 digest failed");
  }
  return *this;
}

std::string Sha256::finish_hex() {
  if (!ctx_) throw Error("SHA-256 hasher used after being moved from");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), digest, &len) != 1) {
    throw Error("finishing a SHA-256 digest failed");
  }
  // A finalised context takes no more updates until it is initialised again.
  ctx_->init();
  return hex_digits(std::span<const unsigned char>(digest, len));
}

std::string Sha256::finish_text() { return "sha256:" + finish_hex(); }

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// The result does not depend on how the input is split. Writing 5 bytes and then 6 fills the tail
// to 8, compresses one word and leaves 3 bytes waiting, just as a single write of 11 does.
void SipHash13::write(std::string_view bytes) {
  length_ += bytes.size();
  if (tail_len_ == 0) {
    // Whole little-endian words straight from the input.
    while (bytes.size() >= 8) {
      std::uint64_t m = 0;
      for (int i = 7; i >= 0; --i) {
        m = (m << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
      }
      compress(m);
      bytes.remove_prefix(8);
    }
  }
  for (char c : bytes) {
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
    // bytes of the word.
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

std::uint64_t SipHash13::finish() {
  // At most 7 bytes wait in the tail, so the top byte is free for the length modulo 256: after 11
  // bytes it holds 0x0b above 3 tail bytes. The state is not reset afterwards, so each hash needs
  // a new object.
  const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
  compress(last);
  v2_ ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

void SipHash13::round() {
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13) ^ v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16) ^ v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21) ^ v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17) ^ v2_;
  v2_ = std::rotl(v2_, 32);
}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  round();
  v0_ ^= m;
}

}  // namespace vireton
