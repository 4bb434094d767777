// The endpoint over real loopback HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "diagnostics/testing/held_state.hpp"
#include "http_client.hpp"
#include "orbivel_diagnostics_http/server.hpp"

namespace orbivel_diagnostics_http {
namespace {

using diagnostics::Component;
using test::fetch;
using test::RawClient;
using test::request_text;
using namespace std::chrono_literals;

// A live endpoint and the IP:PORT text the tests send as Host. The endpoint serves for as long as
// this object keeps its server; ServerStop moves the server out to end it early.
struct Running {
  DebugServer server;
  std::string authority;
};

Running start_on(std::string_view address, Settings settings = {},
                 Component component = Component::Agent,
                 diagnostics::Recorder recorder = diagnostics::Recorder()) {
  auto started = start(address, component, "0.1.15", std::move(recorder), settings);
  if (!started) ADD_FAILURE() << started.error().message;
  DebugServer server = std::move(started.value());
  // Taken from the bound address, not from the argument, so that port 0 has become the real port.
  // It is read before server is moved into the result.
  std::string authority = server.address().to_string();
  return {std::move(server), authority};
}

TEST(ServerStart, RefusesAddressesThatAreNotNumericLoopback) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:9000", "debug address must be a numeric IP:PORT socket address"},
      {"127.0.0.1", "debug address must be a numeric IP:PORT socket address"},
      {"0.0.0.0:9000", "debug address must use a loopback IP address"},
      {"[::ffff:127.0.0.1]:9000", "debug address must use a loopback IP address"},
  };
  for (const auto& [address, error] : cases) {
    auto result = start(address, Component::Agent, "0.1.15", diagnostics::Recorder());
    ASSERT_FALSE(result.has_value()) << address;
    EXPECT_EQ(result.error().message, error);
  }
}

TEST(ServerStart, PortInUseCannotBeBound) {
  auto first = start_on("127.0.0.1:0");
  // first stays alive to the end of the test and so keeps its port; its authority is itself a
  // valid numeric address to start on.
  auto second = start(first.authority, Component::Agent, "0.1.15", diagnostics::Recorder());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "could not bind debug HTTP listener");
}

TEST(ServerStart, RuntimeThatCannotBeBuiltLeavesNothingServing) {
  Settings settings;
  // The address is valid and its port free, so zero workers is what makes the start fail, at the
  // runtime step rather than at the bind.
  settings.worker_threads = 0;
  auto result = start("127.0.0.1:0", Component::Agent, "0.1.15", diagnostics::Recorder(), settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "could not start dedicated debug HTTP runtime");
}

TEST(Server, ServesTheApiOnAnEphemeralPort) {
  auto running = start_on("127.0.0.1:0");
  const diagnostics::SocketAddress& address = running.server.address();
  ASSERT_NE(address.port, 0);
  EXPECT_EQ(running.server.base_url(), "http://" + running.authority + "/debug/v1");

  const auto info = fetch(address, "GET", "/debug/v1/info", running.authority);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200u);
  EXPECT_EQ(info->headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(info->headers.at("x-content-type-options"), "nosniff");
  // Cuts from the key up to the next comma, so instance holds key and value together. The value
  // must open with this process's id and a dash, as in "4711-...".
  const auto instance_at = info->body.find("\"process_instance\":\"");
  const std::string instance =
      info->body.substr(instance_at, info->body.find(',', instance_at) - instance_at);
  EXPECT_TRUE(instance.find("\"" + std::to_string(::getpid()) + "-") != std::string::npos);

  // fetch opens a new connection each time, so the same instance here shows that it belongs to the
  // server and not to a connection.
  const auto again = fetch(address, "GET", "/debug/v1/snapshot", running.authority);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find(instance), std::string::npos) << "one instance per endpoint";
  // Both servers run in this process and share its id, so the instances can differ only after the
  // dash.
  auto other = start_on("127.0.0.1:0");
  const auto elsewhere = fetch(other.server.address(), "GET", "/debug/v1/info", other.authority);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->body.find(instance), std::string::npos);
}

