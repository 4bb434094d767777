// Sign-in flows: start, the owner's answers, cancellation, expiry and logout, the application
// of adapter updates, and the failure path.
#include <boost/asio/this_coro.hpp>

#include "authentication/endpoint.hpp"
#include "common.hpp"
#include "support/async/timeout.hpp"
#include "support/crypto/random.hpp"
#include "support/crypto/wipe.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::authentication {

namespace {

namespace asio = boost::asio;
namespace json = support::json;
using adapter_protocol::capabilities::AuthBrowserInteraction;
using adapter_protocol::capabilities::AuthDeviceCodeInteraction;
using adapter_protocol::capabilities::AuthError;
using adapter_protocol::capabilities::AuthRespondParams;
using adapter_protocol::capabilities::AuthSecretInputInteraction;
using adapter_protocol::capabilities::AuthState;
using common::failure;
using common::running;

// Runs one sign-in flow at a time between an owner and the adapter. `start` records the flow and
// sends the request, `respond` passes on answers, and `flow_task` ends the flow at its deadline;
// cancelling, releasing the owner and expiry meet in `cancel_internal`. Adapter updates arrive
// both as replies and as notifications, and `merge` applies whichever is newer. `operation_lock_`
// is held across the adapter request so that these operations do not overlap, while the flow and
// status mutexes are let go before each wait. `signal` wakes those waiting for a change.
constexpr std::size_t kSecretLimit = 4096;
constexpr std::size_t kCallbackLimit = 8192;

// Unicode category Cc: U+0000 to U+001F and U+007F to U+009F.
bool has_control(std::string_view text) {
  // `next_scalar` moves `i` forward. Whole characters are tested, not bytes: U+00C0 is encoded as
  // C3 80, and a byte test would mistake its 80 for a control character.
  for (std::size_t i = 0; i < text.size();) {
    auto scalar = support::encoding::next_scalar(text, i);
    if (!scalar) return true;  // not text at all
    if (*scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F)) return true;
  }
  return false;
}

std::string new_flow_id() {
  auto bytes = support::crypto::random_bytes(16);
  if (!bytes) std::abort();  // without randomness no flow id can be unguessable
  // Sixteen random bytes become 32 hex digits, so an id has 37 characters with its prefix.
  return "auth-" + support::encoding::hex_encode(support::encoding::ByteView(*bytes));
}

// Folds only A to Z, whatever the locale; all other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Dotted decimal with four parts of 0 to 255, no leading zeros; its first part.
std::optional<int> ipv4_first_octet(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  // The bound includes `size()` so that a trailing dot yields one more, empty part: "127.0.0.1."
  // is refused.
  while (i <= host.size()) {
    const std::size_t dot = host.find('.', i);
    const auto part =
        host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  // Short forms fail here: "127.1" has only two parts.
  if (parts != 4) return std::nullopt;
  return first;
}

}  // namespace

