// Authentication, the outbound queues with their bound, release, and the waker.
#include "hub_fixture.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

// These tests drive the hub's per-connection state: whether a key is authenticated, what waits in
// its outbound queue, and when the waker is told. An envelope goes in through enqueue or one of
// the publish calls and comes out through drain, or through take_outbound where the overflow flag
// matters. A key needs a successful Hello before anything is queued for it, so the fixtures admit
// dev-a up front. Revocation, release, take-over and overflow each clear the queue but differ in
// what else they leave behind, which is what the separate tests pin down.
rpc::Envelope notice(std::string kind, std::string payload = "") {
  return env(rpc::AgentNotification{std::move(kind), std::move(payload)});
}

class Connections : public HubFixture {
 protected:
  Connections() {
    add_session("s1");
    admit("dev-a");
  }
};

TEST_F(Connections, QueuesHandOverEverythingOldestFirstAndWakeWithTheSession) {
  // Without a waker the envelopes must still queue; only the wake-up is lost, so a later drain
  // finds both.
  hub->set_waker(nullptr);
  hub->enqueue("dev-a", "s1", notice("one"));
  hub->enqueue("dev-a", "", notice("two"));
  EXPECT_TRUE(waker->wakes().empty());
  EXPECT_EQ(drain("dev-a"), (std::vector{notice("one"), notice("two")}));
  EXPECT_TRUE(drain("dev-a").empty());

  hub->set_waker(waker);
  hub->enqueue("dev-a", "s1", notice("three"));
  // A single wake is recorded: the two envelopes queued while no waker was set are not announced
  // afterwards.
  EXPECT_EQ(waker->wakes(), (std::vector<RecordingWaker::Wake>{{"dev-a", "s1"}}));
}

TEST_F(Connections, NothingIsQueuedForAConnectionWithoutHello) {
  hub->enqueue("stranger", "s1", notice("one"));
  EXPECT_TRUE(waker->wakes().empty());
  // The Hello comes after the enqueue, so an envelope kept aside for an unknown key would show up
  // in the drain below.
  admit("stranger");
  EXPECT_TRUE(drain("stranger").empty());
}

TEST_F(Connections, RevocationDiscardsTheQueueButKeepsTheEntry) {
  hub->enqueue("dev-a", "s1", notice("queued"));
  // Revoking the grant takes effect without any call to the hub: the next is_authenticated already
  // answers false.
  authorizer->revoke("grant-dev-a");
  EXPECT_FALSE(hub->is_authenticated("dev-a"));
  EXPECT_TRUE(drain("dev-a").empty());
  // Queued while the grant is revoked, so it must be dropped here; otherwise it would appear after
  // the new Hello.
  hub->enqueue("dev-a", "s1", notice("late"));
  // A new grant and Hello revive the same entry, with nothing left from before.
  authorizer->grant("tok-new", "grant-new", "dev-a");
  ASSERT_EQ(bodies<rpc::Welcome>(send("dev-a", hello_body("tok-new"))).size(), 1u);
  EXPECT_TRUE(drain("dev-a").empty());
}

TEST_F(Connections, ReleaseForgetsSubscriptionsCountersAndQueue) {
  // Releasing a key the hub has never seen must do nothing.
  hub->release_connection("never-said-hello");
  send("dev-a", list_subscribe("l"));
  send("dev-a", session_subscribe("s", "s1"));
  // Moves the counter of list l to 1, so a counter that survived the release would answer 2
  // further down.
  hub->bump_revision("dev-a", "l");
  hub->enqueue("dev-a", "s1", notice("queued"));

  hub->release_connection("dev-a");
  EXPECT_FALSE(hub->is_authenticated("dev-a"));
  EXPECT_TRUE(hub->transcript_devices("s1").empty());
  EXPECT_EQ(hub->bump_revision("dev-a", "l"), 1u);  // a fresh counter
  // Saying Hello again must not bring back the envelope queued before the release.
  admit("dev-a");
  EXPECT_TRUE(drain("dev-a").empty());
  hub->update_summary("s1", Rename{"x"});
  EXPECT_TRUE(drain("dev-a").empty());  // the list subscription went with the release
}

// The newer socket of a device keeps the device admitted and starts with nothing the older
// one subscribed to or left queued.
TEST_F(Connections, ATakeOverKeepsTheHelloAndForgetsTheOlderSocketsStreams) {
  send("dev-a", list_subscribe("l"));
  send("dev-a", session_subscribe("s", "s1"));
  hub->bump_revision("dev-a", "l");
  hub->enqueue("dev-a", "s1", notice("queued"));

  // Unlike a release, this keeps the key authenticated, while subscriptions, counters and queue go
  // just the same.
  hub->replace_connection("dev-a");
  EXPECT_TRUE(hub->is_authenticated("dev-a"));
  EXPECT_TRUE(hub->transcript_devices("s1").empty());
  EXPECT_EQ(hub->bump_revision("dev-a", "l"), 1u);
  EXPECT_TRUE(drain("dev-a").empty());
  hub->update_summary("s1", Rename{"x"});
  EXPECT_TRUE(drain("dev-a").empty());
  // No new Hello was sent, yet the notification arrives: the connection is emptied but still takes
  // envelopes.
  hub->publish_agent_notification("test.kind", "");
  EXPECT_EQ(drain("dev-a"), (std::vector{notice("test.kind")}));
}

