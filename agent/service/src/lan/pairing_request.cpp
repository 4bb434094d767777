/*
 * Reads one pairing request from an HTTP stream into a Request, or fails. read_request takes the
 * request line, then collects the header lines in a map under lower-case names, applies the checks
 * that need the complete map, and reads the body last, so a refused head costs no body read. One
 * deadline covers the whole head, and the request line counts towards the head's byte limit.
 */
#include <algorithm>
#include <map>

#include "head_text.hpp"
#include "lan/attachment_http.hpp"
#include "lan/pairing_http.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_agent::lan::pairing {
namespace {

using Headers = std::map<std::string, std::string, std::less<>>;

Error invalid(std::string message) {
  return net::http_error(net::kHttpInvalidData, std::move(message));
}

// Changes only A to Z, so the bytes of other UTF-8 characters pass through as they are. Header
// lookups depend on it, since they use lower-case names.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// The line with its surrounding white space (terminator included) removed: name and value.
support::Expected<void, Error> add_header(std::string_view line, Headers& headers) {
  if (!support::encoding::is_valid_utf8(line))
    return support::unexpected(invalid("HTTP head is not valid UTF-8"));
  // Splits at the first colon, so a value may hold more of them: "Host: a:80" gives "host" and
  // "a:80".
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return support::unexpected(invalid("invalid header"));
  std::string name = lower_ascii(trim_whitespace(line.substr(0, colon)));
  std::string value(trim_whitespace(line.substr(colon + 1)));
  // emplace leaves an existing name alone and reports it, so "Host" followed by "HOST" is refused
  // instead of one value silently winning.
  if (!headers.emplace(std::move(name), std::move(value)).second) {
    return support::unexpected(invalid("duplicate header"));
  }
  return {};
}

// Decimal digits with an optional leading "+", fitting in 64 bits.
support::Expected<std::uint64_t, Error> content_length(const Headers& headers) {
  auto found = headers.find("content-length");
  // No header means no body.
  if (found == headers.end()) return std::uint64_t{0};
  std::string_view digits = found->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return support::unexpected(invalid("invalid content-length"));
  std::uint64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return support::unexpected(invalid("invalid content-length"));
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while for 6 the bound drops
    // to 1844674407370955160 and the number is refused.
    if (length > (UINT64_MAX - digit) / 10) {
      return support::unexpected(invalid("invalid content-length"));
    }
    length = length * 10 + digit;
  }
  return length;
}

bool is_json_media_type(const Headers& headers) {
  auto found = headers.find("content-type");
  if (found == headers.end()) return false;
  std::string_view type = found->second;
  // Drops parameters, so "application/json; charset=utf-8" compares as "application/json". Without
  // a ";" the whole value stays.
  type = type.substr(0, type.find(';'));
  return equals_ignoring_ascii_case(trim_whitespace(type), "application/json");
}

std::string bearer_token(const Headers& headers) {
  auto found = headers.find("authorization");
  if (found == headers.end()) return {};
  std::string_view value = found->second;
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched case-sensitively. A missing header and a different scheme both give an
  // empty token, not an error.
  if (value.size() <= 6 || !value.starts_with(kScheme)) return {};
  return std::string(value.substr(kScheme.size()));
}

boost::asio::awaitable<support::Expected<std::string, Error>> read_body(net::HttpStream& stream,
                                                                        std::size_t length) {
  std::string body;
  body.reserve(length);
  auto read = co_await stream.read_exact(body, length);
  SUPPORT_CO_RETURN_IF_ERROR(read);
  co_return body;
}

}  // namespace

boost::asio::awaitable<support::Expected<Request, Error>> read_request(net::HttpStream& stream,
                                                                       net::HttpLimits limits) {
  using attachment_http::bounded_line;
  const net::Clock::time_point deadline = net::Clock::now() + limits.pairing_head_time;

  auto request_line = co_await bounded_line(stream, deadline, limits.pairing_request_line_bytes);
  SUPPORT_CO_RETURN_IF_ERROR(request_line);
  if (!support::encoding::is_valid_utf8(*request_line)) {
    co_return support::unexpected(invalid("HTTP head is not valid UTF-8"));
  }
  auto tokens = split_whitespace(*request_line);
  if (tokens.size() != 3 || tokens[2] != "HTTP/1.1") {
    co_return support::unexpected(invalid("invalid request"));
  }
  Request request;
  request.method = tokens[0];
  request.target = tokens[1];

  Headers headers;
  std::size_t head_bytes = request_line->size();
  while (true) {
    // min keeps the subtraction from wrapping: with a limit of 100, 30 bytes used leave 70, and
    // 120 used leave 0.
    std::size_t left = limits.pairing_head_bytes - std::min(limits.pairing_head_bytes, head_bytes);
    auto line = co_await bounded_line(stream, deadline, left);
    SUPPORT_CO_RETURN_IF_ERROR(line);
    head_bytes += line->size();
    if (*line == "\r\n") break;  // a bare line feed does not end the head
    auto added = add_header(*line, headers);
    SUPPORT_CO_RETURN_IF_ERROR(added);
  }

  if (headers.contains("origin") || headers.contains("transfer-encoding")) {
    co_return support::unexpected(invalid("unsupported browser/transfer request"));
  }
  auto length = content_length(headers);
  SUPPORT_CO_RETURN_IF_ERROR(length);
  // Must come before read_body, which reserves the full announced length up front.
  if (*length > limits.pairing_body_bytes) co_return support::unexpected(invalid("body too large"));
  if (request.method == "POST" && !is_json_media_type(headers)) {
    co_return support::unexpected(invalid("expected JSON"));
  }
  request.token = bearer_token(headers);

  auto body = co_await read_body(stream, static_cast<std::size_t>(*length));
  SUPPORT_CO_RETURN_IF_ERROR(body);
  request.body = std::move(*body);
  co_return request;
}

}  // namespace orbivel_agent::lan::pairing
