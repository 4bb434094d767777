// Envelopes echoed over one TLS websocket on 127.0.0.1: a device sends a Ping and waits for its
// Pong, one at a time, through the agent's connection loop (route lock, hub, one flushed message
// per reply). The baseline is a bare Beast TLS websocket server in the same process that echoes
// each binary message back, driven by the same client with the same frame. Reported: round trips
// per second (items_per_second) and the 99th percentile round trip in microseconds (p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "identity/certificate.hpp"
#include "lan/hub_waker.hpp"
#include "lan/testing/fake_coordinator.hpp"
#include "lan/testing/websocket_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace hub = agent_protocol_core::multi::hub;
namespace lan = orbivel_agent::lan;
using tcp = asio::ip::tcp;

// The bare echo server: TLS, websocket handshake, then every message back as it came.
class BareEchoServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor. accept()
  // is spawned before the thread starts: with nothing queued, run() would return at once and the
  // thread would end without serving.
  BareEchoServer()
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto pair = orbivel_agent::identity::generate_self_signed({"localhost", "127.0.0.1"});
    if (!pair) throw std::runtime_error("no certificate");
    tls_.use_certificate_chain(asio::buffer(pair->cert_pem));
    tls_.use_private_key(asio::buffer(pair->key_pem), asio::ssl::context::pem);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareEchoServer() {
    // stop() makes run() return although an accept is still pending; without it the join would
    // wait on the accept loop for ever.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      // as_tuple hands the error back as a value, so a failed accept ends the loop without
      // throwing. Each socket gets its own coroutine, and the loop goes straight back to
      // accepting.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> echo(tcp::socket socket) {
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
    // The two handshakes throw on failure, unlike the reads and writes below. The coroutine is
    // detached, so the exception ends this connection alone and is dropped.
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Beast sends text unless told otherwise, so the reply takes the type of the message just
      // read and a binary envelope goes back as binary.
      ws.binary(ws.got_binary());
      auto [wec, written] =
          co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      // Only after the write, which still reads from the buffer. Without this the next read would
      // append to the old bytes, and the second echo would carry both messages.
      buffer.consume(size);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

device_kit::DeviceSocket connect(std::uint16_t port, std::string fingerprint) {
  auto socket = device_kit::DeviceSocket::connect({.port = port, .fingerprint = fingerprint});
  if (auto* error = std::get_if<std::string>(&socket)) throw std::runtime_error(*error);
  return std::move(std::get<device_kit::DeviceSocket>(socket));
}

// Sorts the caller's samples in place and takes the one at index size * 99 / 100: with 1,000
// samples that is index 990, the 991st smallest, and with a single sample index 0. Without samples
// no percentile is set.
void report(benchmark::State& state, std::vector<double>& micros) {
  state.SetItemsProcessed(state.iterations());
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename RoundTrip>
void measure(benchmark::State& state, RoundTrip round_trip) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip()) {
      // SkipWithError only marks the run as failed, so the break is needed to leave the loop. The
      // failed trip adds no sample.
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report(state, micros);
}

void BM_AgentConnectionPingPong(benchmark::State& state) {
  auto authorizer = std::make_shared<hub::testing::FakeAuthorizer>();
  authorizer->grant("token", "credential", "device");
  auto session_hub = std::make_shared<hub::SessionHub>(
      std::make_shared<hub::testing::MemoryEventStore>(),
      agent_protocol_core::protocol::capabilities::default_agent(), authorizer);
  auto coordinator = std::make_shared<lan::testing::FakeCoordinator>();
  lan::ConnectionShared shared{session_hub,
                               coordinator->router(session_hub),
                               coordinator->ended(),
                               std::make_shared<lan::MultiConnectionRoutes>(),
                               std::make_shared<support::Mutex>(),
                               {},
                               {}};
  // The waker and the server's connections share one routes object. This has to come before
  // `shared` is moved into the server, which would leave shared.routes null.
  session_hub->set_waker(std::make_shared<lan::HubWaker>(shared.routes, session_hub));
  support::async::WatchSender<std::uint64_t> revision(0);
  lan::testing::WebsocketServer server(
      std::move(shared), [](std::uint64_t, std::string_view, std::string_view) { return true; },
      revision.subscribe());
  auto socket = connect(server.port(), server.fingerprint());
  socket.send(device_kit::hello("device", "token"));
  // Takes the answer to the hello off the socket first; left there, it would be counted as the
  // first Pong.
  if (!socket.receive_envelope()) {
    state.SkipWithError("no welcome");
    return;
  }
  std::uint64_t nonce = 0;
  measure(state, [&] {
    return socket.send(device_kit::ping(++nonce)) && socket.receive_envelope().has_value();
  });
}
// Wall time, because this thread spends the trip waiting on a socket, and its CPU time would leave
// out that wait and the server's work.
BENCHMARK(BM_AgentConnectionPingPong)->UseRealTime()->MinTime(1.0);

void BM_BareBeastEcho(benchmark::State& state) {
  BareEchoServer server;
  auto socket = connect(server.port(), "");
  // Encoded once, outside the loop, and sent unchanged every time. This server wants no hello, so
  // the first envelope received is already an echo.
  auto frame = agent_protocol_core::framing::encode(device_kit::ping(1));
  std::string bytes(frame->begin(), frame->end());
  measure(state,
          [&] { return socket.send_binary(bytes) && socket.receive_envelope().has_value(); });
}
BENCHMARK(BM_BareBeastEcho)->UseRealTime()->MinTime(1.0);

}  // namespace
