// TLS to agents (pinned, or for inspection only) and to the relay gateway (verified).
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "context/errors.hpp"
#include "streams.hpp"
#include "support/async/timeout.hpp"
#include "transport/address.hpp"
#include "transport/public_roots.hpp"

#ifndef ORBIVEL_TRANSPORT_GATEWAY_BASE
// A build that defines this macro itself replaces the default. gateway_tls() falls back to it when
// the settings hold an empty base address, and it then passes the same URL checks as a configured
// one.
#define ORBIVEL_TRANSPORT_GATEWAY_BASE "https://control.orbivel.invalid/control-plane"
#endif

namespace orbivel_desktop::transport {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using support::unexpected;

// The signature schemes offered, strongest curve first.
constexpr const char* kSignatureSchemes =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";

// A fresh client configuration: TLS 1.2 and 1.3 with the library's safe defaults, no client
// certificate, no ALPN, no session cache shared with any other connection.
support::Result<ssl::context> client_context() {
  // tls_client negotiates whatever versions the library allows, so the lower bound has to be set
  // separately below.
  ssl::context tls(ssl::context::tls_client);
  SSL_CTX* native = tls.native_handle();
  // Both calls return 1 on success. Stopping at the first refusal keeps a connection from being
  // opened with looser settings than asked for.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(native, kSignatureSchemes) != 1) {
    return support::fail("transport.tls_unavailable", "The TLS configuration was refused");
  }
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  return tls;
}

