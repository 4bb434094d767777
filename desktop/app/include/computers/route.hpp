// Reaching a saved computer: on the local network at an address where it presents exactly its
// saved certificate, else through the hosted relay with a ticket checked and signed here.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "computers/commands.hpp"
#include "computers/vault.hpp"
#include "libclient/relay.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::computers {

inline constexpr std::string_view kNotSaved = "Computer is no longer saved.";
inline constexpr std::string_view kIdentityChanged = "Saved computer identity changed.";
inline constexpr std::string_view kLoadFailed = "Could not read computer credentials.";
inline constexpr std::string_view kUnreachable =
    "Could not reach this computer with its saved certificate. Check the LAN connection and the "
    "computer\u2019s identity.";
inline constexpr std::string_view kRelayUnavailable =
    "Relay access is unavailable for this account.";
inline constexpr std::string_view kRelayMismatch =
    "Relay authorization does not match this computer.";
inline constexpr std::string_view kWriteBackFailed =
    "Could not save the verified connection address.";

// Extra LAN addresses of one computer, learned for one certificate.
struct RouteHints {
  std::string fingerprint;
  std::vector<std::string> addresses;  // in the order they are tried
};

template <>
struct RecordCodec<RouteHints> {
  static std::optional<std::string> encode(const RouteHints& hints);
  static std::optional<RouteHints> decode(std::string_view text);
};

// The addresses worth trying: only hints learned for exactly this fingerprint, and only a
// record of at most 16 of them; anything else is ignored whole.
std::vector<std::string> usable_addresses(const std::optional<RouteHints>& hints,
                                          std::string_view fingerprint);

struct RouteSettings {
  std::chrono::milliseconds probe_limit{2000};
  std::size_t max_hint_probes = 16;
  account::hosted::Clock clock = account::hosted::now;
};

// The first address whose computer presents the certificate: the saved address alone, then
// every other hint at once; losing probes are cancelled. Nothing when none answers.
boost::asio::awaitable<std::optional<std::string>> reachable_address(
    const InspectCertificate& probe, std::string saved_address, std::vector<std::string> hints,
    std::string cert_pem, const RouteSettings& settings);

struct DirectEndpoint {
  std::string address;
};
struct RelayEndpoint {
  std::string address;
  std::shared_ptr<const libclient::relay::RelayAuthorization> authorization;
};
// What the transport dials for a socket to a saved computer.
using Endpoint = std::variant<DirectEndpoint, RelayEndpoint>;

// The route of a socket the page opens to a saved computer, whose certificate the page expects
// to be `expected_cert_pem`. Never writes the vault.
boost::asio::awaitable<support::Result<Endpoint>> route(
    account::AccountState& state, const InspectCertificate& probe, const RouteSettings& settings,
    std::string id, std::optional<std::string> expected_cert_pem);

// desktop_computers_resolve's reply, written with its keys in this order.
struct Connection {
  std::string address;
  std::string token;
  std::string cert_pem;
};
std::string connection_text(const Connection& connection);

// desktop_computers_resolve: a LAN address only, saved back into the computer.
boost::asio::awaitable<support::Result<Connection>> resolve(account::AccountState& state,
                                                            const InspectCertificate& probe,
                                                            const RouteSettings& settings,
                                                            std::string id);

}  // namespace orbivel_desktop::computers
