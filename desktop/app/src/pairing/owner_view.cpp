/*
 * Answers questions about an account's computers and devices, and carries out approvals and
 * revocations, by two routes: owner talks to the Agent on this computer, while registry and hosted
 * requests go through the account. Local calls first establish that the Agent is linked to the
 * signed-in account. Reads do this through local, which releases the account lock before
 * returning; changes take the lock themselves and use linked_here, so that it stays held until the
 * change is answered. Failures travel as OwnerResult values, and the first one ends the operation.
 */
#include "pairing/owner_view.hpp"

#include <utility>
#include <vector>

#include "access/access.hpp"
#include "account/owner_request.hpp"
#include "computers/route.hpp"
#include "computers/vault.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "transport/address.hpp"

namespace orbivel_desktop::computers::access {

namespace asio = boost::asio;
namespace json = support::json;
using support::unexpected;

namespace {

// 32 * 1024, handed to each owner exchange as its body limit.
constexpr std::uint64_t kMaxOwnerBody = 32'768;

// Returns null both for a missing key and for a value that isn't a string, so callers treat the
// two alike. The pointer leads into the object and is valid only while that object lives
// unchanged.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member ? member->if_string() : nullptr;
}

// Accepts exactly 64 lower-case hex digits. Fingerprints are compared here as plain text, so an
// upper-case spelling of the same value would never match and is refused.
bool lower_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "linked" to `account_id`, else the sentence.
OwnerResult<void> linked_to(const json::Value& status, std::string_view account_id) {
  const std::string* state = text_member(status, "state");
  const std::string* linked = text_member(status, "account_id");
  if (!state || *state != "linked" || !linked || *linked != account_id) {
    return fail("access.not_linked_here", kNotLinkedHere);
  }
  return {};
}

// Both values must match. The same computer_id with a different registration_epoch counts as a
// changed computer, and so does a status that lacks either member.
OwnerResult<void> same_computer(const json::Value& status, std::string_view computer_id,
                                std::string_view registration_epoch) {
  const std::string* computer = text_member(status, "computer_id");
  const std::string* epoch = text_member(status, "registration_epoch");
  if (!computer || *computer != computer_id || !epoch || *epoch != registration_epoch) {
    return fail("access.computer_changed", kComputerChanged);
  }
  return {};
}

asio::awaitable<OwnerResult<supervisor::AgentConnection>> connection_of(const LocalAgent& agent) {
  std::optional<supervisor::AgentConnection> connection;
  // current_connection may be an empty function; calling it would throw, so that case ends in the
  // same "no local agent" answer as a missing connection.
  if (agent.current_connection) connection = co_await agent.current_connection();
  if (!connection) co_return fail("access.no_local_agent", kNoLocalAgent);
  co_return std::move(*connection);
}

// Learning from the account, on the blocking pool: hosted identities for saved computers that
// have none, and every matched computer's route hints.
OwnerResult<std::vector<SavedComputer>> learn(account::CredentialStore& store,
                                              const std::vector<json::Value>& entries) {
  auto vault = Vault::current(store);
  if (!vault) return unexpected(std::move(vault).error());
  auto saved = vault->all();
  if (!saved) return unexpected(std::move(saved).error());
  for (SavedComputer& computer : *saved) {
    auto fingerprint = transport::trust_fingerprint(computer.cert_pem);
    // A saved computer whose certificate yields no fingerprint can't be matched; it is passed over
    // and doesn't stop the others from learning.
    if (!fingerprint) continue;
    const json::Value* match = nullptr;
    for (const json::Value& entry : entries) {
      const std::string* f = text_member(entry, "fingerprint");
      if (f && *f == *fingerprint) {
        match = &entry;
        break;
      }
    }
    if (!match) continue;
    // Fills the identity only when both halves are absent. A computer that has either one keeps
    // what it has, even if the account's entry differs.
    if (!computer.computer_id && !computer.registration_epoch) {
      const std::string* id = text_member(*match, "computer_id");
      const std::string* epoch = text_member(*match, "registration_epoch");
      if (!id || !epoch) return fail("access.invalid_response", kInvalidResponse);
      computer.computer_id = *id;
      computer.registration_epoch = *epoch;
      // Written straight away, so an error at a later computer leaves the identities learnt before
      // it in the vault.
      if (auto w = vault->write(computer.id, computer); !w) return unexpected(w.error());
    }
    const std::string* hint_fingerprint = text_member(*match, "fingerprint");
    if (!hint_fingerprint) return fail("access.invalid_response", kInvalidResponse);
    const json::Value* endpoints = match->find("endpoints");
    if (!endpoints || !endpoints->if_array())
      return fail("access.invalid_response", kInvalidEndpoints);
    // The list is built afresh from the account's entry, not added to older hints. It is written
    // only after every endpoint has proved to be a string, so a malformed list writes no hints for
    // this computer.
    RouteHints hints{*hint_fingerprint, {}};
    for (const json::Value& endpoint : *endpoints->if_array()) {
      if (!endpoint.if_string()) return fail("access.invalid_response", kInvalidEndpoint);
      hints.addresses.push_back(*endpoint.if_string());
    }
    if (auto w = vault->write(routes_key(computer.id), hints); !w) return unexpected(w.error());
  }
  // The returned list includes the identities just learnt, so the caller needn't read the vault
  // again.
  return saved;
}

OwnerResult<void> valid_identities(std::string_view computer_id,
                                   std::string_view registration_epoch, std::string_view grant_id) {
  for (std::string_view text : {computer_id, registration_epoch, grant_id}) {
    if (auto checked = id(text); !checked) return unexpected(std::move(checked).error());
  }
  return {};
}

}  // namespace

