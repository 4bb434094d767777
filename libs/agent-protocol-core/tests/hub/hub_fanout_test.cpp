// Session lists, summary and role notices, events, stream chunks and agent notifications.
#include "agent_protocol_core/multi/hub/stream_sequencer.hpp"
#include "hub_fixture.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

// These tests check who receives what when something changes in a session, and in which form. A
// change enters through the hub, is matched against the subscriptions of three admitted devices,
// and is read back by draining each device's queue. List subscriptions get summary changes and
// removals, numbered by a revision of their own, while session subscriptions get events and
// chunks; role notices go to both kinds, and agent notifications need no subscription. Sessions s1
// and s2 lie in different workspaces, W and V, so filtering shows. The last test covers the stream
// numbering without a hub.
class FanOut : public HubFixture {
 protected:
  FanOut() {
    add_session("s1", "W");
    add_session("s2", "V");
    admit("dev-a");
    admit("dev-b");
    admit("dev-c");
  }

  // Sorted, so that the tests do not depend on the order in which the hub lists sessions.
  std::vector<std::string> listed(const std::vector<std::string>& workspaces, bool trashed) {
    std::vector<std::string> ids;
    for (const auto& s : hub->session_list_for(workspaces, trashed)) ids.push_back(s.session_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Appends straight to the store, bypassing the hub, so nothing is fanned out until the test
  // publishes the event. A failed append marks the test as failed and returns an empty event
  // instead of dereferencing a missing one.
  Event stored(std::string session, std::string kind, std::string payload) {
    auto r = store->append(session, kind, std::move(payload), std::nullopt);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Event{};
  }
};

TEST_F(FanOut, SessionListsFollowWorkspaceTrashAndExpiry) {
  add_session("t", "W");
  hub->set_lifecycle("t", clock.now(), clock.now() + 10);
  add_session("x", "W");
  // The purge time equals the current time, which already counts as expired, so x is missing from
  // all three lists below, even from the one that includes Trash.
  hub->set_lifecycle("x", clock.now() - 5, clock.now());
  // An empty workspace list means no filter, so sessions of both W and V are returned.
  EXPECT_EQ(listed({}, false), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(listed({"W"}, false), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(listed({"W"}, true), (std::vector<std::string>{"s1", "t"}));
  for (const auto& s : hub->session_list_for({"W"}, true)) {
    if (s.session_id != "t") continue;
    EXPECT_EQ(s.role, "viewer");
    EXPECT_EQ(s.trashed_at, std::optional<std::uint64_t>(clock.now()));
    EXPECT_EQ(s.purge_after, std::optional<std::uint64_t>(clock.now() + 10));
  }
}

TEST_F(FanOut, SummaryNoticesCarryEachSubscriptionsOwnRevision) {
  send("dev-a", list_subscribe("all"));
  send("dev-a", list_subscribe("w", {"W"}));
  send("dev-b", list_subscribe("v", {"V"}));
  hub->update_summary("s1", Rename{"one"});
  hub->update_summary("s1", Rename{"two"});
  auto a = bodies<rpc::SessionSummaryChanged>(drain("dev-a"));
  ASSERT_EQ(a.size(), 4u);  // one per matching subscription per change
  std::vector<std::uint64_t> revisions;
  for (const auto& c : a) revisions.push_back(c.revision);
  // The order between two subscriptions of one connection is left open, so the numbers are sorted:
  // each subscription counts 1, 2 and together they give 1, 1, 2, 2.
  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 1, 2, 2}));
  // Whichever subscription comes last, its final notice belongs to the second rename.
  EXPECT_EQ(a.back().summary->title, "two");
  EXPECT_TRUE(drain("dev-b").empty());  // another workspace
}

TEST_F(FanOut, TrashedAndExpiredSessionsReachListsAsRemovals) {
  send("dev-a", list_subscribe("plain"));
  send("dev-b", list_subscribe("with-trash", {}, true));
  // The same change reads differently per subscription: a list without Trash sees the session
  // disappear, and one with Trash sees it change to role viewer.
  hub->set_lifecycle("s1", clock.now(), clock.now() + 10);
  auto plain = drain("dev-a");
  EXPECT_EQ(bodies<rpc::SessionSummaryRemoved>(plain),
            (std::vector{rpc::SessionSummaryRemoved{1, "s1"}}));
  auto with_trash = bodies<rpc::SessionSummaryChanged>(drain("dev-b"));
  ASSERT_EQ(with_trash.size(), 1u);
  EXPECT_EQ(with_trash[0].summary->role, "viewer");

  // Changes to a session in Trash are discarded.
  hub->update_summary("s1", Rename{"ignored"});
  hub->update_summary("ghost", Rename{"ignored"});
  EXPECT_TRUE(drain("dev-a").empty());

  // Reaches the purge time exactly. The fan-out is then asked for by hand, and the list with Trash
  // now gets a removal too, as its revision 2 after the change numbered 1.
  clock.advance(10);
  hub->fanout_summary("s1");
  EXPECT_EQ(bodies<rpc::SessionSummaryRemoved>(drain("dev-b")),
            (std::vector{rpc::SessionSummaryRemoved{2, "s1"}}));
}

TEST_F(FanOut, MarkingReadLowerStillFansOut) {
  // Done before the subscription, so the notice counted below comes from the second mark alone.
  hub->update_summary("s1", MarkRead{5});
  send("dev-a", list_subscribe("l"));
  hub->update_summary("s1", MarkRead{3});
  auto changes = bodies<rpc::SessionSummaryChanged>(drain("dev-a"));
  ASSERT_EQ(changes.size(), 1u);
  // The mark never moves back: after 5, marking 3 leaves 5, but the notice still goes out.
  EXPECT_EQ(changes[0].summary->last_read_seq, 5u);
}

TEST_F(FanOut, RoleChangesReachEverySubscribedConnectionOnce) {
  send("dev-a", session_subscribe("x", "s1"));
  send("dev-a", session_subscribe("y", "s1"));
  send("dev-a", list_subscribe("l"));
  send("dev-b", session_subscribe("x", "s2"));
  send("dev-b", list_subscribe("v", {"V"}));
  // The role notice is not limited to followers of s1: dev-b follows s2 and lists V, yet is told
  // as well. The three subscriptions of dev-a still give one notice.
  hub->fanout_role("s1");
  for (auto key : {"dev-a", "dev-b"}) {
    EXPECT_EQ(bodies<rpc::SessionRoleChanged>(drain(key)),
              (std::vector{rpc::SessionRoleChanged{"s1", "controller"}}))
        << key;
  }
  EXPECT_TRUE(drain("dev-c").empty());  // no subscription at all
}

TEST_F(FanOut, EventsGoOnceToEachFollowerInTheirHistoryForm) {
  send("dev-a", session_subscribe("x", "s1"));
  send("dev-a", session_subscribe("y", "s1"));  // two subscriptions, one copy
  send("dev-b", list_subscribe("l"));           // lists get no events
  send("dev-c", session_subscribe("x", "s2"));
  drain("dev-a");
  Event item = stored("s1", "harness.item", R"({"id":"m","kind":"message","status":"done"})");
  hub->publish_event("s1", item);
  auto events = bodies<rpc::Event>(drain("dev-a"));
  ASSERT_EQ(events.size(), 1u);
  // Followers must see the same form that the store gives for history, which need not equal the
  // event as it was appended.
  EXPECT_EQ(events[0], store->history_event(item).value());
  EXPECT_TRUE(drain("dev-b").empty());
  EXPECT_TRUE(drain("dev-c").empty());
  // Two subscriptions to one session still name the device once.
  EXPECT_EQ(hub->transcript_devices("s1"), std::vector<std::string>{"dev-a"});
}

TEST_F(FanOut, AnEventWithoutAHistoryFormGoesOutAsItsPreview) {
  send("dev-a", session_subscribe("x", "s1"));
  // Makes the store's history lookup fail, which forces the fallback. The event must still go out
  // with its own number, because a dropped one would leave a gap for followers.
  store->fail("history_event", "boom");
  Event big = stored("s1", "app.event", std::string(40000, 'x'));
  hub->publish_event("s1", big);
  auto events = bodies<rpc::Event>(drain("dev-a"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "{}");
  EXPECT_EQ(events[0].seq, big.seq);
}

TEST_F(FanOut, ChunksAreForwardedUnchangedAndDroppedForSessionsOutOfService) {
  send("dev-a", session_subscribe("x", "s1"));
  send("dev-b", list_subscribe("l"));
  drain("dev-b");
  StreamSequencer sequencer("s1");
  auto chunk = sequencer.push("st", "harness.content", "hello");
  hub->publish_stream("s1", chunk);
  EXPECT_EQ(bodies<rpc::StreamChunk>(drain("dev-a")), std::vector{chunk});
  EXPECT_TRUE(drain("dev-b").empty());

  hub->publish_stream("ghost", chunk);
  hub->set_lifecycle("s1", clock.now(), clock.now() + 10);
  // Throws away what the move to Trash queued, so the final check sees just what the two
  // publications after it add.
  drain("dev-a");
  hub->publish_stream("s1", chunk);
  hub->publish_event("s1", stored("s2", "app.event", "{}"));
  EXPECT_TRUE(drain("dev-a").empty());
}

TEST_F(FanOut, AgentNotificationsReachEveryAuthenticatedConnection) {
  // This device was admitted, so its silence below comes from the revoked grant alone.
  authorizer->revoke("grant-dev-c");
  waker->clear();
  hub->publish_agent_notification("adapters.changed", "{\"n\":1}");
  for (auto key : {"dev-a", "dev-b"}) {
    EXPECT_EQ(bodies<rpc::AgentNotification>(drain(key)),
              (std::vector{rpc::AgentNotification{"adapters.changed", "{\"n\":1}"}}));
  }
  EXPECT_TRUE(drain("dev-c").empty());
  // These notifications belong to no session, so the wake carries an empty session id.
  for (const auto& [key, session] : waker->wakes()) EXPECT_EQ(session, "");
  EXPECT_EQ(waker->wakes().size(), 2u);
}

TEST_F(FanOut, ACommandsEventReachesFollowersBeforeTheSummary) {
  send("dev-a", session_subscribe("x", "s1"));
  send("dev-a", list_subscribe("l"));
  send("dev-b", session_subscribe("x", "s1"));
  auto ack = append("dev-b", "s1", "c1", "{\"text\":\"hi\"}");
  EXPECT_EQ(ack.status, rpc::ReplyStatus::Accepted);
  auto queued = drain("dev-a");
  // The position in the queue is the point here: the event must come first, so that a client never
  // sees a latest_seq of 1 before event 1 itself.
  ASSERT_EQ(queued.size(), 2u);
  auto event = std::get<rpc::Event>(*queued[0].body);
  EXPECT_EQ(event.event_id, "s1:1");
  EXPECT_EQ(event.kind, "app.event");
  EXPECT_EQ(event.command_id, std::optional<std::string>("c1"));
  EXPECT_EQ(event.payload, "{\"text\":\"hi\"}");
  auto summary = std::get<rpc::SessionSummaryChanged>(*queued[1].body);
  EXPECT_EQ(summary.revision, 1u);
  EXPECT_EQ(summary.summary->latest_seq, 1u);
  // The sender follows s1 too and gets the event through its queue, in addition to the
  // acknowledgement.
  EXPECT_EQ(bodies<rpc::Event>(drain("dev-b")).size(), 1u);

  // A replay answers the same and publishes nothing.
  EXPECT_EQ(append("dev-b", "s1", "c1"), ack);
  // The repeat of c1 carried the default payload "{}" instead of the first text and still got the
  // same acknowledgement.
  EXPECT_TRUE(drain("dev-a").empty());
}

TEST(StreamSequencerTest, NumbersEachStreamFromOne) {
  StreamSequencer sequencer("s");
  std::vector<std::uint64_t> seqs;
  // Each stream id has its own counter: A, A, B, A gives 1, 2, 1, 3.
  for (auto id : {"A", "A", "B", "A"}) seqs.push_back(sequencer.push(id, "k", "p").seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 1, 3}));
  // Stream B continues at 2 although the kind has changed, since the kind plays no part in the
  // numbering.
  auto chunk = sequencer.push("B", "harness.content", "payload");
  EXPECT_EQ(chunk, (rpc::StreamChunk{"B", 2, "harness.content", "payload", "s"}));
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
