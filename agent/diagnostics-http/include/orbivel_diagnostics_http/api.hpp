// The diagnostics API: a read-only JSON surface over the recorder, served under "/debug/v1".
//
// Every request the endpoint receives, whatever its method and path, goes to `dispatch`, which
// checks the Host header first (only the bound loopback authority is accepted, which keeps web
// pages that rebind a name to 127.0.0.1 out), then the method (GET and HEAD), then the query,
// and answers from the recorder without ever waiting for its lock: a busy recorder is answered
// 503 with `retryable` true. Successes are wrapped in an envelope; refusals are an error body.
// Both are compact JSON bounded to 1 MiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/kinds.hpp"
#include "diagnostics/recorder.hpp"
#include "support/json/record.hpp"

namespace orbivel_diagnostics_http {

// The fixed bounds the info resource reports.
struct Limits {
  std::uint64_t max_events = 500;
  std::uint64_t event_ring_capacity = 10000;
  std::uint64_t max_response_bytes = 1048576;
  std::uint64_t max_records_per_collection = 500;
  std::uint64_t max_safe_string_bytes = 256;
};
inline constexpr std::size_t kMaxResponseBytes = 1048576;
const support::json::RecordSpec<Limits>& json_record(const Limits*);

// The handler's state: built once per endpoint, never changed afterwards.
struct ApiState {
  std::string version;           // already reduced by `bounded_version`
  std::string process_instance;  // "<pid>-<nanoseconds since the epoch>" at start
  std::string started_at;
  std::string authority;  // the bound address's canonical text: the only accepted Host
  diagnostics::Recorder recorder;
  diagnostics::Component component = diagnostics::Component::Agent;
};

// What the handler needs of an HTTP request.
struct Request {
  std::string method;
  std::string target;               // the request target as it arrived, query included
  std::optional<std::string> host;  // the first Host header value
};

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // in the order they are written
  std::string body;             // empty for HEAD; content-length still tells the GET length

  const std::string* header(std::string_view name) const;
};

struct ErrorBody {
  std::string code;
  std::string message;
  bool retryable = false;
};
const support::json::RecordSpec<ErrorBody>& json_record(const ErrorBody*);

// The one handler; every outcome is a response.
Response dispatch(const ApiState& state, const Request& request);

// An error response: {"error":{"code":..,"message":..,"retryable":..}}.
Response json_response(unsigned status, bool head, const ErrorBody& error);

// The last step of every response: a body above 1 MiB becomes the "response_too_large" error
// with status 500; then the JSON headers; then, for HEAD, the body is left out.
Response bounded_json_response(unsigned status, bool head, std::string body);

// The version text the info resource shows: at most 64 bytes of ASCII letters, digits, ".",
// "-" and "+", or "unknown" when nothing is left.
std::string bounded_version(std::string_view version);

// The system time as nanoseconds since the Unix epoch, 0 before it.
struct SystemTimeNanos {
  unsigned __int128 value = 0;
  static SystemTimeNanos now();
  std::string to_string() const;
};

}  // namespace orbivel_diagnostics_http
