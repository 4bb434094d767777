// 100 attachment uploads of 1 MiB each, in parallel, through the agent's port as `serve` binds
// it on 127.0.0.1: TLS, first-line dispatch, the head, the admission (access table and hub) per
// 64 KiB piece, SHA-256, the staged file with its sync, and the publication in the store. Each
// iteration declares 100 fresh uploads first (not timed), then times the 100 PUTs.
//
// The baseline copies the same bytes over the same kind of TLS connection, 100 in parallel, to a
// bare server in the same process that reads each body and answers at once. Reported:
// bytes_per_second for both.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "identity/certificate.hpp"
#include "lan/testing/https_client.hpp"
#include "main/agent.hpp"
#include "net/tls.hpp"
#include "store/schema.hpp"
#include "store/session_rows.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace net = orbivel_agent::net;
namespace lan = orbivel_agent::lan;
using tcp = asio::ip::tcp;
using lan::testing::http_request;

constexpr int kUploads = 100;
// Ties three places together: the size each upload declares, the body it sends and the count at
// which BareSink stops reading. 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kBytes = 1 << 20;

const std::string& content() {
  static const std::string bytes(kBytes, 'x');
  return bytes;
}

// Runs `send(i)` for every upload on its own thread; every one must answer 200. The port
// serves at most 64 connections at once and closes the others before TLS, so a refused upload
// tries again, as a device would.
template <typename Send>
void in_parallel(benchmark::State& state, Send send) {
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  threads.reserve(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      // A refused try sleeps 1 ms, so a thread gives up only after at least 10 s of sleeping. The
      // retries fall inside the timed region of both benchmarks.
      for (int attempt = 0; attempt < 10'000; ++attempt) {
        auto answer = send(i);
        // Only a TLS failure without a status is tried again; a status of 0 for another reason
        // falls through to the next check and counts as a failure.
        if (answer.status == 0 && answer.reason.starts_with("tls: ")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (answer.status != 200) ++failures;
        return;
      }
      ++failures;
    });
  }
  // The threads hold references to `send` and `failures`, and the total is final only once all of
  // them have ended.
  for (auto& thread : threads) thread.join();
  if (failures) state.SkipWithError("an upload failed");
}

// The agent's port with one device connected, and a session to attach to.
class Agent {
 public:
  // Builds from the bottom up: the store, the session row, the port, the threads that serve it,
  // and then a device. The hello's answer is awaited before the constructor returns, so no
  // declaration is sent earlier.
  Agent() {
    auto opened = orbivel_agent::store::schema::open_with_attachment_root(
        (dir_.path() / "agent.sqlite").string(), dir_.path() / "attachments");
    if (!opened) throw std::runtime_error(opened.error().message);
    // The paths in declare() and in the PUT benchmark name this same session, s1.
    if (!orbivel_agent::store::save_session_meta(*opened, "s1", "w1", "codex", "Bench")) {
      throw std::runtime_error("no session");
    }
    auto bound = orbivel_agent::assemble_agent(
        {.listen_address = "127.0.0.1:0",
         .identity_path = dir_.path() / "agent.identity.json",
         .store = *opened,
         .managed_adapters = nullptr,
         .recorder = nullptr,
         .coordinator = coordinator_pools_.executors(io_.get_executor()),
         .blocking = blocking_.get_executor()});
    if (!bound) throw std::runtime_error(bound.error().chain());
    lan_.emplace(std::move(*bound));
    // work_ keeps run() from returning while nothing is pending, so these threads last until the
    // destructor.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    auto socket = device_kit::DeviceSocket::connect(
        {.port = lan_->listen_addr.port, .fingerprint = lan_->pairing.fingerprint});
    if (!std::holds_alternative<device_kit::DeviceSocket>(socket)) {
      throw std::runtime_error(std::get<std::string>(socket));
    }
    device_.emplace(std::move(std::get<device_kit::DeviceSocket>(socket)));
    // headers() sends the same device id and token with the HTTP requests.
    device_->send(device_kit::hello("bench", lan_->pairing.token));
    if (!device_->receive_envelope()) throw std::runtime_error("no welcome");
  }

  // The device leaves first, then the accept loop is told to stop and waited for, then the
  // coordinator shuts down. The io threads are stopped last, so that work those steps still put on
  // io_ can run.
  ~Agent() {
    device_.reset();
    lan_->coordinator->begin_shutdown();
    lan_->stop.send(true);
    lan_->accept_loop.wait();
    lan_->coordinator->shutdown();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  lan::testing::HttpsConnection::Options options() const {
    return {.port = lan_->listen_addr.port, .fingerprint = lan_->pairing.fingerprint};
  }

  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"x-orbivel-device-id", "bench"}, {"Authorization", "Bearer " + lan_->pairing.token}};
  }

  std::string declare(int key) {
    auto headers = this->headers();
    // The benchmark passes a key that keeps growing, so five iterations of 100 declarations use k0
    // to k499 and no key comes twice.
    headers.emplace_back("Idempotency-Key", "k" + std::to_string(key));
    auto answer = lan::testing::https_exchange(
        options(), http_request("POST", "/v1/sessions/s1/attachments", headers,
                                "{\"name\":\"bench.txt\",\"mimeType\":\"text/plain\","
                                "\"sizeBytes\":" +
                                    std::to_string(kBytes) + ",\"sha256\":\"" +
                                    support::encoding::sha256_hex(content()) + "\"}"));
    auto value = support::json::parse(answer.body);
    // A body that is not JSON, lacks the field or holds something other than a string there ends
    // in the same exception, which carries the raw answer.
    const auto* id = value ? value->find("attachmentId") : nullptr;
    if (!id || !id->is_string()) throw std::runtime_error("declaration failed: " + answer.raw);
    return *id->if_string();
  }

 private:
  // Declared first and so destroyed last, after lan_ and the executors, since the database and the
  // attachments lie in it.
  orbivel_agent::testing::TempDir dir_;
  asio::io_context io_;
  // An optional, so that the destructor can release the guard before it joins the threads.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  asio::thread_pool blocking_{4};
  orbivel_agent::coordinator::CoordinatorPools coordinator_pools_;
  std::vector<std::thread> threads_;
  std::optional<orbivel_agent::AssembledAgent> lan_;
  std::optional<device_kit::DeviceSocket> device_;
};

