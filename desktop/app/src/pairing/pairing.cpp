/*
 * Opens, follows, decides and withdraws pairing invitations that the local Agent issues, with at
 * most one open invitation per window. PairingState::start() asks the Agent for an invitation,
 * stores it as a Flow under the window's label in flows_ and returns a link; status() and decide()
 * then go through owner_request(), which finds that flow again. HTTP traffic to the Agent passes
 * through request(), which turns replies into JSON or an error. mutex_ guards flows_, and code
 * that needs account_lock as well takes account_lock first. The cancel functions take mutex_ alone
 * and send their DELETE after letting it go.
 */
#include "pairing/pairing.hpp"

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/owner_request.hpp"
#include "support/async/offload.hpp"
#include "support/encoding/base64.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::pairing {

namespace asio = boost::asio;
namespace json = support::json;
using support::unexpected;

namespace {

constexpr std::uint64_t kMaxPairingBody = 4'096;
constexpr std::string_view kInvitations = "/v2/pairing/invitations";

support::Unexpected<support::Error> fail(std::string_view code, std::string_view sentence) {
  return support::fail(std::string(code), std::string(sentence));
}

// The size must match exactly and the ranges are compared as plain ASCII, so the locale plays no
// part. With size 32 and upper_too false, 32 characters with one 'A' among them are refused; the
// same letter passes in a 64-character secret, where upper_too is true.
bool hex_of(std::string_view text, std::size_t size, bool upper_too) {
  if (text.size() != size) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = upper_too && c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// The saved account id, read on the blocking pool while the caller holds account_lock.
asio::awaitable<Result<std::string>> saved_account(account::AccountState& state) {
  // Named before the wait: a closure made inside a co_await expression is destroyed twice.
  auto work = [store = state.environment().store]() { return account::local_account_id(*store); };
  // A standard exception from the store becomes an ordinary error here, so callers only have to
  // check the Result.
  try {
    co_return co_await support::async::offload(state.environment().blocking, std::move(work));
  } catch (const std::exception&) {
    co_return fail("account.unreadable", "Could not read your account.");
  }
}

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable that is set but empty gives an empty string, not nullopt; device_name() passes over
  // both.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// The name without control characters, at most 60 characters; empty when nothing is left.
std::string cleaned(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < kMaxNameCharacters;) {
    const std::size_t begin = i;
    auto scalar = support::encoding::next_scalar(text, i);
    // The loop has no step of its own: it relies on next_scalar() moving i forward, also when it
    // finds no scalar.
    if (!scalar) continue;
    // Tested on the decoded scalar, not on bytes: U+00C0 is stored as C3 80, and a byte test would
    // take its second byte for a control character.
    if (*scalar <= 0x1F || (*scalar >= 0x7F && *scalar <= 0x9F)) continue;
    // Copies the source bytes of the whole character, so the limit counts characters and never
    // cuts one in half. A two-byte letter adds two bytes to kept but one to count.
    kept.append(text, begin, i - begin);
    ++count;
  }
  return kept;
}

}  // namespace

// Ids become part of a request path. start() stores only an id that passes here, and
// owner_request() accepts only one equal to the stored id, so no slash or other separator gets
// into the path.
bool valid_id(std::string_view text) {
  return hex_of(text, 32, false);
}

// A given env function replaces the process environment entirely. The first variable that yields a
// usable name wins, and kDefaultName is used when neither does.
std::string device_name(const std::function<std::optional<std::string>(std::string_view)>& env) {
  for (std::string_view variable : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = env ? env(variable) : process_environment(variable);
    if (!value || !support::encoding::is_valid_utf8(*value)) continue;
    // A name of control characters only would leave the invitation nameless: the next source
    // stands in for it.
    std::string name = cleaned(*value);
    if (!name.empty()) return name;
  }
  return std::string(kDefaultName);
}

