/*
 * Serves one HTTP request for a session's attachments: declaring, uploading, reading and deleting
 * them. handle_authorized reads the head, answers preflights, admits the device and checks the
 * session, then runs route in parallel with a watcher that ends it when the device loses access.
 * Route functions write only their success answers and return failures as errors, which
 * handle_authorized turns into a response through failure_answer. Store and file work goes through
 * blocking, and admission is checked again after waits, because access can change during them.
 */
#include "lan/attachment_routes.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lan/attachment_http.hpp"
#include "lan/head_text.hpp"
#include "store/attachments.hpp"
#include "store/session_rows.hpp"
#include "support/async/offload.hpp"
#include "support/async/timeout.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::lan::attachment_http {
namespace {

namespace asio = boost::asio;
namespace js = support::json;
namespace attachments = store::attachments;

using Void = support::Expected<void, Error>;
using Segments = std::vector<std::string_view>;

// The code alone selects the status and text the client sees, through failure_answer.
support::Unexpected<Error> fail(std::string_view code) {
  return support::unexpected(route_failure(code));
}

// A failure answered as invalid_attachment; `text` stays on this side.
support::Unexpected<Error> route_invalid(std::string text) {
  return support::unexpected(route_failure(kRouteInvalid, std::move(text)));
}

// Header names are stored in this form, so lookups by lower-case name succeed and duplicates that
// differ only in case collide.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The target up to its first "?", split at every "/".
Segments path_segments(std::string_view target) {
  // The segments are views into the caller's target, which must outlive them.
  // "/v1/sessions/s1/attachments?x=1" gives "", "v1", "sessions", "s1" and "attachments": the
  // leading slash produces an empty first segment, so the session id has index 3.
  target = target.substr(0, target.find('?'));
  Segments segments;
  for (;;) {
    const std::size_t slash = target.find('/');
    segments.push_back(target.substr(0, slash));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return segments;
}

// An absent header and an empty one look the same to the caller.
std::string header(const Headers& headers, std::string_view name) {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// Without the exact, case-sensitive scheme the token is empty; the decision to refuse is left to
// Admission.
std::string bearer_token(const Headers& headers) {
  constexpr std::string_view kScheme = "Bearer ";
  const std::string value = header(headers, "authorization");
  if (value.size() < kScheme.size() || !value.starts_with(kScheme)) return {};
  return value.substr(kScheme.size());
}

asio::awaitable<Void> empty_object(net::HttpStream& stream, int status,
                                   const AttachmentSettings& s) {
  co_return co_await response(stream, status, "application/json", {}, "{}", s.http);
}

// Sends only the code. The error's message is not put into the answer.
asio::awaitable<Void> error_answer(net::HttpStream& stream, const Error& failure,
                                   const AttachmentSettings& settings) {
  const FailureAnswer answer = failure_answer(failure);
  js::Object body;
  body.insert_or_assign("error", std::string(answer.code));
  co_return co_await json(stream, answer.status, std::move(body), settings.http);
}

// `HttpStream::read_exact` within `limit`; a time-out or an early end fails the route as
// invalid.
asio::awaitable<RouteResult> read_within(net::HttpStream& stream, std::string& into,
                                         std::size_t length, Duration limit) {
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // the stream's own error.
  auto read = co_await support::async::with_timeout(stream.read_exact(into, length), limit);
  if (!read) co_return route_invalid("attachment body timed out");
  if (!*read) co_return route_invalid(read->error().message);
  co_return RouteResult();
}

// Moves store and file calls to the service's blocking executor. The callers' lambdas capture
// locals by reference, so those locals must stay alive while the work runs.
template <typename Work>
auto blocking(const AttachmentService& service, Work&& work) {
  return support::async::offload(service.blocking, std::forward<Work>(work));
}

// What the route functions share about one request. The segments point into the target string held
// by handle_authorized, so a Request must not outlive that call.
struct Request {
  std::shared_ptr<const AttachmentService> service;
  std::string session_id;
  std::string method;
  Segments segments;
  Headers headers;
  Admission admission;
};

// Registers an upload before any content is sent. The answer carries the attachment id, which the
// client then puts into the path of its PUT request.
asio::awaitable<RouteResult> declare(net::HttpStream& stream, const Request& request) {
  const AttachmentService& service = *request.service;
  const auto key = request.headers.find("idempotency-key");
  // The key is required and must be 1 to 128 bytes long.
  if (key == request.headers.end() || key->second.empty() || key->second.size() > 128) {
    co_return fail(kRouteBadRequest);
  }
  auto length = body_length(request.headers, service.settings.declaration_bytes);
  SUPPORT_CO_RETURN_IF_ERROR(length);
  std::string body;
  auto read = co_await read_within(stream, body, static_cast<std::size_t>(*length),
                                   service.settings.declaration_time);
  SUPPORT_CO_RETURN_IF_ERROR(read);
  auto metadata = read_upload_metadata(body);
  // A body of the wrong shape is a bad request (400), while well-formed metadata that fails
  // validation is unsupported (415).
  if (!metadata) co_return fail(kRouteBadRequest);
  if (!attachments::validate_attachment_metadata(metadata->name, metadata->mime_type,
                                                 metadata->size_bytes, metadata->sha256)) {
    co_return fail(kRouteUnsupported);
  }
  // The store call runs inside the admission's commit, with the device id taken from the admission
  // and not from the body.
  auto begun = co_await blocking(service, [&] {
    return request.admission.commit([&] {
      return attachments::begin_attachment_upload(
          service.store, request.session_id, request.admission.device_id(), key->second,
          metadata->name, metadata->mime_type, metadata->size_bytes, metadata->sha256);
    });
  });
  // Passed on with its own code, so failure_answer can choose the matching status.
  if (!begun) co_return support::unexpected(std::move(begun).error());
  js::Object answer;
  answer.insert_or_assign("attachmentId", begun->id);
  answer.insert_or_assign("status", std::string(attachments::status_text(begun->status)));
  auto written = co_await json(stream, 200, std::move(answer), service.settings.http);
  if (!written) co_return route_invalid(written.error().message);
  co_return RouteResult();
}

// Receives the content of a declared attachment. The bytes go to a staged file and are hashed on
// the way; only when length and digest match the declaration is the file published, so an aborted
// or wrong upload never reaches that step.
asio::awaitable<RouteResult> upload(net::HttpStream& stream, const Request& request,
                                    const std::string& id) {
  const AttachmentService& service = *request.service;
  const AttachmentSettings& settings = service.settings;
  // One content upload of an attachment at a time; held to the end of this one.
  auto lock = attachments::attachment_upload_lock(service.store, id);
  auto guard = co_await lock->lock();
  if (!guard) co_return route_invalid("attachment upload lock closed");
  // The wait for the lock can be long, so access is checked again, and the record is read afresh
  // below instead of reusing the one route looked up.
  SUPPORT_CO_RETURN_IF_ERROR(request.admission.check());

  auto record = co_await blocking(service, [&] {
    return attachments::attachment_record(service.store, request.session_id, id);
  });
  if (!record) co_return route_invalid(record.error().message);
  if (!*record) co_return fail(kRouteNotFound);
  // Only the device that declared the attachment may fill it; others get a conflict.
  if ((*record)->owner_device_id != request.admission.device_id()) co_return fail(kRouteConflict);
  auto length = body_length(request.headers, settings.content_bytes);
  SUPPORT_CO_RETURN_IF_ERROR(length);
  // The announced length must equal the declared size exactly. body_length has already refused
  // anything above the content limit, with 413 instead of 400.
  if (*length != (*record)->reference.size_bytes) co_return fail(kRouteBadRequest);

  auto declared = co_await blocking(service, [&] {
    return attachments::attachment_digest(service.store, request.session_id, id);
  });
  if (!declared) co_return route_invalid(declared.error().message);
  auto staged = co_await blocking(
      service, [&] { return attachments::staged_attachment_file(service.store, id); });
  if (!staged) co_return route_invalid(staged.error().message);

  support::crypto::Sha256Stream hash;
  std::string piece;
  piece.reserve(settings.piece_bytes);
  // Each turn takes at most piece_bytes, so memory use does not grow with the file: 10 bytes in
  // pieces of 4 are read as 4, 4 and 2. A length of 0 skips the loop and publishes an empty file.
  for (std::uint64_t remaining = *length; remaining > 0;) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, settings.piece_bytes));
    // Every piece gets its own piece_time. The loop never clears piece, so it relies on read_exact
    // replacing the old content.
    auto read = co_await read_within(stream, piece, size, settings.piece_time);
    SUPPORT_CO_RETURN_IF_ERROR(read);
    // Checked per piece, so a device that loses access midway adds nothing more to the file.
    SUPPORT_CO_RETURN_IF_ERROR(request.admission.check());
    hash.update(piece);
    auto written = co_await blocking(service, [&] { return staged->write(piece); });
    if (!written) co_return route_invalid(written.error().message);
    remaining -= size;
  }
  // Comes before publishing, so the attachment is not announced as stored while its bytes still
  // await a sync.
  auto synced = co_await blocking(service, [&] { return staged->sync(); });
  if (!synced) co_return route_invalid(synced.error().message);
  auto digest = hash.finish();
  if (!digest) co_return route_invalid(digest.error().message);
  const std::string received =
      support::encoding::hex_encode(support::encoding::ByteView(digest->data(), digest->size()));
  // A plain text comparison: the declared digest has to use the same letter case as hex_encode.
  if (received != *declared) co_return fail(kRouteConflict);

