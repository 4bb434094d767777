// The owner API: the loopback HTTP routes through which the computer's owner drives the account
// link (status, linking, worker wake-up, credential rotation, relayed access requests).
//
//   GET  /v1/account                                       the status document
//   GET  /v1/account/access-requests                       the pending requests
//   POST /v1/account/link                                  start or continue linking
//   POST /v1/account/refresh                               wake the account worker
//   POST /v1/account/credential-rotation                   rotate the worker credential
//   POST /v1/account/access-requests/{request_id}/decision {"approve","binding_digest"}
//
// Only the owner token from a loopback peer is served (401). Without an account link every
// request is answered 503; a target matches whole, so a query or a trailing "/" is 404. Bodies
// other than the decision's must be empty or {}.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "account/account.hpp"
#include "lan/owner_api.hpp"
#include "net/http_limits.hpp"
#include "net/http_stream.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::lan::account_http {

// Reads one request (within 5 s in all), answers it, and returns once the answer is written.
// `account` is null when the link could not be opened at start-up.
boost::asio::awaitable<support::Expected<void, Error>> handle(
    net::HttpStream& stream, std::shared_ptr<access::Access> access,
    std::shared_ptr<account::Account> account, bool loopback, net::HttpLimits limits = {});

// The owner API as the port hands owner connections over.
class Routes final : public OwnerApi {
 public:
  explicit Routes(net::HttpLimits limits = {}) : limits_(limits) {}

  boost::asio::awaitable<support::Expected<void, Error>> handle(
      net::HttpStream& stream, std::shared_ptr<access::Access> access,
      std::shared_ptr<account::Account> account, bool loopback) override {
    return account_http::handle(stream, std::move(access), std::move(account), loopback, limits_);
  }

 private:
  net::HttpLimits limits_;
};

}  // namespace orbivel_agent::lan::account_http
