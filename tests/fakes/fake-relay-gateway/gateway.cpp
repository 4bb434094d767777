/*
 * Plays a relay gateway on loopback that joins an agent's websocket to a device's and passes
 * messages both ways. Websocket reads and writes run on one I/O thread; the test's calls post work
 * to it or wait on state guarded by a mutex. The agent opens a control socket first. A device that
 * comes over TLS with an admitted ticket is announced there under a fresh key, and the agent
 * answers by opening a stream socket with that key as its bearer. Until a device is joined, a
 * stream's messages queue for the test to receive. Requests outside "/relay/" go to the upstream
 * control plane.
 */
#include "fake_relay_gateway/gateway.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

namespace orbivel_fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// With this token a co_await yields its error code as the first tuple element instead of throwing,
// so each caller has to look at it or drop it on purpose.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the gateway writes on one websocket, in order.
struct Outgoing {
  enum class Kind { text, binary, ping } kind = Kind::binary;
  std::string data;
};

// One websocket and its write queue; touched only on the gateway's one I/O thread.
struct Socket {
  explicit Socket(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Outgoing> queue;
  bool writing = false;
  // Once set, by cut() or by the socket's reader when it finishes, push() drops new messages and
  // drain() stops before the next one.
  bool ended = false;
  // A device's websocket, once accepted (its TLS session then ends with its closing handshake).
  bool accepted = false;

  // `self` must own this very Socket: the spawned writer holds it, so the socket outlives every
  // pending write.
  void push(Outgoing out, const std::shared_ptr<Socket>& self) {
    if (ended) return;
    queue.push_back(std::move(out));
    // Marked before the writer starts (co_spawn runs it later), so one writer runs at a time.
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), drain(self), asio::detached);
  }

  static asio::awaitable<void> drain(std::shared_ptr<Socket> self) {
    // The queue is looked at again after each write, because push() may have added to it while the
    // write was suspended. Messages so leave in push order.
    while (!self->queue.empty() && !self->ended) {
      Outgoing out = std::move(self->queue.front());
      self->queue.pop_front();
      if (out.kind == Outgoing::Kind::ping) {
        auto [ec] = co_await self->ws.async_ping({}, kTuple);
        if (ec) break;
        continue;
      }
      // The stream keeps its text or binary mode between writes, so it is set anew for each
      // message.
      self->ws.binary(out.kind == Outgoing::Kind::binary);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(out.data), kTuple);
      (void)n;
      if (ec) break;
    }
    self->writing = false;
  }

  // Closes the TCP connection with no websocket close frame, so the peer sees a lost connection.
  // Pending reads and writes here fail, which ends the coroutines waiting on them. Cutting twice
  // does no harm, as errors are ignored.
  void cut() {
    ended = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

// The agent's side is plain, as for a control plane on loopback; the device's side is TLS,
// terminated here: its bytes are relayed onto a plain loopback connection, whose other end is a
// websocket of the same type as the agent's (so the websocket and HTTP code is compiled for one
// stream type only).
using Tls = ssl::stream<tcp::socket>;

// Works on the TCP socket below the TLS layer, so the peer gets no close_notify.
void cut_tls(Tls& tls) {
  beast::error_code ignored;
  tls.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  tls.next_layer().close(ignored);
}

// Device to gateway: what the TLS side delivers is written on the plain side, until either ends.
asio::awaitable<void> relay_in(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> plain) {
  std::array<char, 16384> bytes;
  for (;;) {
    auto [read_error, n] = co_await tls->async_read_some(asio::buffer(bytes), kTuple);
    if (read_error) break;
    auto [write_error, written] =
        co_await asio::async_write(*plain, asio::buffer(bytes, n), kTuple);
    (void)written;
    if (write_error) break;
  }
  // Closing the plain side tells the gateway's websocket that the device has gone: its read fails
  // and serve_device leaves its loop.
  beast::error_code ignored;
  plain->shutdown(tcp::socket::shutdown_both, ignored);
  plain->close(ignored);
}

// Gateway to device: what the plain side delivers is written on the TLS side. Once the gateway's
// websocket ends, the TLS session is closed as the websocket's own teardown closes it after a
// closing handshake; a websocket that was cut (or an answer to a refused request) cuts the
// device's connection without a TLS close, as a gateway that goes away cuts it.
asio::awaitable<void> relay_out(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> plain,
                                std::weak_ptr<Socket> device) {
  std::array<char, 16384> bytes;
  bool ended = false;
  for (;;) {
    auto [read_error, n] = co_await plain->async_read_some(asio::buffer(bytes), kTuple);
    if (read_error) {
      // Just an orderly end of the plain side counts. A read aborted because relay_in closed the
      // socket does not lead to a TLS close.
      ended = read_error == asio::error::eof;
      break;
    }
    auto [write_error, written] = co_await asio::async_write(*tls, asio::buffer(bytes, n), kTuple);
    (void)written;
    if (write_error) break;
  }
  // The reference is weak so that serve_device can return early and drop the device's Socket. That
  // closes the near end, which is what ends the loop above; an owning reference here would keep
  // both waiting.
  const auto socket = device.lock();
  // A refused device was never accepted and a cut one has `ended` set, so both skip the TLS close.
  if (ended && socket && socket->accepted && !socket->ended) {
    (void)co_await tls->async_shutdown(kTuple);
  }
  cut_tls(*tls);
}

// A connected pair of plain sockets on loopback (the kernel completes both at once).
bool connect_pair(asio::io_context& io, tcp::socket& near, tcp::socket& far) {
  beast::error_code ec;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The listening socket's backlog completes the connect before accept is called, so these two
  // blocking calls can follow each other on the one I/O thread.
  far.connect(acceptor.local_endpoint(), ec);
  if (ec) return false;
  acceptor.accept(near, ec);
  return !ec;
}

// Gives 64 lowercase hex digits. Since 16 divides the generator's range evenly, the remainder
// favours no digit.
std::string new_stream_key() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key(64, '0');
  for (char& c : key) c = kDigits[random() % 16];
  return key;
}

