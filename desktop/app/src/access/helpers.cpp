// The shared pieces of the access requests: the saved request's record, identifiers, the
// account's computer list and its checks.
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "access/access.hpp"
#include "account/routes.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/uuid.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::computers {

namespace json = support::json;

// Writes the stored form that decode reads back. Keys added later must be optional in decode, or
// requests already in the vault stop loading. A writer that reports an error gives nothing, so
// incomplete text isn't returned.
std::optional<std::string> RecordCodec<access::Pending>::encode(const access::Pending& r) {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("computer");
  w.value(r.computer);
  w.key("body");
  w.value(r.body);
  w.key("token");
  w.string(r.token);
  w.key("view");
  w.value(r.view);
  w.key("profile_id");
  if (r.profile_id) {
    w.string(*r.profile_id);
  } else {
    w.null();
  }
  w.key("cancel_requested");
  w.boolean(r.cancel_requested);
  w.key("missing");
  w.boolean(r.missing);
  w.end_object();
  if (!w.ok()) return std::nullopt;
  return out;
}

// Only computer, body and token are required. The view, the profile id and the two flags may be
// absent and then keep their defaults, but a profile id or flag of the wrong type refuses the
// whole record.
std::optional<access::Pending> RecordCodec<access::Pending>::decode(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* computer = value->find("computer");
  const json::Value* body = value->find("body");
  const json::Value* token = value->find("token");
  if (!computer || !body || !token || !token->if_string()) return std::nullopt;
  access::Pending r;
  r.computer = *computer;
  r.body = *body;
  r.token = *token->if_string();
  if (const json::Value* view = value->find("view")) r.view = *view;
  // Encode writes null for a request without a profile, so null and an absent key mean the same
  // here.
  if (const json::Value* profile = value->find("profile_id"); profile && !profile->is_null()) {
    if (!profile->if_string()) return std::nullopt;
    r.profile_id = *profile->if_string();
  }
  // Each key is paired with a pointer to its field in r, so one loop checks and fills both flags.
  for (auto [key, target] :
       {std::pair{"cancel_requested", &r.cancel_requested}, std::pair{"missing", &r.missing}}) {
    const json::Value* flag = value->find(key);
    if (!flag) continue;
    if (!flag->if_bool()) return std::nullopt;
    *target = *flag->if_bool();
  }
  return r;
}

}  // namespace orbivel_desktop::computers

namespace orbivel_desktop::computers::access {
namespace {

using support::unexpected;

// "a.b.c.d:port" or "[v6]:port", with a usable address and a port other than 0.
bool usable_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  // For "[2001:db8::1]:443" the bracket closes at index 12, so the host is the 11 characters from
  // index 1 and the port starts at index 14. "[::1]" has nothing after the bracket and is refused.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // Splitting at the last colon means an IPv6 address without brackets leaves colons in the
    // host, which the IPv4 parser below then refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned number = 0;
  // Five characters are enough for 65535 and keep the number far from overflow.
  if (port.empty() || port.size() > 5 || port.front() == '+') return false;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses trailing characters: "80a" parses as 80 but stops before the "a".
  // "99999" parses completely and fails the range check.
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return false;
  }
  // A zone such as "%eth0" names an interface of one machine and means nothing on another, yet the
  // IPv6 parser would accept it.
  if (host.find('%') != std::string_view::npos) return false;
  boost::system::error_code error;
  if (v6) {
    const auto address = boost::asio::ip::make_address_v6(std::string(host), error);
    if (error) return false;
    // Refuses "::", "::1" and multicast, whose first byte is 0xFF; none of them names one remote
    // computer.
    return !address.is_unspecified() && !address.is_loopback() && address.to_bytes()[0] != 0xFF;
  }
  const auto address = boost::asio::ip::make_address_v4(std::string(host), error);
  if (error) return false;
  const auto bytes = address.to_bytes();
  return address.to_uint() != 0 && bytes[0] != 127 && !(bytes[0] >= 224 && bytes[0] <= 239);
}

}  // namespace

// Accepts only the canonical spelling, so equal identifiers are equal strings and can be compared
// as text. The all-zero UUID is well formed but identifies nothing, and is refused.
Result<std::string> id(std::string_view text) {
  if (!support::encoding::is_canonical_uuid(text) ||
      text == "00000000-0000-0000-0000-000000000000") {
    return fail("access.invalid_identity", kInvalidIdentity);
  }
  return std::string(text);
}

