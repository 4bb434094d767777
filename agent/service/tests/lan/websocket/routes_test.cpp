/*
 * Checks the bookkeeping that decides which socket of a device is current, first on the route
 * table alone and then through the two classes that consult it. The table tests register fake
 * sockets whose counters record wakes and supersede signals. The waker and query tests share a
 * fixture whose hub has already accepted a Hello for device "d", because their results depend on
 * the hub's authentication as well as on the table. Everything is called directly on the test's
 * thread, so counters can be read straight after each call.
 */
#include "lan/routes.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "lan/hub_waker.hpp"
#include "lan/query_route.hpp"

namespace orbivel_agent::lan {
namespace {

namespace hub = agent_protocol_core::multi::hub;
using Outcome = Registration::Outcome;

struct CountingNotifier : WakeNotifier {
  int wakes = 0;
  void notify() override { ++wakes; }
};

// The callback holds its own share of the counter, so it may still run after this object is gone,
// as when a test destroys its sockets before the routes.
struct Socket {
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  std::shared_ptr<int> superseded = std::make_shared<int>(0);
  SupersededSender sender() {
    return SupersededSender([count = superseded] { ++*count; });
  }
};

TEST(MultiConnectionRoutes, TheLargestConnectionNumberStaysCurrent) {
  struct Step {
    std::uint64_t connection;
    Outcome outcome;
    std::uint64_t other;
  };
  // Registrations of one device in this order, with what each one gets.
  const std::vector<std::vector<Step>> cases = {
      {{1, Outcome::registered, 0}, {2, Outcome::replaced, 1}},
      {{2, Outcome::registered, 0}, {1, Outcome::stale, 2}},
      {{3, Outcome::registered, 0}, {3, Outcome::stale, 3}},
      {{1, Outcome::registered, 0}, {5, Outcome::replaced, 1}, {4, Outcome::stale, 5}},
  };
  // In the last case connection 5 replaces 1, then 4 arrives late and is stale against 5, which
  // leaves the counters at 1, 0, 1.
  for (const auto& steps : cases) {
    MultiConnectionRoutes routes;
    std::vector<Socket> sockets(steps.size());
    std::uint64_t current = 0;
    std::size_t current_socket = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Registration r =
          routes.register_route("d", steps[i].connection, sockets[i].notifier, sockets[i].sender());
      EXPECT_EQ(r.outcome, steps[i].outcome) << i;
      EXPECT_EQ(r.other, steps[i].other) << i;
      // A stale registration leaves the expected current connection as it was.
      if (r.outcome != Outcome::stale) {
        current = steps[i].connection;
        current_socket = i;
      }
      // Only the current socket's signal is still pending: a stale newcomer's completed at
      // once, a replaced entry's fired.
      for (std::size_t j = 0; j <= i; ++j) {
        // Comparing with exactly 1 also catches a signal that fires twice, since earlier sockets
        // are checked again after each later step.
        EXPECT_EQ(*sockets[j].superseded, j == current_socket ? 0 : 1)
            << "socket " << j << " after step " << i;
      }
      EXPECT_TRUE(routes.is_current("d", current));
    }
  }
}

TEST(MultiConnectionRoutes, RemoveAndWakeTouchOnlyTheCurrentEntry) {
  MultiConnectionRoutes routes;
  Socket older, newer;
  routes.register_route("d", 1, older.notifier, older.sender());
  routes.register_route("d", 2, newer.notifier, newer.sender());
  // The older connection's late cleanup must not take away the newer one's route, so removal has
  // to name the current number.
  EXPECT_FALSE(routes.remove_if_current("d", 1));
  EXPECT_EQ(routes.wake("d"), 2u);
  EXPECT_EQ(newer.notifier->wakes, 1);
  EXPECT_EQ(older.notifier->wakes, 0);
  EXPECT_FALSE(routes.wake("other").has_value());
  EXPECT_TRUE(routes.remove_if_current("d", 2));
  EXPECT_FALSE(routes.is_current("d", 2));
  EXPECT_FALSE(routes.wake("d").has_value());
}

struct HubFixture {
  std::shared_ptr<hub::testing::FakeAuthorizer> authorizer =
      std::make_shared<hub::testing::FakeAuthorizer>();
  std::shared_ptr<hub::SessionHub> hub;
  std::shared_ptr<MultiConnectionRoutes> routes = std::make_shared<MultiConnectionRoutes>();

  // The grant comes before the Hello, whose token the hub checks; the single reply is expected
  // before any test goes on.
  HubFixture() {
    authorizer->grant("t", "cred", "d");
    hub = std::make_shared<hub::SessionHub>(
        std::make_shared<hub::testing::MemoryEventStore>(),
        agent_protocol_core::protocol::capabilities::default_agent(), authorizer);
    agent_protocol_contracts::rpc::Envelope hello;
    hello.protocol_major = 3;
    hello.protocol_minor = 1;
    hello.body = agent_protocol_contracts::rpc::Hello{3, 1, "t", "kit", "d"};
    EXPECT_EQ(hub->handle("d", hello).size(), 1u);
  }
};

TEST(HubWaker, WarnsOncePerPairUntilAWakeReachesASocket) {
  HubFixture f;
  HubWaker waker(f.routes, f.hub);
  // Returns all that the action wrote to standard error, so comparing it whole also detects a
  // repeated warning.
  auto warnings = [&](auto action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string line =
      "WARN multi-session outbound queued without a connection notifier device=d session=s1 "
      "connection=none\n";
  EXPECT_EQ(warnings([&] {
              waker.wake("d", "s1");
              waker.wake("d", "s1");
            }),
            line);
  // The successful wake is silent and rearms the warning: once the route is removed, the same
  // device and session are reported again.
  Socket socket;
  f.routes->register_route("d", 1, socket.notifier, socket.sender());
  EXPECT_EQ(warnings([&] { waker.wake("d", "s1"); }), "");
  EXPECT_EQ(socket.notifier->wakes, 1);
  f.routes->remove_if_current("d", 1);
  EXPECT_EQ(warnings([&] { waker.wake("d", "s1"); }), line);
  // A device the hub does not authenticate is not worth a warning.
  EXPECT_EQ(warnings([&] { waker.wake("stranger", "s1"); }), "");
}

TEST(QueryRoute, AnUnregisteredSnapshotAsksOnlyTheHub) {
  HubFixture f;
  auto lock = std::make_shared<support::Mutex>();
  QueryRoute unregistered{"d", f.hub, f.routes, lock, 1, false};
  QueryRoute registered{"d", f.hub, f.routes, lock, 1, true};
  EXPECT_TRUE(unregistered.is_current());
  // No route exists for "d" yet, which matters only to the snapshot marked as registered.
  EXPECT_FALSE(registered.is_current());
  Socket socket;
  f.routes->register_route("d", 1, socket.notifier, socket.sender());
  EXPECT_TRUE(registered.is_current());
  // Revoking leaves the route in the table, so both snapshots turn stale through the hub alone.
  f.authorizer->revoke("cred");
  EXPECT_FALSE(registered.is_current());
  EXPECT_FALSE(unregistered.is_current());
}

}  // namespace
}  // namespace orbivel_agent::lan
