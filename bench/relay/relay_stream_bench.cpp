// Throughput of one relayed attachment stream on 127.0.0.1, in both directions, over ws and wss.
//
// The agent side is the relay's own: a stream websocket opened by `relay::dial` and the bridge
// between it and an in-memory pipe of 64 KiB buffers, whose other end a writer (a download: the
// attachment routes answering) or a reader (an upload: the routes reading the request) plays.
// The baseline copies the same bytes over the same kind of websocket, opened the same way, with
// no pipe and no bridge: the agent writes 32 KiB messages itself or reads them itself. A stand-in
// gateway in the same process sends or counts the bytes. Each iteration is one stream of 16 MiB,
// from dialling to the close handshake. Reported: bytes_per_second.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "identity/certificate.hpp"
#include "net/tls.hpp"
#include "relay/connector.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = orbivel_agent::net;
namespace lan = orbivel_agent::lan;
namespace relay = orbivel_agent::relay;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Pipe = asio::local::stream_protocol::socket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kStreamBytes = 16 * 1024 * 1024;
constexpr std::size_t kMessage = 32 * 1024;  // what the relay's bridge sends at most
constexpr std::size_t kPipeBuffer = 64 * 1024;
constexpr auto kIterationLimit = std::chrono::seconds(60);
const std::string kStreamKey(64, 'a');

// What the gateway does with the next stream: send `bytes` to the agent, or count what the agent
// sends until its close frame. `done` receives the bytes sent or counted.
struct Job {
  bool send = false;
  std::size_t bytes = 0;
  std::promise<std::size_t> done;
};

// The stand-in gateway: every websocket on its port is one stream, served as the current job says.
class Gateway {
 public:
  explicit Gateway(bool secure)
      : secure_(secure),
        tls_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto pair = orbivel_agent::identity::generate_self_signed({"localhost", "127.0.0.1"});
    if (!pair) throw std::runtime_error("no certificate");
    cert_pem_ = pair->cert_pem;
    tls_.use_certificate_chain(asio::buffer(pair->cert_pem));
    tls_.use_private_key(asio::buffer(pair->key_pem), asio::ssl::context::pem);
    payload_.fill('x');
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Gateway() {
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return std::string(secure_ ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/relay/api/v1/";
  }
  const std::string& cert_pem() const { return cert_pem_; }

  std::future<std::size_t> expect(bool send, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    job_ = std::make_shared<Job>();
    job_->send = send;
    job_->bytes = bytes;
    return job_->done.get_future();
  }

 private:
  std::shared_ptr<Job> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(job_, nullptr);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      if (secure_) {
        asio::co_spawn(io_, secure_stream(std::move(socket), take()), asio::detached);
      } else {
        asio::co_spawn(io_, stream(websocket::stream<beast::tcp_stream>(std::move(socket)), take()),
                       asio::detached);
      }
    }
  }

  asio::awaitable<void> secure_stream(tcp::socket socket, std::shared_ptr<Job> job) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await stream(std::move(ws), std::move(job));
  }

  template <typename Ws>
  asio::awaitable<void> stream(Ws ws, std::shared_ptr<Job> job) {
    if (!job) co_return;
    ws.read_message_max(kStreamBytes);
    ws.binary(true);
    ws.auto_fragment(false);  // one frame per message, as the relay's own socket sends them
    auto [accept_error] = co_await ws.async_accept(kTuple);
    if (accept_error) co_return;
    std::size_t moved = 0;
    if (job->send) {
      while (moved < job->bytes) {
        const std::size_t n = std::min(kMessage, job->bytes - moved);
        auto [ec, written] = co_await ws.async_write(asio::buffer(payload_.data(), n), kTuple);
        if (ec) break;
        moved += written;
      }
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
      (void)ec;
    } else {
      beast::flat_buffer buffer;
      for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, kTuple);
        if (ec) break;  // the agent's close frame, answered by the websocket itself
        moved += size;
        buffer.consume(size);
      }
    }
    job->done.set_value(moved);
  }

  bool secure_;
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string cert_pem_;
  std::array<char, kMessage> payload_;
  std::mutex mutex_;
  std::shared_ptr<Job> job_;
};

