#include "identity/certificate.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "support/crypto/openssl_ptr.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"

namespace orbivel_agent::identity {
namespace {

// Clients pin the fingerprint and never read the name.
constexpr const char* kCommonName = "Orbivel Agent self-signed certificate";

using support::crypto::BigNumber;
using support::crypto::Bio;
using support::crypto::Certificate;
using support::crypto::Key;
using support::crypto::SslContext;
using Names = support::crypto::GeneralNames;
using Name = support::crypto::GeneralName;

// The reason of OpenSSL's most recent error, or `fallback`; clears the queue.
std::string openssl_reason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text = fallback;
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
  }
  ERR_clear_error();
  return text;
}

Bio memory_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

support::Expected<Name, Error> alternative_name(const std::string& host) {
  std::array<unsigned char, 16> address{};
  int length = 0;
  if (::inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
    length = 4;
  } else if (::inet_pton(AF_INET6, host.c_str(), address.data()) == 1) {
    length = 16;
  }
  Name name(GENERAL_NAME_new());
  if (!name) return support::unexpected(Error("out of memory"));
  if (length > 0) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (ip == nullptr || ASN1_OCTET_STRING_set(ip, address.data(), length) != 1) {
      ASN1_OCTET_STRING_free(ip);
      return support::unexpected(Error("out of memory"));
    }
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, ip);
    return name;
  }
  for (unsigned char c : host) {
    if (c >= 0x80) return support::unexpected(Error("host name is not ASCII: " + host));
  }
  if (host.empty()) return support::unexpected(Error("empty host name"));
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (dns == nullptr || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
    ASN1_IA5STRING_free(dns);
    return support::unexpected(Error("out of memory"));
  }
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns);
  return name;
}

// The serial: the first 20 bytes of the SHA-256 of the public point, made positive.
support::Expected<void, Error> set_serial(X509* certificate, EVP_PKEY* key) {
  std::array<unsigned char, 65> point{};
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &length) != 1 ||
      length != point.size()) {
    return support::unexpected(Error(openssl_reason("cannot encode the public key")));
  }
  auto digest = support::encoding::sha256(
      std::string_view(reinterpret_cast<const char*>(point.data()), point.size()));
  digest[0] &= 0x7F;
  BigNumber serial(BN_bin2bn(digest.data(), 20, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    return support::unexpected(Error(openssl_reason("cannot set the serial number")));
  }
  return {};
}

support::Expected<void, Error> set_names(X509* certificate,
                                         const std::vector<std::string>& host_names) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(certificate, subject) != 1) {
    return support::unexpected(Error(openssl_reason("cannot set the subject")));
  }
  if (host_names.empty()) return {};
  Names names(GENERAL_NAMES_new());
  for (const auto& host : host_names) {
    auto name = alternative_name(host);
    if (!name) return support::unexpected(name.error());
    if (sk_GENERAL_NAME_push(names.get(), name->get()) == 0) {
      return support::unexpected(Error("out of memory"));
    }
    name->release();
  }
  if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
      1) {
    return support::unexpected(Error(openssl_reason("cannot add the subject alternative names")));
  }
  return {};
}

support::Expected<CertificatePair, Error> generate(const std::vector<std::string>& host_names) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return support::unexpected(Error(openssl_reason("key generation failed")));
  Certificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return support::unexpected(Error(openssl_reason("cannot make a certificate")));
  }
  if (auto serial = set_serial(certificate.get(), key.get()); !serial) {
    return support::unexpected(serial.error());
  }
  // Fixed validity far on either side of any clock: the certificate is pinned, never renewed.
  // The X509 setter picks UTCTime for 1975 and GeneralizedTime for 4096, as RFC 5280 asks.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "40960101000000Z") != 1) {
    return support::unexpected(Error(openssl_reason("cannot set the validity")));
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) {
    return support::unexpected(Error(openssl_reason("cannot set the public key")));
  }
  if (auto names = set_names(certificate.get(), host_names); !names) {
    return support::unexpected(names.error());
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return support::unexpected(Error(openssl_reason("signing failed")));
  }

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return support::unexpected(Error(openssl_reason("cannot encode the certificate")));
  }
  return CertificatePair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// The first certificate of a PEM text; "no certificate" when it holds none.
support::Expected<Certificate, Error> first_certificate(const std::string& pem) {
  Bio bio = memory_bio(pem);
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (certificate) return certificate;
  unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return support::unexpected(Error("no certificate"));
  }
  return support::unexpected(Error(openssl_reason("cannot read the certificate")));
}

// OpenSSL's decoder reports a text without any key as "unsupported"; look for the block first.
bool holds_private_key_block(std::string_view pem) {
  for (std::string_view header : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----",
                                  "-----BEGIN RSA PRIVATE KEY-----"}) {
    if (pem.find(header) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

support::Expected<CertificatePair, Error> generate_self_signed(
    const std::vector<std::string>& host_names) {
  auto pair = generate(host_names);
  if (!pair) return support::unexpected(Error::wrap("Generate Agent certificate", pair.error()));
  return std::move(pair).value();
}

support::Expected<void, Error> check_server_pair(const std::string& cert_pem,
                                                 const std::string& key_pem) {
  auto certificate = first_certificate(cert_pem);
  if (!certificate) return support::unexpected(certificate.error());
  if (!holds_private_key_block(key_pem)) return support::unexpected(Error("no private key found"));
  Bio key_bio = memory_bio(key_pem);
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return support::unexpected(Error(openssl_reason("cannot read the private key")));
  SslContext context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_use_certificate(context.get(), certificate->get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    return support::unexpected(
        Error(openssl_reason("the private key does not match the certificate")));
  }
  return {};
}

support::Expected<std::string, Error> certificate_fingerprint(const std::string& cert_pem) {
  auto certificate = first_certificate(cert_pem);
  if (!certificate) return support::unexpected(certificate.error());
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate->get(), &der);
  if (length <= 0)
    return support::unexpected(Error(openssl_reason("cannot encode the certificate")));
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return support::encoding::sha256_hex(bytes);
}

}  // namespace orbivel_agent::identity
