// How long the page waits for "desktop_window_state" while 16 of its sockets relay echoes of
// 64 KiB, beside the same request on an idle shell. Every call takes the page's path: a frame
// read off the main thread and handed to it (as the test bridge hands a browser's), the real
// dispatcher with the real socket commands, and the socket events back in the batches a window's
// page gets. The sockets send one call after another, as the page's sockets do; the echoes are
// checked for their place in the order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "echo_agent.hpp"
#include "main/dispatcher.hpp"
#include "main/parts.hpp"
#include "main/transport_commands.hpp"
#include "main/window_operations.hpp"
#include "shell/app.hpp"
#include "transport/transport.hpp"

namespace {

namespace asio = boost::asio;
namespace bridge = orbivel_desktop::bridge;
namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
using namespace orbivel_desktop::transport;
using namespace orbivel_desktop::transport::bench;
using Clock = std::chrono::steady_clock;

// The page: its calls go to the shell's main thread, where the answers and the event batches
// come back. Batches are checked on a thread of their own, as a page is a process of its own:
// the shell's main thread does only the shell's work.
class Page final : public bridge::Peer, public std::enable_shared_from_this<Page> {
 public:
  Page(bridge::Bridge& shell_side, std::uint32_t echoes)
      : shell_side_(shell_side), echoes_(echoes), checker_([this] { check(); }) {}

  ~Page() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    arrived_.notify_all();
    checker_.join();
  }

  // One call; the future holds the answer's text.
  std::future<std::string> call(std::string_view command, std::string_view args_json) {
    const std::uint64_t id = ++next_id_;
    std::promise<std::string> promise;
    auto answer = promise.get_future();
    {
      std::lock_guard lock(mutex_);
      waiting_.emplace(id, std::move(promise));
    }
    std::string frame =
        R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + std::string(command) + "\"";
    if (!args_json.empty()) frame.append(",\"args\":").append(args_json);
    frame += '}';
    shell_side_.take(shared_from_this(), frame);
    return answer;
  }

  void send(std::string text) override {
    if (text.starts_with('[')) {
      {
        std::lock_guard lock(mutex_);
        batches_.push_back(std::move(text));
      }
      arrived_.notify_one();
      return;
    }
    std::uint64_t id = 0;
    std::from_chars(text.data() + 6, text.data() + text.size(), id);
    std::promise<std::string> promise;
    {
      std::lock_guard lock(mutex_);
      auto found = waiting_.find(id);
      if (found == waiting_.end()) return;
      promise = std::move(found->second);
      waiting_.erase(found);
    }
    promise.set_value(std::move(text));
  }
  void send_binary(std::string) override {}

  // Sockets (channels 1..n) whose every echo came back.
  int sockets_done() const { return done_.load(); }
  bool in_order() const { return in_order_.load(); }
  std::uint64_t echoes_received() const { return received_.load(); }

 private:
  // Each socket message in a batch: the channel it came on and the index its numbers start with.
  void check() {
    static constexpr std::string_view kItem = R"({"channel":)";
    static constexpr std::string_view kData = R"(,"message":{"type":"message","data":[)";
    std::map<std::uint32_t, std::uint32_t> next;
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return ending_ || !batches_.empty(); });
        if (batches_.empty()) return;
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
      for (std::size_t at = batch.find(kItem); at != std::string::npos;
           at = batch.find(kItem, at + 1)) {
        std::uint32_t channel = 0;
        const char* end =
            std::from_chars(batch.data() + at + kItem.size(), batch.data() + batch.size(), channel)
                .ptr;
        const std::string_view rest(end, batch.data() + batch.size() - end);
        // The index of the channel's message, then the message.
        const std::size_t data = rest.find(kData);
        if (data == std::string_view::npos || rest.substr(0, data).find('{') != std::string::npos) {
          continue;
        }
        const std::uint32_t index = event_index(rest, data + kData.size());
        std::uint32_t& expected = next[channel];
        if (index != expected) in_order_ = false;
        if (++expected == echoes_) ++done_;
        ++received_;
      }
    }
  }

  bridge::Bridge& shell_side_;
  const std::uint32_t echoes_;
  std::atomic<std::uint64_t> next_id_ = 0;
  std::atomic<int> done_ = 0;
  std::atomic<bool> in_order_ = true;
  std::atomic<std::uint64_t> received_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, std::promise<std::string>> waiting_;
  std::deque<std::string> batches_;
  bool ending_ = false;
  std::thread checker_;
};

