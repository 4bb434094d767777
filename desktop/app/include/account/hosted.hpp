// The one road to the hosted control plane: requests, their failures, the identity provider's
// and the control plane's replies, and the session renewal that runs between them.
//
// Renewal reaches storage and network only through `Persistence` and `Network`, so the order of
// its stores and sends can be driven step by step in tests; `Keychain` and `Api` are the
// program's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "account/credential_store.hpp"
#include "account/saved_account.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

#ifndef ORBIVEL_DESKTOP_CONTROL_PLANE_URL
#define ORBIVEL_DESKTOP_CONTROL_PLANE_URL "https://control.orbivel.invalid/control-plane"
#endif

namespace orbivel_desktop::account::hosted {

// In the order the page knows them; each is shown only as its sentence.
enum class ErrorKind : std::uint8_t {
  SignInRequired,
  Unavailable,
  AccountChanged,
  CredentialStore,
  InvalidResponse,
  Rejected,
};

struct Error {
  ErrorKind kind = ErrorKind::Unavailable;
  std::uint16_t status = 0;  // the refusing status, for Rejected only

  std::string_view sentence() const;
  // A stable code per kind ("account.sign_in_required"), for the desktop's one error value.
  std::string_view code() const;
  support::Error to_error() const;
  friend bool operator==(const Error&, const Error&) = default;
};

enum class Method : std::uint8_t { get, head, post, put, patch, delete_ };
std::string_view method_text(Method method);

struct Request {
  Method method = Method::get;
  std::string path;  // below the base address, beginning with "/api/v1/"
  std::optional<support::json::Value> body;
  std::optional<std::string> idempotency_key;
};

// The identity provider's token reply.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string email;  // of its `user` object
};

// The control plane's login reply.
struct Session {
  std::string account_id;
  std::string auth_session_token;
  std::int64_t expires_at = 0;
};

// Unix milliseconds, 0 before 1970, saturated at the largest signed 64-bit value.
std::int64_t now();

using Clock = std::function<std::int64_t()>;
// True while the account generation a request started under is still the current one.
using Current = std::function<bool()>;

// How the desktop reaches the control plane. Production uses the defaults; tests put in their
// own stand-in's address, its certificate authority, a clock and shorter limits.
struct Settings {
  // An https origin followed by "/control-plane"; request paths are appended directly.
  std::string base_url = ORBIVEL_DESKTOP_CONTROL_PLANE_URL;
  // PEM certificates https trusts in place of the system's anchors; empty: the system's.
  std::string trust_anchors_pem;
  std::chrono::milliseconds connect_limit{3000};
  std::chrono::milliseconds total_limit{8000};  // the whole exchange, body included
  std::size_t max_body = 65'536;
  Clock clock = now;
};

// An identity endpoint of the configuration, checked before each use: absolute https with a host
// and nothing that could carry credentials or change the request (user, password, query,
// fragment).
support::Result<boost::urls::url> endpoint(std::string_view text);

class Persistence {
 public:
  virtual ~Persistence() = default;
  virtual boost::asio::awaitable<support::Expected<void, Error>> save(
      const SavedAccount& account) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual boost::asio::awaitable<support::Expected<support::json::Value, Error>> send(
      const Request& request, const std::string& session_token) = 0;
  virtual boost::asio::awaitable<support::Expected<Tokens, Error>> refresh(
      const SavedAccount& account) = 0;
  virtual boost::asio::awaitable<support::Expected<Session, Error>> exchange(
      const std::string& access_token) = 0;
};

// The credential store, written from the blocking worker pool.
class Keychain final : public Persistence {
 public:
  Keychain(std::shared_ptr<CredentialStore> store, boost::asio::any_io_executor blocking)
      : store_(std::move(store)), blocking_(std::move(blocking)) {}
  boost::asio::awaitable<support::Expected<void, Error>> save(const SavedAccount& account) override;

 private:
  std::shared_ptr<CredentialStore> store_;
  boost::asio::any_io_executor blocking_;
};

// HTTPS, one new connection per exchange.
class Api final : public Network {
 public:
  explicit Api(Settings settings) : settings_(std::move(settings)) {}
  boost::asio::awaitable<support::Expected<support::json::Value, Error>> send(
      const Request& request, const std::string& session_token) override;
  boost::asio::awaitable<support::Expected<Tokens, Error>> refresh(
      const SavedAccount& account) override;
  boost::asio::awaitable<support::Expected<Session, Error>> exchange(
      const std::string& access_token) override;

 private:
  Settings settings_;
};

// One exchange without a bearer credential, under the settings' limits and trust: the reply's
// JSON value (null for an empty body) or its error kind. What the sign-in uses for the
// configuration, the code grant and the login.
boost::asio::awaitable<support::Expected<support::json::Value, Error>> response(
    const Settings& settings, Method method, boost::urls::url address,
    std::optional<support::json::Value> body);

// The control plane's address for a path: the base address followed directly by the path.
std::optional<boost::urls::url> control_plane_address(const Settings& settings,
                                                      std::string_view path);

// Freshness, the send and the single resend after a 401; renews at most once.
boost::asio::awaitable<support::Expected<support::json::Value, Error>> perform(
    Persistence& persistence, Network& network, SavedAccount& account, const Request& request,
    const Current& current, const Clock& clock);

// Refresh grant, then login; every change of the tokens is stored before the next network step.
boost::asio::awaitable<support::Expected<void, Error>> renew(Persistence& persistence,
                                                             Network& network,
                                                             SavedAccount& account,
                                                             const Current& current,
                                                             const Clock& clock);

// Whether a request path may be sent: under "/api/v1/", no line break, query, fragment or "..".
bool acceptable_path(std::string_view path);

}  // namespace orbivel_desktop::account::hosted
