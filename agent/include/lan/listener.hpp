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
#include "lan/connection.hpp"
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
  static std::optional<Permit> try_acquire(const std::shared_ptr<ConnectionLimit>& limit);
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
};

// Accepts on every listener until `shutdown` holds true or its sender goes; then stops
// accepting, aborts every connection task and returns once all have ended.
boost::asio::awaitable<void> accept_loop(std::vector<boost::asio::ip::tcp::acceptor> listeners,
                                         std::shared_ptr<const ListenerShared> shared,
                                         support::async::WatchReceiver<bool> shutdown);

}  // namespace orbivel_agent::lan
