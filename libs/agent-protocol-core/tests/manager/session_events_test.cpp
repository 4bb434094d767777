// Event sequencing: in-order delivery, buffering ahead of gaps, replay signals, the buffer cap.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"

namespace agent_protocol_core::multi::manager::testing {
namespace {

namespace me = manager_event;
using Seqs = std::vector<std::uint64_t>;

using Events = ManagerTest;

TEST_F(Events, TheNextEventIsHandedOutOnceAndFollowersWaitInOrder) {
  // The view stands at 10, so 11 is the next sequence and anything higher is ahead of it.
  subscribe_at(10);
  EXPECT_EQ(deliver(event(11)), ManagerEvent(me::Event{event(11)}));
  // A repeat of an event that is already held changes nothing.
  EXPECT_EQ(deliver(event(11)), ManagerEvent(me::Ignored{}));
  // Ignored here doesn't mean dropped: 12 is stored behind 11, but no second event is raised while
  // 11 is still waiting to be taken.
  EXPECT_EQ(deliver(event(12)), ManagerEvent(me::Ignored{}));
  EXPECT_EQ(seqs(manager_.in_order("s1")), (Seqs{11, 12}));
  // An event counts as released once it is in the in-order run, even though 12 was never handed
  // out by an event of its own.
  EXPECT_TRUE(manager_.is_released("s1", 12));
  EXPECT_EQ(seqs(manager_.buffered("s1")), Seqs{});
  EXPECT_EQ(manager_.latest_seen("s1"), 12u);

  // Taking them moves the cursor on; the next event is handed out again.
  auto taken = manager_.take_in_order("s1");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1], event(12));
  EXPECT_EQ(manager_.view("s1")->cursor, 12u);
  // Release marks go with the events, so after the take 11 is no longer marked although the cursor
  // has passed it.
  EXPECT_FALSE(manager_.is_released("s1", 11));
  EXPECT_EQ(deliver(event(13)), ManagerEvent(me::Event{event(13)}));
  // Acknowledging removes the held event and moves the cursor as a take does. The first call
  // returns 1 for the one event held, and the repeat finds none and returns 0.
  EXPECT_EQ(manager_.acknowledge("s1", 13), 1u);
  EXPECT_EQ(manager_.acknowledge("s1", 13), 0u);
  EXPECT_EQ(manager_.view("s1")->cursor, 13u);
}

TEST_F(Events, AGapIsSignalledOnceAndAResumeClosesIt) {
  subscribe_at(10);
  // With the cursor at 10, the arrival of 13 shows that 11 and 12 are missing. The signal names
  // 10, the point to replay from.
  EXPECT_EQ(deliver(event(13)), ManagerEvent(me::ReplayRequired{"s1", 10}));
  EXPECT_EQ(manager_.latest_seen("s1"), 13u);
  EXPECT_EQ(deliver(event(14)), ManagerEvent(me::Ignored{}));  // already signalled
  EXPECT_EQ(seqs(manager_.buffered("s1")), (Seqs{13, 14}));

  // The manager is copied before the resume so that the same two events can be played against a
  // second agent cursor further down.
  SessionManager at_fourteen = manager_;
  const auto sub = manager_.transcript_subscriptions().at("s1");
  // 11 and 12 fill the gap, and the buffered 13 and 14 then join the run. It ends at 14, the
  // agent's own cursor, so nothing is missing and the replay request is cleared.
  EXPECT_EQ(deliver(delta_resume(sub, 14, {event(11), event(12)})),
            ManagerEvent(me::Transcript{"s1"}));
  EXPECT_EQ(seqs(manager_.in_order("s1")), (Seqs{11, 12, 13, 14}));
  EXPECT_EQ(seqs(manager_.buffered("s1")), Seqs{});
  EXPECT_FALSE(manager_.replay_requested("s1"));

  // Had the agent known of events up to 20, the gap after 14 needs another replay.
  EXPECT_EQ(at_fourteen.on_envelope(from_agent(delta_resume(sub, 20, {event(11), event(12)}))),
            ManagerEvent(me::ReplayRequired{"s1", 10}));
  EXPECT_EQ(seqs(at_fourteen.in_order("s1")), (Seqs{11, 12, 13, 14}));
}

