// Fan-out of one stream chunk to the 64 connections that follow a session, with the rest of the
// subscription table (1,000 to 100,000 subscriptions) following other sessions: the cost per
// event must stay flat as the table grows. Each iteration publishes one chunk and drains the 64
// queues, as the woken transport would. The baseline does the bare per-recipient work in the
// same run: copy the envelope into a locked queue, then move it out.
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

rpc::StreamChunk chunk() {
  return rpc::StreamChunk{"stream-1", 1, "harness.content", std::string(200, 'x'), "target"};
}

struct World {
  explicit World(int subscriptions) {
    auto authorizer = std::make_shared<hub::testing::FakeAuthorizer>();
    authorizer->grant("token", "grant");
    the_hub = std::make_unique<hub::SessionHub>(
        std::make_shared<hub::testing::MemoryEventStore>(),
        agent_protocol_core::protocol::capabilities::default_agent(), authorizer);
    the_hub->set_waker(std::make_shared<CountingWaker>());
    the_hub->register_session("target", hub::SummaryMeta("W", "h", "t"));
    const int others = subscriptions - kRecipients;
    const int sessions = std::max(1, others / 10);
    for (int s = 0; s < sessions; ++s) {
      the_hub->register_session("other-" + std::to_string(s), hub::SummaryMeta("W", "h", "t"));
    }
    int made = 0;
    for (int c = 0; made < subscriptions; ++c) {
      const std::string key = "device-" + std::to_string(c);
      rpc::Hello hello{3, 1, "token", "desktop", key};
      the_hub->handle(key, env(hello));
      for (int k = 0; k < kSubscriptionsPerConnection && made < subscriptions; ++k, ++made) {
        const bool recipient = c < kRecipients && k == 0;
        if (recipient) recipients.push_back(key);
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

void BM_PublishStreamToFollowers(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  if (world.recipients.size() != kRecipients) {
    state.SkipWithError("table too small for the recipients");
    return;
  }
  const rpc::StreamChunk c = chunk();
  std::size_t delivered = 0;
  for (auto _ : state) {
    world.the_hub->publish_stream("target", c);
    for (const auto& key : world.recipients) {
      delivered += world.the_hub->take_outbound(key).envelopes.size();
    }
  }
  if (delivered != static_cast<std::size_t>(state.iterations()) * kRecipients) {
    state.SkipWithError("lost chunks");
  }
  state.counters["per_recipient"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecipients),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PublishStreamToFollowers)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// The floor: per recipient, one envelope copy into a locked queue and one move out.
void BM_BareQueueCopies(benchmark::State& state) {
  std::vector<std::deque<rpc::Envelope>> queues(kRecipients);
  std::mutex mutex;
  const rpc::Envelope e = env(chunk());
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
  state.counters["per_recipient"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecipients),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareQueueCopies);

}  // namespace
