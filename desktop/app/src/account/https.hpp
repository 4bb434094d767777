// One HTTPS exchange with the control plane or the identity provider: a new verified connection
// per request, no redirect followed, bounded in time and in body size. The only file that
// includes Beast is https.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "support/expected.hpp"

namespace orbivel_desktop::account::https {

struct Limits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds total{8000};
  std::size_t max_body = 65'536;
  std::string trust_anchors_pem;  // empty: the system's trust store
};

struct Exchange {
  std::string method;
  boost::urls::url address;  // https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as application/json
};

struct Reply {
  std::uint16_t status = 0;
  std::string body;  // read only for a status from 200 to 299
};

enum class Failure : std::uint8_t {
  no_client,    // the address or the TLS configuration cannot be used
  no_reply,     // no reply head: connection, TLS or a time limit
  too_large,    // the body is, or announces itself, above the bound
  broken_body,  // the transport failed while the body was read
};

// A failure with what the sign-in reports of it: whether a time limit ran out and whether no
// connection could be made at all.
struct FailureDetail {
  Failure failure = Failure::no_reply;
  bool timeout = false;
  bool connect = false;
};

boost::asio::awaitable<support::Expected<Reply, Failure>> exchange(Exchange request,
                                                                   const Limits& limits);
boost::asio::awaitable<support::Expected<Reply, FailureDetail>> exchange_detailed(
    Exchange request, const Limits& limits);

}  // namespace orbivel_desktop::account::https
