/*
 * Sends account requests with a session token and renews that token when needed. perform checks
 * its freshness, calls renew if it is stale and sends; a refusal leads to one renewal and one
 * resend. renew trades the refresh token for new tokens, then the access token for a session,
 * saving the account between the steps so an interruption leaves a usable record of how far it
 * got. Both change the caller's account in place and test current after waiting on the network, so
 * an answer for a replaced account is dropped.
 */
#include "account/hosted.hpp"

#include <chrono>
#include <exception>
#include <limits>

#include <boost/url/parse.hpp>

#include "account/account.hpp"
#include "support/async/offload.hpp"

namespace orbivel_desktop::account::hosted {
namespace {

namespace json = support::json;
using support::unexpected;

Error fail(ErrorKind kind) {
  return Error{kind, 0};
}

// Guards only the upper end, so b must not be negative: max - b would itself overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// In the clock's unit: 30 seconds when the clock counts milliseconds, as now() does.
constexpr std::int64_t kFreshnessMargin = 30'000;

}  // namespace

std::string_view Error::sentence() const {
  switch (kind) {
    case ErrorKind::SignInRequired:
      return "Sign in again to use Orbivel account services. Your saved LAN access is still "
             "available.";
    case ErrorKind::Unavailable:
      return "Orbivel account services are unavailable. Your saved LAN access is still available.";
    case ErrorKind::AccountChanged:
      return "Your Orbivel account changed. Try again.";
    case ErrorKind::CredentialStore:
      return "Could not save account credentials. Unlock your system credential store and try "
             "again.";
    case ErrorKind::InvalidResponse:
      return "Invalid response from Orbivel account services.";
    case ErrorKind::Rejected:
      return "Orbivel could not complete this account request.";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Orbivel could not complete this account request.";
}

std::string_view Error::code() const {
  switch (kind) {
    case ErrorKind::SignInRequired:
      return "account.sign_in_required";
    case ErrorKind::Unavailable:
      return "account.unavailable";
    case ErrorKind::AccountChanged:
      return "account.changed";
    case ErrorKind::CredentialStore:
      return "account.keyring_unavailable";
    case ErrorKind::InvalidResponse:
      return "account.invalid_response";
    case ErrorKind::Rejected:
      return "account.rejected";
  }
  return "account.rejected";
}

support::Error Error::to_error() const {
  return support::Error(std::string(code()), std::string(sentence()));
}

std::string_view method_text(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::head:
      return "HEAD";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::delete_:
      return "DELETE";
  }
  return "GET";
}

// Milliseconds since the Unix epoch. A clock set before the epoch gives 0.
std::int64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below one second is converted here: 1.234 s gives 1 and 234, joined as 1 * 1000
  // + 234 = 1234.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::int64_t s = seconds.count();
  // Subtracting 999 leaves room for the largest millisecond part, so the sum below cannot
  // overflow.
  if (s > (std::numeric_limits<std::int64_t>::max() - 999) / 1000) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return s * 1000 + millis.count();
}

// Returns an owning url, since the parsed view refers to the caller's text.
support::Result<boost::urls::url> endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return support::fail("account.invalid_configuration", "Invalid identity configuration.");
  const std::string secure = "Identity service requires a secure connection.";
  // A valid https address is still refused if it has user info, a query or a fragment, under the
  // same message as a plain http one.
  if (parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority() ||
      parsed->encoded_host().empty() || parsed->has_userinfo() || parsed->has_query() ||
      parsed->has_fragment()) {
    return support::fail("account.invalid_configuration", secure);
  }
  return boost::urls::url(*parsed);
}

bool acceptable_path(std::string_view path) {
  if (!path.starts_with("/api/v1/")) return false;
  if (path.find_first_of("\n\r#?") != std::string_view::npos) return false;
  // Refuses two dots anywhere, not just as a whole segment: "/api/v1/a..b" fails too.
  return path.find("..") == std::string_view::npos;
}

boost::asio::awaitable<support::Expected<void, Error>> Keychain::save(const SavedAccount& account) {
  try {
    // Built outside the co_await: g++ 12 destroys a closure made inside one twice.
    auto work = [store = store_, copy = account] { return account::save(*store, copy); };
    auto stored = co_await support::async::offload(blocking_, std::move(work));
    if (!stored) co_return unexpected(fail(ErrorKind::CredentialStore));
  } catch (const std::exception&) {
    co_return unexpected(fail(ErrorKind::CredentialStore));
  }
  co_return support::Expected<void, Error>();
}

