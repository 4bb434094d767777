// Fan-out of one stream chunk to the connections that follow a session, each publication drained
// from every recipient's queue as the woken transport would. Per recipient, the cost must stay
// flat as the rest of the subscription table grows (64 recipients among 1,000 to 100,000
// subscriptions that follow other sessions) and as the followers of the one session grow (1 to
// 1,000 connections, each with that subscription alone). A 1 MiB chunk to 64 followers shows the
// cost of the payload itself.
//
// The baseline does the bare per-recipient work in the same run, for the same recipients and
// payload: copy the envelope into a locked queue, then move it out.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"

namespace rpc = agent_protocol_contracts::rpc;
namespace hub = agent_protocol_core::multi::hub;

namespace {

constexpr int kRecipients = 64;
constexpr int kSubscriptionsPerConnection = 10;
constexpr std::int64_t kSmallChunk = 200;
constexpr std::int64_t kLargeChunk = 1 << 20;

template <typename Body>
rpc::Envelope env(Body body) {
  rpc::Envelope e;
  e.protocol_major = 3;
  e.protocol_minor = 1;
  e.body = std::move(body);
  return e;
}

class CountingWaker : public hub::Waker {
 public:
  void wake(std::string_view, std::string_view) override { ++wakes; }
  std::size_t wakes = 0;
};

rpc::StreamChunk chunk(std::int64_t bytes) {
  return rpc::StreamChunk{"stream-1", 1, "harness.content",
                          std::string(static_cast<std::size_t>(bytes), 'x'), "target"};
}

// `recipients` connections follow "target" with their first subscription; the table holds
// `subscriptions` in all, `per_connection` to a connection, the others following other sessions
// (ten subscriptions to a session).
struct World {
  World(int recipients, int subscriptions, int per_connection) {
    auto authorizer = std::make_shared<hub::testing::FakeAuthorizer>();
    authorizer->grant("token", "grant");
    the_hub = std::make_unique<hub::SessionHub>(
        std::make_shared<hub::testing::MemoryEventStore>(),
        agent_protocol_core::protocol::capabilities::default_agent(), authorizer);
    the_hub->set_waker(std::make_shared<CountingWaker>());
    the_hub->register_session("target", hub::SummaryMeta("W", "h", "t"));
    const int others = subscriptions - recipients;
    const int sessions = std::max(1, others / 10);
    for (int s = 0; s < sessions; ++s) {
      the_hub->register_session("other-" + std::to_string(s), hub::SummaryMeta("W", "h", "t"));
    }
    int made = 0;
    for (int c = 0; made < subscriptions; ++c) {
      const std::string key = "device-" + std::to_string(c);
      rpc::Hello hello{3, 1, "token", "desktop", key};
      the_hub->handle(key, env(hello));
      for (int k = 0; k < per_connection && made < subscriptions; ++k, ++made) {
        const bool recipient = c < recipients && k == 0;
        if (recipient) this->recipients.push_back(key);
        const std::string session =
            recipient ? "target" : "other-" + std::to_string((c * 7 + k) % sessions);
        rpc::Subscribe sub{"sub-" + std::to_string(k),
                           rpc::SessionSubscription{session, std::uint64_t{0}}};
        the_hub->handle(key, env(sub));
      }
      the_hub->take_outbound(key);
    }
  }

  std::unique_ptr<hub::SessionHub> the_hub;
  std::vector<std::string> recipients;
};

void set_per_recipient(benchmark::State& state, std::size_t recipients) {
  state.counters["per_recipient"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(recipients),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void publish_and_drain(benchmark::State& state, World& world, std::int64_t bytes) {
  const std::size_t expected = world.recipients.size();
  const rpc::StreamChunk c = chunk(bytes);
  std::size_t delivered = 0;
  for (auto _ : state) {
    world.the_hub->publish_stream("target", c);
    for (const auto& key : world.recipients) {
      delivered += world.the_hub->take_outbound(key).envelopes.size();
    }
  }
  if (delivered != static_cast<std::size_t>(state.iterations()) * expected) {
    state.SkipWithError("lost chunks");
  }
  set_per_recipient(state, expected);
}

// 64 recipients among range(0) subscriptions.
void BM_PublishStreamToFollowers(benchmark::State& state) {
  World world(kRecipients, static_cast<int>(state.range(0)), kSubscriptionsPerConnection);
  if (world.recipients.size() != kRecipients) {
    state.SkipWithError("table too small for the recipients");
    return;
  }
  publish_and_drain(state, world, kSmallChunk);
}
BENCHMARK(BM_PublishStreamToFollowers)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// range(0) followers of one session, nothing else in the table; range(1) payload bytes.
void BM_PublishStreamByFollowers(benchmark::State& state) {
  const auto followers = static_cast<int>(state.range(0));
  World world(followers, followers, 1);
  publish_and_drain(state, world, state.range(1));
}
BENCHMARK(BM_PublishStreamByFollowers)
    ->Args({1, kSmallChunk})
    ->Args({100, kSmallChunk})
    ->Args({1'000, kSmallChunk})
    ->Args({kRecipients, kLargeChunk});

// The floor: per recipient (range(0) of them), one copy of an envelope with range(1) payload
// bytes into a locked queue and one move out.
void BM_BareQueueCopies(benchmark::State& state) {
  std::vector<std::deque<rpc::Envelope>> queues(static_cast<std::size_t>(state.range(0)));
  std::mutex mutex;
  const rpc::Envelope e = env(chunk(state.range(1)));
  for (auto _ : state) {
    for (auto& q : queues) {
      std::lock_guard lock(mutex);
      q.push_back(e);
    }
    for (auto& q : queues) {
      std::vector<rpc::Envelope> out;
      std::lock_guard lock(mutex);
      for (auto& x : q) out.push_back(std::move(x));
      q.clear();
      benchmark::DoNotOptimize(out);
    }
  }
  set_per_recipient(state, queues.size());
}
BENCHMARK(BM_BareQueueCopies)
    ->Args({kRecipients, kSmallChunk})
    ->Args({1, kSmallChunk})
    ->Args({100, kSmallChunk})
    ->Args({1'000, kSmallChunk})
    ->Args({kRecipients, kLargeChunk});

}  // namespace
