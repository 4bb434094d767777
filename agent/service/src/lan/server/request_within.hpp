// The pairing dialect's request read whole, body included, within the pairing head time.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lan/pairing_http.hpp"
#include "net/http_limits.hpp"
#include "net/http_stream.hpp"

namespace orbivel_agent::lan::pairing {

// Nothing when the request could not be read or did not arrive in time.
boost::asio::awaitable<std::optional<Request>> read_request_within(net::HttpStream& stream,
                                                                   net::HttpLimits limits);

}  // namespace orbivel_agent::lan::pairing
