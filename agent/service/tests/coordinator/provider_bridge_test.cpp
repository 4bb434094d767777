// Pooled adapter processes per provider, and the sign-in endpoints on them, against the fake
// adapter.
#include <fstream>

#include <boost/asio/thread_pool.hpp>

#include "authentication/sign_in_fixture.hpp"
#include "coordinator/bridging.hpp"
#include "coordinator_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

namespace auth = authentication;
using auth::testing::initialize_answer;
using auth::testing::sign_in_script;
using harness::RuntimeOwner;

// The sign-in flows' pool, held by a base of its own so that it outlives the fixture's
// coordinator and I/O thread: an adapter's reply read there after a test's last step still
// resumes its requester on a strand of the pool, and that needs the pool's services.
struct ManagementPool {
  // Two threads. The pool's destructor stops it and joins them.
  boost::asio::thread_pool management{2};
};

// Asks the coordinator for pooled processes and sign-in endpoints while the tests change launch
// settings, fail the transport or drop connections. Tests steer it through `managed`, whose
// entries they edit after the coordinator is built. ManagementPool must stay the first base: bases
// are destroyed in reverse order, so the pool goes last.
class ProviderBridgeTest : protected ManagementPool, public CoordinatorTest {
 protected:
  // Pairs the I/O thread's executor with the pool's, as auth_wait() takes them to run a flow step.
  AdapterExecutors executors() { return {io.get_executor(), management.get_executor()}; }

  // The order matters: settings are changed before build(), and the manager is attached after it,
  // once there is a coordinator to attach it to.
  ProviderBridgeTest() {
    settings.authentication.request_limit = std::chrono::seconds(5);
    managed = std::make_shared<FakeManagedAdapters>();
    auto script = sign_in_script();
    // Discovery and the first check find the user signed out; later checks signed in.
    script["methods"]["auth_status"] =
        json::Array{auth::testing::answer(auth::testing::status("signed_out", false)),
                    auth::testing::answer(auth::testing::status("signed_out", false)),
                    auth::testing::answer(auth::testing::status("authenticated", true))};
    install("fake", script);
    // "plain" answers only initialize and offers no sign-in, the counterpart to "fake" in the
    // readiness test.
    install("plain",
            json::Object{{"methods", json::Object{{"initialize", initialize_answer(false)}}}});
    build();
    coordinator->attach_managed_adapters(managed);
  }

  // The fake adapter with `script`, installed as `id`.
  void install(const std::string& id, json::Value script) {
    // `script` is a by-value copy, so adding the log path leaves the caller's script as it was.
    script["log"] = (dir.path() / (id + ".log")).string();
    const auto path = dir.path() / (id + ".json");
    // The temporary stream closes the file at the end of the statement, so the script is complete
    // before a process can be started on it.
    std::ofstream(path) << json::to_text(script);
    harness::HarnessConfig config;
    config.harness = id;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {path.string()};
    config.working_directory = dir.path().string();
    config.ready = true;
    // Replaces an entry of the same ID. Tests later edit its environment to make the launch
    // differ.
    managed->installed[id] = {config, {}, std::nullopt};
  }

  // Shared with the coordinator, so edits made here during a test take effect at its next request,
  // and the readiness it reports can be read back.
  std::shared_ptr<FakeManagedAdapters> managed;
};

