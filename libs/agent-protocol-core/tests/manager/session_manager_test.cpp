// The connection and the sessions list: hello, welcome, notifications, list revisions.
#include "agent_protocol_core/multi/manager/session_manager.hpp"

#include <gtest/gtest.h>

#include "agent_protocol_contracts/discovery.hpp"
#include "manager_fixture.hpp"

namespace agent_protocol_core::multi::manager::testing {
namespace {

namespace me = manager_event;
namespace discovery = agent_protocol_contracts::discovery;

// The title defaults to "t" so that tests can tell an untouched entry from one replaced by a later
// change.
rpc::SessionSummary summary(std::string id, std::string title = "t") {
  rpc::SessionSummary s;
  s.session_id = std::move(id);
  s.title = std::move(title);
  s.status = rpc::SessionStatus::Idle;
  return s;
}

// The session list takes the place of a session resume in the same Subscribed body, and no role
// goes with it.
rpc::Subscribed list(std::string subscription_id, std::uint64_t revision,
                     std::vector<rpc::SessionSummary> sessions) {
  return rpc::Subscribed{std::move(subscription_id),
                         rpc::SessionList{std::move(sessions), revision}, std::nullopt};
}

using Connection = ManagerTest;

TEST_F(Connection, HelloCarriesTheCredentialsAndChangesNothing) {
  const rpc::Envelope hello = manager_.hello("desktop-discovery");
  EXPECT_EQ(hello,
            (rpc::Envelope{3, 1, rpc::Hello{3, 1, "token-1", "desktop-discovery", "device-1"}}));
  // A second hello is identical, so it can be built again for a reconnect without using up any
  // state.
  EXPECT_EQ(manager_.hello("desktop-discovery"), hello);
  // Identifiers are made from 1 on: hello used none.
  EXPECT_EQ(subscription_of(manager_.subscribe_sessions_list({}, false)), "sub-1");
}

TEST_F(Connection, WelcomeOfAnotherMajorVersionIsIgnored) {
  const std::vector<rpc::Capability> caps = {{"session.v1", 1}, {"transport.chunked", 1}};
  // The versions on both sides of 3 are tried, and zero as well. The capabilities must stay empty
  // after each.
  for (std::uint32_t major : {2u, 4u, 0u}) {
    EXPECT_EQ(manager_.on_envelope(from_agent(rpc::Welcome{3, 1, caps}, major)),
              ManagerEvent(me::Ignored{}));
  }
  EXPECT_TRUE(manager_.capabilities().empty());
  // The major version is right here, but there is no body to act on.
  EXPECT_EQ(manager_.on_envelope(rpc::Envelope{3, 1, std::nullopt}), ManagerEvent(me::Ignored{}));

  for (std::uint32_t minor : {0u, 7u}) {
    // The envelope's major decides, while its minor may be anything. The 9 and 9 inside the
    // welcome body are not compared.
    rpc::Envelope welcome{3, minor, rpc::Welcome{9, 9, caps}};
    EXPECT_EQ(manager_.on_envelope(welcome), ManagerEvent(me::Welcome{}));
    EXPECT_EQ(manager_.capabilities(), caps);
  }
  // A welcome replaces the capabilities instead of adding to them, so an empty list clears them.
  EXPECT_EQ(deliver(rpc::Welcome{3, 1, {}}), ManagerEvent(me::Welcome{}));
  EXPECT_TRUE(manager_.capabilities().empty());
}

TEST_F(Connection, DiscoveryNotificationsFeedTheCacheAndWelcomeForgetsAcceptedPairs) {
  discovery::AdapterModels models = discovery::AdapterModels::pending("A", "W", 7);
  const std::string models_json = discovery::write_adapter_models(models);
  // The notification goes two ways: into the cache, and unchanged to the caller.
  EXPECT_EQ(deliver(rpc::AgentNotification{"adapter.models.changed", models_json}),
            ManagerEvent(me::AgentNotification{"adapter.models.changed", models_json}));
  ASSERT_NE(manager_.discovery().snapshot("A", "W"), nullptr);
  // One key is recorded for the pair "A" and "W".
  EXPECT_EQ(manager_.discovery().accepted_keys().size(), 1u);

  // A new connection: the stored snapshot stays, but any revision may now replace it.
  EXPECT_EQ(deliver(rpc::Welcome{3, 1, {}}), ManagerEvent(me::Welcome{}));
  EXPECT_TRUE(manager_.discovery().accepted_keys().empty());
  ASSERT_NE(manager_.discovery().snapshot("A", "W"), nullptr);
  // The welcome has emptied the accepted keys, so this delivery has no earlier revision to be
  // measured against and replaces the stored snapshot.
  models.revision = 3;
  deliver(
      rpc::AgentNotification{"adapter.models.changed", discovery::write_adapter_models(models)});
  EXPECT_EQ(manager_.discovery().snapshot("A", "W")->revision, 3u);

  const std::vector<discovery::AdapterDescriptor> adapters = {{"A", "Adapter A", "", {}}};
  deliver(rpc::AgentNotification{"adapters.changed", discovery::write_adapter_list(adapters)});
  ASSERT_TRUE(manager_.discovery().adapters());
  // What the cache refuses is still a notification for the caller; the list stays.
  for (const char* payload : {"not json", "{\"harness\":1}", ""}) {
    EXPECT_EQ(deliver(rpc::AgentNotification{"adapters.changed", payload}),
              ManagerEvent(me::AgentNotification{"adapters.changed", payload}));
  }
  EXPECT_EQ(*manager_.discovery().adapters(), adapters);
  // Other kinds, even close ones, pass by the cache.
  EXPECT_EQ(deliver(rpc::AgentNotification{"Adapters.changed", "[]"}),
            ManagerEvent(me::AgentNotification{"Adapters.changed", "[]"}));
  EXPECT_EQ(*manager_.discovery().adapters(), adapters);
}

TEST_F(Connection, PassThroughsAndBodiesAClientNeverReceives) {
  // These bodies are handed to the caller as they came, without a matching request or
  // subscription.
  rpc::CommandAck ack{"cmd-1", rpc::ReplyStatus::Accepted, std::nullopt, "s1"};
  EXPECT_EQ(deliver(ack), ManagerEvent(me::CommandAck{ack}));
  rpc::StreamChunk chunk{"st", 2, "text", "hi", "s1"};
  EXPECT_EQ(deliver(chunk), ManagerEvent(me::StreamChunk{chunk}));
  EXPECT_EQ(deliver(rpc::Unsubscribed{"sub-9"}), ManagerEvent(me::Unsubscribed{"sub-9"}));
  // The role is stored even for a session that was never subscribed.
  EXPECT_EQ(deliver(rpc::SessionRoleChanged{"unknown", "viewer"}),
            ManagerEvent(me::RoleChanged{"unknown", "viewer"}));
  EXPECT_EQ(manager_.roles().at("unknown"), "viewer");

  // Most of these are bodies a client sends itself. The last two are replies to a request and a
  // subscription that this manager never made, so their ids match nothing.
  const std::vector<rpc::envelope::Body> ignored = {
      rpc::Hello{},
      rpc::Command{},
      rpc::Query{},
      rpc::Ping{},
      rpc::Pong{1},
      rpc::Subscribe{},
      rpc::Unsubscribe{},
      rpc::AgentCommand{},
      rpc::AgentCommandAck{"r", rpc::ReplyStatus::Ok, std::nullopt},
      rpc::QueryReply{"req-404", rpc::ReplyStatus::Ok, "{}", std::nullopt},
      rpc::Subscribed{"sub-1", std::nullopt, std::nullopt}};
  for (const auto& body : ignored) {
    // The index tells which alternative failed, since the loop hides it.
    EXPECT_EQ(deliver(body), ManagerEvent(me::Ignored{})) << body.index();
  }
}

class SessionsList : public ManagerTest {
 protected:
  // A list subscription whose state stands at revision 5 with sessions "a" and "b".
  void SetUp() override {
    // The list state must carry this id, and the manager stays pending until it arrives.
    list_id_ = subscription_of(manager_.subscribe_sessions_list({"w1"}, true));
    ASSERT_EQ(deliver(list(list_id_, 5, {summary("a"), summary("b")})),
              ManagerEvent(me::SummarySnapshot{5}));
  }
  std::string list_id_;
};

TEST_F(SessionsList, ChangesApplyInRevisionOrder) {
  EXPECT_EQ(manager_.list_workspace_ids(), std::vector<std::string>{"w1"});
  EXPECT_TRUE(manager_.list_include_trashed());
  EXPECT_FALSE(manager_.list_pending());
  // The current revision counts as stale too: with the list at 5, the first change accepted in
  // sequence is 6.
  for (std::uint64_t stale : {5u, 4u}) {
    EXPECT_EQ(deliver(rpc::SessionSummaryChanged{stale, summary("a", "stale")}),
              ManagerEvent(me::Ignored{}));
  }
  EXPECT_EQ(manager_.summaries().at("a").title, "t");

  EXPECT_EQ(deliver(rpc::SessionSummaryChanged{6, summary("a", "six")}),
            ManagerEvent(me::SummaryChanged{6}));
  EXPECT_EQ(manager_.summaries().at("a").title, "six");
  // Two revisions skipped: applied, and the caller hears it should resynchronise.
  EXPECT_EQ(deliver(rpc::SessionSummaryChanged{8, summary("c")}),
            ManagerEvent(me::SummaryResync{}));
  EXPECT_EQ(manager_.list_revision(), 8u);
  EXPECT_TRUE(manager_.summaries().contains("c"));
  // A change without a summary still moves the revision.
  EXPECT_EQ(deliver(rpc::SessionSummaryChanged{9, std::nullopt}),
            ManagerEvent(me::SummaryChanged{9}));
  EXPECT_EQ(manager_.summaries().size(), 3u);
}

TEST_F(SessionsList, ListStatesOlderThanTheLastAppliedAreIgnored) {
  EXPECT_EQ(deliver(list(list_id_, 4, {summary("x")})), ManagerEvent(me::Ignored{}));
  // A higher revision doesn't help when the id isn't that of the list subscription.
  EXPECT_EQ(deliver(list("sub-other", 9, {summary("x")})), ManagerEvent(me::Ignored{}));
  EXPECT_EQ(manager_.summaries().size(), 2u);
  // An equal revision replaces the list; a later duplicate entry wins.
  EXPECT_EQ(deliver(list(list_id_, 5, {summary("x", "first"), summary("x", "second")})),
            ManagerEvent(me::SummarySnapshot{5}));
  ASSERT_EQ(manager_.summaries().size(), 1u);
  EXPECT_EQ(manager_.summaries().at("x").title, "second");
}

TEST_F(SessionsList, WhilePendingOnlyTheListStateApplies) {
  // Subscribing again drops the known revision, so no single change can be placed in order until
  // the new list arrives.
  list_id_ = subscription_of(manager_.subscribe_sessions_list({}, false));
  EXPECT_TRUE(manager_.list_pending());
  EXPECT_FALSE(manager_.list_revision());
  // A low and a high revision are both tried, because without a base neither can be called stale
  // or next.
  EXPECT_EQ(deliver(rpc::SessionSummaryChanged{1, summary("x")}), ManagerEvent(me::Ignored{}));
  EXPECT_EQ(deliver(rpc::SessionSummaryChanged{99, summary("x")}), ManagerEvent(me::Ignored{}));
  EXPECT_EQ(deliver(rpc::SessionSummaryRemoved{7, "a"}), ManagerEvent(me::Ignored{}));
  // Revision 0 is below the earlier 5 but is accepted, since the new subscription starts with no
  // revision. The change at 1 then follows it directly.
  EXPECT_EQ(deliver(list(list_id_, 0, {summary("z")})), ManagerEvent(me::SummarySnapshot{0}));
  EXPECT_FALSE(manager_.list_pending());
  EXPECT_EQ(manager_.summaries().size(), 1u);
  EXPECT_EQ(deliver(rpc::SessionSummaryChanged{1, summary("x")}),
            ManagerEvent(me::SummaryChanged{1}));
}

TEST_F(SessionsList, RemovalsFollowTheRevisionsAndForgetTheSession) {
  EXPECT_EQ(deliver(rpc::SessionSummaryRemoved{5, "a"}), ManagerEvent(me::Ignored{}));
  EXPECT_EQ(deliver(rpc::SessionSummaryRemoved{6, "a"}), ManagerEvent(me::SummaryRemoved{"a"}));
  EXPECT_FALSE(manager_.summaries().contains("a"));
  // From 6 to 9, two revisions are missing. "b" is removed all the same, and the resync takes the
  // place of SummaryRemoved.
  EXPECT_EQ(deliver(rpc::SessionSummaryRemoved{9, "b"}), ManagerEvent(me::SummaryResync{}));
  EXPECT_EQ(manager_.list_revision(), 9u);
  EXPECT_TRUE(manager_.summaries().empty());
}

TEST_F(SessionsList, RemovalWithRevisionZeroConcernsSessionSubscriptionsOnly) {
  // Session "a" holds every kind of state: a view, a window, buffers, a role, a request.
  auto sent = manager_.subscribe_session("a", std::nullopt);
  // The page stands at 10 with a cursor at 3, which gives the session a window and something older
  // to request.
  deliver(history_resume(subscription_of(sent),
                         history::write_history_page(page("a", 10, {item("i", 3, 4)}, 3)),
                         "controller"));
  deliver(event(11, "a"));
  // 11 is held in order, and 13 leaves 12 missing, so the in-order run, the buffer and the replay
  // request are all in use.
  deliver(event(13, "a"));
  ASSERT_TRUE(manager_.request_older_history("a"));
  ASSERT_TRUE(manager_.replay_requested("a"));

  // "b" is in the list but has no session subscription, so a removal with revision 0 doesn't touch
  // it.
  EXPECT_EQ(deliver(rpc::SessionSummaryRemoved{0, "b"}), ManagerEvent(me::Ignored{}));
  EXPECT_TRUE(manager_.summaries().contains("b"));
  // "a" does have a session subscription, so it is removed from the list as well, without any
  // check against the list's revision.
  EXPECT_EQ(deliver(rpc::SessionSummaryRemoved{0, "a"}), ManagerEvent(me::SummaryRemoved{"a"}));
  // The revision stays at 5, so the next list change is still expected to be 6.
  EXPECT_EQ(manager_.list_revision(), 5u);
  EXPECT_FALSE(manager_.summaries().contains("a"));
  EXPECT_FALSE(manager_.transcript_subscriptions().contains("a"));
  EXPECT_FALSE(manager_.view("a"));
  EXPECT_FALSE(manager_.window("a"));
  EXPECT_FALSE(manager_.roles().contains("a"));
  EXPECT_FALSE(manager_.in_order("a"));
  EXPECT_FALSE(manager_.buffered("a"));
  EXPECT_FALSE(manager_.is_released("a", 11));
  EXPECT_FALSE(manager_.latest_seen("a"));
  EXPECT_FALSE(manager_.replay_requested("a"));
  EXPECT_TRUE(manager_.pending_history().empty());
  // Forgotten, the session's events go nowhere.
  EXPECT_EQ(deliver(event(12, "a")), ManagerEvent(me::Ignored{}));
}

// This manager has sent no subscription, so there is no revision to count from and no id to match.
// Revision 1 is therefore ignored even though nothing came before it.
TEST(SessionsListWithoutSubscription, ChangesAreIgnored) {
  SessionManager manager("d", "t");
  EXPECT_EQ(manager.on_envelope(from_agent(rpc::SessionSummaryChanged{1, summary("a")})),
            ManagerEvent(me::Ignored{}));
  EXPECT_EQ(manager.on_envelope(from_agent(rpc::SessionSummaryRemoved{1, "a"})),
            ManagerEvent(me::Ignored{}));
  // "sub-1" is the first id a manager issues, but this one has issued none yet, so guessing the
  // right form isn't enough.
  EXPECT_EQ(manager.on_envelope(from_agent(list("sub-1", 1, {summary("a")}))),
            ManagerEvent(me::Ignored{}));
  EXPECT_TRUE(manager.summaries().empty());
}

}  // namespace
}  // namespace agent_protocol_core::multi::manager::testing
