/*
 * Answers an account request when there is no owner API to handle it: 400 if it cannot be read,
 * 503 for the owner's token and 401 otherwise, so only the owner learns of the absence.
 */
#include "lan/owner_api.hpp"

#include "access/access.hpp"
#include "lan/pairing_http.hpp"
#include "lan/server/request_within.hpp"

namespace orbivel_agent::lan {

boost::asio::awaitable<support::Expected<void, Error>> answer_without_owner_api(
    net::HttpStream& stream, std::shared_ptr<access::Access> access, bool loopback,
    net::HttpLimits limits) {
  auto request = co_await pairing::read_request_within(stream, limits);
  pairing::Outcome outcome = support::unexpected(400);
  if (request) {
    outcome = support::unexpected(access->owner(request->token, loopback) ? 503 : 401);
  }
  co_return co_await pairing::write_response(stream, std::move(outcome), limits);
}

}  // namespace orbivel_agent::lan
