/*
 * Finds a way to a saved computer: its saved address, a remembered hint address, or the relay. One
 * blocking task loads the record, its certificate fingerprint and its hints; then the saved
 * address is probed alone and, if it fails, the hints are raced. When no address answers, route()
 * falls back to the relay, while resolve() fails. When one answers, resolve() also writes it back
 * to the vault, and it holds the account lock from load to write; route() takes no lock and writes
 * nothing to the vault.
 */
#include "computers/route.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/routes.hpp"
#include "blocking.hpp"
#include "support/async/timeout.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::computers {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
using support::unexpected;

// One probe: the address when its computer presented the pinned certificate within the limit.
asio::awaitable<std::optional<std::string>> attempt(InspectCertificate probe, std::string address,
                                                    std::string cert_pem,
                                                    std::chrono::milliseconds limit) {
  // An empty optional and a Result holding an error both count as no answer.
  std::optional<support::Result<std::string>> presented;
  try {
    presented = co_await support::async::with_timeout(probe(address, std::move(cert_pem)), limit);
  } catch (const std::exception&) {
    // A probe that throws becomes an ordinary miss, so it cannot end the search for the other
    // addresses.
    co_return std::nullopt;
  }
  if (!presented || !*presented) co_return std::nullopt;
  co_return address;
}

// Ends the race at the first probe that answered; the others are cancelled.
struct FirstAnswer {
  asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                       const std::optional<std::string>& address) const {
    // An attempt that found nothing completes without an error but with an empty address, so both
    // are tested; otherwise a quick miss would cancel probes that could still answer.
    return !error && address ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// What both entry points load in one blocking task.
struct LoadedRoute {
  std::string account_id;
  SavedComputer computer;
  // Ties the hints to the certificate and is one of the inputs of the relay candidate.
  std::string fingerprint;
  // Already filtered by usable_addresses(), so empty when the stored hints belong to another
  // certificate.
  std::vector<std::string> hints;
};

// `missing` is the failure for an id that is not saved; `expected`, when checked, must equal
// the saved certificate byte for byte.
Result<LoadedRoute> load(account::CredentialStore& store, const std::string& id,
                         support::Error missing, const std::optional<std::string>* expected) {
  auto account_id = account::local_account_id(store);
  if (!account_id) return unexpected(std::move(account_id).error());
  Vault vault(store, *account_id);
  auto computers = vault.all();
  if (!computers) return unexpected(std::move(computers).error());
  const SavedComputer* found = nullptr;
  for (const SavedComputer& c : *computers) {
    if (c.id == id) found = &c;
  }
  if (!found) return fail(std::move(missing));
  // A null `expected` skips the check, as resolve() asks. route() passes a pointer to its
  // optional, and an empty optional there fails like a different certificate, so a caller without
  // the certificate gets no route.
  if (expected && (!*expected || **expected != found->cert_pem))
    return fail("computers.identity_changed", kIdentityChanged);
  auto fingerprint = certificate_identity(found->cert_pem);
  if (!fingerprint) return unexpected(std::move(fingerprint).error());
  auto hints = vault.read<RouteHints>(routes_key(id));
  if (!hints) return unexpected(std::move(hints).error());
  return LoadedRoute{std::move(*account_id), *found, *fingerprint,
                     usable_addresses(*hints, *fingerprint)};
}

// Builds a candidate from the saved ids, fingerprint and token, asks the hosted service for a
// grant, and checks the reply against that candidate before making an endpoint of it.
asio::awaitable<Result<Endpoint>> relay_endpoint(account::AccountState& state,
                                                 const RouteSettings& settings,
                                                 const LoadedRoute& loaded) {
  const SavedComputer& c = loaded.computer;
  // Ids that were never saved go in as empty strings. When no candidate comes of it, the failure
  // is the same "unreachable" as when no address answers.
  auto candidate = libclient::relay::relay_candidate(
      c.computer_id.value_or(""), c.registration_epoch.value_or(""), loaded.fingerprint, c.token);
  if (!candidate) co_return fail("computers.unreachable", kUnreachable);
  auto path = account::routes::computer_relay(candidate->computer_id);
  if (!path) co_return fail("computers.unreachable", kUnreachable);
  // The body carries the grant id and the epoch; the token itself is not put in it.
  json::Value body = json::Object{{"grant_id", candidate->grant_id},
                                  {"registration_epoch", candidate->registration_epoch}};
  auto reply = co_await state.hosted_request(loaded.account_id, account::hosted::Method::post,
                                             std::move(*path), std::move(body));
  if (!reply) {
    const auto& error = reply.error();
    // Only a rejection with status 403 is reported as the relay being unavailable. Other failures
    // keep the error they came with.
    if (error.kind == account::hosted::ErrorKind::Rejected && error.status == 403) {
      co_return fail("computers.relay_unavailable", kRelayUnavailable);
    }
    co_return fail(error.to_error());
  }
  // accept_relay takes text, so the parsed reply is written out as JSON again. The time comes from
  // settings.clock, not from a clock read here.
  auto authorization =
      libclient::relay::accept_relay(*candidate, c.token, json::to_text(*reply), settings.clock());
  if (!authorization) co_return fail("computers.relay_mismatch", kRelayMismatch);
  co_return RelayEndpoint{c.address, std::make_shared<const libclient::relay::RelayAuthorization>(
                                         std::move(*authorization))};
}

}  // namespace

