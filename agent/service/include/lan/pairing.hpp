// The pairing service: how a new device gains a local grant without a hosted account, and the
// owner's list of local grants with their revocation.
//
// The owner (a program on this computer holding the owner token) creates an invitation and shows
// its id and secret to the new device. The device claims it with the secret, proposing its grant
// (id, name, credential hash), and both screens show the six-digit confirmation code of the
// claim. The owner approves or rejects; on approval the grant is added to the access table, and
// the device, polling with a claim token of its own, learns it may say hello.
//
// Invitations live in memory only, for 180 s from their creation whatever happens to them; at
// most 8 at a time. Secrets and claim tokens are kept only as SHA-256 digests.
//
// Lock order: the invitation table's mutex, then the access table's locks (approval and the
// grant check run under it); the access table never calls back here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "lan/pairing_http.hpp"
#include "net/http_limits.hpp"
#include "net/http_stream.hpp"
#include "support/mutex.hpp"
#include "support/thread_annotations.hpp"

namespace orbivel_agent::lan::pairing {

using Digest = std::array<std::uint8_t, 32>;

struct PairingSettings {
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(180);
  std::size_t max_invitations = 8;
  // The monotonic clock of invitation deadlines; the steady clock unless a test sets it.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

class Pairing {
 public:
  static std::shared_ptr<Pairing> with_access(std::shared_ptr<access::Access> access,
                                              PairingSettings settings = {});

  // The route table of the pairing and device-access surface: a JSON value (answered 200) or a
  // failure status. `path` is the request target exactly as sent; `token` the bearer token or
  // empty; `loopback` whether the peer is this computer. Blocks (the access table writes its
  // file on approval and revocation): call it on a blocking worker.
  Outcome route_peer(std::string_view method, std::string_view path, std::string_view token,
                     std::string_view body, bool loopback);

  Pairing(std::shared_ptr<access::Access> access, PairingSettings settings);

 private:
  enum class State { pending, approved, rejected };

  struct Claim {
    access::Grant grant;
    std::string request_id;
    std::string code;
    Digest claim_token_digest{};
    State state = State::pending;
  };

  struct Invitation {
    std::optional<Claim> claim;
    std::chrono::steady_clock::time_point deadline;
    Digest secret_digest{};
    std::uint64_t expires_at = 0;
  };

  struct ClaimRequest {
    std::string invitation_id;
    std::string claim_token;
    std::string device_name;
    std::string grant_id;
    std::string credential_hash;
  };

  Outcome access_route(std::string_view method, std::string_view path, std::string_view body);
  Outcome invitation_route(std::string_view method, std::string_view rest, std::string_view body);

  Outcome create() SUPPORT_REQUIRES(mutex_);
  Outcome owner_status(const std::string& id) SUPPORT_REQUIRES(mutex_);
  Outcome cancel(const std::string& id) SUPPORT_REQUIRES(mutex_);
  Outcome decision(const std::string& id, std::string_view request_id, bool approve)
      SUPPORT_REQUIRES(mutex_);
  Outcome claim(std::string_view secret, const ClaimRequest& request) SUPPORT_REQUIRES(mutex_);
  Outcome poll(std::string_view claim_token, const std::string& id) SUPPORT_REQUIRES(mutex_);
  // Runs one of the operations above under the mutex.
  template <typename... Parameters, typename... Arguments>
  Outcome locked(Outcome (Pairing::*operation)(Parameters...), Arguments&&... arguments)
      SUPPORT_EXCLUDES(mutex_);

  // Each operation holds the table's mutex throughout and first drops the expired invitations.
  // One that fails half-way (an exception) leaves the table untrusted: it and every later one
  // answer 503.
  void purge() SUPPORT_REQUIRES(mutex_);
  static support::json::Value status(const Invitation& invitation);

  const std::shared_ptr<access::Access> access_;
  const PairingSettings settings_;
  support::Mutex mutex_;  // rank 3, before the access table's (support/lock_order.hpp)
  std::unordered_map<std::string, Invitation> invitations_ SUPPORT_GUARDED_BY(mutex_);
  bool untrusted_ SUPPORT_GUARDED_BY(mutex_) = false;
};

// Serves one request of the surface: reads it within the pairing head time (400 when that
// fails), runs the route table on `blocking` and writes the outcome. A route that throws ends
// the connection without an answer.
boost::asio::awaitable<support::Expected<void, Error>> handle_peer(
    net::HttpStream& stream, std::shared_ptr<Pairing> pairing, bool loopback,
    boost::asio::any_io_executor blocking, net::HttpLimits limits = {});

}  // namespace orbivel_agent::lan::pairing
