// Owning pointers to OpenSSL objects, each freed with its own OpenSSL free function.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace support::crypto {

template <auto Free>
struct OpensslDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter<Free>>;

// OPENSSL_free is a macro; memory OpenSSL hands out (PEM_read_bio's buffers) goes back here.
inline void openssl_free(void* p) {
  OPENSSL_free(p);
}
template <typename T>
using OpensslMemory = OpensslPtr<T, openssl_free>;

using Bio = OpensslPtr<BIO, BIO_free>;
using BigNumber = OpensslPtr<BIGNUM, BN_free>;
using Certificate = OpensslPtr<X509, X509_free>;
using Key = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using DigestContext = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using GeneralName = OpensslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNames = OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using SslContext = OpensslPtr<SSL_CTX, SSL_CTX_free>;

}  // namespace support::crypto
