/*
 * Bounds one pairing request read by `limits.pairing_head_time`, folding a timeout and a failed
 * read into the same empty result, so callers cannot tell the two apart.
 */
#include "lan/server/request_within.hpp"

#include "support/async/timeout.hpp"

namespace orbivel_agent::lan::pairing {

boost::asio::awaitable<std::optional<Request>> read_request_within(net::HttpStream& stream,
                                                                   net::HttpLimits limits) {
  auto read =
      co_await support::async::with_timeout(read_request(stream, limits), limits.pairing_head_time);
  if (!read || !*read) co_return std::nullopt;
  co_return std::move(**read);
}

}  // namespace orbivel_agent::lan::pairing