// Gives the certificate's DER bytes, or an empty vector when it cannot be encoded. Both callers
// treat empty as having no certificate.
std::vector<std::uint8_t> der_of(X509* certificate) {
  // With a null output i2d_X509 writes nothing and returns the length needed; an error gives a
  // negative number.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a separate
  // variable.
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

// The server name: an IP address gets none, a DNS name is sent as SNI.
bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// TCP and TLS to an agent with `verifier` deciding on its certificate.
asio::awaitable<support::Result<std::unique_ptr<TlsConnection::Impl>>> open_agent(
    std::string address, std::shared_ptr<const AgentCertificateVerifier> verifier) {
  auto target = endpoint(address);
  if (!target) co_return unexpected(target.error());
  const bool ip = is_ip(target->host);
  // A host marked as IPv6 that does not parse as an address is refused here, before it could reach
  // the resolver as a name.
  if (!ip && target->ipv6)
    co_return support::fail("transport.invalid_address", "Invalid agent host");
  auto tls = client_context();
  if (!tls) co_return unexpected(tls.error());
  auto executor = co_await asio::this_coro::executor;
  // The stream keeps a reference to the context beside it, so both live in one heap object whose
  // place stays fixed while its owner is moved around.
  auto impl = std::make_unique<TlsConnection::Impl>(executor, std::move(*tls));
  impl->authority = target->authority();

  // Only the end-entity certificate is judged; the chain's own verdict is ignored because agents
  // present self-signed certificates.
  impl->stream.set_verify_mode(ssl::verify_peer);
  // The callback holds its own share of the verifier, because it stays with the stream after this
  // coroutine has returned. The library's own verdict, the first argument, is left unnamed and
  // unused.
  impl->stream.set_verify_callback([verifier](bool, ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    // Depth 0 is the agent's own certificate. Certificates above it are waved through so that the
    // walk gets down to the one that is judged.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    const auto der = der_of(X509_STORE_CTX_get_current_cert(store));
    if (!der.empty() && verifier->accepts(der)) {
      // An earlier chain error, such as a self-signed certificate, would otherwise stay recorded
      // as the connection's verify result although the certificate was accepted.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return true;
    }
    // Returning false makes the handshake fail, with this error recorded as the cause.
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    return false;
  });
  // SNI travels in the first handshake message, so it must be set before async_handshake.
  if (!ip && !SSL_set_tlsext_host_name(impl->stream.native_handle(), target->host.c_str())) {
    co_return support::fail("transport.invalid_address", "Invalid agent host");
  }

  // One error code serves all three steps below, so each must be checked before the next
  // overwrites it. None has a time limit of its own; a caller that wants one wraps the coroutine,
  // as inspect_certificate() does.
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  const auto found = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return support::fail(context::prefixed(
        "Agent connection failed: ", context::boost_error("transport.connection_failed", ec)));
  // A name may resolve to several endpoints, which are tried in turn. This works on the TCP socket
  // beneath the TLS layer.
  co_await asio::async_connect(impl->stream.next_layer(), found,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return support::fail(context::prefixed(
        "Agent connection failed: ", context::boost_error("transport.connection_failed", ec)));
  // The verify callback runs during this step, so a refused certificate shows up as `ec`.
  co_await impl->stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return support::fail(context::prefixed("Agent TLS connection failed: ",
                                              context::boost_error("transport.tls_failed", ec)));
  }
  co_return impl;
}

}  // namespace

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// Impl from streams.hpp.
TlsConnection::~TlsConnection() = default;
PinnedTls::PinnedTls(std::unique_ptr<Impl> impl) : TlsConnection(std::move(impl)) {}
GatewayTls::GatewayTls(std::unique_ptr<Impl> impl) : TlsConnection(std::move(impl)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;

// Needs a live impl_: a moved-from connection has none, and this would dereference null.
const std::string& TlsConnection::authority() const {
  return impl_->authority;
}

// Completes once all bytes are written or an error occurs. The span is not copied, so its memory
// must stay valid until then.
asio::awaitable<support::Result<void>> TlsConnection::write(std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::fail(context::boost_error("transport.connection_failed", ec));
  co_return support::Result<void>{};
}

asio::awaitable<support::Result<std::size_t>> TlsConnection::read_some(
    std::span<std::uint8_t> into) {
  boost::system::error_code ec;
  const std::size_t n = co_await impl_->stream.async_read_some(
      asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
  // A peer that drops TCP without the TLS closing message gives stream_truncated, an orderly end
  // gives eof. Both become "transport.closed", which callers can tell from a broken connection.
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    co_return support::fail("transport.closed", "unexpected end of file");
  }
  if (ec) co_return support::fail(context::boost_error("transport.connection_failed", ec));
  // A successful result is therefore at least 1, so a loop over read_some() cannot spin on empty
  // reads.
  if (n == 0) co_return support::fail("transport.closed", "unexpected end of file");
  co_return n;
}

asio::awaitable<support::Result<PinnedTls>> connect_tls(std::string address, std::string pin) {
  // The verifier is made first, so a pin it refuses fails without touching the network.
  auto verifier = AgentCertificateVerifier::make(std::string_view(pin));
  if (!verifier) co_return unexpected(verifier.error());
  auto impl = co_await open_agent(std::move(address), std::move(*verifier));
  if (!impl) co_return unexpected(impl.error());
  co_return PinnedTls(std::move(*impl));
}

asio::awaitable<support::Result<std::string>> inspect_certificate(std::string address,
                                                                  std::optional<std::string> pin,
                                                                  std::chrono::milliseconds limit) {
  // The view borrows from `pin`, which lives in this coroutine's frame.
  auto verifier =
      AgentCertificateVerifier::make(pin ? std::optional<std::string_view>(*pin) : std::nullopt);
  if (!verifier) co_return unexpected(verifier.error());
  // The limit covers lookup, connect and handshake together. The result has two layers: an empty
  // outer one means time ran out, an inner error means the attempt failed, which is why the stream
  // is taken out with two dereferences.
  auto opened = co_await support::async::with_timeout(
      open_agent(std::move(address), std::move(*verifier)), limit);
  if (!opened) co_return support::fail("transport.timed_out", "Computer connection timed out.");
  if (!*opened) co_return unexpected(opened->error());
  // The connection goes no further than the certificate: nothing is ever sent on it.
  std::unique_ptr<TlsConnection::Impl> impl = std::move(**opened);
  X509* peer = SSL_get1_peer_certificate(impl->stream.native_handle());
  if (peer == nullptr)
    co_return support::fail("transport.no_certificate",
                            "The computer did not provide a certificate.");
  const auto der = der_of(peer);
  // SSL_get1_peer_certificate hands over a reference of its own. Releasing it before the empty
  // check covers both exits.
  X509_free(peer);
  if (der.empty())
    co_return support::fail("transport.no_certificate",
                            "The computer did not provide a certificate.");
  co_return der_to_pem(der);
}

std::string_view built_control_plane() {
  return ORBIVEL_TRANSPORT_GATEWAY_BASE;
}

// Checks the whole base URL before any network use. `settings` is held by reference and must
// outlive the coroutine.
asio::awaitable<support::Result<GatewayTls>> gateway_tls(const GatewaySettings& settings) {
  const std::string base =
      settings.base_address.empty() ? std::string(built_control_plane()) : settings.base_address;
  // The parsed URL is a view into `base`, which is why that is a named string and not a temporary.
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) co_return support::fail("transport.invalid_gateway", "Invalid relay gateway");
  const boost::urls::url_view url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https) {
    co_return support::fail("transport.invalid_gateway", "Relay requires a secure hosted gateway.");
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    co_return support::fail("transport.invalid_gateway", "Missing relay gateway");
  }
  std::string host;
  // The address accessors give IPv6 without its brackets, the form the resolver and the
  // certificate check take; a name is taken as written.
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      host = std::string(url.encoded_host());
      break;
    default:
      co_return support::fail("transport.invalid_gateway", "Invalid relay host");
  }
  const std::string port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "443";
  const bool ip = is_ip(host);
  // endpoint() is called just for its verdict on the name; its result is dropped.
  if (!ip && !endpoint(host))
    co_return support::fail("transport.invalid_gateway", "Invalid relay host");

  auto tls = client_context();
  if (!tls) co_return unexpected(tls.error());
  boost::system::error_code ec;
  // Configured anchors replace the public roots rather than adding to them.
  const std::string_view anchors =
      settings.trust_anchors_pem.empty() ? public_roots_pem() : settings.trust_anchors_pem;
  tls->add_certificate_authority(asio::buffer(anchors.data(), anchors.size()), ec);
  if (ec) co_return support::fail(context::boost_error("transport.connection_failed", ec));
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<TlsConnection::Impl>(executor, std::move(*tls));
  // Keeps the port only if the URL names one, and the brackets of an IPv6 host, as a Host header
  // needs.
  impl->authority = std::string(url.encoded_host_and_port());
  impl->stream.set_verify_mode(ssl::verify_peer);
  // Unlike for agents, the chain's verdict counts here: host_name_verification refuses a
  // certificate that failed it, then matches the leaf against `host`.
  impl->stream.set_verify_callback(ssl::host_name_verification(host));
  if (!ip && !SSL_set_tlsext_host_name(impl->stream.native_handle(), host.c_str())) {
    co_return support::fail("transport.invalid_gateway", "Invalid relay host");
  }
  tcp::resolver resolver(executor);
  const auto found =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return support::fail("transport.relay_unreachable", "Could not reach the Orbivel relay.");
  co_await asio::async_connect(impl->stream.next_layer(), found,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return support::fail("transport.relay_unreachable", "Could not reach the Orbivel relay.");
  co_await impl->stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
  // Any handshake failure gets this message, not just a refused certificate.
  if (ec)
    co_return support::fail("transport.relay_untrusted", "Could not verify the Orbivel relay.");
  co_return GatewayTls(std::move(impl));
}

}  // namespace orbivel_desktop::transport