TEST_F(Events, EventsOutsideTheViewChangeNothing) {
  EXPECT_EQ(deliver(event(1)), ManagerEvent(me::Ignored{}));  // no view
  EXPECT_FALSE(manager_.latest_seen("s1"));
  EXPECT_FALSE(manager_.in_order("s1"));
  subscribe_at(10);
  // The event at the cursor is as old as those below it: with the cursor at 10, the first sequence
  // of interest is 11.
  for (std::uint64_t seq : {10u, 3u, 0u})
    EXPECT_EQ(deliver(event(seq)), ManagerEvent(me::Ignored{}));
  // The snapshot itself sets this to 10, and older events don't lower it.
  EXPECT_EQ(manager_.latest_seen("s1"), 10u);
  // 11 would be next for "s1", but "s2" has no view and sequences are counted per session.
  EXPECT_EQ(deliver(event(11, "s2")), ManagerEvent(me::Ignored{}));
}

TEST_F(Events, ResumeSkipsForeignAndOldEventsAndKeepsTheFirstCopy) {
  subscribe_at(10);
  // 13 is buffered behind the gap at 11 and 12, and this copy must survive the resume below.
  deliver(event(13));
  rpc::Event second_copy = event(13);
  second_copy.payload = "second";
  const auto sub = manager_.transcript_subscriptions().at("s1");
  // 9 and 10 are not above the cursor, 11 belongs to another session and 13 is already held, so
  // the gap stays open. A resume that leaves a gap signals again even though a replay was already
  // requested.
  EXPECT_EQ(deliver(delta_resume(sub, 13, {event(9), event(10), event(11, "s2"), second_copy})),
            ManagerEvent(me::ReplayRequired{"s1", 10}));
  EXPECT_EQ(seqs(manager_.buffered("s1")), (Seqs{13}));
  // "{}" is the payload of the first copy, so the later one did not overwrite it.
  EXPECT_EQ(manager_.buffered("s1")->at(13).payload, "{}");
}

TEST_F(Events, ResumeWithoutAViewStartsAtZeroAndTakesTheRole) {
  auto sent = manager_.subscribe_session("s1", std::nullopt);
  // This resume has no body at all, yet it still creates the view and applies the role.
  rpc::Subscribed empty{subscription_of(sent), rpc::SessionResume{}, "viewer"};
  EXPECT_EQ(deliver(empty), ManagerEvent(me::Transcript{"s1"}));
  EXPECT_EQ(manager_.view("s1")->cursor, 0u);
  EXPECT_EQ(manager_.latest_seen("s1"), 0u);
  EXPECT_EQ(manager_.roles().at("s1"), "viewer");

  EXPECT_EQ(deliver(resumed(subscription_of(sent), rpc::Snapshot{2, {event(1), event(2)}})),
            ManagerEvent(me::Transcript{"s1"}));
  EXPECT_EQ(seqs(manager_.in_order("s1")), (Seqs{1, 2}));
  // 3 would be the next event, but the subscription id is not one the manager issued, so the event
  // isn't stored. The last check of this test shows the run still ending at 2.
  EXPECT_EQ(deliver(delta_resume("sub-unknown", 3, {event(3)})), ManagerEvent(me::Ignored{}));
  // A repeat of an event held in order only marks it again.
  EXPECT_EQ(deliver(delta_resume(subscription_of(sent), 2, {event(2)})),
            ManagerEvent(me::Transcript{"s1"}));
  EXPECT_EQ(seqs(manager_.in_order("s1")), (Seqs{1, 2}));
}

TEST_F(Events, HistorySnapshotReplacesWhatItCovers) {
  subscribe_at(30);
  for (std::uint64_t seq = 31; seq <= 35; ++seq) deliver(event(seq));
  // 36 to 40 are missing, so 41 to 45 are buffered and a replay is requested, while 31 to 35 wait
  // in order.
  for (std::uint64_t seq = 41; seq <= 45; ++seq) deliver(event(seq));
  ASSERT_EQ(seqs(manager_.in_order("s1")), (Seqs{31, 32, 33, 34, 35}));
  ASSERT_TRUE(manager_.replay_requested("s1"));

  const auto sub = manager_.transcript_subscriptions().at("s1");
  // The snapshot covers everything up to 40, so 31 to 35 are discarded. The cursor becomes 40,
  // which makes 41 the next sequence, and the buffered run becomes in-order without a replay.
  EXPECT_EQ(deliver(history_resume(sub, history::write_history_page(page("s1", 40, {}, 40)))),
            ManagerEvent(me::History{"s1"}));
  EXPECT_EQ(manager_.view("s1")->cursor, 40u);
  EXPECT_EQ(seqs(manager_.in_order("s1")), (Seqs{41, 42, 43, 44, 45}));
  EXPECT_EQ(seqs(manager_.buffered("s1")), Seqs{});
  EXPECT_FALSE(manager_.is_released("s1", 33));
  EXPECT_TRUE(manager_.is_released("s1", 41));
  // The later events already seen count for more than the snapshot's 40.
  EXPECT_EQ(manager_.latest_seen("s1"), 45u);
  EXPECT_FALSE(manager_.replay_requested("s1"));
}

