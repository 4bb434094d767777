// The program's network side of hosted requests: the control plane's routes and the identity
// provider's token endpoint, each exchange reduced to a JSON value or one error kind.
#include <boost/url/parse.hpp>

#include "account/hosted.hpp"
#include "account/routes.hpp"
#include "https.hpp"
#include "replies.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account::hosted {
namespace {

namespace json = support::json;
using support::unexpected;

// The status stays 0 unless the caller passes one. In this file that happens for Rejected in
// read_reply, and sign_in_on_400 relies on it to tell a 400 from the other refusals.
Error api_failure(ErrorKind kind, std::uint16_t status = 0) {
  return Error{kind, status};
}

// The fields are filled by position, so their order must match https::Limits. The two time limits
// come first and side by side, where a swap could compile unnoticed.
https::Limits limits_of(const Settings& settings) {
  return https::Limits{settings.connect_limit, settings.total_limit, settings.max_body,
                       settings.trust_anchors_pem};
}

// Sends a prepared exchange and reads the reply: refusing statuses are not read further; a body
// must be one JSON value (an empty one reads as null).
boost::asio::awaitable<support::Expected<json::Value, Error>> read_reply(https::Exchange request,
                                                                         const Settings& settings) {
  // The temporary limits live until this whole co_await expression ends, which matters because
  // exchange takes them by reference.
  auto reply = co_await https::exchange(std::move(request), limits_of(settings));
  if (!reply) {
    // Each kind of failure has to return from this switch, because the code below reads the reply.
    // A body over the bound means the server did answer, so it counts as an invalid response and
    // not as an unreachable service.
    switch (reply.error()) {
      case https::Failure::too_large:
        co_return unexpected(api_failure(ErrorKind::InvalidResponse));
      case https::Failure::no_client:
      case https::Failure::no_reply:
      case https::Failure::broken_body:
        co_return unexpected(api_failure(ErrorKind::Unavailable));
    }
  }
  const std::uint16_t status = reply->status;
  // The order of these tests matters: 401 and the 5xx range must be picked out before the general
  // refusal. So 503 becomes Unavailable, while 404 becomes Rejected with 404 kept in the error; a
  // 302 is Rejected too, since redirects are not followed.
  if (status == 401) co_return unexpected(api_failure(ErrorKind::SignInRequired));
  if (status >= 500 && status <= 599) co_return unexpected(api_failure(ErrorKind::Unavailable));
  if (status < 200 || status > 299) co_return unexpected(api_failure(ErrorKind::Rejected, status));
  if (reply->body.empty()) co_return json::Value(nullptr);
  auto value = json::parse(reply->body);
  if (!value) co_return unexpected(api_failure(ErrorKind::InvalidResponse));
  co_return std::move(*value);
}

}  // namespace

// Base and path are joined as they stand, so one of them has to bring the slash between them. The
// scheme is not checked here; https::exchange_detailed refuses whatever is not https.
std::optional<boost::urls::url> control_plane_address(const Settings& settings,
                                                      std::string_view path) {
  // The view refers to this text: it must outlive the copy below.
  const std::string text = settings.base_url + std::string(path);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

namespace {

// The token endpoint and the login answer 400 when the grant or the credential is no longer
// good: that asks for a new sign-in like a 401 does.
support::Expected<json::Value, Error> sign_in_on_400(support::Expected<json::Value, Error> r) {
  // A 401 has already become SignInRequired in read_reply, so 400 is the one status left to
  // convert. Api::send does not pass through here, and a 400 there stays Rejected with its status.
  if (!r && r.error().kind == ErrorKind::Rejected && r.error().status == 400) {
    return unexpected(api_failure(ErrorKind::SignInRequired));
  }
  return r;
}

}  // namespace

// Takes a finished address and adds no Authorization header, unlike Api::send. Without a body the
// exchange carries none, and no content type is set.
boost::asio::awaitable<support::Expected<json::Value, Error>> response(
    const Settings& settings, Method method, boost::urls::url address,
    std::optional<json::Value> body) {
  https::Exchange exchange{std::string(method_text(method)), std::move(address), {}, {}};
  if (body) exchange.body = json::to_text(*body);
  co_return co_await read_reply(std::move(exchange), settings);
}

boost::asio::awaitable<support::Expected<json::Value, Error>> Api::send(
    const Request& request, const std::string& session_token) {
  auto address = control_plane_address(settings_, request.path);
  // An address that cannot be built is reported like an unreachable service, before any connection
  // is tried.
  if (!address) co_return unexpected(api_failure(ErrorKind::Unavailable));
  https::Exchange exchange{std::string(method_text(request.method)), std::move(*address), {}, {}};
  exchange.headers.emplace_back("Authorization", "Bearer " + session_token);
  if (request.idempotency_key)
    exchange.headers.emplace_back("Idempotency-Key", *request.idempotency_key);
  if (request.body) exchange.body = json::to_text(*request.body);
  co_return co_await read_reply(std::move(exchange), settings_);
}

boost::asio::awaitable<support::Expected<Tokens, Error>> Api::refresh(const SavedAccount& account) {
  // The endpoint comes from the saved account and not from the settings, so an unusable one is
  // reported as InvalidResponse and not as Unavailable.
  auto address = endpoint(account.configuration.token_endpoint);
  if (!address) co_return unexpected(api_failure(ErrorKind::InvalidResponse));
  json::Value body;
  body["client_id"] = account.configuration.client_id;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = account.refresh_token;
  https::Exchange exchange{"POST", std::move(*address), {}, json::to_text(body)};
  auto reply = sign_in_on_400(co_await read_reply(std::move(exchange), settings_));
  if (!reply) co_return unexpected(reply.error());
  // A success status alone is not enough: if no tokens can be read from the value, the refresh
  // fails as InvalidResponse, which does not ask for a new sign-in.
  auto tokens = read_tokens(*reply);
  if (!tokens) co_return unexpected(api_failure(ErrorKind::InvalidResponse));
  co_return std::move(*tokens);
}

boost::asio::awaitable<support::Expected<Session, Error>> Api::exchange(
    const std::string& access_token) {
  auto address = control_plane_address(settings_, routes::kLogin);
  if (!address) co_return unexpected(api_failure(ErrorKind::Unavailable));
  json::Value body;
  // The access token travels in the body as the credential; this request has no Authorization
  // header, because the session it would name is what the reply brings.
  body["credential"] = access_token;
  https::Exchange exchange{"POST", std::move(*address), {}, json::to_text(body)};
  auto reply = sign_in_on_400(co_await read_reply(std::move(exchange), settings_));
  if (!reply) co_return unexpected(reply.error());
  auto session = read_session(*reply);
  if (!session) co_return unexpected(api_failure(ErrorKind::InvalidResponse));
  co_return std::move(*session);
}

}  // namespace orbivel_desktop::account::hosted
