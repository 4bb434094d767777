// The agent's port over real TLS on 127.0.0.1: the connection limit, the opening deadlines and
// the websocket surface with the real device access table.
#include "lan/listener.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "identity/certificate.hpp"
#include "lan/hub_waker.hpp"
#include "lan/testing/fake_coordinator.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::lan {
namespace {

namespace asio = boost::asio;
namespace hub = agent_protocol_core::multi::hub;
namespace rpc = agent_protocol_contracts::rpc;
using tcp = asio::ip::tcp;

class ListenerTest : public ::testing::Test {
 protected:
  void start(ListenerSettings settings) {
    auto opened = access::Access::open(dir_.path() / "agent.access.json");
    ASSERT_TRUE(opened) << opened.error().chain();
    access_ = *opened;
    auto pair = identity::generate_self_signed({"localhost", "127.0.0.1"});
    ASSERT_TRUE(pair);
    fingerprint_ = *tls::fingerprint(pair->cert_pem);
    auto tls = tls::server_tls_config(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(tls) << tls.error().chain();

    hub_ = std::make_shared<hub::SessionHub>(
        std::make_shared<hub::testing::MemoryEventStore>(),
        agent_protocol_core::protocol::capabilities::default_agent(), access_);
    ConnectionShared connection{hub_,
                                std::make_shared<testing::FakeCoordinator>(),
                                std::make_shared<MultiConnectionRoutes>(),
                                std::make_shared<std::mutex>(),
                                blocking_.get_executor(),
                                {}};
    hub_->set_waker(std::make_shared<HubWaker>(connection.routes, hub_));
    limit_ = std::make_shared<ConnectionLimit>(settings.max_connections);
    auto shared = std::make_shared<ListenerShared>(
        ListenerShared{std::make_shared<const ConnectionShared>(std::move(connection)), access_,
                       *tls, limit_, std::make_shared<std::atomic<std::uint64_t>>(1), settings});

    std::vector<tcp::acceptor> listeners;
    for (int i = 0; i < 2; ++i) {
      listeners.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ports_.push_back(listeners.back().local_endpoint().port());
    }
    asio::co_spawn(io_, accept_loop(std::move(listeners), shared, shutdown_.subscribe()),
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

  std::variant<device_kit::DeviceSocket, std::string> connect(int listener = 0) {
    return device_kit::DeviceSocket::connect(
        {.port = ports_[listener], .fingerprint = fingerprint_});
  }

  orbivel_agent::testing::TempDir dir_;
  asio::thread_pool blocking_{2};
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

TEST_F(ListenerTest, TheConnectionOverTheLimitIsClosedBeforeTls) {
  start({});
  std::vector<device_kit::DeviceSocket> held;
  for (int i = 0; i < 64; ++i) {
    auto socket = connect(i % 2);
    ASSERT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(socket))
        << i << ": " << std::get<std::string>(socket);
    held.push_back(std::move(std::get<device_kit::DeviceSocket>(socket)));
  }
  auto refused = connect();
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with("tls: "))
      << std::get<std::string>(refused);
  // One that leaves makes room; its permit comes back once the server has seen it go.
  held.front().close();
  held.erase(held.begin());
  bool admitted = false;
  for (int attempt = 0; attempt < 1000 && !admitted; ++attempt) {
    admitted = std::holds_alternative<device_kit::DeviceSocket>(connect());
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ListenerTest, EachOpeningDeadlineClosesASilentPeer) {
  ListenerSettings settings;
  settings.tls_handshake = std::chrono::milliseconds(100);
  settings.first_line = std::chrono::milliseconds(100);
  start(settings);
  asio::io_context client;
  // Silent before TLS.
  {
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports_[0]));
    char byte;
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // Silent after TLS, and a first line over the limit.
  for (bool oversize : {false, true}) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> stream(client, tls);
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports_[1]));
    stream.handshake(asio::ssl::stream_base::client);
    if (oversize) asio::write(stream, asio::buffer(std::string(8193, 'a')));
    char byte;
    boost::system::error_code ec;
    asio::read(stream, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << oversize;
  }
}

}  // namespace
}  // namespace orbivel_agent::lan
