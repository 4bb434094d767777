// Every connection the desktop's native code opens to an agent, and the one to the hosted relay
// gateway.
//
// A connection that can carry a credential only exists pinned: `PinnedTls` is made solely by
// connect_tls, which demands a pin, and `GatewayTls` solely by gateway_tls, which verifies the
// gateway against trust anchors. A connection without a pin is never handed out: it serves only
// inspect_certificate, which closes it after reading the certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"
#include "transport/http_response.hpp"

namespace orbivel_desktop::transport {

// Where the hosted relay gateway is and what vouches for it.
struct GatewaySettings {
  // The hosted control plane's base address, whose host and port are the gateway's; empty means
  // the one the program is built for (its build setting).
  std::string base_address;
  // PEM roots in place of the compiled-in public roots (a test's authority); empty means those.
  // The system's trust store is never consulted.
  std::string trust_anchors_pem;
};

// The control plane's base address the program is built for.
std::string_view built_control_plane();

// One TLS connection over TCP. Not for concurrent use.
class TlsConnection : public ByteSource {
 public:
  struct Impl;
  ~TlsConnection() override;
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;

  // The Host value and URL authority for requests on this connection.
  const std::string& authority() const;
  // Writes all the bytes; the failure's text otherwise.
  boost::asio::awaitable<support::Result<void>> write(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      std::span<std::uint8_t> into) override;

  Impl& impl() { return *impl_; }

 protected:
  explicit TlsConnection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A connection to an agent whose certificate matched the pin.
class PinnedTls final : public TlsConnection {
 public:
  explicit PinnedTls(std::unique_ptr<Impl> impl);
};

// A connection to the relay gateway, verified against the trust anchors and the host name.
class GatewayTls final : public TlsConnection {
 public:
  explicit GatewayTls(std::unique_ptr<Impl> impl);
};

// TCP and TLS to an agent address, accepted only when the agent's certificate is the pinned one
// (a PEM text or a fingerprint). No time limit of its own.
boost::asio::awaitable<support::Result<PinnedTls>> connect_tls(std::string address,
                                                               std::string pin);

// The certificate the peer at `address` presents, as PEM; with a pin, only that certificate.
// TCP and TLS together are limited to `limit`.
boost::asio::awaitable<support::Result<std::string>> inspect_certificate(
    std::string address, std::optional<std::string> pin,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// TCP and TLS to the relay gateway. No time limit of its own.
boost::asio::awaitable<support::Result<GatewayTls>> gateway_tls(const GatewaySettings& settings);

}  // namespace orbivel_desktop::transport
