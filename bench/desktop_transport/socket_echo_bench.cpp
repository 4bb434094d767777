// 16 sockets, each echoing messages of 64 KiB in order, through the transport (bytes out as a
// queued message, back as a page event of numbers) and through a bare Beast client. Every echo
// is checked for its place in the order; the counters give the resident memory before and after.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "echo_agent.hpp"
#include "transport/transport.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using namespace orbivel_desktop::transport;
using namespace orbivel_desktop::transport::bench;
using tcp = asio::ip::tcp;

// Each socket gets a sending thread of its own, while its echoes arrive in the callback given to
// open, which checks and counts them. An iteration ends once every socket has counted its last
// echo.
void BM_ThroughTransport(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  const auto echoes = static_cast<std::uint32_t>(state.range(1));
  EchoAgent agent;
  asio::thread_pool pool(2);
  auto transport = Transport::make(pool.get_executor(), {}, {});
  const double before = rss_mib();
  std::atomic<bool> in_order = true;
  // Resident memory once a quarter and three quarters of all echoes have come back: the two
  // are alike when nothing grows with the number of echoes.
  std::atomic<std::uint64_t> total = 0;
  std::atomic<double> quarter = 0;
  std::atomic<double> three_quarters = 0;
  // With 16 sockets of 1000 echoes this is 16000, so memory is sampled at echo 4000 and at echo
  // 12000, counted over all sockets together.
  const std::uint64_t all = static_cast<std::uint64_t>(sockets) * echoes;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    std::vector<std::shared_ptr<std::atomic<std::uint32_t>>> received;
    std::atomic<int> done = 0;
    for (int s = 0; s < sockets; ++s) {
      // Shared ownership lets the callback keep its socket's counter after this pass of the loop
      // has ended.
      auto count = std::make_shared<std::atomic<std::uint32_t>>(0);
      received.push_back(count);
      const std::string id = std::to_string(s);
      Endpoint endpoint = [address = agent.server.address(), pin = agent.certificate.fingerprint]()
          -> asio::awaitable<support::Result<Route>> {
        co_return DirectRoute{address, pin};
      };
      (void)transport->open(
          "bench", id, endpoint,
          [count, echoes, &in_order, &done, &total, &quarter, &three_quarters, all](std::string e) {
            // Other kinds of event carry no echo, so they must not advance the count.
            if (!e.starts_with(R"({"type":"message")")) return true;
            const std::uint32_t expected = count->load();
            // The numbers of the message start right after the first bracket, and the first four
            // of them spell its index.
            if (event_index(e, e.find('[') + 1) != expected) in_order = false;
            // fetch_add returns the old value, hence the + 1: with 1000 echoes, the one that finds
            // 999 marks the socket as done, and it does so once.
            if (count->fetch_add(1) + 1 == echoes) ++done;
            const std::uint64_t received = total.fetch_add(1) + 1;
            if (received == all / 4) quarter = rss_mib();
            if (received == all * 3 / 4) three_quarters = rss_mib();
            return true;
          });
      // The id is copied because it belongs to this pass of the loop, while the thread runs on
      // past it.
      senders.emplace_back([&, id] {
        // Waiting for each send before starting the next keeps a socket's messages in index order.
        // The wait blocks this thread and not one of the pool's two.
        for (std::uint32_t i = 0; i < echoes; ++i) {
          auto sent =
              asio::co_spawn(pool, transport->send("bench", id, message(i)), asio::use_future)
                  .get();
          if (!sent) in_order = false;
        }
      });
    }
    for (auto& t : senders) t.join();
    while (done.load() < sockets) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    transport->close_matching(std::nullopt);
  }
  state.counters["in_order"] = in_order ? 1 : 0;
  state.counters["rss_before_mib"] = before;
  state.counters["rss_quarter_mib"] = quarter.load();
  state.counters["rss_three_quarters_mib"] = three_quarters.load();
  state.counters["rss_after_mib"] = rss_mib();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sockets * echoes *
                          kMessage * 2);
}

// Every socket runs on one thread with blocking calls and an io_context of its own, so no state of
// the connection is shared between clients.
void BM_BareBeastClient(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  const auto echoes = static_cast<std::uint32_t>(state.range(1));
  EchoAgent agent;
  const double before = rss_mib();
  std::atomic<bool> in_order = true;
  std::atomic<double> quarter = 0;
  std::atomic<double> three_quarters = 0;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int s = 0; s < sockets; ++s) {
      clients.emplace_back([&, s] {
        asio::io_context io;
        ssl::context tls(ssl::context::tls_client);
        websocket::stream<ssl::stream<tcp::socket>> ws(io, tls);
        tcp::resolver resolver(io);
        asio::connect(ws.next_layer().next_layer(),
                      resolver.resolve("127.0.0.1", std::to_string(agent.server.port())));
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.handshake(agent.server.address(), "/");
        // The index bytes need not be valid UTF-8, which a text message must be: index 128 starts
        // with the byte 0x80.
        ws.binary(true);
        // A few writes run ahead of the reads, within what the socket buffers hold.
        constexpr std::uint32_t kAhead = 4;
        boost::beast::flat_buffer buffer;
        std::uint32_t next_read = 0;
        auto read_one = [&] {
          // A read appends to the buffer, so without this the first four bytes would stay those of
          // the first echo.
          buffer.clear();
          ws.read(buffer);
          std::uint32_t index = 0;
          std::memcpy(&index, buffer.cdata().data(), 4);
          if (index != next_read++) in_order = false;
          // Only the first socket samples, by its own count, which the line above has already
          // advanced: at 250 and 750 of 1000 echoes.
          if (s == 0 && next_read == echoes / 4) quarter = rss_mib();
          if (s == 0 && next_read == echoes * 3 / 4) three_quarters = rss_mib();
        };
        for (std::uint32_t i = 0; i < echoes; ++i) {
          ws.write(asio::buffer(message(i)));
          // The first read follows the fourth write, then each write is paired with one read. Of
          // 1000 echoes 997 are read here, and the last three are left to the loop below.
          if (i + 1 >= kAhead) read_one();
        }
        while (next_read < echoes) read_one();
      });
    }
    for (auto& t : clients) t.join();
  }
  state.counters["in_order"] = in_order ? 1 : 0;
  state.counters["rss_before_mib"] = before;
  state.counters["rss_quarter_mib"] = quarter.load();
  state.counters["rss_three_quarters_mib"] = three_quarters.load();
  state.counters["rss_after_mib"] = rss_mib();
  // Each message counts twice, out and back: 16 * 1000 * 64 KiB * 2 is 2000 MiB an iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sockets * echoes *
                          kMessage * 2);
}

// The work happens on other threads than the benchmark's own, so real time is what measures it.
BENCHMARK(BM_BareBeastClient)
    ->Args({16, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ThroughTransport)
    ->Args({16, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
