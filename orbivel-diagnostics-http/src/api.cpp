/*
 * Turns one diagnostics HTTP request into a complete response without doing any network work
 * itself. dispatch checks host, method, target, query and session in that order, then picks a
 * resource by exact path and reads it from the recorder. Successful data is wrapped in a common
 * envelope, while refusals share one error shape; both pass through bounded_json_response, which
 * enforces the size bound and sets the headers. A recorder that yields nothing is answered with a
 * retryable 503.
 */
#include "orbivel_diagnostics_http/api.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "diagnostics/identifier.hpp"
#include "diagnostics/records_json.hpp"
#include "diagnostics/timestamp.hpp"
#include "orbivel_diagnostics_http/query.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"

namespace orbivel_diagnostics_http {
namespace {

using diagnostics::Component;
using support::json::TextWriter;

// The text members are views into the ApiState, so an Info must not outlive the state it was built
// from.
struct Info {
  Component component;
  std::string_view version;
  std::string_view started_at;
  std::uint64_t uptime_ms;
};

void write_info(TextWriter& out, const Info& info) {
  const Limits limits;
  out.begin_object();
  out.key("component");
  out.string(diagnostics::to_text(info.component));
  out.key("version");
  out.string(info.version);
  out.key("started_at");
  out.string(info.started_at);
  out.key("uptime_ms");
  out.number(info.uptime_ms);
  out.key("capabilities");
  out.begin_array();
  for (std::string_view capability : {"snapshot", "pending", "events"}) out.string(capability);
  // Matches dispatch, which serves the targets path for the Agent component only.
  if (info.component == Component::Agent) out.string("targets");
  out.end_array();
  out.key("limits");
  out.begin_object();
  out.key("max_events");
  out.number(limits.max_events);
  out.key("event_ring_capacity");
  out.number(limits.event_ring_capacity);
  out.key("max_response_bytes");
  out.number(limits.max_response_bytes);
  out.key("max_records_per_collection");
  out.number(limits.max_records_per_collection);
  out.key("max_safe_string_bytes");
  out.number(limits.max_safe_string_bytes);
  out.end_object();
  out.end_object();
}

// Runs the callback on a writer that appends to a local string. If the writer reports a problem,
// the whole body is dropped for an empty object, so partial JSON is not sent.
std::string serialize(const std::function<void(TextWriter&)>& write) {
  std::string body;
  body.reserve(128);
  TextWriter writer(body);
  write(writer);
  return writer.ok() ? body : std::string("{}");
}

// write_data fills the "data" member, so it has to write exactly one JSON value. The 200 can still
// become a 500 if the finished body is over the bound.
Response success(const ApiState& state, bool head,
                 const std::function<void(TextWriter&)>& write_data) {
  std::string body = serialize([&](TextWriter& out) {
    out.begin_object();
    out.key("api_version");
    out.number(std::uint64_t{1});
    out.key("process_instance");
    out.string(state.process_instance);
    out.key("generated_at");
    out.string(diagnostics::utc_timestamp_now());
    out.key("data");
    write_data(out);
    out.end_object();
  });
  return bounded_json_response(200, head, std::move(body));
}

template <typename Payload>
Response success_with(const ApiState& state, bool head, const Payload& payload) {
  return success(state, head, [&](TextWriter& out) { diagnostics::write_json(out, payload); });
}

Response refuse(unsigned status, bool head, std::string_view code, std::string_view message) {
  return json_response(status, head, {std::string(code), std::string(message), false});
}

// The only error built here that tells the client to retry.
Response busy(bool head) {
  return json_response(503, head, {"recorder_unavailable", "diagnostic recorder is busy", true});
}

Response not_found(bool head) {
  return refuse(404, head, "not_found", "unknown diagnostics path");
}

Response events_resource(const ApiState& state, bool head, const Query& query,
                         const std::optional<std::string>& session) {
  // Defaults go through the same parser as client input: a missing after means 0, a missing limit
  // means 100.
  const auto after = parse_unsigned(query.after.value_or("0"));
  if (!after) return refuse(400, head, "invalid_query", "after must be an unsigned integer");
  const auto limit = parse_unsigned(query.limit.value_or("100"));
  if (!limit) return refuse(400, head, "invalid_query", "limit must be an unsigned integer");
  // Checked before the conversion to size_t, so an oversized number cannot be narrowed into an
  // acceptable one.
  if (*limit > diagnostics::kMaxEventsPage) {
    return refuse(413, head, "limit_too_large", "limit must be between 1 and 500");
  }
  auto page = state.recorder.events(*after, static_cast<std::size_t>(*limit), session);
  if (!page) {
    if (page.error() == diagnostics::QueryError::Busy) return busy(head);
    return refuse(400, head, "invalid_query", "limit must be between 1 and 500");
  }
  return success_with(state, head, *page);
}

}  // namespace

// Names are compared exactly, case included, and the ones set here are lower case: "allow" is
// found, "Allow" is not. The pointer refers into headers and is invalid once that list changes.
const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

Response bounded_json_response(unsigned status, bool head, std::string body) {
  // A body of exactly the limit passes. The replacement is built directly because json_response
  // itself ends in this function.
  if (body.size() > kMaxResponseBytes) {
    status = 500;
    body = serialize([](TextWriter& out) {
      out.begin_object();
      out.key("error");
      out.begin_object();
      out.key("code");
      out.string("response_too_large");
      out.key("message");
      out.string("diagnostic response exceeded its bound");
      out.key("retryable");
      out.boolean(false);
      out.end_object();
      out.end_object();
    });
  }
  Response response;
  response.status = status;
  // The length is taken before the body is moved or left out, so HEAD reports the same
  // content-length as the matching GET.
  response.headers = {{"content-type", "application/json; charset=utf-8"},
                      {"x-content-type-options", "nosniff"},
                      {"content-length", std::to_string(body.size())}};
  if (!head) response.body = std::move(body);
  return response;
}

Response json_response(unsigned status, bool head, const ErrorBody& error) {
  std::string body = serialize([&](TextWriter& out) {
    out.begin_object();
    out.key("error");
    out.begin_object();
    out.key("code");
    out.string(error.code);
    out.key("message");
    out.string(error.message);
    out.key("retryable");
    out.boolean(error.retryable);
    out.end_object();
    out.end_object();
  });
  return bounded_json_response(status, head, std::move(body));
}

// The order of checks decides which error wins: a malformed query on an unknown path gives 400,
// not 404.
Response dispatch(const ApiState& state, const Request& request) {
  const bool head = request.method == "HEAD";
  if (!request.host || *request.host != state.authority) {
    return refuse(400, head, "invalid_host", "Host must match the bound loopback address");
  }
  if (request.method != "GET" && !head) {
    // The method is neither GET nor HEAD here, so the error body is always included.
    Response response = refuse(405, false, "method_not_allowed", "only GET and HEAD are supported");
    response.headers.push_back({"allow", "GET, HEAD"});
    return response;
  }

  std::string_view target = request.target;
  // An absolute-form target ("http://host/path") names its path after the authority.
  if (const auto scheme = target.find("://"); !target.starts_with('/') && scheme != target.npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == target.npos ? std::string_view{} : target.substr(slash);
  }
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.empty()) path = "/";
  const std::string_view query_text =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  Query query;
  if (!query_text.empty()) {
    auto decoded = decode_query(query_text);
    if (!decoded) return refuse(400, head, "invalid_query", "query parameters are invalid");
    query = std::move(*decoded);
  }
  std::optional<std::string> session;
  // An unusable session is refused rather than ignored, since dropping it would widen the answer
  // to all sessions. This applies even to paths that do not use it.
  if (query.session) {
    session = diagnostics::safe_identifier(*query.session);
    if (!session) return refuse(400, head, "invalid_query", "session must be a safe identifier");
  }

