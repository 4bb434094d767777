// The socket relay, the routes it connects and the attachment transfers. The only file that
// includes Beast's websocket.
#include "transport/transport.hpp"
#include "context/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "keep_alive.hpp"
#include "streams.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/bytes.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using support::unexpected;

// The page's outgoing messages of one socket.
struct Transport::Queue {
  // Up to kSendQueueCapacity messages are held. Beyond that send() waits for room, while the
  // try_send in liveness() gives up at once.
  explicit Queue(const asio::any_io_executor& executor) : channel(executor, kSendQueueCapacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

// Wakes one waiter; a notification given while nobody waits is kept for the next wait.
struct Transport::Notifier {
  // Room for one makes notifications merge: after two notify() calls the first wait() returns at
  // once and a second one waits for a new notification.
  explicit Notifier(const asio::any_io_executor& executor) : channel(executor, 1) {}
  void notify() { channel.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait() {
    // Cancelling the wait also lands in `ec`, which is dropped. The callers race wait() against
    // the work itself, so which side finished first tells them what they need.
    boost::system::error_code ec;
    co_await channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

constexpr std::string_view kClosed = "Agent connection is closed";
constexpr std::string_view kAttachmentClosed = "The attachment's connection has closed.";
constexpr std::string_view kNoPin =
    "The Agent's certificate is not known here, so no connection was made.";

// A websocket over a TLS connection it owns, and what tells whether the agent is still there.
struct AgentSocket {
  AgentSocket(TlsConnection connection, KeepAlive::Peer peer, std::chrono::milliseconds idle_limit)
      : tls(std::move(connection)), ws(tls.impl().stream), keep_alive(idle_limit, peer) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = websocket::stream_base::none();  // the caller's limit holds
    // The websocket's own keep-alive writes its pings from an operation nobody awaits, which
    // would outlive the stream when the socket ends mid-ping; `keep_alive` asks instead.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    // Beast calls this from inside a read, so pongs count as signs of life just while
    // agent_to_page() is reading.
    ws.control_callback(
        [this](websocket::frame_type, beast::string_view) { keep_alive.heard_control_frame(); });
    ws.binary(true);
  }
  // `ws` refers to the stream inside `tls` and the control callback holds `this`, so the object
  // must stay where it was built. With copying deleted there is no implicit move either, hence the
  // unique_ptr used to pass it around.
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

  // The order matters: `ws` is built on the stream that `tls` owns, and being declared later it is
  // destroyed first.
  TlsConnection tls;
  websocket::stream<TlsStream&> ws;
  KeepAlive keep_alive;
};

std::string error_event(std::string_view reason) {
  std::string out = R"({"type":"error","reason":)";
  // write_string() supplies the quotes around the value, which is why the text before it stops at
  // the colon.
  support::json::write_string(reason, out);
  out += '}';
  return out;
}

// close_event(1000, "") gives {"type":"close","code":1000,"reason":""}.
std::string close_event(std::uint16_t code, std::string_view reason) {
  std::string out = R"({"type":"close","code":)" + std::to_string(code) + R"(,"reason":)";
  support::json::write_string(reason, out);
  out += '}';
  return out;
}

std::string message_event(const beast::flat_buffer& buffer) {
  std::string out = R"({"type":"message","data":)";
  // A flat_buffer keeps its content in one contiguous block, so a single span covers the whole
  // message.
  const auto data = buffer.cdata();
  append_byte_array(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()),
      out);
  out += '}';
  return out;
}

// Opens the websocket a route leads to.
asio::awaitable<support::Result<std::unique_ptr<AgentSocket>>> connect_route(
    const Route& route, const TransportSettings& settings) {
  // `route` and `settings` are references held across every wait below, so the caller must keep
  // both until this completes.
  boost::system::error_code ec;
  if (const auto* direct = std::get_if<DirectRoute>(&route)) {
    // The page's hello carries the device credential: never over an unpinned connection.
    if (!direct->pin) co_return support::fail("transport.no_pin", std::string(kNoPin));
    auto tls = co_await connect_tls(direct->address, *direct->pin);
    if (!tls) co_return unexpected(tls.error());
    auto socket =
        std::make_unique<AgentSocket>(std::move(*tls), KeepAlive::Peer::agent, settings.idle_limit);
    co_await socket->ws.async_handshake(socket->tls.authority(), "/",
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(context::boost_error("transport.connection_failed", ec));
    co_return socket;
  }
  // Whatever is not direct is taken as relayed; std::get would throw for a third kind of route.
  const auto& relay = std::get<RelayRoute>(route);
  auto tls = co_await gateway_tls(settings.gateway);
  if (!tls) co_return unexpected(tls.error());
  // A route without an authorization gives an empty ticket, which then takes the same check as one
  // that was supplied.
  const std::string ticket = relay.authorization ? relay.authorization->ticket : std::string();
  if (!valid_relay_ticket(ticket))
    co_return support::fail("transport.invalid_ticket", "Invalid relay ticket");
  auto socket = std::make_unique<AgentSocket>(
      std::move(*tls), KeepAlive::Peer::agent_behind_gateway, settings.idle_limit);
  // Beast runs the decorator while it builds the upgrade request, so it must be set before
  // async_handshake, and it carries its own copy of the ticket.
  socket->ws.set_option(
      websocket::stream_base::decorator([ticket](websocket::request_type& request) {
        request.set("x-orbivel-relay-ticket", ticket);
      }));
  co_await socket->ws.async_handshake(socket->tls.authority(), "/relay/api/v1/connect",
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return support::fail("transport.relay_unavailable",
                            "The Agent is unavailable through the relay.");
  co_return socket;
}

// An open socket with the route that led to it. They stay together because the hello rewrite and
// the upgrade probe point into the route for as long as the socket runs.
struct Connection {
  Route route;
  std::unique_ptr<AgentSocket> socket;
};

asio::awaitable<support::Result<Connection>> resolve_and_connect(
    Endpoint endpoint, const TransportSettings& settings) {
  // A coroutine made by a lambda reads its captures from the lambda object, so `endpoint` may be
  // cleared after this await but not before.
  auto route = co_await endpoint();
  endpoint = nullptr;  // used once
  if (!route) co_return unexpected(route.error());
  auto socket = co_await connect_route(*route, settings);
  if (!socket) co_return unexpected(socket.error());
  co_return Connection{std::move(*route), std::move(*socket)};
}

// Whether an operation ended because the socket is being dropped (a close request, or another
// source of the relay finishing first), which is not a failure to report.
asio::awaitable<bool> stopped(const boost::system::error_code& ec) {
  // Both signs are needed: a dropped operation usually reports operation_aborted, but it can also
  // finish with another result after the cancellation was requested.
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return ec == asio::error::operation_aborted ||
      state.cancelled() != asio::cancellation_type::none;
}

// Agent -> page until the agent closes, the stream ends or a read fails.
asio::awaitable<void> agent_to_page(AgentSocket& socket, const EventSink& events) {
  // One buffer serves every message. It is cleared at the top of each round, so what heard() and
  // message_event() see is a single message.
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    boost::system::error_code ec;
    // A part at a time: a long message still arriving is the agent being there.
    do {
      // The limit of 0 leaves the size of each part to Beast. Parts pile up in `buffer` until the
      // message is done.
      co_await socket.ws.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) socket.keep_alive.heard_data();
    } while (!ec && !socket.ws.is_message_done());
    // Comes before the error checks, so that a read cut short by a close request is not reported
    // to the page as a failure.
    if (co_await stopped(ec)) co_return;
    if (ec == websocket::error::closed) {
      const auto& reason = socket.ws.reason();
      // A close frame may carry no code. The page then gets 1000, the normal closure, with an
      // empty reason.
      if (reason.code == websocket::close_code::none) {
        events(close_event(1000, ""));
      } else {
        // The agent's own code goes out here; run_socket() still sends its final close after it.
        events(close_event(static_cast<std::uint16_t>(reason.code),
                           std::string(reason.reason.data(), reason.reason.size())));
      }
      co_return;
    }
    // A stream that ended ends the socket without a report of its own: the final close tells
    // the page to reconnect.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return;
    }
    if (ec) {
      events(error_event(ec.message()));
      co_return;
    }
    // Text messages are dropped. Their bytes have already counted as a sign of life above.
    if (!socket.ws.got_binary()) continue;
    // Must come before the page is told: true means the message is the Pong to a Ping of the
    // shell, which the page never sent.
    if (socket.keep_alive.heard(
            std::span(static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.size()))) {
      continue;
    }
    // A sink that returns false takes no more events. Ending this loop ends the race in
    // connection(), and with it the socket.
    if (!events(message_event(buffer))) co_return;
  }
}

// Page -> agent; the first message of a relayed socket has its credential exchanged first.
asio::awaitable<void> page_to_agent(AgentSocket& socket, Transport::Queue& queue,
                                    const RelayAuthorization* relay, const HelloRewrite& rewrite,
                                    const EventSink& events) {
  bool first = true;
  while (true) {
    boost::system::error_code ec;
    // The queue carries the page's messages from send() and the Pings from liveness(). Behind the
    // gateway no Ping is queued before the agent's Welcome; one queued earlier could be taken for
    // the hello below.
    std::string message =
        co_await queue.channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // The queue was closed or the wait cancelled; either way nothing is left to write.
    if (ec) co_return;
    if (first && relay != nullptr) {
      // A missing rewrite function counts as a refusal. The socket then ends without sending the
      // hello, so the page's own credential does not go out in it.
      auto rewritten = rewrite ? rewrite(message, *relay) : std::nullopt;
      if (!rewritten) co_return;
      message = std::move(*rewritten);
    }
    first = false;
    // `message` must outlive the write, which does not copy it. Awaiting each write before taking
    // the next message keeps the order and keeps two data writes from overlapping, which Beast
    // does not allow.
    co_await socket.ws.async_write(asio::buffer(message),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!co_await stopped(ec)) events(error_event(ec.message()));
      co_return;
    }
  }
}

// Completes once the relayed computer answers on its own address with the pinned certificate.
asio::awaitable<void> upgrade_probe(const RelayRoute* relay, const TransportSettings& settings) {
  // A direct socket passes null here, having nothing to upgrade to. Returning would win the race
  // in connection() and end a working socket, so the coroutine waits on a timer until it is
  // cancelled.
  if (relay == nullptr || !relay->pin) {
    // A probe without a pin would succeed against any listener; it never completes.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  while (true) {
    // Sleeping first puts the first probe one interval after the connection opened; a false result
    // ends the probing.
    if (!co_await support::async::sleep_for(settings.relay_probe_interval)) co_return;
    // The certificate itself is not used: getting one means the pin matched at that address.
    // Completing then ends the relayed socket, and its final close has the page reconnect.
    auto certificate =
        co_await inspect_certificate(relay->address, relay->pin, settings.relay_probe_limit);
    if (certificate) co_return;
  }
}

// Completes once the agent has been silent for the idle limit. An agent-protocol Ping joins the
// page's queue, so that one writer alone sends data messages; a websocket ping may go beside it.
asio::awaitable<void> liveness(AgentSocket& socket, Transport::Queue& queue) {
  // When run() returns, this returns too and ends the socket. Capturing by reference works because
  // run() is awaited here, while `socket` and `queue` are still alive.
  co_await socket.keep_alive.run([&](std::string agent_ping) -> asio::awaitable<void> {
    if (!agent_ping.empty()) {
      // A Ping that finds the queue full is skipped: the idle limit still ends a silent agent.
      queue.channel.try_send(boost::system::error_code{}, std::move(agent_ping));
      co_return;
    }
    // An empty `agent_ping` asks for a websocket ping. Its error is dropped, since the reader or
    // the idle limit will notice a broken connection.
    boost::system::error_code ec;
    co_await socket.ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
  });
}

}  // namespace

