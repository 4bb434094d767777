// Agent addresses, certificate pins and the checks of page-made HTTP requests: the parts of the
// transport that involve no network, so that they can be tested and fuzzed on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace orbivel_desktop::transport {

inline constexpr std::uint16_t kDefaultAgentPort = 43100;

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = kDefaultAgentPort;
  bool ipv6 = false;

  // host:port, with the host in brackets for IPv6; the Host value and the URL authority.
  std::string authority() const;
};

// A host, optionally followed by a colon and a port; white space around it is ignored. An
// explicit port is always kept, 443 included; without one the agent's default port applies.
support::Result<HostPort> endpoint(std::string_view address);

// The fingerprint a pin stands for: 64 lowercase hexadecimal characters as they are, anything
// else read as PEM and fingerprinted.
support::Result<std::string> trust_fingerprint(std::string_view pin);

// Decides whether an agent's end-entity certificate is the pinned one. Agents present
// self-signed certificates, so the pin is the only trust anchor: names, dates and issuers are
// not examined, while the handshake still proves possession of the certificate's key.
class AgentCertificateVerifier {
 public:
  // Without a pin every certificate is accepted (only certificate inspection does that).
  static support::Result<std::shared_ptr<const AgentCertificateVerifier>> make(
      std::optional<std::string_view> pin);

  const std::optional<std::string>& fingerprint() const { return fingerprint_; }
  bool accepts(std::span<const std::uint8_t> der) const;

 private:
  explicit AgentCertificateVerifier(std::optional<std::string> fingerprint)
      : fingerprint_(std::move(fingerprint)) {}
  std::optional<std::string> fingerprint_;
};

// The certificate as RFC 7468 PEM text, lines of 64 characters, each ended by a line feed.
std::string der_to_pem(std::span<const std::uint8_t> der);

// --- Requests the page asks for -----------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AttachmentRequestParts {
  std::string_view method;
  std::string_view path;
  const Headers* headers = nullptr;
  std::string_view token;
  std::string_view device_id;
};

// Method and path, header names and values, then the identity; the first failure's sentence.
// Header names must be tokens and may not be ones the request head sets itself; values hold no
// control characters but the horizontal tab; the path is printable ASCII without dot segments.
support::Result<void> check_attachment_request(const AttachmentRequestParts& request);

// The extra rules of a request through the relay, for the grant the authorization was made for.
support::Result<void> check_relay_attachment(const AttachmentRequestParts& request,
                                             std::string_view grant_id);

// Whether every byte of a relay ticket may stand in a header value.
bool valid_relay_ticket(std::string_view ticket);

}  // namespace orbivel_desktop::transport
