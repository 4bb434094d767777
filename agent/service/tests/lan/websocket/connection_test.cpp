// The agent-protocol websocket over real TLS on 127.0.0.1, driven by the device kit.
#include "lan/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "lan/hub_waker.hpp"
#include "lan/testing/fake_coordinator.hpp"
#include "lan/testing/https_client.hpp"
#include "lan/testing/websocket_server.hpp"

namespace orbivel_agent::lan {
namespace {

namespace rpc = agent_protocol_contracts::rpc;
namespace hub = agent_protocol_core::multi::hub;
using device_kit::DeviceSocket;
using device_kit::Ended;

constexpr std::string_view kToken = "token-a";
constexpr std::string_view kDevice = "device-a";

constexpr std::size_t kFrameLimit = 16 * 1024 * 1024;

// The head of a client's binary frame of `length` bytes, masked with the key 0 so that the
// payload goes out as it is.
std::string frame_head(std::uint64_t length) {
  std::string head = "\x82";
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    head += '\xFE';
    for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift);
  } else {
    head += '\xFF';
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift);
  }
  return head + std::string(4, '\0');
}

template <typename Body>
const Body* body(const std::optional<rpc::Envelope>& envelope) {
  return envelope && envelope->body ? std::get_if<Body>(&*envelope->body) : nullptr;
}

// A store whose commits of session commands wait, once held, until the test lets them go: the
// stand-in for a slow disk under one device's command.
class HeldCommitStore : public hub::testing::MemoryEventStore {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Blocks until a commit waits on the hold.
  void wait_for_waiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }
  // Lets the held commits go when a test ends early, so that the server can stop.
  auto released_at_exit() {
    auto release = [this](HeldCommitStore*) { this->release(); };
    return std::unique_ptr<HeldCommitStore, decltype(release)>(this, release);
  }

  hub::StoreResult<hub::AppliedCommand> apply_event_command(std::string_view session_id,
                                                            std::string_view device_id,
                                                            std::string_view command_id,
                                                            std::string_view event_kind,
                                                            std::string payload) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      --waiting_;
    }
    return MemoryEventStore::apply_event_command(session_id, device_id, command_id, event_kind,
                                                 std::move(payload));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

rpc::Envelope session_command(std::string session_id, std::string command_id, std::string method,
                              std::string payload = "{}") {
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor,
                       rpc::Command{std::move(command_id), std::move(method), std::move(payload),
                                    std::move(session_id)}};
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(hub::HubSettings hub_settings, ConnectionSettings settings = quick_settings()) {
    server_.reset();
    authorizer_ = std::make_shared<hub::testing::FakeAuthorizer>();
    authorizer_->grant(std::string(kToken), "credential-a", std::string(kDevice));
    authorizer_->grant("token-b", "credential-b");
    store_ = std::make_shared<HeldCommitStore>();
    hub_ = std::make_shared<hub::SessionHub>(store_, capabilities(), authorizer_, hub_settings);
    coordinator_ = std::make_shared<testing::FakeCoordinator>();
    ConnectionShared shared{hub_,
                            coordinator_->router(hub_),
                            coordinator_->ended(),
                            std::make_shared<MultiConnectionRoutes>(),
                            std::make_shared<support::Mutex>(),
                            {},
                            settings};
    hub_->set_waker(std::make_shared<HubWaker>(shared.routes, hub_));
    server_ = std::make_unique<testing::WebsocketServer>(
        std::move(shared),
        [this](std::uint64_t, std::string_view, std::string_view token) {
          std::lock_guard lock(mutex_);
          return !refused_.contains(std::string(token));
        },
        revision_.subscribe());
  }

  static ConnectionSettings quick_settings() {
    ConnectionSettings settings;
    settings.admission_deadline = std::chrono::seconds(5);
    settings.close_grace = std::chrono::milliseconds(200);
    return settings;
  }

  static std::vector<rpc::Capability> capabilities() {
    auto list = agent_protocol_core::protocol::capabilities::default_agent();
    list.push_back(agent_protocol_core::protocol::capabilities::capability("attachments.v1", 1));
    return list;
  }

  DeviceSocket connect() {
    auto socket =
        DeviceSocket::connect({.port = server_->port(), .fingerprint = server_->fingerprint()});
    if (auto* error = std::get_if<std::string>(&socket)) {
      ADD_FAILURE() << *error;
      std::abort();
    }
    return std::move(std::get<DeviceSocket>(socket));
  }

  // A socket whose Hello was welcomed.
  DeviceSocket welcomed(std::string_view device = kDevice, std::string_view token = kToken) {
    DeviceSocket socket = connect();
    EXPECT_TRUE(socket.send(device_kit::hello(std::string(device), std::string(token))));
    auto welcome = socket.receive_envelope();
    EXPECT_NE(body<rpc::Welcome>(welcome), nullptr);
    return socket;
  }

  static void expect_pong(DeviceSocket& socket, std::uint64_t nonce) {
    ASSERT_TRUE(socket.send(device_kit::ping(nonce)));
    auto answer = socket.receive_envelope();
    ASSERT_NE(body<rpc::Pong>(answer), nullptr);
    EXPECT_EQ(body<rpc::Pong>(answer)->nonce, nonce);
  }

  static void expect_silent_end(DeviceSocket& socket) {
    Ended end = socket.receive_end();
    EXPECT_FALSE(end.timed_out) << end.error;
    EXPECT_FALSE(end.close_code.has_value()) << *end.close_code << " " << end.reason;
  }

  static void expect_close(DeviceSocket& socket, std::uint16_t code, std::string_view reason) {
    Ended end = socket.receive_end();
    ASSERT_TRUE(end.close_code.has_value()) << end.error;
    EXPECT_EQ(*end.close_code, code);
    EXPECT_EQ(end.reason, reason);
  }

  void revoke(std::string_view credential) {
    authorizer_->revoke(credential);
    revision_.send(++revision_number_);
  }

  std::mutex mutex_;
  std::set<std::string> refused_;
  support::async::WatchSender<std::uint64_t> revision_{0};
  std::uint64_t revision_number_ = 0;
  std::shared_ptr<hub::testing::FakeAuthorizer> authorizer_;
  std::shared_ptr<HeldCommitStore> store_;
  std::shared_ptr<hub::SessionHub> hub_;
  std::shared_ptr<testing::FakeCoordinator> coordinator_;
  std::unique_ptr<testing::WebsocketServer> server_;
};

