// Registering, Trash and restore, the pending mark, expiry by the clock, and removal.
#include "hub_fixture.hpp"
#include "support/json/parse.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

// These tests follow a session through its states: registered, in Trash with a purge time,
// restored, expired and removed. set_lifecycle moves it between them, expiry follows from
// comparing the purge time with the manual clock, and the pending mark blocks commands for a
// while. Each state shows in two ways: the error code an append gets, and the notices that land in
// the queues of subscribed devices. Drains between the steps clear earlier notices so that later
// checks see the newest ones.
class Lifecycle : public HubFixture {
 protected:
  Lifecycle() {
    add_session("s1", "W");
    admit("dev-a");
    admit("dev-b");
  }
};

TEST_F(Lifecycle, TrashStopsTheSummaryAndRestoreKeepsIt) {
  hub->update_summary(
      "s1", FoldItem{support::json::parse(R"({"kind":"turn","status":"running","id":"t"})").value(),
                     std::nullopt});
  hub->update_summary(
      "s1",
      FoldItem{support::json::parse(R"({"kind":"approval","status":"pending","id":"a"})").value(),
               std::nullopt});
  // A running turn together with a pending approval reads as AwaitingInput, so the approval
  // outweighs the turn.
  EXPECT_EQ(hub->session_status("s1"), SummaryStatus::AwaitingInput);
  send("dev-a", session_subscribe("x", "s1"));
  send("dev-b", list_subscribe("l", {}, true));

  hub->set_lifecycle("s1", clock.now(), clock.now() + 100);
  // Trash ends the work in progress: the turn and the approval are both dropped from the summary,
  // and the status falls back to Idle.
  EXPECT_EQ(hub->session_status("s1"), SummaryStatus::Idle);
  // dev-b asked for trashed sessions as well, so it gets a change here and not a removal.
  auto b = drain("dev-b");
  auto changed = bodies<rpc::SessionSummaryChanged>(b);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed[0].summary->active_turn_id.has_value());
  EXPECT_FALSE(changed[0].summary->pending_interaction.has_value());
  EXPECT_EQ(bodies<rpc::SessionRoleChanged>(b),
            (std::vector{rpc::SessionRoleChanged{"s1", "viewer"}}));
  EXPECT_EQ(bodies<rpc::SessionRoleChanged>(drain("dev-a")),
            (std::vector{rpc::SessionRoleChanged{"s1", "viewer"}}));
  EXPECT_EQ(hub->role_for("s1"), "viewer");

  hub->set_lifecycle("s1", std::nullopt, std::nullopt);
  // Restoring gives the controller role back but does not revive the turn or the approval.
  EXPECT_EQ(hub->session_status("s1"), SummaryStatus::Idle);
  EXPECT_EQ(bodies<rpc::SessionRoleChanged>(drain("dev-a")),
            (std::vector{rpc::SessionRoleChanged{"s1", "controller"}}));
  EXPECT_FALSE(hub->lifecycle_error("s1").has_value());
  hub->set_lifecycle("ghost", 1, 2);  // unknown: nothing
  EXPECT_TRUE(drain("dev-a").empty());
}

TEST_F(Lifecycle, ExpiryComesWithTheClock) {
  // The purge time is 5 ahead: after 4 the session is merely trashed, and at exactly 5 it is
  // expired.
  hub->set_lifecycle("s1", clock.now(), clock.now() + 5);
  EXPECT_FALSE(hub->is_expired("s1"));
  EXPECT_EQ(append("dev-a", "s1", "c1").error->code, "session.trashed");
  clock.advance(4);
  EXPECT_FALSE(hub->is_expired("s1"));
  clock.advance(1);
  EXPECT_TRUE(hub->is_expired("s1"));
  // The same command id now gets a different error, so the earlier refusal was not kept as the
  // answer to c1.
  EXPECT_EQ(append("dev-a", "s1", "c1").error->code, "session.expired");
  // Subscribing to an expired session is answered with nothing at all.
  EXPECT_TRUE(send("dev-a", session_subscribe("x", "s1")).empty());
  EXPECT_FALSE(hub->is_expired("ghost"));
}

TEST_F(Lifecycle, ThePendingMarkIsASet) {
  hub->set_lifecycle_pending("s1", true);
  // Marked twice and cleared once. A counter would still stand at 1 and keep the session busy; a
  // set is empty again.
  hub->set_lifecycle_pending("s1", true);
  EXPECT_EQ(append("dev-a", "s1", "c1").error->code, "session.lifecycle_busy");
  hub->set_lifecycle_pending("s1", false);
  // c1 was refused while the mark was set and is accepted now, so a refused command may be sent
  // again under its id.
  EXPECT_EQ(append("dev-a", "s1", "c1").status, rpc::ReplyStatus::Accepted);
}

