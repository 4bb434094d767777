#include "harness/shared_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fake_adapter_fixture.hpp"
#include "harness/pool.hpp"
#include "harness/runtime_key.hpp"
#include "support/async/task_set.hpp"

namespace orbivel_agent::harness {
namespace {

using boost::asio::awaitable;
using testing::array;
using testing::object;
namespace json = support::json;

class SharedBridgeTest : public testing::FakeAdapterTest {
 protected:
  std::shared_ptr<SharedBridge> start(json::Value script, PackageLease lease = nullptr) {
    auto bridge = SharedBridge::spawn_managed(io.get_executor(), fake(std::move(script)), {},
                                              std::move(lease), settings);
    EXPECT_TRUE(bridge);
    return bridge ? *bridge : nullptr;
  }
  std::size_t initializes_received() const {
    std::size_t n = 0;
    for (const auto& line : received())
      n += line.find("\"method\":\"initialize\"") != std::string::npos;
    return n;
  }
};

awaitable<void> handshake_into(
    std::shared_ptr<SharedBridge> bridge, std::string name,
    std::optional<support::Expected<SharedBridge::Handshake, Error>>& out) {
  out = co_await bridge->initialize(std::move(name), "0.1.15");
}

TEST_F(SharedBridgeTest, ConcurrentHandshakesSendOneInitialize) {
  // A slow answer, so that the second caller arrives while the first one waits.
  auto bridge = start(object(
      {{"methods",
        object({{"initialize",
                 object({{"delay_ms", 50},
                         {"result", object({{"protocol", object({{"min", 1}, {"max", 3}})},
                                            {"grammar", 1},
                                            {"adapter", object({{"id", "fake"},
                                                                {"displayName", "Fake"},
                                                                {"version", "1"},
                                                                {"harnessKind", "fake"}})},
                                            {"capabilities", array({"attachments.v1"})}})}})}})}}));
  std::optional<support::Expected<SharedBridge::Handshake, Error>> first, second;
  run([&]() -> awaitable<void> {
    support::async::TaskSet both(co_await boost::asio::this_coro::executor);
    both.spawn(handshake_into(bridge, "orbivel", first));
    both.spawn(handshake_into(bridge, "orbivel-discovery", second));
    co_await both.join();
  }());
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, **second);
  EXPECT_EQ((**first)->adapter.display_name, "Fake");
  EXPECT_EQ(bridge->handshake(), **first);
  EXPECT_EQ(
      received(),
      std::vector<std::string>{
          R"({"id":"1","jsonrpc":"2.0","method":"initialize","params":{"client":{"name":"orbivel","version":"0.1.15"},"grammar":{"max":1,"min":1},"hostCapabilities":["approvals","questions","reasoning.options.v1","permission.policy.v1"],"protocol":{"max":2,"min":2}}})"});
}

TEST_F(SharedBridgeTest, FailedHandshakeIsNotRemembered) {
  const json::Value adapter =
      object({{"id", "fake"}, {"displayName", "Fake"}, {"version", "1"}, {"harnessKind", "fake"}});
  auto result = [&](int min, int max, int grammar) {
    return object({{"result", object({{"protocol", object({{"min", min}, {"max", max}})},
                                      {"grammar", grammar},
                                      {"adapter", adapter},
                                      {"capabilities", array({})}})}});
  };
  auto bridge = start(
      object({{"methods",
               object({{"initialize", array({result(3, 4, 1), result(2, 2, 2),
                                             object({{"result", object({{"protocol", 2}})}}),
                                             object({{"error", object({{"message", "not yet"}})}}),
                                             result(2, 2, 1)})}})}}));
  run([&]() -> awaitable<void> {
    for (const char* expected :
         {"adapter protocol/grammar range mismatch", "adapter protocol/grammar range mismatch",
          "invalid initialize", "not yet"}) {
      auto failed = co_await bridge->initialize("orbivel", "0.1.15");
      EXPECT_FALSE(failed);
      if (!failed) {
        EXPECT_TRUE(failed.error().message.starts_with(expected)) << failed.error().message;
      }
    }
    auto accepted = co_await bridge->initialize("orbivel", "0.1.15");
    EXPECT_TRUE(accepted);
    auto again = co_await bridge->initialize("orbivel", "0.1.15");
    EXPECT_TRUE(again && *again == *accepted);
  }());
  EXPECT_EQ(initializes_received(), 5u);
}

TEST_F(SharedBridgeTest, FailedStartReleasesTheLease) {
  auto lease = std::make_shared<int>(1);
  std::weak_ptr<int> watched = lease;
  AdapterConfig config;
  config.program = "/nonexistent/adapter";
  auto bridge =
      SharedBridge::spawn_managed(io.get_executor(), config, {}, std::move(lease), settings);
  EXPECT_FALSE(bridge);
  EXPECT_TRUE(watched.expired());
}

TEST_F(SharedBridgeTest, PoolRunsOneProcessPerKeyAndReplacesOneThatDied) {
  HarnessPool pool;
  const json::Value script = object({{"default", object({{"dump", true}})}});
  HarnessConfig config;
  config.program = ORBIVEL_FAKE_ADAPTER;
  config.harness = "fake";
  const AdapterConfig launch = fake(script);
  config.args = launch.args;
  config.working_directory = launch.working_directory;
  const auto key = RuntimeKey::with_environment(config, {});
  int starts = 0;
  auto start = [&]() -> support::Expected<std::shared_ptr<SharedBridge>, Error> {
    ++starts;
    return SharedBridge::spawn_managed(io.get_executor(), config.adapter(), {}, nullptr, settings);
  };
  auto first = pool.acquire(key, start);
  auto again = pool.acquire(key, start);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(starts, 1);
  pool.add_session(key, "s1");

  const auto old_pid = (*first)->client()->pid();
  run((*first)->client()->shutdown());
  auto replaced = pool.acquire(key, start);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(starts, 2);
  EXPECT_NE((*replaced)->client()->pid(), old_pid);
  EXPECT_EQ(pool.hosted(key), 1u);
  auto dump = run((*replaced)->client()->request("dump", json::Object{}));
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump->find("pid"), json::Value((*replaced)->client()->pid()));
}

}  // namespace
}  // namespace orbivel_agent::harness