TEST(Server, WrongHostMethodAndHeadOverTheWire) {
  auto running = start_on("127.0.0.1:0");
  const auto& address = running.server.address();
  // The right port under a name that usually means the same machine: the Host must still match the
  // numeric authority exactly.
  const std::string localhost = "localhost:" + std::to_string(address.port);

  const auto wrong_host = fetch(address, "GET", "/debug/v1/info", localhost);
  ASSERT_TRUE(wrong_host);
  EXPECT_EQ(wrong_host->status, 400u);
  EXPECT_NE(wrong_host->body.find("invalid_host"), std::string::npos);
  const auto no_host = fetch(address, "GET", "/debug/v1/info", std::nullopt);
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->status, 400u);

  const auto post = fetch(address, "POST", "/debug/v1/info", running.authority);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405u);
  EXPECT_EQ(post->headers.at("allow"), "GET, HEAD");
  EXPECT_NE(post->body.find("method_not_allowed"), std::string::npos);

  // HEAD and GET on one kept-alive connection: the same length, no body after the HEAD.
  RawClient client(address);
  // An unknown path gives both methods an error reply with a body to measure. Body bytes wrongly
  // sent after the HEAD would stay buffered ahead of the GET's status line and make the second
  // read_reply return nothing.
  ASSERT_TRUE(client.send(request_text("HEAD", "/debug/v1/unknown", running.authority)));
  const auto head = client.read_reply(/*head=*/true);
  ASSERT_TRUE(client.send(request_text("GET", "/debug/v1/unknown", running.authority)));
  const auto get = client.read_reply();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 404u);
  EXPECT_EQ(head->headers.at("content-length"), std::to_string(get->body.size()));
  EXPECT_NE(get->body.find("not_found"), std::string::npos);
}

TEST(Server, LimitBoundsAndBusyRecorderOverTheWire) {
  diagnostics::Recorder recorder;
  auto running = start_on("127.0.0.1:0", {}, Component::Agent, recorder);
  const auto& address = running.server.address();
  // 500 is the largest limit accepted. One more is answered as too large (413), while zero is a
  // bad request (400).
  EXPECT_EQ(fetch(address, "GET", "/debug/v1/events?limit=500", running.authority)->status, 200u);
  EXPECT_EQ(fetch(address, "GET", "/debug/v1/events?limit=501", running.authority)->status, 413u);
  EXPECT_EQ(fetch(address, "GET", "/debug/v1/events?limit=0", running.authority)->status, 400u);

  // Keeps the recorder's state held until the test ends. The server works on a copy of recorder,
  // so this relies on copies sharing that state. The snapshot must then answer 503 at once and not
  // wait, while info, checked last, must not need the state at all.
  diagnostics::test_support::HeldState held(recorder);
  const auto busy = fetch(address, "GET", "/debug/v1/snapshot", running.authority);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503u);
  EXPECT_NE(busy->body.find(R"("retryable":true)"), std::string::npos);
  EXPECT_EQ(fetch(address, "GET", "/debug/v1/info", running.authority)->status, 200u);
}

TEST(Server, ServesOnIpv6Loopback) {
  auto started = start("[::1]:0", Component::AdapterCursor, "x", diagnostics::Recorder());
  // A machine without IPv6 loopback is no failure of the server, so a start that fails skips the
  // test.
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().message;
  const std::string authority = started->address().to_string();
  EXPECT_TRUE(authority.starts_with("[::1]:"));
  const auto info = fetch(started->address(), "GET", "/debug/v1/info", authority);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200u);
  // This server was started as AdapterCursor, for which the targets path must not exist.
  EXPECT_EQ(fetch(started->address(), "GET", "/debug/v1/targets", authority)->status, 404u);
}

TEST(ServerBounds, SixtyFifthConnectionIsClosedAtOnce) {
  Settings settings;
  // With a short bound the silent connections would be closed and their permits freed before the
  // count is tested.
  settings.header_timeout = 60s;  // the 64 stay connected without sending anything
  auto running = start_on("127.0.0.1:0", settings);
  const auto& address = running.server.address();
  std::vector<std::unique_ptr<RawClient>> held;
  // 63 here and last below make 64, so extra is the 65th.
  for (int i = 0; i < 63; ++i) held.push_back(std::make_unique<RawClient>(address));
  // The 64th is served to prove that all earlier ones were accepted and hold permits.
  RawClient last(address);
  ASSERT_TRUE(last.send(request_text("GET", "/debug/v1/info", running.authority)));
  ASSERT_TRUE(last.read_reply());

  RawClient extra(address);
  EXPECT_TRUE(extra.closed_without_bytes());

  // Once one of them closes, new connections are served again (the permit comes back when
  // the server has seen the close, so the first attempts may still be turned away).
  held.front()->close();
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    // A refused attempt ends as soon as the server closes it, so fetch returns nothing and the
    // loop tries again. Each fetch closes its own connection, so attempts do not pile up.
    served = fetch(address, "GET", "/debug/v1/info", running.authority).has_value();
  }
  EXPECT_TRUE(served);
}

