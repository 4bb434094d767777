/*
 * Reads one HTTP response from a byte source and serialises it for its consumer. The head is
 * collected up to the blank line and parsed into a status, headers and a body length, and exactly
 * that many body bytes are then read in chunks, with progress reported after each. The finished
 * response becomes either one JSON object with the body as a number array, or a JSON line followed
 * by the raw body.
 */
#include "transport/http_response.hpp"
#include "context/errors.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::transport {
namespace {

using support::unexpected;

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_field(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits with an optional leading "+", within `max`.
template <typename T>
std::optional<T> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for T fails instead of wrapping, so a status of 70000 does not fit 16 bits
  // and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

support::Result<ResponseHead> parse_response_head(std::string_view head, std::uint64_t max_body) {
  // Header text later goes into JSON strings, which have to be valid UTF-8.
  if (!support::encoding::is_valid_utf8(head)) {
    return support::fail("transport.invalid_response", "Agent returned invalid HTTP headers");
  }
  ResponseHead result;
  std::size_t at = head.find("\r\n");
  const std::string_view status_line = head.substr(0, at);
  {
    std::vector<std::string_view> parts;
    std::string_view rest = status_line;
    while (true) {
      while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size() && !space(rest[end])) ++end;
      parts.push_back(rest.substr(0, end));
      // The first two words are enough: "HTTP/1.1 200 OK" gives the status 200, and the reason
      // phrase is never looked at.
      if (parts.size() == 2) break;
      rest.remove_prefix(end);
    }
    const auto status = parts.size() == 2 ? decimal<std::uint16_t>(parts[1]) : std::nullopt;
    if (!status)
      return support::fail("transport.invalid_response", "Agent returned an invalid HTTP status");
    result.status = *status;
  }
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, at == std::string_view::npos ? head.npos : at - start);
    // The empty line ends the headers; without it, the loop stops after the last line, when find
    // returns npos.
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return support::fail("transport.invalid_response", "Agent returned invalid HTTP headers");
    }
    std::string name(trim_field(line.substr(0, colon)));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Names are in lowercase by now, so Content-Length and content-length collide. A repeated name
    // fails, whichever header it is, so two conflicting lengths cannot both arrive.
    if (!result.headers.emplace(std::move(name), std::string(trim_field(line.substr(colon + 1))))
             .second) {
      return support::fail("transport.invalid_response", "Agent returned duplicate HTTP headers");
    }
  }
  // The body is read by length alone, so a chunked one could not be decoded.
  if (result.headers.contains("transfer-encoding")) {
    return support::fail("transport.invalid_response",
                         "Agent returned unsupported HTTP transfer encoding");
  }
  const auto found = result.headers.find("content-length");
  const auto length =
      found == result.headers.end() ? std::nullopt : decimal<std::uint64_t>(found->second);
  // The length is mandatory: a response without the field fails here even if it has no body.
  if (!length)
    return support::fail("transport.invalid_response",
                         "Agent returned an invalid HTTP content length");
  if (*length > max_body) {
    return support::fail("transport.invalid_response",
                         "Agent returned an oversized HTTP response body");
  }
  result.content_length = *length;
  return result;
}

// The coroutine holds source and progress by reference, so both must outlive it until it
// completes.
boost::asio::awaitable<support::Result<AttachmentHttpResponse>> read_http_response_progress(
    ByteSource& source, std::uint64_t max_body, const Progress& progress) {
  std::string head;
  while (true) {
    std::uint8_t byte = 0;
    // Reading one byte at a time stops exactly at the blank line, so no body byte is consumed with
    // the head.
    auto read = co_await source.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!read) {
      co_return support::fail(context::prefixed("Could not read attachment response headers: ",
                                                std::move(read).error()));
    }
    head.push_back(static_cast<char>(byte));
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    // Tested after the terminator, so a head of exactly kMaxResponseHead bytes still passes if it
    // ends there.
    if (head.size() >= kMaxResponseHead) {
      co_return support::fail("transport.invalid_response",
                              "Agent returned oversized HTTP headers");
    }
  }
  auto parsed = parse_response_head(head, max_body);
  if (!parsed) co_return unexpected(parsed.error());

  AttachmentHttpResponse response;
  response.status = parsed->status;
  response.headers = std::move(parsed->headers);
  const std::uint64_t total = parsed->content_length;
  // The body grows as it arrives: a length the peer announces is not trusted with memory.
  response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, kReadChunk)));
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(total, kReadChunk)));
  std::uint64_t loaded = 0;
  // With 64 KiB chunks, a body of 150000 bytes is read as 65536, 65536 and 18928, giving three
  // progress calls, the last with loaded equal to total. An empty body skips the loop and reports
  // no progress.
  while (loaded < total) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(total - loaded, chunk.size()));
    // A read fills its chunk, however the stream splits it (TLS hands over 16 KiB records), so
    // the page sees one progress event per 64 KiB.
    std::size_t filled = 0;
    while (filled < want) {
      auto read =
          co_await source.read_some(std::span<std::uint8_t>(chunk.data() + filled, want - filled));
      if (!read) {
        co_return support::fail(context::prefixed("Could not read attachment response body: ",
                                                  std::move(read).error()));
      }
      filled += *read;
    }
    response.body.insert(response.body.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(filled));
    loaded += filled;
    if (progress) progress(loaded, total);
  }
  co_return response;
}

void append_byte_array(std::span<const std::uint8_t> bytes, std::string& out) {
  // Each byte takes at most three digits and a comma, plus two brackets overall. The
  // four-character buffer below therefore always has room.
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bytes[i]);
    (void)ec;
    out.append(digits, end);
  }
  out += ']';
}

namespace {

// {"status":n,"headers":{...} without its closing brace.
void append_status_and_headers(const AttachmentHttpResponse& response, std::string& out) {
  // Leaves the outer object open, so each caller must add the closing brace, with or without
  // further fields.
  out += "{\"status\":" + std::to_string(response.status) + ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) out += ',';
    first = false;
    support::json::write_string(name, out);
    out += ':';
    support::json::write_string(value, out);
  }
  out += '}';
}

}  // namespace

// A body of "hi" is written as [104,105], so arbitrary bytes survive in JSON text.
std::string response_json(const AttachmentHttpResponse& response) {
  std::string out;
  append_status_and_headers(response, out);
  out += ",\"body\":";
  append_byte_array(response.body, out);
  out += '}';
  return out;
}

// The first line feed separates the JSON from the body, which relies on write_string escaping line
// feeds within header text. The body follows as raw bytes up to the end of the frame.
std::string response_frame(const AttachmentHttpResponse& response) {
  std::string out;
  append_status_and_headers(response, out);
  out += "}\n";
  out.reserve(out.size() + response.body.size());
  out.append(response.body.begin(), response.body.end());
  return out;
}

std::string progress_json(std::uint64_t loaded, std::uint64_t total) {
  return "{\"type\":\"AttachmentProgress\",\"loaded\":" + std::to_string(loaded) +
         ",\"total\":" + std::to_string(total) + "}";
}

}  // namespace orbivel_desktop::transport
