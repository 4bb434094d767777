#include <signal.h>

#include <cerrno>

#include "fake_adapter_fixture.hpp"
#include "harness/bridge_client.hpp"

namespace orbivel_agent::harness {
namespace {

using boost::asio::awaitable;
using testing::object;
namespace json = support::json;

class ShutdownTest : public testing::FakeAdapterTest {
 protected:
  // True once neither the child nor anything of its process group exists, zombies included.
  static bool gone(std::uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH &&
           ::kill(-static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
  }
  // A child that has answered one request: the shutdown's limit is not what a loaded machine
  // takes to start it, and a child ended before it read the shutdown would not have logged it.
  std::shared_ptr<BridgeClient> running(json::Value script) {
    auto client = spawn(std::move(script));
    EXPECT_TRUE(run(client->request("health", json::Object{})));
    return client;
  }
  std::size_t shutdowns_received() const {
    std::size_t n = 0;
    for (const auto& line : received())
      n += line.find("\"method\":\"shutdown\"") != std::string::npos;
    return n;
  }
};

TEST_F(ShutdownTest, EveryKindOfAdapterEndsReaped) {
  struct Case {
    const char* name;
    json::Value shutdown_answer;  // how the fake answers "shutdown"
  };
  const Case cases[] = {
      {"cooperates", object({{"result", nullptr}})},
      {"ignores shutdown", object({{"silent", true}, {"stay", true}})},
      {"answers but stays", object({{"result", nullptr}, {"stay", true}})},
      {"refuses", object({{"error", object({{"message", "busy"}})}, {"stay", true}})},
  };
  for (const auto& c : cases) {
    auto client = running(object({{"methods", object({{"shutdown", c.shutdown_answer}})}}));
    const auto pid = client->pid();
    run(client->shutdown());
    EXPECT_TRUE(client->is_closed()) << c.name;
    EXPECT_TRUE(gone(pid)) << c.name;
  }
  EXPECT_EQ(shutdowns_received(), 4u);
}

TEST_F(ShutdownTest, SecondShutdownSendsNothing) {
  auto client = running(object({}));
  run([&]() -> awaitable<void> {
    co_await client->shutdown();
    co_await client->shutdown();
  }());
  EXPECT_EQ(shutdowns_received(), 1u);
}

}  // namespace
}  // namespace orbivel_agent::harness