TEST_F(ConnectionTest, HelloIsWelcomedWithTheCapabilitiesAndPingsAreAnswered) {
  DeviceSocket socket = connect();
  ASSERT_TRUE(socket.send(device_kit::hello(std::string(kDevice), std::string(kToken))));
  auto welcome = socket.receive_envelope();
  ASSERT_NE(body<rpc::Welcome>(welcome), nullptr);
  EXPECT_EQ(body<rpc::Welcome>(welcome)->capabilities, capabilities());
  expect_pong(socket, 7);
  // A Pong is the one envelope that may go unanswered; the socket stays.
  ASSERT_TRUE(socket.send(device_kit::pong(1)));
  expect_pong(socket, 8);
}

TEST_F(ConnectionTest, MessagesThatAreNotFramesAreIgnored) {
  DeviceSocket socket = connect();
  ASSERT_TRUE(socket.send_text("hello"));
  ASSERT_TRUE(socket.send_binary(std::string("\x02garbage", 8)));
  ASSERT_TRUE(socket.send_binary(std::string("\x01\xff\xff", 3)));
  ASSERT_TRUE(socket.send(device_kit::hello(std::string(kDevice), std::string(kToken))));
  EXPECT_NE(body<rpc::Welcome>(socket.receive_envelope()), nullptr);
}

