// The agent's TLS port and its loopback listener: the accept loop with the connection limits, and
// the connection task that completes TLS, reads the first request line and hands the connection
// to its surface.
//
// The port's permits are shared with relayed streams; the loopback listener has permits of its
// own, so that nothing on the network can keep the computer's own programs out. A connection is
// opening from its accept until its Hello is welcomed (a websocket) or its request head has been
// read (an attachment request; a pairing or owner request stays opening to its end), and one
// deadline covers all of that. On the port only a few connections of one peer address may be
// opening at a time. Both limits are counted before any TLS work, so a connection over them
// costs nothing but its accept. After the opening, time limits belong to the surface.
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
#include "net/tls.hpp"
#include "support/async/watch.hpp"

namespace orbivel_agent::lan {

struct ListenerSettings {
  using Duration = std::chrono::steady_clock::duration;
  std::size_t max_connections = 64;         // the port's, shared with relayed streams
  std::size_t max_local_connections = 64;   // the loopback listener's own
  std::size_t max_opening_per_address = 4;  // on the port
  // From the accept to the welcome of the Hello, or to an attachment request's whole head.
  Duration opening = std::chrono::seconds(10);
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
  net::tls::Context tls;
  std::shared_ptr<ConnectionLimit> limit;  // the port's and the relay's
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
  net::HttpLimits http;
};

// Accepts on the port and on the loopback listener (if any) until `shutdown` holds true or its
// sender goes, and runs the
// periodic attachment clean-up (expired attachments, then those of deleted sessions) on the
// blocking pool, one at a time: a run that outlasts the period delays the next one. At the end it
// stops accepting, waits for a running clean-up, aborts every connection task and returns once
// all have ended.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor port,
                                         std::optional<boost::asio::ip::tcp::acceptor> loopback,
                                         std::shared_ptr<const ListenerShared> shared,
                                         support::async::WatchReceiver<bool> shutdown);

}  // namespace orbivel_agent::lan