// The prefix must match exactly: "bearer x" gives an empty string, as an absent header does. On a
// control socket the rest is the relay ticket, on a stream socket its key.
std::string bearer(const http::request<http::string_body>& request) {
  const auto value = request[http::field::authorization];
  constexpr std::string_view prefix = "Bearer ";
  if (!value.starts_with(prefix)) return "";
  return std::string(value.substr(prefix.size()));
}

}  // namespace

// Shared by the test's RelayStream handles, the gateway's stream map and the reader coroutine.
// `io` and `socket` are set before the state is shared and stay as they are; the mutex guards the
// fields below it.
struct RelayStream::State {
  asio::io_context* io = nullptr;
  std::shared_ptr<Socket> socket;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<GatewayMessage> received;
  bool ended = false;
  bool close_frame = false;
  // Set once a device is joined to the stream (on the I/O thread): the agent's messages go to
  // it, and the stream's end ends the device's websocket.
  std::function<void(GatewayMessage)> forward;
  std::function<void()> on_end;
};

void RelayStream::send_binary(std::string bytes) {
  // The post moves the write to the I/O thread, where push() must run, and its copy of the state
  // keeps the stream alive until then.
  asio::post(*state_->io, [s = state_, bytes = std::move(bytes)]() mutable {
    s->socket->push({Outgoing::Kind::binary, std::move(bytes)}, s->socket);
  });
}

void RelayStream::send_text(std::string text) {
  asio::post(*state_->io, [s = state_, text = std::move(text)]() mutable {
    s->socket->push({Outgoing::Kind::text, std::move(text)}, s->socket);
  });
}

// Messages queued before the stream ended are still handed out. Nothing is returned when the queue
// is empty after the limit or after the end, and once a device is joined new messages go to it
// instead.
std::optional<GatewayMessage> RelayStream::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit,
                           [this] { return !state_->received.empty() || state_->ended; });
  if (state_->received.empty()) return std::nullopt;
  GatewayMessage message = std::move(state_->received.front());
  state_->received.pop_front();
  return message;
}

bool RelayStream::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->ended; });
}

