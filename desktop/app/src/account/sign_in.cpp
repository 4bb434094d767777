/*
 * Runs the browser sign-in with an authorization code and PKCE, and saves the account it yields.
 * sign_in takes the locks, publishes a cancel sender and starts race, which sets flow against a
 * time limit and the cancel signal. flow reads the configuration, listens on loopback, opens the
 * browser, trades the code for tokens and lets exchange turn those into a hosted session. Failures
 * become a SignInFailure through SignInLog, which logs a stage and returns the category. The
 * account is saved on a blocking worker, and windows are told only after that succeeded.
 */
#include "account/sign_in.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/routes.hpp"
#include "https.hpp"
#include "replies.hpp"
#include "support/async/offload.hpp"
#include "support/crypto/random.hpp"
#include "support/crypto/sha256.hpp"
#include "support/crypto/wipe.hpp"
#include "support/encoding/base64.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
using tcp = asio::ip::tcp;
using support::unexpected;

struct FailureNames {
  std::string_view log;
  std::string_view text;
};

// log_name and failure_text use the enumerator's number as the index, so the rows must stay in the
// order of SignInFailure, and a new failure needs its row at the same position.
constexpr std::array<FailureNames, 11> kFailureNames = {{
    {"Network", "network"},
    {"Service", "service"},
    {"Browser", "browser"},
    {"Storage", "storage"},
    {"Callback", "callback"},
    {"CallbackBusy", "callback_busy"},
    {"Response", "response"},
    {"Timeout", "timeout"},
    {"Cancelled", "cancelled"},
    {"InProgress", "in_progress"},
    {"Unknown", "unknown"},
}};

// Form encoding of one query value: letters, digits and "*-._" stay, a space is "+", every
// other byte "%XY".
void form_encode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // char may be signed; without the cast a byte from 0x80 up could be negative and give a wrong
    // index into kHex.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '*' || b == '-' || b == '.' || b == '_';
    if (plain) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: ":" is 0x3A, so 3 and 10 give "%3A". Text in UTF-8 is
      // encoded byte by byte.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

// One request of the sign-in, without a bearer credential, under the hosted limits and trust.
asio::awaitable<support::Expected<https::Reply, https::FailureDetail>> send(
    const hosted::Settings& settings, std::string method, boost::urls::url address,
    std::optional<json::Value> body) {
  https::Exchange request{std::move(method), std::move(address), {}, std::nullopt};
  if (body) request.body = json::to_text(*body);
  https::Limits limits{settings.connect_limit, settings.total_limit, settings.max_body,
                       settings.trust_anchors_pem};
  co_return co_await https::exchange_detailed(std::move(request), limits);
}

// What a request's reply says, as one of the sign-in's failures or the reply's JSON value.
// `stage` names the request; its body is judged at `stage` + "_response" unless the request is
// the configuration, whose status failures have their own stage.
struct Step {
  std::string_view stage;
  std::string_view status_stage;    // "" : status failures go through SignInLog::response
  std::string_view response_stage;  // body unreadable
};

// Checks run from the outside in: first whether a reply came, then its status, then its body. A
// 404 for the configuration is logged at "configuration_status" as Service, while a 404 for the
// token goes through SignInLog::response and becomes Response.
support::Expected<json::Value, SignInFailure> judge(
    const SignInLog& log, const Step& step,
    support::Expected<https::Reply, https::FailureDetail> reply) {
  if (!reply) {
    const https::FailureDetail& detail = reply.error();
    switch (detail.failure) {
      case https::Failure::no_client:
        return unexpected(log.at(SignInFailure::Unknown, "client"));
      case https::Failure::no_reply:
        return unexpected(log.network(step.stage, detail.timeout, detail.connect));
      case https::Failure::too_large:
      case https::Failure::broken_body:
        return unexpected(log.at(SignInFailure::Service, step.response_stage));
    }
  }
  if (reply->status >= 400) {
    if (!step.status_stage.empty()) {
      return unexpected(log.at(SignInFailure::Service, step.status_stage));
    }
    return unexpected(log.response(step.stage, reply->status));
  }
  auto value = json::parse(reply->body);
  // The body may hold tokens, so it is wiped once parsed, also when parsing failed. The parsed
  // value is what the caller goes on with.
  support::crypto::wipe(reply->body);
  if (!value) return unexpected(log.at(SignInFailure::Service, step.response_stage));
  return std::move(*value);
}