// Each of these ends the socket without a reply and without a close frame.
TEST_F(ConnectionTest, UnacceptableFirstEnvelopesEndTheSocketSilently) {
  {
    std::lock_guard lock(mutex_);
    refused_.insert("refused-by-access");
  }
  struct Case {
    std::string name;
    rpc::Envelope envelope;
  };
  const std::vector<Case> cases = {
      {"refused by the access table", device_kit::hello("device-x", "refused-by-access")},
      {"refused by the hub", device_kit::hello("device-x", "unknown-token")},
      {"another major version", device_kit::hello(std::string(kDevice), std::string(kToken), 2)},
      {"ping before hello", device_kit::ping(1)},
      {"session command before hello", session_command("s1", "c1", "event.append")},
      {"subscription before hello",
       rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor,
                     rpc::Subscribe{"sub-1", rpc::SessionSubscription{"s1", std::nullopt}}}},
      {"directory listing before hello", device_kit::query("q1", "filesystem.list_directory")},
      {"envelope without a body",
       [] {
         rpc::Envelope e = device_kit::ping(1);
         e.body.reset();
         return e;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSocket socket = connect();
    ASSERT_TRUE(socket.send(c.envelope));
    expect_silent_end(socket);
  }
}

TEST_F(ConnectionTest, RequestsBeforeHelloAreClosedAsSuperseded) {
  for (const auto& envelope : {device_kit::query("q1", "harness.info"),
                               device_kit::agent_command("c1", "agent.restart")}) {
    DeviceSocket socket = connect();
    ASSERT_TRUE(socket.send(envelope));
    expect_close(socket, kCloseSuperseded, kSupersededReason);
  }
}

TEST_F(ConnectionTest, ASecondHelloEndsTheSocketEvenWithAValidToken) {
  DeviceSocket socket = welcomed();
  ASSERT_TRUE(socket.send(device_kit::hello(std::string(kDevice), std::string(kToken))));
  expect_silent_end(socket);
}

TEST_F(ConnectionTest, TheNewerSocketOfADeviceReplacesTheOlder) {
  DeviceSocket older = welcomed();
  DeviceSocket newer = welcomed();
  expect_close(older, kCloseSuperseded, kSupersededReason);
  // The older socket's release left the hub entry to the newer one.
  expect_pong(newer, 1);
  hub_->publish_agent_notification("test.kind", "payload");
  EXPECT_NE(body<rpc::AgentNotification>(newer.receive_envelope()), nullptr);
}

TEST_F(ConnectionTest, AnOlderSocketHelloAfterTheNewerIsStaleAndNeverWelcomed) {
  DeviceSocket older = connect();  // takes the smaller connection number
  DeviceSocket newer = welcomed();
  ASSERT_TRUE(older.send(device_kit::hello(std::string(kDevice), std::string(kToken))));
  expect_close(older, kCloseSuperseded, kSupersededReason);
  expect_pong(newer, 2);
  hub_->publish_agent_notification("test.kind", "payload");
  EXPECT_NE(body<rpc::AgentNotification>(newer.receive_envelope()), nullptr);
}

TEST_F(ConnectionTest, RevocationClosesTheDeviceSocketsAndLeavesOthers) {
  DeviceSocket revoked = welcomed();
  DeviceSocket other = welcomed("device-b", "token-b");
  revoke("credential-a");
  expect_close(revoked, kCloseRevoked, kRevokedReason);
  expect_pong(other, 3);
  // An access change that leaves a device admitted changes nothing.
  revision_.send(++revision_number_);
  expect_pong(other, 4);
}

TEST_F(ConnectionTest, FifthProviderReadIsBusyAndTheFourAnswersFollow) {
  DeviceSocket socket = welcomed();
  coordinator_->hold("harness.models");
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(socket.send(device_kit::query("r" + std::to_string(i), "harness.models")));
  }
  auto busy = socket.receive_envelope();
  ASSERT_NE(body<rpc::QueryReply>(busy), nullptr);
  EXPECT_EQ(body<rpc::QueryReply>(busy)->request_id, "r5");
  EXPECT_EQ(body<rpc::QueryReply>(busy)->status, rpc::ReplyStatus::Rejected);
  ASSERT_TRUE(body<rpc::QueryReply>(busy)->error.has_value());
  EXPECT_EQ(body<rpc::QueryReply>(busy)->error->code, "provider.query_busy");
  EXPECT_EQ(body<rpc::QueryReply>(busy)->error->message, "Too many provider reads are pending.");
  EXPECT_EQ(busy->protocol_minor, rpc::kProtocolMinor);
  // The loop keeps serving while the reads run.
  expect_pong(socket, 9);
  coordinator_->wait_for_held(4);
  coordinator_->release();
  std::set<std::string> answered;
  for (int i = 0; i < 4; ++i) {
    auto reply = socket.receive_envelope();
    ASSERT_NE(body<rpc::QueryReply>(reply), nullptr);
    answered.insert(body<rpc::QueryReply>(reply)->request_id);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"r1", "r2", "r3", "r4"}));
}

TEST_F(ConnectionTest, ASocketSupersededMidListingGetsNoReply) {
  DeviceSocket older = welcomed();
  coordinator_->hold("filesystem.list_directory");
  ASSERT_TRUE(older.send(device_kit::query("l1", "filesystem.list_directory")));
  coordinator_->wait_for_held(1);
  DeviceSocket newer = welcomed();
  coordinator_->release();
  expect_close(older, kCloseSuperseded, kSupersededReason);
  expect_pong(newer, 5);
}

TEST_F(ConnectionTest, AgentCommandsAreAnsweredByTheCoordinatorAndHubQueriesDrainAfter) {
  DeviceSocket socket = welcomed();
  ASSERT_TRUE(socket.send(device_kit::agent_command("c1", "agent.restart")));
  auto ack = socket.receive_envelope();
  ASSERT_NE(body<rpc::AgentCommandAck>(ack), nullptr);
  EXPECT_EQ(body<rpc::AgentCommandAck>(ack)->request_id, "c1");
  ASSERT_TRUE(socket.send(device_kit::query("q2", "filesystem.list_directory")));
  auto listing = socket.receive_envelope();
  ASSERT_NE(body<rpc::QueryReply>(listing), nullptr);
  EXPECT_EQ(body<rpc::QueryReply>(listing)->payload, "[]");
}

