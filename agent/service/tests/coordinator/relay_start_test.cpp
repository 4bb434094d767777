// When a session's relay starts: a runtime that says nothing keeps no relay task, so what the
// runtime's start stores before anyone listens must start it at once.
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "live_session_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

class RelayStartTest : public LiveSessionTest {
 protected:
  void SetUp() override {
    start({{"fake", scripted_adapter(dir.path(), "fake", adapter_methods("p1"))}});
  }
};

// A turn a previous run of the agent left running is settled by the runtime's start, before its
// broadcast has a receiver: the settlement still reaches the device that follows the session.
TEST_F(RelayStartTest, WhatTheRuntimesStartStoredReachesTheDevices) {
  admit("device-1");
  add_session("s1");
  ASSERT_TRUE(store_->append(
      "s1", "harness.item", R"({"id":"turn-old","kind":"turn","status":"running"})", std::nullopt));
  subscribe("device-1", "s1");
  ASSERT_TRUE(coordinator->ensure_runtime("s1"));
  auto seen = outbound_until("device-1", [](const Envelope& envelope) {
    const auto* event = envelope.body ? std::get_if<rpc::Event>(&*envelope.body) : nullptr;
    return event != nullptr && event->payload.find("agent restarted") != std::string::npos;
  });
  ASSERT_FALSE(seen.empty());
  const auto* last = std::get_if<rpc::Event>(&*seen.back().body);
  ASSERT_NE(last, nullptr);
  EXPECT_NE(last->payload.find("turn-old"), std::string::npos);
}

// A session started and left idle: its first turn starts the relay, and the turn's events reach
// the device once and in order.
TEST_F(RelayStartTest, AnIdleSessionsFirstOutputStartsItsRelay) {
  admit("device-1");
  add_session("s1");
  subscribe("device-1", "s1");
  ASSERT_TRUE(coordinator->ensure_runtime("s1"));
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  auto events = events_until_turn_settled("device-1");
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);
}

// A runtime that has said nothing has no relay yet, only what its relay is to be made of: that
// holds nothing the shutdown lets go, even while the runtime lives on, and the runtime's going
// after the shutdown makes no relay.
TEST_F(RelayStartTest, ARelayNotYetStartedHoldsNothingPastTheShutdown) {
  admit("device-1");
  add_session("s1");
  subscribe("device-1", "s1");
  ASSERT_TRUE(coordinator->ensure_runtime("s1"));
  auto held = coordinator->runtime_for("s1");
  ASSERT_NE(held, nullptr);
  coordinator->shutdown();
  EXPECT_EQ(coordinator->hub().use_count(), 1);
  // Its broadcast closes now, and the relay's notice is called on the I/O thread (one thread,
  // in order): after it has run, still nothing holds the hub.
  held.reset();
  boost::asio::post(io, boost::asio::use_future).wait();
  EXPECT_EQ(coordinator->hub().use_count(), 1);
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
