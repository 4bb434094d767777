// Which envelopes the coordinator claims, the control queries, and shutdown.
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "coordinator_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

// Compared as exact text, so the order of the keys and the explicit nulls are part of what the
// test fixes.
constexpr std::string_view kEmptyCatalog =
    R"({"agent_support":{"minimum_version":null,"status":"supported"},"entries":[],)"
    R"("host":"linux-x64","refresh":null})";

using RoutingTest = CoordinatorTest;

// An empty optional means the coordinator leaves the envelope to the hub; a value, even an empty
// list, means it has claimed it.
TEST_F(RoutingTest, ClaimsAgentLevelRequestsAndLeavesTheRestToTheHub) {
  struct Case {
    std::string method;
    bool claimed;
  };
  // The last rows mark the edges of the matching: "adapter.auth." with nothing after the dot is
  // claimed while "adapter.auth" is not, and a capital letter is enough to lose the claim.
  const Case cases[] = {
      {"adapters.list", true},
      {"sessions.list", true},
      {"workspaces.list", true},
      {"adapter.catalog", true},
      {"filesystem.list_directory", true},
      {"adapter.models", true},
      {"adapter.limits", true},
      {"harness.selection", true},
      {"harness.info", true},
      {"harness.models", true},
      {"session.permissions.get", true},
      {"adapter.auth.get", true},
      {"adapter.auth.", true},
      {"adapter.auth", false},
      {"session.history", false},
      {"session.info", false},
      {"Adapters.list", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offer(query(c.method)).has_value(), c.claimed) << c.method;
  }
  // A per-session command is the hub's even when its method is a coordinator query's name.
  rpc::Command command{"c1", "workspaces.list", "{}", "s1"};
  EXPECT_FALSE(
      coordinator->handle_agent_connection("device-1", 1, AgentCoordinator::Body(command)));
  EXPECT_FALSE(
      coordinator->handle_agent_connection("device-1", 1, AgentCoordinator::Body(rpc::Ping{})));
  EXPECT_FALSE(coordinator->handle_agent_connection("device-1", 1, std::nullopt));

  // Even an agent command with the made-up method "x" and an empty payload is claimed and answered
  // with one ack, which must echo the request id.
  auto ack = coordinator->handle_agent_connection(
      "device-1", 1, AgentCoordinator::Body(rpc::AgentCommand{"r1", "x", ""}));
  // ASSERT and not EXPECT, because the lines below dereference the reply.
  ASSERT_TRUE(ack && ack->size() == 1);
  const auto& body = std::get<rpc::AgentCommandAck>(*ack->front().body);
  EXPECT_EQ(body.request_id, "r1");
  EXPECT_EQ(ack->front().protocol_major, 3u);
  EXPECT_EQ(ack->front().protocol_minor, 1u);
}

TEST_F(RoutingTest, CatalogWithoutManagedAdaptersIsTheBuiltInDocument) {
  const auto reply = reply_of(offer(query("adapter.catalog")));
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok);
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.request_id, "q1");
  EXPECT_EQ(reply.payload, kEmptyCatalog);
}

// With s1 busy and s2 idle, codex shows one active and two loaded. The "stale" value is
// overwritten, not kept. claude-code has no session and gets zeros, as does the entry whose id is
// a number. The opencode session matches no entry and adds none.
TEST_F(RoutingTest, CatalogEntriesCountTheirLiveSessions) {
  auto managed = std::make_shared<FakeManagedAdapters>();
  managed->catalog = json::Object{
      {"entries", json::Array{json::Object{{"id", "codex"}, {"sessions", "stale"}},
                              json::Object{{"id", "claude-code"}}, json::Object{{"id", 7}}}},
      {"host", "linux-x64"}};
  coordinator->attach_managed_adapters(managed);
  add_live_session("s1", "codex", /*busy=*/true);
  add_live_session("s2", "codex");
  add_live_session("s3", "opencode");

  const auto reply = reply_of(offer(query("adapter.catalog")));
  EXPECT_EQ(reply.payload, R"({"entries":[{"id":"codex","sessions":{"active":1,"loaded":2}},)"
                           R"({"id":"claude-code","sessions":{"active":0,"loaded":0}},)"
                           R"({"id":7,"sessions":{"active":0,"loaded":0}}],"host":"linux-x64"})");
}

