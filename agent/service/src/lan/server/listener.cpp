#include "lan/listener.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lan/attachment_http.hpp"
#include "lan/attachment_routes.hpp"
#include "lan/dispatch.hpp"
#include "lan/websocket_accept.hpp"
#include "net/http_stream.hpp"
#include "store/attachments.hpp"
#include "support/async/offload.hpp"
#include "support/async/task_set.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/utf8.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::lan {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The port's connections that are still opening, counted per peer address (see lock_order.hpp:
// a leaf).
class OpeningCount : public std::enable_shared_from_this<OpeningCount> {
 public:
  // One opening connection's share; given back when destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept
        : count_(std::move(other.count_)), address_(std::move(other.address_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (count_) count_->give_back(address_);
    }

   private:
    friend class OpeningCount;
    Place(std::shared_ptr<OpeningCount> count, asio::ip::address address)
        : count_(std::move(count)), address_(std::move(address)) {}
    std::shared_ptr<OpeningCount> count_;
    asio::ip::address address_;
  };

  explicit OpeningCount(std::size_t per_address) : per_address_(per_address) {}

  // A place for one more opening connection of `address`, or nothing while it has its share.
  std::optional<Place> try_take(const asio::ip::address& address) {
    {
      support::MutexLock lock(mutex_);
      std::size_t& opening = counts_[address];
      if (opening >= per_address_) return std::nullopt;
      ++opening;
    }
    return Place(shared_from_this(), address);
  }

 private:
  void give_back(const asio::ip::address& address) {
    support::MutexLock lock(mutex_);
    auto found = counts_.find(address);
    if (found != counts_.end() && --found->second == 0) counts_.erase(found);
  }

  const std::size_t per_address_;
  support::Mutex mutex_;
  std::map<asio::ip::address, std::size_t> counts_ SUPPORT_GUARDED_BY(mutex_);
};

// A connection's place among the opening ones, if its listener counts them; emptied once the
// opening is over, for the rest of the connection's life.
using OpeningPlace = std::shared_ptr<std::optional<OpeningCount::Place>>;

// One listener's limits: its permits, and on the port the count of opening connections.
struct ListenerLimits {
  std::shared_ptr<ConnectionLimit> permits;
  std::shared_ptr<OpeningCount> opening;  // null: not counted
};

// Waits until the request head behind the replayed first line has arrived whole (up to its blank
// line), within the opening's deadline; false when the deadline passed or the stream failed. A
// head that grows past `limit`, or ends early, is handed over as it is: the surface refuses it.
asio::awaitable<bool> head_arrived(net::HttpStream& http, net::Clock::time_point deadline,
                                   std::size_t limit) {
  for (;;) {
    const std::string_view head = http.buffered();
    if (head.find("\n\n") != std::string_view::npos ||
        head.find("\n\r\n") != std::string_view::npos || head.size() >= limit) {
      co_return true;
    }
    auto filled = co_await http.fill(deadline);
    if (!filled) co_return false;
    if (*filled == 0) co_return true;
  }
}