TEST_F(Lifecycle, RegisteringAgainReplacesAndFansOut) {
  send("dev-a", list_subscribe("l"));
  hub->register_session("s1", SummaryMeta("W", "other", "Renamed"));
  auto changes = bodies<rpc::SessionSummaryChanged>(drain("dev-a"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].revision, 1u);
  EXPECT_EQ(changes[0].summary->title, "Renamed");
  EXPECT_EQ(changes[0].summary->harness, "other");
}

TEST_F(Lifecycle, RemovingAnUnknownSessionOnlyClearsItsMark) {
  hub->set_lifecycle_pending("ghost", true);
  send("dev-a", list_subscribe("l"));
  // Were the mark left behind, the session registered below under the same id would refuse its
  // first append as busy.
  hub->remove_session("ghost");
  EXPECT_TRUE(drain("dev-a").empty());
  hub->register_session("ghost", SummaryMeta("W", "h", "t"));
  drain("dev-a");
  EXPECT_EQ(append("dev-a", "ghost", "c1").status, rpc::ReplyStatus::Accepted);
}

TEST_F(Lifecycle, RemovalTellsEveryoneOnceAndPurgesQueuedEvents) {
  add_session("s2", "W");
  send("dev-a", list_subscribe("l", {"W"}));
  send("dev-a", session_subscribe("x", "s1"));  // told through its list subscription
  send("dev-b", session_subscribe("x", "s1"));  // only follows the transcript,
  send("dev-b", session_subscribe("y", "s1"));  // with two subscriptions
  send("dev-b", session_subscribe("z", "s2"));
  admit("dev-c");
  send("dev-c", list_subscribe("other", {"V"}));
  // List l leaves out Trash, so this reaches dev-a as a removal and uses up its revision 1.
  hub->set_lifecycle("s1", clock.now(), clock.now() + 100);  // a removal notice already (rev 1)
  drain("dev-a");
  drain("dev-b");

  // Queued before the removal: an event and a chunk of s1, an event of s2.
  hub->set_lifecycle("s1", std::nullopt, std::nullopt);
  drain("dev-a");
  drain("dev-b");
  append("dev-a", "s1", "c1");
  // Removal purges queued events of s1 but leaves this chunk, which both devices still find in
  // their queues.
  hub->publish_stream("s1", rpc::StreamChunk{"st", 1, "harness.content", "x", "s1"});
  append("dev-a", "s2", "c2");

  hub->remove_session("s1");
  auto a = drain("dev-a");
  auto b = drain("dev-b");
  // dev-a does not follow s2, so its event loop has nothing left to check once the event of s1 is
  // purged; dev-b keeps the one event of s2.
  for (const auto* queue : {&a, &b}) {
    for (const auto& e : bodies<rpc::Event>(*queue)) EXPECT_EQ(e.session_id, "s2");
    EXPECT_EQ(bodies<rpc::StreamChunk>(*queue).size(), 1u);
  }
  EXPECT_EQ(bodies<rpc::Event>(b).size(), 1u);
  // The list subscription hears of it with its next revision, the follower once with 0.
  auto a_removed = bodies<rpc::SessionSummaryRemoved>(a);
  ASSERT_EQ(a_removed.size(), 1u);
  EXPECT_EQ(a_removed[0].session_id, "s1");
  // Trash, restore, the summaries of both appends, then the removal.
  EXPECT_EQ(a_removed[0].revision, 5u);
  // Without a list subscription there is no counter to take a revision from, hence 0, and two
  // subscriptions to s1 still give one notice.
  EXPECT_EQ(bodies<rpc::SessionSummaryRemoved>(b),
            (std::vector{rpc::SessionSummaryRemoved{0, "s1"}}));
  EXPECT_TRUE(bodies<rpc::SessionSummaryRemoved>(drain("dev-c")).empty());

  EXPECT_FALSE(hub->has_session("s1"));
  EXPECT_TRUE(hub->transcript_devices("s1").empty());
  // dev-b loses x and y along with s1, but its subscription z to s2 stays.
  EXPECT_EQ(hub->transcript_devices("s2"), std::vector<std::string>{"dev-b"});
  EXPECT_EQ(append("dev-a", "s1", "c9").error->code, "session.unknown");
  // The list subscription stays.
  hub->update_summary("s2", Rename{"still listed"});
  EXPECT_EQ(bodies<rpc::SessionSummaryChanged>(drain("dev-a")).size(), 1u);
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