TEST_F(ConnectionTest, ASilentSocketIsDroppedAtTheAdmissionDeadline) {
  ConnectionSettings settings = quick_settings();
  settings.admission_deadline = std::chrono::milliseconds(100);
  start({}, settings);
  DeviceSocket silent = connect();
  expect_silent_end(silent);
  // A welcomed socket outlives the deadline.
  DeviceSocket socket = welcomed();
  ASSERT_TRUE(socket.send(device_kit::pong(0)));
  expect_pong(socket, 6);
}

TEST_F(ConnectionTest, ALargeMessageBeforeAdmissionEndsTheSocket) {
  DeviceSocket socket = connect();
  ASSERT_TRUE(socket.send_binary(std::string(65 * 1024, 'x')));
  Ended end = socket.receive_end();
  EXPECT_FALSE(end.timed_out);
  // After admission the full limit holds.
  DeviceSocket admitted = welcomed();
  ASSERT_TRUE(admitted.send_binary(std::string(1024 * 1024, 'x')));
  expect_pong(admitted, 7);
}

// Messages may reach 64 MiB, frames only 16 MiB: a longer frame is refused with the too-big
// close as soon as its head is in, without waiting for its payload.
TEST_F(ConnectionTest, AFrameOverTheFrameLimitIsRefusedAtItsHead) {
  DeviceSocket socket = welcomed();
  ASSERT_TRUE(socket.send_raw(frame_head(kFrameLimit) + std::string(kFrameLimit, 'x')));
  ASSERT_TRUE(socket.send_binary(std::string(kFrameLimit + 65536, 'x')));  // in small frames
  expect_pong(socket, 8);
  ASSERT_TRUE(socket.send_raw(frame_head(kFrameLimit + 1)));
  expect_close(socket, 1009, "");
}

// A client that writes all of the refused frame before it reads anything still finds the close:
// the socket drops the rest of the frame rather than resetting the connection under it.
TEST_F(ConnectionTest, ASenderThatWritesAWholeOversizedFrameBeforeReadingGetsTheTooBigClose) {
  DeviceSocket socket = welcomed();
  ASSERT_TRUE(socket.send_raw(frame_head(kFrameLimit + 1) + std::string(kFrameLimit + 1, 'x')));
  expect_close(socket, 1009, "");
}

// Frames a client sends right behind its upgrade request, before the answer, are read through
// the same limit: the Hello among them is welcomed, the long frame after it refused.
TEST_F(ConnectionTest, FramesSentWithTheUpgradeRequestAreLimitedToo) {
  auto [connection, error] = testing::HttpsConnection::connect(
      {.port = server_->port(), .fingerprint = server_->fingerprint()});
  ASSERT_TRUE(connection) << error;
  auto hello = agent_protocol_core::framing::encode(
      device_kit::hello(std::string(kDevice), std::string(kToken)));
  ASSERT_TRUE(hello);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string hello_frame =
      frame_head(hello->size()) + std::string(hello->begin(), hello->end());
  ASSERT_TRUE(connection->send(request + hello_frame + frame_head(kFrameLimit + 1)));
  testing::HttpAnswer answer = connection->receive();
  EXPECT_EQ(answer.status, 101);
  const std::size_t frames = answer.raw.find("\r\n\r\n");
  ASSERT_NE(frames, std::string::npos);
  EXPECT_EQ(answer.raw[frames + 4], '\x82') << "no welcome before the close";
  EXPECT_TRUE(answer.raw.ends_with(std::string_view("\x88\x02\x03\xF1", 4)));
}

TEST_F(ConnectionTest, AnOverflowedQueueClosesTheSocket) {
  hub::HubSettings settings;
  settings.max_queued_envelopes = 2;
  start(settings);
  DeviceSocket socket = welcomed();
  // While an agent command runs the socket takes no other event, so its queue fills.
  coordinator_->hold("agent.slow");
  ASSERT_TRUE(socket.send(device_kit::agent_command("c1", "agent.slow")));
  coordinator_->wait_for_held(1);
  for (int i = 0; i < 3; ++i) hub_->publish_agent_notification("test.kind", "payload");
  coordinator_->release();
  EXPECT_NE(body<rpc::AgentCommandAck>(socket.receive_envelope()), nullptr);
  expect_close(socket, kCloseOverflowed, kOverflowedReason);
}

