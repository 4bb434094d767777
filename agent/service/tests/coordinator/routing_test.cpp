// The agent's router over a real coordinator, the control queries, and shutdown.
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "coordinator_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

// Compared with the reply's payload as text, so the order of the keys, the missing spaces and the
// explicit nulls all count.
constexpr std::string_view kEmptyCatalog =
    R"({"agent_support":{"minimum_version":null,"status":"supported"},"entries":[],)"
    R"("host":"linux-x64","refresh":null})";

using RoutingTest = CoordinatorTest;

// A handler made just to be refused: the test hands it to a method that already has one and
// expects the throw. It is a template because the three kinds of registration take handlers of
// different body types.
template <typename Body>
router::Handler<Body> bind_nothing() {
  return [](router::Caller, Body) -> boost::asio::awaitable<router::Replies> {
    co_return router::Replies{};
  };
}

// The message of a reply's error; empty without one.
std::string error_message(const Envelope& reply) {
  // The body is dereferenced without a check, so a reply must carry one.
  return std::visit(
      [](const auto& body) -> std::string {
        // Decided per body type at compile time: a body type without an `error` member would not
        // compile in the first branch, and gives the empty string instead.
        if constexpr (requires { body.error; }) {
          return body.error ? body.error->message : std::string();
        } else {
          return {};
        }
      },
      *reply.body);
}

// The agent's router has one handler for every row of the method table: none is missing, and
// none can be bound a second time. Each row's request reaches a handler of its own rather than a
// default ("unsupported method").
TEST_F(RoutingTest, EveryRowOfTheTableHasExactlyOneHandler) {
  namespace methods = agent_protocol_contracts::rpc::methods;
  auto routes = agent_routes(coordinator, pools.executors(io.get_executor()).blocking);
  EXPECT_TRUE(routes.unbound().empty());
  EXPECT_TRUE(routes.complete());
  admit("device-1");
  // The loop runs over the table itself, so a new row is tested without a change here. A row of a
  // kind the switch does not handle leaves `replies` empty and fails the size check below.
  for (const methods::Method& row : methods::kMethods) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    std::vector<Envelope> replies;
    switch (row.kind) {
      case methods::Kind::session_command:
        EXPECT_THROW(routes.command(name, bind_nothing<rpc::Command>()), std::logic_error);
        replies = request(AgentCoordinator::Body(rpc::Command{"c1", name, "{}", "s1"}));
        break;
      case methods::Kind::query:
        EXPECT_THROW(routes.query(name, bind_nothing<rpc::Query>()), std::logic_error);
        replies = request(AgentCoordinator::Body(query(name)));
        break;
      case methods::Kind::agent_command:
        EXPECT_THROW(routes.agent_command(name, bind_nothing<rpc::AgentCommand>()),
                     std::logic_error);
        replies = request(AgentCoordinator::Body(rpc::AgentCommand{"r1", name, "{}"}));
        break;
    }
    ASSERT_EQ(replies.size(), 1u);
    // Any other error passes: the requests carry bare payloads and "s1" was not added, so a
    // handler may well refuse them. What counts is that the refusal is not the default's.
    EXPECT_NE(error_message(replies[0]), "unsupported method: " + name);
  }
}

// What the defaults answer, which requests let the hub's queue follow, and what goes unanswered.
TEST_F(RoutingTest, UnknownMethodsGetTheirKindsDefaultAndOnlyTheHubsAnswersDrain) {
  auto routes = agent_routes(coordinator, pools.executors(io.get_executor()).blocking);
  admit("device-1");
  // Runs one route on the I/O context and blocks for its result, so it must be called from a
  // thread other than the one running `io`.
  auto routed = [&](AgentCoordinator::Body body, std::string device = "device-1") {
    auto future = boost::asio::co_spawn(
        io, routes.route(router::Caller{std::move(device), 1, nullptr}, env(std::move(body))),
        boost::asio::use_future);
    return future.get();
  };
  struct Case {
    std::string method;
    bool drain;
  };
  for (const Case& c : {Case{"workspaces.list", false}, Case{"harness.info", false},
                        Case{"session.info", true}, Case{"Adapters.list", true}}) {
    SCOPED_TRACE(c.method);
    auto answer = routed(query(c.method));
    ASSERT_EQ(answer.replies.size(), 1u);
    EXPECT_EQ(answer.drain, c.drain);
  }
  auto unknown = routed(query("nope"));
  ASSERT_EQ(unknown.replies.size(), 1u);
  EXPECT_EQ(std::get<rpc::QueryReply>(*unknown.replies[0].body).status,
            rpc::ReplyStatus::Unsupported);
  EXPECT_EQ(error_message(unknown.replies[0]), "unsupported method: nope");

  // The default for an agent command is an ack that repeats the request's id, and its envelope
  // carries protocol version 3.1.
  auto command = routed(rpc::AgentCommand{"r1", "x", ""});
  ASSERT_EQ(command.replies.size(), 1u);
  EXPECT_FALSE(command.drain);
  const auto& ack = std::get<rpc::AgentCommandAck>(*command.replies[0].body);
  EXPECT_EQ(ack.request_id, "r1");
  EXPECT_EQ(ack.status, rpc::ReplyStatus::Unsupported);
  EXPECT_EQ(command.replies[0].protocol_major, 3u);
  EXPECT_EQ(command.replies[0].protocol_minor, 1u);

  // A session command named like a query is a session command: the hub's refusals answer it.
  auto session_command = routed(rpc::Command{"c1", "workspaces.list", "{}", "s1"});
  ASSERT_EQ(session_command.replies.size(), 1u);
  EXPECT_TRUE(session_command.drain);
  // The session was not added, so this refusal shows that the kind of the body, not the method's
  // name, chose the path: the query of that name gives no such error.
  EXPECT_EQ(error_message(session_command.replies[0]), "unknown session");

  // The router takes no Ping, and a device the hub does not authenticate gets no answer.
  EXPECT_TRUE(routed(rpc::Ping{}).replies.empty());
  EXPECT_TRUE(routed(query("workspaces.list"), "stranger").replies.empty());
}

