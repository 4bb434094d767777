// TLS configurations of the agent's port and of the clients that reach an agent, made from PEM
// texts, and the certificate fingerprint that clients pin.
//
// A configuration is an Asio ssl::context, shared by reference among every connection made with
// it. Nothing here logs; callers decide what a failure means.
//
//   auto server = net::tls::server_tls_config(identity.cert_pem, identity.key_pem);
//   ssl::stream<tcp::socket> stream(std::move(socket), **server);
//
//   auto client = net::tls::client_tls_config(record.cert_pem);  // trusts that certificate only
//   ssl::stream<tcp::socket> probe(std::move(socket), **client);
//   net::tls::set_server_name(probe.native_handle(), "localhost");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "data_directory/error.hpp"
#include "support/expected.hpp"

struct ssl_st;

namespace orbivel_agent::net::tls {

using Context = std::shared_ptr<boost::asio::ssl::context>;
using Der = std::vector<std::uint8_t>;

// The DER bytes of every "CERTIFICATE" block of a PEM text, in order. Other blocks (private
// keys among them) and text around the blocks are skipped; a block that cannot be read ends the
// reading with its error. A text without certificates gives an empty list.
support::Expected<std::vector<Der>, Error> pem_certificates(std::string_view pem);

// 64 lowercase hexadecimal digits: the SHA-256 of the first certificate's DER bytes.
// "no certificate" when the text holds none.
support::Expected<std::string, Error> fingerprint(std::string_view pem);

// The listener's configuration: TLS 1.2 and 1.3, the whole certificate list of `cert_pem` as its
// chain and the first private key of `key_pem` (PKCS#8, PKCS#1 or SEC1), no client
// authentication and no application protocols. "no private key found" when the key text holds
// none; a key that does not belong to the first certificate is refused.
support::Expected<Context, Error> server_tls_config(std::string_view cert_pem,
                                                    std::string_view key_pem);

// A client that trusts exactly the certificates of `cert_pem` as anchors and verifies the
// server's chain to them the standard way, with the name given to set_server_name. Presents no
// certificate. An empty or certificate-free text gives a client that trusts nothing.
support::Expected<Context, Error> client_tls_config(std::string_view cert_pem);

// A client that accepts exactly the server whose leaf certificate has this fingerprint (as
// `fingerprint` writes it), whatever its chain, names or dates: the form of a peer known only by
// its pin. Presents no certificate.
support::Expected<Context, Error> pinned_client_tls_config(std::string_view fingerprint);

// A client that verifies servers against the system's web trust anchors, with the name given
// to set_server_name: hosted services.
support::Expected<Context, Error> web_client_tls_config();

// Before the handshake of a client stream (`stream.native_handle()`): the name the server's
// certificate must carry (an IP address is matched against the certificate's IP entries), sent
// as server name indication unless it is an IP address. A pinned configuration ignores names.
support::Expected<void, Error> set_server_name(ssl_st* ssl, std::string_view host);

}  // namespace orbivel_agent::net::tls