TEST(ServerBounds, FirstHeaderBlockIsBoundedInTimeAndSize) {
  Settings settings;
  settings.header_timeout = 200ms;
  auto running = start_on("127.0.0.1:0", settings);
  const auto& address = running.server.address();

  RawClient silent(address);
  // No byte is ever sent, so the close can only come from the 200 ms bound.
  EXPECT_TRUE(silent.closed_without_bytes());
  RawClient partial(address);
  // A request line without the closing blank line: the bound must cover the whole header block,
  // not just the wait for its first byte.
  ASSERT_TRUE(partial.send("GET /debug/v1/info HTTP/1.1\r\n"));
  EXPECT_TRUE(partial.closed_without_bytes());

  // A header block of exactly 16,384 bytes is served; one byte more is not.
  const std::string base = request_text("GET", "/debug/v1/info", running.authority, "X-Pad: \r\n");
  std::string exact = request_text("GET", "/debug/v1/info", running.authority,
                                   "X-Pad: " + std::string(16384 - base.size(), 'p') + "\r\n");
  ASSERT_EQ(exact.size(), 16384u);
  RawClient at_bound(address);
  ASSERT_TRUE(at_bound.send(exact));
  const auto reply = at_bound.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);

  // Seven is the length of "X-Pad: ", so the extra letter lands in the value and the block grows
  // to 16,385 bytes.
  exact.insert(exact.find("X-Pad: ") + 7, "p");
  RawClient over(address);
  // The result is ignored because the server may close before it has taken everything; only the
  // close without a reply matters.
  over.send(exact);
  EXPECT_TRUE(over.closed_without_bytes());

  RawClient endless(address);
  // No blank line ever comes, so the server must give up on a block whose end it has not seen.
  endless.send("GET /debug/v1/info HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p'));
  EXPECT_TRUE(endless.closed_without_bytes());
}

TEST(ServerBounds, KeptAliveConnectionIsClosedWhenIdle) {
  Settings settings;
  // The second request must also arrive within this time after the first reply, which it does by
  // being sent straight away.
  settings.idle_timeout = 300ms;
  auto running = start_on("127.0.0.1:0", settings);
  RawClient client(running.server.address());
  ASSERT_TRUE(client.send(request_text("GET", "/debug/v1/info", running.authority)));
  ASSERT_TRUE(client.read_reply());
  // A later request is not held to the first one's header bound.
  ASSERT_TRUE(client.send(request_text("GET", "/debug/v1/info", running.authority,
                                       "X-Pad: " + std::string(20000, 'p') + "\r\n")));
  const auto second = client.read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200u);
  // Both replies have been read in full, so the buffer is empty and this sees only the idle close.
  EXPECT_TRUE(client.closed_without_bytes());
}

TEST(ServerStop, DroppingFinishesOpenRequestsAndClosesTheRest) {
  auto running = start_on("127.0.0.1:0");
  // A copy, not a reference as in the other tests: the server it comes from is moved away and
  // destroyed below, while the address is still needed for the last check.
  const auto address = running.server.address();
  const std::string authority = running.authority;
  RawClient busy(address);
  RawClient idle(address);
  // A full round trip on each puts both connections past their first request, kept alive and idle,
  // before the stop.
  for (RawClient* client : {&busy, &idle}) {
    ASSERT_TRUE(client->send(request_text("GET", "/debug/v1/info", authority)));
    ASSERT_TRUE(client->read_reply());
  }
  // Half a request is on its way when the server is dropped.
  const std::string next = request_text("GET", "/debug/v1/pending", authority);
  // Sends "GET /debug"; the rest follows only after the drop.
  ASSERT_TRUE(busy.send(next.substr(0, 10)));
  // A full round trip on a third connection after those bytes lets the server's reactor see
  // them before the stop request is sent.
  ASSERT_TRUE(fetch(address, "GET", "/debug/v1/info", authority));
  // Fetched before the move, since running.server may not be used afterwards.
  auto finished = running.server.finished();
  { DebugServer dropped = std::move(running.server); }
  EXPECT_TRUE(idle.closed_without_bytes());
  // Dropping must return while this request is still open, because the same thread has yet to send
  // the rest of it.
  ASSERT_TRUE(busy.send(next.substr(10)));
  const auto reply = busy.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  // The late request is answered in full, but the reply announces that the connection will not be
  // kept, and the close follows.
  EXPECT_EQ(reply->headers.at("connection"), "close");
  EXPECT_TRUE(busy.closed_without_bytes());
  // Ready only once busy has been served; the wait is capped so that a stuck shutdown fails the
  // test.
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(RawClient(address).connected()) << "the listener is closed";
}

}  // namespace
}  // namespace orbivel_diagnostics_http
