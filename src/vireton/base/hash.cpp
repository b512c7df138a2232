#include "vireton/base/hash.h"

#include <openssl/evp.h>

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

std::string digest_hex(const EVP_MD* md, std::string_view bytes, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1) {
    throw Error::format("computing the {} digest failed", name);
  }
  return to_hex(digest, len);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return digest_hex(EVP_sha256(), bytes, "SHA-256");
}

std::string hash_text(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

std::string sha1_hex(std::string_view bytes) {
  return digest_hex(EVP_sha1(), bytes, "SHA-1");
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