std::shared_ptr<Transport> Transport::make(asio::any_io_executor executor,
                                           TransportSettings settings, TransportSources sources) {
  // shared_from_this() throws unless a shared_ptr owns the object, and opening a socket or sending
  // an attachment depends on it; going through make() ensures that owner.
  return std::shared_ptr<Transport>(
      new Transport(std::move(executor), std::move(settings), std::move(sources)));
}

Transport::Transport(asio::any_io_executor executor, TransportSettings settings,
                     TransportSources sources)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      sources_(std::move(sources)) {}

Transport::~Transport() = default;

// Returns the lookup without running it; resolve_and_connect() or transfer() runs it later. The
// lambdas copy the source they need and not `this`, so they do not depend on the transport's
// lifetime.
Endpoint Transport::endpoint_for(std::string address, std::optional<std::string> pin, bool local,
                                 std::optional<std::string> profile_id) const {
  // A profile id takes precedence: `address` and `local` are then ignored, and the saved
  // computer's source decides on the route with the pin passed along.
  if (profile_id) {
    return [source = sources_.saved_computer, id = std::move(*profile_id),
            pin = std::move(pin)]() -> asio::awaitable<support::Result<Route>> {
      if (!source)
        co_return support::fail("transport.credentials_unavailable",
                                "Could not read computer credentials.");
      co_return co_await source(id, pin);
    };
  }
  return [source = sources_.local_agent, address = std::move(address), pin = std::move(pin),
          local]() -> asio::awaitable<support::Result<Route>> {
    // A pin is taken only where the shell can confirm it: the local agent's runtime record or a
    // saved computer. A certificate the page names for any other address is not trusted.
    if (!local) co_return support::fail("transport.no_pin", std::string(kNoPin));
    if (!source)
      co_return support::fail("transport.local_agent_unavailable",
                              "The local Agent endpoint is unavailable.");
    auto direct = co_await source(address, pin, local);
    if (!direct) co_return unexpected(direct.error());
    co_return Route(std::move(*direct));
  };
}