std::optional<std::string> RecordCodec<RouteHints>::encode(const RouteHints& hints) {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("fingerprint");
  w.string(hints.fingerprint);
  w.key("addresses");
  w.begin_array();
  for (const std::string& a : hints.addresses) w.string(a);
  w.end_array();
  w.end_object();
  // The writer's state is tested once at the end, and a failure discards the partial text.
  if (!w.ok()) return std::nullopt;
  return out;
}

// Strict about the two members it needs: one address that is not a string rejects the whole
// record. Other members are ignored.
std::optional<RouteHints> RecordCodec<RouteHints>::decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* fingerprint = parsed->find("fingerprint");
  const json::Value* addresses = parsed->find("addresses");
  if (!fingerprint || !fingerprint->is_string() || !addresses || !addresses->is_array()) {
    return std::nullopt;
  }
  RouteHints hints{*fingerprint->if_string(), {}};
  for (const json::Value& a : *addresses->if_array()) {
    if (!a.is_string()) return std::nullopt;
    hints.addresses.push_back(*a.if_string());
  }
  return hints;
}

// Hints stored for another fingerprint are not used, so a computer saved again with a new
// certificate starts without them. A list that is too long is dropped whole, not cut: 16 addresses
// pass, 17 give none.
std::vector<std::string> usable_addresses(const std::optional<RouteHints>& hints,
                                          std::string_view fingerprint) {
  if (!hints || hints->fingerprint != fingerprint || hints->addresses.size() > 16) return {};
  return hints->addresses;
}

