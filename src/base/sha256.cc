/*
 * Wraps one OpenSSL EVP digest context set up for SHA-256. The constructor initialises it, update
 * feeds bytes in any number of calls, and finish writes the 32-byte result.
 */
#include "base/sha256.h"

#include <new>

#include <openssl/evp.h>

namespace qs {

void Sha256::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

void Sha256::update(const uint8_t* data, size_t n) {
  // EVP_DigestUpdate only fails on a misused context.
  if (n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data, n);
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  // The returned length is not checked because SHA-256 always yields 32 bytes, the size of Digest.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), d.data(), &len);
  return d;
}

}  // namespace qs