boost::asio::awaitable<support::Expected<json::Value, Error>> perform(
    Persistence& persistence, Network& network, SavedAccount& account, const Request& request,
    const Current& current, const Clock& clock) {
  bool renewed = false;
  // The session must outlast the margin: at clock 1,000,000 an expiry of 1,030,000 is stale and
  // 1,030,001 is fresh.
  const bool fresh = !account.session_token.empty() &&
                     account.expires_at > saturating_add(clock(), kFreshnessMargin);
  if (!fresh) {
    auto renewal = co_await renew(persistence, network, account, current, clock);
    if (!renewal) co_return unexpected(renewal.error());
    renewed = true;
  }
  auto outcome = co_await network.send(request, account.session_token);
  if (!current()) co_return unexpected(fail(ErrorKind::AccountChanged));
  // Covers a session that looked fresh but was refused. If a renewal already ran, the refusal is
  // final, which limits a call to one renewal and two sends. The resend uses the same request,
  // including its idempotency key.
  if (!outcome && outcome.error().kind == ErrorKind::SignInRequired && !renewed) {
    auto renewal = co_await renew(persistence, network, account, current, clock);
    if (!renewal) co_return unexpected(renewal.error());
    auto again = co_await network.send(request, account.session_token);
    if (!current()) co_return unexpected(fail(ErrorKind::AccountChanged));
    co_return again;
  }
  co_return outcome;
}

boost::asio::awaitable<support::Expected<void, Error>> renew(Persistence& persistence,
                                                             Network& network,
                                                             SavedAccount& account,
                                                             const Current& current,
                                                             const Clock& clock) {
  if (!current()) co_return unexpected(fail(ErrorKind::AccountChanged));
  // A refresh whose outcome was never stored may have used the refresh token up at the identity
  // provider, which rotates them: it is not tried again.
  if (account.refresh_token.empty() || account.refresh_pending) {
    co_return unexpected(fail(ErrorKind::SignInRequired));
  }
  // Saved before the token is sent, so a stop during the refresh leaves the mark behind.
  account.refresh_pending = true;
  auto started = co_await persistence.save(account);
  if (!started) co_return unexpected(started.error());

  auto tokens = co_await network.refresh(account);
  // Returning here leaves the mark set, in the account and in the store, so the next renewal asks
  // for a sign-in.
  if (!tokens) co_return unexpected(tokens.error());
  if (!current()) co_return unexpected(fail(ErrorKind::AccountChanged));
  if (tokens->access_token.empty() || tokens->refresh_token.empty()) {
    co_return unexpected(fail(ErrorKind::InvalidResponse));
  }
  // The new refresh token is saved before the exchange. If a later step fails, the next renewal
  // can start from it, and the cleared session forces that renewal.
  account.refresh_token = tokens->refresh_token;
  account.refresh_pending = false;
  account.session_token.clear();
  account.expires_at = 0;
  auto received = co_await persistence.save(account);
  if (!received) co_return unexpected(received.error());
  if (!current()) co_return unexpected(fail(ErrorKind::AccountChanged));

  auto session = co_await network.exchange(tokens->access_token);
  if (!session) co_return unexpected(session.error());
  if (!current()) co_return unexpected(fail(ErrorKind::AccountChanged));
  // A session for another account is not copied in. SignInRequired also makes
  // AccountState::execute clear the stored tokens.
  if (session->account_id != account.account.account_id) {
    co_return unexpected(fail(ErrorKind::SignInRequired));
  }
  // A session already expired on arrival is refused; otherwise it would be stored and found stale
  // on the next call.
  if (session->auth_session_token.empty() || session->expires_at <= clock()) {
    co_return unexpected(fail(ErrorKind::InvalidResponse));
  }
  account.session_token = session->auth_session_token;
  account.expires_at = session->expires_at;
  account.account.email = tokens->email;
  auto stored = co_await persistence.save(account);
  if (!stored) co_return unexpected(stored.error());
  if (!current()) co_return unexpected(fail(ErrorKind::AccountChanged));
  co_return support::Expected<void, Error>();
}

}  // namespace orbivel_desktop::account::hosted