// Sends one request to the Agent on this computer and returns its parsed JSON answer. The
// connection and body are references that must last until the wait ends; a temporary body such as
// json::Object{} does, because it lives to the end of the caller's co_await expression.
asio::awaitable<OwnerResult<json::Value>> owner(const supervisor::AgentConnection& connection,
                                                std::string method, std::string path,
                                                const json::Value& body,
                                                std::chrono::steady_clock::duration limit) {
  // Two layers: an error means the address couldn't be judged, while false means it was understood
  // but isn't loopback. Both end here, before anything is sent.
  auto loopback = account::owner_api::loopback_address(connection.address);
  if (!loopback) co_return fail("pairing.owner_unavailable", "Invalid local owner address.");
  if (!*loopback)
    co_return fail("pairing.owner_unavailable", "Approval requires this computer's local Agent.");
  if (!connection.owner)
    co_return fail("pairing.owner_unavailable", "Update the local Agent to approve devices.");
  std::string text;
  // The body is serialized for GET as well, where callers in this namespace pass an empty object.
  json::write(body, text);
  auto reply = co_await account::owner_api::exchange(
      connection, std::move(method), std::move(path), std::move(text),
      {limit, kMaxOwnerBody, "Approval timed out. Refresh to check its outcome.",
       "Could not reach local Agent."});
  if (!reply) co_return unexpected(std::move(reply).error());
  // Nothing but 200 is accepted; a 204 or a 409 gives the same refusal, whose text tells the user
  // to refresh.
  if (reply->status != 200) {
    co_return fail(
        "pairing.decision_refused",
        "The request changed, expired or could not be applied. Refresh requests before trying "
        "again.");
  }
  auto value = json::parse(reply->body);
  if (!value) co_return fail("pairing.invalid_response", "Invalid owner response.");
  co_return std::move(*value);
}