  // Publishing is the last step and takes over the staged file. It goes through commit, so the
  // admission is involved once more after the final piece.
  auto published = co_await blocking(service, [&] {
    return request.admission.commit([&] {
      return attachments::publish_attachment_upload(service.store, request.session_id,
                                                    request.admission.device_id(), id,
                                                    std::move(*staged), received);
    });
  });
  if (!published) co_return support::unexpected(std::move(published).error());
  auto answered = co_await json(stream, 200, js::to_value(published->reference), settings.http);
  if (!answered) co_return route_invalid(answered.error().message);
  co_return RouteResult();
}

// Loads the whole file before sending anything, so a file that cannot be opened can still be
// answered with 404 and the content length is known.
asio::awaitable<RouteResult> download(net::HttpStream& stream, const Request& request,
                                      const attachments::AttachmentRecord& record, bool preview) {
  const AttachmentService& service = *request.service;
  // A declared attachment without published content is treated as not found.
  if (record.status == attachments::AttachmentStatus::pending) co_return fail(kRouteNotFound);
  auto bytes = co_await blocking(service, [&]() -> std::optional<std::string> {
    std::filesystem::path path = record.path;
    if (preview) {
      auto found = attachments::attachment_preview_path(service.store, record.reference.id);
      if (!found) return std::nullopt;
      path = *found;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return content;
  });
  if (!bytes) co_return fail(kRouteNotFound);
  // Reading the file took time, so access is checked once more before any content leaves.
  SUPPORT_CO_RETURN_IF_ERROR(request.admission.check());
  // Previews are always sent as PNG, whatever the type of the attachment itself.
  const std::string type = preview ? std::string("image/png") : record.reference.mime_type;
  auto written = co_await response(stream, 200, type, {}, *bytes, service.settings.http);
  if (!written) co_return route_invalid(written.error().message);
  co_return RouteResult();
}

asio::awaitable<RouteResult> remove(net::HttpStream& stream, const Request& request,
                                    const std::string& id) {
  const AttachmentService& service = *request.service;
  auto deleted = co_await blocking(service, [&] {
    return request.admission.commit([&] {
      return attachments::delete_attachment(service.store, request.session_id,
                                            request.admission.device_id(), id);
    });
  });
  if (!deleted) {
    // Only a loss of authorisation keeps its code; every other store error is reported as a
    // conflict.
    co_return fail(deleted.error().code == kRouteUnauthorized ? kRouteUnauthorized
                                                              : kRouteConflict);
  }
  // Another device's attachment, or one already gone: nothing was removed, so nothing is
  // reported as deleted.
  if (!*deleted) co_return fail(kRouteNotFound);
  js::Object answer;
  answer.insert_or_assign("deleted", true);
  auto written = co_await json(stream, 200, std::move(answer), service.settings.http);
  if (!written) co_return route_invalid(written.error().message);
  co_return RouteResult();
}

// Picks the action from the method and the path. The caller guarantees at least five segments, so
// index 4 exists.
asio::awaitable<RouteResult> route(net::HttpStream& stream, const Request& request) {
  const AttachmentService& service = *request.service;
  SUPPORT_CO_RETURN_IF_ERROR(request.admission.check());
  const Segments& segments = request.segments;
  const std::string& method = request.method;
  // Five segments are the collection itself, ".../s1/attachments", which supports only POST. Past
  // this branch there are at least six, so index 5, the attachment id, can be read.
  if (segments.size() == 5) {
    if (segments[4] == "attachments" && method == "POST")
      co_return co_await declare(stream, request);
    co_return fail(kRouteNotFound);
  }
  if (segments[4] != "attachments") co_return fail(kRouteNotFound);
  const std::string id(segments[5]);
  // Looked up before the method is examined, so an unknown id gives 404 for every method.
  auto record = co_await blocking(service, [&] {
    return attachments::attachment_record(service.store, request.session_id, id);
  });
  if (!record) co_return route_invalid(record.error().message);
  if (!*record) co_return fail(kRouteNotFound);
  if (method == "DELETE" && segments.size() == 6) co_return co_await remove(stream, request, id);
  if (method == "PUT" && segments.size() == 7 && segments[6] == "content") {
    co_return co_await upload(stream, request, id);
  }
  if (method == "GET" && segments.size() == 6) {
    auto written =
        co_await json(stream, 200, js::to_value((*record)->reference), service.settings.http);
    if (!written) co_return route_invalid(written.error().message);
    co_return RouteResult();
  }
  if (method == "GET" && segments.size() == 7 &&
      (segments[6] == "content" || segments[6] == "preview")) {
    co_return co_await download(stream, request, **record, segments[6] == "preview");
  }
  // A wrong method or an unknown path tail ends here with 404; no separate status is used for
  // methods.
  co_return fail(kRouteNotFound);
}

// The route within its time limit: nothing when the limit passed first.
asio::awaitable<std::optional<RouteResult>> route_within(net::HttpStream& stream,
                                                         const Request& request) {
  co_return co_await support::async::with_timeout(route(stream, request),
                                                  request.service->settings.route_time);
}

// Ends once the request's device is no longer admitted after an access change, or the
// revision channel closed.
asio::awaitable<void> until_inadmissible(support::async::WatchReceiver<std::uint64_t> revision,
                                         const Admission& admission) {
  for (;;) {
    auto changed = co_await revision.changed();
    // A revision that leaves this device admitted, such as a change to another device, just starts
    // the next wait.
    if (!changed || !admission.current()) co_return;
  }
}

}  // namespace

