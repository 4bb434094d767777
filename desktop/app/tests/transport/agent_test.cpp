// The page's sockets against the real agent program: a device paired by the owner says hello
// through the transport, lists sessions and is closed when the owner revokes it; and a socket
// whose path stops carrying bytes without closing (sleep, a network change) ends within the
// idle limit, after which a new socket reaches the agent again.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "agent_process.hpp"
#include "agent_protocol_core/framing.hpp"
#include "device_kit/credentials.hpp"
#include "device_kit/envelopes.hpp"
#include "lan/testing/https_client.hpp"
#include "run.hpp"
#include "support/json/parse.hpp"
#include "test_servers.hpp"
#include "testing/temp_dir.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using orbivel_agent::lan::testing::http_request;
using orbivel_agent::lan::testing::https_exchange;
using testing::Events;
using testing::kEnded;
using testing::kOpen;
using tcp = asio::ip::tcp;

std::string text(const json::Value& record, std::string_view key) {
  const json::Value* member = record.find(key);
  return member && member->if_string() ? *member->if_string() : std::string("<missing>");
}

std::uint16_t port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
}

std::string frame(const rpc::Envelope& envelope) {
  auto bytes = agent_protocol_core::framing::encode(envelope);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A TCP relay on loopback that can stop carrying bytes while keeping both connections open.
class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t target) : target_(target) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accepting_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        auto client = std::make_shared<tcp::socket>(io_);
        acceptor_.accept(*client, ec);
        if (ec || stopping_) return;
        auto agent = std::make_shared<tcp::socket>(io_);
        agent->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_), ec);
        if (ec) continue;
        std::lock_guard lock(mutex_);
        ++accepted_;
        sockets_.push_back(client);
        sockets_.push_back(agent);
        pumps_.emplace_back([this, client, agent] { pump(*client, *agent); });
        pumps_.emplace_back([this, client, agent] { pump(*agent, *client); });
      }
    });
  }
  ~StallingProxy() {
    stopping_ = true;
    stalled_ = false;
    // Shut down by descriptor, which wakes the blocked calls of the other threads.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    for (auto& pump : pumps_) pump.join();
  }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Bytes read while stalled are held back until the proxy resumes.
  void stall(bool on) { stalled_ = on; }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void pump(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(64 * 1024);
    boost::system::error_code ec;
    while (!stopping_) {
      while (stalled_ && !stopping_) std::this_thread::sleep_for(5ms);
      const std::size_t n = from.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      while (stalled_ && !stopping_) std::this_thread::sleep_for(5ms);
      asio::write(to, asio::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
    ::shutdown(to.native_handle(), SHUT_WR);
  }

  std::uint16_t target_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> stalled_ = false;
  mutable std::mutex mutex_;
  std::size_t accepted_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> pumps_;
  std::thread accepting_;
};

class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> environment = {"XDG_DATA_HOME=" + base_.path().string(),
                                            "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(name + ("=" + std::string(value)));
      }
    }
    agent_ = std::make_unique<orbivel_e2e::AgentProcess>(
        std::vector<std::string>{"serve", "--managed", "--addr", "127.0.0.1:0"}, environment);
    ASSERT_TRUE(agent_->started());
    auto line = agent_->read_line(60s);
    ASSERT_TRUE(line) << agent_->errors();
    auto parsed = json::parse(*line);
    ASSERT_TRUE(parsed) << *line;
    ready_ = *parsed;
    fingerprint_ = text(ready_, "fingerprint");
    listen_port_ = port_of(text(ready_, "listen_addr"));
    ASSERT_NE(listen_port_, 0);
    pair();
  }
  void TearDown() override {
    if (transport_) transport_->close_matching(std::nullopt);
    if (agent_) {
      agent_->close_input();
      EXPECT_EQ(agent_->wait_exit(20s), std::optional<int>(0)) << agent_->errors();
    }
  }

  orbivel_agent::lan::testing::HttpAnswer owner(const std::string& method,
                                                const std::string& target,
                                                const std::string& body = "{}") {
    return https_exchange(
        {.port = port_of(text(ready_, "local_addr")), .fingerprint = fingerprint_},
        http_request(method, target,
                     {{"Authorization", "Bearer " + text(ready_, "owner_token")},
                      {"Content-Type", "application/json"}},
                     body));
  }
  std::string member(const std::string& body, std::string_view key) {
    auto parsed = json::parse(body);
    return parsed ? text(*parsed, key) : std::string("<not json>");
  }

  // The owner invites, the device claims, the owner approves: the credential is admitted.
  void pair() {
    auto invitation = owner("POST", "/v2/pairing/invitations");
    ASSERT_EQ(invitation.status, 200) << invitation.raw;
    const std::string id = member(invitation.body, "id");
    auto claimed = https_exchange(
        {.port = listen_port_, .fingerprint = fingerprint_},
        http_request("POST", "/v2/pairing/claim",
                     {{"Authorization", "Bearer " + member(invitation.body, "secret")},
                      {"Content-Type", "application/json"}},
                     "{\"invitation_id\":\"" + id + "\",\"claim_token\":\"" + std::string(64, 'c') +
                         "\",\"device_name\":\"Desktop\",\"grant_id\":\"" + credential_.grant_id +
                         "\",\"credential_hash\":\"" + credential_.credential_hash + "\"}"));
    ASSERT_EQ(claimed.status, 200) << claimed.raw;
    auto approved =
        owner("POST", "/v2/pairing/invitations/" + id + "/decision",
              "{\"request_id\":\"" + member(claimed.body, "request_id") + "\",\"approve\":true}");
    ASSERT_EQ(member(approved.body, "status"), "approved") << approved.raw;
  }

  std::shared_ptr<Transport> transport(std::chrono::milliseconds idle_limit = 40s) {
    transport_ = Transport::make(pool_.get_executor(), {.idle_limit = idle_limit}, {});
    return transport_;
  }
  Endpoint direct(const std::string& address) {
    return
        [route = DirectRoute{address, fingerprint_}]() -> asio::awaitable<support::Result<Route>> {
          co_return route;
        };
  }
  bool send(const std::string& id, const rpc::Envelope& envelope) {
    return testing::run_on(pool_, transport_->send("main", id, frame(envelope))).has_value();
  }

  // The next envelope of the socket, the agent's pings answered on the way; the event text when
  // it is not a message.
  std::variant<rpc::Envelope, std::string> next(const std::string& id, Events& events) {
    while (true) {
      auto event = events.next();
      if (!event) return std::string("(nothing)");
      auto parsed = json::parse(*event);
      const json::Value* data = parsed ? parsed->find("data") : nullptr;
      if (data == nullptr || !data->if_array()) return *event;
      std::string bytes;
      for (const auto& byte : *data->if_array()) {
        const std::uint64_t* value = byte.if_u64();
        bytes.push_back(static_cast<char>(value ? *value : 0));
      }
      auto envelope = agent_protocol_core::framing::decode(bytes);
      if (!envelope || !envelope->body) return std::string("(undecodable message)");
      if (auto* ping = std::get_if<rpc::Ping>(&*envelope->body)) {
        send(id, device_kit::pong(ping->nonce));
        continue;
      }
      return std::move(*envelope);
    }
  }
  template <typename T>
  std::optional<T> await(const std::string& id, Events& events) {
    while (true) {
      auto got = next(id, events);
      if (auto* other = std::get_if<std::string>(&got)) {
        ADD_FAILURE() << "socket " << id << " gave " << *other;
        return std::nullopt;
      }
      auto& body = *std::get<rpc::Envelope>(got).body;
      if (auto* wanted = std::get_if<T>(&body)) return std::move(*wanted);
    }
  }
  // Hello, Welcome and a session list through the transport.
  void admit_and_list(const std::string& id, Events& events) {
    EXPECT_EQ(events.next(), kOpen);
    ASSERT_TRUE(send(id, device_kit::hello(credential_.device_id, credential_.credential)));
    auto welcome = await<rpc::Welcome>(id, events);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->protocol_major, rpc::kProtocolMajor);
    ASSERT_TRUE(send(id, device_kit::query(id + "-list", "sessions.list", "{}")));
    auto listed = await<rpc::QueryReply>(id, events);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->request_id, id + "-list");
    EXPECT_EQ(listed->status, rpc::ReplyStatus::Ok);
  }

  orbivel_agent::testing::TempDir base_;
  std::unique_ptr<orbivel_e2e::AgentProcess> agent_;
  json::Value ready_;
  std::string fingerprint_;
  std::uint16_t listen_port_ = 0;
  device_kit::GrantCredential credential_ = device_kit::make_v1_credential();
  asio::thread_pool pool_{2};
  std::shared_ptr<Transport> transport_;
};

