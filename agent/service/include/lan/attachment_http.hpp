// The bounded line reader under every plain-HTTP request head of the agent's port, and the
// answers of the attachment routes.
//
// Each call works on the stream of one connection and holds nothing between calls. The answers
// never keep a connection open: each says "Connection: close" and the caller ends the
// connection after it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_limits.hpp"
#include "net/http_stream.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::lan::attachment_http {

// The next line of a request head, line feed included and nothing converted (a bare line feed
// ends a line too). `limit` bounds the line's bytes, line feed included; `deadline` is shared by
// every line of one head. Fails with:
//   "HTTP headers timed out"        (timed_out) the deadline passed while waiting for bytes;
//                                   a line already complete in the buffer is still returned
//   "HTTP line exceeds byte limit"  (invalid_data) as soon as the line's bytes pass `limit`
//   "incomplete HTTP line"          (unexpected_end) the stream ended before a line feed
// or with the stream's own error. Bytes after the line stay buffered for the next read.
boost::asio::awaitable<support::Expected<std::string, Error>> bounded_line(
    net::HttpStream& stream, net::Clock::time_point deadline, std::size_t limit);

struct Header {
  std::string_view name;
  std::string_view value;
};

// "OK", "No Content", "Bad Request", "Unauthorized", "Not Found", "Conflict", "Payload Too
// Large", "Unsupported Media Type"; "Unprocessable Content" for every other status.
std::string_view reason_phrase(int status);

// One whole answer:
//   HTTP/1.1 {status} {reason}\r\nContent-Type: {type}\r\nContent-Length: {n}\r\n
//   Connection: close\r\nAccess-Control-Allow-Origin: *\r\n{extra headers}\r\n{body}
// written and flushed within the limit (else a timed_out error; the answer may be partly sent).
// The body and the extra headers are written from the caller's buffers, without a copy: keep
// them until the answer is written (co_await the call where it is made).
boost::asio::awaitable<support::Expected<void, Error>> response(
    net::HttpStream& stream, int status, std::string_view content_type,
    std::span<const Header> extra_headers, std::string_view body, net::HttpLimits limits = {});

// `value` as compact JSON with the type "application/json" and no extra headers.
boost::asio::awaitable<support::Expected<void, Error>> json(net::HttpStream& stream, int status,
                                                            support::json::Value value,
                                                            net::HttpLimits limits = {});

}  // namespace orbivel_agent::lan::attachment_http