// The arguments of desktop_socket_send for message `index` of socket `id`: the bytes as the
// page's array of numbers.
std::string send_args(const std::string& id, std::uint32_t index) {
  static const std::string tail = [] {
    std::string numbers;
    const std::string bytes = message(0);
    for (std::size_t i = 4; i < bytes.size(); ++i) {
      numbers += ',';
      numbers += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return numbers;
  }();
  std::string args = R"({"id":")" + id + R"(","data":[)";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) args += ',';
    args += std::to_string((index >> (8 * i)) & 0xFF);
  }
  args += tail;
  args += "]}";
  return args;
}

double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1));
  return samples[at];
}

// range(0) sockets relaying range(1) echoes each; with none, the idle shell answers range(1)
// requests. 100 echoes a socket is the same load for a shorter while (a debug tree's run).
void BM_WindowStateThroughShell(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  const auto echoes = static_cast<std::uint32_t>(state.range(1));
  EchoAgent agent;
  shell::App app(shell::AppSettings{"app.orbivel.WindowStateBench"});
  bridge::Bridge shell_side(app, shell::WindowConfig{"main", "index.html", "Orbivel"});
  main::Parts parts;
  parts.app = &app;
  parts.dispatcher = std::make_shared<main::Dispatcher>(app);
  parts.windows = std::make_shared<main::DesktopWindows>();
  main::Dispatcher& dispatcher = *parts.dispatcher;
  main::register_window_commands(parts);
  app.set_command_handler(dispatcher.handler());
  TransportSources sources;
  sources.local_agent = [pin = agent.certificate.fingerprint](
                            std::string address, std::optional<std::string>,
                            bool) -> asio::awaitable<support::Result<DirectRoute>> {
    co_return DirectRoute{std::move(address), pin};
  };
  auto transport = Transport::make(app.executor(), {}, std::move(sources));
  main::register_transport_commands(dispatcher, transport);
  auto page = std::make_shared<Page>(shell_side, echoes);
  shell_side.opened(page);

  const double before = rss_mib();
  std::vector<double> waits;
  std::atomic<bool> failed = false;
  for (auto _ : state) {
    std::atomic<bool> relaying = sockets > 0;
    std::vector<std::thread> senders;
    for (int s = 0; s < sockets; ++s) {
      senders.emplace_back([&, s] {
        const std::string id = "s" + std::to_string(s);
        const std::string open = R"({"id":")" + id + R"(","address":")" + agent.server.address() +
                                 R"(","certificatePem":null,"local":true,"events":)" +
                                 std::to_string(s + 1) + "}";
        if (page->call("desktop_socket_open", open).get().find("\"ok\"") == std::string::npos) {
          failed = true;
        }
        for (std::uint32_t i = 0; i < echoes && !failed; ++i) {
          if (page->call("desktop_socket_send", send_args(id, i)).get().find("\"ok\"") ==
              std::string::npos) {
            failed = true;
          }
        }
      });
    }
    // A request every 10 ms while the echoes run, or `echoes` of them on the idle shell.
    std::thread prober([&] {
      for (std::uint32_t n = 0; sockets > 0 ? relaying.load() : n < echoes; ++n) {
        const auto asked = Clock::now();
        const std::string answer = page->call("desktop_window_state", "").get();
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (answer.find("\"maximized\":false") == std::string::npos) failed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Everything above waits for answers that the shell's main thread gives: this one.
    std::atomic<bool> finished = false;
    std::thread ending([&] {
      for (auto& t : senders) t.join();
      while (sockets > 0 && page->sockets_done() < sockets && !failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      relaying = false;
      prober.join();
      finished = true;
    });
    shell::pump_until([&] { return finished.load(); }, 3600);
    ending.join();
  }
  transport->close_matching(std::nullopt);
  shell::pump_until([] { return false; }, 0.2);
  shell_side.closed(page);

  state.counters["in_order"] = page->in_order() && !failed ? 1 : 0;
  state.counters["echoes"] = static_cast<double>(page->echoes_received());
  state.counters["state_requests"] = static_cast<double>(waits.size());
  state.counters["state_p50_ms"] = percentile(waits, 0.50);
  state.counters["state_p90_ms"] = percentile(waits, 0.90);
  state.counters["state_p99_ms"] = percentile(waits, 0.99);
  state.counters["state_max_ms"] = percentile(waits, 1.0);
  state.counters["rss_before_mib"] = before;
  state.counters["rss_after_mib"] = rss_mib();
}

BENCHMARK(BM_WindowStateThroughShell)
    ->ArgNames({"sockets", "echoes"})
    ->Args({0, 200})
    ->Args({16, 100})
    ->Args({16, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
