// The hosted relay end to end: the real `orbivel serve`, linked to a control plane stand-in that
// stands behind the relay gateway stand-in, reached by the desktop's own route and transport.
// The desktop finds the saved computer unreachable on the network, asks its control plane for a
// relay ticket, signs the proof and dials the gateway; the gateway announces the stream to the
// agent's relay connector and joins the two websockets; the agent checks the proof against the
// hosted grant and welcomes the device. The desktop's side of the hosted service is a second
// control plane stand-in over TLS (its sign-in and the relay ticket); each ticket it hands out
// the test also gives to the gateway, as the hosted service shares them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "account/fixtures.hpp"
#include "adapter_script.hpp"
#include "agent_protocol_core/framing.hpp"
#include "computers/fixtures.hpp"
#include "computers/route.hpp"
#include "computers/transport_route.hpp"
#include "coordinator/workspace.hpp"
#include "device.hpp"
#include "device_kit/envelopes.hpp"
#include "fake_catalog/adapter_package.hpp"
#include "fake_control_plane/control_plane.hpp"
#include "fake_relay_gateway/gateway.hpp"
#include "relay_link.hpp"
#include "serving.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "testing/device_kit.hpp"
#include "testing/temp_dir.hpp"
#include "transport/transport.hpp"

namespace orbivel_e2e {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
namespace desktop = orbivel_desktop;
namespace transport = orbivel_desktop::transport;
using adapter_protocol::item::ItemStatus;
using orbivel_agent::testing::random_hex;
using orbivel_agent::testing::random_id;

const std::string kTurn = R"({"input":[{"type":"text","text":"hi"}]})";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string frame(const rpc::Envelope& envelope) {
  auto bytes = agent_protocol_core::framing::encode(envelope);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> task) {
  std::optional<T> out;
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  asio::co_spawn(pool, body(), asio::use_future).get();
  return std::move(*out);
}

// One socket of the page to the saved computer, opened through the desktop's transport: frames
// go in as the page sends them, the transport's events come out decoded. Every session event is
// kept in the order it arrived, repeats included, so a test sees exactly what the device got.
class PageSocket {
 public:
  PageSocket(std::shared_ptr<transport::Transport> sockets, asio::thread_pool& pool, std::string id,
             transport::Endpoint endpoint)
      : sockets_(std::move(sockets)), pool_(pool), id_(std::move(id)) {
    opened_ = sockets_
                  ->open("main", id_, std::move(endpoint),
                         [state = state_](std::string event) {
                           std::lock_guard lock(state->mutex);
                           state->items.push_back(std::move(event));
                           state->changed.notify_all();
                           return true;
                         })
                  .has_value();
  }
  ~PageSocket() { close(); }

  bool opened() const { return opened_; }
  void close() { sockets_->close("main", id_); }
  bool send(const rpc::Envelope& envelope) {
    return run_on(pool_, sockets_->send("main", id_, frame(envelope))).has_value();
  }