// Writes the invitation as a JSON object and encodes it as base64url, whose alphabet has no '+' or
// '/', so it can follow the link prefix. This is encoding, not encryption: whoever reads the text
// has the secret, so keep it out of logs.
std::string invitation_text(const supervisor::AgentConnection& connection, std::string_view name,
                            std::string_view id, std::string_view secret,
                            std::uint64_t expires_at) {
  json::Array addresses;
  for (const std::string& address : connection.lan_addresses) {
    // Addresses past the limit are dropped from the end, so the order of lan_addresses decides
    // which ones the other device gets to see.
    if (addresses.size() == kMaxAddresses) break;
    addresses.push_back(address);
  }
  json::Value payload =
      json::Object{{"addresses", std::move(addresses)}, {"environment", "production"},
                   {"expires_at", expires_at},          {"fingerprint", connection.fingerprint},
                   {"invitation_id", std::string(id)},  {"name", std::string(name)},
                   {"secret", std::string(secret)},     {"version", std::uint64_t{2}}};
  std::string text;
  json::write(payload, text);
  return std::string(kLinkPrefix) + support::encoding::base64url_encode(text);
}

// The connection and body are taken by reference in a coroutine, so both must outlive the
// co_await. Callers here await the call in the same expression that creates it, which also keeps a
// temporary json::Object{} alive long enough.
asio::awaitable<Result<json::Value>> request(const supervisor::AgentConnection& connection,
                                             std::string method, std::string path,
                                             const json::Value& body,
                                             std::chrono::steady_clock::duration limit) {
  if (!connection.owner) co_return fail("pairing.owner_unavailable", kNoOwnerControl);
  // The owner token goes to this computer's own agent only.
  auto loopback = account::owner_api::loopback_address(connection.address);
  // A check that fails and an address that is not loopback end the same way, before anything is
  // sent.
  if (!loopback || !*loopback) co_return fail("pairing.owner_unavailable", kNoOwnerControl);
  std::string text;
  json::write(body, text);
  auto reply = co_await account::owner_api::exchange(
      connection, std::move(method), std::move(path), std::move(text),
      {limit, kMaxPairingBody, "Pairing request timed out.", "Could not reach the local Agent."});
  if (!reply) co_return unexpected(std::move(reply).error());
  // Only 200 counts as success; even a 204 lands in the default branch. The known refusals get
  // their own code and sentence so that the user learns what to do next.
  switch (reply->status) {
    case 200: {
      auto value = json::parse(reply->body);
      // Any well-formed JSON passes here; checking the fields is left to the caller.
      if (!value) co_return fail("pairing.invalid_response", "Invalid pairing response.");
      co_return std::move(*value);
    }
    case 404:
      co_return fail("pairing.unsupported", "Update the local Agent to use QR pairing.");
    case 409:
      co_return fail("pairing_conflict", "The pairing request changed. Create a new invitation.");
    case 410:
      co_return fail("pairing_unavailable",
                     "This invitation expired or was cancelled. Create a new one.");
    case 429:
      co_return fail(
          "pairing_limit",
          "Too many pairing invitations are open. Close another invitation or wait three "
          "minutes.");
    default:
      co_return fail("pairing.failed", "Could not complete pairing with the local Agent.");
  }
}

PairingState::PairingState(std::shared_ptr<account::AccountState> accounts, PairingHost host)
    : accounts_(std::move(accounts)), host_(std::move(host)) {}

// Takes the flow by value so that the connection request() refers to lives in this coroutine,
// independent of flows_. An error reply is dropped, as callers have already removed the flow and
// have nothing left to undo.
asio::awaitable<void> PairingState::cancel_flow(Flow flow) {
  (void)co_await request(flow.connection, "DELETE", std::string(kInvitations) + "/" + flow.id,
                         json::Object{}, host_.request_time);
}

