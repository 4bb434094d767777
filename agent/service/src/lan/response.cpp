/*
 * Builds and sends the HTTP responses of the attachment routes. json serialises a value and passes
 * it to response, which writes the head, any extra headers and the body in one call, under the
 * attachment write time limit.
 */
#include <fmt/format.h>

#include <array>

#include "lan/attachment_http.hpp"
#include "support/error_texts.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::lan::attachment_http {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    default:
      // Meant for 422, but any other unlisted status gets this phrase too.
      return "Unprocessable Content";
  }
}

boost::asio::awaitable<support::Expected<void, Error>> response(
    net::HttpStream& stream, int status, std::string_view content_type,
    std::span<const Header> extra_headers, std::string_view body, net::HttpLimits limits) {
  // Recorded before sending, so the error text is kept even when the write fails.
  if (status >= 400) support::record_error_text("agent.http", std::to_string(status), body);
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Access-Control-Allow-Origin: *\r\n",
      status, reason_phrase(status), content_type, body.size());
  // Names and values are copied in as given, so they must not contain line breaks.
  for (const Header& header : extra_headers) {
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", header.name, header.value);
  }
  head += "\r\n";
  // These are views of head and of the caller's body, which both have to outlive the awaited
  // write.
  std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head),
                                                   boost::asio::buffer(body)};
  co_return co_await stream.write(buffers, limits.attachment_write_time);
}

boost::asio::awaitable<support::Expected<void, Error>> json(net::HttpStream& stream, int status,
                                                            support::json::Value value,
                                                            net::HttpLimits limits) {
  // Kept in a named local because response takes only a view of the body.
  std::string body = support::json::to_text(value);
  co_return co_await response(stream, status, "application/json", {}, body, limits);
}

}  // namespace orbivel_agent::lan::attachment_http
