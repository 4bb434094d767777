// The five "adapter.auth." queries against the fake adapter: their refusals, the release of a
// provider's sessions before a credential change and the catalogs dropped with it.
#include <algorithm>

#include "adapter_fixture.hpp"
#include "agent_protocol_contracts/adapter_auth.hpp"
#include "authentication/sign_in_fixture.hpp"
#include "store/discovery_cache.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

namespace sign_in = authentication::testing;

// Sends sign-in queries to a coordinator whose adapters are scripted, then checks the replies
// together with their side effects: sessions retired, catalog changes announced and calls the
// adapter received. A test sends a query with on() or offer(), then reads an Ok reply with
// snapshot() or a refusal with expect_failure(). The coordinator, its store and its process pool
// come from the base fixture and are shared by the steps of one test, so order matters: earlier
// changes are drained with take_changes() before the step whose changes are checked.
class AuthenticationQueryTest : public AdapterTest {
 protected:
  AuthenticationQueryTest() { install("fake", sign_in::sign_in_script()); }

  // The device is fixed and the connection varies, because a sign-in flow belongs to the
  // connection that started it. request() admits the device on first use, and reply_of() records a
  // failure unless exactly one reply comes back.
  rpc::QueryReply on(std::uint64_t connection, std::string method, const json::Value& payload) {
    return reply_of(request(query(method, json::to_text(payload)), "device-1", connection));
  }

  // A wrong status is only recorded, since the fatal ASSERT form cannot be used in a function that
  // returns a value. A payload that does not parse yields a default json::Value.
  static json::Value snapshot(const rpc::QueryReply& reply) {
    EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok) << (reply.error ? reply.error->message : "");
    auto parsed = json::parse(reply.payload);
    return parsed ? *parsed : json::Value();
  }

  static void expect_failure(const rpc::QueryReply& reply, std::string_view message,
                             const std::string& what = {}) {
    EXPECT_EQ(reply.status, rpc::ReplyStatus::Rejected) << what;
    // Guards the dereferences below. It returns from this helper only, so the calling test goes
    // on.
    ASSERT_TRUE(reply.error) << what;
    EXPECT_EQ(reply.error->code, "adapter.authentication_failed") << what;
    EXPECT_EQ(reply.error->message, message) << what;
  }

  json::Value start_payload() const { return json::Object{{"id", "fake"}, {"methodId", "key"}}; }
};

TEST_F(AuthenticationQueryTest, MalformedQueriesAreRefused) {
  struct Case {
    std::string method;
    std::string payload;
    std::string_view message;
  };
  // Each row breaks one thing: the operation name first, then the payload's shape (a missing key,
  // an extra key, no JSON at all), then the id itself. An empty id and one of 129 characters get
  // the identity message, not the general one.
  const Case cases[] = {
      {"adapter.auth.", R"({"id":"fake"})", "Unsupported authentication operation."},
      {"adapter.auth.status", R"({"id":"fake"})", "Unsupported authentication operation."},
      {"adapter.auth.get", "{}", "Invalid authentication request."},
      {"adapter.auth.get", R"({"id":"fake","extra":1})", "Invalid authentication request."},
      {"adapter.auth.get", "not json", "Invalid authentication request."},
      {"adapter.auth.start", R"({"id":"fake"})", "Invalid authentication request."},
      {"adapter.auth.get", R"({"id":""})", "Invalid adapter identity."},
      {"adapter.auth.get", R"({"id":")" + std::string(129, 'f') + R"("})",
       "Invalid adapter identity."},
  };
  for (const auto& c : cases) {
    // The rows share one source position, so the method and payload are passed along to name the
    // row that failed.
    expect_failure(reply_of(offer(query(c.method, c.payload))), c.message,
                   c.method + " " + c.payload);
  }
  // The router leaves a stranger unanswered; the coordinator refuses one all the same.
  const auto stranger = coordinator->authentication_query(
      AgentCoordinator::SignIn::get, "device-2", 1, query("adapter.auth.get", R"({"id":"fake"})"));
  // request() would have admitted device-2 before sending, so the call above goes straight to the
  // coordinator.
  expect_failure(std::get<rpc::QueryReply>(*stranger.body),
                 "Authenticate to the Agent before managing adapters.");
}