// Maps an error code to the status and text for the client. Codes outside the table, including
// kRouteInvalid, fall through to 422.
FailureAnswer failure_answer(const Error& failure) {
  static constexpr std::array<FailureAnswer, 6> kAnswers = {{
      {400, kRouteBadRequest},
      {401, kRouteUnauthorized},
      {404, kRouteNotFound},
      {409, kRouteConflict},
      {413, kRouteTooLarge},
      {415, kRouteUnsupported},
  }};
  for (const FailureAnswer& answer : kAnswers) {
    if (answer.code == failure.code) return answer;
  }
  return {422, kRouteInvalid};
}

Admission::Admission(std::string device_id, std::string token, access::Peer peer,
                     std::shared_ptr<access::Access> access,
                     std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub)
    : device_id_(std::move(device_id)),
      token_(std::move(token)),
      peer_(std::move(peer)),
      access_(std::move(access)),
      hub_(std::move(hub)) {}

// Evaluated anew on each call, with nothing cached. The access rules and the hub must both accept
// the device and token, so withdrawing either one is enough to refuse.
bool Admission::current() const {
  return access_->admits(device_id_, token_, peer_) && hub_->matches_credential(device_id_, token_);
}

RouteResult Admission::check() const {
  if (!current()) return fail(kRouteUnauthorized);
  return {};
}

