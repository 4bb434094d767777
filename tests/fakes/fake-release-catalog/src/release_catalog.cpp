/*
 * Makes minisign-style keys and signatures with OpenSSL and serves scripted catalog answers below
 * one path prefix. All signing goes through one primitive: the content is hashed or taken whole,
 * signed, packed with the key id into a base64 record, and the result is signed again together
 * with the trusted comment. The catalog half turns its calls into routes on one HTTPS server. An
 * installer is served before its updater document is written, because the document carries the
 * address that serving it returns.
 */
#include "fake_release_catalog/release_catalog.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "support/encoding/base64.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace fake_release_catalog {
namespace {

EVP_PKEY* key_of(void* key) {
  return static_cast<EVP_PKEY*>(key);
}

std::string base64(std::string_view bytes) {
  return support::encoding::base64_encode(bytes);
}

// Walks the id from its last byte to its first, so it prints as a little-endian number: bytes 01
// 02 03 04 05 06 07 08 give "0807060504030201".
std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0x0F];
  }
  return out;
}

}  // namespace

// The context is needed only while the key is generated, so both paths free it; freeing a null one
// is harmless, which covers a failed allocation.
SigningKey::SigningKey() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1 ||
      RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1) {
    EVP_PKEY_CTX_free(context);
    throw std::runtime_error("could not make a signing key");
  }
  EVP_PKEY_CTX_free(context);
  key_ = key;
}

SigningKey::~SigningKey() {
  EVP_PKEY_free(key_of(key_));
}

std::string SigningKey::public_key_file() const {
  std::array<std::uint8_t, 32> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_of(key_), raw.data(), &length) != 1 || length != 32) {
    throw std::runtime_error("could not read the public key");
  }
  // The record is 2 + 8 + 32 = 42 bytes: the tag, the key id, the raw key. The tag stays "Ed"
  // whichever algorithm later signs.
  std::string record = "Ed";
  record.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  record.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  return "untrusted comment: minisign public key " + hex_id(key_id_) + "\n" + base64(record) + "\n";
}

// Encodes the whole two-line file, so the key inside it is base64 within base64.
std::string SigningKey::public_key_base64() const {
  return base64(public_key_file());
}

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // No digest is named because Ed25519 hashes the message itself, and it has to be signed in one
  // call rather than fed in pieces. A null context stops the chain before it is used.
  const bool signed_ok =
      context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_of(key_)) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!signed_ok || length != 64) throw std::runtime_error("could not sign");
  return signature;
}

std::string SigningKey::signature_file(std::string_view bytes, Algorithm algorithm,
                                       std::string_view trusted_comment) const {
  std::string message(bytes);
  // Prehashed signs the 64-byte BLAKE2b digest in place of the content; legacy signs the content
  // itself. The record's tag below must follow the same choice, since it tells a verifier which of
  // the two to check.
  if (algorithm == Algorithm::prehashed) {
    unsigned char digest[64];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) {
      throw std::runtime_error("could not hash");
    }
    message.assign(reinterpret_cast<const char*>(digest), length);
  }
  const std::string signature = sign(message);
  std::string record = algorithm == Algorithm::prehashed ? "ED" : "Ed";
  record.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  record += signature;
  // The second signature covers the 64 raw signature bytes followed by the comment's text, without
  // its "trusted comment: " label, so neither can be swapped without breaking it.
  const std::string global = sign(signature + std::string(trusted_comment));
  return "untrusted comment: signature from a test key\n" + base64(record) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string SigningKey::signature_base64(std::string_view bytes, Algorithm algorithm) const {
  return base64(signature_file(bytes, algorithm));
}

std::string SigningKey::release_signature_base64(std::string_view bytes, std::string_view version,
                                                 std::string_view filename) const {
  // Tabs separate the fields: version 1.2.0 of App.AppImage gives "timestamp:0",
  // "file:App.AppImage" and "version:1.2.0".
  const std::string comment =
      "timestamp:0\tfile:" + std::string(filename) + "\tversion:" + std::string(version);
  return base64(signature_file(bytes, Algorithm::prehashed, comment));
}

// The server takes its certificate from the authority, so authority_ has to stay declared before
// server_ in the class: members are built in that order.
ReleaseCatalog::ReleaseCatalog()
    : authority_(fake_catalog::make_test_authority({"127.0.0.1"})), server_(authority_.server) {}

std::string ReleaseCatalog::path(std::string_view below) const {
  return std::string(kReleasesPath) + std::string(below);
}

std::string ReleaseCatalog::base_url() const {
  return server_.url(kReleasesPath);
}

void ReleaseCatalog::latest(std::vector<fake_catalog::Reply> replies) {
  server_.route(path("/latest"), std::move(replies));
}

void ReleaseCatalog::updater(std::string_view target, std::string_view running,
                             std::vector<fake_catalog::Reply> replies) {
  server_.route(path("/updater/" + std::string(target) + "/" + std::string(running)),
                std::move(replies));
}

std::string ReleaseCatalog::serve_installer(std::string_view version, std::string_view target,
                                            std::string_view filename, std::string bytes) {
  // The same suffix builds both the route and the returned address, which keeps them in step:
  // version 1.2.0, target linux and file a.AppImage give "/1.2.0/linux/a.AppImage".
  const std::string below =
      "/" + std::string(version) + "/" + std::string(target) + "/" + std::string(filename);
  fake_catalog::Reply reply;
  reply.body = std::move(bytes);
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  server_.route(path(below), {std::move(reply)});
  return base_url() + below;
}

std::string updater_document(std::string_view version, std::optional<std::string_view> notes,
                             std::string_view target, std::string_view url,
                             std::string_view signature) {
  namespace json = support::json;
  json::Value document;
  document["version"] = version;
  // Without notes the key is left out altogether rather than written as null.
  if (notes) document["notes"] = *notes;
  json::Value platform;
  platform["url"] = url;
  platform["signature"] = signature;
  document["platforms"][target] = std::move(platform);
  return json::to_text(document);
}

}  // namespace fake_release_catalog
