// The relay connector against the fake relay gateway (in front of the fake control plane): the
// control websocket, announced streams served as agent-protocol connections and attachment
// exchanges, and the reconnections.
#include "relay/connector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "account/account_fixture.hpp"
#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "device_kit/envelopes.hpp"
#include "fake_relay_gateway/gateway.hpp"
#include "lan/hub_waker.hpp"
#include "lan/link_tasks.hpp"
#include "lan/testing/fake_coordinator.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::relay {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
namespace hub = agent_protocol_core::multi::hub;
namespace rpc = agent_protocol_contracts::rpc;
using account::testing::DeviceKit;
using account::testing::random_hex;
using account::testing::random_id;
using namespace std::chrono_literals;

// Milliseconds since the Unix epoch, the unit of expires_at in a binding. It has to be the system
// clock, since a steady clock has no fixed relation to calendar time.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a Connector on its own threads against a fake gateway placed in front of the inherited fake
// control plane. A test adjusts relay_settings, opens an account, calls start() and then plays the
// gateway's part from the test thread: it announces streams, talks on them or cuts the control
// connection. Settings have to be changed before start(), which hands them to the connector.
class RelayTest : public account::testing::AccountTest {
 protected:
  // The base class is constructed first, so the control plane already has its port when the
  // gateway is pointed at it.
  RelayTest() : gateway(control_plane.port()) {
    // The hub gets the same access table that the account is opened with, so a grant synced by the
    // account counts for relayed sessions too.
    hub_ = std::make_shared<hub::SessionHub>(
        std::make_shared<hub::testing::MemoryEventStore>(),
        agent_protocol_core::protocol::capabilities::default_agent(), access);
    lan::ConnectionShared connection{hub_,
                                     coordinator_->router(hub_),
                                     coordinator_->ended(),
                                     std::make_shared<lan::MultiConnectionRoutes>(),
                                     std::make_shared<support::Mutex>(),
                                     blocking_.get_executor(),
                                     {}};
    // The waker shares the routes and must be made before the move below, which empties the local
    // connection.
    hub_->set_waker(std::make_shared<lan::HubWaker>(connection.routes, hub_));
    connection_ = std::make_shared<const lan::ConnectionShared>(std::move(connection));
    // Short waits keep the reconnection tests quick; a test that needs a visible gap raises them.
    relay_settings.first_backoff = 20ms;
    relay_settings.longest_backoff = 100ms;
    relay_settings.unavailable = 100ms;
  }

  // Has to run before the members go: destroying a std::thread that is still joinable terminates
  // the process.
  ~RelayTest() override { stop(); }

  // A linked account whose control plane is reached through the gateway, with the device's
  // hosted grant synced into the access table.
  std::shared_ptr<account::Account> linked_through_gateway() {
    auto opened = account::Account::open(path(), computer_id(), fingerprint,
                                         *data_directory::parse_socket_address("127.0.0.1:43100"),
                                         gateway.base_url(), access, settings);
    EXPECT_TRUE(opened);
    auto account = *opened;
    // The account's saved state is copied, given a worker and written back, which is what makes
    // the account linked.
    account::Saved saved = account->saved();
    saved.worker = new_worker();
    saved.worker->account_id = random_id();
    saved.worker->registration_epoch = random_id();
    // Kept for binding(): an Open whose epoch differs from the registration's is ignored.
    epoch = *saved.worker->registration_epoch;
    // The control plane receives only the hash of the credential, and must know the worker and its
    // grants before tick() below syncs them.
    control_plane.register_worker(computer_id(), *saved.worker->account_id, epoch,
                                  account::hash(saved.worker->credential), fingerprint);
    EXPECT_TRUE(run(account->save(saved)));
    control_plane.set_grants(
        1, {{phone.grant_id, phone.installation_id, "Phone", phone.v2_hash(), false, 1}});
    EXPECT_TRUE(run(account->tick()));
    return account;
  }

