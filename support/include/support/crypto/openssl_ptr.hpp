// Owning pointers to OpenSSL objects, each freed with its own OpenSSL free function.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace support::crypto {

// The free function is part of the type, so the deleter stores nothing and a pointer cannot be
// paired with the wrong one at run time.
template <auto Free>
struct OpensslDeleter {
  template <typename T>
  void operator()(T* p) const {
    // unique_ptr skips this call for null. Any result, such as the int from BIO_free, is dropped.
    Free(p);
  }
};

template <typename T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter<Free>>;

using Bio = OpensslPtr<BIO, BIO_free>;
using BigNumber = OpensslPtr<BIGNUM, BN_free>;
using Certificate = OpensslPtr<X509, X509_free>;
using Key = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using GeneralName = OpensslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNames = OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using SslContext = OpensslPtr<SSL_CTX, SSL_CTX_free>;

}  // namespace support::crypto
