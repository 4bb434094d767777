/*
 * Keeps the agent's certificate and private key in one JSON record, generating a self-signed pair
 * when nothing exists at the path. load_or_create chooses between load and create, and both yield
 * an Identity at kIdentityVersion. existing_fingerprint is a separate path that creates nothing:
 * it parses the same record without the private key and derives the fingerprint from the
 * certificate. File text is wiped once parsed, and key_pem is wiped on the failure paths that drop
 * an Identity.
 */
#include "identity/identity.hpp"

#include <cerrno>
#include <system_error>

#include "data_directory/private_record.hpp"
#include "identity/certificate.hpp"
#include "support/crypto/wipe.hpp"
#include "support/files/bounded_read.hpp"

namespace orbivel_agent::identity {
namespace {

// Both readers test for equality, so raising this refuses every record already saved; nothing here
// migrates an older one.
constexpr std::uint32_t kIdentityVersion = 3;

// The certificate half of the file: other keys, the private key among them, are skipped.
struct PublicIdentity {
  std::uint32_t version = 0;
  std::string cert_pem;
};

const support::json::RecordSpec<PublicIdentity>& json_record(const PublicIdentity*) {
  namespace json = support::json;
  static const json::RecordSpec<PublicIdentity> spec{
      "PublicIdentity",
      {json::required<&PublicIdentity::version>("version"),
       json::required<&PublicIdentity::cert_pem>("cert_pem")}};
  return spec;
}

support::Expected<Identity, Error> load(const std::filesystem::path& path) {
  auto text = data_directory::read_private_text(path, data_directory::kDefaultRecordBound);
  SUPPORT_RETURN_IF_ERROR(text);
  auto identity = support::json::read_text<Identity>(*text);
  // The raw text holds the private key as well, so it is wiped before the parse result is
  // examined; a failed parse is then covered too.
  support::crypto::wipe(*text);
  if (!identity) return support::unexpected(data_directory::unreadable_settings(identity.error()));
  if (identity->version != kIdentityVersion) {
    support::crypto::wipe(identity->key_pem);
    return support::unexpected(
        Error("Unsupported Agent identity; old development builds require a fresh data directory"));
  }
  // A record can parse and still pair a certificate with the wrong key. Testing it here reports
  // that at load time instead of at the first TLS handshake.
  if (auto usable = check_server_pair(identity->cert_pem, identity->key_pem); !usable) {
    support::crypto::wipe(identity->key_pem);
    return support::unexpected(
        Error::wrap("Saved Agent certificate and private key are invalid", usable.error()));
  }
  return std::move(identity).value();
}

support::Expected<Identity, Error> create(const std::filesystem::path& path,
                                          const std::vector<std::string>& host_names) {
  auto pair = generate_self_signed(host_names);
  if (!pair) return support::unexpected(pair.error());
  // Initialised by position: the version, certificate and key must follow the member order of
  // Identity.
  Identity identity{kIdentityVersion, std::move(pair->cert_pem), std::move(pair->key_pem)};
  // A file may have appeared since load_or_create looked. Replace::never turns that into an error
  // instead of overwriting another process's key.
  auto saved = data_directory::write_private_json(path, identity, data_directory::Replace::never);
  if (!saved) {
    support::crypto::wipe(identity.key_pem);
    return support::unexpected(saved.error());
  }
  return identity;
}

}  // namespace

support::Expected<Identity, Error> Identity::load_or_create(
    const std::filesystem::path& path, const std::vector<std::string>& host_names) {
  std::error_code ec;
  // An absent file gives false with ec clear. Other failures set ec and are returned, so a path
  // that cannot be examined is not taken for a missing identity.
  bool exists = std::filesystem::exists(path, ec);
  if (ec) return support::unexpected(system_error(ec));
  // host_names matter only on creation; a saved certificate keeps the names it was made with.
  return exists ? load(path) : create(path, host_names);
}

const support::json::RecordSpec<Identity>& json_record(const Identity*) {
  namespace json = support::json;
  static const json::RecordSpec<Identity> spec{"Identity",
                                               {json::required<&Identity::version>("version"),
                                                json::required<&Identity::cert_pem>("cert_pem"),
                                                json::required<&Identity::key_pem>("key_pem")},
                                               json::UnknownFields::refuse};
  return spec;
}

// Three results: an empty optional when the file is absent, the fingerprint when it is readable,
// and an error otherwise.
support::Expected<std::optional<std::string>, Error> existing_fingerprint(
    const std::filesystem::path& path) {
  using Kind = support::files::Error::Kind;
  auto text = support::files::read_bounded(path, data_directory::kDefaultRecordBound,
                                           support::files::ModeRepair::leave);
  if (!text) {
    const auto& error = text.error();
    if (error.kind == Kind::system && error.code == ENOENT) return std::optional<std::string>();
    if (error.kind == Kind::not_regular_file) {
      return support::unexpected(Error("Agent identity must be a regular file"));
    }
    if (error.kind == Kind::too_large) {
      return support::unexpected(Error("Agent identity record is too large"));
    }
    return support::unexpected(Error(error.message));
  }
  auto identity = support::json::read_text<PublicIdentity>(*text);
  // PublicIdentity leaves the key out, but the text it was parsed from still contains it.
  support::crypto::wipe(*text);
  if (!identity) {
    return support::unexpected(
        Error::wrap("Could not read saved Agent identity", Error(identity.error().message())));
  }
  if (identity->version != kIdentityVersion) {
    return support::unexpected(Error("Unsupported Agent identity"));
  }
  auto fingerprint = certificate_fingerprint(identity->cert_pem);
  if (!fingerprint) return support::unexpected(fingerprint.error());
  return std::optional<std::string>(*fingerprint);
}

}  // namespace orbivel_agent::identity
