/*
 * Runs attachment transfers against TLS servers started by each test and checks both the bytes
 * that arrive and the result the caller gets. The fixture builds a transport whose route source
 * pins the test agent's certificate, and its helpers fill in a valid call, run it on the pool and
 * collect the progress events. The agent records the request before it answers, so a test can
 * inspect it afterwards or wait for its arrival. The last test swaps the direct agent for a relay
 * gateway, where a socket has to be open before a transfer can borrow its route.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "run.hpp"
#include "test_servers.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::transport {
namespace {

using namespace std::chrono_literals;
using testing::Certificate;
using testing::Events;
using testing::make_certificate;
using testing::ServerConnection;
using testing::TestServer;
namespace asio = boost::asio;

// One HTTP exchange: the request head and body are kept, then `response` is written.
struct HttpAgent {
  explicit HttpAgent(std::string response_bytes, bool stall = false)
      : certificate(make_certificate()),
        response(std::move(response_bytes)),
        server(certificate, [this, stall](ServerConnection& c) {
          // The head ends at the first blank line. A connection that ends before that leaves
          // nothing recorded.
          auto head = c.read_until("\r\n\r\n");
          if (!head) return;
          const auto at = head->find("Content-Length: ");
          // "Content-Length: " is 16 characters long, so the number starts at `at + 16`, and stoul
          // stops at the carriage return. The handler needs this header in each request, including
          // those with no body.
          const std::size_t length = std::stoul(head->substr(at + 16));
          auto body = c.read_exact(length);
          {
            // Stored only once the body read has finished, so a head() that is no longer empty
            // means the agent is done reading the request.
            std::lock_guard lock(mutex);
            request = *head;
            request_body = body.value_or("");
          }
          // Stalling comes after the recording, so a test can see the request while its transfer
          // still waits for a response.
          if (stall) c.hang();
          c.write(response);
        }) {}
  // Returns a copy taken under the lock, because the handler may be writing while a test polls.
  std::string head() {
    std::lock_guard lock(mutex);
    return request;
  }
  Certificate certificate;
  std::string response;
  std::mutex mutex;
  std::string request;
  std::string request_body;
  // Declared last: members are initialized in declaration order, so the certificate, response and
  // mutex exist before a handler can use them, and the server is the first to be destroyed.
  TestServer server;
};

class Attachments : public ::testing::Test {
 protected:
  // The local agent source stands in for the supervisor: it pins the agent's certificate.
  std::shared_ptr<Transport> make(const Certificate& certificate, TransportSettings settings = {}) {
    TransportSources sources;
    // The fingerprint is captured by value because the transport keeps this source after make()
    // has returned.
    sources.local_agent = [pin = certificate.fingerprint](
                              std::string address, std::optional<std::string>,
                              bool) -> asio::awaitable<support::Result<DirectRoute>> {
      co_return DirectRoute{address, pin};
    };
    return Transport::make(pool_.get_executor(), std::move(settings), std::move(sources));
  }
  // Blocks the test thread until the transfer has finished on the pool. Without `progress` the
  // transfer gets an empty sink.
  support::Result<AttachmentHttpResponse> request(Transport& transport, AttachmentCall call,
                                                  Events* progress = nullptr,
                                                  std::string label = "main") {
    return testing::run_on(pool_,
                           transport.attachment_request(label, std::move(call),
                                                        progress ? progress->sink() : EventSink()));
  }
  // A valid direct call that tests then spoil or extend one field at a time. With `local` set, the
  // route comes from the local agent source and not from an open socket.
  static AttachmentCall call(const std::string& address, std::string method = "GET") {
    AttachmentCall c;
    c.transfer_id = "t";
    c.address = address;
    c.local = true;
    c.method = std::move(method);
    c.path = "/v1/sessions/s1/attachments/a1";
    c.token = "page-token";
    c.device_id = "device-1";
    return c;
  }
  // Takes 50 ms without an event as the end of the stream, so call it only after the request has
  // returned.
  static std::vector<std::string> drain(Events& events) {
    std::vector<std::string> out;
    while (auto item = events.next(50ms)) out.push_back(*item);
    return out;
  }

  // Shared by the transport and the requests. As a fixture member it outlives the servers and
  // transports that are locals of a test body.
  asio::thread_pool pool_{2};
};

TEST_F(Attachments, SendsTheHeadAndBodyAndReturnsAnyStatus) {
  HttpAgent agent(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  auto transport = make(agent.certificate);
  auto c = call(agent.server.address(), "POST");
  c.headers = {{"Content-Type", "image/png"}, {"Idempotency-Key", "k1"}};
  // One byte more than 64 KiB, the smallest body that needs a second progress event: 65,536 first,
  // then 65,537 for the last byte.
  c.body.assign(65'537, 7);
  Events progress;
  auto response = request(*transport, c, &progress);
  ASSERT_TRUE(response) << response.error().chain();
  // An HTTP error status is still a successful transfer; the page gets the status, headers and
  // body to interpret.
  EXPECT_EQ(response->status, 404);
  // The agent sent "Content-Type", so finding it in lower case shows that header names are
  // normalized.
  EXPECT_EQ(response->headers.at("content-type"), "application/json");
  EXPECT_EQ(response->body, (std::vector<std::uint8_t>{'{', '}'}));
  // The whole head is compared, which also fixes the order: the transport's own headers first,
  // then the caller's in the order given.
  EXPECT_EQ(agent.head(),
            "POST /v1/sessions/s1/attachments/a1 HTTP/1.1\r\n"
            "Host: " +
                agent.server.address() +
                "\r\n"
                "Authorization: Bearer page-token\r\n"
                "X-Orbivel-Device-Id: device-1\r\n"
                "Content-Length: 65537\r\n"
                "Connection: close\r\n"
                "Content-Type: image/png\r\n"
                "Idempotency-Key: k1\r\n\r\n");
  EXPECT_EQ(drain(progress), (std::vector<std::string>{progress_json(65'536, 65'537),
                                                       progress_json(65'537, 65'537)}));
}

TEST_F(Attachments, DownloadsReportProgressAndUploadsOfNothingDoNot) {
  // 200,000 bytes are three full steps of 65,536 (196,608) and a rest of 3,392, hence four events.
  // The GET sends an empty body, and an event for that would show up as a fifth.
  HttpAgent agent("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200'000, 'z'));
  auto transport = make(agent.certificate);
  Events progress;
  auto response = request(*transport, call(agent.server.address()), &progress);
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->body.size(), 200'000u);
  EXPECT_NE(agent.head().find("Content-Length: 0\r\n"), std::string::npos);
  // One event per 64 KiB however TLS splits the body into records.
  EXPECT_EQ(
      drain(progress),
      (std::vector<std::string>{progress_json(65'536, 200'000), progress_json(131'072, 200'000),
                                progress_json(196'608, 200'000), progress_json(200'000, 200'000)}));
}

TEST_F(Attachments, RefusesBadResponsesBeforeTheirBody) {
  // The first pair differs only in case, so duplicates must be found regardless of it. The second
  // declares 20 MiB plus one byte (20,971,520 + 1) but sends just 1,000, so the refusal has to
  // come from the declared length and not from counting received bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
       "Agent returned duplicate HTTP headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n" + std::string(1000, 'x'),
       "Agent returned an oversized HTTP response body"},
  };
  for (const auto& [response, error] : cases) {
    HttpAgent agent(response);
    auto transport = make(agent.certificate);
    auto result = request(*transport, call(agent.server.address()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, error);
  }
}

TEST_F(Attachments, RefusesBadRequestsBeforeConnecting) {
  // The agent would answer correctly, so each error below comes from the desktop's own checks.
  HttpAgent agent("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto transport = make(agent.certificate);
  auto bad_method = call(agent.server.address(), "PATCH");
  EXPECT_EQ(request(*transport, bad_method).error().message, "Invalid attachment request");
  auto bad_header = call(agent.server.address());
  // The transport writes Content-Length itself from the body, so a caller may not supply one.
  bad_header.headers = {{"Content-Length", "9"}};
  EXPECT_EQ(request(*transport, bad_header).error().message, "Invalid attachment request headers");
  auto no_socket = call(agent.server.address());
  // Without `local` the route is looked up through the socket id, and no socket of that name was
  // opened.
  no_socket.local = false;
  no_socket.socket_id = "never-opened";
  EXPECT_EQ(request(*transport, no_socket).error().message, "The attachment's connection has closed.");
  // Shows that the three refusals happened before a connection reached the agent.
  EXPECT_EQ(agent.server.accepted(), 0u);
}

TEST_F(Attachments, CancellationEndsTheTransferWhereverItIs) {
  HttpAgent stalled("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", /*stall=*/true);
  auto transport = make(stalled.certificate);
  // Spawned with a future so that this thread stays free to start the second transfer and to
  // cancel the first.
  auto running = asio::co_spawn(
      pool_, transport->attachment_request("main", call(stalled.server.address()), {}),
      asio::use_future);
  while (stalled.head().empty()) std::this_thread::sleep_for(10ms);  // the request has arrived
  // A second transfer of the same id in the same window is refused; another window may use it.
  EXPECT_EQ(request(*transport, call(stalled.server.address())).error().message,
            "Attachment transfer already exists");
  // An id that matches no transfer is accepted quietly; the next call names the running one.
  transport->cancel_attachment_request("main", "unknown");
  transport->cancel_attachment_request("main", "t");
  EXPECT_EQ(running.get().error().message, "Attachment transfer cancelled");

  // Cancelled before the route is even resolved: the stored notification still ends it.
  TransportSources slow;
  // Atomic because a pool thread sets it while the test thread polls it.
  std::atomic<bool> asked = false;
  slow.local_agent = [&asked](std::string, std::optional<std::string>,
                              bool) -> asio::awaitable<support::Result<DirectRoute>> {
    asked = true;
    // An hour is far beyond the test's run, so only the cancellation can end this wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return DirectRoute{};
  };
  auto waiting = Transport::make(pool_.get_executor(), {}, slow);
  auto early = asio::co_spawn(pool_, waiting->attachment_request("main", call("127.0.0.1:1"), {}),
                              asio::use_future);
  while (!asked) std::this_thread::sleep_for(5ms);
  // Closing by window label has to end the window's transfers as well, without naming their ids.
  waiting->close_matching("main");
  EXPECT_EQ(early.get().error().message, "Attachment transfer cancelled");
}