// Empties the secrets of a value read from a reply before it goes.
void wipe_tokens(hosted::Tokens& tokens) {
  support::crypto::wipe(tokens.access_token);
  support::crypto::wipe(tokens.refresh_token);
}

// One attempt, from the configuration to the hosted login.
asio::awaitable<support::Expected<SavedAccount, SignInFailure>> flow(const hosted::Settings& hosted,
                                                                     const SignInHost& host,
                                                                     std::string screen_hint) {
  // An abandoned attempt unwinds through the failures of its cancelled waits; those are not
  // failures of the sign-in and are not logged.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  // The cancellation state is asked at each line, not once, so a cancel that arrives midway
  // silences the lines after it. `host` is captured by reference and must outlive the attempt.
  const SignInLog log([&host, cancellation](std::string_view line) {
    if (cancellation.cancelled() == asio::cancellation_type::none && host.log) host.log(line);
  });
  auto config_address = hosted::control_plane_address(hosted, routes::kAuthConfig);
  if (!config_address) co_return unexpected(log.at(SignInFailure::Unknown, "client"));
  auto config_value =
      judge(log, Step{"configuration", "configuration_status", "configuration_response"},
            co_await send(hosted, "GET", std::move(*config_address), std::nullopt));
  SUPPORT_CO_RETURN_IF_ERROR(config_value);
  auto configuration = read_configuration(*config_value);
  if (!configuration)
    co_return unexpected(log.at(SignInFailure::Service, "configuration_response"));
  // Tested now although it is used only after the browser step, so that a bad token endpoint fails
  // before the user is sent to log in.
  if (!hosted::endpoint(configuration->token_endpoint)) {
    co_return unexpected(log.at(SignInFailure::Service, "token_endpoint"));
  }

  auto executor = co_await asio::this_coro::executor;
  // The listener must be accepting before the browser is opened, or a quick redirect would find
  // nobody there. Its actual port is also needed to build the redirect address.
  tcp::acceptor listener(executor);
  {
    boost::system::error_code ec;
    const tcp::endpoint local(asio::ip::address_v4::loopback(), host.settings.port);
    // One error code runs through the four steps, and each is skipped once an earlier one failed,
    // so the test at the end covers them all.
    listener.open(local.protocol(), ec);
    // A listener left in TIME_WAIT by the previous attempt must not make this one busy.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(local, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return unexpected(log.at(SignInFailure::CallbackBusy, "callback_listener"));
  }
  boost::system::error_code bound_ec;
  // The port is read back from the socket because a configured port of 0 lets the system choose
  // one. On an error the port is meaningless, which is why bound_ec is tested before it is used.
  const std::uint16_t port = listener.local_endpoint(bound_ec).port();
  if (bound_ec) co_return unexpected(log.at(SignInFailure::CallbackBusy, "callback_listener"));

  // Two independent secrets. The state travels in the browser's address and is handed to receive;
  // the verifier stays here until the token request, and the browser sees only its hash.
  auto verifier = random_secret();
  auto state = random_secret();
  if (!verifier || !state) co_return unexpected(log.at(SignInFailure::Service, "authorization"));
  auto address =
      authorization(*configuration, *state, *verifier, screen_hint, redirect_address(port));
  if (!address) co_return unexpected(log.at(SignInFailure::Service, "authorization"));
  // A host without an open_url function counts as a browser failure, just like one whose call
  // fails.
  const bool opened = host.open_url && host.open_url(*address).has_value();
  // The address contains the state, so it is wiped whether or not the browser opened.
  support::crypto::wipe(*address);
  if (!opened) co_return unexpected(log.at(SignInFailure::Browser, "browser"));

  auto code = co_await receive(listener, *state, host.settings);
  support::crypto::wipe(*state);
  if (!code) {
    // Without a code the verifier has no further use. On success it is moved into the token
    // request instead.
    support::crypto::wipe(*verifier);
    co_return unexpected(log.at(SignInFailure::Callback, "callback"));
  }

  auto token_address = hosted::endpoint(configuration->token_endpoint);
  if (!token_address) co_return unexpected(log.at(SignInFailure::Service, "token_endpoint"));
  json::Value grant;
  grant["client_id"] = configuration->client_id;
  grant["code"] = std::move(*code);
  // The token endpoint can hash this verifier and compare it with the challenge sent through the
  // browser, which ties the code to this attempt.
  grant["code_verifier"] = std::move(*verifier);
  grant["grant_type"] = "authorization_code";
  auto token_reply = co_await send(hosted, "POST", std::move(*token_address), std::move(grant));
  // The empty status stage sends a bad status through SignInLog::response: 400 becomes Response,
  // 503 becomes Service.
  auto token_value = judge(log, Step{"token", "", "token_response"}, std::move(token_reply));
  SUPPORT_CO_RETURN_IF_ERROR(token_value);
  auto tokens = read_tokens(*token_value);
  // An empty refresh token would be saved only to be refused at the first renewal.
  if (!tokens || tokens->refresh_token.empty()) {
    if (tokens) wipe_tokens(*tokens);
    co_return unexpected(log.at(SignInFailure::Service, "token_response"));
  }
  // exchange copies what it needs from the tokens, so they can be wiped right after it, whether it
  // succeeded or failed.
  auto account = co_await exchange(hosted, log, *configuration, *tokens);
  wipe_tokens(*tokens);
  co_return account;
}

}  // namespace

