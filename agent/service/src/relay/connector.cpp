// The relay connector's task: tickets, the control connection with its announced streams, and
// the back-off between them.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include "access/forms.hpp"
#include "relay/connector.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/task_set.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Result = support::Expected<void, Error>;
using Pipe = asio::local::stream_protocol::socket;

// What the control connection waits for, whichever comes first.
struct Event {
  enum class Type { message, ping, pong, ended, stream_done };
  Type type = Type::ended;
  // Filled only for Type::message; the other types carry no data.
  lan::SocketMessage message;
};
using Events = support::async::MpscSender<Event>;

// Reads the control socket into the event queue until it ends.
asio::awaitable<void> read_control(std::shared_ptr<RelaySocket> socket, Events events) {
  for (;;) {
    auto message = co_await socket->read();
    // A read error and an orderly end are reported alike, because the control loop leaves in both
    // cases.
    if (!message || !*message) {
      events.send({Event::Type::ended, {}});
      co_return;
    }
    events.send({Event::Type::message, std::move(**message)});
  }
}

// Whether an announced stream belongs to the registration and may be served.
bool acceptable(const Open& open, const orbivel_relay_grants::Binding& ticket,
                const Settings& settings) {
  // The stream must name the same computer, registration epoch and fingerprint as the control
  // ticket and carry a grant. Its time left must be above zero and no more than longest_stream:
  // with a limit of 60 s, a binding with 61 s left is refused.
  const auto& b = open.binding;
  const auto left = remaining(b.expires_at);
  return b.computer_id == ticket.computer_id && b.registration_epoch == ticket.registration_epoch &&
         b.fingerprint == ticket.fingerprint && b.grant_id.has_value() &&
         left > std::chrono::nanoseconds::zero() && left <= settings.longest_stream &&
         access::valid_hash(open.stream_key);
}

asio::awaitable<void> stream_task(std::shared_ptr<const Connector> connector, Open open,
                                  lan::ConnectionLimit::Permit permit, std::string gateway_url,
                                  Events events) {
  (void)permit;  // held until the stream ends
  // Read before open is moved into the call below. The binding's remaining time bounds the whole
  // stream, dialling included.
  const auto left = remaining(open.binding.expires_at);
  (void)co_await support::async::with_timeout(
      Connector::serve(connector, std::move(open), std::move(gateway_url)), left);
  // Sent whether the stream finished, failed or ran out of time; the control loop treats it as a
  // sign of activity.
  events.send({Event::Type::stream_done, {}});
}

// The attachment routes on one end of the pipe, the bridge on the other, until both end or
// either fails.
asio::awaitable<Result> attachment_exchange(std::shared_ptr<const Connector> connector,
                                            std::shared_ptr<RelaySocket> socket, access::Peer peer,
                                            std::size_t limit) {
  // Joins two coroutines through a local socket pair: the handler speaks HTTP on one end while the
  // bridge moves bytes between the other end and the websocket. Each side shuts down its own end
  // when done, which the other sees as the end of its input.
  auto executor = co_await asio::this_coro::executor;
  Pipe handler_end(executor), bridge_end(executor);
  boost::system::error_code ec;
  asio::local::connect_pair(handler_end, bridge_end, ec);
  if (ec) co_return support::unexpected(system_error(ec));
  const int buffer = static_cast<int>(connector->settings.pipe_buffer);
  for (Pipe* end : {&handler_end, &bridge_end}) {
    // A failure to set a buffer size is ignored; the pair then works with the system's default.
    end->set_option(asio::socket_base::send_buffer_size(buffer), ec);
    end->set_option(asio::socket_base::receive_buffer_size(buffer), ec);
  }

  // This lambda and the next capture nothing and take what they need as parameters, which are kept
  // in the coroutine frame. The two pipe ends are passed by reference and outlive both, as this
  // function awaits them.
  const auto handle = [](std::shared_ptr<const Connector> c, Pipe& end,
                         access::Peer p) -> asio::awaitable<Result> {
    net::AsioByteStream<Pipe> bytes(end);
    net::HttpStream http(bytes);
    co_await c->attachments(http, std::move(p));
    boost::system::error_code ignored;
    // Lets the bridge read what is left of the response, then the end of the stream, upon which it
    // closes the websocket.
    end.shutdown(Pipe::shutdown_both, ignored);
    co_return Result{};
  };
  const auto pump = [](std::shared_ptr<RelaySocket> s, Pipe& end,
                       std::size_t most) -> asio::awaitable<Result> {
    net::AsioByteStream<Pipe> bytes(end);
    auto bridged = co_await bridge(
        *s, bytes,
        [&end] {
          boost::system::error_code ignored;
          end.shutdown(Pipe::shutdown_both, ignored);
        },
        most);
    // A failure ends the exchange at once; success waits for the handler.
    if (!bridged) throw std::runtime_error(bridged.error().message);
    co_return Result{};
  };
  try {
    // Both must finish for a normal result, and the handler's is the one returned. An exception
    // from either lands in the catch below and becomes an Error.
    auto both = co_await (handle(connector, handler_end, std::move(peer)) &&
                          pump(std::move(socket), bridge_end, limit));
    co_return std::get<0>(both);
  } catch (const std::exception& failure) {
    co_return support::unexpected(Error(failure.what()));
  }
}

}  // namespace