asio::awaitable<OwnerResult<supervisor::AgentConnection>> local(account::AccountState& state,
                                                                const LocalAgent& agent) {
  // Held until this coroutine ends, so the account id is read and compared with the Agent's status
  // under one lock. The caller receives the connection after the release, which is why decide and
  // local_revoke don't rely on this function.
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("account.unreadable", kReadAccountFailed);
  auto account_id = account::local_account_id(*state.environment().store);
  if (!account_id) co_return unexpected(std::move(account_id).error());
  auto connection = co_await connection_of(agent);
  if (!connection) co_return unexpected(std::move(connection).error());
  auto status = co_await owner(*connection, "GET", "/v1/account", json::Object{}, agent.owner_time);
  if (!status) co_return unexpected(std::move(status).error());
  if (auto linked = linked_to(*status, *account_id); !linked) co_return unexpected(linked.error());
  co_return std::move(*connection);
}

asio::awaitable<OwnerResult<supervisor::AgentConnection>> local_access_selection(
    account::AccountState& state, const LocalAgent& agent, std::string computer_id,
    std::string registration_epoch) {
  auto connection = co_await local(state, agent);
  if (!connection) co_return unexpected(std::move(connection).error());
  // local returns just the connection and not the status it checked, so the status is asked for
  // again to compare the computer's identity.
  auto status = co_await owner(*connection, "GET", "/v1/account", json::Object{}, agent.owner_time);
  if (!status) co_return unexpected(std::move(status).error());
  if (auto same = same_computer(*status, computer_id, registration_epoch); !same) {
    co_return unexpected(same.error());
  }
  co_return std::move(*connection);
}

// Finds this computer's fingerprint from the live connection if there is one, otherwise from the
// paths query, whose text must have the expected form. An empty result is no error:
// account_computers then marks no entry as local.
asio::awaitable<std::optional<std::string>> existing_local_fingerprint(const LocalAgent& agent) {
  if (agent.current_connection) {
    if (auto connection = co_await agent.current_connection()) co_return connection->fingerprint;
  }
  if (!agent.paths_fingerprint) co_return std::nullopt;
  auto fingerprint = co_await agent.paths_fingerprint();
  if (!fingerprint || !lower_fingerprint(*fingerprint)) co_return std::nullopt;
  co_return fingerprint;
}

// Lists the account's computers, each with the local profile it corresponds to, together with the
// ids of pending access requests. Learning runs first, so saved computers gain their identities
// and routes as a side effect of listing.
asio::awaitable<OwnerResult<json::Value>> account_computers(account::AccountState& state,
                                                            const LocalAgent& agent) {
  auto account_id = co_await access::account_id(state);
  if (!account_id) co_return unexpected(std::move(account_id).error());
  auto entries = co_await registry(state, *account_id);
  if (!entries) co_return unexpected(std::move(entries).error());
  const std::optional<std::string> local_fingerprint = co_await existing_local_fingerprint(agent);
  // Closures are named before the wait: one made inside a co_await expression is destroyed
  // twice.
  auto learning = [store = state.environment().store, entries = *entries]() {
    return learn(*store, entries);
  };
  auto saved = co_await vault<std::vector<SavedComputer>>(state, *account_id, std::move(learning));
  if (!saved) co_return unexpected(std::move(saved).error());

  json::Array computers;
  // Taken by value, since each entry gets a profile_id while the registry's list stays as it was.
  for (json::Value entry : *entries) {
    const std::string* fingerprint = text_member(entry, "fingerprint");
    json::Value profile(nullptr);
    // The local Agent wins over a saved profile with the same certificate. With local fingerprint
    // F1 and a saved computer "a" of fingerprint F2, an entry with F1 gets "local", one with F2
    // gets "a", and one with F3 keeps null.
    if (fingerprint && local_fingerprint && *fingerprint == *local_fingerprint) {
      profile = "local";
    } else if (fingerprint) {
      for (const SavedComputer& computer : *saved) {
        auto own = transport::trust_fingerprint(computer.cert_pem);
        if (own && *own == *fingerprint) {
          profile = computer.id;
          break;
        }
      }
    }
    // Comes after the last use of fingerprint, which points into entry; adding a member could
    // invalidate it.
    entry["profile_id"] = std::move(profile);
    computers.push_back(std::move(entry));
  }

  auto read_index = [store = state.environment().store]() -> OwnerResult<json::Value> {
    auto vault = Vault::current(*store);
    if (!vault) return unexpected(std::move(vault).error());
    auto index = vault->read<std::vector<std::string>>(kAccessIndexKey);
    if (!index) return unexpected(std::move(index).error());
    json::Array ids;
    // A missing index isn't a failure: it means nothing is pending, and the page gets an empty
    // array.
    if (*index) {
      for (std::string& id : **index) ids.push_back(std::move(id));
    }
    return json::Value(std::move(ids));
  };
  auto pending = co_await vault<json::Value>(state, *account_id, std::move(read_index));
  if (!pending) co_return unexpected(std::move(pending).error());
  co_return json::Value(
      json::Object{{"computers", std::move(computers)}, {"pending", std::move(*pending)}});
}

