/*
 * Parses a typed agent address into a host and port, compares certificates with an optional pin,
 * and vets attachment requests before they are sent. An address goes through endpoint, and
 * authority turns the result back into text. A pin is reduced to a fingerprint once, when the
 * verifier is made, and accepts then compares each certificate's hash with it. The relay check
 * covers only grant prefixes and header names and does not repeat the general request check.
 */
#include "transport/address.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "supervisor/records.hpp"
#include "support/encoding/base64.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_desktop::transport {
namespace {

using support::unexpected;

constexpr std::string_view kEnterAddress = "Enter an agent host and optional port";
constexpr std::string_view kInvalidAddress =
    "Invalid agent address. Enter a host and optional port.";

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Finds white space beyond ASCII, such as a pasted no-break space. Bytes that do not decode are
// skipped, so the loop relies on next_scalar moving i forward even then.
bool has_unicode_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scalar = support::encoding::next_scalar(text, i);
    if (scalar && support::encoding::is_unicode_white_space(*scalar)) return true;
  }
  return false;
}

// A host name as a URL parser admits it for a special scheme, ASCII only: letters, digits,
// hyphens, underscores and dots. Percent escapes and international names are refused.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool lower_hex64(std::string_view text) {
  return text.size() == 64 && support::encoding::is_lower_hex(text);
}

bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Control characters other than the horizontal tab, and DEL.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Names the request head writes itself, and ones that would change how it is framed or routed.
constexpr std::array<std::string_view, 9> kReservedHeaders = {
    "host",       "authorization",     "x-orbivel-device-id",    "content-length",
    "connection", "transfer-encoding", "x-orbivel-relay-ticket", "te",
    "upgrade"};

// Percent-encoded dots count too, because URL parsers resolve them like plain ones; folding the
// case lets %2E match.
bool dot_segment(std::string_view segment) {
  const std::string s = lower(segment);
  return s == "." || s == ".." || s == "%2e" || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Keeps requests below the sessions prefix. A space would split the request line, and a dot
// segment could climb out: /v1/sessions/a/../b is refused at its fourth segment. Dots in the query
// or fragment are not examined.
bool valid_path(std::string_view path) {
  if (!path.starts_with("/v1/sessions/")) return false;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  std::string_view rest = path.substr(0, path.find_first_of("?#"));
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    const auto next = rest.find('/');
    if (dot_segment(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next);
  }
  return true;
}

}  // namespace

// An IPv6 host is stored without brackets, so they are added here to set its colons apart from the
// port's, as in [::1]:8080.
std::string HostPort::authority() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

support::Result<HostPort> endpoint(std::string_view address) {
  const std::string_view text = trim(address);
  if (text.empty() || text.find("//") != std::string_view::npos ||
      text.find_first_of(" \t\n\r\f\v#/?@") != std::string_view::npos || has_unicode_space(text)) {
    return support::fail("transport.address_missing", std::string(kEnterAddress));
  }
  HostPort result;
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      return support::fail("transport.invalid_address", std::string(kInvalidAddress));
    host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return support::fail("transport.invalid_address", std::string(kInvalidAddress));
      port = after.substr(1);
      has_port = true;
    }
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    // The address parser takes zone suffixes such as fe80::1%1, so the percent sign needs its own
    // test.
    if (ec || host.find('%') != std::string_view::npos) {
      return support::fail("transport.invalid_address", std::string(kInvalidAddress));
    }
    result.host = v6.to_string();
    result.ipv6 = true;
  } else {
    // Splitting at the first colon keeps out IPv6 without brackets: ::1 leaves an empty host, and
    // fe80::1 leaves ":1" as the port, which fails the digit check.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return support::fail("transport.invalid_address", "Missing agent host");
    if (!valid_dns_name(host))
      return support::fail("transport.invalid_address", std::string(kInvalidAddress));
    result.host = lower(host);
  }
  // A colon with nothing after it counts as no port given.
  if (has_port && !port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return support::fail("transport.invalid_address", std::string(kInvalidAddress));
    }
    // Leading zeros are allowed, as a URL parser reads them.
    const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    unsigned value = 0;
    // The size test runs first, so from_chars sees at most five digits. 0080 is read as 80, 65536
    // fails the range test, and 000 leaves no digits, so value stays 0 and is refused below.
    if (digits.size() > 5 ||
        (!digits.empty() &&
         std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) ||
        value > 65535) {
      return support::fail("transport.invalid_address", std::string(kInvalidAddress));
    }
    if (value == 0)
      return support::fail("transport.invalid_address", "Agent port must be between 1 and 65535");
    result.port = static_cast<std::uint16_t>(value);
  }
  return result;
}

