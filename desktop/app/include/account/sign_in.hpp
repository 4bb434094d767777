// Signing in to the hosted account through the system browser: an authorization-code grant with
// PKCE (S256), the browser's redirect received on a loopback listener, the code traded for the
// identity provider's tokens and those for a hosted session, which is saved.
//
// The verifier, the state, the code and every token live only in memory for one attempt and are
// never logged; a failure is logged as its stage and category only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "account/account.hpp"
#include "account/hosted.hpp"
#include "account/saved_account.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::account {

// What a sign-in ended with, in the order the page knows them.
enum class SignInFailure : std::uint8_t {
  Network,       // a request could not be sent or its reply not received
  Service,       // configuration, endpoint or reply unusable; 429 or 5xx
  Browser,       // no opener could be started
  Storage,       // the account could not be saved
  Callback,      // this attempt's answer was refused, or the listener failed
  CallbackBusy,  // the loopback port could not be bound
  Response,      // 4xx other than 429 from the token endpoint or the login
  Timeout,       // no answer within the limit
  Cancelled,     // the page, a window hook, the quit or a sign-out abandoned it
  InProgress,    // other account work holds the account lock
  Unknown,       // a mode the command does not take, or no HTTP client
};

// The name in log lines ("CallbackBusy") and the text the page gets ("callback_busy").
std::string_view log_name(SignInFailure failure);
std::string_view failure_text(SignInFailure failure);

inline constexpr std::string_view kCallbackPath = "/auth/callback";
inline constexpr std::uint16_t kCallbackPort = 43109;
inline constexpr std::size_t kMaxRequestLine = 8192;  // its line feed included
inline constexpr std::size_t kMaxCode = 4096;

inline constexpr std::string_view kAcceptedPage =
    "Returning to Orbivel. Finish signing in in the app.";
inline constexpr std::string_view kRefusedPage =
    "This sign-in response was not accepted. Return to Orbivel to try again.";

using LogSink = std::function<void(std::string_view line)>;
// Opens an address in the system browser; the error text is never shown.
using Opener = std::function<support::Result<void>(std::string_view url)>;

// The sign-in's three forms of failure line. Each answers the category it logged.
class SignInLog {
 public:
  explicit SignInLog(LogSink sink) : sink_(std::move(sink)) {}
  SignInFailure at(SignInFailure category, std::string_view stage) const;
  SignInFailure network(std::string_view stage, bool timeout, bool connect) const;
  // Service for 429 and 500 and above, Response otherwise (also without a status).
  SignInFailure response(std::string_view stage, std::optional<std::uint16_t> status) const;

 private:
  LogSink sink_;
};

struct SignInSettings {
  // The listener's port on 127.0.0.1; 0 takes any free one (tests), and the redirect address
  // then names the port actually bound.
  std::uint16_t port = kCallbackPort;
  std::chrono::milliseconds limit{300'000};      // the whole wait for the browser and the exchange
  std::chrono::milliseconds read_limit{2'000};   // per connection, for its request line
  std::chrono::milliseconds write_limit{2'000};  // per connection, for the reply
};

// What a sign-in needs beyond the account state; the program wires the shell's, tests their own.
struct SignInHost {
  Opener open_url;
  // Tells every window but this one that the account changed (broadcast_change on the thread
  // that owns the windows).
  std::function<void(const std::string& origin_label)> announce_change;
  // Brings a window to the front (after the browser had it).
  std::function<void(const std::string& label)> show_window;
  LogSink log;
  SignInSettings settings;
};

// "http://127.0.0.1:<port>/auth/callback".
std::string redirect_address(std::uint16_t port);

// 32 secure random bytes, base64url without padding (43 characters); nothing when the random
// source failed.
std::optional<std::string> random_secret();
// base64url(SHA-256(verifier)) without padding.
std::string code_challenge(std::string_view verifier);

// The authorization endpoint with the eight query members appended in their fixed order;
// nothing when the endpoint is not usable.
std::optional<std::string> authorization(const Configuration& configuration, std::string_view state,
                                         std::string_view verifier, std::string_view screen_hint,
                                         std::string_view redirect_uri);

// Judges one request line (without its line feed or with it) against the attempt's state: the
// authorization code, or nothing for a refusal.
std::optional<std::string> callback(std::string_view line, std::string_view expected_state);
// Whether the line carries this attempt's answer (its one `state` equal to the expected one),
// whatever else it carries or however it was sent; such a line ends the wait.
bool answers(std::string_view line, std::string_view expected_state);

// The reply a judged request gets, head and body.
std::string callback_reply(bool accepted);

// Serves the bound listener one connection at a time until this attempt's answer arrives: the
// code, or nothing when that answer was refused or accepting failed. Closes the listener before
// it returns.
boost::asio::awaitable<std::optional<std::string>> receive(boost::asio::ip::tcp::acceptor& listener,
                                                           std::string expected_state,
                                                           const SignInSettings& settings);

// The hosted login with the provider's access token, and the account it gives.
boost::asio::awaitable<support::Expected<SavedAccount, SignInFailure>> exchange(
    const hosted::Settings& settings, const SignInLog& log, const Configuration& configuration,
    const hosted::Tokens& tokens);

// desktop_account_sign_in: `mode` is "sign-in" or "sign-up". The new account's page form, or
// the failure.
boost::asio::awaitable<support::Expected<support::json::Value, SignInFailure>> sign_in(
    AccountState& state, const SignInHost& host, std::string window_label, std::string mode);

}  // namespace orbivel_desktop::account