asio::awaitable<OwnerResult<json::Value>> devices(account::AccountState& state,
                                                  std::string computer_id) {
  // Checked first because the id becomes part of the request path; a malformed one is refused
  // before the account is read.
  auto checked = id(computer_id);
  if (!checked) co_return unexpected(std::move(checked).error());
  auto account_id = co_await access::account_id(state);
  if (!account_id) co_return unexpected(std::move(account_id).error());
  co_return co_await hosted(state, *account_id, account::hosted::Method::get,
                            "/api/v1/computers/" + *checked + "/devices");
}

asio::awaitable<OwnerResult<void>> revoke(account::AccountState& state, std::string computer_id,
                                          std::string registration_epoch, std::string grant_id) {
  // Each identity in turn: the first malformed one is refused before any request.
  if (auto checked = valid_identities(computer_id, registration_epoch, grant_id); !checked) {
    co_return unexpected(std::move(checked).error());
  }
  auto account_id = co_await access::account_id(state);
  if (!account_id) co_return unexpected(std::move(account_id).error());
  // The path names the computer and the grant, while the epoch travels in the body: with C and G
  // for the two ids, this is a DELETE of /api/v1/computers/C/devices/G.
  json::Value body = json::Object{{"registration_epoch", registration_epoch}};
  auto reply =
      co_await hosted(state, *account_id, account::hosted::Method::delete_,
                      "/api/v1/computers/" + computer_id + "/devices/" + grant_id, std::move(body));
  // Only success or failure matters here; the content of a successful reply is dropped.
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return OwnerResult<void>{};
}

asio::awaitable<OwnerResult<json::Value>> owner_requests(account::AccountState& state,
                                                         const LocalAgent& agent) {
  // Makes sure of the link to this account first, so requests are never listed from an Agent that
  // reports another account.
  auto connection = co_await local(state, agent);
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await owner(*connection, "GET", "/v1/account/access-requests", json::Object{},
                           agent.owner_time);
}

namespace {

// The checks of a local change, under account_lock held by the caller: this account, this
// agent, linked to it; and the status object it answered.
asio::awaitable<OwnerResult<std::pair<supervisor::AgentConnection, json::Value>>> linked_here(
    account::AccountState& state, const LocalAgent& agent) {
  // Makes the same checks as local but takes no lock, since the caller already holds it and has to
  // keep it for the change that follows.
  auto account_id = account::local_account_id(*state.environment().store);
  if (!account_id) co_return unexpected(std::move(account_id).error());
  auto connection = co_await connection_of(agent);
  if (!connection) co_return unexpected(std::move(connection).error());
  auto status = co_await owner(*connection, "GET", "/v1/account", json::Object{}, agent.owner_time);
  if (!status) co_return unexpected(std::move(status).error());
  if (auto linked = linked_to(*status, *account_id); !linked) co_return unexpected(linked.error());
  // The status goes back with the connection so that local_revoke can compare the computer without
  // another request.
  co_return std::pair{std::move(*connection), std::move(*status)};
}

}  // namespace

