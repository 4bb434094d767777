// Publishers, command senders, subscribers that come and go, releases and lifecycle changes on
// many threads at once, with the transport's waker calling back into the hub. The hub must not
// deadlock, lose an event for a connection that follows a session throughout, or reorder what
// one connection receives. Meant for the sanitizer build as much as for the plain one.
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "hub_fixture.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

constexpr int kPublishedSessions = 3;
constexpr std::uint64_t kEventsPerSession = 1500;
constexpr int kCommandThreads = 2;
constexpr int kCommandsPerThread = 300;
constexpr int kStableConnections = 3;
constexpr int kChurnThreads = 3;

std::string pub(int i) {
  return "pub-" + std::to_string(i);
}

// The transport's side: one mailbox per connection key; a wake asks the hub whether the key is
// still authenticated, as the LAN waker does, and flags the mailbox.
class StressWaker : public Waker {
 public:
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };

  explicit StressWaker(std::vector<std::string> keys) {
    for (auto& k : keys) boxes_.try_emplace(std::move(k));
  }
  void attach(SessionHub* hub) { hub_ = hub; }

  void wake(std::string_view key, std::string_view) override {
    if (SessionHub* hub = hub_.load()) hub->is_authenticated(key);
    auto it = boxes_.find(std::string(key));
    if (it == boxes_.end()) return;
    std::lock_guard lock(it->second.mutex);
    it->second.woken = true;
    it->second.cv.notify_one();
  }
  Mailbox& box(const std::string& key) { return boxes_.at(key); }

 private:
  std::atomic<SessionHub*> hub_{nullptr};
  std::map<std::string, Mailbox> boxes_;  // fixed before the threads start
};

// What one connection received, checked as it arrives: per session, event seqs only rise.
struct Received {
  std::map<std::string, std::vector<std::uint64_t>> events;
  int order_faults = 0;

  void take(const std::vector<rpc::Envelope>& envelopes) {
    for (const auto& e : envelopes) {
      const auto* event = e.body ? std::get_if<rpc::Event>(&*e.body) : nullptr;
      if (event == nullptr) continue;
      auto& seqs = events[event->session_id];
      if (!seqs.empty() && event->seq <= seqs.back()) ++order_faults;
      seqs.push_back(event->seq);
    }
  }
};