// Queues belong to the device key, not to a socket, so one drain takes everything and the next
// finds nothing.
TEST_F(Connections, TwoSocketsOfOneDeviceShareOneQueue) {
  hub->enqueue("dev-a", "s1", notice("one"));
  hub->enqueue("dev-a", "s1", notice("two"));
  EXPECT_EQ(drain("dev-a").size(), 2u);  // whichever socket drains first
  EXPECT_TRUE(drain("dev-a").empty());
}

TEST_F(Connections, MatchesCredentialOnlyForTheConnectionsOwnCredential) {
  // A second valid token for the same device. It must not match, because the connection said Hello
  // with tok-dev-a.
  authorizer->grant("tok-other", "grant-other", "dev-a");
  EXPECT_TRUE(hub->matches_credential("dev-a", "tok-dev-a"));
  EXPECT_FALSE(hub->matches_credential("dev-a", "tok-other"));
  EXPECT_FALSE(hub->matches_credential("dev-a", "nonsense"));
  EXPECT_FALSE(hub->matches_credential("dev-b", "tok-dev-a"));
  // After the revocation even the connection's own token stops matching.
  authorizer->revoke("grant-dev-a");
  EXPECT_FALSE(hub->matches_credential("dev-a", "tok-dev-a"));
}

TEST_F(Connections, TheWakerMayCallBackIntoTheHub) {
  send("dev-a", session_subscribe("s", "s1"));
  send("dev-a", list_subscribe("l"));
  int calls = 0;
  // The callback calls back into the hub on purpose. If the hub held a non-recursive lock while
  // waking, these calls would block on it, so wake-ups have to happen after such a lock is
  // released.
  waker->on_wake = [&](std::string_view key, std::string_view session) {
    ++calls;
    EXPECT_TRUE(hub->is_authenticated(key));
    hub->lifecycle_error(session);
    hub->role_for(session);
    hub->transcript_devices(session);
    hub->session_status(session);
  };
  append("dev-a", "s1", "c1");  // event and summary fan-out under the lifecycle-pending lock
  hub->publish_stream("s1", rpc::StreamChunk{"st", 1, "harness.content", "x", "s1"});
  hub->set_lifecycle("s1", clock.now(), clock.now() + 60);
  hub->publish_agent_notification("adapters.changed", "{}");
  // A lower bound rather than an exact count: the append can wake twice, for its event and its
  // summary, and the stream chunk, the lifecycle change and the notification add at least one
  // each.
  EXPECT_GE(calls, 5);
}

// Builds count events with consecutive numbers starting at first, so app_events(4, 2) gives 4 and
// 5. They are made by hand and never pass through the store.
std::vector<rpc::Event> app_events(std::uint64_t first, std::uint64_t count) {
  std::vector<rpc::Event> events;
  for (std::uint64_t seq = first; seq < first + count; ++seq) {
    events.push_back(
        rpc::Event{seq, "e" + std::to_string(seq), "app.note", std::nullopt, "{}", "s1"});
  }
  return events;
}

// Envelopes that hold no event are skipped, so the result can be shorter than the input.
std::vector<std::uint64_t> seqs_of(const std::vector<rpc::Envelope>& envelopes) {
  std::vector<std::uint64_t> seqs;
  for (const auto& event : bodies<rpc::Event>(envelopes)) seqs.push_back(event.seq);
  return seqs;
}