// A content length is mandatory here. With a maximum of 1000, "+12" gives 12, "1001" is too large
// (413), and an absent, empty or non-numeric value is a bad request (400).
support::Expected<std::uint64_t, Error> body_length(const Headers& headers, std::uint64_t maximum) {
  const auto found = headers.find("content-length");
  if (found == headers.end()) return fail(kRouteBadRequest);
  std::string_view digits = found->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail(kRouteBadRequest);
  std::uint64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(kRouteBadRequest);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow guard, tested before multiplying. A number beyond 64 bits therefore counts as
    // malformed (400), not as too large (413).
    if (length > (UINT64_MAX - digit) / 10) return fail(kRouteBadRequest);
    length = length * 10 + digit;
  }
  if (length > maximum) return fail(kRouteTooLarge);
  return length;
}

// Checks presence and JSON type only; whether the values are acceptable is decided in declare.
// sizeBytes must be readable as an unsigned 64-bit integer, so negative sizes are refused. Other
// members are ignored.
std::optional<UploadMetadata> read_upload_metadata(std::string_view body) {
  auto value = js::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const js::Value* name = value->find("name");
  const js::Value* mime_type = value->find("mimeType");
  const js::Value* size = value->find("sizeBytes");
  const js::Value* sha256 = value->find("sha256");
  if (!name || !name->is_string() || !mime_type || !mime_type->is_string() || !size ||
      !size->if_u64() || !sha256 || !sha256->is_string()) {
    return std::nullopt;
  }
  return UploadMetadata{*name->if_string(), *mime_type->if_string(), *size->if_u64(),
                        *sha256->if_string()};
}