TEST_F(RealAgent, ADeviceSaysHelloListsSessionsAndIsClosedOnceRevoked) {
  StallingProxy proxy(listen_port_);
  transport();
  Events events;
  ASSERT_TRUE(transport_->open("main", "s", direct(proxy.address()), events.sink()));
  admit_and_list("s", events);

  auto revoked = owner("POST", "/v1/access/devices/" + credential_.grant_id + "/revoke");
  EXPECT_NE(revoked.body.find("\"revoked\":true"), std::string::npos) << revoked.raw;
  std::string close;
  while (true) {
    auto got = next("s", events);
    if (auto* event = std::get_if<std::string>(&got)) {
      close = *event;
      break;
    }
  }
  EXPECT_EQ(close, R"({"type":"close","code":4003,"reason":"device access revoked"})");
  EXPECT_EQ(events.until_ended(), std::vector<std::string>{});
  // Nothing reconnects on its own: the one connection is all the agent ever saw.
  EXPECT_TRUE(events.quiet_for(500ms));
  EXPECT_EQ(proxy.accepted(), 1u);
  EXPECT_FALSE(send("s", device_kit::ping(1)));
}

TEST_F(RealAgent, AStalledPathEndsWithinTheIdleLimitAndANewSocketGetsThrough) {
  StallingProxy proxy(listen_port_);
  constexpr auto kIdleLimit = 1500ms;
  transport(kIdleLimit);
  Events events;
  ASSERT_TRUE(transport_->open("main", "a", direct(proxy.address()), events.sink()));
  admit_and_list("a", events);

  proxy.stall(true);
  const auto stalled_at = std::chrono::steady_clock::now();
  // The page's request goes nowhere; the socket ends as "Agent connection ended" and only
  // that, once the pings have gone unanswered for the idle limit.
  ASSERT_TRUE(send("a", device_kit::query("a-lost", "sessions.list", "{}")));
  EXPECT_EQ(events.next(10s), std::optional<std::string>(kEnded));
  const auto waited = std::chrono::steady_clock::now() - stalled_at;
  EXPECT_LE(waited, kIdleLimit + 1s);
  EXPECT_GE(waited, kIdleLimit / 2);

  // The path recovers and the page reconnects: a new socket is admitted and answered.
  proxy.stall(false);
  Events again;
  ASSERT_TRUE(transport_->open("main", "b", direct(proxy.address()), again.sink()));
  admit_and_list("b", again);
  transport_->close("main", "b");
  EXPECT_EQ(again.until_ended(), std::vector<std::string>{});
  EXPECT_EQ(proxy.accepted(), 2u);
}

}  // namespace
}  // namespace orbivel_desktop::transport