// A pin of 64 lowercase hex digits is taken as the fingerprint itself; anything else, uppercase
// hex included, goes to certificate_fingerprint.
support::Result<std::string> trust_fingerprint(std::string_view pin) {
  if (lower_hex64(pin)) return std::string(pin);
  auto fingerprint = supervisor::certificate_fingerprint(pin);
  if (!fingerprint) return unexpected(fingerprint.error());
  return std::move(*fingerprint);
}

// A missing pin gives a verifier without a fingerprint, while a pin that cannot be resolved gives
// an error, so a bad pin never turns into no pin.
support::Result<std::shared_ptr<const AgentCertificateVerifier>> AgentCertificateVerifier::make(
    std::optional<std::string_view> pin) {
  if (!pin) {
    return std::shared_ptr<const AgentCertificateVerifier>(
        new AgentCertificateVerifier(std::nullopt));
  }
  auto fingerprint = trust_fingerprint(*pin);
  if (!fingerprint) return unexpected(fingerprint.error());
  return std::shared_ptr<const AgentCertificateVerifier>(
      new AgentCertificateVerifier(std::move(*fingerprint)));
}

// Without a fingerprint, every certificate is accepted. Otherwise the hash of the whole DER must
// match as text, so letter case matters.
bool AgentCertificateVerifier::accepts(std::span<const std::uint8_t> der) const {
  if (!fingerprint_) return true;
  return support::encoding::sha256_hex(support::encoding::ByteView(der.data(), der.size())) ==
         *fingerprint_;
}

// PEM wraps base64 at 64 characters; the last append takes what is left, so 1336 characters give
// 20 full lines and one of 56.
std::string der_to_pem(std::span<const std::uint8_t> der) {
  const std::string body =
      support::encoding::base64_encode(support::encoding::ByteView(der.data(), der.size()));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) {
    out.append(body, at, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

// Header values may hold no control characters but tab, since a line break would start a new
// header. Reserved names are listed in lowercase, so each name is folded before the search. Null
// headers mean none.
support::Result<void> check_attachment_request(const AttachmentRequestParts& request) {
  const std::string_view m = request.method;
  if ((m != "GET" && m != "POST" && m != "PUT" && m != "DELETE") || !valid_path(request.path)) {
    return support::fail("transport.invalid_attachment_request", "Invalid attachment request");
  }
  if (request.headers != nullptr) {
    for (const auto& [name, value] : *request.headers) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), tchar) || has_control(value) ||
          std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lower(name)) !=
              kReservedHeaders.end()) {
        return support::fail("transport.invalid_attachment_request",
                             "Invalid attachment request headers");
      }
    }
  }
  if (has_line_break(request.token) || has_line_break(request.device_id) ||
      has_control(request.token) || has_control(request.device_id)) {
    return support::fail("transport.invalid_attachment_request", "Invalid attachment identity");
  }
  return {};
}

// Ties the request to one grant. Both prefixes end in a separator, so grant ab needs g/ab/ and
// does not match g/abc/. Headers are limited to an allow list of two names.
support::Result<void> check_relay_attachment(const AttachmentRequestParts& request,
                                             std::string_view grant_id) {
  const std::string device_prefix = "g/" + std::string(grant_id) + "/";
  const std::string token_prefix = "qzg2." + std::string(grant_id) + ".";
  bool ok = request.device_id.starts_with(device_prefix) && request.token.starts_with(token_prefix);
  if (ok && request.headers != nullptr) {
    for (const auto& entry : *request.headers) {
      const std::string name = lower(entry.first);
      if (name != "content-type" && name != "idempotency-key") ok = false;
    }
  }
  if (!ok)
    return support::fail("transport.invalid_attachment_request",
                         "Invalid relay attachment identity or headers.");
  return {};
}

// Tab passes, other ASCII control characters do not. Without the cast, bytes above 127 would be
// negative where char is signed and fail the test.
bool valid_relay_ticket(std::string_view ticket) {
  return std::all_of(ticket.begin(), ticket.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 9 || (b >= 32 && b != 127);
  });
}

}  // namespace orbivel_desktop::transport