// An absent member and one that isn't a string give the same error, so callers needn't tell them
// apart.
Result<std::string> string(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (!member || !member->if_string()) return fail("access.invalid_response", kInvalidResponse);
  return *member->if_string();
}

// Checks one entry of the account's list before anything uses it. The name isn't checked here, as
// import_profile has a fallback for it.
Result<void> validate_computer(const json::Value& entry) {
  for (std::string_view key : {"computer_id", "registration_epoch"}) {
    auto text = string(entry, key);
    if (!text) return unexpected(std::move(text).error());
    if (auto checked = id(*text); !checked) return unexpected(std::move(checked).error());
  }
  auto fingerprint = string(entry, "fingerprint");
  if (!fingerprint) return unexpected(std::move(fingerprint).error());
  // 64 lowercase hex digits are 32 bytes. Allowing one letter case only lets fingerprints be
  // compared as plain strings, as import_profile does.
  if (fingerprint->size() != 64 || !support::encoding::is_lower_hex(*fingerprint)) {
    return fail("access.invalid_response", kInvalidMetadata);
  }
  const json::Value* endpoints = entry.find("endpoints");
  const json::Array* list = endpoints ? endpoints->if_array() : nullptr;
  // An empty list of endpoints passes; a missing one, or a value that isn't an array, doesn't.
  if (!list || list->size() > kMaxEndpoints)
    return fail("access.invalid_response", kInvalidMetadata);
  for (const json::Value& e : *list) {
    if (!e.if_string() || !usable_endpoint(*e.if_string()))
      return fail("access.invalid_response", kInvalidMetadata);
  }
  return {};
}

// Keeps just the five members a saved request needs and drops the rest. An absent member becomes
// null, so all five keys are present; reading a null one through string() still fails.
json::Value pending_computer(const json::Value& entry) {
  json::Object projected;
  for (std::string_view key :
       {"computer_id", "registration_epoch", "name", "fingerprint", "endpoints"}) {
    const json::Value* member = entry.find(key);
    projected.insert_or_assign(key, member ? *member : json::Value(nullptr));
  }
  return json::Value(std::move(projected));
}

// The guard lives until the coroutine ends, so the account lock is held across the blocking read
// as well.
boost::asio::awaitable<Result<std::string>> account_id(account::AccountState& state) {
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("account.unreadable", kReadAccountFailed);
  auto work = [store = state.environment().store]() -> Result<std::string> {
    return account::local_account_id(*store);
  };
  co_return co_await blocking<std::string>(
      state, std::move(work),
      support::Error("account.unreadable", std::string(kReadAccountFailed)));
}

// Folds the hosted error into a plain support error, which loses its kind and status. Code that
// must tell a rejection from other failures, as perform does, calls hosted_request directly.
boost::asio::awaitable<Result<json::Value>> hosted(account::AccountState& state,
                                                   std::string account_id,
                                                   account::hosted::Method method, std::string path,
                                                   std::optional<json::Value> body,
                                                   std::optional<std::string> idempotency_key) {
  auto reply = co_await state.hosted_request(std::move(account_id), method, std::move(path),
                                             std::move(body), std::move(idempotency_key));
  if (!reply) co_return fail(reply.error().to_error());
  co_return std::move(*reply);
}

// One invalid entry fails the whole list, and a list above the bound is refused, not shortened.
// The entries are copied out because the list points into the reply, which ends with this
// coroutine.
boost::asio::awaitable<Result<std::vector<json::Value>>> registry(account::AccountState& state,
                                                                  std::string account_id) {
  auto reply = co_await hosted(state, std::move(account_id), account::hosted::Method::get,
                               std::string(account::routes::kComputers));
  if (!reply) co_return unexpected(std::move(reply).error());
  const json::Value* computers = reply->find("computers");
  const json::Array* list = computers ? computers->if_array() : nullptr;
  if (!list || list->size() > kMaxComputerEntries)
    co_return fail("access.invalid_response", kInvalidList);
  for (const json::Value& entry : *list) {
    if (auto valid = validate_computer(entry); !valid) co_return unexpected(valid.error());
  }
  co_return std::vector<json::Value>(list->begin(), list->end());
}

}  // namespace orbivel_desktop::computers::access