// Whole seconds since the Unix epoch, compared below with a session's purge_after.
std::int64_t now() {
  return store::attachments::unix_now_secs();
}

// The order of the checks matters: the head is read first, preflights are answered without
// credentials, and the session is looked up only for an admitted device, so others learn nothing
// about which sessions exist.
asio::awaitable<Void> handle_authorized(net::HttpStream& stream,
                                        std::shared_ptr<const AttachmentService> service,
                                        access::Peer peer) {
  const AttachmentSettings& settings = service->settings;
  // One deadline for the request line and all headers together, so sending them slowly does not
  // extend it.
  const net::Clock::time_point deadline = net::Clock::now() + settings.head_time;
  auto line = co_await bounded_line(stream, deadline, settings.request_line_bytes);
  // A line that cannot be read or is not UTF-8 ends the exchange without an answer; a readable but
  // malformed one gets 400 with an empty object.
  if (!line || !support::encoding::is_valid_utf8(*line)) co_return Void();
  const auto tokens = split_whitespace(*line);
  if (tokens.size() != 3 || (tokens[2] != "HTTP/1.1" && tokens[2] != "HTTP/1.0")) {
    co_return co_await empty_object(stream, 400, settings);
  }
  const std::string method(tokens[0]);
  const std::string target(tokens[1]);

  Headers headers;
  std::size_t head_bytes = line->size();
  for (;;) {
    // Stays at 0 once the limit is used up, where a plain unsigned subtraction would wrap to a
    // huge allowance.
    const std::size_t left = settings.head_bytes - std::min(settings.head_bytes, head_bytes);
    auto header_line = co_await bounded_line(stream, deadline, left);
    if (!header_line || !support::encoding::is_valid_utf8(*header_line)) co_return Void();
    head_bytes += header_line->size();
    // A bare line feed is accepted as the end of the head.
    if (*header_line == "\n" || *header_line == "\r\n") break;
    const std::size_t colon = header_line->find(':');
    if (colon == std::string::npos) co_return co_await empty_object(stream, 400, settings);
    std::string name =
        lower_ascii(trim_whitespace(std::string_view(*header_line).substr(0, colon)));
    std::string value(trim_whitespace(std::string_view(*header_line).substr(colon + 1)));
    if (!headers.emplace(std::move(name), std::move(value)).second) {
      co_return co_await empty_object(stream, 400, settings);
    }
  }

  // Has to come before the admission check, because browsers send preflight requests without the
  // Authorization header.
  if (method == "OPTIONS") {
    static constexpr std::array<Header, 2> kPreflight = {
        Header{"Access-Control-Allow-Methods", "POST, PUT, GET, DELETE, OPTIONS"},
        Header{"Access-Control-Allow-Headers",
               "Authorization, Content-Type, Idempotency-Key, X-Orbivel-Device-Id"}};
    co_return co_await response(stream, 204, "text/plain", kPreflight, "", settings.http);
  }
  // Bodies are read by their announced length only, so any transfer encoding is refused.
  if (headers.contains("transfer-encoding")) co_return co_await empty_object(stream, 400, settings);

  Admission admission(header(headers, "x-orbivel-device-id"), bearer_token(headers), peer,
                      service->access, service->hub);
  if (!admission.current())
    co_return co_await error_answer(stream, route_failure(kRouteUnauthorized), settings);

  Segments segments = path_segments(target);
  // "/v1/sessions/s1" yields only four segments and is refused. This test also protects the
  // indexing here and in route.
  if (segments.size() <= 4 || segments[1] != "v1" || segments[2] != "sessions") {
    co_return co_await empty_object(stream, 404, settings);
  }
  const std::string session_id(segments[3]);
  auto row = co_await blocking(
      *service, [&] { return store::get_session_meta_row(service->store, session_id); });
  // A failed lookup closes without an answer, whereas a missing, trashed or expired session is
  // reported as unavailable.
  if (!row) co_return Void();
  // A purge time equal to the current second already counts as expired.
  if (!*row || (*row)->trashed_at || ((*row)->purge_after && *(*row)->purge_after <= now())) {
    js::Object unavailable;
    unavailable.insert_or_assign("error", std::string("session_unavailable"));
    co_return co_await json(stream, 404, std::move(unavailable), settings.http);
  }

  // Subscribed before the route starts, so changes during it are noticed. One that came between
  // the admission check above and this point is caught by the first check in route.
  auto revision = service->access->subscribe();
  Request request{
      service, session_id, method, std::move(segments), std::move(headers), std::move(admission)};
  auto executor = co_await asio::this_coro::executor;
  // Both branches refer to request, which lives in this frame. The first to finish cancels the
  // other, and the group completes only after both have ended, so neither outlives it. order[0] is
  // the index of the winner: 0 for the route, 1 for the watcher.
  auto [order, route_error, outcome, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, route_within(stream, request), asio::deferred),
          asio::co_spawn(executor, until_inadmissible(std::move(revision), request.admission),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  // The device lost its access first: the route was abandoned with its staged file.
  if (order[0] != 0) co_return Void();
  // Checked before outcome, which holds no result when the route ended with an exception.
  if (route_error) std::rethrow_exception(route_error);
  // The time limit passed: no answer.
  if (!outcome) co_return Void();
  // The route has already written its own success answer, so a second one would corrupt the
  // exchange.
  if (*outcome) co_return Void();
  co_return co_await error_answer(stream, outcome->error(), settings);
}

}  // namespace orbivel_agent::lan::attachment_http