TEST(HubStress, ConcurrentTrafficKeepsEveryConnectionsEventsWholeAndInOrder) {
  std::vector<std::string> stable;
  for (int i = 0; i < kStableConnections; ++i) stable.push_back("stable-" + std::to_string(i));

  auto store = std::make_shared<MemoryEventStore>();
  auto authorizer = std::make_shared<FakeAuthorizer>();
  authorizer->grant("token", "grant-all");
  SessionHub hub(store, protocol::capabilities::default_agent(), authorizer);
  auto waker = std::make_shared<StressWaker>(stable);
  waker->attach(&hub);
  hub.set_waker(waker);

  for (int i = 0; i < kPublishedSessions; ++i)
    hub.register_session(pub(i), SummaryMeta("W", "h", "t"));
  hub.register_session("cmd", SummaryMeta("W", "h", "t"));
  hub.register_session("life", SummaryMeta("W", "h", "t"));

  for (const auto& key : stable) {
    ASSERT_EQ(hub.handle(key, env(hello_body("token"))).size(), 1u);
    for (int i = 0; i < kPublishedSessions; ++i) {
      ASSERT_EQ(hub.handle(key, env(session_subscribe("p" + std::to_string(i), pub(i)))).size(),
                1u);
    }
    ASSERT_EQ(hub.handle(key, env(session_subscribe("c", "cmd"))).size(), 1u);
    ASSERT_EQ(hub.handle(key, env(session_subscribe("l", "life"))).size(), 1u);
    ASSERT_EQ(hub.handle(key, env(list_subscribe("list"))).size(), 1u);
  }

  std::atomic<bool> done{false};
  std::atomic<int> command_failures{0};
  std::vector<Received> received(kStableConnections);
  std::vector<std::thread> threads;

  // One drainer per stable connection, woken by the waker.
  for (int i = 0; i < kStableConnections; ++i) {
    threads.emplace_back([&, i] {
      auto& box = waker->box(stable[i]);
      while (true) {
        {
          std::unique_lock lock(box.mutex);
          box.cv.wait(lock, [&] { return box.woken || done.load(); });
          box.woken = false;
        }
        auto drained = hub.take_outbound(stable[i]);
        EXPECT_FALSE(drained.overflowed);
        received[i].take(drained.envelopes);
        if (done.load()) break;
      }
    });
  }
  std::vector<std::thread> workers;
  // One relay per session publishes its stored events in seq order, with stream chunks between.
  for (int i = 0; i < kPublishedSessions; ++i) {
    workers.emplace_back([&, i] {
      for (std::uint64_t n = 0; n < kEventsPerSession; ++n) {
        auto event = store->append(pub(i), "app.event", "{}", std::nullopt);
        ASSERT_TRUE(event.has_value());
        hub.publish_event(pub(i), *event);
        if (n % 10 == 0) {
          hub.publish_stream(pub(i), rpc::StreamChunk{"st", n, "harness.content", "x", pub(i)});
        }
      }
    });
  }
  // Clients append to one session through the hub, some keys twice from two threads.
  for (int t = 0; t < kCommandThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string key = stable[0];  // one device, so shared ids are one key
      for (int n = 0; n < kCommandsPerThread; ++n) {
        const std::string id = n % 3 == 0 ? "shared-" + std::to_string(n)
                                          : "t" + std::to_string(t) + "-" + std::to_string(n);
        auto replies = hub_request(hub, key, env(command_body("cmd", "event.append", id)));
        auto acks = bodies<rpc::CommandAck>(replies);
        if (acks.size() != 1 || acks[0].status != rpc::ReplyStatus::Accepted) ++command_failures;
      }
    });
  }
  // Connections that come and go, subscribing and draining on their own.
  for (int t = 0; t < kChurnThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string key = "churn-" + std::to_string(t);
      Received mine;
      for (int n = 0; n < 150; ++n) {
        hub.handle(key, env(hello_body("token")));
        hub.handle(key, env(session_subscribe("s", pub(n % kPublishedSessions))));
        hub.handle(key, env(list_subscribe("l")));
        mine.take(hub.take_outbound(key).envelopes);
        hub.handle(key, env(rpc::Unsubscribe{"s"}));
        hub.handle(key, env(rpc::Ping{static_cast<std::uint64_t>(n)}));
        mine.take(hub.take_outbound(key).envelopes);
        hub.release_connection(key);
        mine.events.clear();  // a new connection starts its own order
      }
      EXPECT_EQ(mine.order_faults, 0);
    });
  }
  // The coordinator's lifecycle work on sessions no stable check depends on.
  workers.emplace_back([&] {
    for (int n = 0; n < 200; ++n) {
      hub.set_lifecycle_pending("life", true);
      hub.set_lifecycle("life", 1000, 2000);
      hub.set_lifecycle_pending("life", false);
      hub.publish_stream("life", rpc::StreamChunk{"st", 1, "k", "x", "life"});
      hub.set_lifecycle("life", std::nullopt, std::nullopt);
      hub.register_session("temp", SummaryMeta("W", "h", "t"));
      hub.update_summary("temp", Rename{"x"});
      hub.remove_session("temp");
      hub.publish_agent_notification("adapters.changed", "{}");
    }
  });
  // A revoked and re-granted side credential, so authorization changes under load.
  workers.emplace_back([&] {
    for (int n = 0; n < 200; ++n) {
      authorizer->grant("side", "grant-side", "side");
      hub.handle("side", env(hello_body("side")));
      hub.handle("side", env(session_subscribe("s", pub(0))));
      authorizer->revoke("grant-side");
      hub.take_outbound("side");
    }
  });

  for (auto& w : workers) w.join();
  done = true;
  for (const auto& key : stable) waker->wake(key, "");
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStableConnections; ++i)
    received[i].take(hub.take_outbound(stable[i]).envelopes);

  EXPECT_EQ(command_failures.load(), 0);
  const std::uint64_t commands = store->latest_cursor("cmd").value();
  // Shared ids were sent from both threads but appended once.
  EXPECT_EQ(commands, static_cast<std::uint64_t>(kCommandThreads * kCommandsPerThread -
                                                 kCommandsPerThread / 3));
  for (int i = 0; i < kStableConnections; ++i) {
    SCOPED_TRACE(stable[i]);
    EXPECT_EQ(received[i].order_faults, 0);
    for (int s = 0; s < kPublishedSessions; ++s) {
      const auto& seqs = received[i].events[pub(s)];
      ASSERT_EQ(seqs.size(), kEventsPerSession);
      EXPECT_EQ(seqs.front(), 1u);
      EXPECT_EQ(seqs.back(), kEventsPerSession);
    }
    EXPECT_EQ(received[i].events["cmd"].size(), commands);
  }
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
