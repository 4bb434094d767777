// Notifications through the bridge's broadcast channel (capacity 1024) to 1 and 4 receivers;
// the baseline is Asio's concurrent channel with one receiver.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "harness/bridge_client.hpp"
#include "support/async/broadcast.hpp"

namespace {

using orbivel_agent::harness::Notification;
namespace json = support::json;

// Half the capacity of 1024 in both benchmarks. Each iteration drains what it sent, so a batch of
// 512 never overruns a receiver or fills the channel.
constexpr int kBatch = 512;

void BM_BroadcastNotifications(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  support::async::BroadcastSender<Notification> tx(1024);
  std::vector<support::async::BroadcastReceiver<Notification>> rx;
  for (std::size_t i = 0; i < receivers; ++i) rx.push_back(tx.subscribe());
  // Built once outside the timed loop, so each send passes the same shared message and no JSON is
  // constructed.
  auto message = std::make_shared<const json::Value>(json::Object{{"method", "content"}});
  std::size_t taken = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) tx.send(message);
    // Receivers drain in turn on the sending thread, so the timing includes no contention or
    // wakeups.
    for (auto& r : rx) {
      while (auto got = r.try_receive()) taken += got->has_value();
    }
  }
  benchmark::DoNotOptimize(taken);
  // Counts sends, not deliveries: with 4 receivers an iteration reports 512 items for 2048
  // receives.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BroadcastNotifications)->Arg(1)->Arg(4);

void BM_AsioConcurrentChannel(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Notification)>
      channel(io, 1024);
  auto message = std::make_shared<const json::Value>(json::Object{{"method", "content"}});
  std::size_t taken = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) channel.try_send(boost::system::error_code(), message);
    // try_receive calls the handler inline and returns false once the buffer is empty, so io never
    // has to run.
    while (channel.try_receive([&](boost::system::error_code, Notification) { ++taken; })) {
    }
  }
  benchmark::DoNotOptimize(taken);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioConcurrentChannel);

}  // namespace
