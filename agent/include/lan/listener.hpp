// The agent's TLS port: the accept loop with its shared connection limit, and the connection
// task that completes TLS, reads the first request line and hands the connection to its surface.
//
// Every stage of a connection's opening has its own deadline; after that, time limits belong to
// the surface. The limit is counted before any TLS work, so the connection over it costs nothing
// but its accept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "access/access.hpp"
#include "lan/attachment_routes.hpp"
#include "lan/connection.hpp"
#include "lan/owner_api.hpp"
#include "lan/pairing.hpp"
#include "lan/tls.hpp"
#include "support/async/watch.hpp"

namespace orbivel_agent::lan {

struct ListenerSettings {
  using Duration = std::chrono::steady_clock::duration;
  std::size_t max_connections = 64;
  Duration tls_handshake = std::chrono::seconds(10);
  Duration first_line = std::chrono::seconds(10);
  std::size_t first_line_bytes = 8192;  // line feed included
  Duration accept_error_pause = std::chrono::milliseconds(50);
  // How long a stopping accept loop waits for its aborted connections before it ends anyway.
  Duration connection_drain = std::chrono::seconds(2);
  // After an HTTP surface's answer: how long the TLS close may take before the socket is cut.
  Duration http_close = std::chrono::seconds(2);
  // The attachment clean-up of the running port; its first run is due when the loop starts.
  Duration cleanup_period = std::chrono::hours(1);
};

// The permits shared by LAN connections and relayed streams. A permit is given back when it is
// destroyed.
class ConnectionLimit {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (limit_) limit_->in_use_.fetch_sub(1);
    }

   private:
    friend class ConnectionLimit;
    explicit Permit(std::shared_ptr<ConnectionLimit> limit) : limit_(std::move(limit)) {}
    std::shared_ptr<ConnectionLimit> limit_;
  };

  explicit ConnectionLimit(std::size_t permits) : permits_(permits) {}
  // A permit without waiting, or nothing when all are taken.
  static std::optional<Permit> try_acquire(const std::shared_ptr<ConnectionLimit>& limit) {
    std::size_t in_use = limit->in_use_.load();
    do {
      if (in_use >= limit->permits_) return std::nullopt;
    } while (!limit->in_use_.compare_exchange_weak(in_use, in_use + 1));
    return Permit(limit);
  }
  std::size_t in_use() const { return in_use_.load(); }

 private:
  const std::size_t permits_;
  std::atomic<std::size_t> in_use_ = 0;
};

// The listener-wide objects of the accept loop.
struct ListenerShared {
  std::shared_ptr<const ConnectionShared> connection;
  std::shared_ptr<access::Access> access;
  tls::Context tls;
  std::shared_ptr<ConnectionLimit> limit;
  // Numbers every TCP connection and relayed stream, from 1.
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  ListenerSettings settings;
  // The HTTP surfaces. Without attachments or pairing their connections are closed unanswered
  // (and no clean-up runs); without an owner API the owner routes answer as without an account
  // link (answer_without_owner_api).
  std::shared_ptr<const attachment_http::AttachmentService> attachments;
  std::shared_ptr<pairing::Pairing> pairing;
  std::shared_ptr<OwnerApi> owner_api;
  std::shared_ptr<account::Account> account;  // null without an account link
  HttpLimits http;
};

// Accepts on every listener until `shutdown` holds true or its sender goes, and runs the
// periodic attachment clean-up (expired attachments, then those of deleted sessions) on the
// blocking pool, one at a time: a run that outlasts the period delays the next one. At the end it
// stops accepting, waits for a running clean-up, aborts every connection task and returns once
// all have ended.
boost::asio::awaitable<void> accept_loop(std::vector<boost::asio::ip::tcp::acceptor> listeners,
                                         std::shared_ptr<const ListenerShared> shared,
                                         support::async::WatchReceiver<bool> shutdown);

}  // namespace orbivel_agent::lan