// True after a websocket closing handshake; a connection that was cut or lost leaves it false, as
// does one still open.
bool RelayStream::closed_with_frame() const {
  std::lock_guard lock(state_->mutex);
  return state_->close_frame;
}

// The mutex guards the tables and counters shared with the test's thread, and `changed` is
// notified as they grow. It is never held together with a stream's own mutex, so the two need no
// locking order. `upstream` is set before the thread starts.
struct FakeRelayGateway::Impl {
  std::uint16_t upstream = 0;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> tickets;
  std::shared_ptr<Socket> control;  // the latest
  bool control_ended = false;
  // Keyed by the stream's bearer. Entries stay after a stream ends, and a second stream under the
  // same key replaces the first, while streams_opened counts both.
  std::map<std::string, std::shared_ptr<RelayStream::State>> streams;
  std::size_t streams_opened = 0;

  std::shared_ptr<ssl::context> device_tls;
  std::optional<tcp::acceptor> device_acceptor;
  std::map<std::string, std::string> admitted;  // ticket -> binding
  // Pairs stay here after a device leaves, so the size counts all joins so far.
  std::vector<std::pair<std::shared_ptr<Socket>, std::shared_ptr<RelayStream::State>>> joined;
  std::size_t refused = 0;

  asio::awaitable<void> accept_devices() {
    for (;;) {
      auto [ec, socket] = co_await device_acceptor->async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve_device(std::move(socket)), asio::detached);
    }
  }

  // Answers with an empty body. The callers on the device's side then return, which drops the
  // Socket and lets relay_out close the TLS connection.
  template <typename Stream>
  static asio::awaitable<void> answer(Stream& stream, http::status status) {
    http::response<http::string_body> response(status, 11);
    response.keep_alive(false);
    response.prepare_payload();
    (void)co_await http::async_write(stream, response, kTuple);
  }

  asio::awaitable<void> serve_device(tcp::socket raw) {
    // The device has 10 s for its TLS handshake, and 10 s more for its request.
    auto tls = std::make_shared<Tls>(std::move(raw), *device_tls);
    asio::steady_timer limit(io);
    limit.expires_after(std::chrono::seconds(10));
    // Cancelling the timer completes this wait with an error, so a handshake that finished in time
    // is left alone. On expiry the cut makes the pending handshake fail.
    limit.async_wait([tls](beast::error_code ec) {
      if (!ec) cut_tls(*tls);
    });
    auto [handshake_error] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
    limit.cancel();
    if (handshake_error) co_return;
    tcp::socket near(io);
    auto far = std::make_shared<tcp::socket>(io);
    if (!connect_pair(io, near, *far)) {
      cut_tls(*tls);
      co_return;
    }
    // The websocket sits on the near end and sees decrypted bytes; the two relays carry them
    // between the far end and the TLS stream.
    auto device = std::make_shared<Socket>(std::move(near));
    asio::co_spawn(io, relay_in(tls, far), asio::detached);
    asio::co_spawn(io, relay_out(tls, far, device), asio::detached);
    auto& transport = beast::get_lowest_layer(device->ws);
    transport.expires_after(std::chrono::seconds(10));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] =
        co_await http::async_read(device->ws.next_layer(), buffer, request, kTuple);
    (void)n;
    if (read_error) co_return;
    if (!websocket::is_upgrade(request) || request.target() != "/relay/api/v1/connect") {
      co_await answer(device->ws.next_layer(), http::status::not_found);
      co_return;
    }
    const std::string ticket(request["x-orbivel-relay-ticket"]);
    std::optional<std::string> binding;
    {
      // Lookup and removal share one lock, so a ticket admits one device and a second use gets
      // 403. `refused` counts unknown or used tickets, not wrong paths or an agent that fails to
      // open its stream.
      std::lock_guard lock(mutex);
      if (auto found = admitted.find(ticket); found != admitted.end()) {
        binding = std::move(found->second);
        admitted.erase(found);
      } else {
        ++refused;
        changed.notify_all();
      }
    }
    if (!binding) {
      co_await answer(device->ws.next_layer(), http::status::forbidden);
      co_return;
    }

    // Announced to the agent, which opens the stream under the key within the limit.
    const std::string key = new_stream_key();
    // The key is put in quotes but the binding is not, so the binding must already be JSON text,
    // such as {"a":1}. Without a control socket the message is dropped, and the device gets 503
    // after the wait below.
    to_control({Outgoing::Kind::text,
                R"({"kind":"session","stream_key":")" + key + R"(","binding":)" + *binding + "}"});
    std::shared_ptr<RelayStream::State> stream;
    asio::steady_timer pause(io);
    // Up to 1000 pauses of 5 ms, so about 5 s. Waiting on the condition variable instead would
    // block the I/O thread, which has to accept the very stream awaited here.
    for (int i = 0; i < 1000 && !stream; ++i) {
      {
        std::lock_guard lock(mutex);
        if (auto found = streams.find(key); found != streams.end()) stream = found->second;
      }
      if (stream) break;
      pause.expires_after(std::chrono::milliseconds(5));
      (void)co_await pause.async_wait(kTuple);
    }
    if (!stream) {
      co_await answer(device->ws.next_layer(), http::status::service_unavailable);
      co_return;
    }
    // Lifts the 10 s limit set for the request, which would otherwise fail the joined websocket's
    // reads and writes.
    transport.expires_never();
    // The upgrade is answered after the agent's stream is there, so a device that gets its
    // websocket has a peer.
    auto [accept_error] = co_await device->ws.async_accept(request, kTuple);
    if (accept_error) {
      stream->socket->cut();
      co_return;
    }
    device->accepted = true;

    // Joined: what the agent sent before now goes first, then everything as it comes.
    bool agent_ended = false;
    {
      // Emptying the queue and setting `forward` happen under one lock. read_stream therefore
      // either queued a message before this point or forwards it after, and none is lost or
      // overtakes an older one.
      std::lock_guard lock(stream->mutex);
      for (auto& message : stream->received) {
        device->push({message.binary ? Outgoing::Kind::binary : Outgoing::Kind::text,
                      std::move(message.data)},
                     device);
      }
      stream->received.clear();
      stream->forward = [device](GatewayMessage message) {
        device->push({message.binary ? Outgoing::Kind::binary : Outgoing::Kind::text,
                      std::move(message.data)},
                     device);
      };
      stream->on_end = [device] { device->cut(); };
      agent_ended = stream->ended;
    }
    {
      std::lock_guard lock(mutex);
      joined.emplace_back(device, stream);
      changed.notify_all();
    }
    // If the stream had ended before on_end was set, its reader will not call it, so the device is
    // cut here.
    if (agent_ended) device->cut();
    for (;;) {
      beast::flat_buffer message;
      auto [ec, size] = co_await device->ws.async_read(message, kTuple);
      (void)size;
      if (ec) break;
      // Passes the device's message to the agent with its text or binary kind kept.
      stream->socket->push({device->ws.got_binary() ? Outgoing::Kind::binary : Outgoing::Kind::text,
                            beast::buffers_to_string(message.data())},
                           stream->socket);
    }
    device->ended = true;
    // Cutting the agent's socket makes read_stream fail, and it then calls on_end, which closes
    // the device's websocket as well.
    stream->socket->cut();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Reads the first request as plain HTTP, then picks by its target: forward it upstream, refuse
  // it with 404, or upgrade it to a control or stream websocket.
  asio::awaitable<void> serve(tcp::socket raw) {
    auto socket = std::make_shared<Socket>(std::move(raw));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] =
        co_await http::async_read(socket->ws.next_layer(), buffer, request, kTuple);
    (void)n;
    if (read_error) co_return;
    const std::string target(request.target());
    const std::string token = bearer(request);
    // With an upstream port of 0 nothing is forwarded and such paths get the 404 below.
    if (!target.starts_with("/relay/") && upstream != 0) {
      co_await forward(socket->ws.next_layer(), std::move(request));
      co_return;
    }
    if (!websocket::is_upgrade(request) ||
        (target != "/relay/api/v1/agent" && target != "/relay/api/v1/streams")) {
      http::response<http::string_body> missing(http::status::not_found, 11);
      missing.prepare_payload();
      (void)co_await http::async_write(socket->ws.next_layer(), missing, kTuple);
      co_return;
    }
    // The request has already been read from the socket, so it is handed over; accepting without
    // it would wait for another one.
    auto [accept_error] = co_await socket->ws.async_accept(request, kTuple);
    if (accept_error) co_return;
    if (target == "/relay/api/v1/agent") {
      {
        std::lock_guard lock(mutex);
        // One entry is added per control connection, even for a repeated ticket, so the length
        // counts connections. An earlier control socket stays open but gets no further messages.
        tickets.push_back(token);
        control = socket;
        control_ended = false;
        changed.notify_all();
      }
      co_await read_control(socket);
      co_return;
    }
    auto state = std::make_shared<RelayStream::State>();
    state->io = &io;
    state->socket = socket;
    {
      std::lock_guard lock(mutex);
      // Stored after the upgrade, so a stream found in the map has an open websocket to write to,
      // unless it has ended since.
      streams[token] = state;
      ++streams_opened;
      changed.notify_all();
    }
    co_await read_stream(state);
  }

  // One plain HTTP exchange passed on to the control plane.
  asio::awaitable<void> forward(beast::tcp_stream& client,
                                http::request<http::string_body> request) {
    // Each exchange gets its own upstream connection, closed after one answer. If any step
    // upstream fails, the client's connection ends without a response.
    beast::tcp_stream server(io);
    auto [connect_error] = co_await server.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream), kTuple);
    if (connect_error) co_return;
    request.keep_alive(false);
    auto [write_error, written] = co_await http::async_write(server, request, kTuple);
    (void)written;
    if (write_error) co_return;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [read_error, read] = co_await http::async_read(server, buffer, response, kTuple);
    (void)read;
    if (read_error) co_return;
    (void)co_await http::async_write(client, response, kTuple);
    beast::error_code ignored;
    client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The agent writes only pongs on its control socket; reading answers the gateway's pings.
  asio::awaitable<void> read_control(std::shared_ptr<Socket> socket) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await socket->ws.async_read(buffer, kTuple);
      (void)n;
      if (ec) break;
    }
    socket->ended = true;
    std::lock_guard lock(mutex);
    // The end of a control socket that a newer one has replaced does not count as the control
    // ending.
    if (control == socket) {
      control_ended = true;
      changed.notify_all();
    }
  }

  asio::awaitable<void> read_stream(std::shared_ptr<RelayStream::State> state) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await state->socket->ws.async_read(buffer, kTuple);
      (void)n;
      GatewayMessage message{state->socket->ws.got_binary(),
                             beast::buffers_to_string(buffer.data())};
      std::function<void(GatewayMessage)> forward;
      std::function<void()> on_end;
      {
        // The callbacks are copied under the lock and called once it is released, so neither runs
        // with the stream's mutex held.
        std::lock_guard lock(state->mutex);
        forward = state->forward;
        on_end = state->on_end;
        if (ec) {
          state->ended = true;
          // `closed` is the error Beast reports after a closing handshake; other errors mean the
          // connection broke off.
          state->close_frame = ec == websocket::error::closed;
        } else if (!forward) {
          state->received.push_back(std::move(message));
        }
        state->changed.notify_all();
      }
      if (ec) {
        if (on_end) on_end();
        break;
      }
      if (forward) forward(std::move(message));
    }
    // Later sends from the test or a device are now dropped by push().
    state->socket->ended = true;
  }

  void to_control(Outgoing out) {
    // The control socket is looked up when the posted work runs, not when the caller asks, so a
    // message goes to the newest one by then. With none connected yet it is dropped.
    asio::post(io, [this, out = std::move(out)]() mutable {
      std::shared_ptr<Socket> current;
      {
        std::lock_guard lock(mutex);
        current = control;
      }
      if (current) current->push(std::move(out), current);
    });
  }
};

