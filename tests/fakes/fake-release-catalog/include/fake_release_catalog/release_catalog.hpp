// A stand-in for the desktop's release catalog: the latest-release query, the self-updater's
// endpoint and the installer downloads, over HTTPS on 127.0.0.1 with a certificate issued by an
// authority made for the test. Installers are signed in minisign's format by keys the test
// makes; no key is kept anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fake_catalog/fake_catalog.hpp"

namespace fake_release_catalog {

inline constexpr std::string_view kReleasesPath = "/catalog/v2/apps/desktop/releases";

// An Ed25519 key pair with a minisign key id, made on the spot.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public-key file, and its base64 (as the desktop's setting holds it).
  std::string public_key_file() const;
  std::string public_key_base64() const;

  enum class Algorithm { prehashed, legacy };  // "ED" over BLAKE2b-512, "Ed" over the file
  // The signature file of `bytes`, and its base64 (as the updater document carries it).
  std::string signature_file(std::string_view bytes, Algorithm algorithm = Algorithm::prehashed,
                             std::string_view trusted_comment = "timestamp:0\tfile:test") const;
  std::string signature_base64(std::string_view bytes,
                               Algorithm algorithm = Algorithm::prehashed) const;
  // The signature of an installer as the release pipeline makes it: its trusted comment names
  // the release's version and installer file name.
  std::string release_signature_base64(std::string_view bytes, std::string_view version,
                                       std::string_view filename) const;

  // Ed25519 over `message` (64 bytes).
  std::string sign(std::string_view message) const;
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::array<std::uint8_t, 8> key_id_{};
};

class ReleaseCatalog {
 public:
  ReleaseCatalog();

  // What the desktop trusts for the catalog.
  const std::string& authority_pem() const { return authority_.authority_pem; }
  // https://127.0.0.1:<port>/catalog/v2/apps/desktop/releases
  std::string base_url() const;

  // Answers the latest-release query.
  void latest(std::vector<fake_catalog::Reply> replies);
  // Answers base/updater/<target>/<running> with `replies`.
  void updater(std::string_view target, std::string_view running,
               std::vector<fake_catalog::Reply> replies);
  // Serves `bytes` at base/<version>/<target>/<filename>; answers the download's address.
  std::string serve_installer(std::string_view version, std::string_view target,
                              std::string_view filename, std::string bytes);

  fake_catalog::FakeCatalog& server() { return server_; }
  std::string path(std::string_view below) const;

 private:
  fake_catalog::TestAuthority authority_;
  fake_catalog::FakeCatalog server_;
};

// The self-updater's document offering `url` with `signature` for `target`.
std::string updater_document(std::string_view version, std::optional<std::string_view> notes,
                             std::string_view target, std::string_view url,
                             std::string_view signature);

}  // namespace fake_release_catalog
