// Coding sessions end to end: the real `orbivel serve` with the fake adapter installed as an
// adapter package, and devices on this computer driving it over pinned TLS.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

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
using adapter_protocol::item::ItemStatus;

const std::string kTurn = R"({"input":[{"type":"text","text":"hi"}]})";

// Seqs 1, 2, ... without a gap or a repeat.
void expect_every_event_once_in_order(const std::vector<rpc::Event>& events,
                                      std::uint64_t first = 1) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].seq, first + i) << "event " << i;
  }
}

std::optional<std::string> pending_id(const std::vector<rpc::Event>& events,
                                      std::string_view kind) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    auto found = item_of(*it);
    if (found && found->kind == kind && found->status == ItemStatus::pending) return found->id;
  }
  return std::nullopt;
}

std::function<bool(const rpc::Event&)> pending(std::string_view kind) {
  return [kind = std::string(kind)](const rpc::Event& event) {
    auto found = item_of(event);
    return found && found->kind == kind && found->status == ItemStatus::pending;
  };
}

// The processes `pid` started, as the kernel lists them for each of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream listed(task.path() / "children");
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

// The sockets among a process's open files ("socket:[inode]").
std::vector<std::string> sockets_of(pid_t pid) {
  std::vector<std::string> sockets;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code failed;
    const auto target = std::filesystem::read_symlink(fd.path(), failed).string();
    if (!failed && target.starts_with("socket:")) sockets.push_back(target);
  }
  return sockets;
}

class Sessions : public ServingTest {
 protected:
  // Installs the fake adapter with this script and starts the agent.
  void serve(const std::vector<json::Value>& steps) {
    std::filesystem::create_directories(workspace_);
    const auto script = base_.path() / "script.json";
    std::ofstream(script) << adapter_script(steps);
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    ASSERT_EQ(fake_catalog::install_adapter(data_dir() / "adapters", fake), std::nullopt);
    restart();
  }
  void restart() {
    agent_ = start_serving(ready_);
    ASSERT_TRUE(ready_.is_object());
  }

  Device device(const std::string& id) {
    auto connected = Device::connect({.port = port_of(text(ready_, "listen_addr")),
                                      .fingerprint = text(ready_, "fingerprint"),
                                      .token = text(ready_, "token"),
                                      .device_id = id});
    if (auto* error = std::get_if<std::string>(&connected)) {
      ADD_FAILURE() << "device " << id << ": " << *error;
      std::abort();
    }
    return std::move(std::get<Device>(connected));
  }

