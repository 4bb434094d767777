// The owner account API's place on the agent's port. Every connection whose first request line
// targets "/v1/account" exactly or a path under "/v1/account/" (any method) is handed to the
// OwnerApi the port was bound with, which reads one request and writes one answer with the
// pairing dialect (lan/pairing_http.hpp). The account link implements it; a port bound without
// one answers as the API answers while no account link is open.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/http_limits.hpp"
#include "net/http_stream.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::access {
class Access;
}
namespace orbivel_agent::account {
class Account;
}

namespace orbivel_agent::lan {

class OwnerApi {
 public:
  virtual ~OwnerApi() = default;

  // Serves one request on `stream`, read from its first byte (the port replays the line it
  // read to choose the surface). `account` is null when the account link could not be opened
  // at start-up; `loopback` says whether the peer address is ::1 or in 127.0.0.0/8. Returns
  // once the answer is written; a failure to write it is the only error, which the port drops
  // before closing the connection.
  virtual boost::asio::awaitable<support::Expected<void, Error>> handle(
      net::HttpStream& stream, std::shared_ptr<access::Access> access,
      std::shared_ptr<account::Account> account, bool loopback) = 0;
};

// The answer of a port without an OwnerApi: the request is read within the pairing head time
// (400 when that fails), refused with 401 unless it carries the owner token from a loopback
// peer, and answered 503 otherwise, as without an account link.
boost::asio::awaitable<support::Expected<void, Error>> answer_without_owner_api(
    net::HttpStream& stream, std::shared_ptr<access::Access> access, bool loopback,
    net::HttpLimits limits = {});

}  // namespace orbivel_agent::lan