TEST_F(RoutingTest, SessionsListNamesOnlyLiveRuntimes) {
  // With nothing live the payload is still an array, not an empty string or null.
  EXPECT_EQ(reply_of(offer(query("sessions.list"))).payload, "[]");
  add_live_session("s1", "codex");
  EXPECT_EQ(reply_of(offer(query("sessions.list"))).payload, R"(["s1"])");
  EXPECT_TRUE(coordinator->has_session("s1"));
  EXPECT_FALSE(coordinator->has_session("s2"));
  EXPECT_FALSE(coordinator->session_provider_id("s2"));
}

TEST_F(RoutingTest, UnknownControlQueryIsUnsupportedWithoutError) {
  // Calls the query handler directly, without the claiming step that offer goes through.
  const auto envelope = coordinator->on_control_query(query("nope"));
  const auto& reply = std::get<rpc::QueryReply>(*envelope.body);
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Unsupported);
  EXPECT_TRUE(reply.payload.empty());
  EXPECT_FALSE(reply.error);
}

// Runs the query and the shutdown on two threads in a forced order: the query is known to be
// inside snapshot before the shutdown starts, and it is let go only after the shutdown has been
// seen waiting.
TEST_F(RoutingTest, ShutdownWaitsForEntriesInFlightAndThenAnswersNothing) {
  // An entry in flight holds the shutdown gate; make one wait inside the catalog snapshot.
  struct Blocking : FakeManagedAdapters {
    // A promise can be fulfilled only once, so a second call of snapshot on this object would
    // throw; the test therefore sends a single catalog query before the shutdown.
    std::promise<void> entered;
    std::shared_future<void> release;
    json::Value snapshot() override {
      entered.set_value();
      release.wait();
      return FakeManagedAdapters::snapshot();
    }
  };
  auto managed = std::make_shared<Blocking>();
  std::promise<void> release;
  // Set before the adapters are attached, because snapshot waits on this future as soon as a query
  // reaches it.
  managed->release = release.get_future().share();
  coordinator->attach_managed_adapters(managed);

  auto in_flight = std::async(std::launch::async, [&] { return offer(query("adapter.catalog")); });
  // Without this wait the shutdown could begin before the query has entered, and there would be
  // nothing in flight for it to wait for.
  managed->entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { coordinator->begin_shutdown(); });
  // The query is still held inside snapshot, so begin_shutdown must not have returned after 50 ms.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  shutdown.get();
  // The query that was already running still gets its full answer, although the shutdown was
  // requested in the meantime.
  EXPECT_EQ(reply_of(in_flight.get()).status, rpc::ReplyStatus::Ok);

  EXPECT_TRUE(coordinator->shutting_down());
  // After the shutdown a query yields a value holding an empty list: claimed, so the hub does not
  // see it, but without a reply.
  auto after = offer(query("workspaces.list"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // Even the hub's own queries go unanswered; everything else is still the hub's.
  auto history = offer(query("session.history"));
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
  EXPECT_FALSE(
      coordinator->handle_agent_connection("device-1", 1, AgentCoordinator::Body(rpc::Ping{})));
  // A second shutdown must return instead of blocking, and it leaves the state as it was.
  coordinator->begin_shutdown();
  EXPECT_TRUE(coordinator->shutting_down());
}

// The test thread only blocks on the future and does not run io itself, so the reply can arrive
// only if the coroutine completes on another thread.
TEST_F(RoutingTest, AsyncOfferRunsOffTheCallingThread) {
  std::promise<std::optional<std::vector<Envelope>>> result;
  boost::asio::co_spawn(io,
                        coordinator->handle_agent_connection_async(
                            "device-1", 1, AgentCoordinator::Body(query("sessions.list"))),
                        [&](std::exception_ptr, std::optional<std::vector<Envelope>> replies) {
                          result.set_value(std::move(replies));
                        });
  EXPECT_EQ(reply_of(result.get_future().get()).payload, "[]");
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
