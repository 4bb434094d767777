/*
 * Answers one owner request about the account on an HTTP stream. handle reads the request under a
 * time limit, checks the token and passes it to route, which picks the action by method and
 * target. An Outcome is either a JSON value or a bare HTTP status; handle starts from 400 and lets
 * later steps replace it, so all paths end in the same write_response.
 */
#include "lan/account_http.hpp"

#include <string>
#include <string_view>

#include "lan/pairing_http.hpp"
#include "support/async/timeout.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::lan::account_http {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
using pairing::Outcome;

constexpr std::string_view kRequestsPrefix = "/v1/account/access-requests/";
constexpr std::string_view kDecisionSuffix = "/decision";

struct Decision {
  bool approve = false;
  std::string binding_digest;
};

// Exactly {"approve": bool, "binding_digest": text}, each once.
std::optional<Decision> read_decision(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  const json::Object* object = value->if_object();
  // Two members in total, with both names found below, leaves no room for an unknown third.
  if (!object || object->size() != 2) return std::nullopt;
  const json::Value* approve = value->find("approve");
  const json::Value* digest = value->find("binding_digest");
  // These accessors return pointers, so the test is on type, not value: "approve": false passes,
  // "approve": 0 does not.
  if (!approve || !approve->if_bool() || !digest || !digest->if_string()) return std::nullopt;
  return Decision{*approve->if_bool(), *digest->if_string()};
}

// Accepts no bytes at all or an empty JSON object; "[]" and "null" are refused.
bool empty_body(std::string_view body) {
  if (body.empty()) return true;
  auto value = json::parse(body);
  return value && value->if_object() && value->if_object()->empty();
}

Outcome failed(const account::Failure& failure) {
  return support::unexpected(static_cast<int>(account::owner_error_status(failure)));
}

asio::awaitable<Outcome> route(const pairing::Request& request, account::Account& account) {
  const std::string& method = request.method;
  const std::string& target = request.target;
  // The length test stops prefix and suffix from sharing a slash.
  // "/v1/account/access-requests/decision" has 36 characters and matches both, but 28 + 9 = 37 are
  // needed; without the test the length below would wrap around and "decision" would become the
  // id.
  if (target.size() >= kRequestsPrefix.size() + kDecisionSuffix.size() &&
      target.starts_with(kRequestsPrefix) && target.ends_with(kDecisionSuffix) &&
      method == "POST") {
    auto decision = read_decision(request.body);
    if (!decision) co_return support::unexpected(400);
    // For "/v1/account/access-requests/r7/decision", 39 - 28 - 9 = 2 characters remain: "r7".
    std::string id = target.substr(kRequestsPrefix.size(),
                                   target.size() - kRequestsPrefix.size() - kDecisionSuffix.size());
    auto state =
        co_await account.decide_access(id, decision->approve, std::move(decision->binding_digest));
    if (!state) co_return failed(state.error());
    co_return json::Value(json::Object{{"request_id", std::move(id)}, {"state", *state}});
  }
  // Comes before the targets are compared, so an unknown target with a non-empty body gets 400,
  // not 404.
  if (!empty_body(request.body)) co_return support::unexpected(400);

  if (method == "GET" && target == "/v1/account") co_return account.status();
  if (method == "GET" && target == "/v1/account/access-requests") {
    co_return account.access_requests();
  }
  if (method == "POST" && target == "/v1/account/link") {
    auto linked = co_await account.link();
    if (!linked) co_return support::unexpected(503);
    co_return account.status();
  }
  if (method == "POST" && target == "/v1/account/refresh") {
    // Not awaited, unlike link and rotate_credential: the status returned is the one that holds
    // right after the call.
    account.refresh();
    co_return account.status();
  }
  if (method == "POST" && target == "/v1/account/credential-rotation") {
    auto rotated = co_await account.rotate_credential();
    if (!rotated) co_return failed(rotated.error());
    co_return account.status();
  }
  // A known target with the wrong method ends here as well.
  co_return support::unexpected(404);
}

}  // namespace

asio::awaitable<support::Expected<void, Error>> handle(net::HttpStream& stream,
                                                       std::shared_ptr<access::Access> access,
                                                       std::shared_ptr<account::Account> account,
                                                       bool loopback, net::HttpLimits limits) {
  auto read = co_await support::async::with_timeout(pairing::read_request(stream, limits),
                                                    limits.pairing_head_time);
  Outcome outcome = support::unexpected(400);
  // A timeout leaves the outer result empty and a bad request the inner one; both keep the initial
  // 400.
  if (read && *read) {
    const pairing::Request& request = **read;
    // Ownership is settled before the account is looked at, so a caller without the owner's token
    // gets 401 whether or not an account is present.
    if (!access->owner(request.token, loopback)) {
      outcome = support::unexpected(401);
    } else if (!account) {
      outcome = support::unexpected(503);
    } else {
      // route holds references across its suspensions; the request and the account pointer stay
      // alive in this frame until it finishes.
      outcome = co_await route(request, *account);
    }
  }
  co_return co_await pairing::write_response(stream, std::move(outcome), limits);
}

}  // namespace orbivel_agent::lan::account_http