TEST_F(Events, AGapLongerThanOneResumeClosesFromTheTakenCursor) {
  subscribe_at(10);
  const auto sub = manager_.transcript_subscriptions().at("s1");
  // Both ends are included, so batch(11, 210) holds 200 events.
  auto batch = [](std::uint64_t from, std::uint64_t to) {
    std::vector<rpc::Event> events;
    for (std::uint64_t seq = from; seq <= to; ++seq) events.push_back(event(seq));
    return events;
  };
  // The agent's resume is bounded: 200 of the 500 events after 10.
  EXPECT_EQ(deliver(delta_resume(sub, 510, batch(11, 210))),
            ManagerEvent(me::ReplayRequired{"s1", 10}));
  // Taking is what makes progress: it moves the cursor from 10 to 210, so the next signal asks for
  // events after 210 instead of the same 200 again.
  EXPECT_EQ(manager_.take_in_order("s1").size(), 200u);
  EXPECT_EQ(manager_.view("s1")->cursor, 210u);
  EXPECT_EQ(deliver(delta_resume(sub, 510, batch(211, 410))),
            ManagerEvent(me::ReplayRequired{"s1", 210}));
  manager_.take_in_order("s1");
  // This batch reaches 510, the agent's cursor, so the resume ends with Transcript and no further
  // replay is requested.
  EXPECT_EQ(deliver(delta_resume(sub, 510, batch(411, 510))), ManagerEvent(me::Transcript{"s1"}));
  EXPECT_EQ(manager_.take_in_order("s1").back().seq, 510u);
}

class CappedEvents : public ManagerTest {
 protected:
  // The setting limits how many events are buffered ahead of a gap, here to three.
  CappedEvents() : ManagerTest(ManagerSettings{3}) {}
};

TEST_F(CappedEvents, BeyondTheCapAReplayIsAskedForInsteadOfBuffering) {
  subscribe_at(0);
  EXPECT_EQ(deliver(event(5)), ManagerEvent(me::ReplayRequired{"s1", 0}));
  deliver(event(6));
  deliver(event(7));
  // The buffer is full with 5, 6 and 7, so this event is not kept. It still raises the latest
  // sequence seen.
  EXPECT_EQ(deliver(event(1000000)), ManagerEvent(me::Ignored{}));  // replay already asked for
  EXPECT_EQ(seqs(manager_.buffered("s1")), (Seqs{5, 6, 7}));
  EXPECT_EQ(manager_.latest_seen("s1"), 1000000u);

  // After a resume that leaves the gap open, the next far event signals again.
  const auto sub = manager_.transcript_subscriptions().at("s1");
  // The resume brings nothing, so 1 to 4 are still missing before the buffered 5. Each such resume
  // signals anew, which lets the caller retry.
  EXPECT_EQ(deliver(delta_resume(sub, 0, {})), ManagerEvent(me::ReplayRequired{"s1", 0}));
  EXPECT_EQ(deliver(delta_resume(sub, 0, {})), ManagerEvent(me::ReplayRequired{"s1", 0}));

  // Events that close the gap are taken whatever the buffer holds.
  EXPECT_EQ(deliver(event(1)), ManagerEvent(me::Event{event(1)}));
  // When 4 arrives the run meets the buffered 5, and 5 to 7 move over behind it.
  for (std::uint64_t seq : {2u, 3u, 4u}) deliver(event(seq));
  EXPECT_EQ(seqs(manager_.in_order("s1")), (Seqs{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(seqs(manager_.buffered("s1")), Seqs{});
}

TEST_F(CappedEvents, AResumeKeepsTheNearestEventsAndAsksForTheRest) {
  subscribe_at(0);
  const auto sub = manager_.transcript_subscriptions().at("s1");
  // The events after a gap at 2: only the three nearest are held, the others come again.
  EXPECT_EQ(
      deliver(delta_resume(sub, 4, {event(1), event(3), event(4), event(5), event(6), event(7)})),
      ManagerEvent(me::ReplayRequired{"s1", 0}));
  EXPECT_EQ(seqs(manager_.in_order("s1")), (Seqs{1}));
  // 6 and 7 are over the cap of three and are dropped. Keeping the lowest sequences means that a
  // replay of 2 alone would extend the run to 5.
  EXPECT_EQ(seqs(manager_.buffered("s1")), (Seqs{3, 4, 5}));
  // Dropped events are counted too, so the manager knows how far the session has advanced.
  EXPECT_EQ(manager_.latest_seen("s1"), 7u);
}

}  // namespace
}  // namespace agent_protocol_core::multi::manager::testing
