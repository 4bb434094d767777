// Request/response round trips to the fake adapter through the bridge client, with 1 and with
// 64 requests in flight. Two baselines on the same kind of child, with plain blocking calls: the
// same line written and its reply read, and that call doing the protocol's work as well (the
// request encoded from its members, the reply decoded and its result taken), which is what
// separates the cost of waiting on the event loop from the cost of the messages.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapter_protocol/framing.hpp"
#include "harness/bridge_client.hpp"
#include "harness/child_process.hpp"
#include "support/async/task_set.hpp"

namespace {

using namespace orbivel_agent::harness;
namespace asio = boost::asio;
namespace json = support::json;

AdapterConfig fake_config() {
  AdapterConfig config;
  config.program = ORBIVEL_FAKE_ADAPTER;  // no script: every method answers {"result":null}
  return config;
}

asio::awaitable<void> requests(std::shared_ptr<BridgeClient> client, int count, int& failures) {
  for (int i = 0; i < count; ++i) {
    auto reply = co_await client->request("echo", json::Object{});
    if (!reply) ++failures;
  }
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  asio::io_context io;
  auto client = BridgeClient::spawn_with_environment(io.get_executor(), fake_config(), {});
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  int failures = 0;
  constexpr int kPerTask = 64;
  for (auto _ : state) {
    support::async::TaskSet tasks(io.get_executor());
    for (int t = 0; t < in_flight; ++t) tasks.spawn(requests(*client, kPerTask, failures));
    asio::co_spawn(io, tasks.join(), [&](std::exception_ptr) { io.stop(); });
    io.restart();
    io.run();
  }
  if (failures) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations() * in_flight * kPerTask);
  asio::co_spawn(io, (*client)->shutdown(), [&](std::exception_ptr) { io.stop(); });
  io.restart();
  io.run();
}
BENCHMARK(BM_BridgeRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The fake adapter as a plain child; nothing when it does not start (the benchmark is skipped).
std::optional<SpawnedChild> blocking_child(benchmark::State& state) {
  SpawnOptions options;
  options.program = ORBIVEL_FAKE_ADAPTER;
  options.environment = inherited_environment({}, {});
  // Never run: the blocking baselines never wait for the child, which is killed with its handle.
  static asio::io_context unreaped;
  options.reaper = unreaped.get_executor();
  auto child = spawn_child(options);
  if (!child) {
    state.SkipWithError(child.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*child);
}

// Writes `line` and reads until the reply's LF, with blocking calls; the reply's length.
std::size_t blocking_call(SpawnedChild& child, std::string_view line, std::string& buffer) {
  (void)::write(child.stdin_write.get(), line.data(), line.size());
  std::size_t got = 0;
  while (got == 0 || buffer[got - 1] != '\n') {
    const ssize_t n = ::read(child.stdout_read.get(), buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void BM_BlockingPipeRoundTrip(benchmark::State& state) {
  auto child = blocking_child(state);
  if (!child) return;
  const std::string line = R"({"id":"1","jsonrpc":"2.0","method":"echo","params":{}})"
                           "\n";
  std::string buffer(4096, '\0');
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) blocking_call(*child, line, buffer);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  child->stdin_write.reset();
}
BENCHMARK(BM_BlockingPipeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BlockingPipeCallWithJson(benchmark::State& state) {
  auto child = blocking_child(state);
  if (!child) return;
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  std::string buffer(4096, '\0');
  std::uint64_t next_id = 1;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      json::Object request;
      request.emplace("id", std::to_string(next_id++));
      request.emplace("jsonrpc", "2.0");
      request.emplace("method", "echo");
      request.emplace("params", json::Object{});
      auto line = adapter_protocol::framing::encode_line(json::Value(std::move(request)), kLimit);
      if (!line) {
        ++failures;
        break;
      }
      const std::size_t got = blocking_call(*child, *line, buffer);
      auto reply =
          adapter_protocol::framing::decode_line(std::string_view(buffer.data(), got), kLimit);
      if (!reply || reply->find("result") == nullptr) ++failures;
    }
  }
  if (failures) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations() * 64);
  child->stdin_write.reset();
}
BENCHMARK(BM_BlockingPipeCallWithJson)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
