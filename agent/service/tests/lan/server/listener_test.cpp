// The agent's port and loopback listener over real TLS on 127.0.0.1: the connection limits, the
// opening deadline and the websocket surface with the real device access table.
#include "lan/listener.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "identity/certificate.hpp"
#include "lan/hub_waker.hpp"
#include "lan/pairing.hpp"
#include "lan/testing/fake_coordinator.hpp"
#include "lan/testing/https_client.hpp"
#include "store/schema.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::lan {
namespace {

namespace asio = boost::asio;
namespace hub = agent_protocol_core::multi::hub;
namespace rpc = agent_protocol_contracts::rpc;
using tcp = asio::ip::tcp;

class ListenerTest : public ::testing::Test {
 protected:
  // `customize` sets what a test needs beyond the websocket surface.
  void start(ListenerSettings settings,
             const std::function<void(ListenerShared&, ConnectionShared&)>& customize = {}) {
    auto opened = access::Access::open(dir_.path() / "agent.access.json");
    ASSERT_TRUE(opened) << opened.error().chain();
    access_ = *opened;
    auto pair = identity::generate_self_signed({"localhost", "127.0.0.1"});
    ASSERT_TRUE(pair);
    fingerprint_ = *net::tls::fingerprint(pair->cert_pem);
    auto tls = net::tls::server_tls_config(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(tls) << tls.error().chain();

    hub_ = std::make_shared<hub::SessionHub>(
        std::make_shared<hub::testing::MemoryEventStore>(),
        agent_protocol_core::protocol::capabilities::default_agent(), access_);
    ConnectionShared connection{hub_,
                                coordinator_->router(hub_, blocking_.get_executor()),
                                coordinator_->ended(),
                                std::make_shared<MultiConnectionRoutes>(),
                                std::make_shared<support::Mutex>(),
                                blocking_.get_executor(),
                                {}};
    hub_->set_waker(std::make_shared<HubWaker>(connection.routes, hub_));
    limit_ = std::make_shared<ConnectionLimit>(settings.max_connections);
    ListenerShared listener{
        nullptr, access_, *tls, limit_, std::make_shared<std::atomic<std::uint64_t>>(1), settings};
    if (customize) customize(listener, connection);
    listener.connection = std::make_shared<const ConnectionShared>(std::move(connection));
    auto shared = std::make_shared<ListenerShared>(std::move(listener));

    // The port listens on 127.0.0.1 too, so that peers from 127.0.0.2 and on reach it.
    tcp::acceptor port(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor loopback(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ports_ = {port.local_endpoint().port(), loopback.local_endpoint().port()};
    asio::co_spawn(io_,
                   accept_loop(std::move(port), std::move(loopback), shared, shutdown_.subscribe()),
                   [this](std::exception_ptr) { stopped_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (threads_.empty()) return;
    shutdown_.send(true);
    stopped_.get_future().wait();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  static constexpr int kPort = 0;
  static constexpr int kLoopback = 1;

  std::variant<device_kit::DeviceSocket, std::string> connect(int listener = kPort,
                                                              std::string source = {}) {
    return device_kit::DeviceSocket::connect(
        {.port = ports_[listener], .fingerprint = fingerprint_, .source = std::move(source)});
  }

  // A websocket through TLS and the handshake that has sent nothing yet.
  device_kit::DeviceSocket opened(int listener, std::string source = {}) {
    auto socket = connect(listener, std::move(source));
    if (auto* error = std::get_if<std::string>(&socket)) {
      ADD_FAILURE() << *error;
      std::abort();
    }
    return std::move(std::get<device_kit::DeviceSocket>(socket));
  }

  static bool refused(const std::variant<device_kit::DeviceSocket, std::string>& socket) {
    // Closed before TLS: the handshake is what fails.
    const auto* error = std::get_if<std::string>(&socket);
    return error && error->starts_with("tls: ");
  }

  bool welcomes(device_kit::DeviceSocket& socket, const std::string& device) {
    if (!socket.send(device_kit::hello(device, access_->local_token()))) return false;
    auto welcome = socket.receive_envelope();
    return welcome && welcome->body && std::holds_alternative<rpc::Welcome>(*welcome->body);
  }

  // A place given back is seen by the accept loop only once the server has noticed the close.
  bool admitted_soon(int listener, std::string source = {}) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (!refused(connect(listener, source))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  orbivel_agent::testing::TempDir dir_;
  asio::thread_pool blocking_{2};
  std::shared_ptr<testing::FakeCoordinator> coordinator_ =
      std::make_shared<testing::FakeCoordinator>();
  asio::io_context io_;
  std::shared_ptr<access::Access> access_;
  std::shared_ptr<hub::SessionHub> hub_;
  std::shared_ptr<ConnectionLimit> limit_;
  std::string fingerprint_;
  std::vector<std::uint16_t> ports_;
  support::async::WatchSender<bool> shutdown_{false};
  std::promise<void> stopped_;
  std::vector<std::thread> threads_;
};

TEST_F(ListenerTest, ALoopbackHelloWithTheLocalTokenIsWelcomedOnBothListeners) {
  start({});
  for (int listener = 0; listener < 2; ++listener) {
    auto socket = connect(listener);
    ASSERT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(socket))
        << std::get<std::string>(socket);
    auto& device = std::get<device_kit::DeviceSocket>(socket);
    ASSERT_TRUE(device.send(
        device_kit::hello("desktop-" + std::to_string(listener), access_->local_token())));
    auto welcome = device.receive_envelope();
    ASSERT_TRUE(welcome && welcome->body);
    ASSERT_TRUE(std::holds_alternative<rpc::Welcome>(*welcome->body));
    EXPECT_EQ(std::get<rpc::Welcome>(*welcome->body).capabilities,
              agent_protocol_core::protocol::capabilities::default_agent());
  }
}

// Idle connections on the port, from as many addresses as it takes to use up its permits, keep
// nothing of the computer's own programs out; the surplus of each listener is closed before TLS.
TEST_F(ListenerTest, EachListenerHasPermitsOfItsOwnAndTheSurplusIsClosedBeforeTls) {
  ListenerSettings settings;
  settings.max_connections = 4;
  settings.max_local_connections = 3;
  settings.max_opening_per_address = 2;
  start(settings);
  std::vector<device_kit::DeviceSocket> port;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
    port.push_back(opened(kPort, source));
  }
  EXPECT_TRUE(refused(connect(kPort, "127.0.0.3")));
  std::vector<device_kit::DeviceSocket> local;
  for (int i = 0; i < 3; ++i) local.push_back(opened(kLoopback));
  EXPECT_TRUE(refused(connect(kLoopback)));
  // The port's permits come back as its connections leave; the loopback listener's stay taken.
  port.front().close();
  port.erase(port.begin());
  EXPECT_TRUE(admitted_soon(kPort, "127.0.0.3"));
  EXPECT_TRUE(refused(connect(kLoopback)));
}

// A peer address holds at most its share of the port's opening connections; a welcomed socket
// gives its place back at once and keeps its permit.
TEST_F(ListenerTest, APeerAddressMayHoldOnlyAFewOpeningConnectionsOnThePort) {
  ListenerSettings settings;
  settings.max_opening_per_address = 2;
  start(settings);
  std::vector<device_kit::DeviceSocket> sockets;
  sockets.push_back(opened(kPort));
  sockets.push_back(opened(kPort));
  EXPECT_TRUE(refused(connect(kPort)));
  EXPECT_TRUE(refused(connect(kPort, "127.0.0.1")));
  // Another address, and the loopback listener, are not held back.
  auto other = connect(kPort, "127.0.0.2");
  EXPECT_FALSE(refused(other)) << std::get<std::string>(other);
  for (int i = 0; i < 3; ++i) sockets.push_back(opened(kLoopback));

  // Welcomed by the time the Welcome arrives: the address may open another at once.
  ASSERT_TRUE(welcomes(sockets[0], "desktop-welcomed"));
  auto next = connect(kPort);
  ASSERT_FALSE(refused(next)) << std::get<std::string>(next);
  EXPECT_TRUE(refused(connect(kPort)));
  // One that leaves unwelcomed gives its place back too.
  sockets[1].close();
  EXPECT_TRUE(admitted_soon(kPort));
  // The welcomed socket is still served.
  ASSERT_TRUE(sockets[0].send(device_kit::ping(7)));
  auto pong = sockets[0].receive_envelope();
  ASSERT_TRUE(pong && pong->body);
  EXPECT_TRUE(std::holds_alternative<rpc::Pong>(*pong->body));
}

// One deadline runs from the accept to the welcome, whatever stage the peer stalls in: each
// stage below taken well within it, the Hello still comes too late.
TEST_F(ListenerTest, OneDeadlineCoversTheWholeWayFromAcceptToHello) {
  ListenerSettings settings;
  settings.opening = std::chrono::milliseconds(400);
  start(settings);
  asio::io_context client;
  // Silent before TLS.
  {
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports_[kPort]));
    char byte;
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // Silent after TLS, and a first line over the limit.
  for (bool oversize : {false, true}) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> stream(client, tls);
    stream.lowest_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports_[kLoopback]));
    stream.handshake(asio::ssl::stream_base::client);
    if (oversize) asio::write(stream, asio::buffer(std::string(8193, 'a')));
    char byte;
    boost::system::error_code ec;
    asio::read(stream, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << oversize;
  }
  // TLS, a pause, the upgrade, a pause, the Hello: never welcomed.
  for (int listener : {kPort, kLoopback}) {
    auto [connection, error] =
        testing::HttpsConnection::connect({.port = ports_[listener], .fingerprint = fingerprint_});
    ASSERT_TRUE(connection) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(connection->send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto hello = agent_protocol_core::framing::encode(
        device_kit::hello("desktop-late", access_->local_token()));
    ASSERT_TRUE(hello);
    std::string frame = "\x82";
    frame += static_cast<char>(0x80 | hello->size());
    frame += std::string(4, '\0') + std::string(hello->begin(), hello->end());
    ASSERT_LT(hello->size(), 126u);
    (void)connection->send(frame);
    testing::HttpAnswer answer = connection->receive();
    EXPECT_EQ(answer.status, 101) << listener;
    const std::size_t head_end = answer.raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(answer.raw.size(), head_end + 4) << "no welcome, no close frame";
  }
  // A Hello within the deadline is welcomed, and the socket then outlives it.
  auto socket = opened(kPort);
  ASSERT_TRUE(welcomes(socket, "desktop-in-time"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(socket.send(device_kit::ping(3)));
  auto pong = socket.receive_envelope();
  ASSERT_TRUE(pong && pong->body);
  EXPECT_TRUE(std::holds_alternative<rpc::Pong>(*pong->body));
}

// Admitted devices' queries and session commands run on the blocking workers; before its
// welcome a socket's session command is refused without waiting for one.
TEST_F(ListenerTest, BeforeItsWelcomeASocketWaitsForNoBlockingWorker) {
  start({});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(blocking_, [released] { released.wait(); });
  auto socket = opened(kPort);
  ASSERT_TRUE(socket.send(rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor,
                                        rpc::Subscribe{"session-1", std::nullopt}}));
  const auto began = std::chrono::steady_clock::now();
  device_kit::Ended end = socket.receive_end();
  EXPECT_FALSE(end.timed_out);
  EXPECT_FALSE(end.close_code);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  release.set_value();
}

TEST_F(ListenerTest, EachSurfaceDeadlineEndsASilentPeer) {
  auto opened = store::schema::open_with_attachment_root(":memory:", dir_.path() / "attachments");
  ASSERT_TRUE(opened);
  ListenerSettings settings;
  settings.opening = std::chrono::milliseconds(300);
  start(settings, [&](ListenerShared& listener, ConnectionShared& connection) {
    listener.http.pairing_head_time = std::chrono::milliseconds(100);
    listener.pairing = pairing::Pairing::with_access(access_);
    attachment_http::AttachmentSettings attachments;
    attachments.head_time = std::chrono::milliseconds(100);
    listener.attachments = std::make_shared<const attachment_http::AttachmentService>(
        attachment_http::AttachmentService{*opened, access_, hub_, blocking_.get_executor(),
                                           attachments});
    connection.settings.handshake_timeout = std::chrono::milliseconds(100);
  });
  struct Case {
    std::string first_line;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"POST /v2/pairing/claim HTTP/1.1\r\n", 400},
      {"GET /v1/account HTTP/1.1\r\n", 400},
      {"GET /v1/sessions/s/attachments/a HTTP/1.1\r\n", 0},
      {"GET / HTTP/1.1\r\n", 0},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto answer =
        testing::https_exchange({.port = ports_[0], .fingerprint = fingerprint_}, c.first_line);
    EXPECT_EQ(answer.status, c.status) << c.first_line << answer.raw;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.first_line;
  }
}

}  // namespace
}  // namespace orbivel_agent::lan