TEST_F(Attachments, RelayTransfersUseTheSocketsRouteWithTheProofAndTicket) {
  const Certificate root = make_certificate({.authority = true});
  const Certificate leaf = make_certificate({.issuer = &root});
  std::mutex mutex;
  std::string head;
  // Serves two kinds of connection. The websocket one is held open by reading until it ends;
  // whatever else arrives is taken for the attachment request, so `head` never holds the
  // websocket's request.
  TestServer gateway(leaf, [&](ServerConnection& c) {
    auto got = c.read_until("\r\n\r\n");
    if (!got) return;
    if (got->starts_with("GET /relay/api/v1/connect ")) {
      if (c.accept_websocket_from(*got)) {
        while (c.ws_read()) {
        }
      }
      return;
    }
    {
      std::lock_guard lock(mutex);
      head = *got;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  TransportSettings settings;
  settings.gateway = {"https://127.0.0.1:" + std::to_string(gateway.port()), root.cert_pem};
  // The same grant id has to appear in the socket's authorization, the page's token and the device
  // id.
  const std::string grant = "0b5e0f6c-2a44-4d7e-9f65-3b7d1d3c2a10";
  TransportSources sources;
  sources.saved_computer =
      [grant](std::string, std::optional<std::string>) -> asio::awaitable<support::Result<Route>> {
    co_return RelayRoute{
        "127.0.0.1:1", std::nullopt,
        std::make_shared<RelayAuthorization>(RelayAuthorization{"tk", "qzr1.proof", grant})};
  };
  sources.relay_hello = [](std::string_view frame, const RelayAuthorization&) {
    return std::optional<std::string>(frame);
  };
  auto transport = Transport::make(pool_.get_executor(), settings, sources);
  Events socket_events;
  // The transfer below takes its route from socket "s", so the socket must have reported open
  // first.
  ASSERT_TRUE(transport->open("main", "s", transport->endpoint_for("", {}, false, "pc"),
                              socket_events.sink()));
  ASSERT_EQ(socket_events.next(), testing::kOpen);

  // The address stays empty because the route comes from the socket.
  auto c = call("");
  c.local = false;
  c.socket_id = "s";
  c.token = "qzg2." + grant + ".page-secret";
  c.device_id = "g/" + grant + "/d";
  c.headers = {{"Content-Type", "text/plain"}};
  // Each copy breaks one rule: a header that relay transfers don't accept, or a token whose grant
  // differs in its first group from the one the socket was opened with.
  auto other_header = c;
  other_header.headers = {{"X-Other", "1"}};
  auto other_grant = c;
  other_grant.token = "qzg2.11111111-2a44-4d7e-9f65-3b7d1d3c2a10.secret";
  for (const auto& refused : {other_header, other_grant}) {
    EXPECT_EQ(request(*transport, refused).error().message,
              "Invalid relay attachment identity or headers.");
  }
  auto response = request(*transport, c);
  ASSERT_TRUE(response) << response.error().chain();
  {
    std::lock_guard lock(mutex);
    // The call's path "/v1/sessions/..." is sent under the gateway's "/relay/api" prefix.
    EXPECT_TRUE(head.starts_with("GET /relay/api/v1/sessions/s1/attachments/a1 HTTP/1.1\r\n"))
        << head;
    // The bearer is the proof from the socket's authorization. The page's own token serves the
    // local identity check and must not reach the gateway, which the last expectation confirms.
    EXPECT_NE(head.find("Authorization: Bearer qzr1.proof\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-Orbivel-Relay-Ticket: tk\r\n"), std::string::npos);
    EXPECT_EQ(head.find("page-secret"), std::string::npos);
  }
  transport->close_matching(std::nullopt);
  EXPECT_TRUE(socket_events.until_ended().empty());
}

}  // namespace
}  // namespace orbivel_desktop::transport