std::string_view log_name(SignInFailure failure) {
  return kFailureNames[static_cast<std::size_t>(failure)].log;
}

std::string_view failure_text(SignInFailure failure) {
  return kFailureNames[static_cast<std::size_t>(failure)].text;
}

// Returns the category it was given, so a caller can log and fail in one expression. Without a
// sink nothing is written, but the result is the same.
SignInFailure SignInLog::at(SignInFailure category, std::string_view stage) const {
  if (sink_) sink_(fmt::format("account.sign_in stage={} category={}", stage, log_name(category)));
  return category;
}

SignInFailure SignInLog::network(std::string_view stage, bool timeout, bool connect) const {
  if (sink_) {
    sink_(fmt::format("account.sign_in stage={} category=Network timeout={} connect={}", stage,
                      timeout, connect));
  }
  return SignInFailure::Network;
}

SignInFailure SignInLog::response(std::string_view stage,
                                  std::optional<std::uint16_t> status) const {
  if (sink_) {
    const std::string shown = status ? fmt::format("Some({})", *status) : std::string("None");
    sink_(fmt::format("account.sign_in stage={} status={}", stage, shown));
  }
  // 429 and everything from 500 up is put down to the service; other statuses, and none at all,
  // are a Response failure. So 503 is Service and 403 is Response.
  const bool service = status && (*status == 429 || *status >= 500);
  return service ? SignInFailure::Service : SignInFailure::Response;
}

std::string redirect_address(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath);
}

// 32 random bytes are 256 bits and need 43 base64url characters, the shortest verifier PKCE
// allows, so fewer bytes would break it. nullopt means no randomness was to be had, and the
// sign-in must then stop.
std::optional<std::string> random_secret() {
  support::crypto::SecretBytes bytes(32);
  if (!support::crypto::fill_random(bytes.span())) return std::nullopt;
  return support::encoding::base64url_encode(bytes.span());
}

// An empty string stands for a failed hash, since the encoding of a real digest is never empty.
// authorization tests for it and gives no address in that case.
std::string code_challenge(std::string_view verifier) {
  auto digest = support::crypto::sha256(verifier);
  if (!digest) return std::string();
  return support::encoding::base64url_encode(*digest);
}

std::optional<std::string> authorization(const Configuration& configuration, std::string_view state,
                                         std::string_view verifier, std::string_view screen_hint,
                                         std::string_view redirect_uri) {
  auto endpoint = hosted::endpoint(configuration.authorization_endpoint);
  if (!endpoint) return std::nullopt;
  const std::string challenge = code_challenge(verifier);
  if (challenge.empty()) return std::nullopt;
  const std::pair<std::string_view, std::string_view> members[] = {
      {"client_id", configuration.client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"provider", "authkit"},
      {"state", state},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"screen_hint", screen_hint},
  };
  std::string address(endpoint->buffer());
  // "?" goes before the first member and "&" before each later one, which fits an endpoint address
  // without a query of its own.
  char separator = '?';
  for (const auto& [name, value] : members) {
    address += separator;
    address += name;
    address += '=';
    form_encode(value, address);
    separator = '&';
  }
  return address;
}

