// The agent's HTTPS client for hosted services and the owner API: one request, one reply.
//
// https is verified against the system's trust anchors with the host name checked; plain http
// is accepted only for a loopback host (a control plane standing in on this computer). No
// redirect is followed, no user agent is sent, and a reply body is bounded before it is read.
// This is the only place that speaks HTTP as a client, so Beast's TLS code compiles once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_error.hpp"
#include "support/expected.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orbivel_agent::account {

struct HttpLimits {
  std::chrono::milliseconds connect{3000};  // resolving and connecting
  std::chrono::milliseconds total{6000};    // the whole exchange, body included
  std::size_t max_body = 131'072;
  // Whom https trusts; null: the system's web trust anchors. Tests put in their own authority.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // read only for a status from 200 to 299
};

// unavailable: no reply head (address, connection, TLS or time limit); too_large: the body is,
// or announces itself, above the bound; io: the transport failed while the body was read.

// POSTs `body` as "application/json" to `url`, with "Authorization: Bearer <credential>" when a
// credential is given (never logged).
boost::asio::awaitable<support::Expected<HttpReply, Error>> post_json(
    std::string_view url, std::optional<std::string_view> credential, std::string body,
    const HttpLimits& limits);

// The same exchange as a POST of `body`, or a GET without a body when there is none.
boost::asio::awaitable<support::Expected<HttpReply, Error>> send_json(
    std::string_view url, std::optional<std::string_view> credential,
    std::optional<std::string> body, const HttpLimits& limits);

}  // namespace orbivel_agent::account