TEST_F(ProviderBridgeTest, OneProcessPerLaunchWhileItsOwnersRemain) {
  auto first = coordinator->provider_bridge("fake", RuntimeOwner::operation("limits-1"));
  ASSERT_TRUE(first) << first.error().message;
  // A second owner with an unchanged launch gets the same bridge; only the owner count grows, from
  // 1 to 2.
  auto again = coordinator->provider_bridge("fake", RuntimeOwner::operation("limits-2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bridge, first->bridge);
  EXPECT_EQ(coordinator->pool().hosted(first->key), 2u);

  // A new launch hash while the old process is owned is refused, and the old one runs on.
  managed->installed["fake"].environment["FAKE_VERSION"] = "2";
  auto refused = coordinator->provider_bridge("fake", RuntimeOwner::operation("limits-3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Release this provider's live sessions before changing its launch configuration.");
  EXPECT_FALSE(first->bridge->client()->is_closed());

  // Without owners it is stopped and the new launch started in its place.
  coordinator->pool().release_operation(first->key, "limits-1");
  // Both owners have to go. After the first release one would still remain, and the new launch
  // would be refused as before.
  coordinator->pool().release_operation(first->key, "limits-2");
  auto replaced = coordinator->provider_bridge("fake", RuntimeOwner::operation("limits-4"));
  ASSERT_TRUE(replaced) << replaced.error().message;
  // The key depends on the launch, so the changed environment gives a new one, while the pool
  // still holds one process for the provider.
  EXPECT_NE(replaced->key, first->key);
  EXPECT_TRUE(first->bridge->client()->is_closed());
  EXPECT_EQ(coordinator->pool().provider_keys("fake").size(), 1u);
}

// Losing the transport is handled at the next request for the provider: the dead bridge is
// replaced and the sessions bound to it are retired.
TEST_F(ProviderBridgeTest, ADeadProcessIsStartedAgainAndItsSessionsRetired) {
  auto first = coordinator->provider_bridge("fake", RuntimeOwner::session("s1"));
  ASSERT_TRUE(first);
  auto runtime = std::make_shared<FakeRuntime>();
  coordinator->register_runtime("s1", SessionEntry{runtime, first->key, first->bridge});
  // Stands in for the death of the process; the pool still has its entry and the session its
  // owner.
  first->bridge->client()->fail_transport();

  auto second = coordinator->provider_bridge("fake", RuntimeOwner::operation("limits-1"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(second->bridge, first->bridge);
  // The launch has not changed, so the key is the same and only the bridge is new. Code that holds
  // a key cannot tell from it that the process was replaced.
  EXPECT_EQ(second->key, first->key);
  EXPECT_TRUE(runtime->disconnected);
  EXPECT_TRUE(runtime->retired);
  EXPECT_FALSE(coordinator->has_session("s1"));
  EXPECT_EQ(coordinator->pool().hosted(second->key), 1u);  // the session owner is gone
}

TEST_F(ProviderBridgeTest, LaunchFailuresRecordNoOwner) {
  auto unknown = coordinator->provider_bridge("nobody", RuntimeOwner::operation("limits-1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown or unready harness: nobody");
  // Marks the package as being changed, which refuses a launch even though "fake" is installed and
  // ready.
  managed->busy_package = "fake";
  EXPECT_EQ(coordinator->provider_bridge("fake", RuntimeOwner::operation("x")).error().message,
            "adapter package operation in progress");
  // Neither attempt may leave an entry behind, or a process nobody uses would count as owned.
  EXPECT_TRUE(coordinator->pool().provider_keys("fake").empty());
}

TEST_F(ProviderBridgeTest, ReadinessFollowsTheAdaptersSignIn) {
  // Without sign-in support a provider is ready as it is; its flag is still reported.
  ASSERT_TRUE(coordinator->authentication_ready("plain"));
  EXPECT_EQ(managed->readiness.at("plain"), false);

  // The script still answers signed out at this point, so readiness fails and the manager is told
  // so.
  auto required = coordinator->authentication_ready("fake");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message, "adapter authentication required");
  EXPECT_EQ(managed->readiness.at("fake"), false);

  // Signed in through a flow, the same endpoint answers ready.
  auto endpoint = coordinator->authentication_endpoint("fake");
  ASSERT_TRUE(endpoint);
  // A device and its connection number; a flow belongs to the pair.
  const auth::Owner owner{"device-1", 1};
  ASSERT_TRUE(auth_wait(executors(), [&] { return endpoint->start("key", owner); }));
  // With a flow waiting for input, the answer changes from "required" to "in progress".
  EXPECT_EQ(coordinator->authentication_ready("fake").error().message,
            "authentication in progress");
  // The flow's ID is made at the start, so it has to be read from the snapshot before the flow can
  // be answered.
  const auto flow = endpoint->snapshot(owner).flow->flow_id;
  ASSERT_TRUE(auth_wait(executors(), [&] {
    return endpoint->respond(flow, "i1", {auth::AuthResponse::Kind::secret, "sk"}, owner);
  }));
  ASSERT_TRUE(coordinator->authentication_ready("fake"));
  EXPECT_EQ(managed->readiness.at("fake"), true);
  // The endpoint is kept through the whole flow, not made anew for each check.
  EXPECT_EQ(coordinator->authentication_endpoint("fake"), endpoint);
}

TEST_F(ProviderBridgeTest, ARunningFlowHoldsOffAReconfiguration) {
  // The _locked call is made with the provider's lock held. The block drops the guard before the
  // flow starts and before provider_bridge() is called, and only the endpoint pointer is carried
  // out of it.
  auto lock = coordinator->provider_lock("fake");
  std::shared_ptr<auth::Endpoint> endpoint;
  {
    auto guard = lock_session(lock);
    auto made = coordinator->authentication_endpoint_locked("fake");
    ASSERT_TRUE(made) << made.error().message;
    endpoint = *made;
  }
  const auth::Owner owner{"device-1", 1};
  ASSERT_TRUE(auth_wait(executors(), [&] { return endpoint->start("key", owner); }));

  managed->installed["fake"].environment["FAKE_VERSION"] = "2";
  // No session or operation owns the process here, so the refusal names the sign-in and not live
  // sessions.
  EXPECT_EQ(coordinator->provider_bridge("fake", RuntimeOwner::operation("x")).error().message,
            "authentication in progress");
  // The refused launch must leave the running flow's endpoint in place and open.
  EXPECT_EQ(coordinator->authentication_endpoint("fake"), endpoint);
  EXPECT_FALSE(endpoint->closed());
}

TEST_F(ProviderBridgeTest, ADisconnectReleasesOnlyThatConnectionsFlows) {
  install("other", sign_in_script());
  // Same device, different connection numbers, so matching by device alone would wrongly cancel
  // both flows.
  const auth::Owner first{"device-1", 1};
  const auth::Owner second{"device-1", 2};
  std::map<std::string, std::shared_ptr<auth::Endpoint>> endpoints;
  for (const auto& [provider, owner] : {std::pair{"fake", first}, std::pair{"other", second}}) {
    auto lock = coordinator->provider_lock(provider);
    auto guard = lock_session(lock);
    auto made = coordinator->authentication_endpoint_locked(provider);
    ASSERT_TRUE(made) << made.error().message;
    endpoints[provider] = *made;
    // `owner` is a structured binding, which lambdas could not capture directly before C++20; the
    // init-capture gives it a name of its own.
    ASSERT_TRUE(
        auth_wait(executors(), [&, &owner = owner] { return (*made)->start("key", owner); }));
  }

  coordinator->authentication_disconnected("device-1", 1);
  auto& released = endpoints["fake"];
  // The cancellation may finish after the call above returns, so the test waits for the flow to
  // end before reading its progress.
  auto cancelled =
      auth_wait(executors(), [&]() -> boost::asio::awaitable<support::Expected<void, Error>> {
        auto changes = released->changes();
        // A change need not be the last one, so busy() is checked again after each wait.
        while (released->busy()) {
          (void)co_await support::async::with_timeout(changes.changed(), std::chrono::seconds(10));
        }
        co_return support::Expected<void, Error>{};
      });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(released->snapshot(first).flow->progress, auth::AuthProgress::cancelled);
  // The flow on connection 2 is untouched and still waits for its answer.
  EXPECT_TRUE(endpoints["other"]->busy());
  EXPECT_EQ(endpoints["other"]->snapshot(second).flow->progress, auth::AuthProgress::waiting);
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
