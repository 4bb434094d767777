// The attachment surface of the agent's port: files a device attaches to a turn, under
// /v1/sessions/{session}/attachments. A device declares an upload (name, MIME type, size,
// SHA-256), sends its content, and may read the metadata, the content or the PNG preview, or
// delete it. The same handling serves a LAN connection and a relayed attachment stream.
//
// Who may act: a device admitted by the access table with its header credential, and only while
// it holds an authenticated agent-protocol connection in the hub under that same credential.
// Every store change runs under the access table's read lock right after a fresh admission
// (Admission::commit), so a revocation lands wholly before or wholly after it; a transfer also
// watches the access revision and is abandoned, without an answer, once its device is out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "data_directory/error.hpp"
#include "net/http_limits.hpp"
#include "net/http_stream.hpp"
#include "store/sqlite_store.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::lan::attachment_http {

using Duration = std::chrono::steady_clock::duration;

struct AttachmentSettings {
  Duration head_time = std::chrono::seconds(10);  // request line and headers, from hand-over
  std::size_t request_line_bytes = 8192;          // line feed included
  std::size_t head_bytes = 16384;                 // request line, headers, blank line
  Duration route_time = std::chrono::seconds(120);
  std::size_t declaration_bytes = 16384;
  Duration declaration_time = std::chrono::seconds(30);
  std::uint64_t content_bytes = 20 * 1024 * 1024;
  std::size_t piece_bytes = 64 * 1024;
  Duration piece_time = std::chrono::seconds(30);
  net::HttpLimits http;  // the answer's write limit
};

// What every attachment request of one listener shares.
struct AttachmentService {
  store::SqliteStore store;
  std::shared_ptr<access::Access> access;
  std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub;
  boost::asio::any_io_executor blocking;  // store operations and file work
  AttachmentSettings settings;
};

// Why a route refused a request or failed: each code is the answer's "error", with one status
// (failure_answer): "invalid_request" 400, "unauthorized" 401, "not_found" 404, "conflict" 409,
// "too_large" 413, "unsupported" 415 and "invalid_attachment" 422, whose message (a store
// message, a time-out) is kept for diagnostics and never sent to the client.
inline constexpr std::string_view kRouteBadRequest = "invalid_request";
inline constexpr std::string_view kRouteUnauthorized = "unauthorized";
inline constexpr std::string_view kRouteNotFound = "not_found";
inline constexpr std::string_view kRouteConflict = "conflict";
inline constexpr std::string_view kRouteTooLarge = "too_large";
inline constexpr std::string_view kRouteUnsupported = "unsupported";
inline constexpr std::string_view kRouteInvalid = "invalid_attachment";

inline Error route_failure(std::string_view code, std::string cause = {}) {
  return Error(std::string(code), std::move(cause));
}

using RouteResult = support::Expected<void, Error>;
struct FailureAnswer {
  int status;
  std::string_view code;
};
// The answer to a failed route; a code of no route's is answered as "invalid_attachment".
FailureAnswer failure_answer(const Error& failure);

// Who is asking, as the request's headers and connection say.
class Admission {
 public:
  Admission(std::string device_id, std::string token, access::Peer peer,
            std::shared_ptr<access::Access> access,
            std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub);

  const std::string& device_id() const { return device_id_; }

  // The access table admits the device id and token through this peer, and the hub holds an
  // authenticated connection of the device under the very credential the token proves.
  bool current() const;
  // current(), or the failure unauthorized.
  RouteResult check() const;
  // check(), then `operation` (a store call answering a StoreResult) under the access table's
  // read lock, refused there too when the device lost its access meanwhile: unauthorized when
  // the admission refused it, invalid with the store's error when the operation failed. Blocks:
  // run it on a blocking worker.
  template <typename Operation>
  auto commit(Operation&& operation) const
      -> support::Expected<typename std::invoke_result_t<Operation&>::value_type, Error> {
    using Value = typename std::invoke_result_t<Operation&>::value_type;
    const Error refused = route_failure(kRouteUnauthorized);
    if (!current()) return support::unexpected(refused);
    std::optional<Error> store_failure;
    auto done =
        access_->with_peer(device_id_, token_, peer_, [&]() -> support::Expected<Value, Error> {
          auto result = operation();
          if (!result) {
            store_failure = route_failure(kRouteInvalid, result.error().message);
            return support::unexpected(*store_failure);
          }
          return std::move(*result);
        });
    if (store_failure) {
      return support::unexpected(std::move(*store_failure));
    }
    if (!done) return support::unexpected(refused);
    return std::move(*done);
  }

 private:
  std::string device_id_;
  std::string token_;
  access::Peer peer_;
  std::shared_ptr<access::Access> access_;
  std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub_;
};

// Serves one request on `stream`, read from its first byte, and writes at most one answer; the
// caller closes the connection afterwards. Returns an error only when writing the answer failed.
boost::asio::awaitable<support::Expected<void, Error>> handle_authorized(
    net::HttpStream& stream, std::shared_ptr<const AttachmentService> service, access::Peer peer);

// --- Pieces of the request, exposed for their tests ----------------------------------------

using Headers = std::map<std::string, std::string, std::less<>>;

// "content-length": decimal digits after an optional "+", fitting in 64 bits, else
// bad_request (also when missing); above `maximum`, too_large.
support::Expected<std::uint64_t, Error> body_length(const Headers& headers, std::uint64_t maximum);

// The body of a declaration: an object with "name", "mimeType", "sizeBytes" (unsigned) and
// "sha256"; other keys are skipped. Nothing when the body is not such an object.
struct UploadMetadata {
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
std::optional<UploadMetadata> read_upload_metadata(std::string_view body);

// Seconds since the Unix epoch, 0 before it.
std::int64_t now();

}  // namespace orbivel_agent::lan::attachment_http