asio::awaitable<OwnerResult<void>> decide(account::AccountState& state, const LocalAgent& agent,
                                          std::string request_id, std::string binding_digest,
                                          bool approve) {
  // The id goes into the path below, so its form is checked before waiting for the lock or
  // contacting the Agent.
  auto checked = id(request_id);
  if (!checked) co_return unexpected(std::move(checked).error());
  // Lives to the end of the function. Whoever changes the account under this lock therefore can't
  // do so between the link check and the Agent's answer to the decision.
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("account.unreadable", kReadAccountFailed);
  auto here = co_await linked_here(state, agent);
  if (!here) co_return unexpected(std::move(here).error());
  // A named object, as owner takes the body by reference and reads it while this coroutine is
  // suspended.
  const json::Value body =
      json::Object{{"approve", approve}, {"binding_digest", std::move(binding_digest)}};
  auto decided =
      co_await owner(here->first, "POST", "/v1/account/access-requests/" + request_id + "/decision",
                     body, agent.owner_time);
  if (!decided) co_return unexpected(std::move(decided).error());
  co_return OwnerResult<void>{};
}

asio::awaitable<OwnerResult<json::Value>> local_context(account::AccountState& state,
                                                        const LocalAgent& agent) {
  auto connection = co_await local(state, agent);
  if (!connection) co_return unexpected(std::move(connection).error());
  auto status = co_await owner(*connection, "GET", "/v1/account", json::Object{}, agent.owner_time);
  if (!status) co_return unexpected(std::move(status).error());
  json::Object context;
  // These three are required strings; the first that can't be read ends the call with its error,
  // so no context goes out half filled.
  for (std::string_view key : {"computer_id", "registration_epoch", "name"}) {
    auto value = string(*status, key);
    if (!value) co_return unexpected(std::move(value).error());
    context.insert_or_assign(key, std::move(*value));
  }
  // Unlike the members above, this one may be absent and then becomes null. It also changes its
  // name, from authorization_version to account_access_version.
  const json::Value* version = status->find("authorization_version");
  context.insert_or_assign("account_access_version", version ? *version : json::Value(nullptr));
  context.insert_or_assign("profile_id", "local");
  // Fixed values: local has already refused an Agent that isn't linked, and the profile is by
  // definition the one on this computer.
  context.insert_or_assign("state", "active");
  co_return json::Value(std::move(context));
}

asio::awaitable<OwnerResult<json::Value>> local_devices(account::AccountState& state,
                                                        const LocalAgent& agent,
                                                        std::string computer_id,
                                                        std::string registration_epoch) {
  // Refuses if the Agent now reports another computer or epoch than the one the page selected, so
  // the devices shown belong to that selection.
  auto connection = co_await local_access_selection(state, agent, std::move(computer_id),
                                                    std::move(registration_epoch));
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await owner(*connection, "GET", "/v1/access/devices", json::Object{},
                           agent.owner_time);
}

asio::awaitable<OwnerResult<void>> local_revoke(account::AccountState& state,
                                                const LocalAgent& agent, std::string computer_id,
                                                std::string registration_epoch,
                                                std::string grant_id) {
  // Only grant_id goes into a path. The other two are merely compared with the Agent's status,
  // where a malformed value simply fails to match.
  auto checked = id(grant_id);
  if (!checked) co_return unexpected(std::move(checked).error());
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("account.unreadable", kReadAccountFailed);
  auto here = co_await linked_here(state, agent);
  if (!here) co_return unexpected(std::move(here).error());
  // Uses the status that linked_here obtained under the lock still held here, so the identity
  // check and the revocation fall within one locked stretch.
  if (auto same = same_computer(here->second, computer_id, registration_epoch); !same) {
    co_return unexpected(same.error());
  }
  // The Agent's form of revocation is a POST to a /revoke path with an empty object, unlike the
  // DELETE that revoke sends through the account.
  auto revoked = co_await owner(here->first, "POST", "/v1/access/devices/" + grant_id + "/revoke",
                                json::Object{}, agent.owner_time);
  if (!revoked) co_return unexpected(std::move(revoked).error());
  co_return OwnerResult<void>{};
}

}  // namespace orbivel_desktop::computers::access
