// The agent's self-signed TLS certificate: making one, checking a saved pair, and the
// fingerprint clients pin.
#pragma once

#include <string>
#include <vector>

#include "data_directory/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::identity {

struct CertificatePair {
  std::string cert_pem;
  std::string key_pem;  // unencrypted PKCS#8; a secret: never printed, logged or sent
};

// A new P-256 key and a self-signed X.509 v3 certificate for it whose only extension is a
// subject alternative name with one entry per host name, in order: an IP address entry when
// the name is an IPv4 or IPv6 address, else a DNS name, which must be ASCII.
support::Expected<CertificatePair, Error> generate_self_signed(
    const std::vector<std::string>& host_names);

// Whether the pair would make a TLS server configuration: a certificate, a usable private key,
// and the key belonging to the first certificate.
support::Expected<void, Error> check_server_pair(const std::string& cert_pem,
                                                 const std::string& key_pem);

// 64 lowercase hexadecimal digits: the SHA-256 of the first certificate's DER encoding.
// "no certificate" when the text holds none.
support::Expected<std::string, Error> certificate_fingerprint(const std::string& cert_pem);

}  // namespace orbivel_agent::identity
