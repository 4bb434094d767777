// The desktop's one reader of HTTP/1.1 responses from agents: attachment transfers and owner API
// replies. The head is read byte by byte so that nothing after it is consumed, then exactly
// Content-Length bytes of body, never more than the caller's maximum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace orbivel_desktop::transport {

inline constexpr std::size_t kMaxResponseHead = 65'536;
inline constexpr std::size_t kReadChunk = 65'536;
// The bound of file content handed to or taken from the page.
inline constexpr std::uint64_t kMaxAttachmentBody = 20'971'520;
// The bound for owner API replies, which are small JSON documents.
inline constexpr std::uint64_t kMaxOwnerApiBody = 1'048'576;

// A connection the reader takes bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // At least one byte, or the failure's text (the end of the stream is a failure here).
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_some(
      std::span<std::uint8_t> into) = 0;
};

struct AttachmentHttpResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::uint8_t> body;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::uint64_t content_length = 0;
};

// Checks a complete head (up to and including its blank line) against `max_body`.
support::Result<ResponseHead> parse_response_head(std::string_view head, std::uint64_t max_body);

// Bytes received so far and the content length, after each read of the body.
using Progress = std::function<void(std::uint64_t loaded, std::uint64_t total)>;

// Every caller names a maximum: an unbounded Content-Length would size an allocation.
boost::asio::awaitable<support::Result<AttachmentHttpResponse>> read_http_response_progress(
    ByteSource& source, std::uint64_t max_body, const Progress& progress);

// {"status":n,"headers":{...},"body":[...]}.
std::string response_json(const AttachmentHttpResponse& response);
// The raw form for a call that came with a raw body: the line {"status":n,"headers":{...}} (JSON
// text never holds a raw line break), then "\n", then the body's bytes as they are.
std::string response_frame(const AttachmentHttpResponse& response);
// {"type":"AttachmentProgress","loaded":n,"total":n}.
std::string progress_json(std::uint64_t loaded, std::uint64_t total);
// Appends the bytes as a JSON array of numbers.
void append_byte_array(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace orbivel_desktop::transport