// Holds the account lock, then the operation, then mutex_ until the flow is stored. The account id
// read at the start therefore still belongs to the flow at the end, as far as other holders of
// account_lock are concerned.
asio::awaitable<Result<json::Value>> PairingState::start(std::string window) {
  auto account_guard = co_await accounts_->account_lock.lock();
  if (!account_guard) co_return fail("account.unreadable", "Could not read your account.");
  auto account_id = co_await saved_account(*accounts_);
  if (!account_id) co_return unexpected(std::move(account_id).error());

  std::shared_ptr<void> operation;
  // The hook is optional, but once set, an empty result means the operation was refused. The
  // pointer is only kept alive, never read.
  if (host_.hold_operation) {
    operation = co_await host_.hold_operation();
    if (!operation) co_return fail("pairing.closed", kSetupClosed);
  }
  // Three outcomes: no value when the window is gone or no hook is set, false when it exists but
  // is hidden, true when pairing may go on.
  std::optional<bool> visible;
  if (host_.window_visible) visible = co_await host_.window_visible(window);
  if (!visible) co_return fail("pairing.window_gone", "Window unavailable.");
  if (!*visible) co_return fail("pairing.closed", kSetupClosed);

  auto pairing_guard = co_await mutex_.lock();
  if (!pairing_guard) co_return fail("pairing.closed", kSetupClosed);
  // A second start in the same window withdraws the first invitation before asking for another.
  // The entry leaves the map before the wait, so a failure further down leaves the window with no
  // flow rather than a cancelled one.
  if (auto previous = flows_.find(window); previous != flows_.end()) {
    Flow old = std::move(previous->second);
    flows_.erase(previous);
    co_await cancel_flow(std::move(old));
  }

  if (!host_.start_agent)
    co_return fail("pairing.no_local_agent", "The local Agent is unavailable.");
  auto connection = co_await host_.start_agent();
  if (!connection) co_return unexpected(std::move(connection).error());
  // The link carries the fingerprint and the LAN addresses, so without a lasting identity or any
  // address it would be of no use to the other device.
  if (!connection->persistent_identity || connection->lan_addresses.empty()) {
    co_return fail(
        "pairing.lan_unavailable",
        "Connect this computer to the LAN and update the Agent before pairing another device.");
  }
  auto invitation = co_await request(*connection, "POST", std::string(kInvitations), json::Object{},
                                     host_.request_time);
  if (!invitation) co_return unexpected(std::move(invitation).error());
  const json::Value* id = invitation->find("id");
  const json::Value* secret = invitation->find("secret");
  // The order matters: each pointer is tested before the next check follows it. Only the secret
  // may contain upper-case hex.
  if (!id || !id->if_string() || !valid_id(*id->if_string()) || !secret || !secret->if_string() ||
      !hex_of(*secret->if_string(), 64, true)) {
    co_return fail("pairing.invalid_response", "Invalid invitation response.");
  }
  const json::Value* expires = invitation->find("expires_at");
  const std::uint64_t* expires_at = expires ? expires->if_u64() : nullptr;
  if (!expires_at) co_return fail("pairing.invalid_response", "Invalid invitation expiry.");

  // Must come before *connection is moved into the flow below, since the link reads its addresses
  // and fingerprint.
  const std::string link = invitation_text(*connection, device_name(host_.environment),
                                           *id->if_string(), *secret->if_string(), *expires_at);
  const std::string invitation_id = *id->if_string();
  flows_.insert_or_assign(window, Flow{*account_id, invitation_id, std::move(*connection)});
  json::Value result =
      json::Object{{"expiresAt", *expires_at}, {"id", invitation_id}, {"invitation", link}};
  // Released in the order pairing, update operation, account.
  pairing_guard->release();
  // An early return keeps the same order, because locals are destroyed in reverse order of
  // declaration.
  operation.reset();
  account_guard->release();
  co_return result;
}

// Shared by status() and decide(). Both locks stay held until the Agent replies, so a cancel or a
// new start for any window waits for the request to finish.
asio::awaitable<Result<json::Value>> PairingState::owner_request(
    std::string window, std::string id, std::optional<json::Value> decision) {
  auto account_guard = co_await accounts_->account_lock.lock();
  if (!account_guard) co_return fail("account.unreadable", "Could not read your account.");
  auto account_id = co_await saved_account(*accounts_);
  if (!account_id) co_return unexpected(std::move(account_id).error());
  auto pairing_guard = co_await mutex_.lock();
  if (!pairing_guard) co_return fail("pairing.closed", kFlowClosed);
  auto flow = flows_.find(window);
  // The account is compared too: after a switch to another account, a flow opened under the
  // earlier one counts as closed even though it is still in the map.
  if (flow == flows_.end() || flow->second.id != id || flow->second.account_id != *account_id) {
    co_return fail("pairing.closed", kFlowClosed);
  }
  const supervisor::AgentConnection connection = flow->second.connection;
  const std::string path = std::string(kInvitations) + "/" + id;
  // Two plain statements: a co_await in each arm of a conditional is miscompiled by g++ 12.
  Result<json::Value> reply = fail("pairing.closed", kFlowClosed);
  // A decision is posted to the invitation's own decision path; without one the call only reads
  // the invitation's state.
  if (decision) {
    reply = co_await request(connection, "POST", path + "/decision", *decision, host_.request_time);
  } else {
    reply = co_await request(connection, "GET", path, json::Object{}, host_.request_time);
  }
  pairing_guard->release();
  account_guard->release();
  co_return reply;
}