  if (path == "/debug/v1/info") {
    const Info info{state.component, state.version, state.started_at, state.recorder.uptime_ms()};
    return success(state, head, [&](TextWriter& out) { write_info(out, info); });
  }
  if (path == "/debug/v1/events") return events_resource(state, head, query, session);
  if (path == "/debug/v1/pending") {
    const auto pending = state.recorder.pending(session);
    return pending ? success_with(state, head, *pending) : busy(head);
  }
  if (path == "/debug/v1/targets") {
    // Other components answer exactly as for an unknown path, without asking the recorder.
    if (state.component != Component::Agent) return not_found(head);
    const auto targets = state.recorder.targets();
    return targets ? success_with(state, head, *targets) : busy(head);
  }
  if (path == "/debug/v1/snapshot") {
    const auto snapshot = state.recorder.snapshot(session);
    return snapshot ? success_with(state, head, *snapshot) : busy(head);
  }
  return not_found(head);
}

// Keeps ASCII letters, digits, dot, hyphen and plus, up to 64 bytes: "1.2 (x)" becomes "1.2x". A
// version with nothing left reads "unknown".
std::string bounded_version(std::string_view version) {
  constexpr std::size_t kMaxBytes = 64;
  std::string kept;
  std::size_t i = 0;
  while (i < version.size()) {
    // A character counts with its UTF-8 length; a byte that starts none counts as one.
    const std::size_t length = std::max<std::size_t>(
        support::encoding::utf8_sequence_length(version, i), 1);
    // The full character length is tested even if the character would be dropped, so with 63 bytes
    // kept a two-byte character ends the loop.
    if (kept.size() + length > kMaxBytes) break;
    const char c = version[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '+') {
      kept.push_back(c);
    }
    i += length;
  }
  return kept.empty() ? std::string("unknown") : kept;
}

SystemTimeNanos SystemTimeNanos::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would wrap to a huge unsigned
  // number.
  return {nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos)};
}

// Divides by ten and puts each remainder in front, so 305 yields 5, 0, 3 and reads "305". Zero is
// handled first because the loop would leave an empty string.
std::string SystemTimeNanos::to_string() const {
  if (value == 0) return "0";
  std::string digits;
  for (unsigned __int128 rest = value; rest != 0; rest /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
  }
  return digits;
}

}  // namespace orbivel_diagnostics_http