// Loops over asking for a registration, dialling the gateway and serving the control connection
// until that ends, then sleeps. The connector moves into shared ownership because the stream tasks
// use it as well.
asio::awaitable<void> Connector::run(Connector connector) {
  const auto shared = std::make_shared<const Connector>(std::move(connector));
  const Settings& settings = shared->settings;
  Duration backoff = settings.first_backoff;
  for (;;) {
    auto registration = co_await shared->account->relay_registration();
    // The request worked but there is no registration to use, so the wait is set to the configured
    // pause for that case instead of growing from the last failure.
    if (registration && !*registration) {
      backoff = settings.unavailable;
    } else if (registration) {
      auto socket = co_await dial((*registration)->gateway_url, "agent", (*registration)->ticket,
                                  settings.control_limit, settings);
      if (socket) {
        // A successful dial resets the wait, so that a connection lost later is retried quickly.
        backoff = settings.first_backoff;
        shared->account->set_relay_connected(true);
        co_await control(shared, std::move(*socket), std::move(**registration));
      }
    }
    // A false result from the sleep ends the task.
    if (!co_await support::async::sleep_for(backoff)) co_return;
    // Doubles after every round up to the cap. With a first wait of 1 s and a longest of 60 s,
    // repeated failures wait 1, 2, 4, 8, 16, 32 and then 60 s.
    backoff = std::min(backoff * 2, settings.longest_backoff);
  }
}

asio::awaitable<void> Connector::control(std::shared_ptr<const Connector> connector,
                                         std::shared_ptr<RelaySocket> socket,
                                         account::RelayRegistration registration) {
  auto executor = co_await asio::this_coro::executor;
  const Settings& settings = connector->settings;
  auto channel = support::async::make_mpsc<Event>();
  Events events = std::move(channel.first);
  auto queue = std::move(channel.second);
  // Installed before the reader starts, since Beast calls it from within a read. Pings and pongs
  // become events so that a gateway sending nothing else doesn't count as silent.
  socket->on_control_frame([events](bool ping) mutable {
    events.send({ping ? Event::Type::ping : Event::Type::pong, {}});
  });
  support::async::TaskSet reader(executor);
  support::async::TaskSet streams(executor);
  reader.spawn(read_control(socket, events));

  // The ticket's wall-clock expiry is turned into a steady deadline once, so later clock
  // adjustments don't move it.
  const auto expiry =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<Duration>(remaining(registration.binding->expires_at));
  for (;;) {
    const auto left = expiry - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;
    auto event =
        co_await support::async::with_timeout(queue.receive(), std::min(left, settings.silence));
    if (!event || !*event) break;  // silence, the ticket's end, or the queue gone
    const Event& e = **event;
    if (e.type == Event::Type::ping || e.type == Event::Type::pong ||
        e.type == Event::Type::stream_done) {
      continue;
    }
    // The gateway announces streams in text messages, so a binary one ends the connection, as does
    // an announcement that can't be read.
    if (e.type == Event::Type::ended || e.message.binary) break;
    auto open = read_open(e.message.data);
    if (!open) break;
    // A refused announcement, or one above the connection limit, is dropped without an answer and
    // the control connection stays up.
    if (!acceptable(*open, *registration.binding, settings)) continue;
    auto permit = lan::ConnectionLimit::try_acquire(connector->limit);
    if (!permit) continue;
    streams.spawn(stream_task(connector, std::move(*open), std::move(*permit),
                              registration.gateway_url, events));
  }

  // Reported before anything else, so that no one sees "connected" on a ticket that has ended.
  connector->account->set_relay_connected(false);
  // Streams don't outlive their control connection. Joining waits for the aborted tasks to finish
  // before the socket and reader are taken down.
  streams.abort_all();
  co_await streams.join();
  socket->abort();  // no close frame
  reader.abort_all();
  co_await reader.join();
}

// Dials the announced stream with its key as credential, then hands the socket to the session code
// or the attachment exchange, depending on the kind. The caller bounds the total time.
asio::awaitable<Result> Connector::serve(std::shared_ptr<const Connector> connector, Open open,
                                         std::string gateway_url) {
  const Settings& settings = connector->settings;
  const bool attachment = open.kind == Kind::attachment;
  const std::size_t limit = attachment ? settings.attachment_limit : settings.session_limit;
  auto socket = co_await dial(gateway_url, "streams", open.stream_key, limit, settings);
  SUPPORT_CO_RETURN_IF_ERROR(socket);
  const auto peer = access::Peer::relayed(
      std::make_shared<const orbivel_relay_grants::Binding>(std::move(open.binding)));

  if (!attachment) {
    // Gives each session its own connection number from the shared counter.
    const std::uint64_t number = connector->counter->fetch_add(1);
    auto access = connector->access;
    // Captures by value, because the callback is moved into the socket handler; the peer ties each
    // admission check to this stream's binding.
    lan::HelloAdmission admission = [access, peer](std::string_view device,
                                                   std::string_view token) {
      return access->admits(device, token, peer);
    };
    co_return co_await lan::handle_socket(std::move(*socket), connector->connection,
                                          std::move(admission), access->subscribe(), number);
  }
  if (!connector->attachments) co_return support::unexpected(Error("attachments unavailable"));
  auto exchanged = co_await support::async::with_timeout(
      attachment_exchange(connector, std::move(*socket), peer, limit),
      settings.attachment_exchange);
  if (!exchanged) co_return support::unexpected(Error("attachment exchange timed out"));
  co_return std::move(*exchanged);
}

}  // namespace orbivel_agent::relay