// Completes the TLS handshake within the limit: a peer that stalls has its socket closed.
asio::awaitable<bool> handshake_within(TlsStream& stream, ListenerSettings::Duration limit) {
  auto done = std::make_shared<bool>(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // The timer runs on this coroutine's executor, so it never races the handshake itself.
  deadline.async_wait([&stream, done](boost::system::error_code ec) {
    if (ec || *done) return;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  });
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
  *done = true;
  deadline.cancel();
  co_return !ec;
}

asio::awaitable<void> shutdown_tls(TlsStream& stream) {
  auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Sends the TLS close after an HTTP answer and waits a little for the peer's, so that the
// answer is not lost to a reset while the peer is still sending a body nobody reads.
asio::awaitable<void> close_after_answer(TlsStream& stream, ListenerSettings::Duration limit) {
  (void)co_await support::async::with_timeout(shutdown_tls(stream), limit);
}

// One request of a plain-HTTP surface, read from the first byte of `http`.
asio::awaitable<void> serve_http(Surface surface, net::HttpStream& http, bool loopback,
                                 const ListenerShared& shared) {
  switch (surface) {
    case Surface::owner_account:
      if (shared.owner_api) {
        (void)co_await shared.owner_api->handle(http, shared.access, shared.account, loopback);
      } else {
        (void)co_await answer_without_owner_api(http, shared.access, loopback, shared.http);
      }
      break;
    case Surface::pairing:
      if (shared.pairing) {
        (void)co_await pairing::handle_peer(http, shared.pairing, loopback,
                                            shared.connection->blocking, shared.http);
      }
      break;
    case Surface::attachments:
      if (shared.attachments) {
        (void)co_await attachment_http::handle_authorized(http, shared.attachments,
                                                          access::Peer::direct(loopback));
      }
      break;
    case Surface::websocket:
      break;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, bool loopback, std::uint64_t number,
                                       ConnectionLimit::Permit permit, OpeningPlace place,
                                       std::shared_ptr<const ListenerShared> shared) {
  (void)permit;  // held until the connection ends
  // One deadline from the accept: TLS, the first line, the websocket handshake and the Hello (or
  // an attachment request's head) all fall within it.
  const net::Clock::time_point deadline = net::Clock::now() + shared->settings.opening;
  TlsStream stream(std::move(socket), *shared->tls);
  const bool secured = co_await handshake_within(stream, deadline - net::Clock::now());
  if (!secured) co_return;

  std::string already_read;
  {
    net::AsioByteStream<TlsStream> bytes(stream);
    net::HttpStream http(bytes);
    auto line =
        co_await attachment_http::bounded_line(http, deadline, shared->settings.first_line_bytes);
    if (!line || !support::encoding::is_valid_utf8(*line)) co_return;
    const Surface surface = choose_surface(*line);
    if (surface != Surface::websocket) {
      // The surface reads the request from its first byte.
      http.replay(*line);
      // An attachment request names its device and credential in its head, and its body may be
      // long: the opening ends with the head. Pairing and owner requests are short and open to
      // anyone, so they stay opening to the end.
      if (surface == Surface::attachments && shared->attachments) {
        if (!co_await head_arrived(http, deadline, shared->attachments->settings.head_bytes)) {
          co_return;
        }
        place->reset();
      }
      co_await serve_http(surface, http, loopback, *shared);
      co_await close_after_answer(stream, shared->settings.http_close);
      co_return;
    }
    already_read = *line + std::string(http.buffered());
  }

  ConnectionSettings settings = shared->connection->settings;
  const auto left = deadline - net::Clock::now();
  if (left <= net::Clock::duration::zero()) co_return;
  settings.handshake_timeout = std::min(settings.handshake_timeout, left);
  auto websocket = co_await accept_websocket(std::move(stream), std::move(already_read), settings);
  if (!websocket) co_return;
  auto access = shared->access;
  HelloAdmission admission = [access, loopback](std::string_view device, std::string_view token) {
    return access->admits(device, token, access::Peer::direct(loopback));
  };
  auto revision = access->subscribe();
  // Named rather than a temporary in the co_await: g++ 12 may destroy such a temporary twice.
  std::optional<Opening> opening = Opening{deadline, [place] { place->reset(); }};
  (void)co_await handle_socket(*websocket, shared->connection, std::move(admission),
                               std::move(revision), number, std::move(opening));
}

// The periodic attachment clean-up: one run at a time, each awaited before the next is due.
asio::awaitable<void> clean_up_periodically(std::shared_ptr<const ListenerShared> shared) {
  const auto& service = *shared->attachments;
  auto due = net::Clock::now();
  for (;;) {
    const auto wait = due - net::Clock::now();
    if (wait > net::Clock::duration::zero() && !co_await support::async::sleep_for(wait)) co_return;
    try {
      const bool cleaned = co_await support::async::offload(service.blocking, [&service] {
        auto expired = store::attachments::cleanup_expired_attachments(
            service.store, store::attachments::unix_now_secs());
        return expired && store::attachments::cleanup_deleted_session_attachments(service.store);
      });
      if (!cleaned) support::log::line("WARN attachment cleanup failed");
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) co_return;
      support::log::line("WARN attachment cleanup task failed");
    } catch (...) {
      support::log::line("WARN attachment cleanup task failed");
    }
    // A run that outlasted the period is followed by the next one at once, not by a backlog.
    due = std::max(due + shared->settings.cleanup_period, net::Clock::now());
  }
}

asio::awaitable<void> accept_on(std::shared_ptr<tcp::acceptor> acceptor, ListenerLimits limits,
                                std::shared_ptr<const ListenerShared> shared,
                                support::async::TaskSet* connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      support::log::line("lan accept error: {}", ec.message());
      const bool slept = co_await support::async::sleep_for(shared->settings.accept_error_pause);
      if (!slept) co_return;
      continue;
    }
    boost::system::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    // On the port a peer address with its share of opening connections gets no more, however
    // many permits are free.
    std::optional<OpeningCount::Place> place =
        !peer_error && limits.opening ? limits.opening->try_take(peer.address()) : std::nullopt;
    std::optional<ConnectionLimit::Permit> permit =
        !peer_error && (place || !limits.opening) ? ConnectionLimit::try_acquire(limits.permits)
                                                  : std::nullopt;
    if (!permit) {
      // Over a limit: closed before any TLS work, nothing sent or logged.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A device's replies and events are small writes: none may wait for the peer's delayed
    // acknowledgement of the one before.
    boost::system::error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    const std::uint64_t number = shared->counter->fetch_add(1);
    connections->spawn(serve_connection(
        std::move(socket), is_loopback_peer(peer.address()), number, std::move(*permit),
        std::make_shared<std::optional<OpeningCount::Place>>(std::move(place)), shared));
  }
}

// Waits for the connections' end, at most `limit`.
asio::awaitable<void> drain_within(support::async::TaskSet& connections,
                                   ListenerSettings::Duration limit) {
  (void)co_await support::async::with_timeout(connections.join(), limit);
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor port, std::optional<tcp::acceptor> loopback,
                                  std::shared_ptr<const ListenerShared> shared,
                                  support::async::WatchReceiver<bool> shutdown) {
  auto executor = co_await asio::this_coro::executor;
  support::async::TaskSet connections(executor);
  support::async::TaskSet acceptors(executor);
  support::async::TaskSet cleanup(executor);
  if (shared->attachments) cleanup.spawn(clean_up_periodically(shared));
  acceptors.spawn(accept_on(
      std::make_shared<tcp::acceptor>(std::move(port)),
      ListenerLimits{shared->limit,
                     std::make_shared<OpeningCount>(shared->settings.max_opening_per_address)},
      shared, &connections));
  if (loopback) {
    // The computer's own programs: permits of their own and no count per address (every one of
    // them comes from 127.0.0.1).
    acceptors.spawn(accept_on(
        std::make_shared<tcp::acceptor>(std::move(*loopback)),
        ListenerLimits{std::make_shared<ConnectionLimit>(shared->settings.max_local_connections),
                       nullptr},
        shared, &connections));
  }
  (void)co_await shutdown.wait_for([](bool stop) { return stop; });
  acceptors.abort_all();
  co_await acceptors.join();
  // A clean-up on the blocking pool cannot be interrupted: it is waited for.
  cleanup.abort_all();
  co_await cleanup.join();
  // An aborted connection ends at its next suspension, but one inside blocking work (a store
  // query on the pool) only when that work returns. The loop waits for them a short while and
  // then ends regardless, so the agent's shutdown never waits on a connection: what is left
  // ends on its own, with its shared state kept alive by the task itself.
  connections.abort_all();
  // The loop itself runs on the I/O threads at large, and the drain's limit would cancel the
  // join from whichever thread it runs out on: the race runs as a task, on a strand of its own.
  support::async::TaskSet drain(executor);
  drain.spawn(drain_within(connections, shared->settings.connection_drain));
  co_await drain.join();
}

}  // namespace orbivel_agent::lan
