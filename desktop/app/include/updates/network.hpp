// What the updates do over the network: one HTTPS GET to the release catalog (a verified
// connection per request, no redirect followed, bounded in time and in body size, progress per
// received piece of the body) and the activity probe's websocket to the local agent. network.cpp
// is the only file of the updates that includes Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace orbivel_desktop::updates {

struct HttpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{15000};  // the whole exchange, body included
  std::uint64_t max_body = 262'144;
  std::string trust_anchors_pem;  // empty: the system's trust store
};

struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> declared_length;
  std::vector<std::uint8_t> body;  // read only for status 200
};

enum class HttpFailure : std::uint8_t {
  no_client,    // the address or the TLS configuration cannot be used
  no_reply,     // no reply head: connection, TLS or a time limit
  too_large,    // the body is, or announces itself, above the bound
  broken_body,  // the transport failed while the body was read
};

// Bytes of the body received so far, and the length the server declared.
using BodyProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t>)>;

// GET `url` (absolute https; its path and query are the request target) with `headers`.
boost::asio::awaitable<support::Expected<HttpReply, HttpFailure>> https_get(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, HttpLimits limits,
    BodyProgress progress = {});

inline constexpr std::size_t kProbeMessages = 128;
inline constexpr std::size_t kProbeMessageBytes = 4'194'304;

// Connects to the agent at `address` pinned to `pin`, says hello as `device_id` with `token` and
// answers "idle" or "busy" from its sessions list; nothing on any failure, any other kind of
// message, or after kProbeMessages messages (pings included) without a verdict. No time limit of
// its own.
boost::asio::awaitable<std::optional<std::string>> probe_activity(std::string address,
                                                                  std::string pin,
                                                                  std::string device_id,
                                                                  std::string token);

}  // namespace orbivel_desktop::updates
