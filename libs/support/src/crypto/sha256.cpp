/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call or as a stream. The stream keeps
 * its first error in failure_, skips further updates, and reports the error from finish().
 * finish() also restarts the stream, so the same object can hash the next message.
 */
#include "support/crypto/sha256.hpp"

#include <openssl/evp.h>

#include "support/crypto/openssl_error.hpp"

namespace support::crypto {

Expected<Sha256Digest, CryptoError> sha256(ByteView bytes) {
  Sha256Digest digest;
  unsigned int size = 0;
  // The reported size must match the digest array, or the result is refused even though OpenSSL
  // succeeded.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return unexpected(openssl_error("SHA-256 failed"));
  }
  return digest;
}

void Sha256Stream::ContextDeleter::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256Stream::Sha256Stream() {
  start();
}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::start() {
  failure_.clear();
  // A restart reuses the existing context; a new one is allocated on first use or if the earlier
  // allocation failed.
  if (!context_) context_.reset(EVP_MD_CTX_new());
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    failure_ = openssl_error("SHA-256 could not start").message;
  }
}

void Sha256Stream::update(ByteView bytes) {
  if (!failure_.empty()) return;
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    failure_ = openssl_error("SHA-256 failed").message;
  }
}

Expected<Sha256Digest, CryptoError> Sha256Stream::finish() {
  Sha256Digest digest;
  unsigned int size = 0;
  if (failure_.empty() &&
      (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size != digest.size())) {
    failure_ = openssl_error("SHA-256 failed").message;
  }
  // The error is taken out before start(), which clears failure_ and may store a new one that
  // belongs to the next message.
  std::string failure = std::move(failure_);
  start();
  if (!failure.empty()) return unexpected(CryptoError{std::move(failure)});
  return digest;
}

}  // namespace support::crypto