  // The next envelope, the agent's pings answered on the way (session events, also those of a
  // subscription's catch-up, are added to `events` as they pass); the event's text when it is
  // not a message (the open, an error, the close).
  std::variant<rpc::Envelope, std::string> next(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      std::string event;
      {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, limit, [&] { return !state_->items.empty(); })) {
          return std::string("(nothing)");
        }
        event = std::move(state_->items.front());
        state_->items.pop_front();
      }
      auto parsed = json::parse(event);
      const json::Value* data = parsed ? parsed->find("data") : nullptr;
      if (data == nullptr || !data->if_array()) return event;
      std::string bytes;
      for (const auto& byte : *data->if_array()) {
        const std::uint64_t* value = byte.if_u64();
        bytes.push_back(static_cast<char>(value ? *value : 0));
      }
      auto envelope = agent_protocol_core::framing::decode(bytes);
      if (!envelope || !envelope->body) return std::string("(undecodable message)");
      if (auto* ping = std::get_if<rpc::Ping>(&*envelope->body)) {
        send(device_kit::pong(ping->nonce));
        continue;
      }
      if (auto* event_body = std::get_if<rpc::Event>(&*envelope->body)) {
        events.push_back(*event_body);
      } else if (auto* subscribed = std::get_if<rpc::Subscribed>(&*envelope->body);
                 subscribed && subscribed->content) {
        if (auto* resume = std::get_if<rpc::SessionResume>(&*subscribed->content);
            resume && resume->body) {
          if (auto* delta = std::get_if<rpc::Delta>(&*resume->body)) {
            events.insert(events.end(), delta->events.begin(), delta->events.end());
          }
        }
      }
      return std::move(*envelope);
    }
  }

  // The first envelope with a body of type T that `match` accepts; events and other replies on
  // the way are kept or passed over. Nothing once the socket gave something else.
  template <typename T>
  std::optional<T> await(const std::function<bool(const T&)>& match = [](const T&) {
    return true;
  }) {
    for (;;) {
      auto got = next();
      if (auto* other = std::get_if<std::string>(&got)) {
        last_event_ = *other;
        return std::nullopt;
      }
      auto& body = *std::get<rpc::Envelope>(got).body;
      if (auto* wanted = std::get_if<T>(&body); wanted && match(*wanted)) {
        return std::move(*wanted);
      }
    }
  }

  // Reads on until an event satisfies `last`; false when the socket gave something else first.
  bool events_until(const std::function<bool(const rpc::Event&)>& last) {
    for (std::size_t seen = 0;;) {
      for (; seen < events.size(); ++seen) {
        if (last(events[seen])) return true;
      }
      auto got = next();
      if (auto* other = std::get_if<std::string>(&got)) {
        last_event_ = *other;
        return false;
      }
    }
  }

  std::optional<rpc::CommandAck> command(const std::string& session_id,
                                         const std::string& command_id, const std::string& method,
                                         const std::string& payload) {
    if (!send({rpc::kProtocolMajor, rpc::kProtocolMinor,
               rpc::Command{command_id, method, payload, session_id}})) {
      return std::nullopt;
    }
    return await<rpc::CommandAck>(
        [&](const rpc::CommandAck& ack) { return ack.command_id == command_id; });
  }
  std::optional<rpc::AgentCommandAck> agent_command(const std::string& request_id,
                                                    const std::string& method,
                                                    const std::string& payload) {
    if (!send(device_kit::agent_command(request_id, method, payload))) return std::nullopt;
    return await<rpc::AgentCommandAck>(
        [&](const rpc::AgentCommandAck& ack) { return ack.request_id == request_id; });
  }
  std::optional<rpc::Subscribed> subscribe(const std::string& session_id,
                                           std::optional<std::uint64_t> cursor) {
    const std::string id = "sub-" + session_id;
    if (!send({rpc::kProtocolMajor, rpc::kProtocolMinor,
               rpc::Subscribe{id, rpc::SessionSubscription{session_id, cursor}}})) {
      return std::nullopt;
    }
    return await<rpc::Subscribed>(
        [&](const rpc::Subscribed& subscribed) { return subscribed.subscription_id == id; });
  }

  // What ended the last wait that found no envelope.
  const std::string& last_event() const { return last_event_; }

  std::vector<rpc::Event> events;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> items;
  };
  std::shared_ptr<transport::Transport> sockets_;
  asio::thread_pool& pool_;
  std::string id_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool opened_ = false;
  std::string last_event_;
};

std::function<bool(const rpc::Event&)> pending(std::string_view kind) {
  return [kind = std::string(kind)](const rpc::Event& event) {
    auto found = item_of(event);
    return found && found->kind == kind && found->status == ItemStatus::pending;
  };
}

class Relay : public ServingTest {
 protected:
  Relay() : gateway_(agent_plane_.port()) {}

  void SetUp() override {
    gateway_.serve_devices(desktop_plane_.authority.server.certificate_pem,
                           desktop_plane_.authority.server.key_pem);
    desktop_ = std::make_unique<desktop::computers::testing::Fixture>("acct_0001",
                                                                      desktop_plane_.settings());
    ASSERT_TRUE(desktop::account::save(*desktop_->store, desktop_plane_.signed_in()));
  }

  void TearDown() override {
    if (sockets_) sockets_->close_matching(std::nullopt);
    if (agent_) {
      agent_->close_input();
      EXPECT_EQ(agent_->wait_exit(kStopLimit), std::optional<int>(0)) << agent_->errors();
    }
  }

