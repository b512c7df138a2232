#include "vireton/base/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "vireton/base/error.h"

namespace vireton {
namespace {

std::string to_hex(const unsigned char* data, unsigned int len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

// The algorithm looked up once: a one-shot digest by EVP_sha1() and the
// like looks its implementation up again, under a lock, and makes and frees
// a context every time, which costs as much as hashing a small file.
const EVP_MD* fetched(const char* algorithm, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  return md != nullptr ? md : fallback;
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes, const char* name) {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    throw Error::format("computing the {} digest failed", name);
  }
  return to_hex(digest, len);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  static const EVP_MD* const md = fetched("SHA2-256", EVP_sha256());
  return digest_hex(md, bytes, "SHA-256");
}

std::string hash_text(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

std::string sha1_hex(std::string_view bytes) {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
  return digest_hex(md, bytes, "SHA-1");
}

struct Sha256::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};

  void init() {
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      throw Error("starting a SHA-256 digest failed");
    }
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { ctx_->init(); }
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
  ctx_->init();
  return to_hex(digest, len);
}

std::string Sha256::finish_text() { return "sha256:" + finish_hex(); }

}  // namespace vireton