// The baseline: TLS with the same kind of certificate, the request read whole, a short answer.
class BareSink {
 public:
  BareSink() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto pair = orbivel_agent::identity::generate_self_signed({"localhost", "127.0.0.1"});
    if (!pair) throw std::runtime_error("no certificate");
    fingerprint_ = *net::tls::fingerprint(pair->cert_pem);
    tls_.use_certificate_chain(asio::buffer(pair->cert_pem));
    tls_.use_private_key(asio::buffer(pair->key_pem), asio::ssl::context::pem);
    // There is no work guard here: the pending accept is what keeps run() from returning, so it is
    // spawned before the threads start.
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareSink() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  lan::testing::HttpsConnection::Options options() const {
    return {.port = acceptor_.local_endpoint().port(), .fingerprint = fingerprint_};
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                       asio::as_tuple(asio::use_awaitable));
    if (handshake) co_return;
    // The head, then the body's bytes counted as they come.
    std::string buffer(64 * 1024, '\0');
    std::string head;
    // Counts body bytes only; Content-Length is not read. The loop ends at kBytes, so a client
    // that sent less would keep it waiting until the connection ended.
    std::size_t body = 0;
    for (;;) {
      auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer),
                                                        asio::as_tuple(asio::use_awaitable));
      if (error) break;
      std::string_view piece(buffer.data(), n);
      if (head.find("\r\n\r\n") == std::string::npos) {
        // The search runs over the gathered head and not over this piece alone, because the blank
        // line may be split between two reads. Once it is found the head no longer grows, and
        // later pieces count whole.
        head.append(piece);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // Whatever followed the blank line is body. If the head with its 4 separator bytes takes
        // 200 bytes and 1,200 are in, `end` is 196 and 1200 - 196 - 4 = 1000 are counted.
        body += head.size() - end - 4;
      } else {
        body += n;
      }
      if (body >= kBytes) break;
    }
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    auto [written, n] = co_await asio::async_write(stream, asio::buffer(kAnswer),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)written;
    (void)n;
    auto [shutdown] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)shutdown;
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::string fingerprint_;
  std::vector<std::thread> threads_;
};

void BM_AttachmentUploads(benchmark::State& state) {
  // One agent for the whole run, set up before the timing starts; its store takes in 100 further
  // uploads with each iteration.
  Agent agent;
  int key = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> ids;
    for (int i = 0; i < kUploads; ++i) ids.push_back(agent.declare(key++));
    state.ResumeTiming();
    // The timing covers starting and joining the 100 threads, here and in the baseline alike. They
    // only read `ids`, which is complete by now.
    in_parallel(state, [&](int i) {
      return lan::testing::https_exchange(
          agent.options(), http_request("PUT", "/v1/sessions/s1/attachments/" + ids[i] + "/content",
                                        agent.headers(), content()));
    });
  }
  // For five iterations this is 5 * 100 * 1,048,576 = 524,288,000 bytes. Retried attempts add
  // nothing to it.
  state.SetBytesProcessed(state.iterations() * kUploads * static_cast<std::int64_t>(kBytes));
}
// Wall time, since this thread spends most of the run waiting in join() while others do the work.
BENCHMARK(BM_AttachmentUploads)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTlsCopyBaseline(benchmark::State& state) {
  BareSink sink;
  for (auto _ : state) {
    in_parallel(state, [&](int) {
      return lan::testing::https_exchange(sink.options(),
                                          http_request("PUT", "/sink", {}, content()));
    });
  }
  state.SetBytesProcessed(state.iterations() * kUploads * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_RawTlsCopyBaseline)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), which runs the registered benchmarks; nothing else linked into this program
// may define one.
BENCHMARK_MAIN();