FakeRelayGateway::FakeRelayGateway(std::uint16_t upstream_port) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream_port;
  // Spawned before the thread starts, so that run() has work to do.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeRelayGateway::~FakeRelayGateway() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    std::lock_guard lock(impl_->mutex);
    if (impl_->control) impl_->control->cut();
    for (auto& [key, stream] : impl_->streams) stream->socket->cut();
    if (impl_->device_acceptor) impl_->device_acceptor->close(ignored);
    for (auto& [device, stream] : impl_->joined) device->cut();
  });
  // Ends run() without waiting for open connections. The thread must be joined before impl_ is
  // destroyed, because the coroutines use its members.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeRelayGateway::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeRelayGateway::base_url() const {
  // Uses the same base path as the fake control plane, so an agent given this URL reaches that one
  // through forward(). The relay's own paths stand beside it under "/relay/".
  return "http://127.0.0.1:" + std::to_string(port()) + "/control-plane";
}

bool FakeRelayGateway::wait_for_controls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Counts control connections since the start, including those that have ended.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->tickets.size() >= count; });
}

std::vector<std::string> FakeRelayGateway::tickets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tickets;
}

bool FakeRelayGateway::wait_control_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Speaks of the latest control socket: a new connection resets the flag, and it is false before
  // the first.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->control_ended; });
}