// Events published together reach every follower in order, with one wake-up each.
TEST_F(Connections, EventsPublishedTogetherQueueInOrderWithOneWakeEach) {
  admit("dev-b");
  send("dev-a", session_subscribe("s", "s1"));
  send("dev-b", session_subscribe("s", "s1"));
  drain("dev-a");
  drain("dev-b");
  // Forget the wake-ups of the setup, so the comparison below sees just those of the publication.
  waker->clear();
  hub->publish_events("s1", app_events(1, 3));
  // Three events for two followers make six queued envelopes but two wakes. The comparison also
  // fixes the order, dev-a before dev-b.
  EXPECT_EQ(waker->wakes(), (std::vector<RecordingWaker::Wake>{{"dev-a", "s1"}, {"dev-b", "s1"}}));
  EXPECT_EQ(seqs_of(drain("dev-a")), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(seqs_of(drain("dev-b")), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Whatever was queued between two drains comes out in one, in the order it was queued.
TEST_F(Connections, SeveralPublicationsAndSingleEnvelopesDrainTogetherInOrder) {
  send("dev-a", session_subscribe("s", "s1"));
  drain("dev-a");
  hub->publish_events("s1", app_events(1, 3));
  hub->enqueue("dev-a", "", notice("between"));
  hub->publish_events("s1", app_events(4, 2));
  hub->publish_events("s1", app_events(6, 1));
  const auto drained = drain("dev-a");
  // 3 events, 1 notice, 2 events and 1 event make 7, which puts the notice at index 3, right after
  // the first batch.
  ASSERT_EQ(drained.size(), 7u);
  EXPECT_EQ(drained[3], notice("between"));
  EXPECT_EQ(seqs_of(drained), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(drain("dev-a").empty());
}

// Replaces the default hub with one whose queues hold 3 envelopes or 1000 bytes. The hub keeps
// sessions and admissions itself, so dev-a is admitted after make_hub, and a test that needs s1
// has to add it.
class BoundedQueues : public HubFixture {
 protected:
  BoundedQueues() {
    HubSettings settings;
    settings.max_queued_envelopes = 3;
    settings.max_queued_bytes = 1000;
    make_hub(protocol::capabilities::default_agent(), settings);
    admit("dev-a");
  }
};

TEST_F(BoundedQueues, AnOverflowDropsTheQueueAndMarksTheConnectionUntilItsNextHello) {
  // Three envelopes fill the queue exactly to its bound without overflowing; the fourth goes over.
  for (int i = 0; i < 3; ++i) hub->enqueue("dev-a", "", notice("n"));
  waker->clear();
  hub->enqueue("dev-a", "", notice("one too many"));
  EXPECT_EQ(waker->wakes().size(), 1u);  // the transport learns of it at once

  // Taken directly because drain returns just the envelopes and would hide the flag.
  auto drained = hub->take_outbound("dev-a");
  EXPECT_TRUE(drained.overflowed);
  EXPECT_TRUE(drained.envelopes.empty());
  hub->enqueue("dev-a", "", notice("dropped"));
  // Taking the queue does not clear the mark: the second take still reports the overflow, and
  // envelopes queued meanwhile are lost.
  EXPECT_TRUE(hub->take_outbound("dev-a").overflowed);

  // The device's next socket says Hello and starts clean.
  ASSERT_EQ(bodies<rpc::Welcome>(send("dev-a", hello_body("tok-dev-a"))).size(), 1u);
  hub->enqueue("dev-a", "", notice("fresh"));
  auto fresh = hub->take_outbound("dev-a");
  EXPECT_FALSE(fresh.overflowed);
  EXPECT_EQ(fresh.envelopes, std::vector{notice("fresh")});
}

TEST_F(BoundedQueues, EventsPublishedTogetherOverflowAsSingleOnesWould) {
  add_session("s1");
  send("dev-a", session_subscribe("s", "s1"));
  drain("dev-a");
  waker->clear();
  // Four events against a bound of three overflow inside one batch, and the transport is still
  // woken exactly once.
  hub->publish_events("s1", app_events(1, 4));
  EXPECT_EQ(waker->wakes().size(), 1u);
  EXPECT_TRUE(hub->take_outbound("dev-a").overflowed);
}

TEST_F(BoundedQueues, BytesCountAsWellAsEnvelopes) {
  // One payload of 600 bytes fits under 1000. Taking it frees its bytes, so the two that follow
  // are counted from zero: 1200 bytes overflow although two envelopes are within the bound of
  // three.
  hub->enqueue("dev-a", "", notice("big", std::string(600, 'x')));
  EXPECT_FALSE(hub->take_outbound("dev-a").overflowed);
  hub->enqueue("dev-a", "", notice("big", std::string(600, 'x')));
  hub->enqueue("dev-a", "", notice("big", std::string(600, 'x')));
  EXPECT_TRUE(hub->take_outbound("dev-a").overflowed);
  // A release followed by a new Hello also clears the overflow mark, so the small envelope queues
  // normally.
  hub->release_connection("dev-a");
  admit("dev-a");
  hub->enqueue("dev-a", "", notice("small"));
  EXPECT_EQ(hub->take_outbound("dev-a").envelopes.size(), 1u);
}

TEST_F(Connections, TheDefaultBoundHoldsBurstsOfLargeItems) {
  // Three 4 MiB items and a catch-up's worth of small events queue without an overflow.
  const std::string item(4 * 1024 * 1024, 'x');
  // The payloads alone come to 3 * 4194304 + 200 * 4096 = 13402112 bytes in 203 envelopes, and the
  // default settings must hold them all in one queue.
  for (int i = 0; i < 3; ++i) hub->enqueue("dev-a", "s1", notice("item", item));
  for (int i = 0; i < 200; ++i)
    hub->enqueue("dev-a", "s1", notice("event", std::string(4096, 'e')));
  auto drained = hub->take_outbound("dev-a");
  EXPECT_FALSE(drained.overflowed);
  EXPECT_EQ(drained.envelopes.size(), 203u);
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
