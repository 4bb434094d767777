// A device that subscribes again from its cursor while a turn streams, against the real
// `orbivel serve` with the fake adapter installed: each event reaches it once, whether in a
// catch-up or live.
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_script.hpp"
#include "coordinator/workspace.hpp"
#include "device.hpp"
#include "fake_catalog/adapter_package.hpp"
#include "serving.hpp"
#include "support/json/write.hpp"

namespace orbivel_e2e {
namespace {

namespace json = support::json;

class Resubscribing : public ServingTest {
 protected:
  // A turn of `items` finished items, each stored as one event as it comes.
  void serve(int items) {
    std::vector<json::Value> steps;
    for (int i = 0; i < items; ++i) steps.push_back(note(i));
    serve(steps);
  }

  static json::Value note(int i) {
    return item("note-" + std::to_string(i), "message", "completed");
  }

  void serve(const std::vector<json::Value>& steps) {
    std::filesystem::create_directories(workspace_);
    const auto script = base_.path() / "script.json";
    std::ofstream(script) << adapter_script(steps);
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    ASSERT_EQ(fake_catalog::install_adapter(data_dir() / "adapters", fake), std::nullopt);
    agent_ = start_serving(ready_);
    ASSERT_TRUE(ready_.is_object());
  }

  std::optional<Device> device(const std::string& id) {
    auto connected = Device::connect({.port = port_of(text(ready_, "listen_addr")),
                                      .fingerprint = text(ready_, "fingerprint"),
                                      .token = text(ready_, "token"),
                                      .device_id = id});
    if (auto* error = std::get_if<std::string>(&connected)) {
      ADD_FAILURE() << "device " << id << ": " << *error;
      return std::nullopt;
    }
    return std::move(std::get<Device>(connected));
  }

  void create_session(Device& device) {
    auto opened = device.agent_command("open-1", "workspace.open",
                                       json::to_text(object({{"path", workspace_.string()}})));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, rpc::ReplyStatus::Accepted);
    const std::string workspace_id =
        orbivel_agent::coordinator::workspace_id(std::filesystem::canonical(workspace_).string());
    auto created = device.agent_command(
        "create-1", "session.create",
        json::to_text(
            object({{"session_id", "s1"}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, rpc::ReplyStatus::Accepted)
        << (created->error ? created->error->code + ": " + created->error->message : "");
  }

  std::filesystem::path workspace_ = base_.path() / "workspace";
  std::unique_ptr<AgentProcess> agent_;
  json::Value ready_;
};

// The phone ends its subscription and subscribes again from the newest event it holds after
// every event it reads, a hundred times while the turn runs; its device fails the test on any
// event that arrives twice. It ends with exactly the events of a laptop that subscribed once.
TEST_F(Resubscribing, EveryEventArrivesOnceAndNoneIsMissing) {
  constexpr int kRounds = 100;
  serve(kRounds + kRounds / 2);
  auto phone = device("phone");
  auto laptop = device("laptop");
  ASSERT_TRUE(phone && laptop);
  create_session(*phone);
  ASSERT_TRUE(phone->subscribe("s1", std::nullopt));
  ASSERT_TRUE(laptop->subscribe("s1", std::nullopt));
  auto started =
      phone->command("s1", "c1", "turn.start", R"({"input":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, rpc::ReplyStatus::Accepted);

  std::vector<rpc::Event> received;
  int rounds = 0;
  bool settled = false;
  while (auto event = phone->next_event()) {
    received.push_back(std::move(*event));
    settled = settles_turn(received.back());
    if (settled) break;
    if (rounds < kRounds) {
      ASSERT_TRUE(phone->resubscribe("s1")) << "round " << rounds;
      ++rounds;
    }
  }
  ASSERT_TRUE(settled) << "the turn did not settle on the phone";
  EXPECT_EQ(rounds, kRounds) << "the turn ended before the phone had subscribed again enough";
  for (std::size_t i = 1; i < received.size(); ++i) {
    ASSERT_EQ(received[i].seq, received[0].seq + i) << "event " << i;
  }
  EXPECT_EQ(received, laptop->events_until(settles_turn));

  phone->close();
  laptop->close();
  agent_->close_input();
  expect_clean_exit(*agent_, 0);
}

// The phone's connection dies without the agent noticing: the agent still holds the old socket
// when the phone comes back on a new one, and the turn goes on only then. The new socket gets
// nothing of the session before it subscribes again from the newest event the phone holds, and
// then every event it missed once; its device fails the test on any event that arrives twice.
TEST_F(Resubscribing, APhoneBackOnANewSocketGetsWhatItMissedOnce) {
  const auto go_ahead = base_.path() / "go-ahead";
  std::vector<json::Value> steps{note(0), object({{"do", "await_file"}, {"path", go_ahead.string()}})};
  for (int i = 1; i <= 5; ++i) steps.push_back(note(i));
  serve(steps);
  auto phone = device("phone");
  auto laptop = device("laptop");
  ASSERT_TRUE(phone && laptop);
  create_session(*phone);
  ASSERT_TRUE(phone->subscribe("s1", std::nullopt));
  ASSERT_TRUE(laptop->subscribe("s1", std::nullopt));
  auto started =
      phone->command("s1", "c1", "turn.start", R"({"input":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, rpc::ReplyStatus::Accepted);
  auto held = phone->events_until([](const rpc::Event& event) {
    auto found = item_of(event);
    return found && found->id == "note-0";
  });
  ASSERT_FALSE(held.empty());

  auto back = device("phone");  // the old socket is left unread; the agent supersedes it
  ASSERT_TRUE(back);
  std::ofstream(go_ahead).put('\n');
  auto whole = laptop->events_until(settles_turn);
  ASSERT_FALSE(whole.empty());
  // Whatever the agent sent the new socket by now has arrived before the pong.
  ASSERT_TRUE(back->ping(1));
  ASSERT_TRUE(back->subscribe("s1", held.back().seq));
  auto rest = back->events_until(settles_turn);
  ASSERT_FALSE(rest.empty());
  held.insert(held.end(), rest.begin(), rest.end());
  for (std::size_t i = 1; i < held.size(); ++i) {
    ASSERT_EQ(held[i].seq, held[0].seq + i) << "event " << i;
  }
  EXPECT_EQ(held, whole);

  back->close();
  laptop->close();
  agent_->close_input();
  expect_clean_exit(*agent_, 0);
}

}  // namespace
}  // namespace orbivel_e2e