TEST_F(RoutingTest, CatalogWithoutManagedAdaptersIsTheBuiltInDocument) {
  const auto reply = reply_of(offer(query("adapter.catalog")));
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok);
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.request_id, "q1");
  EXPECT_EQ(reply.payload, kEmptyCatalog);
}

TEST_F(RoutingTest, CatalogEntriesCountTheirLiveSessions) {
  auto managed = std::make_shared<FakeManagedAdapters>();
  // Three shapes of entry: one whose `sessions` must be overwritten, one that has none yet, and
  // one whose id is not a string, which must still get zero counts.
  managed->catalog = json::Object{
      {"entries", json::Array{json::Object{{"id", "codex"}, {"sessions", "stale"}},
                              json::Object{{"id", "claude-code"}}, json::Object{{"id", 7}}}},
      {"host", "linux-x64"}};
  coordinator->attach_managed_adapters(managed);
  // For "codex" the busy s1 and the idle s2 give active 1 and loaded 2. The session of "opencode",
  // which has no entry in the catalog, must not add one.
  add_live_session("s1", "codex", /*busy=*/true);
  add_live_session("s2", "codex");
  add_live_session("s3", "opencode");

  const auto reply = reply_of(offer(query("adapter.catalog")));
  EXPECT_EQ(reply.payload, R"({"entries":[{"id":"codex","sessions":{"active":1,"loaded":2}},)"
                           R"({"id":"claude-code","sessions":{"active":0,"loaded":0}},)"
                           R"({"id":7,"sessions":{"active":0,"loaded":0}}],"host":"linux-x64"})");
}

TEST_F(RoutingTest, SessionsListNamesOnlyLiveRuntimes) {
  EXPECT_EQ(reply_of(offer(query("sessions.list"))).payload, "[]");
  add_live_session("s1", "codex");
  EXPECT_EQ(reply_of(offer(query("sessions.list"))).payload, R"(["s1"])");
  EXPECT_TRUE(coordinator->has_session("s1"));
  EXPECT_FALSE(coordinator->has_session("s2"));
  EXPECT_FALSE(coordinator->session_provider_id("s2"));
}

TEST_F(RoutingTest, ShutdownWaitsForEntriesInFlightAndThenAnswersNothing) {
  // An entry in flight holds the shutdown gate; make one wait inside the catalog snapshot.
  struct Blocking : FakeManagedAdapters {
    // A promise can be set once, so this snapshot may be taken a single time; a second call would
    // throw.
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
  managed->release = release.get_future().share();
  coordinator->attach_managed_adapters(managed);

  // The async policy is required: a deferred call would not run until `get`, and the wait for
  // `entered` would hang.
  auto in_flight = std::async(std::launch::async, [&] { return offer(query("adapter.catalog")); });
  // The query must be inside the snapshot before the shutdown begins, or the shutdown could win
  // the race and leave it unanswered.
  managed->entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { coordinator->begin_shutdown(); });
  // An EXPECT rather than an ASSERT: returning here would skip the release, and the destructor of
  // a future from `std::async` waits for its thread.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  shutdown.get();
  // The entry that came before the shutdown still gets its full answer.
  EXPECT_EQ(reply_of(in_flight.get()).status, rpc::ReplyStatus::Ok);

  EXPECT_TRUE(coordinator->shutting_down());
  EXPECT_TRUE(request(query("workspaces.list")).empty());
  // Even the hub's own queries go unanswered, and agent commands too.
  EXPECT_TRUE(request(query("session.history")).empty());
  EXPECT_TRUE(request(rpc::AgentCommand{"r1", "session.read", "{}"}).empty());
  // A second call returns with nothing in flight to wait for, and the state stays shut down.
  coordinator->begin_shutdown();
  EXPECT_TRUE(coordinator->shutting_down());
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
