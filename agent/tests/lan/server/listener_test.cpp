// The agent's port over real TLS on 127.0.0.1: the connection limit, the opening deadlines and
// the websocket surface with the real device access table.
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

// Fixture that runs the accept loop on two background threads while the test body acts as the
// client on the main thread. A test calls start() before connect(), because start() fills ports_
// and fingerprint_, which connect() reads.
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
    fingerprint_ = *tls::fingerprint(pair->cert_pem);
    auto tls = tls::server_tls_config(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(tls) << tls.error().chain();

    hub_ = std::make_shared<hub::SessionHub>(
        std::make_shared<hub::testing::MemoryEventStore>(),
        agent_protocol_core::protocol::capabilities::default_agent(), access_);
    ConnectionShared connection{hub_,
                                std::make_shared<testing::FakeCoordinator>(),
                                std::make_shared<MultiConnectionRoutes>(),
                                std::make_shared<support::Mutex>(),
                                blocking_.get_executor(),
                                {}};
    hub_->set_waker(std::make_shared<HubWaker>(connection.routes, hub_));
    limit_ = std::make_shared<ConnectionLimit>(settings.max_connections);
    // The connection pointer stays null until customize has run: the hook may still change
    // ConnectionShared, which is then moved into a const object shared by the connections.
    ListenerShared listener{
        nullptr, access_, *tls, limit_, std::make_shared<std::atomic<std::uint64_t>>(1), settings};
    // By now access_, hub_ and blocking_ are set up, so a hook can hand them to the services it
    // adds.
    if (customize) customize(listener, connection);
    listener.connection = std::make_shared<const ConnectionShared>(std::move(connection));
    auto shared = std::make_shared<ListenerShared>(std::move(listener));

    std::vector<tcp::acceptor> listeners;
    for (int i = 0; i < 2; ++i) {
      // Port 0 lets the system pick a free port, read back on the next line, so ports_[i] belongs
      // to listener i. This constructor also binds and listens, so a client can connect even
      // before the accept loop first runs.
      listeners.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ports_.push_back(listeners.back().local_endpoint().port());
    }
    // The completion handler fulfils stopped_ whether the loop returned or threw, so TearDown's
    // wait ends either way. Spawning before the threads start gives run() work; without any it
    // would return at once.
    asio::co_spawn(io_, accept_loop(std::move(listeners), shared, shutdown_.subscribe()),
                   [this](std::exception_ptr) { stopped_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // No threads means start() was not called or stopped at a failed assertion. No loop would then
    // fulfil stopped_, and the wait below would block for ever.
    if (threads_.empty()) return;
    // The order matters: the loop needs running io_ threads to see the signal and finish, so
    // io_.stop() comes only after stopped_ is set. The joins come last, since destroying a
    // joinable std::thread terminates the process.
    shutdown_.send(true);
    stopped_.get_future().wait();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::variant<device_kit::DeviceSocket, std::string> connect(int listener = 0) {
    return device_kit::DeviceSocket::connect(
        {.port = ports_[listener], .fingerprint = fingerprint_});
  }

  // Declared first and so destroyed last: the directory outlives the access table opened in it and
  // any handler still queued in io_.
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
    // The streamed text is evaluated only when the assertion fails, so std::get<std::string> does
    // not throw on a successful connection.
    ASSERT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(socket))
        << std::get<std::string>(socket);
    auto& device = std::get<device_kit::DeviceSocket>(socket);
    ASSERT_TRUE(device.send(
        device_kit::hello("desktop-" + std::to_string(listener), access_->local_token())));
    auto welcome = device.receive_envelope();
    ASSERT_TRUE(welcome && welcome->body);
    ASSERT_TRUE(std::holds_alternative<rpc::Welcome>(*welcome->body));
    // The hub was built with this same capability set in start(), so the welcome must repeat it
    // unchanged.
    EXPECT_EQ(std::get<rpc::Welcome>(*welcome->body).capabilities,
              agent_protocol_core::protocol::capabilities::default_agent());
  }
}

// Relies on the default max_connections being 64: a lower value would fail inside the loop, a
// higher one would admit the 65th connection.
TEST_F(ListenerTest, TheConnectionOverTheLimitIsClosedBeforeTls) {
  start({});
  std::vector<device_kit::DeviceSocket> held;
  for (int i = 0; i < 64; ++i) {
    // Alternating puts 32 connections on each port. The 65th goes to listener 0, which holds only
    // 32 itself, so its refusal shows that both listeners draw on one shared limit.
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
  // The permit returns asynchronously, so early attempts may still be refused. The bound of 1000
  // makes a permit that never returns fail the test instead of looping for ever.
  for (int attempt = 0; attempt < 1000 && !admitted; ++attempt) {
    admitted = std::holds_alternative<device_kit::DeviceSocket>(connect());
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ListenerTest, EachOpeningDeadlineClosesASilentPeer) {
  ListenerSettings settings;
  // Shortened so that each silent peer is dropped after about 100 ms.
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
    // The client has sent nothing, so this read blocks until the server gives up on the handshake.
    // Plain eof means an orderly close without a single byte sent.
    asio::read(socket, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // Silent after TLS, and a first line over the limit.
  for (bool oversize : {false, true}) {
    // No verify mode is set, and the default does not check the peer, so the self-signed
    // certificate is accepted.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> stream(client, tls);
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports_[1]));
    stream.handshake(asio::ssl::stream_base::client);
    // 8193 bytes, one more than 8192, with no line ending, so the first line is never completed.
    if (oversize) asio::write(stream, asio::buffer(std::string(8193, 'a')));
    char byte;
    boost::system::error_code ec;
    asio::read(stream, asio::buffer(&byte, 1), ec);
    // Any error will do here: the close may show as eof, as a truncated TLS stream, or as a reset
    // when the server leaves received bytes unread.
    EXPECT_TRUE(ec) << oversize;
  }
}

TEST_F(ListenerTest, EachSurfaceDeadlineEndsASilentPeer) {
  auto opened = store::schema::open_with_attachment_root(":memory:", dir_.path() / "attachments");
  ASSERT_TRUE(opened);
  // Capturing locals by reference works because start() calls the hook before it returns.
  start({}, [&](ListenerShared& listener, ConnectionShared& connection) {
    listener.http.pairing_head_time = std::chrono::milliseconds(100);
    listener.pairing = pairing::Pairing::with_access(access_);
    attachment_http::AttachmentSettings attachments;
    attachments.head_time = std::chrono::milliseconds(100);
    listener.attachments = std::make_shared<const attachment_http::AttachmentService>(
        attachment_http::AttachmentService{*opened, access_, hub_, blocking_.get_executor(),
                                           attachments});
    // The websocket handshake has its own deadline, apart from those of pairing and attachments
    // above.
    connection.settings.handshake_timeout = std::chrono::milliseconds(100);
  });
  struct Case {
    std::string first_line;
    int status;  // 0: closed without an answer
  };
  // Each request stops after its request line. The blank line that ends an HTTP head never comes,
  // so the server is left waiting until a deadline ends the exchange, with a 400 or with a bare
  // close, depending on the path.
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
    // Fifty times the 100 ms deadlines, which leaves a slow machine room for connecting and the
    // TLS handshake.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.first_line;
  }
}

}  // namespace
}  // namespace orbivel_agent::lan