Endpoint Transport::socket_endpoint(std::string label, std::string id) const {
  // Lets an attachment follow the route of a socket the window already has. The lookup waits until
  // the endpoint is called, so it sees the socket's state at that moment, and `self` keeps the map
  // alive until then.
  return [self = shared_from_this(),
          key = Key(std::move(label), std::move(id))]() -> asio::awaitable<support::Result<Route>> {
    // The route is copied out so that the lock is released before returning. It stays empty both
    // for an unknown socket and for one still connecting, and both read as closed.
    std::optional<Route> route;
    {
      support::MutexLock held(self->sockets_mutex_);
      const auto found = self->sockets_.find(key);
      if (found != self->sockets_.end()) route = found->second.route;
    }
    if (!route)
      co_return support::fail("transport.attachment_closed", std::string(kAttachmentClosed));
    co_return std::move(*route);
  };
}

// Success means the socket is registered. How the connection fares comes later, through `events`.
support::Result<void> Transport::open(std::string label, std::string id, Endpoint endpoint,
                                      EventSink events) {
  // The socket's coroutine, queue and close signal share this strand, so its handlers never run at
  // the same time as one another.
  auto strand = asio::make_strand(executor_);
  auto queue = std::make_shared<Queue>(strand);
  auto close_signal = std::make_shared<Notifier>(strand);
  Key key(std::move(label), std::move(id));
  {
    support::MutexLock held(sockets_mutex_);
    // The duplicate check, the count and the insertion happen under one lock, so two calls with
    // the same key cannot both get through.
    if (sockets_.contains(key))
      return support::fail("transport.socket_exists", "Socket already exists");
    std::size_t in_window = 0;
    // Counts just the sockets with this window's label, so one window at its limit does not hold
    // back another.
    for (const auto& entry : sockets_) {
      if (entry.first.first == key.first) ++in_window;
    }
    if (in_window >= kSocketsPerWindow) {
      return support::fail("transport.too_many_sockets", "Too many agent connections");
    }
    // Registered without a route before the coroutine starts. A send() straight after open() thus
    // finds the queue, where messages wait for the connection, and an early close() finds the
    // signal, which keeps its notification.
    sockets_.emplace(key, Registration{std::nullopt, queue, close_signal});
  }
  asio::co_spawn(strand,
                 run_socket(std::move(key), std::move(endpoint), std::move(events),
                            std::move(queue), std::move(close_signal)),
                 asio::detached);
  return {};
}