  // The relay test build of the program (this target's ORBIVEL_EXECUTABLE), linked to the
  // stand-ins.
  std::unique_ptr<AgentProcess> start_agent(json::Value& ready) {
    std::vector<std::string> arguments = {
        "--control-plane", gateway_.base_url(), "serve", "--managed", "--addr", "127.0.0.1:0"};
    std::vector<std::string> environment = {"XDG_DATA_HOME=" + base_.path().string(),
                                            "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(name + ("=" + std::string(value)));
      }
    }
    auto agent = std::make_unique<AgentProcess>(arguments, environment);
    EXPECT_TRUE(agent->started());
    ready = read_ready(*agent);
    return agent;
  }

  // Installs the fake adapter playing `steps`, starts the agent once to make its identity, links
  // it to the account (as an approved enrollment leaves it) with the desktop's hosted grant, and
  // starts it again: its relay connector then holds the gateway's control websocket.
  void serve_linked(const std::vector<json::Value>& steps) {
    std::filesystem::create_directories(workspace_);
    const auto script = base_.path() / "script.json";
    std::ofstream(script) << adapter_script(steps);
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    ASSERT_EQ(fake_catalog::install_adapter(data_dir() / "adapters", fake), std::nullopt);
    {
      auto first = start_agent(ready_);
      ASSERT_TRUE(ready_.is_object());
      first->close_input();
      ASSERT_EQ(first->wait_exit(kStopLimit), std::optional<int>(0)) << first->errors();
    }
    auto access = json::parse(orbivel_agent::testing::read_file(data_dir() / "agent.access.json"));
    ASSERT_TRUE(access);
    computer_id_ = text(*access, "computer_id");
    fingerprint_ = text(ready_, "fingerprint");

    ASSERT_NO_FATAL_FAILURE(link_computer(
        data_dir(), {computer_id_, fingerprint_, epoch_, gateway_.base_url()}, agent_plane_));
    agent_plane_.set_grants(
        1, {{device_.grant_id, device_.installation_id, "Desktop", device_.v2_hash(), false, 1}});

    agent_ = start_agent(ready_);
    ASSERT_TRUE(ready_.is_object());
    ASSERT_TRUE(gateway_.wait_for_controls(1)) << agent_->errors();
    ASSERT_NO_FATAL_FAILURE(plant_saved_computer());
  }

  // The computer as the desktop saved it: its certificate, the grant credential, the hosted
  // link, and an address where nothing answers now.
  void plant_saved_computer() {
    desktop::computers::SavedComputer c;
    c.id = "pc";
    c.name = "Studio";
    c.address = "127.0.0.1:1";
    c.token = device_.v2_credential;
    c.cert_pem = text(ready_, "cert_pem");
    c.computer_id = computer_id_;
    c.registration_epoch = epoch_;
    auto vault = desktop_->vault();
    ASSERT_TRUE(vault.write(c.id, c));
    ASSERT_TRUE(vault.write(desktop::computers::kIndexKey, std::vector<std::string>{c.id}));
  }

  // The desktop control plane's next answer to the relay request: a fresh ticket for a fresh
  // route, which the gateway will admit once when `admitted`.
  std::string issue_ticket(bool admitted = true) {
    const std::string ticket = random_hex();
    const std::string binding = json::to_text(json::Object{{"route_id", random_id()},
                                                           {"computer_id", computer_id_},
                                                           {"registration_epoch", epoch_},
                                                           {"fingerprint", fingerprint_},
                                                           {"grant_id", device_.grant_id},
                                                           {"expires_at", wall_ms() + 600'000}});
    desktop_plane_.plane.script(
        "/api/v1/computers/" + computer_id_ + "/relay",
        {200, R"({"ticket":")" + ticket + R"(","binding":)" + binding + "}"});
    if (admitted) gateway_.admit(ticket, binding);
    return ticket;
  }

  // The desktop's transport, its sources as the shell's: saved computers by their route, the
  // first message of a relayed socket rewritten by the client library.
  std::shared_ptr<transport::Transport> sockets() {
    if (sockets_) return sockets_;
    transport::TransportSources sources;
    auto* state = &desktop_->state;
    sources.saved_computer = [state](std::string id, std::optional<std::string> pin)
        -> asio::awaitable<support::Result<transport::Route>> {
      auto routed = co_await desktop::computers::route(
          *state,
          [](std::string address, std::optional<std::string> pin) {
            return transport::inspect_certificate(std::move(address), std::move(pin));
          },
          {}, std::move(id), pin);
      if (!routed) co_return support::unexpected(routed.error());
      co_return desktop::computers::transport_route(std::move(*routed), std::move(pin));
    };
    sources.relay_hello = desktop::computers::relay_hello;
    transport::TransportSettings settings;
    settings.gateway = {"https://127.0.0.1:" + std::to_string(gateway_.device_port()),
                        desktop_plane_.authority.authority_pem};
    sockets_ = transport::Transport::make(pool_.get_executor(), settings, std::move(sources));
    return sockets_;
  }

  // A socket of the page to the saved computer, as desktop_socket_open with its profile id.
  std::unique_ptr<PageSocket> open_saved(const std::string& id) {
    auto s = sockets();
    auto socket = std::make_unique<PageSocket>(
        s, pool_, id, s->endpoint_for("127.0.0.1:1", text(ready_, "cert_pem"), false, "pc"));
    EXPECT_TRUE(socket->opened());
    return socket;
  }

  // Open, then Hello with the grant credential (which the transport exchanges for the relay
  // proof) and the agent's Welcome.
  std::optional<rpc::Welcome> hello(PageSocket& socket) {
    auto opened = socket.next();
    if (auto* event = std::get_if<std::string>(&opened); !event || *event != R"({"type":"open"})") {
      ADD_FAILURE() << "not opened: "
                    << (event ? *event : std::string("an envelope before the open"));
      return std::nullopt;
    }
    if (!socket.send(device_kit::hello(device_.device_id(), device_.v2_credential))) {
      return std::nullopt;
    }
    return socket.await<rpc::Welcome>();
  }

  void create_session(PageSocket& socket, const std::string& session_id) {
    auto opened = socket.agent_command("open-1", "workspace.open",
                                       json::to_text(object({{"path", workspace_.string()}})));
    ASSERT_TRUE(opened) << socket.last_event();
    ASSERT_EQ(opened->status, rpc::ReplyStatus::Accepted)
        << (opened->error ? opened->error->message : "");
    const std::string workspace_id =
        orbivel_agent::coordinator::workspace_id(std::filesystem::canonical(workspace_).string());
    auto created = socket.agent_command(
        "create-" + session_id, "session.create",
        json::to_text(object(
            {{"session_id", session_id}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
    ASSERT_TRUE(created) << socket.last_event();
    ASSERT_EQ(created->status, rpc::ReplyStatus::Accepted)
        << (created->error ? created->error->code + ": " + created->error->message : "");
  }

  orbivel_fakes::FakeControlPlane agent_plane_;
  orbivel_fakes::FakeRelayGateway gateway_;
  desktop::account::testing::TlsControlPlane desktop_plane_;
  std::unique_ptr<desktop::computers::testing::Fixture> desktop_;
  orbivel_agent::testing::DeviceKit device_;
  std::string epoch_ = random_id();
  std::string computer_id_;
  std::string fingerprint_;
  std::filesystem::path workspace_ = base_.path() / "workspace";
  std::unique_ptr<AgentProcess> agent_;
  json::Value ready_;
  asio::thread_pool pool_{2};
  std::shared_ptr<transport::Transport> sockets_;
};

// The saved computer answers nowhere on the network: the desktop's route takes the relay, and
// the socket through the gateway is welcomed by the real agent on the strength of the proof the
// desktop signed. A ticket the gateway does not know gets the relay's refusal sentence.
TEST_F(Relay, ASavedComputerIsReachedThroughTheGatewayAndWelcomesTheRelayedProof) {
  ASSERT_NO_FATAL_FAILURE(serve_linked({}));
  EXPECT_EQ(gateway_.tickets().at(0), agent_plane_.relay_tickets().at(0));

  issue_ticket();
  auto socket = open_saved("relayed");
  auto welcome = hello(*socket);
  ASSERT_TRUE(welcome) << socket->last_event() << "\n" << agent_->errors();
  EXPECT_EQ(welcome->protocol_major, rpc::kProtocolMajor);
  EXPECT_EQ(gateway_.devices_joined(), 1u);
  EXPECT_EQ(gateway_.streams_opened(), 1u);
  // The agent serves the relayed device as any other.
  ASSERT_TRUE(socket->send(device_kit::query("list", "sessions.list", "{}")));
  auto listed = socket->await<rpc::QueryReply>();
  ASSERT_TRUE(listed) << socket->last_event();
  EXPECT_EQ(listed->request_id, "list");
  socket->close();

  issue_ticket(false);
  auto refused = open_saved("refused");
  EXPECT_EQ(std::get<std::string>(refused->next()),
            R"({"type":"error","reason":"The Agent is unavailable through the relay."})");
  EXPECT_EQ(gateway_.devices_refused(), 1u);
  EXPECT_EQ(gateway_.streams_opened(), 1u);
}

// A turn with an approval driven through the relay: every event arrives once and in order, also
// when the gateway drops the device in the middle of the turn and the device comes back through
// a new ticket and resubscribes from the last event it holds.
TEST_F(Relay, ATurnThroughTheRelayArrivesOnceInOrderAcrossAGatewayDrop) {
  std::vector<json::Value> steps = streamed_message(30);
  for (auto& step : approval()) steps.push_back(step);
  ASSERT_NO_FATAL_FAILURE(serve_linked(steps));

  issue_ticket();
  auto first = open_saved("first");
  ASSERT_TRUE(hello(*first)) << first->last_event();
  ASSERT_NO_FATAL_FAILURE(create_session(*first, "s1"));
  ASSERT_TRUE(first->subscribe("s1", std::nullopt)) << first->last_event();
  auto started = first->command("s1", "c1", "turn.start", kTurn);
  ASSERT_TRUE(started) << first->last_event();
  ASSERT_EQ(started->status, rpc::ReplyStatus::Accepted);

  // Dropped at the turn's first event, while the turn goes on: what the agent sends from then
  // on is lost with the device's connection, or never sent to it.
  ASSERT_TRUE(first->events_until([](const rpc::Event&) { return true; })) << first->last_event();
  gateway_.drop_devices();
  while (std::holds_alternative<rpc::Envelope>(first->next())) {
  }
  std::vector<rpc::Event> events = first->events;
  ASSERT_FALSE(events.empty());
  first.reset();

  issue_ticket();
  auto back = open_saved("back");
  ASSERT_TRUE(hello(*back)) << back->last_event();
  ASSERT_TRUE(back->subscribe("s1", events.back().seq)) << back->last_event();
  // The approval reached the first socket before the drop, or comes now.
  const auto is_approval = pending(adapter_protocol::item::kind::kApproval);
  if (std::none_of(events.begin(), events.end(), is_approval)) {
    ASSERT_TRUE(back->events_until(is_approval)) << back->last_event();
  }
  std::optional<std::string> approval_id;
  for (const auto* log : {&events, &back->events}) {
    for (const auto& event : *log) {
      if (is_approval(event)) approval_id = item_of(event)->id;
    }
  }
  ASSERT_TRUE(approval_id);
  auto answered = back->command("s1", "a1", "approval.answer",
                                R"({"itemId":")" + *approval_id + R"(","actionId":"allow_once"})");
  ASSERT_TRUE(answered) << back->last_event();
  ASSERT_EQ(answered->status, rpc::ReplyStatus::Accepted);
  ASSERT_TRUE(back->events_until(settles_turn)) << back->last_event();

  events.insert(events.end(), back->events.begin(), back->events.end());
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].seq, i + 1) << "event " << i << " of " << events.size();
  }
  EXPECT_TRUE(settles_turn(events.back()));
  EXPECT_EQ(gateway_.devices_joined(), 2u);
}

// The gateway answers the websocket's own pings, so only the agent can tell that it is there. A
// relayed socket to an agent that answers stays open past the idle limit, and the page never
// sees the Pongs that kept it; once the agent is stopped the socket ends within 15 s, as an idle
// direct one does, and once it runs again the next socket is welcomed.
TEST_F(Relay, AStoppedAgentEndsItsRelayedSocketAndOneThatRunsAgainIsWelcomed) {
  ASSERT_NO_FATAL_FAILURE(serve_linked({}));
  const auto idle_limit = transport::TransportSettings{}.idle_limit;
  const auto list = [](PageSocket& socket) {
    return socket.send(device_kit::query("list", "sessions.list", "{}")) &&
           socket.await<rpc::QueryReply>().has_value();
  };

  issue_ticket();
  auto live = open_saved("live");
  ASSERT_TRUE(hello(*live)) << live->last_event();
  auto quiet = live->next(idle_limit * 2);
  ASSERT_TRUE(std::holds_alternative<std::string>(quiet)) << "an envelope reached the page";
  EXPECT_EQ(std::get<std::string>(quiet), "(nothing)");
  ASSERT_TRUE(list(*live)) << live->last_event();

  agent_->send_signal(SIGSTOP);
  const auto stopped_at = std::chrono::steady_clock::now();
  auto ended = live->next(60s);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  agent_->send_signal(SIGCONT);
  ASSERT_TRUE(std::holds_alternative<std::string>(ended));
  EXPECT_EQ(std::get<std::string>(ended),
            R"({"type":"close","code":1006,"reason":"Agent connection ended"})");
  EXPECT_LT(took, 15s);

  issue_ticket();
  auto back = open_saved("back");
  ASSERT_TRUE(hello(*back)) << back->last_event() << "\n" << agent_->errors();
  EXPECT_TRUE(list(*back)) << back->last_event();
}

}  // namespace
}  // namespace orbivel_e2e