TEST_F(AuthenticationQueryTest, StartReleasesIdleSessionsAndAnnouncesTheDroppedCatalogsInOrder) {
  const auto a = open("a");
  const auto b = open("b");
  const auto c = open("c");
  for (const auto& w : {a, b}) {
    (void)models("fake", w.id);
    // Leaves both catalogs holding an error, so the later check that the announced ones carry none
    // has something to prove.
    EXPECT_EQ(await_refreshed("fake", w.id).error->code, "adapter.sign_in_required");
  }
  // A third catalog of the adapter lives only in the store.
  ASSERT_TRUE(store::save_discovery(*store_, "0000000000000000:0",
                                    AdapterModels::pending("fake", c.id, 1)));
  auto first = add_live_session("s1", "fake");
  auto second = add_live_session("s2", "fake");
  // A session of another adapter serves as the control: it must survive the release.
  auto other = add_live_session("s3", "other");
  (void)take_changes();

  const auto state = snapshot(on(1, "adapter.auth.start", start_payload()));
  ASSERT_NE(state.find("flow"), nullptr) << json::to_text(state);
  EXPECT_EQ(count("fake", "auth_start"), 1u);
  EXPECT_TRUE(first->retired);
  EXPECT_TRUE(second->retired);
  EXPECT_FALSE(other->retired);
  EXPECT_FALSE(coordinator->has_session("s1"));
  EXPECT_TRUE(coordinator->has_session("s3"));

  // The expected order is by workspace id, not by opening order, so the ids are sorted before
  // comparing.
  std::vector<std::string> ids{a.id, b.id, c.id};
  std::sort(ids.begin(), ids.end());
  const auto changes = take_changes();
  // Two changes come from the catalogs of a and b and one from the catalog that c has only in the
  // store. The check is fatal because the loop indexes three entries.
  ASSERT_EQ(changes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(changes[i].id, "fake");
    EXPECT_EQ(changes[i].workspace_id, ids[i]);
    EXPECT_EQ(changes[i].model_discovery, ModelDiscovery::pending);
    EXPECT_FALSE(changes[i].error);
    // The first change has no predecessor, and with an unsigned index i - 1 would wrap at zero.
    if (i > 0) {
      EXPECT_GT(changes[i].revision, changes[i - 1].revision);
    }
  }
  // The stored catalog is gone with the rest.
  auto stored = store::load_discovery(*store_, "fake", c.id, "0000000000000000:0");
  // The outer value says that the load succeeded, the inner one whether a catalog was found; a
  // failed load must not pass for a dropped catalog.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

// Release is all or nothing: one working session refuses the whole change, and the idle one beside
// it is left alone too.
TEST_F(AuthenticationQueryTest, StartWhileASessionWorksReleasesNothing) {
  auto idle = add_live_session("s1", "fake");
  auto busy = add_live_session("s2", "fake", true);
  const auto reply = on(1, "adapter.auth.start", start_payload());
  expect_failure(reply,
                 "Wait for session setup and stop running turns before changing this adapter's "
                 "credentials.");
  // Pins the joined length, 77 characters from the first piece and 12 from the second,
  // independently of how the literal is split.
  EXPECT_EQ(reply.error->message.size(), 89u);
  EXPECT_FALSE(idle->retired);
  EXPECT_FALSE(busy->retired);
  // The refusal comes before the adapter is asked to begin anything.
  EXPECT_EQ(count("fake", "auth_start"), 0u);
}

TEST_F(AuthenticationQueryTest, GetChangesNothingAndShowsTheFlowOnlyToItsOwner) {
  const auto w = open("w");
  (void)models("fake", w.id);
  const auto cached = await_refreshed("fake", w.id);
  auto session = add_live_session("s1", "fake");

  EXPECT_EQ(snapshot(on(1, "adapter.auth.get", json::Object{{"id", "fake"}})).find("flow"),
            nullptr);
  EXPECT_FALSE(session->retired);
  EXPECT_TRUE(take_changes().empty());
  // The same revision as before the query shows that reading the sign-in state did not replace the
  // cached catalog.
  EXPECT_EQ(models("fake", w.id).revision, cached.revision);

  const auto started = snapshot(on(1, "adapter.auth.start", start_payload()));
  const auto* flow = started.find("flow");
  ASSERT_NE(flow, nullptr);
  // The id is taken from the reply because an answer has to name the flow it belongs to.
  const std::string flow_id = *flow->find("flowId")->if_string();

  // Another connection of the same device neither sees nor answers the flow.
  EXPECT_EQ(snapshot(on(2, "adapter.auth.get", json::Object{{"id", "fake"}})).find("flow"),
            nullptr);
  // One payload is sent from connection 2 and then from connection 1, so the connection is the
  // only difference between the refusal and the success.
  const json::Value respond =
      json::Object{{"id", "fake"},
                   {"flowId", flow_id},
                   {"interactionId", "i1"},
                   {"response", json::Object{{"kind", "secret"}, {"value", "sk-test"}}}};
  expect_failure(on(2, "adapter.auth.respond", respond),
                 "stale or unauthorized authentication interaction");
  // The refused answer must not use up or end the flow, or the owner could no longer complete it.
  EXPECT_NE(snapshot(on(1, "adapter.auth.get", json::Object{{"id", "fake"}})).find("flow"),
            nullptr);

  const auto answered = snapshot(on(1, "adapter.auth.respond", respond));
  EXPECT_EQ(*answered.find("status")->find("ready")->if_bool(), true) << json::to_text(answered);
  // The fake fills this map in report_readiness(), so at() throws if the coordinator never
  // reported the adapter.
  EXPECT_EQ(managed->readiness.at("fake"), true);
}

// A sign-in endpoint owns no share of its adapter's process, so the process counts as idle; the
// reaper still leaves it running while a flow is in progress, and stops it once the flow is over.
TEST_F(AuthenticationQueryTest, TheReaperKeepsTheProcessOfASignInInProgress) {
  const auto started = snapshot(on(1, "adapter.auth.start", start_payload()));
  const auto* flow = started.find("flow");
  ASSERT_NE(flow, nullptr);
  // Establishes that a process exists before reaping; otherwise the checks below could not tell a
  // kept process from one that was never started.
  ASSERT_EQ(coordinator->pool().provider_keys("fake").size(), 1u);
  EXPECT_EQ(coordinator->reap_idle_runtimes(std::chrono::seconds(1800), {}), 0u);
  EXPECT_EQ(coordinator->pool().provider_keys("fake").size(), 1u);
  EXPECT_EQ(count("fake", "shutdown"), 0u);

  // Answering the interaction completes the flow, which removes the reason to keep the process at
  // the next reaping.
  const json::Value respond =
      json::Object{{"id", "fake"},
                   {"flowId", *flow->find("flowId")->if_string()},
                   {"interactionId", "i1"},
                   {"response", json::Object{{"kind", "secret"}, {"value", "sk-test"}}}};
  (void)snapshot(on(1, "adapter.auth.respond", respond));
  (void)coordinator->reap_idle_runtimes(std::chrono::seconds(1800), {});
  EXPECT_TRUE(coordinator->pool().provider_keys("fake").empty());
  // The endpoint went with the process; the next sign-in query makes a new one.
  EXPECT_EQ(*snapshot(on(1, "adapter.auth.get", json::Object{{"id", "fake"}}))
                 .find("supported")
                 ->if_bool(),
            true);
}

// The release happens before the adapter's lack of sign-in is found out and is not undone by the
// refusal, so a failed start or logout still costs the adapter its idle sessions.
TEST_F(AuthenticationQueryTest, AnAdapterWithoutSignInStillHasItsSessionsReleased) {
  install("plain", json::Object{{"methods", json::Object{{"initialize", handshake({})}}}});
  const auto state = snapshot(on(1, "adapter.auth.get", json::Object{{"id", "plain"}}));
  EXPECT_EQ(*state.find("supported")->if_bool(), false);
  EXPECT_NE(state.find("unsupportedReason"), nullptr) << json::to_text(state);

  auto first = add_live_session("s1", "plain");
  expect_failure(on(1, "adapter.auth.start", json::Object{{"id", "plain"}, {"methodId", "key"}}),
                 "adapter authentication is unavailable");
  EXPECT_TRUE(first->retired);
  // The first session is already retired, so logout needs a fresh one to show that it releases
  // sessions as well.
  auto second = add_live_session("s2", "plain");
  expect_failure(on(1, "adapter.auth.logout", json::Object{{"id", "plain"}}),
                 "adapter authentication busy or unsupported");
  EXPECT_TRUE(second->retired);
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
