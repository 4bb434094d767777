// A client session manager talking to the real session hub in one process: every envelope goes
// through the frame codec both ways, the way a websocket transport carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/multi/hub/testing/requests.hpp"
#include "agent_protocol_core/multi/manager/session_manager.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"

namespace agent_protocol_core::multi::manager {
namespace {

namespace me = manager_event;
namespace hub = agent_protocol_core::multi::hub;

// What crosses the socket: a frame, decoded on the other side.
rpc::Envelope over_the_wire(const rpc::Envelope& envelope) {
  auto frame = framing::encode(envelope);
  EXPECT_TRUE(frame) << frame.error().text();
  auto decoded = framing::decode(*frame);
  EXPECT_TRUE(decoded) << decoded.error().text();
  return std::move(*decoded);
}

class HubExchange : public ::testing::Test {
 protected:
  HubExchange() {
    hub::HubSettings settings;
    settings.clock = clock_.clock();
    hub_ = std::make_unique<hub::SessionHub>(store_, protocol::capabilities::default_agent(),
                                             authorizer_, settings);
    hub_->set_waker(waker_);
    authorizer_->grant("tok-1", "grant-1", "device-1");
    hub_->register_session("s1", hub::SummaryMeta("W", "fake", "First session"));
  }

  // Sends one envelope and hands the manager the direct replies.
  std::vector<ManagerEvent> send(const rpc::Envelope& envelope) {
    std::vector<ManagerEvent> events;
    for (const rpc::Envelope& reply :
         hub::testing::hub_request(*hub_, "device-1", over_the_wire(envelope))) {
      events.push_back(manager_.on_envelope(over_the_wire(reply)));
    }
    return events;
  }

  // Drains what the hub queued for the connection (as the transport does when woken).
  std::vector<ManagerEvent> pump() {
    std::vector<ManagerEvent> events;
    hub::OutboundDrain drained = hub_->take_outbound("device-1");
    EXPECT_FALSE(drained.overflowed);
    for (const rpc::Envelope& queued : drained.envelopes) {
      events.push_back(manager_.on_envelope(over_the_wire(queued)));
    }
    return events;
  }

  // Helloes and subscribes to the list and to session "s1".
  void connect() {
    ASSERT_EQ(send(manager_.hello("desktop")), std::vector<ManagerEvent>{me::Welcome{}});
    ASSERT_EQ(send(manager_.subscribe_sessions_list({"W"}, false)),
              std::vector<ManagerEvent>{me::SummarySnapshot{0}});
    ASSERT_EQ(send(manager_.subscribe_session("s1", std::nullopt)),
              std::vector<ManagerEvent>{me::History{"s1"}});
    pump();
  }

  std::vector<rpc::Event> events_of(const std::vector<ManagerEvent>& events) {
    std::vector<rpc::Event> out;
    for (const ManagerEvent& event : events) {
      if (auto* e = std::get_if<me::Event>(&event)) out.push_back(e->event);
    }
    return out;
  }

  rpc::CommandAck append(std::string payload) {
    std::vector<ManagerEvent> replies = send(manager_.command("s1", "event.append", payload));
    EXPECT_EQ(replies.size(), 1u);
    auto* ack = replies.empty() ? nullptr : std::get_if<me::CommandAck>(&replies.front());
    return ack ? ack->ack : rpc::CommandAck{};
  }

  hub::testing::ManualClock clock_;
  std::shared_ptr<hub::testing::MemoryEventStore> store_ =
      std::make_shared<hub::testing::MemoryEventStore>(clock_.clock());
  std::shared_ptr<hub::testing::FakeAuthorizer> authorizer_ =
      std::make_shared<hub::testing::FakeAuthorizer>();
  std::shared_ptr<hub::testing::RecordingWaker> waker_ =
      std::make_shared<hub::testing::RecordingWaker>();
  std::unique_ptr<hub::SessionHub> hub_;
  SessionManager manager_{"device-1", "tok-1"};
};

TEST_F(HubExchange, HelloListAndSessionSubscriptions) {
  connect();
  EXPECT_EQ(manager_.capabilities(), protocol::capabilities::default_agent());
  ASSERT_EQ(manager_.summaries().size(), 1u);
  EXPECT_EQ(manager_.summaries().at("s1").title, "First session");
  EXPECT_EQ(manager_.roles().at("s1"), "controller");
  ASSERT_TRUE(manager_.window("s1"));
  EXPECT_EQ(manager_.view("s1")->cursor, 0u);
}

TEST_F(HubExchange, AnAppendedEventArrivesOnceInOrder) {
  connect();
  const rpc::CommandAck ack = append("{\"text\":\"one\"}");
  EXPECT_EQ(ack.status, rpc::ReplyStatus::Accepted);
  EXPECT_EQ(ack.session_id, "s1");

  std::vector<ManagerEvent> arrived = pump();
  std::vector<rpc::Event> events = events_of(arrived);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[0].event_id, "s1:1");
  EXPECT_EQ(events[0].kind, "app.event");
  EXPECT_EQ(events[0].command_id, ack.command_id);
  // The list hears of the change too, in revision order.
  EXPECT_NE(std::find(arrived.begin(), arrived.end(), ManagerEvent(me::SummaryChanged{1})),
            arrived.end());
  EXPECT_EQ(manager_.summaries().at("s1").latest_seq, 1u);

  ASSERT_EQ(manager_.take_in_order("s1").size(), 1u);
  EXPECT_TRUE(events_of(pump()).empty());
  // Sending the same command again is answered from the store and adds nothing.
  rpc::Envelope again = manager_.command("s1", "event.append", "{}");
  std::get<rpc::Command>(*again.body).command_id = ack.command_id;
  send(again);
  EXPECT_TRUE(events_of(pump()).empty());

  append("{\"text\":\"two\"}");
  events = events_of(pump());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 2u);
  EXPECT_EQ(manager_.take_in_order("s1").size(), 1u);
  EXPECT_EQ(manager_.view("s1")->cursor, 2u);
}

TEST_F(HubExchange, ALostEventIsReplayedFromTheCursor) {
  connect();
  append("{\"n\":1}");
  hub_->take_outbound("device-1");  // the transport lost what was queued
  append("{\"n\":2}");
  std::vector<ManagerEvent> arrived = pump();
  EXPECT_NE(std::find(arrived.begin(), arrived.end(), ManagerEvent(me::ReplayRequired{"s1", 0})),
            arrived.end());

  // The cursor 0 names no event, so the hub answers with its first page again: it accounts for
  // both events.
  EXPECT_EQ(send(manager_.subscribe_session("s1", manager_.view("s1")->cursor)),
            std::vector<ManagerEvent>{me::History{"s1"}});
  EXPECT_EQ(manager_.view("s1")->cursor, 2u);
  EXPECT_FALSE(manager_.replay_requested("s1"));

  // From a real cursor the hub replays the events after it, each once.
  append("{\"n\":3}");
  hub_->take_outbound("device-1");
  append("{\"n\":4}");
  arrived = pump();
  EXPECT_NE(std::find(arrived.begin(), arrived.end(), ManagerEvent(me::ReplayRequired{"s1", 2})),
            arrived.end());
  EXPECT_EQ(send(manager_.subscribe_session("s1", 2)),
            std::vector<ManagerEvent>{me::Transcript{"s1"}});
  std::vector<rpc::Event> replayed = manager_.take_in_order("s1");
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_EQ(replayed[0].seq, 3u);
  EXPECT_EQ(replayed[1].seq, 4u);
  EXPECT_EQ(manager_.view("s1")->cursor, 4u);
}

}  // namespace
}  // namespace agent_protocol_core::multi::manager