// The agent's io thread.
class AgentSide {
 public:
  AgentSide() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~AgentSide() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename Task>
  std::future<std::size_t> spawn(Task task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Setup {
  std::string url;
  relay::Settings settings;
};

asio::awaitable<std::shared_ptr<relay::RelaySocket>> open_stream(const Setup& setup) {
  auto socket = co_await relay::dial(setup.url, "streams", kStreamKey, 64 * 1024, setup.settings);
  if (!socket) throw std::runtime_error(socket.error().message);
  co_return std::move(*socket);
}

// The relay's pipe: two connected ends with the connector's buffer sizes.
void connect_pipe(Pipe& a, Pipe& b) {
  asio::local::connect_pair(a, b);
  for (Pipe* end : {&a, &b}) {
    end->set_option(asio::socket_base::send_buffer_size(static_cast<int>(kPipeBuffer)));
    end->set_option(asio::socket_base::receive_buffer_size(static_cast<int>(kPipeBuffer)));
  }
}

// Writes `bytes` into the pipe in 64 KiB writes, then ends its side.
asio::awaitable<std::size_t> write_all(Pipe& end, std::size_t bytes) {
  static const std::string chunk(kPipeBuffer, 'y');
  std::size_t written = 0;
  while (written < bytes) {
    const std::size_t n = std::min(chunk.size(), bytes - written);
    auto [ec, sent] = co_await asio::async_write(end, asio::buffer(chunk.data(), n), kTuple);
    if (ec) throw std::runtime_error(ec.message());
    written += sent;
  }
  end.shutdown(Pipe::shutdown_send);
  co_return written;
}

// Reads the pipe until `bytes` have come or it ends.
asio::awaitable<std::size_t> read_all(Pipe& end, std::size_t bytes) {
  std::array<char, kPipeBuffer> buffer;
  std::size_t read = 0;
  while (read < bytes) {
    auto [ec, n] = co_await end.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    read += n;
  }
  co_return read;
}

asio::awaitable<std::size_t> bridge_through(Setup setup, bool to_gateway, std::size_t bytes) {
  auto socket = co_await open_stream(setup);
  auto executor = co_await asio::this_coro::executor;
  Pipe handler_end(executor), bridge_end(executor);
  connect_pipe(handler_end, bridge_end);
  net::AsioByteStream<Pipe> stream(bridge_end);
  auto end_input = [&bridge_end] {
    boost::system::error_code ignored;
    bridge_end.shutdown(Pipe::shutdown_both, ignored);
  };
  // The bridge's own result is not looked at, as the connector's stream task does not: a
  // download that ended well still reports the read its close frame cancelled. What counts is
  // that every byte arrived, which the gateway and the reader check.
  auto bridged = [](relay::RelaySocket& s, net::ByteStream& pipe,
                    std::function<void()> end) -> asio::awaitable<std::size_t> {
    (void)co_await relay::bridge(s, pipe, std::move(end), 64 * 1024);
    co_return 0;
  };
  // Named first: g++ 12 destroys a conditional's awaitable twice inside the co_await.
  asio::awaitable<std::size_t> routes =
      to_gateway ? write_all(handler_end, bytes) : read_all(handler_end, bytes);
  auto moved = co_await (std::move(routes) && bridged(*socket, stream, end_input));
  co_return std::get<0>(moved);
}

asio::awaitable<std::size_t> bare(Setup setup, bool to_gateway, std::size_t bytes) {
  auto socket = co_await open_stream(setup);
  std::size_t moved = 0;
  if (to_gateway) {
    static const std::string chunk(kMessage, 'y');
    while (moved < bytes) {
      const std::size_t n = std::min(chunk.size(), bytes - moved);
      auto sent =
          co_await socket->write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), n));
      if (!sent) throw std::runtime_error(sent.error().message);
      moved += n;
    }
    co_await socket->close(1000, "");
  } else {
    for (;;) {
      auto message = co_await socket->read();
      if (!message) throw std::runtime_error(message.error().message);
      if (!*message) break;
      moved += (*message)->data.size();
    }
  }
  co_return moved;
}

enum class Path { bare, bridge };

// state.range(0): 1 for wss; state.range(1): 1 for the agent sending (a download).
void run(benchmark::State& state, Path path) {
  const bool secure = state.range(0) != 0;
  const bool to_gateway = state.range(1) != 0;
  Gateway gateway(secure);
  Setup setup{gateway.url(), {}};
  if (secure) {
    auto tls = net::tls::client_tls_config(gateway.cert_pem());
    if (!tls) {
      state.SkipWithError("no client configuration");
      return;
    }
    setup.settings.tls = *tls;
  }
  AgentSide agent;
  for (auto _ : state) {
    auto at_gateway = gateway.expect(!to_gateway, kStreamBytes);
    auto at_agent = path == Path::bridge
                        ? agent.spawn(bridge_through(setup, to_gateway, kStreamBytes))
                        : agent.spawn(bare(setup, to_gateway, kStreamBytes));
    if (at_agent.wait_for(kIterationLimit) != std::future_status::ready ||
        at_gateway.wait_for(kIterationLimit) != std::future_status::ready) {
      state.SkipWithError("stream did not finish");
      break;
    }
    std::size_t agent_bytes = 0;
    try {
      agent_bytes = at_agent.get();
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      break;
    }
    if (agent_bytes != kStreamBytes || at_gateway.get() != kStreamBytes) {
      state.SkipWithError("bytes lost");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  state.SetLabel(std::string(secure ? "wss " : "ws ") + (to_gateway ? "download" : "upload"));
}

void BM_BareWebsocketStream(benchmark::State& state) {
  run(state, Path::bare);
}
void BM_RelayBridgeStream(benchmark::State& state) {
  run(state, Path::bridge);
}

}  // namespace

BENCHMARK(BM_BareWebsocketStream)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayBridgeStream)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
