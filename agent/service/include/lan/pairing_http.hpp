// The small HTTP/1.1 dialect of the pairing, device-access and owner routes: one request per
// connection with a short JSON body at most, one JSON answer, then the connection closes.
//
// The route handlers in between see only the parsed Request and return an Outcome.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_limits.hpp"
#include "net/http_stream.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::lan::pairing {

struct Request {
  std::string method;  // the request line's first token, as sent
  std::string target;  // its second token: the path with any query
  std::string token;   // the bearer token of "authorization", or empty
  std::string body;    // exactly "content-length" bytes
};

// Reads one request from its first byte (the caller replays a line it has already read).
// The request line and headers must arrive within limits.pairing_head_time; the body has no
// limit of its own, so callers bound the whole call. Fails, besides the line reader's errors,
// with "invalid request" (not three tokens ending in exactly "HTTP/1.1"), "invalid header",
// "duplicate header" (names compared in ASCII lower case), "unsupported browser/transfer
// request" (an "origin" or "transfer-encoding" header), "invalid content-length", "body too
// large", "expected JSON" (a POST whose media type is not application/json), "HTTP head is not
// valid UTF-8" and "incomplete HTTP body". Callers answer every failure with status 400.
boost::asio::awaitable<support::Expected<Request, Error>> read_request(net::HttpStream& stream,
                                                                       net::HttpLimits limits = {});

// What a route answers: a JSON value (status 200) or a failure status.
using Outcome = support::Expected<support::json::Value, int>;

// The "error" code of a failure status: 401 "unauthorized", 404 "not_found", 409
// "pairing_conflict", 410 "pairing_unavailable", 429 "pairing_limit", any other
// "invalid_pairing_request".
std::string_view error_code(int status);

// The one answer, written and flushed within limits.pairing_write_time:
//   HTTP/1.1 {status} Pairing\r\nContent-Type: application/json\r\nContent-Length: {n}\r\n
//   Cache-Control: no-store\r\nConnection: close\r\n\r\n{compact JSON}
// with the body {"error":code} for a failure. No cross-origin header.
boost::asio::awaitable<support::Expected<void, Error>> write_response(net::HttpStream& stream,
                                                                      Outcome outcome,
                                                                      net::HttpLimits limits = {});

}  // namespace orbivel_agent::lan::pairing