// Trades the access token for a hosted session and joins both into the account to save. The tokens
// stay the caller's to wipe: the refresh token is copied from them, while the session token is
// moved out of the reply.
asio::awaitable<support::Expected<SavedAccount, SignInFailure>> exchange(
    const hosted::Settings& settings, const SignInLog& log, const Configuration& configuration,
    const hosted::Tokens& tokens) {
  auto address = hosted::control_plane_address(settings, routes::kLogin);
  if (!address) co_return unexpected(log.at(SignInFailure::Unknown, "client"));
  json::Value body;
  // The access token travels in the JSON body, because send adds no bearer credential.
  body["credential"] = tokens.access_token;
  auto reply = co_await send(settings, "POST", std::move(*address), std::move(body));
  auto value = judge(log, Step{"account", "", "account_response"}, std::move(reply));
  SUPPORT_CO_RETURN_IF_ERROR(value);
  auto session = read_session(*value);
  // An empty id would key every per-account record under the digest of nothing, and an empty
  // session token could never be used: neither is an account to save.
  if (!session || session->account_id.empty() || session->auth_session_token.empty()) {
    if (session) support::crypto::wipe(session->auth_session_token);
    co_return unexpected(log.at(SignInFailure::Service, "account_response"));
  }
  SavedAccount account;
  account.account = Account{std::move(session->account_id), tokens.email};
  account.refresh_token = tokens.refresh_token;
  account.session_token = std::move(session->auth_session_token);
  account.expires_at = session->expires_at;
  account.configuration = configuration;
  account.refresh_pending = false;
  co_return account;
}

// The slot is read under its lock, since sign_in fills and clears it while other coroutines run. A
// label other than that of the window that began the sign-in changes nothing. The call only sends
// the signal and does not wait for the attempt to end.
asio::awaitable<void> AccountState::cancel_window(std::string label) {
  auto guard = co_await pending.lock.lock();
  if (!guard) co_return;
  if (pending.slot && pending.slot->window_label == label) pending.slot->cancel.send(true);
}

// Like cancel_window, but stops the pending sign-in whichever window began it; without one it does
// nothing.
asio::awaitable<void> AccountState::cancel_pending() {
  auto guard = co_await pending.lock.lock();
  if (!guard) co_return;
  if (pending.slot) pending.slot->cancel.send(true);
}

namespace {

// The optional gives the spawned coroutine an empty value to deliver beside an exception, so race
// must look at the exception before it opens the result.
asio::awaitable<std::optional<support::Expected<SavedAccount, SignInFailure>>> attempt(
    const hosted::Settings& hosted, const SignInHost& host, std::string screen_hint) {
  co_return co_await flow(hosted, host, std::move(screen_hint));
}

// Refers to the receiver held in race's frame. That is valid because race resumes only after all
// its arms have ended.
asio::awaitable<bool> cancelled(support::async::WatchReceiver<bool>& cancel) {
  (void)co_await cancel.changed();  // a change or the sender gone: both abandon the attempt
  co_return true;
}

// The outcome of the race between the attempt, its time limit and the cancel signal.
asio::awaitable<support::Expected<SavedAccount, SignInFailure>> race(
    AccountState& state, const SignInHost& host, const SignInLog& log, std::string screen_hint,
    support::async::WatchReceiver<bool> cancel) {
  // The arms run one at a time: the runtime has several threads, and the winner cancels the
  // others while they may still be running.
  auto executor = asio::make_strand(co_await asio::this_coro::executor);
  // The clock covers the whole attempt, from the configuration request to the hosted login, not
  // just the wait for the browser.
  asio::steady_timer limit(executor, host.settings.limit);
  // wait_for_one cancels the other arms when the first finishes, but the await completes only when
  // all three have ended. Nothing then still uses `host`, `cancel` or the timer.
  auto [order, attempt_error, outcome, limit_error, cancel_error, cancel_seen] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         attempt(state.environment().hosted, host, std::move(screen_hint)),
                         asio::deferred),
          limit.async_wait(asio::deferred),
          asio::co_spawn(executor, cancelled(cancel), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)limit_error;
  (void)cancel_error;
  (void)cancel_seen;
  // order[0] is the index of the arm that finished first, counted in the order they were passed: 0
  // the attempt, 1 the time limit, 2 the cancel signal. Reordering the arms means changing these
  // cases too.
  switch (order[0]) {
    case 0:
      // An attempt that threw left `outcome` empty, so the exception goes on to the caller before
      // the optional is opened.
      if (attempt_error) std::rethrow_exception(attempt_error);
      co_return std::move(*outcome);
    case 1:
      // Logged here with the outer log, because the attempt's own log falls silent once it is
      // cancelled. A cancel by the user is returned without a line.
      co_return unexpected(log.at(SignInFailure::Timeout, "browser_wait"));
    default:
      co_return unexpected(SignInFailure::Cancelled);
  }
}

}  // namespace

