/*
 * Turns the outcome of a pairing request into one complete HTTP response. A successful outcome is
 * sent as its JSON value with status 200; a failed one carries the status itself, which error_code
 * translates into the text of the "error" member.
 */
#include <fmt/format.h>

#include <array>

#include "lan/pairing_http.hpp"
#include "support/error_texts.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::lan::pairing {

std::string_view error_code(int status) {
  switch (status) {
    case 401:
      return "unauthorized";
    case 404:
      return "not_found";
    case 409:
      return "pairing_conflict";
    case 410:
      return "pairing_unavailable";
    case 429:
      return "pairing_limit";
    default:
      // Any status not listed above, 400 for instance, shares this code.
      return "invalid_pairing_request";
  }
}

boost::asio::awaitable<support::Expected<void, Error>> write_response(net::HttpStream& stream,
                                                                      Outcome outcome,
                                                                      net::HttpLimits limits) {
  namespace json = support::json;
  int status = outcome ? 200 : outcome.error();
  std::string body = outcome
                         ? json::to_text(*outcome)
                         : json::to_text(json::Object{{"error", std::string(error_code(status))}});
  if (!outcome) support::record_error_text("agent.http", std::to_string(status), body);
  std::string head = fmt::format(
      "HTTP/1.1 {} Pairing\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, body.size());
  // The buffers only point at head and body, so both must live until the write ends; awaiting it
  // here keeps them in the coroutine frame.
  std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head),
                                                   boost::asio::buffer(body)};
  co_return co_await stream.write(buffers, limits.pairing_write_time);
}

}  // namespace orbivel_agent::lan::pairing