// A drain of many envelopes sends the first on its own and the rest together: all arrive, in
// order, and the socket writes on directly afterwards. Websocket pings sent meanwhile are
// answered by the agent's websocket from its read side, beside the drain's writes; they must not
// tear its frames.
TEST_F(ConnectionTest, AQueueDrainedInOneGoArrivesWholeAndInOrder) {
  DeviceSocket socket = welcomed();
  coordinator_->hold("agent.slow");
  ASSERT_TRUE(socket.send(device_kit::agent_command("c1", "agent.slow")));
  coordinator_->wait_for_held(1);
  constexpr int kQueued = 50;
  for (int i = 0; i < kQueued; ++i) {
    hub_->publish_agent_notification("test.kind", "payload-" + std::to_string(i));
  }
  coordinator_->release();
  // An empty ping frame, masked as a client's frames are (zero key).
  const std::string ping_frame("\x89\x80\x00\x00\x00\x00", 6);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(socket.send_raw(ping_frame));
  EXPECT_NE(body<rpc::AgentCommandAck>(socket.receive_envelope()), nullptr);
  for (int i = 0; i < kQueued; ++i) {
    auto envelope = socket.receive_envelope();
    const auto* notification = body<rpc::AgentNotification>(envelope);
    ASSERT_NE(notification, nullptr) << i;
    EXPECT_EQ(notification->payload, "payload-" + std::to_string(i));
  }
  expect_pong(socket, 9);
}

TEST_F(ConnectionTest, EndingASocketReleasesItsSignInFlows) {
  {
    DeviceSocket socket = welcomed();
    socket.close();
  }
  DeviceSocket never_admitted = connect();
  never_admitted.close();
  // The release happens as the server's connection task ends; wait for both to finish.
  server_->wait_finished(2);
  auto disconnected = coordinator_->disconnected();
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(disconnected[0].first, kDevice);
  EXPECT_FALSE(hub_->is_authenticated(kDevice));
}

// A session command that waits on the store holds back its own socket only: another device's
// Ping and its query about another session are answered while the commit is still held, and the
// waiting socket's next envelope is answered after its command's acknowledgement.
TEST_F(ConnectionTest, ACommandWaitingOnTheStoreHoldsNoOtherSocketBack) {
  hub_->register_session("s1", hub::SummaryMeta("w1", "fake", "One"));
  hub_->register_session("s2", hub::SummaryMeta("w1", "fake", "Two"));
  DeviceSocket slow = welcomed();
  DeviceSocket other = welcomed("device-b", "token-b");
  store_->hold();
  auto released = store_->released_at_exit();
  ASSERT_TRUE(slow.send(session_command("s1", "c1", "event.append")));
  ASSERT_TRUE(slow.send(device_kit::ping(2)));
  store_->wait_for_waiting();

  expect_pong(other, 1);
  ASSERT_TRUE(other.send(device_kit::query("q1", "session.info", "s2")));
  auto info = other.receive_envelope();
  ASSERT_NE(body<rpc::QueryReply>(info), nullptr);
  EXPECT_EQ(body<rpc::QueryReply>(info)->payload, "s2");

  store_->release();
  auto ack = slow.receive_envelope();
  ASSERT_NE(body<rpc::CommandAck>(ack), nullptr);
  EXPECT_EQ(body<rpc::CommandAck>(ack)->command_id, "c1");
  EXPECT_EQ(body<rpc::CommandAck>(ack)->status, rpc::ReplyStatus::Accepted);
  auto pong = slow.receive_envelope();
  ASSERT_NE(body<rpc::Pong>(pong), nullptr);
  EXPECT_EQ(body<rpc::Pong>(pong)->nonce, 2u);
}

// The route is checked again once the command's work is done: a socket superseded meanwhile
// never sees the acknowledgement.
TEST_F(ConnectionTest, ASocketSupersededWhileItsCommandWaitsGetsNoAcknowledgement) {
  hub_->register_session("s1", hub::SummaryMeta("w1", "fake", "One"));
  DeviceSocket older = welcomed();
  store_->hold();
  auto released = store_->released_at_exit();
  ASSERT_TRUE(older.send(session_command("s1", "c1", "event.append")));
  store_->wait_for_waiting();
  DeviceSocket newer = welcomed();
  store_->release();
  expect_close(older, kCloseSuperseded, kSupersededReason);
  expect_pong(newer, 3);
}

}  // namespace
}  // namespace orbivel_agent::lan