// The order matters: the mode is checked before any lock is taken, the sign-in lock comes before
// the account lock, and both are held until the account is saved. Success returns a JSON value
// made from the account id and email, without the tokens. `host` is a reference and must live
// until the coroutine ends.
asio::awaitable<support::Expected<json::Value, SignInFailure>> sign_in(AccountState& state,
                                                                       const SignInHost& host,
                                                                       std::string window_label,
                                                                       std::string mode) {
  const SignInLog log(host.log);
  if (mode != "sign-in" && mode != "sign-up") {
    co_return unexpected(log.at(SignInFailure::Unknown, "action"));
  }
  // Only another sign-in makes this one "in progress"; other account work (a hosted request,
  // the computer's registration) holds the account briefly and is waited for.
  auto sign_in_guard = state.sign_in_lock.try_lock();
  if (!sign_in_guard) co_return unexpected(SignInFailure::InProgress);
  auto account_guard = co_await state.account_lock.lock();
  if (!account_guard) co_return unexpected(SignInFailure::Cancelled);
  // Raised under the account lock and before the attempt starts, so it moves on even if this
  // sign-in later fails or is cancelled.
  state.generation.fetch_add(1);

  support::async::WatchSender<bool> cancel(false);
  // The receiver must be made before the sender is moved into the slot below.
  auto receiver = cancel.subscribe();
  {
    auto slot_guard = co_await state.pending.lock.lock();
    // From here cancel_window and cancel_pending can reach the attempt. The block frees the slot's
    // lock before the race; holding it through the race would keep both of them waiting until
    // there was nothing left to cancel.
    state.pending.slot = PendingSignIn{window_label, std::move(cancel)};
  }

  auto outcome = co_await race(state, host, log, std::move(mode), std::move(receiver));

  {
    auto slot_guard = co_await state.pending.lock.lock();
    // Cleared on success and on failure alike, and before saving: a cancel that comes later finds
    // no slot, so it does not interrupt the save.
    state.pending.slot.reset();
  }
  if (!outcome) co_return unexpected(outcome.error());

  // Copied now because the outcome is moved into the closure below, and the announcement needs the
  // id and email afterwards.
  const Account account = outcome->account;
  support::Result<void> saved = support::fail("account.not_saved", "");
  try {
    // Built outside the co_await: g++ 12 destroys a closure made inside one twice.
    auto work = [store = state.environment().store, copy = std::move(*outcome)]() mutable {
      auto result = save(*store, copy);
      // Wiped on the worker after save has returned, whatever its result, since the closure owns
      // this copy of the tokens. That is also why the closure is mutable.
      support::crypto::wipe(copy.refresh_token);
      support::crypto::wipe(copy.session_token);
      return result;
    };
    saved = co_await support::async::offload(state.environment().blocking, std::move(work));
  } catch (const std::exception&) {
    // An exception from the offloaded work is logged as "storage_task", which sets it apart from a
    // save that ran and reported failure, logged as "storage".
    co_return unexpected(log.at(SignInFailure::Storage, "storage_task"));
  }
  if (!saved) co_return unexpected(log.at(SignInFailure::Storage, "storage"));

  // Reached only after a successful save, so whoever reacts to the announcement can already read
  // the account from the store. Either callback may be unset.
  if (host.announce_change) host.announce_change(window_label);
  if (host.show_window) host.show_window(window_label);
  co_return account_value(account);
}

}  // namespace orbivel_desktop::account