asio::awaitable<std::optional<std::string>> reachable_address(const InspectCertificate& probe,
                                                              std::string saved_address,
                                                              std::vector<std::string> hints,
                                                              std::string cert_pem,
                                                              const RouteSettings& settings) {
  // The saved address is tried alone first; hints are probed only after it failed or its limit ran
  // out.
  if (auto saved = co_await attempt(probe, saved_address, cert_pem, settings.probe_limit)) {
    co_return saved;
  }
  // The decltype below only names the type of a deferred probe; its expression is not evaluated,
  // so nothing starts there.
  auto executor = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(executor, attempt(probe, {}, {}, settings.probe_limit),
                                        asio::deferred));
  std::vector<Probe> probes;
  for (std::string& address : hints) {
    if (address == saved_address) continue;
    // Counts the probes gathered, not the hints seen. With a maximum of 2 and the hints saved, a,
    // b, c, the saved address is skipped, a and b are probed, and c is left out.
    if (probes.size() == settings.max_hint_probes) break;
    // Deferred, so no probe runs until the group below starts them together. attempt() takes its
    // arguments by value, so each probe owns its address and certificate.
    probes.push_back(
        asio::co_spawn(executor, attempt(probe, std::move(address), cert_pem, settings.probe_limit),
                       asio::deferred));
  }
  if (probes.empty()) co_return std::nullopt;
  // The wait ends only when each probe has finished, the cancelled ones included. `errors` and
  // `results` are indexed by probe, `order` lists those indexes by completion.
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(probes))
          .async_wait(FirstAnswer{}, asio::use_awaitable);
  // Gives the earliest success even if a second probe also succeeded before it was cancelled. With
  // order 2, 0, 1, where probe 2 found nothing and probe 0 answered, the result is that of probe
  // 0.
  for (std::size_t i : order) {
    if (!errors[i] && results[i]) co_return std::move(results[i]);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<Endpoint>> route(account::AccountState& state,
                                        const InspectCertificate& probe,
                                        const RouteSettings& settings, std::string id,
                                        std::optional<std::string> expected_cert_pem) {
  auto work = [store = state.environment().store, id = std::move(id),
               expected = std::move(expected_cert_pem)]() -> Result<LoadedRoute> {
    // `expected` lives in the closure, so the pointer stays good for the whole call.
    return load(*store, id, support::Error("computers.not_found", std::string(kNotSaved)),
                &expected);
  };
  auto loaded = co_await blocking<LoadedRoute>(
      state, std::move(work), support::Error("computers.unreadable", std::string(kLoadFailed)));
  if (!loaded) co_return unexpected(std::move(loaded).error());

  // A reference into `loaded`, which stays in the coroutine's frame until the relay call has
  // finished too.
  const SavedComputer& c = loaded->computer;
  if (auto address =
          co_await reachable_address(probe, c.address, loaded->hints, c.cert_pem, settings)) {
    co_return DirectEndpoint{std::move(*address)};
  }
  co_return co_await relay_endpoint(state, settings, *loaded);
}

std::string connection_text(const Connection& connection) {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("address");
  w.string(connection.address);
  w.key("token");
  w.string(connection.token);
  w.key("certPem");
  w.string(connection.cert_pem);
  w.end_object();
  return out;
}

asio::awaitable<Result<Connection>> resolve(account::AccountState& state,
                                            const InspectCertificate& probe,
                                            const RouteSettings& settings, std::string id) {
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return fail("computers.unreadable", kLoadFailed);
  auto store = state.environment().store;
  auto work = [store, id = std::move(id)]() -> Result<LoadedRoute> {
    // The null pointer skips the certificate comparison, since this caller names only an id.
    return load(*store, id, support::Error("computers.not_found", std::string(kNoSuchComputer)),
                nullptr);
  };
  auto loaded = co_await blocking<LoadedRoute>(
      state, std::move(work), support::Error("computers.unreadable", std::string(kLoadFailed)));
  if (!loaded) co_return unexpected(std::move(loaded).error());

  // A copy, so that only its address changes; token, certificate and relay ids go back to the
  // vault as they were.
  SavedComputer computer = loaded->computer;
  auto address = co_await reachable_address(probe, computer.address, loaded->hints,
                                            computer.cert_pem, settings);
  if (!address) co_return fail("computers.unreachable", kUnreachable);
  computer.address = std::move(*address);
  // Written even when the saved address itself answered. If the saved address was A and hint B
  // answered, the record now holds B, and the next search tries B first. A failed write fails the
  // whole call, though the computer was reached.
  auto write = [store, account_id = loaded->account_id, computer]() -> Result<bool> {
    Vault vault(*store, account_id);
    if (auto written = vault.write(computer.id, computer); !written) {
      return unexpected(std::move(written).error());
    }
    return true;
  };
  auto written = co_await blocking<bool>(
      state, std::move(write),
      support::Error("computers.save_failed", std::string(kWriteBackFailed)));
  if (!written) co_return unexpected(std::move(written).error());
  co_return Connection{computer.address, computer.token, computer.cert_pem};
}

}  // namespace orbivel_desktop::computers