  // Opens the workspace and creates a session of the fake adapter in it.
  void create_session(Device& device, const std::string& session_id) {
    auto opened = device.agent_command("open-1", "workspace.open",
                                       json::to_text(object({{"path", workspace_.string()}})));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, rpc::ReplyStatus::Accepted)
        << (opened->error ? opened->error->message : "");
    const std::string workspace_id =
        orbivel_agent::coordinator::workspace_id(std::filesystem::canonical(workspace_).string());
    auto created = device.agent_command(
        "create-" + session_id, "session.create",
        json::to_text(object(
            {{"session_id", session_id}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, rpc::ReplyStatus::Accepted)
        << (created->error ? created->error->code + ": " + created->error->message : "");
  }

  void stop() {
    agent_->close_input();
    expect_clean_exit(*agent_, 0);
  }

  std::filesystem::path workspace_ = base_.path() / "workspace";
  std::unique_ptr<AgentProcess> agent_;
  json::Value ready_;
  std::vector<rpc::Event> accepted_;
};

// The first command of a brand-new session, sent the moment the session exists, runs a turn
// that streams to every subscribed device; an approval answered by two devices at once is
// applied once, and a question is answered from the second device.
TEST_F(Sessions, ATurnStreamsAndIsAnsweredFromASecondDevice) {
  std::vector<json::Value> steps = approval();
  for (auto& step : streamed_message(100)) steps.push_back(step);
  for (auto& step : question()) steps.push_back(step);
  serve(steps);
  Device phone = device("phone");
  create_session(phone, "s1");
  auto ack = phone.command("s1", "c1", "turn.start", kTurn);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->status, rpc::ReplyStatus::Accepted) << (ack->error ? ack->error->message : "");

  // The turn is already running: the devices ask for everything after the first event, so an
  // approval stored before they subscribed comes in their catch-up rather than in a history page.
  ASSERT_TRUE(phone.subscribe("s1", 1));
  Device laptop = device("laptop");
  ASSERT_TRUE(laptop.subscribe("s1", 1));
  auto seen = laptop.events_until(pending(adapter_protocol::item::kind::kApproval));
  ASSERT_FALSE(seen.empty());
  const auto approval_id = pending_id(seen, adapter_protocol::item::kind::kApproval);
  ASSERT_TRUE(approval_id);
  (void)phone.events_until(pending(adapter_protocol::item::kind::kApproval));

  // Both answer at once; exactly one answer is applied.
  const std::string answer = R"({"itemId":")" + *approval_id + R"(","actionId":"allow_once"})";
  ASSERT_TRUE(phone.send_command("s1", "answer-phone", "approval.answer", answer));
  auto from_laptop = laptop.command("s1", "answer-laptop", "approval.answer", answer);
  auto from_phone = phone.command("s1", "answer-phone", "approval.answer", answer);
  ASSERT_TRUE(from_laptop && from_phone);
  EXPECT_EQ((from_laptop->status == rpc::ReplyStatus::Accepted) +
                (from_phone->status == rpc::ReplyStatus::Accepted),
            1);

  auto more = laptop.events_until(pending(adapter_protocol::item::kind::kQuestion));
  ASSERT_FALSE(more.empty());
  const auto question_id = pending_id(more, adapter_protocol::item::kind::kQuestion);
  ASSERT_TRUE(question_id);
  auto answered = laptop.command("s1", "q-laptop", "question.answer",
                                 R"({"itemId":")" + *question_id + R"(","answers":["b"]})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, rpc::ReplyStatus::Accepted);
  auto rest = laptop.events_until(settles_turn);
  ASSERT_FALSE(rest.empty());
  seen.insert(seen.end(), more.begin(), more.end());
  seen.insert(seen.end(), rest.begin(), rest.end());
  expect_every_event_once_in_order(seen, seen.front().seq);
  EXPECT_EQ(item_of(seen.back())->status, ItemStatus::completed);
  std::size_t approvals_settled = 0;
  for (const auto& event : seen) {
    auto found = item_of(event);
    approvals_settled += found && found->id == *approval_id && found->status != ItemStatus::pending;
  }
  EXPECT_EQ(approvals_settled, 1u);

  // The message reached both devices as it streamed, and the phone saw the same events.
  auto on_phone = phone.events_until(settles_turn);
  ASSERT_FALSE(on_phone.empty());
  EXPECT_EQ(on_phone.back(), seen.back());
  EXPECT_GT(laptop.stream_chunks(), 0u);
  EXPECT_GT(phone.stream_chunks(), 0u);
  phone.close();
  laptop.close();
  stop();
}

// A device that drops out in the middle of a turn gets every event it missed, once and in
// order, when it comes back; and fifty devices that connect at once each get the whole log.
TEST_F(Sessions, DevicesThatWereAwayCatchUpOnceAndInOrder) {
  std::vector<json::Value> steps = streamed_message(20);
  for (auto& step : approval()) steps.push_back(step);
  serve(steps);
  Device phone = device("phone");
  create_session(phone, "s1");
  ASSERT_TRUE(phone.subscribe("s1", std::nullopt));
  ASSERT_TRUE(phone.command("s1", "c1", "turn.start", kTurn));
  auto before = phone.events_until(pending(adapter_protocol::item::kind::kApproval));
  ASSERT_FALSE(before.empty());
  expect_every_event_once_in_order(before);
  const auto approval_id = pending_id(before, adapter_protocol::item::kind::kApproval);
  phone.close();

  Device laptop = device("laptop");
  ASSERT_TRUE(laptop.subscribe("s1", before.back().seq));
  auto answered = laptop.command("s1", "a", "approval.answer",
                                 R"({"itemId":")" + *approval_id + R"(","actionId":"allow_once"})");
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, rpc::ReplyStatus::Accepted);
  const auto after = laptop.events_until(settles_turn);
  ASSERT_FALSE(after.empty());
  laptop.close();

  Device back = device("phone");
  ASSERT_TRUE(back.subscribe("s1", before.back().seq));
  const auto missed = back.events_until(settles_turn);
  EXPECT_EQ(missed, after);
  expect_every_event_once_in_order(missed, before.back().seq + 1);
  back.close();

  // Each from an address of its own (127.0.0.2 and on), as devices on a network are: the port
  // lets one address open only a few connections at a time.
  constexpr int kDevices = 50;
  std::vector<std::vector<rpc::Event>> logs(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      auto connected = Device::connect({.port = port_of(text(ready_, "listen_addr")),
                                        .fingerprint = text(ready_, "fingerprint"),
                                        .token = text(ready_, "token"),
                                        .device_id = "device-" + std::to_string(i),
                                        .source = "127.0.0." + std::to_string(2 + i)});
      if (auto* socket = std::get_if<Device>(&connected)) {
        if (socket->subscribe("s1", 1)) logs[i] = socket->events_until(settles_turn);
        socket->close();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each held the first event and gets all the others.
  std::vector<rpc::Event> whole(before.begin() + 1, before.end());
  whole.insert(whole.end(), after.begin(), after.end());
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(logs[i], whole) << "device " << i;
  stop();
}

// An agent killed in the middle of a turn, with a device connected and the adapter child alive,
// loses no event it accepted. Started again at once on the same port, while the device's
// connection to the killed agent is still closing, it binds; it settles the interrupted turn
// once, as failed, and its sessions are all still there and run turns again.
TEST_F(Sessions, AKilledAgentStartedAgainSettlesTheInterruptedTurn) {
  std::vector<json::Value> steps = streamed_message(5);
  for (auto& step : approval()) steps.push_back(step);
  serve(steps);
  const std::string address = text(ready_, "listen_addr");
  // Connected through the kill and the restart.
  Device old_phone = device("phone");
  create_session(old_phone, "s1");
  ASSERT_TRUE(old_phone.subscribe("s1", std::nullopt));
  ASSERT_TRUE(old_phone.command("s1", "c1", "turn.start", kTurn));
  accepted_ = old_phone.events_until(pending(adapter_protocol::item::kind::kApproval));
  ASSERT_FALSE(accepted_.empty());
  std::optional<std::string> turn_id;
  for (const auto& event : accepted_) {
    auto found = item_of(event);
    if (found && found->kind == adapter_protocol::item::kind::kTurn) turn_id = found->id;
  }
  ASSERT_TRUE(turn_id);
  // The adapter, alive in the turn, holds none of the agent's sockets: none outlives the agent.
  const auto children = children_of(agent_->pid());
  ASSERT_FALSE(children.empty());
  for (const pid_t child : children) {
    EXPECT_EQ(sockets_of(child), std::vector<std::string>{}) << "process " << child;
  }
  agent_->send_signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_exit(kStopLimit));

  agent_ = start({"--managed", "--addr", address});
  ready_ = read_ready(*agent_);
  ASSERT_TRUE(ready_.is_object()) << agent_->errors();
  EXPECT_EQ(text(ready_, "listen_addr"), address);
  Device phone = device("phone");
  // Holding the first event, the device gets every later one.
  ASSERT_TRUE(phone.subscribe("s1", 1));
  auto replayed = phone.events_until(settles_turn);
  ASSERT_GE(replayed.size() + 1, accepted_.size());
  for (std::size_t i = 1; i < accepted_.size(); ++i) EXPECT_EQ(replayed[i - 1], accepted_[i]);
  expect_every_event_once_in_order(replayed, 2);
  EXPECT_EQ(item_of(replayed.back())->id, *turn_id);
  EXPECT_EQ(item_of(replayed.back())->status, ItemStatus::failed);

  // A new turn in the same session runs to its end. Up to there the killed turn was settled
  // once, and the message and approval it left open were settled.
  auto ack = phone.command("s1", "c2", "turn.start", kTurn);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->status, rpc::ReplyStatus::Accepted) << (ack->error ? ack->error->message : "");
  auto later = phone.events_until(pending(adapter_protocol::item::kind::kApproval));
  ASSERT_FALSE(later.empty());
  const auto approval_id = pending_id(later, adapter_protocol::item::kind::kApproval);
  ASSERT_TRUE(approval_id);
  auto answered = phone.command("s1", "a2", "approval.answer",
                                R"({"itemId":")" + *approval_id + R"(","actionId":"allow_once"})");
  ASSERT_TRUE(answered);
  auto rest = phone.events_until(settles_turn);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(item_of(rest.back())->status, ItemStatus::completed);
  replayed.insert(replayed.end(), later.begin(), later.end());
  replayed.insert(replayed.end(), rest.begin(), rest.end());
  std::size_t settlements = 0;
  std::map<std::string, ItemStatus> before_new_turn;  // the killed turn's items, as last stored
  bool new_turn = false;
  for (const auto& event : replayed) {
    auto found = item_of(event);
    if (!found) continue;
    settlements += found->id == *turn_id && adapter_protocol::item::is_terminal(found->status);
    new_turn =
        new_turn || (found->kind == adapter_protocol::item::kind::kTurn && found->id != *turn_id);
    if (!new_turn) before_new_turn[found->id] = found->status;
  }
  EXPECT_EQ(settlements, 1u);
  for (const auto& [id, status] : before_new_turn) {
    EXPECT_TRUE(adapter_protocol::item::is_terminal(status)) << id;
  }
  // The session is still there: it can be marked read up to its newest event.
  auto read = phone.agent_command(
      "read-1", "session.read",
      R"({"session_id":"s1","seq":)" + std::to_string(replayed.back().seq) + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, rpc::ReplyStatus::Accepted);
  phone.close();
  old_phone.close();
  stop();
}

// A turn stores ten tool items 10 ms apart, then streams its message in 20 content frames: every
// following device, one alone or fifty at once, gets all 20 frames before the settled message.
TEST_F(Sessions, EveryDeviceGetsAMessagesContentBeforeTheSettledMessage) {
  constexpr std::size_t kDeltas = 20;
  std::vector<json::Value> steps;
  for (int i = 0; i < 10; ++i) {
    steps.push_back(item("tool-" + std::to_string(i), "tool", "completed"));
    steps.push_back(object({{"do", "sleep_ms"}, {"ms", 10}}));
  }
  for (auto& step : streamed_message(kDeltas)) steps.push_back(step);
  serve(steps);
  std::vector<Device> devices;
  devices.push_back(device("device-0"));
  create_session(devices[0], "s1");
  ASSERT_TRUE(devices[0].subscribe("s1", std::nullopt));
  for (const std::size_t count : {std::size_t{1}, std::size_t{50}}) {
    while (devices.size() < count) {
      devices.push_back(device("device-" + std::to_string(devices.size())));
      ASSERT_TRUE(devices.back().subscribe("s1", std::nullopt));
    }
    std::vector<std::size_t> chunks_before_turn;
    for (const auto& each : devices) chunks_before_turn.push_back(each.stream_chunks());
    auto ack = devices[0].command("s1", "turn-" + std::to_string(count), "turn.start", kTurn);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, rpc::ReplyStatus::Accepted);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      auto events = devices[i].events_until(settles_turn);
      ASSERT_FALSE(events.empty()) << "device " << i << " of " << count;
      auto settled = std::find_if(events.begin(), events.end(), [](const rpc::Event& event) {
        auto found = item_of(event);
        return found && found->kind == adapter_protocol::item::kind::kMessage &&
               found->status == ItemStatus::completed;
      });
      ASSERT_NE(settled, events.end()) << "device " << i << " of " << count;
      EXPECT_EQ(devices[i].stream_chunks_before(*settled) - chunks_before_turn[i], kDeltas)
          << "device " << i << " of " << count;
    }
  }
  for (auto& each : devices) each.close();
  stop();
}