asio::awaitable<support::Result<void>> Transport::send(std::string label, std::string id,
                                                       std::string bytes) {
  // Sharing ownership of the queue lets the lock go before the wait below, and keeps the channel
  // alive if the socket ends meanwhile.
  std::shared_ptr<Queue> queue;
  {
    support::MutexLock held(sockets_mutex_);
    const auto found = sockets_.find(Key(std::move(label), std::move(id)));
    if (found != sockets_.end()) queue = found->second.queue;
  }
  if (!queue) co_return support::fail("transport.closed", std::string(kClosed));
  boost::system::error_code ec;
  // Waits while the queue is full, which slows a page that sends faster than the agent reads.
  // Success means queued, not yet written to the agent.
  co_await queue->channel.async_send(boost::system::error_code{}, std::move(bytes),
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::fail("transport.closed", std::string(kClosed));
  co_return support::Result<void>{};
}

// Just signals: run_socket() removes the registration and sends the final close. An unknown socket
// is ignored.
void Transport::close(const std::string& label, const std::string& id) {
  std::shared_ptr<Notifier> signal;
  {
    support::MutexLock held(sockets_mutex_);
    const auto found = sockets_.find(Key(label, id));
    if (found != sockets_.end()) signal = found->second.close_signal;
  }
  if (signal) signal->notify();
}

// Ends the sockets and transfers of one window, or of all windows when `label` is empty. Unlike
// close() it removes the registrations itself, so their ids can be reused before the old
// coroutines have finished.
void Transport::close_matching(const std::optional<std::string>& label) {
  std::vector<Registration> removed;
  {
    support::MutexLock held(sockets_mutex_);
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      if (!label || it->first.first == *label) {
        removed.push_back(std::move(it->second));
        it = sockets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Signalled after the lock is released, from the registrations moved out above.
  for (auto& registration : removed) registration.close_signal->notify();
  removed.clear();
  support::MutexLock held(transfers_mutex_);
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (!label || it->first.first == *label) {
      // The waiting attachment_request() still holds this notifier. It will find its entry gone
      // and skip its own removal.
      it->second->notify();
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
}

// False when the registration was removed, or when a newer socket has taken the same key. The
// queue's address tells sockets apart, and cannot be reused while the caller holds the queue.
bool Transport::record_route(const Key& key, const Queue& queue, const Route& route) {
  support::MutexLock held(sockets_mutex_);
  const auto found = sockets_.find(key);
  if (found == sockets_.end() || found->second.queue.get() != &queue) return false;
  found->second.route = route;
  return true;
}

asio::awaitable<void> Transport::run_socket(Key key, Endpoint endpoint, EventSink events,
                                            std::shared_ptr<Queue> queue,
                                            std::shared_ptr<Notifier> close_signal) {
  // Keeps the transport, with its settings and maps, alive while this coroutine runs.
  auto self = shared_from_this();
  // Refers to this frame's locals, so it must finish before run_socket() does; the race below
  // awaits it.
  auto connection = [&]() -> asio::awaitable<void> {
    // One limit covers the route lookup, TCP, TLS and the websocket handshake, which is why
    // AgentSocket sets no handshake timeout.
    auto connected = co_await support::async::with_timeout(
        resolve_and_connect(std::move(endpoint), settings_), settings_.connect_limit);
    // A close during the attempt cancels it, and the cancelled wait reads as a timeout or a
    // failed connect: the page then gets only the final close.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    if (!connected) {
      events(error_event("Agent connection timed out"));
      co_return;
    }
    if (!*connected) {
      events(error_event(connected->error().message));
      co_return;
    }
    Connection& open = **connected;
    // Comes before the open event, so that an attachment the page starts on hearing it finds the
    // route. A socket removed in the meantime stops here without reporting itself open.
    if (!record_route(key, *queue, open.route)) co_return;
    if (!events(R"({"type":"open"})")) co_return;
    // Null on a direct route, which turns off the hello rewrite and leaves the upgrade probe
    // waiting. Whichever of the four coroutines below ends first cancels the others.
    const auto* relay = std::get_if<RelayRoute>(&open.route);
    // Every operation on the stream belongs to one of these, and the race awaits all of them
    // before `open` frees the stream.
    co_await (agent_to_page(*open.socket, events) ||
              page_to_agent(*open.socket, *queue, relay ? relay->authorization.get() : nullptr,
                            sources_.relay_hello, events) ||
              upgrade_probe(relay, settings_) || liveness(*open.socket, *queue));
  };
  // A close that arrived before this line still wins, because the notifier has kept it.
  co_await (close_signal->wait() || connection());
  {
    support::MutexLock held(sockets_mutex_);
    const auto found = sockets_.find(key);
    // After close_matching() the key may already belong to a new socket, whose entry must stay;
    // the queue shows whose it is.
    if (found != sockets_.end() && found->second.queue == queue) sockets_.erase(found);
  }
  // Sent after the registration is gone, so that a page reopening under the same id is not told
  // the socket already exists.
  events(close_event(kEndedCode, kEndedReason));
  // A send() that picked up the queue before the removal now fails as closed instead of filling a
  // queue nobody reads.
  queue->channel.close();
}

// --- Attachment transfers -----------------------------------------------------------------------

asio::awaitable<support::Result<AttachmentHttpResponse>> Transport::attachment_request(
    std::string label, AttachmentCall call, EventSink progress) {
  auto self = shared_from_this();
  // Not tied to the transfer's strand: a concurrent_channel may be used from several threads, and
  // the cancelling call can come from another one.
  auto cancel = std::make_shared<Notifier>(executor_);
  Key key(label, call.transfer_id);
  {
    support::MutexLock held(transfers_mutex_);
    if (transfers_.contains(key)) {
      co_return support::fail("transport.transfer_exists", "Attachment transfer already exists");
    }
    // Registered before any work starts, so a cancellation is kept from here on even if the
    // transfer is not yet waiting for it.
    transfers_.emplace(key, cancel);
  }
  Endpoint endpoint;
  // A local agent is looked up by address even when a socket id is given as well.
  if (call.local) {
    endpoint = endpoint_for(call.address, call.certificate_pem, true, std::nullopt);
  } else if (call.socket_id) {
    endpoint = socket_endpoint(label, *call.socket_id);
  } else {
    // With neither a local agent nor a socket, the refusal comes from an endpoint rather than an
    // early return, so the registration is removed on the usual path below.
    endpoint = []() -> asio::awaitable<support::Result<Route>> {
      co_return support::fail("transport.attachment_closed", std::string(kAttachmentClosed));
    };
  }
  // On a strand of its own, so that the cancellation race never touches the connection from
  // two threads.
  auto race = [](std::shared_ptr<Transport> self, std::shared_ptr<Notifier> cancel,
                 Endpoint endpoint, AttachmentCall call, EventSink progress)
      -> asio::awaitable<std::variant<std::monostate, support::Result<AttachmentHttpResponse>>> {
    co_return co_await (cancel->wait() ||
                        self->transfer(std::move(endpoint), std::move(call), std::move(progress)));
  };
  // The lambda captures nothing and takes all it needs as parameters, which the new coroutine
  // keeps in its own frame. This wait ends once both sides of the race have ended, also after a
  // cancellation.
  auto outcome = co_await asio::co_spawn(
      asio::make_strand(executor_),
      race(self, cancel, std::move(endpoint), std::move(call), std::move(progress)),
      asio::use_awaitable);
  {
    support::MutexLock held(transfers_mutex_);
    const auto found = transfers_.find(key);
    // close_matching() may have removed the entry and a new transfer taken the same id, so the
    // notifier is compared first.
    if (found != transfers_.end() && found->second == cancel) transfers_.erase(found);
  }
  // Index 0 means the cancel signal came first; index 1 holds the transfer's own result, be it a
  // response or an error.
  if (outcome.index() == 0)
    co_return support::fail("transport.transfer_cancelled", "Attachment transfer cancelled");
  co_return std::move(std::get<1>(outcome));
}

void Transport::cancel_attachment_request(const std::string& label, const std::string& id) {
  support::MutexLock held(transfers_mutex_);
  const auto found = transfers_.find(Key(label, id));
  // The entry stays until attachment_request() removes it, so the id remains taken while the
  // transfer winds down.
  if (found != transfers_.end()) found->second->notify();
}

asio::awaitable<support::Result<AttachmentHttpResponse>> Transport::transfer(Endpoint endpoint,
                                                                             AttachmentCall call,
                                                                             EventSink progress) {
  auto route = co_await endpoint();
  if (!route) co_return unexpected(route.error());
  // `parts` points into `call`, which therefore has to stay unchanged in this frame while the
  // checks use it.
  const AttachmentRequestParts parts{call.method, call.path, &call.headers, call.token,
                                     call.device_id};
  // These strings are pasted unescaped into the request head further down, so the check comes
  // before any connection is opened.
  if (auto checked = check_attachment_request(parts); !checked) {
    co_return unexpected(checked.error());
  }

  // Holds either kind of connection as the common base, so that the writing and reading below are
  // the same for both routes.
  std::optional<TlsConnection> connection;
  std::string target = call.path;
  std::string bearer = call.token;
  std::optional<std::string> ticket;
  if (const auto* relay = std::get_if<RelayRoute>(&*route)) {
    if (!relay->authorization)
      co_return support::fail("transport.attachment_closed", std::string(kAttachmentClosed));
    // A relayed request must also fit the grant it was authorized under; this check sees the path
    // before the relay prefix is added.
    if (auto checked = check_relay_attachment(parts, relay->authorization->grant_id); !checked) {
      co_return unexpected(checked.error());
    }
    if (!valid_relay_ticket(relay->authorization->ticket)) {
      co_return support::fail("transport.invalid_ticket", "Invalid relay ticket");
    }
    auto tls = co_await gateway_tls(settings_.gateway);
    if (!tls) co_return unexpected(tls.error());
    connection.emplace(std::move(*tls));
    // A path of "/v1/x" becomes "/relay/api/v1/x".
    target = "/relay/api" + call.path;
    // The page's own credential never crosses the relay.
    bearer = relay->authorization->proof;
    ticket = relay->authorization->ticket;
  } else {
    const auto& direct = std::get<DirectRoute>(*route);
    // On a direct route `bearer` is still the page's own token, so an unpinned connection is
    // refused here as in connect_route().
    if (!direct.pin) co_return support::fail("transport.no_pin", std::string(kNoPin));
    auto tls = co_await connect_tls(direct.address, *direct.pin);
    if (!tls) co_return unexpected(tls.error());
    connection.emplace(std::move(*tls));
  }

  std::string head = call.method + " " + target + " HTTP/1.1\r\n";
  head += "Host: " + connection->authority() + "\r\n";
  head += "Authorization: Bearer " + bearer + "\r\n";
  head += "X-Orbivel-Device-Id: " + call.device_id + "\r\n";
  // Sent for every method, with 0 for an empty body.
  head += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  // The connection carries a single request and is dropped with this frame.
  head += "Connection: close\r\n";
  if (ticket) head += "X-Orbivel-Relay-Ticket: " + *ticket + "\r\n";
  for (const auto& [name, value] : call.headers) head += name + ": " + value + "\r\n";
  // The empty line ends the head; whatever is written after it belongs to the body.
  head += "\r\n";
  if (auto wrote = co_await connection->write(support::encoding::as_bytes(head)); !wrote) {
    co_return support::fail(
        context::prefixed("Could not send attachment request: ", std::move(wrote).error()));
  }
  const std::uint64_t total = call.body.size();
  // A body of two and a half chunks goes out as two full writes and a half one, with progress
  // after each. An empty body skips the loop and reports no upload progress.
  for (std::size_t at = 0; at < call.body.size(); at += kReadChunk) {
    const std::size_t n = std::min(kReadChunk, call.body.size() - at);
    if (auto wrote = co_await connection->write(std::span(call.body).subspan(at, n)); !wrote) {
      co_return support::fail(
          context::prefixed("Could not send attachment bytes: ", std::move(wrote).error()));
    }
    // Counts bytes the stream has accepted, not bytes the agent confirmed. The sink's result is
    // ignored, so it cannot stop the transfer.
    if (progress) progress(progress_json(at + n, total));
  }
  // Stays empty for methods other than GET, whose responses are then read without progress
  // reports.
  Progress download;
  if (call.method == "GET" && progress) {
    download = [&progress](std::uint64_t loaded, std::uint64_t length) {
      progress(progress_json(loaded, length));
    };
  }
  // Awaited here instead of handing the coroutine on, because it works on `connection` and
  // `download`, which are gone once this function returns.
  co_return co_await read_http_response_progress(*connection, kMaxAttachmentBody, download);
}

}  // namespace orbivel_desktop::transport