  // Call it once per test, after relay_settings is final. The permit limit is kept in a member so
  // that a test can use it up.
  void start(std::shared_ptr<account::Account> account, AttachmentHandler attachments = {}) {
    limit = std::make_shared<lan::ConnectionLimit>(64);
    Connector connector{account,
                        connection_,
                        access,
                        limit,
                        std::make_shared<std::atomic<std::uint64_t>>(1),
                        std::move(attachments),
                        relay_settings};
    // The task is created before the threads because run() returns at once on an io_context that
    // has no work.
    task_ = std::make_unique<lan::AccountTask>(relay_io_.get_executor(),
                                               Connector::run(std::move(connector)));
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        relay_io_.run();
        // Counted once run() has returned, which lets stop() wait with a time limit; join() alone
        // has none.
        ++returned_;
      });
    }
  }

  // The aborted connector and its streams end at their next wait, and the threads return once
  // nothing is left to run. One that has not ended after the bound is stopped where it waits,
  // and the leak check reports what it held.
  void stop() {
    // Covers a test that never called start().
    if (threads_.empty()) return;
    // Posted so that the abort happens on a thread of relay_io_, where the connector runs, and not
    // on the test's thread.
    asio::post(relay_io_, [this] { task_.reset(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (returned_ < threads_.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    relay_io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // The defaults describe the linked account, so a test can spoil one member and know what caused
  // the refusal. Without a grant the member is absent, not null.
  json::Value binding(std::string route_id, std::int64_t expires_at,
                      std::optional<std::string> grant) const {
    json::Object b{{"route_id", route_id},
                   {"computer_id", computer_id()},
                   {"registration_epoch", epoch},
                   {"fingerprint", fingerprint},
                   {"expires_at", expires_at}};
    if (grant) b["grant_id"] = *grant;
    return b;
  }

  // Announces a stream on the control websocket: its key.
  std::string announce(std::string kind, json::Value stream_binding,
                       std::string key = random_hex()) {
    // Returning says nothing about whether the connector took the Open; the caller learns that
    // from wait_for_stream() with the key.
    gateway.send_text(json::to_text(
        json::Object{{"kind", kind}, {"stream_key", key}, {"binding", std::move(stream_binding)}}));
    return key;
  }

  // One websocket message carries one frame. No message, a text message and an undecodable frame
  // all give nullopt, so callers assert on the result before using it.
  std::optional<rpc::Envelope> next_envelope(orbivel_fakes::RelayStream& stream) {
    auto message = stream.receive();
    if (!message || !message->binary) return std::nullopt;
    auto decoded = agent_protocol_core::framing::decode(message->data);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  std::string encode(const rpc::Envelope& envelope) {
    auto frame = agent_protocol_core::framing::encode(envelope).value();
    return std::string(frame.begin(), frame.end());
  }

  orbivel_fakes::FakeRelayGateway gateway;
  DeviceKit phone;
  // Empty until linked_through_gateway() fills it in.
  std::string epoch;
  Settings relay_settings;
  // Null until start() creates it.
  std::shared_ptr<lan::ConnectionLimit> limit;
  std::shared_ptr<hub::SessionHub> hub_;

 private:
  asio::thread_pool blocking_{2};
  std::shared_ptr<lan::testing::FakeCoordinator> coordinator_ =
      std::make_shared<lan::testing::FakeCoordinator>();
  std::shared_ptr<const lan::ConnectionShared> connection_;
  asio::io_context relay_io_;
  // Declared after relay_io_ and so destroyed before it, in case the reset posted by stop() never
  // ran.
  std::unique_ptr<lan::AccountTask> task_;
  std::vector<std::thread> threads_;
  // Atomic because the relay threads increment it while stop() polls it.
  std::atomic<std::size_t> returned_{0};
};

TEST(RelayOpen, ReadsTheGatewaysControlMessages) {
  const std::string binding =
      R"({"route_id":"6f1f2a9e-2f59-4c43-9a8e-9d1f3f6c2a10","computer_id":"0c9f7d4e-5b0a-4a55-8a2f-3d0e6b8f1c21","registration_epoch":"5a7e0c1d-8b2f-4e3a-9c6d-1f0a2b3c4d5e","fingerprint":"f","expires_at":1})";
  // The members come in another order than in the refused texts, along with an unknown one, which
  // is skipped.
  auto open =
      read_open(R"({"extra":1,"binding":)" + binding + R"(,"stream_key":"k","kind":"attachment"})");
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->kind, Kind::attachment);
  EXPECT_EQ(open->stream_key, "k");
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {R"({"kind":"session","stream_key":"k"})", "missing field `binding`"},
      {R"({"kind":"Session","stream_key":"k","binding":)" + binding + "}",
       "unknown variant `Session`, expected `session` or `attachment`"},
  };
  for (const auto& c : refused) {
    auto read = read_open(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
  // The binding and the stream key are missing as well, yet the repeated member is what gets
  // reported: it is noticed while reading, before missing members are looked for.
  auto twice = read_open(R"({"kind":"session","kind":"session"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `kind`"), std::string::npos);

  // A time already past gives zero, not a negative wait.
  EXPECT_EQ(remaining(wall_ms() - 1000), std::chrono::nanoseconds::zero());
  const auto left = remaining(wall_ms() + 960'000);
  // Some time passes between the two clock readings, so the result may fall a little short of 960
  // s; the check allows one second.
  EXPECT_GT(left, 959s);
  EXPECT_LE(left, 960s);
  // The largest count of milliseconds does not fit into 64-bit nanoseconds once multiplied by a
  // million; the result must stay large and not wrap around.
  EXPECT_GT(remaining(std::numeric_limits<std::int64_t>::max()), 960s);
}

TEST_F(RelayTest, ARelayedSessionIsWelcomedAndReceivesEvents) {
  auto account = linked_through_gateway();
  start(account);
  ASSERT_TRUE(gateway.wait_for_controls(1));
  // The ticket shown to the gateway is the very one the control plane issued.
  EXPECT_EQ(gateway.tickets().at(0), control_plane.relay_tickets().at(0));

  const std::string route = random_id();
  const std::int64_t expires = wall_ms() + 600'000;
  const std::string key = announce("session", binding(route, expires, phone.grant_id));
  auto stream = gateway.wait_for_stream(key);
  ASSERT_TRUE(stream);
  // The proof is made over the computer, epoch, route and expiry, so these must equal the values
  // in the announced binding.
  const std::string proof = phone.relay_proof(computer_id(), epoch, route, expires);
  stream->send_binary(encode(device_kit::hello(phone.device_id(), proof)));
  auto welcome = next_envelope(*stream);
  ASSERT_TRUE(welcome && welcome->body);
  EXPECT_TRUE(std::holds_alternative<rpc::Welcome>(*welcome->body));

  // Published only after the welcome has arrived, when the session is known to be set up and can
  // receive it.
  hub_->publish_agent_notification("test.kind", "payload");
  auto event = next_envelope(*stream);
  ASSERT_TRUE(event && event->body);
  EXPECT_TRUE(std::holds_alternative<rpc::AgentNotification>(*event->body));

  // A proof made for another route is refused on its stream: the socket ends silently.
  const std::string other = announce("session", binding(random_id(), expires, phone.grant_id));
  // The stream itself still opens, because the binding is good; the proof is only seen with the
  // hello.
  auto refused = gateway.wait_for_stream(other);
  ASSERT_TRUE(refused);
  refused->send_binary(encode(device_kit::hello(phone.device_id(), proof)));
  EXPECT_TRUE(refused->wait_ended());
  EXPECT_FALSE(refused->receive(100ms));
}

TEST_F(RelayTest, OpensThatFailACheckAreIgnoredAndTheControlGoesOn) {
  auto account = linked_through_gateway();
  start(account);
  ASSERT_TRUE(gateway.wait_for_controls(1));
  const std::int64_t soon = wall_ms() + 600'000;
  json::Value other_epoch = binding(random_id(), soon, phone.grant_id);
  other_epoch["registration_epoch"] = random_id();
  std::string upper = random_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each Open has one fault: a foreign epoch, no grant, an expiry 961 s away (600 s is accepted),
  // an expiry already past, and a stream key in upper case.
  const std::string ignored[] = {
      announce("session", std::move(other_epoch)),
      announce("session", binding(random_id(), soon, std::nullopt)),
      announce("session", binding(random_id(), wall_ms() + 961'000, phone.grant_id)),
      announce("session", binding(random_id(), wall_ms() - 1, phone.grant_id)),
      announce("session", binding(random_id(), soon, phone.grant_id), upper),
  };
  // The control connection is still the first one, and it serves the next good Open.
  const std::string good = announce("session", binding(random_id(), soon, phone.grant_id));
  // The control websocket keeps its messages in order, so once this stream is open the five before
  // it have been read, and the count of one shows that none led to a stream.
  ASSERT_TRUE(gateway.wait_for_stream(good));
  EXPECT_EQ(gateway.streams_opened(), 1u);
  EXPECT_EQ(gateway.tickets().size(), 1u);
  for (const std::string& key : ignored) EXPECT_FALSE(gateway.wait_for_stream(key, 10ms));

  // With every permit taken an Open is ignored too.
  std::vector<lan::ConnectionLimit::Permit> taken;
  // Takes whatever is left, as the good stream may still hold a permit. The vector keeps them all
  // until the test ends, so none is free when the next Open arrives.
  while (auto permit = lan::ConnectionLimit::try_acquire(limit))
    taken.push_back(std::move(*permit));
  const std::string full = announce("session", binding(random_id(), soon, phone.grant_id));
  EXPECT_FALSE(gateway.wait_for_stream(full, 300ms));
}

TEST_F(RelayTest, UnreadableControlMessagesSilenceAndDropsReconnectWithANewTicket) {
  // Well above the 150 ms between the pings below and short enough to wait out.
  relay_settings.silence = 400ms;
  auto account = linked_through_gateway();
  start(account);
  ASSERT_TRUE(gateway.wait_for_controls(1));
  const std::int64_t soon = wall_ms() + 600'000;
  const std::string key = announce("session", binding(random_id(), soon, phone.grant_id));
  auto stream = gateway.wait_for_stream(key);
  ASSERT_TRUE(stream);

  // "{}" is not an Open: the control connection ends and its streams are aborted first.
  gateway.send_text("{}");
  EXPECT_TRUE(stream->wait_ended());
  ASSERT_TRUE(gateway.wait_for_controls(2));
  // Binary data on the control websocket is as unreadable as a wrong object and also costs the
  // connection. The awaited numbers count connections since the start, so each step expects one
  // more.
  gateway.send_binary("x");
  ASSERT_TRUE(gateway.wait_for_controls(3));
  gateway.drop_control();
  ASSERT_TRUE(gateway.wait_for_controls(4));
  // Pings keep a quiet control connection; silence past the limit ends it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(150ms);
    gateway.ping();
  }
  // The four rounds last 600 ms, longer than the 400 ms of allowed silence, so a count still at
  // four means that the pings restarted the timer.
  EXPECT_EQ(gateway.tickets().size(), 4u);
  ASSERT_TRUE(gateway.wait_control_ended(2s));
  ASSERT_TRUE(gateway.wait_for_controls(5));
  const auto tickets = gateway.tickets();
  // A set drops repeats, so equal sizes mean that each connection used a ticket of its own.
  EXPECT_EQ(std::set<std::string>(tickets.begin(), tickets.end()).size(), tickets.size());
}

TEST_F(RelayTest, AnExpiredRegistrationIsRenewedAndTheStatusTellsTheTruth) {
  control_plane.set_relay_lifetime(700ms);
  // Widens the gap before the reconnection, so that the "disconnected" state can be seen below;
  // with the fixture's 20 ms it could be over before the check.
  relay_settings.first_backoff = 300ms;
  auto account = linked_through_gateway();
  const auto relay_state = [&] { return *account->status().find("relay")->if_string(); };
  // Polls up to 200 times at 10 ms, about two seconds, because the status is updated on the
  // connector's threads.
  const auto becomes = [&](const std::string& state) {
    for (int i = 0; i < 200 && relay_state() != state; ++i) std::this_thread::sleep_for(10ms);
    return relay_state() == state;
  };
  EXPECT_EQ(relay_state(), "disconnected");
  start(account);
  ASSERT_TRUE(gateway.wait_for_controls(1));
  EXPECT_TRUE(becomes("connected"));
  // The ticket's end closes the control connection, quiet or not; until a new ticket's
  // connection is open the status says so.
  ASSERT_TRUE(gateway.wait_control_ended(3s));
  EXPECT_EQ(relay_state(), "disconnected");
  // Still one ticket: the closed connection is reported before a new one is tried.
  EXPECT_EQ(gateway.tickets().size(), 1u);
  ASSERT_TRUE(gateway.wait_for_controls(2));
  EXPECT_TRUE(becomes("connected"));
  EXPECT_EQ(control_plane.relay_tickets().size(), 2u);
  EXPECT_EQ(gateway.tickets().at(1), control_plane.relay_tickets().at(1));
}

TEST_F(RelayTest, NoTicketIsAskedForWithoutARegistration) {
  // Opened without saving a worker, which is all that sets it apart from linked_through_gateway().
  auto opened = account::Account::open(path(), computer_id(), fingerprint,
                                       *data_directory::parse_socket_address("127.0.0.1:43100"),
                                       gateway.base_url(), access, settings);
  ASSERT_TRUE(opened);
  start(*opened);
  // Many times the first backoff of 20 ms, so a connector that did ask would have been caught by
  // now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(control_plane.count("/api/v1/agent/relay"), 0u);
  EXPECT_FALSE(gateway.wait_for_controls(1, 10ms));
}

// The attachment routes' stand-in: reads the request head and answers with a body of
// `answer_bytes` bytes.
AttachmentHandler answering(std::size_t answer_bytes, std::shared_ptr<std::string> seen) {
  // The captures live in the closure and not in the coroutine's frame, so the handler object must
  // outlive every exchange it serves.
  return [answer_bytes, seen](net::HttpStream& stream, access::Peer peer) -> asio::awaitable<void> {
    EXPECT_TRUE(peer.is_relayed());
    while (stream.buffered().find("\r\n\r\n") == std::string_view::npos) {
      auto n = co_await stream.fill();
      // A failed read or the end of the stream before the blank line ends the exchange without an
      // answer.
      if (!n || *n == 0) co_return;
    }
    *seen = std::string(stream.buffered());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer_bytes) + "\r\n\r\n" +
        std::string(answer_bytes, 'a');
    // The buffer only points into answer, which stays alive in the coroutine's frame until the
    // write is done.
    const asio::const_buffer buffer(answer.data(), answer.size());
    (void)co_await stream.write(std::span(&buffer, 1), 5s);
  };
}

TEST_F(RelayTest, AnAttachmentExchangeCrossesThePipeAndAnOversizedMessageEndsIt) {
  auto seen = std::make_shared<std::string>();
  auto account = linked_through_gateway();
  // Bigger than one message may be: at 32 KiB apiece the answer needs at least four, so the pipe
  // has to split it.
  start(account, answering(100'000, seen));
  ASSERT_TRUE(gateway.wait_for_controls(1));
  const std::int64_t soon = wall_ms() + 600'000;

  const std::string key = announce("attachment", binding(random_id(), soon, phone.grant_id));
  auto stream = gateway.wait_for_stream(key);
  ASSERT_TRUE(stream);
  const std::string request = "GET /v1/sessions/s/attachments/a HTTP/1.1\r\nHost: relay\r\n\r\n";
  stream->send_binary(request);
  std::string answer;
  std::size_t largest = 0;
  // Ends when nothing more is received; the check after the loop then tells a proper close frame
  // from a dropped socket.
  while (auto message = stream->receive()) {
    EXPECT_TRUE(message->binary);
    largest = std::max(largest, message->data.size());
    answer += message->data;
  }
  EXPECT_TRUE(stream->closed_with_frame());
  // The handler stores the request before it writes the answer, so the string is complete by now.
  EXPECT_EQ(*seen, request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(answer.ends_with(std::string(100'000, 'a')));
  EXPECT_LE(largest, 32u * 1024);

  // 65,536 bytes in one message are taken; 65,537 end the stream.
  const std::string big = announce("attachment", binding(random_id(), soon, phone.grant_id));
  auto oversized = gateway.wait_for_stream(big);
  ASSERT_TRUE(oversized);
  // One byte over 64 KiB. The message holds no blank line, so the handler would not answer it in
  // any case; what is tested is that the stream ends.
  oversized->send_binary(std::string(65'537, 'x'));
  EXPECT_TRUE(oversized->wait_ended());
  EXPECT_FALSE(oversized->receive(10ms));
}

}  // namespace
}  // namespace orbivel_agent::relay