// An adapter that writes each message's item and its first delta back to back, as real ones
// do, and its last delta right before the settled item: on every device, a message's content
// frames arrive after the stored item that opened it and before the one that settled it, one
// device alone or fifty at once.
TEST_F(Sessions, ContentFramesArriveBetweenTheirItemsOpeningAndItsSettling) {
  constexpr int kMessages = 3;
  constexpr int kDeltas = 6;
  std::vector<json::Value> steps;
  for (int m = 0; m < kMessages; ++m) {
    const std::string id = "m" + std::to_string(m);
    auto delta = [&](int i) { return content_line(id, "word" + std::to_string(i) + " "); };
    // A completed tool item first, so the message's item is not the only store work in flight.
    steps.push_back(burst({item_line("tool-" + id, "tool", "completed"),
                           item_line(id, "message", "running"), delta(0)}));
    for (int i = 1; i + 1 < kDeltas; ++i) steps.push_back(burst({delta(i)}));
    steps.push_back(burst({delta(kDeltas - 1), item_line(id, "message", "completed")}));
  }
  serve(steps);
  std::vector<Device> devices;
  devices.push_back(device("device-0"));
  create_session(devices[0], "s1");
  ASSERT_TRUE(devices[0].subscribe("s1", std::nullopt));
  for (const std::size_t count : {std::size_t{1}, std::size_t{50}}) {
    while (devices.size() < count) {
      devices.push_back(device("device-" + std::to_string(devices.size())));
      ASSERT_TRUE(devices.back().subscribe("s1", std::nullopt));
    }
    std::vector<std::size_t> arrived_before_turn;
    for (const auto& each : devices) arrived_before_turn.push_back(each.arrivals().size());
    auto ack = devices[0].command("s1", "turn-" + std::to_string(count), "turn.start", kTurn);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, rpc::ReplyStatus::Accepted);
    for (std::size_t d = 0; d < devices.size(); ++d) {
      const auto events = devices[d].events_until(settles_turn);
      ASSERT_FALSE(events.empty()) << "device " << d << " of " << count;
      std::map<std::uint64_t, adapter_protocol::item::Item> items;
      for (const auto& event : events) {
        if (auto found = item_of(event)) items.emplace(event.seq, std::move(*found));
      }
      std::map<std::string, bool> open;  // per message: opened and not yet settled
      std::map<std::string, int> frames;
      const auto& arrivals = devices[d].arrivals();
      for (std::size_t a = arrived_before_turn[d]; a < arrivals.size(); ++a) {
        const auto& arrival = arrivals[a];
        if (arrival.event_seq) {
          auto found = items.find(*arrival.event_seq);
          if (found == items.end() || found->second.kind != "message") continue;
          open[found->second.id] = !adapter_protocol::item::is_terminal(found->second.status);
          continue;
        }
        ++frames[arrival.chunk_item];
        EXPECT_TRUE(open[arrival.chunk_item])
            << "device " << d << " of " << count << ": a frame of " << arrival.chunk_item
            << " outside its item (arrival " << a - arrived_before_turn[d] << ")";
      }
      for (int m = 0; m < kMessages; ++m) {
        EXPECT_EQ(frames["m" + std::to_string(m)], kDeltas) << "device " << d << " of " << count;
      }
    }
  }
  for (auto& each : devices) each.close();
  stop();
}

}  // namespace
}  // namespace orbivel_e2e