asio::awaitable<Result<json::Value>> PairingState::status(std::string window, std::string id) {
  co_return co_await owner_request(std::move(window), std::move(id), std::nullopt);
}

asio::awaitable<Result<json::Value>> PairingState::decide(std::string window, std::string id,
                                                          std::string request_id, bool approve) {
  // Refused before any lock is taken or the Agent is contacted. The window and id need no such
  // check, since owner_request() compares them with the stored flow.
  if (!valid_id(request_id)) co_return fail("invalid_pairing_request", "Invalid pairing request.");
  json::Value body = json::Object{{"approve", approve}, {"request_id", std::move(request_id)}};
  co_return co_await owner_request(std::move(window), std::move(id), std::move(body));
}

asio::awaitable<void> PairingState::cancel(std::string window, std::string id) {
  std::optional<Flow> removed;
  {
    auto guard = co_await mutex_.lock();
    if (!guard) co_return;
    auto flow = flows_.find(window);
    // The id must match so that a late cancel cannot hit a newer invitation: after start gives A
    // and then B in one window, cancelling A changes nothing.
    if (flow != flows_.end() && flow->second.id == id) {
      removed = std::move(flow->second);
      flows_.erase(flow);
    }
  }
  if (removed) co_await cancel_flow(std::move(*removed));
}

// Unlike cancel(), takes whatever flow the window has, so the caller needs no id.
asio::awaitable<void> PairingState::cancel_window(std::string label) {
  std::optional<Flow> removed;
  {
    auto guard = co_await mutex_.lock();
    if (!guard) co_return;
    auto flow = flows_.find(label);
    if (flow != flows_.end()) {
      removed = std::move(flow->second);
      flows_.erase(flow);
    }
  }
  if (removed) co_await cancel_flow(std::move(*removed));
}

// Empties flows_ under the lock, then sends the DELETEs side by side, so the wait lasts about as
// long as the slowest request instead of the sum of all.
asio::awaitable<void> PairingState::cancel_all() {
  std::vector<Flow> taken;
  {
    auto guard = co_await mutex_.lock();
    if (!guard) co_return;
    for (auto& [label, flow] : flows_) taken.push_back(std::move(flow));
    // Moving the flows out leaves their labels in the map; without this, lookups would still find
    // emptied entries.
    flows_.clear();
  }
  if (taken.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Cancel = decltype(asio::co_spawn(executor, cancel_flow(Flow{}), asio::deferred));
  // The group takes a range of one element type, hence the named type for a deferred spawn.
  std::vector<Cancel> cancels;
  for (Flow& flow : taken) {
    // Deferred, so nothing runs until the group starts it. An exception in one cancel reaches the
    // group as a result, which is ignored, and does not stop the others.
    cancels.push_back(asio::co_spawn(executor, cancel_flow(std::move(flow)), asio::deferred));
  }
  (void)co_await asio::experimental::make_parallel_group(std::move(cancels))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Not a coroutine, so it cannot wait for the lock. No value means either no flow or a busy mutex_,
// which start() and owner_request() hold during whole Agent requests; do not read it as proof that
// the window has no invitation.
std::optional<std::string> PairingState::flow_id(const std::string& label) {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  auto flow = flows_.find(label);
  if (flow == flows_.end()) return std::nullopt;
  return flow->second.id;
}

}  // namespace orbivel_desktop::pairing