bool valid_authentication_url(std::string_view url) {
  if (url.size() > 8192 || has_control(url)) return false;
  bool https = false;
  std::string_view rest;
  if (url.size() > 8 && ascii_iequals(url.substr(0, 8), "https://")) {
    https = true;
    rest = url.substr(8);
  } else if (url.size() > 7 && ascii_iequals(url.substr(0, 7), "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information, and the spellings that other parsers read differently, are refused.
  if (authority.find_first_of("@\\ ") != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // Refuses a bracket that is never closed, and "[]".
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      // After the closing bracket only a port may follow, so "[::1]x" is refused.
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    // This tests the characters only, not whether they form an IPv6 address.
    for (char c : host.substr(1, host.size() - 2)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
  } else {
    // The split is at the first colon. In "host:1:2" the port becomes "1:2" and fails the digit
    // test below.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // Read as unsigned char, because with a signed char the comparison with 0x80 would never hold.
    // Bytes from 0x80 up let international names through.
    for (unsigned char c : host) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c >= 0x80;
      if (!allowed) return false;
    }
  }
  // At most five digits keep `std::stoi` in range: 70000 converts and is then refused as above
  // 65535. An empty port, as in "host:", is accepted.
  if (host.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return false;
  if (https) return true;
  if (ascii_iequals(host, "localhost") || host == "[::1]") return true;
  const auto first = ipv4_first_octet(host);
  return first && *first == 127;
}

// Marks the endpoint closed, clears the status and ends a running flow; a flow that has already
// ended keeps its outcome. The two mutexes are taken one after the other, never nested, so the
// order used in `merge` is not reversed.
void Endpoint::fail() {
  closed_.store(true, std::memory_order_relaxed);
  {
    support::MutexLock lock(status_mutex_);
    status_ = AuthStatus{};
  }
  {
    support::MutexLock lock(flow_mutex_);
    if (flow_ && running(flow_->update.progress)) {
      flow_->update.progress = AuthProgress::failed;
      flow_->update.error = AuthError::unavailable;
      // The higher revision lets viewers see that this state is newer than the adapter's last
      // update.
      ++flow_->update.revision;
      flow_->update.interaction.reset();
      flow_->update.interaction_id.reset();
    }
  }
  signal();
}

// Passes the result through unchanged, but a failure first closes the endpoint and stops the
// process.
asio::awaitable<Result> Endpoint::close_on_error(Result result) {
  if (!result) {
    fail();
    co_await stop_process();
  }
  co_return result;
}

asio::awaitable<void> Endpoint::stop_process() {
  closed_.store(true, std::memory_order_relaxed);
  // Sent before the shutdown is awaited, so a waiting `flow_task` wakes, finds the endpoint closed
  // and ends.
  signal();
  co_await bridge_->client()->shutdown();
}

asio::awaitable<void> Endpoint::shutdown() {
  co_await stop_process();
  // The tasks go after the process; the join then waits until none of them is left using the
  // endpoint.
  tasks_.abort_all();
  co_await tasks_.join();
}

// Checks the update's form first, then whether it concerns the current flow, so a malformed update
// is an error even for an unknown flow. Success means either applied or ignored.
Result Endpoint::merge(const AuthUpdate& update) {
  // Revision 0 belongs to the record that `start` makes, so the adapter's first update, with 1 or
  // more, counts as newer.
  if (update.flow_id.empty() || update.revision == 0 || update.expires_at_ms == 0) {
    return failure("invalid flow identity or deadline");
  }
  if (update.interaction_id.has_value() != update.interaction.has_value() ||
      (update.interaction_id && update.interaction_id->empty())) {
    return failure("interaction requires a stable identity");
  }
  if (update.interaction && update.progress != AuthProgress::waiting) {
    return failure("only waiting flows may offer interactions");
  }
  if (update.progress == AuthProgress::succeeded && !update.status.ready) {
    return failure("successful flow must report readiness");
  }
  if (update.status.ready && update.status.state != AuthState::authenticated) {
    return failure("ready status requires authentication");
  }
  if (update.interaction) {
    // Stays empty for an interaction that is neither browser nor device code. Unless that is a
    // secret input, which needs no URL, the empty string then fails the URL check.
    std::string_view url;
    if (const auto* browser = std::get_if<AuthBrowserInteraction>(&*update.interaction)) {
      url = browser->url;
    } else if (const auto* code = std::get_if<AuthDeviceCodeInteraction>(&*update.interaction)) {
      url = code->url;
    }
    if (!std::holds_alternative<AuthSecretInputInteraction>(*update.interaction) &&
        !valid_authentication_url(url)) {
      return failure("invalid authentication instructions");
    }
  }
  {
    support::MutexLock lock(flow_mutex_);
    // A reply and a notification may carry the same update, so old ones are dropped without an
    // error: at revision 3, another 3 or a 2 is ignored and a 4 is applied. A flow that has ended
    // takes no more updates.
    if (!flow_ || flow_->update.flow_id != update.flow_id ||
        update.revision <= flow_->update.revision || !running(flow_->update.progress)) {
      return {};
    }
    // An answered id must not come back, or one interaction could be answered twice.
    if (update.interaction_id && flow_->answered.contains(*update.interaction_id)) {
      return failure("adapter reused a consumed interaction");
    }
    // The adapter may shorten the deadline but not extend it, so the lifetime set in `start`
    // remains the upper limit.
    if (update.expires_at_ms > flow_->update.expires_at_ms) {
      return failure("adapter extended authentication deadline");
    }
    {
      // Nested in the flow lock, so `snapshot` cannot see the new status beside the old flow.
      support::MutexLock status_lock(status_mutex_);
      status_ = update.status;
    }
    flow_->update = update;
  }
  signal();
  return {};
}

asio::awaitable<Result> Endpoint::flow_request(std::string method, json::Value params,
                                               std::string flow_id, std::string failure_text) {
  auto update = co_await call<AuthUpdate>(std::move(method), std::move(params));
  Result result;
  // A reply about another flow counts as no reply. Each failure here closes the endpoint through
  // `close_on_error`.
  if (!update || update->flow_id != flow_id) {
    result = support::unexpected(std::move(failure_text));
  } else if (!merge(*update)) {
    result = failure("invalid adapter authentication update");
  }
  co_return co_await close_on_error(std::move(result));
}

asio::awaitable<Result> Endpoint::start(std::string method_id, Owner owner) {
  // Held until the adapter has answered, so no other start, answer, cancellation or logout comes
  // in between.
  auto permit = co_await operation_lock_.lock();
  if (!permit) co_return failure("adapter authentication busy or unavailable");
  if (!supported_) co_return failure("adapter authentication is unavailable");
  // A flow that has ended does not block a new one; its record is replaced below.
  if (closed() || busy()) co_return failure("adapter authentication busy or unavailable");
  bool known = false;
  for (const auto& m : methods_) known = known || m.id == method_id;
  if (!known) co_return failure("unsupported authentication method");

  const std::string flow_id = new_flow_id();
  const std::uint64_t deadline = settings_.clock() + settings_.flow_lifetime_ms;
  AuthStatus status;
  {
    // Copied in a scope of its own, so that the status lock is not held while the flow lock is
    // taken.
    support::MutexLock lock(status_mutex_);
    status = status_;
  }
  {
    support::MutexLock lock(flow_mutex_);
    AuthUpdate update;
    update.flow_id = flow_id;
    update.status = std::move(status);
    update.revision = 0;
    update.expires_at_ms = deadline;
    update.progress = AuthProgress::starting;
    // Recorded before the request leaves: the adapter may send updates before its reply, and
    // `merge` would ignore them for a flow it does not know.
    flow_ = Flow{std::move(owner), std::move(update), {}};
  }
  signal();
  json::Object params;
  params.insert_or_assign("expiresAtMs", deadline);
  params.insert_or_assign("flowId", flow_id);
  params.insert_or_assign("methodId", method_id);
  auto started = co_await flow_request("auth_start", std::move(params), flow_id,
                                       "adapter authentication start failed");
  SUPPORT_CO_RETURN_IF_ERROR(started);
  // Until here the request's time limit bounds the wait. If the flow has ended meanwhile, the task
  // returns at its first check.
  tasks_.spawn(flow_task(weak_from_this(), flow_id));
  co_return Result{};
}

asio::awaitable<void> Endpoint::flow_task(std::weak_ptr<Endpoint> weak, std::string flow_id) {
  for (;;) {
    auto endpoint = weak.lock();
    if (!endpoint || endpoint->closed()) co_return;
    std::uint64_t deadline = 0;
    {
      support::MutexLock lock(endpoint->flow_mutex_);
      if (!endpoint->flow_ || endpoint->flow_->update.flow_id != flow_id ||
          !running(endpoint->flow_->update.progress)) {
        co_return;
      }
      // Read again on each round, as an update may have brought the deadline forward.
      deadline = endpoint->flow_->update.expires_at_ms;
    }
    const std::uint64_t now = endpoint->settings_.clock();
    // This check also keeps `deadline - now` below from wrapping, as both are unsigned.
    if (deadline <= now) {
      (void)co_await endpoint->cancel_internal(flow_id, AuthProgress::expired);
      co_return;
    }
    // Taken before the endpoint is let go, so a change made meanwhile is not missed.
    auto changes = endpoint->changes();
    // Without this the sleeping task would keep the endpoint alive until the deadline.
    endpoint.reset();
    (void)co_await support::async::with_timeout(changes.changed(),
                                                std::chrono::milliseconds(deadline - now));
  }
}

asio::awaitable<Result> Endpoint::respond(std::string flow_id, std::string interaction_id,
                                          AuthResponse response, Owner owner) {
  auto permit = co_await operation_lock_.lock();
  if (!permit) co_return failure("stale or unauthorized authentication interaction");
  {
    support::MutexLock lock(flow_mutex_);
    // A wrong owner, a wrong id, an ended flow and a passed deadline all give the same text, so
    // the caller does not learn which one applied.
    if (!flow_ || flow_->owner != owner || flow_->update.flow_id != flow_id ||
        !running(flow_->update.progress) || flow_->update.expires_at_ms <= settings_.clock() ||
        flow_->update.interaction_id != interaction_id) {
      co_return failure("stale or unauthorized authentication interaction");
    }
    // Safe to read without a check, because the id matched and `merge` admits an id only together
    // with an interaction.
    const auto& interaction = *flow_->update.interaction;
    const std::size_t size = response.value.size();
    bool fits = false;
    if (response.kind == AuthResponse::Kind::secret) {
      fits = std::holds_alternative<AuthSecretInputInteraction>(interaction) && size >= 1 &&
             size <= kSecretLimit;
    } else {
      const auto* browser = std::get_if<AuthBrowserInteraction>(&interaction);
      // A callback is accepted only if the browser interaction offered one. Device-code
      // interactions take no answer at all.
      fits = browser != nullptr && browser->callback && size >= 1 && size <= kCallbackLimit;
    }
    if (!fits || has_control(response.value)) co_return failure("invalid authentication response");
    // Used up before the request leaves, so a second answer to the same interaction is refused
    // even if this one fails.
    flow_->answered.insert(interaction_id);
    flow_->update.interaction.reset();
    flow_->update.interaction_id.reset();
    // The revision stays as it is, since the adapter numbers its updates. Raising it from 2 to 3
    // here would make the adapter's own 3 look stale in `merge`.
    flow_->update.progress = AuthProgress::verifying;
  }
  signal();
  AuthRespondParams params{flow_id, interaction_id, std::move(response)};
  auto value = json::to_value(params);
  // The JSON value now carries the answer, so the copy left in `params` is erased.
  support::crypto::wipe(params.response.value);
  co_return co_await flow_request("auth_respond", std::move(value), flow_id,
                                  "adapter authentication response failed");
}

// Checks the owner, which `cancel_internal` does not. Cancelling one's own flow after it has ended
// succeeds and changes nothing.
asio::awaitable<Result> Endpoint::cancel(std::string flow_id, Owner owner) {
  {
    support::MutexLock lock(flow_mutex_);
    if (!flow_ || flow_->owner != owner || flow_->update.flow_id != flow_id) {
      co_return failure("stale or unauthorized authentication flow");
    }
  }
  co_return co_await cancel_internal(std::move(flow_id), AuthProgress::cancelled);
}

asio::awaitable<Result> Endpoint::cancel_internal(std::string flow_id, AuthProgress final) {
  auto permit = co_await operation_lock_.lock();
  if (!permit) co_return Result{};
  {
    // Checked again under the operation lock, as the flow may have ended or been replaced during
    // the wait for it.
    support::MutexLock lock(flow_mutex_);
    if (!flow_ || flow_->update.flow_id != flow_id || !running(flow_->update.progress)) {
      co_return Result{};
    }
  }
  json::Object params;
  params.insert_or_assign("flowId", flow_id);
  auto answer = co_await call<AuthUpdate>("auth_cancel", std::move(params));
  if (!answer || answer->flow_id != flow_id || running(answer->progress)) {
    // The adapter could not confirm: the flow ends as asked, marked unavailable, and the
    // adapter, whose sign-in state is now unknown, is stopped.
    co_await stop_process();
    {
      support::MutexLock lock(flow_mutex_);
      // Stopping the process can make `notification_task` call `fail` first. This then replaces
      // its "failed" with the outcome that was asked for.
      if (flow_ && flow_->update.flow_id == flow_id) {
        flow_->update.progress = final;
        flow_->update.error = AuthError::unavailable;
        ++flow_->update.revision;
        flow_->update.interaction.reset();
        flow_->update.interaction_id.reset();
      }
    }
    signal();
    co_return Result{};
  }
  // The adapter is only ever asked to cancel, so it reports "cancelled"; when the deadline was the
  // cause, the flow is recorded as expired. Other final states, such as a success that came first,
  // are kept.
  if (answer->progress == AuthProgress::cancelled && final == AuthProgress::expired) {
    answer->progress = AuthProgress::expired;
  }
  if (!merge(*answer)) {
    co_return co_await close_on_error(failure("invalid adapter authentication update"));
  }
  // A notification with the same revision may have been merged before the reply, which `merge`
  // then ignored. The flow would still read "cancelled", so it is corrected here.
  if (final == AuthProgress::expired) {
    support::MutexLock lock(flow_mutex_);
    if (flow_ && flow_->update.flow_id == flow_id &&
        flow_->update.progress == AuthProgress::cancelled) {
      flow_->update.progress = AuthProgress::expired;
      ++flow_->update.revision;
    }
  }
  signal();
  co_return Result{};
}

asio::awaitable<Result> Endpoint::logout() {
  auto permit = co_await operation_lock_.lock();
  if (!permit || !supported_ || busy() || closed()) {
    co_return failure("adapter authentication busy or unsupported");
  }
  auto status = co_await call<AuthStatus>("auth_logout", json::Object{});
  // Without an answer the sign-in state is unknown, so the endpoint closes. An answer that still
  // says ready, below, only fails the call and leaves status and endpoint as they were.
  if (!status) co_return co_await close_on_error(failure("adapter logout unavailable"));
  if (status->ready) co_return failure("adapter logout did not complete");
  {
    support::MutexLock lock(status_mutex_);
    status_ = std::move(*status);
  }
  {
    support::MutexLock lock(flow_mutex_);
    // The record of the last flow goes too, so a snapshot no longer shows a sign-in that the
    // logout has undone.
    flow_.reset();
  }
  signal();
  co_return Result{};
}

// Cancels a running flow whose owner is going away. It does not wait: the adapter request runs in
// a spawned task.
void Endpoint::release_owner(const Owner& owner) {
  std::optional<std::string> flow_id;
  {
    support::MutexLock lock(flow_mutex_);
    if (flow_ && running(flow_->update.progress) && flow_->owner == owner) {
      flow_id = flow_->update.flow_id;
    }
  }
  if (!flow_id) return;
  // Unlike `flow_task`, this task holds a strong reference, so the endpoint lives until the
  // cancellation is done.
  tasks_.spawn(release_task(shared_from_this(), std::move(*flow_id)));
}

asio::awaitable<void> Endpoint::release_task(std::shared_ptr<Endpoint> self, std::string flow_id) {
  (void)co_await self->cancel_internal(std::move(flow_id), AuthProgress::cancelled);
}

}  // namespace orbivel_agent::authentication