void FakeRelayGateway::send_text(std::string text) {
  impl_->to_control({Outgoing::Kind::text, std::move(text)});
}

void FakeRelayGateway::send_binary(std::string bytes) {
  impl_->to_control({Outgoing::Kind::binary, std::move(bytes)});
}

void FakeRelayGateway::ping() {
  impl_->to_control({Outgoing::Kind::ping, {}});
}

// Returns before the cut has happened. The agent sees a lost connection without a close frame, and
// wait_control_ended() can be used to wait for it.
void FakeRelayGateway::drop_control() {
  asio::post(impl_->io, [this] {
    std::lock_guard lock(impl_->mutex);
    if (impl_->control) impl_->control->cut();
  });
}

// Gives null when no stream with this key came in time. Further calls for the key return new
// handles on the same state, so they take messages from one shared queue.
std::shared_ptr<RelayStream> FakeRelayGateway::wait_for_stream(const std::string& key,
                                                               std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->streams.contains(key); })) {
    return nullptr;
  }
  return std::make_shared<RelayStream>(impl_->streams.at(key));
}

std::size_t FakeRelayGateway::streams_opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams_opened;
}

}  // namespace orbivel_fakes

namespace orbivel_fakes {

void FakeRelayGateway::serve_devices(const std::string& certificate_chain_pem,
                                     const std::string& key_pem, std::uint16_t port) {
  // The certificate and key calls throw on unusable PEM, before any member has changed. The TLS
  // configuration is stored before accept_devices is spawned, since every device connection reads
  // it. Port 0 lets the system choose one, which device_port() then tells.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(certificate_chain_pem));
  context->use_private_key(asio::buffer(key_pem), ssl::context::pem);
  std::lock_guard lock(impl_->mutex);
  impl_->device_tls = std::move(context);
  impl_->device_acceptor.emplace(impl_->io,
                                 tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(impl_->io, impl_->accept_devices(), asio::detached);
}

std::uint16_t FakeRelayGateway::device_port() const {
  std::lock_guard lock(impl_->mutex);
  // 0 means that serve_devices() has not been called yet.
  return impl_->device_acceptor ? impl_->device_acceptor->local_endpoint().port() : 0;
}

void FakeRelayGateway::admit(std::string ticket, std::string binding) {
  std::lock_guard lock(impl_->mutex);
  // Admitting a ticket again replaces its binding, and after a use makes it good once more. The
  // binding goes into the agent's announcement unquoted, so it has to be JSON text.
  impl_->admitted[std::move(ticket)] = std::move(binding);
}

std::size_t FakeRelayGateway::devices_joined() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->joined.size();
}

std::size_t FakeRelayGateway::devices_refused() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}

void FakeRelayGateway::drop_devices() {
  asio::post(impl_->io, [this] {
    std::lock_guard lock(impl_->mutex);
    // Cuts both sides of each pair, so agent and device each see a lost connection. Pairs that
    // ended earlier are still listed, and cutting them again changes nothing.
    for (auto& [device, stream] : impl_->joined) {
      device->cut();
      stream->socket->cut();
    }
  });
}

}  // namespace orbivel_fakes
