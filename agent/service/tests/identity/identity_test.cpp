#include "identity/identity.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "identity/certificate.hpp"
#include "support/crypto/openssl_ptr.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::identity {
namespace {

using orbivel_agent::testing::mode_of;
using orbivel_agent::testing::read_file;
using orbivel_agent::testing::TempDir;
using orbivel_agent::testing::write_file;

const std::vector<std::string> kHosts = {"localhost", "127.0.0.1", "::1", "192.168.1.20"};

using support::crypto::Certificate;

Certificate parse(const std::string& pem) {
  support::crypto::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string der_fingerprint(X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  auto digest = support::crypto::sha256(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return support::encoding::hex_encode(
      std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

std::vector<std::string> alternative_names(X509* certificate) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                             ASN1_STRING_get0_data(name->d.dNSName)),
                                         ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      int family = ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6;
      ::inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(Identity, CreatedOnceAndStableAcrossLoads) {
  TempDir dir;
  auto path = dir / "agent.identity.json";
  auto created = Identity::load_or_create(path, kHosts);
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ(mode_of(path), 0600);
  std::string saved = read_file(path);
  EXPECT_EQ(saved.rfind(R"({"version":3,"cert_pem":"-----BEGIN CERTIFICATE-----\n)", 0), 0u);
  EXPECT_NE(saved.find(R"(","key_pem":"-----BEGIN PRIVATE KEY-----\n)"), std::string::npos);
  EXPECT_EQ(saved.back(), '}');

  auto again = Identity::load_or_create(path, {"other.example"});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->cert_pem, created->cert_pem);
  EXPECT_EQ(again->key_pem, created->key_pem);
  EXPECT_EQ(read_file(path), saved);
}

TEST(Identity, CertificateHasTheAgreedShape) {
  auto pair = generate_self_signed(kHosts);
  ASSERT_TRUE(pair);
  Certificate certificate = parse(pair->cert_pem);
  ASSERT_TRUE(certificate);

  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(certificate.get())), 1);
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  EXPECT_EQ(X509_verify(certificate.get(), key), 1);
  char curve[64] = {};
  ASSERT_EQ(
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr),
      1);
  EXPECT_STREQ(curve, "prime256v1");

  // Serial: the first 20 bytes of SHA-256 over the uncompressed point, top bit cleared.
  unsigned char point[65];
  std::size_t length = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                            sizeof point, &length),
            1);
  auto digest = support::crypto::sha256(std::string_view(reinterpret_cast<char*>(point), length));
  (*digest)[0] &= 0x7F;
  BIGNUM* expected = BN_bin2bn(digest->data(), 20, nullptr);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr);
  EXPECT_EQ(BN_cmp(expected, serial), 0);
  BN_free(expected);
  BN_free(serial);

  const ASN1_TIME* not_before = X509_get0_notBefore(certificate.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate.get());
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_before))),
            "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_after))),
            "40960101000000Z");

  ASSERT_EQ(X509_get_ext_count(certificate.get()), 1);
  X509_EXTENSION* extension = X509_get_ext(certificate.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
  EXPECT_EQ(
      alternative_names(certificate.get()),
      (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1", "IP:192.168.1.20"}));
  EXPECT_NE(pair->key_pem.find("-----BEGIN PRIVATE KEY-----\n"), std::string::npos);
}

TEST(Identity, FingerprintIsTheDigestOfTheDer) {
  TempDir dir;
  auto path = dir / "agent.identity.json";
  auto none = existing_fingerprint(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto created = Identity::load_or_create(path, kHosts);
  ASSERT_TRUE(created);
  Certificate certificate = parse(created->cert_pem);
  std::string expected = der_fingerprint(certificate.get());
  EXPECT_EQ(expected.size(), 64u);

  auto computed = certificate_fingerprint(created->cert_pem);
  ASSERT_TRUE(computed);
  EXPECT_EQ(*computed, expected);
  auto saved = existing_fingerprint(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value_or(""), expected);

  auto empty = certificate_fingerprint("not a certificate");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no certificate");
}

// A saved identity file with a given body, from a freshly made pair.
std::string identity_json(unsigned version, const std::string& cert, const std::string& key,
                          const std::string& extra = "") {
  Identity identity{version, cert, key};
  std::string json;
  support::json::TextWriter writer(json);
  support::json::write(identity, writer);
  if (!extra.empty()) json.insert(json.size() - 1, extra);
  return json;
}

TEST(Identity, RefusedFilesKeepTheirContent) {
  auto first = generate_self_signed(kHosts);
  auto second = generate_self_signed(kHosts);
  ASSERT_TRUE(first && second);
  std::string good_fingerprint = *certificate_fingerprint(first->cert_pem);
  struct Case {
    std::string name;
    std::string contents;
    std::string load_message;
    std::string fingerprint_message;  // empty: the fingerprint is still read
  };
  const Case cases[] = {
      {"old version", identity_json(2, first->cert_pem, first->key_pem),
       "Unsupported Agent identity; old development builds require a fresh data directory",
       "Unsupported Agent identity"},
      {"foreign key", identity_json(3, first->cert_pem, second->key_pem),
       "Saved Agent certificate and private key are invalid", ""},
      {"extra key", identity_json(3, first->cert_pem, first->key_pem, ",\"note\":1"),
       "Could not read saved Agent settings", ""},
      {"no key", R"({"version":3,"cert_pem":"x"})", "Could not read saved Agent settings",
       "no certificate"},
      {"not json", "{", "Could not read saved Agent settings",
       "Could not read saved Agent identity"},
      {"too large", std::string(16385, ' '), "Agent settings record is too large",
       "Agent identity record is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "agent.identity.json";
    write_file(path, c.contents, 0644);

    auto fingerprint = existing_fingerprint(path);
    EXPECT_EQ(mode_of(path), 0644);
    if (c.fingerprint_message.empty()) {
      ASSERT_TRUE(fingerprint) << fingerprint.error().chain();
      EXPECT_EQ(fingerprint->value_or(""), good_fingerprint);
    } else {
      ASSERT_FALSE(fingerprint);
      EXPECT_EQ(fingerprint.error().message, c.fingerprint_message);
    }

    auto loaded = Identity::load_or_create(path, kHosts);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.load_message);
    EXPECT_EQ(read_file(path), c.contents);
    EXPECT_EQ(mode_of(path), 0600);
  }
}

TEST(Identity, ServerPairCheckNamesWhatIsWrong) {
  auto first = generate_self_signed(kHosts);
  auto second = generate_self_signed(kHosts);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(check_server_pair(first->cert_pem, first->key_pem));
  auto no_key = check_server_pair(first->cert_pem, "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "no private key found");
  auto no_certificate = check_server_pair("", first->key_pem);
  ASSERT_FALSE(no_certificate);
  EXPECT_EQ(no_certificate.error().message, "no certificate");
  EXPECT_FALSE(check_server_pair(first->cert_pem, second->key_pem));
  // A chain: the key must belong to the first certificate.
  EXPECT_TRUE(check_server_pair(first->cert_pem + second->cert_pem, first->key_pem));
  EXPECT_FALSE(check_server_pair(second->cert_pem + first->cert_pem, first->key_pem));
}

TEST(Identity, ALinkInPlaceOfTheFileIsRefused) {
  TempDir dir;
  auto real = dir / "real.json";
  ASSERT_TRUE(Identity::load_or_create(real, kHosts));
  std::filesystem::create_symlink(real, dir / "agent.identity.json");
  auto loaded = Identity::load_or_create(dir / "agent.identity.json", kHosts);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Agent settings must be a regular private file");
  auto fingerprint = existing_fingerprint(dir / "agent.identity.json");
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().message, "Agent identity must be a regular file");
}

TEST(Identity, ANonAsciiHostNameWritesNothing) {
  TempDir dir;
  auto path = dir / "agent.identity.json";
  auto created = Identity::load_or_create(path, {"localhost", "h\xC3\xA9te"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "Generate Agent certificate");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orbivel_agent::identity
