/*
 * Turns one request into one response through a chain of early returns, so the first check that
 * fails decides the answer. Resource data is read from the recorder, wrapped by the success
 * helpers and written as JSON through the field tables that the json_record overloads supply.
 * Refusals take a shorter path through json_response. Both paths end in bounded_json_response,
 * which alone sets the size limit, the common headers and the treatment of HEAD. The handler state
 * is only read.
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
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace orbivel_diagnostics_http {
namespace {

namespace json = support::json;
using diagnostics::Component;
using support::json::TextWriter;

// The member order matters, because info_of fills this record by position.
struct Info {
  Component component = Component::Agent;
  std::string version;
  std::string started_at;
  std::uint64_t uptime_ms = 0;
  std::vector<std::string> capabilities;
  Limits limits;
};

// The pointer argument only selects the overload by type and is never read. The table is built on
// the first call and shared afterwards, so returning a reference is sound.
const json::RecordSpec<Info>& json_record(const Info*) {
  static const json::RecordSpec<Info> spec{
      "Info",
      {json::required<&Info::component>("component"), json::required<&Info::version>("version"),
       json::required<&Info::started_at>("started_at"),
       json::required<&Info::uptime_ms>("uptime_ms"),
       json::list<&Info::capabilities>("capabilities"), json::required<&Info::limits>("limits")}};
  return spec;
}

// The uptime is read anew for each request, while the limits come from the defaults of their type.
// "targets" is listed only for the agent, matching the component check in dispatch; the two must
// change together.
Info info_of(const ApiState& state) {
  Info info{state.component, state.version, state.started_at, state.recorder.uptime_ms(), {}, {}};
  info.capabilities = {"snapshot", "pending", "events"};
  if (info.component == Component::Agent) info.capabilities.emplace_back("targets");
  return info;
}

// A success: these members, then "data" with the resource's record.
struct Envelope {
  std::uint64_t api_version = 1;
  std::string process_instance;
  std::string generated_at;
};

// "data" is absent from this table because its type differs by resource; success writes it after
// these fields.
const json::RecordSpec<Envelope>& json_record(const Envelope*) {
  static const json::RecordSpec<Envelope> spec{
      "Envelope",
      {json::required<&Envelope::api_version>("api_version"),
       json::required<&Envelope::process_instance>("process_instance"),
       json::required<&Envelope::generated_at>("generated_at")}};
  return spec;
}

// A refusal: {"error":{...}}.
struct Refusal {
  ErrorBody error;
};

const json::RecordSpec<Refusal>& json_record(const Refusal*) {
  static const json::RecordSpec<Refusal> spec{"Refusal",
                                              {json::required<&Refusal::error>("error")}};
  return spec;
}

// Runs the callback at once on a writer that appends to the body. If the writer reports a failure,
// the partial text is discarded and an empty object is returned, so callers always get complete
// JSON.
std::string serialize(const std::function<void(TextWriter&)>& write) {
  std::string body;
  body.reserve(128);
  TextWriter writer(body);
  write(writer);
  return writer.ok() ? body : std::string("{}");
}

// The callback must write exactly one value, since it is called right after the "data" key. Status
// 200 is provisional: an oversized body is turned into a 500 in the last step.
Response success(const ApiState& state, bool head,
                 const std::function<void(TextWriter&)>& write_data) {
  std::string body = serialize([&](TextWriter& out) {
    const Envelope envelope{1, state.process_instance, diagnostics::utc_timestamp_now()};
    out.begin_object();
    // Writes the members without braces of their own, which lets "data" join them in the same
    // object.
    json::write_fields(envelope, out);
    out.key("data");
    write_data(out);
    out.end_object();
  });
  return bounded_json_response(200, head, std::move(body));
}

// Capturing the payload by reference is sufficient because the callback runs before this function
// returns.
template <typename Payload>
Response success_with(const ApiState& state, bool head, const Payload& payload) {
  return success(state, head, [&](TextWriter& out) { json::write(payload, out); });
}

// Refusals made here are never retryable, as repeating the same request would not help; busy
// builds its own error for that reason.
Response refuse(unsigned status, bool head, std::string_view code, std::string_view message) {
  return json_response(status, head, {std::string(code), std::string(message), false});
}

Response busy(bool head) {
  return json_response(503, head, {"recorder_unavailable", "diagnostic recorder is busy", true});
}

Response not_found(bool head) {
  return refuse(404, head, "not_found", "unknown diagnostics path");
}

// Defaults apply only to absent keys: with no query the page starts after 0 with a limit of 100,
// but "limit=" holds an empty value, which does not parse and gives 400.
Response events_resource(const ApiState& state, bool head, const Query& query,
                         const std::optional<std::string>& session) {
  const auto after = parse_unsigned(query.after.value_or("0"));
  if (!after) return refuse(400, head, "invalid_query", "after must be an unsigned integer");
  const auto limit = parse_unsigned(query.limit.value_or("100"));
  if (!limit) return refuse(400, head, "invalid_query", "limit must be an unsigned integer");
  // Comparing in 64 bits before the cast below means no large value can be shortened into an
  // acceptable one. A limit of 0 passes this test and is left to the recorder to judge.
  if (*limit > diagnostics::kMaxEventsPage) {
    return refuse(413, head, "limit_too_large", "limit must be between 1 and 500");
  }
  auto page = state.recorder.events(*after, static_cast<std::size_t>(*limit), session);
  if (!page) {
    // Only a busy recorder is worth retrying; other query errors are answered as a bad limit.
    if (page.error() == diagnostics::QueryError::Busy) return busy(head);
    return refuse(400, head, "invalid_query", "limit must be between 1 and 500");
  }
  return success_with(state, head, *page);
}

}  // namespace

// These are the reported values only. The size actually enforced is kMaxResponseBytes, so changing
// one bound means changing both.
const json::RecordSpec<Limits>& json_record(const Limits*) {
  static const json::RecordSpec<Limits> spec{
      "Limits",
      {json::required<&Limits::max_events>("max_events"),
       json::required<&Limits::event_ring_capacity>("event_ring_capacity"),
       json::required<&Limits::max_response_bytes>("max_response_bytes"),
       json::required<&Limits::max_records_per_collection>("max_records_per_collection"),
       json::required<&Limits::max_safe_string_bytes>("max_safe_string_bytes")}};
  return spec;
}

const json::RecordSpec<ErrorBody>& json_record(const ErrorBody*) {
  static const json::RecordSpec<ErrorBody> spec{
      "ErrorBody",
      {json::required<&ErrorBody::code>("code"), json::required<&ErrorBody::message>("message"),
       json::required<&ErrorBody::retryable>("retryable")}};
  return spec;
}

// Names are compared exactly, including case, and the first match wins. The pointer refers into
// the header list and lasts only until that list changes; it is null when the name is absent.
const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

Response bounded_json_response(unsigned status, bool head, std::string body) {
  // A body of exactly 1,048,576 bytes is still sent. One byte more replaces it with a short fixed
  // error, which needs no second size check.
  if (body.size() > kMaxResponseBytes) {
    status = 500;
    const Refusal refusal{{"response_too_large", "diagnostic response exceeded its bound", false}};
    body = serialize([&](TextWriter& out) { json::write(refusal, out); });
  }
  Response response;
  response.status = status;
  // The length must be taken before the body is moved below. HEAD thereby reports the size that
  // GET would send.
  response.headers = {{"content-type", "application/json; charset=utf-8"},
                      {"x-content-type-options", "nosniff"},
                      {"content-length", std::to_string(body.size())}};
  if (!head) response.body = std::move(body);
  return response;
}

Response json_response(unsigned status, bool head, const ErrorBody& error) {
  const Refusal refusal{error};
  std::string body = serialize([&](TextWriter& out) { json::write(refusal, out); });
  return bounded_json_response(status, head, std::move(body));
}

// The order of checks is visible to clients: a repeated "limit" on an unknown path is answered 400
// for the query, not 404 for the path.
Response dispatch(const ApiState& state, const Request& request) {
  const bool head = request.method == "HEAD";
  // A missing header and a different one get the same answer, and the comparison is exact, port
  // included.
  if (!request.host || *request.host != state.authority) {
    return refuse(400, head, "invalid_host", "Host must match the bound loopback address");
  }
  if (request.method != "GET" && !head) {
    // The method is known not to be HEAD here, so the error body is always included. "allow" is
    // appended because the common headers are set by the shared last step.
    Response response = refuse(405, false, "method_not_allowed", "only GET and HEAD are supported");
    response.headers.push_back({"allow", "GET, HEAD"});
    return response;
  }

  // The views below point into the request's own string, which outlives them.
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
  // A target without "?" and one ending in "?" are alike: all fields stay absent.
  if (!query_text.empty()) {
    auto decoded = decode_query(query_text);
    if (!decoded) return refuse(400, head, "invalid_query", "query parameters are invalid");
    query = std::move(*decoded);
  }
  // The session is checked before the path is looked at, so an unacceptable one is refused even
  // for resources that do not use it.
  std::optional<std::string> session;
  if (query.session) {
    session = diagnostics::safe_identifier(*query.session);
    if (!session) return refuse(400, head, "invalid_query", "session must be a safe identifier");
  }

  if (path == "/debug/v1/info") {
    return success_with(state, head, info_of(state));
  }
  if (path == "/debug/v1/events") return events_resource(state, head, query, session);
  if (path == "/debug/v1/pending") {
    const auto pending = state.recorder.pending(session);
    // An empty result means that the recorder was busy, not that nothing is pending.
    return pending ? success_with(state, head, *pending) : busy(head);
  }
  if (path == "/debug/v1/targets") {
    // Other components answer as if the path did not exist, in line with the capabilities they
    // report.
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

// Unwanted characters are dropped, not replaced: "1.2_3 b" becomes "1.23b". Scanning stops at the
// first character that would not fit, so the result is a filtered beginning of the text.
std::string bounded_version(std::string_view version) {
  constexpr std::size_t kMaxBytes = 64;
  std::string kept;
  std::size_t i = 0;
  while (i < version.size()) {
    // A character counts with its UTF-8 length; a byte that starts none counts as one.
    const std::size_t length =
        std::max<std::size_t>(support::encoding::utf8_sequence_length(version, i), 1);
    // The full length counts even for a character that would be dropped. With 63 bytes kept, a
    // two-byte letter ends the scan, although a single digit after it would have fitted.
    if (kept.size() + length > kMaxBytes) break;
    const char c = version[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '+') {
      kept.push_back(c);
    }
    // Advancing by the whole sequence keeps its later bytes from being examined as characters; the
    // minimum of 1 guarantees progress on malformed input.
    i += length;
  }
  return kept.empty() ? std::string("unknown") : kept;
}

SystemTimeNanos SystemTimeNanos::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A negative count must be caught before the cast, which would turn it into an enormous unsigned
  // value.
  return {nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos)};
}

// Takes decimal digits from the lowest upwards and puts each in front: 120 yields "0", "20", then
// "120". Zero is handled first because the loop would not run for it and the text would be empty.
std::string SystemTimeNanos::to_string() const {
  if (value == 0) return "0";
  std::string digits;
  for (unsigned __int128 rest = value; rest != 0; rest /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
  }
  return digits;
}

}  // namespace orbivel_diagnostics_http
