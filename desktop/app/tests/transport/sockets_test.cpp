/*
 * Exercises the transport's sockets end to end against real TLS websocket servers on loopback. A
 * test opens a socket under a window label and an id, gives it an endpoint that yields a route,
 * and reads what the socket reports from an Events queue, which finishes with kEnded. Direct
 * routes go to a test agent, while relay routes go through a Gateway that can echo or play the
 * agent behind it. Timings are shortened through TransportSettings so that connect limits, idle
 * limits and probes act within a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_protocol_core/framing.hpp"
#include "run.hpp"
#include "test_servers.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::transport {
namespace {

using namespace std::chrono_literals;
using testing::Certificate;
using testing::Events;
using testing::kEnded;
using testing::kOpen;
using testing::make_certificate;
using testing::message_json;
using testing::ServerConnection;
using testing::TestServer;
namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;

// Echoes binary messages until the client goes.
void echo(ServerConnection& connection) {
  // Returning closes the connection, so a failed upgrade, a failed read and a failed write all end
  // the same way. Waiting in ws_read also lets Beast answer the client's pings.
  if (!connection.accept_websocket()) return;
  while (auto message = connection.ws_read()) {
    if (!connection.ws_write(*message)) return;
  }
}

// An endpoint that never yields a route.
Endpoint never() {
  return []() -> asio::awaitable<support::Result<Route>> {
    // The hour far exceeds the limits set in these tests, so a socket given this endpoint stays in
    // its connecting phase until it is closed or times out.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return support::fail("test.failure", "unreachable");
  };
}

Endpoint route_of(Route route) {
  // The route is captured by copy, so the caller's object may go away. A coroutine lambda reads
  // its captures from the closure, not from the coroutine's frame, so the Endpoint has to stay
  // alive until the coroutine finishes.
  return [route]() -> asio::awaitable<support::Result<Route>> { co_return route; };
}

// Gives each test a fresh pool for the transport's work. The test body stays on its own thread and
// may therefore block on Events or on a send without stalling the sockets.
class Sockets : public ::testing::Test {
 protected:
  std::shared_ptr<Transport> make(TransportSettings settings = {}, TransportSources sources = {}) {
    return Transport::make(pool_.get_executor(), std::move(settings), std::move(sources));
  }
  support::Result<void> send(Transport& transport, const std::string& id, std::string bytes,
                             const std::string& label = "main") {
    // Blocks until the send coroutine has finished, so consecutive calls hand over their messages
    // in the order written.
    return testing::run_on(pool_, transport.send(label, id, std::move(bytes)));
  }

  // As a fixture member, the pool outlives the transport handles, servers and events that a test
  // body holds as locals.
  asio::thread_pool pool_{2};
};

TEST_F(Sockets, RelaysMessagesBothWaysInOrderIncludingThoseSentBeforeTheConnection) {
  const Certificate agent = make_certificate();
  TestServer server(agent, echo);
  auto transport = make();
  Events events;
  ASSERT_TRUE(transport->open("main", "s", route_of(DirectRoute{server.address(), agent.cert_pem}),
                              events.sink()));
  // These sends do not wait for kOpen, so messages may be accepted while the connection is still
  // being made. The 70,000-byte one must come back as a single event, however many frames carry
  // it.
  for (const std::string& message :
       {std::string("one"), std::string("two"), std::string(70'000, 'x')}) {
    ASSERT_TRUE(send(*transport, "s", message));
  }
  EXPECT_EQ(events.next(), kOpen);
  EXPECT_EQ(events.next(), message_json("one"));
  EXPECT_EQ(events.next(), message_json("two"));
  EXPECT_EQ(events.next(), message_json(std::string(70'000, 'x')));
  transport->close("main", "s");
  // until_ended drops the final kEnded, so an empty list means that a close by the page reports
  // nothing else, neither an error nor a close event.
  EXPECT_EQ(events.until_ended(), std::vector<std::string>{});
  // The task removed its registration: the id is free and sends fail.
  EXPECT_EQ(send(*transport, "s", "late").error().message, "Agent connection is closed");
}

TEST_F(Sockets, ReportsTheAgentsCloseFrameAndDropsTextMessages) {
  struct Case {
    std::function<void(ServerConnection&)> close;
    std::string event;
  };
  // A close frame without a code reaches the page as 1000 with an empty reason, so the page gets a
  // number in both cases.
  const Case cases[] = {
      {[](ServerConnection& c) { c.ws_close(4003, "device access revoked"); },
       R"({"type":"close","code":4003,"reason":"device access revoked"})"},
      {[](ServerConnection& c) { c.ws_close_without_code(); },
       R"({"type":"close","code":1000,"reason":""})"},
  };
  for (const auto& c : cases) {
    const Certificate agent = make_certificate();
    // Capturing the case by reference works because the server is destroyed, and its threads
    // joined, at the end of each pass, while the cases array still exists.
    TestServer server(agent, [&c](ServerConnection& connection) {
      if (!connection.accept_websocket()) return;
      connection.ws_write({false, "text is not relayed"});
      connection.ws_write({true, "binary"});
      c.close(connection);
    });
    auto transport = make();
    Events events;
    ASSERT_TRUE(transport->open(
        "main", "s", route_of(DirectRoute{server.address(), agent.fingerprint}), events.sink()));
    // The full list is compared, so a relayed text message would show up as an extra event between
    // the open and the binary message.
    EXPECT_EQ(events.until_ended(),
              (std::vector<std::string>{std::string(kOpen), message_json("binary"), c.event}));
  }
}

TEST_F(Sockets, ConnectionFailuresBecomeOneErrorEvent) {
  const Certificate agent = make_certificate();
  const Certificate expired = make_certificate({.not_before = -48h, .not_after = -24h});
  TestServer good(agent, echo);
  TestServer old(expired, echo);
  // The short limit is for the endpoint that gives no route; the loopback handshakes are expected
  // to finish well within it.
  auto transport = make({.connect_limit = 300ms});

  Events wrong;
  // A newly made certificate has its own key and serial number, so its fingerprint cannot match
  // the one the server presents.
  ASSERT_TRUE(transport->open("main", "wrong",
                              route_of(DirectRoute{good.address(), make_certificate().fingerprint}),
                              wrong.sink()));
  auto events = wrong.until_ended();
  ASSERT_EQ(events.size(), 1u);
  // Just the prefix is compared, as the rest of the reason comes from the failed handshake.
  EXPECT_TRUE(events[0].starts_with(R"({"type":"error","reason":"Agent TLS connection failed: )"))
      << events[0];

  Events unpinned;
  // A direct route without a pin ends in an error. The accepted() count further down shows that no
  // TCP connection was made for it.
  ASSERT_TRUE(transport->open(
      "main", "unpinned", route_of(DirectRoute{good.address(), std::nullopt}), unpinned.sink()));
  events = unpinned.until_ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"({"type":"error")"));
  // A certificate the page names for an address that is neither the local agent nor a saved
  // computer is not the shell's to trust.
  Events named;
  ASSERT_TRUE(transport->open("main", "named",
                              transport->endpoint_for(good.address(), agent.fingerprint, false, {}),
                              named.sink()));
  EXPECT_EQ(named.until_ended(),
            std::vector<std::string>{R"({"type":"error","reason":"The Agent's certificate is not )"
                                     R"(known here, so no connection was made."})"});
  EXPECT_EQ(good.accepted(), 1u);  // only the wrong pin's attempt reached the agent

  Events slow;
  // The connect limit covers the wait for a route as well, not just TCP and TLS: the endpoint is
  // still pending when the 300 ms run out.
  ASSERT_TRUE(transport->open("main", "slow", never(), slow.sink()));
  EXPECT_EQ(slow.until_ended(),
            std::vector<std::string>{R"({"type":"error","reason":"Agent connection timed out"})"});

  // An expired certificate whose fingerprint is pinned is the agent's.
  Events pinned_old;
  ASSERT_TRUE(transport->open(
      "main", "old", route_of(DirectRoute{old.address(), expired.fingerprint}), pinned_old.sink()));
  EXPECT_EQ(pinned_old.next(), kOpen);
  transport->close("main", "old");
  EXPECT_TRUE(pinned_old.until_ended().empty());
}

TEST_F(Sockets, LimitsSocketsPerWindowAndKeepsIdsPerWindow) {
  auto transport = make();
  // Slots 0 to 15 serve the first window, 16 the refused opens, 17 to 32 the second window and 33
  // the reopened id, which makes 34.
  std::vector<Events> events(34);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(transport->open("main", std::to_string(i), never(), events[i].sink()));
  }
  EXPECT_EQ(transport->open("main", "16", never(), events[16].sink()).error().message,
            "Too many agent connections");
  // The window is full at this point, yet the error names the duplicate, so an existing id is
  // detected ahead of the limit.
  EXPECT_EQ(transport->open("main", "0", never(), events[16].sink()).error().message,
            "Socket already exists");
  for (int i = 0; i < 16; ++i) {
    // The same sixteen ids open again under another label, which shows that both the limit and the
    // ids count per window.
    ASSERT_TRUE(transport->open("other", std::to_string(i), never(), events[17 + i].sink()));
  }
  // Messages wait for the connection; a close before it yields only the final close.
  EXPECT_TRUE(send(*transport, "0", "queued"));
  EXPECT_EQ(send(*transport, "unknown", "x").error().message, "Agent connection is closed");
  // Closing an id that has no socket must do nothing; the checks that follow depend on the sixteen
  // others still being there.
  transport->close("main", "unknown");

  transport->close_matching("main");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(events[i].until_ended(), std::vector<std::string>{}) << i;
  // The ids are free at once, and the other window's sockets still run.
  EXPECT_TRUE(transport->open("main", "0", never(), events[33].sink()));
  EXPECT_TRUE(events[17].quiet_for(100ms));
  EXPECT_TRUE(send(*transport, "0", "x", "other"));
  // With no label given, the sockets of both windows are closed.
  transport->close_matching(std::nullopt);
  EXPECT_TRUE(events[17].until_ended().empty());
  EXPECT_TRUE(events[33].until_ended().empty());
}

TEST_F(Sockets, ASilentAgentIsPingedAndTheSocketEnds) {
  const Certificate agent = make_certificate();
  // hang() does not read, and Beast answers pings only while a read is running, so this agent
  // accepts the websocket and then goes silent.
  TestServer silent(agent, [](ServerConnection& c) {
    if (c.accept_websocket()) c.hang();
  });
  TestServer answering(agent, echo);
  auto transport = make({.idle_limit = 600ms});
  Events dead;
  ASSERT_TRUE(transport->open(
      "main", "dead", route_of(DirectRoute{silent.address(), agent.fingerprint}), dead.sink()));
  EXPECT_EQ(dead.next(), kOpen);
  // The idle end shows the page nothing but the final kEnded, with no error or close event before
  // it.
  EXPECT_TRUE(dead.until_ended().empty());

  // An agent that answers the pings stays connected through several idle limits.
  Events alive;
  ASSERT_TRUE(transport->open("main", "alive",
                              route_of(DirectRoute{answering.address(), agent.fingerprint}),
                              alive.sink()));
  EXPECT_EQ(alive.next(), kOpen);
  // Two seconds span more than three idle limits of 600 ms, so the socket survives only if the
  // agent's pongs count. Quiet also means that the pings stay hidden from the page.
  EXPECT_TRUE(alive.quiet_for(2s));
  ASSERT_TRUE(send(*transport, "alive", "still here"));
  EXPECT_EQ(alive.next(), message_json("still here"));
  transport->close("main", "alive");
  EXPECT_TRUE(alive.until_ended().empty());
}

// Parts of a message count as the agent's sign of life, though it answers no ping while it
// sends them.
TEST_F(Sockets, AnAgentStillSendingALongMessageIsNotTakenForDead) {
  const Certificate agent = make_certificate();
  TestServer slow(agent, [](ServerConnection& c) {
    if (!c.accept_websocket()) return;
    // Twelve parts 200 ms apart take about 2.4 s, four times the idle limit. The server does not
    // read during that time, so no ping is answered and the parts alone must keep the socket open.
    for (int part = 0; part < 12; ++part) {
      std::this_thread::sleep_for(200ms);  // the agent's pace, far apart against the limit
      if (!c.ws_write_part(std::string(100, static_cast<char>('a' + part)), part == 11)) return;
    }
    // Once the message is complete the agent falls silent, and the same idle limit now has to end
    // the socket.
    c.hang();
  });
  auto transport = make({.idle_limit = 600ms});
  Events events;
  ASSERT_TRUE(transport->open(
      "main", "slow", route_of(DirectRoute{slow.address(), agent.fingerprint}), events.sink()));
  EXPECT_EQ(events.next(), kOpen);
  std::string whole;
  for (int part = 0; part < 12; ++part) whole += std::string(100, static_cast<char>('a' + part));
  // The parts arrive as one event of 1,200 bytes, from a hundred 'a's to a hundred 'l's.
  EXPECT_EQ(events.next(), message_json(whole));
  EXPECT_TRUE(events.until_ended().empty());
}

// A relay gateway on loopback: it checks the request, records the ticket and the device's
// messages, and echoes them, or hands the connection to the agent `behind` it.
struct Gateway {
  explicit Gateway(std::function<void(ServerConnection&)> behind = {})
      : root(make_certificate({.authority = true})),
        leaf(make_certificate({.issuer = &root})),
        server(leaf, [this, behind = std::move(behind)](ServerConnection& c) {
          if (!c.accept_websocket()) return;
          // With an agent behind it, the gateway leaves the recording and echoing to that handler,
          // so target, ticket and received stay empty.
          if (behind) return behind(c);
          {
            std::lock_guard lock(mutex);
            target = c.target();
            ticket = c.headers().contains("x-orbivel-relay-ticket")
                         ? c.headers().at("x-orbivel-relay-ticket")
                         : "(none)";
          }
          while (auto message = c.ws_read()) {
            {
              std::lock_guard lock(mutex);
              // Recording comes before the echo, so a test that has seen the echo can count on the
              // message being in the list.
              received.push_back(message->data);
            }
            c.ws_write(*message);
          }
        }) {}
  GatewaySettings settings() const {
    // The root certificate is handed over so that the client can verify the leaf, which the root
    // signed.
    return {"https://127.0.0.1:" + std::to_string(server.port()), root.cert_pem};
  }
  // The order of the members matters: the leaf is signed with the root, so the root has to be
  // built first.
  Certificate root;
  Certificate leaf;
  std::mutex mutex;
  std::string target;
  std::string ticket;
  std::vector<std::string> received;
  // Declared last because its threads use the members above. It starts after they exist and, being
  // destroyed first, joins its threads before they go.
  TestServer server;
};

std::string rewrite_hello(std::string_view frame, const RelayAuthorization& authorization) {
  // An empty result marks a frame that is not a hello. Otherwise everything after the prefix is
  // replaced, so "hello:device-credential" with the proof "qzr1.proof" becomes "hello:qzr1.proof".
  if (!frame.starts_with("hello:")) return {};
  return "hello:" + authorization.proof;
}

TEST_F(Sockets, RelayedSocketCarriesTheTicketAndExchangesTheFirstCredential) {
  Gateway gateway;
  TransportSources sources;
  // Turns the empty string into nullopt, the answer on which the socket ends instead of forwarding
  // the frame.
  sources.relay_hello = [](std::string_view frame,
                           const RelayAuthorization& a) -> std::optional<std::string> {
    auto out = rewrite_hello(frame, a);
    if (out.empty()) return std::nullopt;
    return out;
  };
  auto transport = make({.gateway = gateway.settings()}, sources);
  auto authorization =
      std::make_shared<RelayAuthorization>(RelayAuthorization{"ticket-1", "qzr1.proof", "g"});
  const Route relay = RelayRoute{"127.0.0.1:1", std::nullopt, authorization};

  Events events;
  ASSERT_TRUE(transport->open("main", "r", route_of(relay), events.sink()));
  ASSERT_TRUE(send(*transport, "r", "hello:device-credential"));
  // This frame would also match the rewrite, so its unchanged echo proves that only the socket's
  // first message goes through relay_hello.
  ASSERT_TRUE(send(*transport, "r", "hello:second passes unchanged"));
  EXPECT_EQ(events.next(), kOpen);
  EXPECT_EQ(events.next(), message_json("hello:qzr1.proof"));
  EXPECT_EQ(events.next(), message_json("hello:second passes unchanged"));
  transport->close("main", "r");
  EXPECT_TRUE(events.until_ended().empty());
  {
    std::lock_guard lock(gateway.mutex);
    EXPECT_EQ(gateway.target, "/relay/api/v1/connect");
    EXPECT_EQ(gateway.ticket, "ticket-1");
  }

  // A first message that is not the grant's hello ends the socket without a report.
  Events refused;
  ASSERT_TRUE(transport->open("main", "x", route_of(relay), refused.sink()));
  ASSERT_TRUE(send(*transport, "x", "not a hello"));
  EXPECT_EQ(refused.until_ended(), std::vector<std::string>{std::string(kOpen)});
  {
    std::lock_guard lock(gateway.mutex);
    // The count is still the two messages of the first socket, so the refused one did not reach
    // the gateway.
    EXPECT_EQ(gateway.received.size(), 2u);
  }

  Events bad_ticket;
  // A line feed cannot be part of an HTTP header value, so this ticket has to be refused before a
  // request carries it. The error comes without a preceding kOpen.
  const Route bad =
      RelayRoute{"127.0.0.1:1", std::nullopt,
                 std::make_shared<RelayAuthorization>(RelayAuthorization{"a\nb", "p", "g"})};
  ASSERT_TRUE(transport->open("main", "t", route_of(bad), bad_ticket.sink()));
  EXPECT_EQ(bad_ticket.until_ended(),
            std::vector<std::string>{R"({"type":"error","reason":"Invalid relay ticket"})"});
}

TEST_F(Sockets, RelayedSocketEndsOnceTheComputerAnswersDirectlyWithItsPin) {
  Gateway gateway;
  const Certificate computer = make_certificate();
  // The handler does nothing because the completed TLS handshake with the pinned certificate is
  // all the proof the probe needs.
  TestServer direct(computer, [](ServerConnection&) {});
  TransportSources sources;
  sources.relay_hello = [](std::string_view frame, const RelayAuthorization&) {
    return std::optional<std::string>(frame);
  };
  auto transport = make({.relay_probe_interval = 200ms, .gateway = gateway.settings()}, sources);
  auto authorization = std::make_shared<RelayAuthorization>(RelayAuthorization{"t", "p", "g"});

  Events upgraded;
  ASSERT_TRUE(transport->open(
      "main", "u", route_of(RelayRoute{direct.address(), computer.fingerprint, authorization}),
      upgraded.sink()));
  // The page sees the socket open and then end without an error.
  EXPECT_EQ(upgraded.until_ended(), std::vector<std::string>{std::string(kOpen)});

  // Without a pin there is nothing to prove, so no probe runs.
  Events unpinned;
  ASSERT_TRUE(transport->open("main", "n",
                              route_of(RelayRoute{direct.address(), std::nullopt, authorization}),
                              unpinned.sink()));
  EXPECT_EQ(unpinned.next(), kOpen);
  // One second leaves room for five probe intervals of 200 ms, during which the relayed socket
  // must stay up.
  EXPECT_TRUE(unpinned.quiet_for(1s));
  transport->close("main", "n");
  EXPECT_TRUE(unpinned.until_ended().empty());
}

std::string frame(rpc::envelope::Body body) {
  auto bytes =
      agent_protocol_core::framing::encode({rpc::kProtocolMajor, rpc::kProtocolMinor, body});
  // A failed encoding gives an empty string, which then shows up as a mismatch in the event
  // comparisons.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The gateway answers the websocket's own pings, so a relayed socket asks the agent: its Pongs
// keep the socket, and when they stop (the agent stopped, the gateway still answering) the socket
// ends. The page sees neither those Pings nor their Pongs, but gets the Pong of a Ping of its own.
TEST_F(Sockets, ARelayedSocketPingsTheAgentItselfAndEndsWhenItStopsAnswering) {
  // Both are declared before the gateway so that they outlive its threads, and are atomic because
  // the test and those threads share them.
  std::atomic<bool> answering = true;
  std::atomic<int> answered = 0;
  Gateway gateway([&](ServerConnection& c) {
    // The first read takes the Hello, and the Welcome answers it before the loop starts to look
    // for Pings.
    if (!c.ws_read() || !c.ws_write({true, frame(rpc::Welcome{3, 1, {}})})) return;
    while (auto message = c.ws_read()) {
      auto envelope = agent_protocol_core::framing::decode(message->data);
      const auto* ping =
          envelope && envelope->body ? std::get_if<rpc::Ping>(&*envelope->body) : nullptr;
      // Nonce 7 marks the page's own Ping, which is answered in either state. Other nonces are
      // taken as the transport's, and go unanswered once answering is false.
      if (ping == nullptr || (ping->nonce != 7 && !answering)) continue;
      if (ping->nonce != 7) ++answered;
      if (!c.ws_write({true, frame(rpc::Pong{ping->nonce})})) return;
    }
  });
  TransportSources sources;
  sources.relay_hello = [](std::string_view hello, const RelayAuthorization&) {
    return std::optional<std::string>(hello);
  };
  auto transport = make({.idle_limit = 1s, .gateway = gateway.settings()}, sources);
  auto authorization = std::make_shared<RelayAuthorization>(RelayAuthorization{"t", "p", "g"});

  Events events;
  ASSERT_TRUE(transport->open("main", "r",
                              route_of(RelayRoute{"127.0.0.1:1", std::nullopt, authorization}),
                              events.sink()));
  ASSERT_TRUE(send(*transport, "r", frame(rpc::Hello{3, 1, "token", "desktop", "device"})));
  EXPECT_EQ(events.next(), kOpen);
  EXPECT_EQ(events.next(), message_json(frame(rpc::Welcome{3, 1, {}})));
  // Three seconds are three idle limits, so the socket lives on the agent's Pongs, and the silence
  // shows that neither Pings nor Pongs reach the page.
  const auto quiet = events.next(3s);
  EXPECT_FALSE(quiet) << *quiet;
  EXPECT_GE(answered.load(), 2);
  ASSERT_TRUE(send(*transport, "r", frame(rpc::Ping{7})));
  EXPECT_EQ(events.next(), message_json(frame(rpc::Pong{7})));

  // The gateway thread keeps reading, so websocket pings still get their pongs; the missing rpc
  // Pongs alone must end the socket.
  answering = false;
  EXPECT_TRUE(events.until_ended().empty());
}

// A peer that stops reading leaves the socket's writes stuck behind full buffers, its pings
// queued behind them: the socket still ends, at the idle limit or at the page's close, and frees
// its stream only once those writes are done with.
TEST_F(Sockets, ASocketWhoseWritesAreStuckStillEnds) {
  const Certificate agent = make_certificate();
  TestServer deaf(agent, [](ServerConnection& c) {
    if (c.accept_websocket()) c.hang();
  });
  Gateway gateway([](ServerConnection& c) {
    // The relayed variant completes the Hello and Welcome exchange first, then stops reading.
    if (c.ws_read() && c.ws_write({true, frame(rpc::Welcome{3, 1, {}})})) c.hang();
  });
  TransportSources sources;
  sources.relay_hello = [](std::string_view hello, const RelayAuthorization&) {
    return std::optional<std::string>(hello);
  };
  auto transport = make({.idle_limit = 1s, .gateway = gateway.settings()}, sources);
  auto authorization = std::make_shared<RelayAuthorization>(RelayAuthorization{"t", "p", "g"});
  // Far more than the loopback connection buffers on both sides.
  const std::string flood(32 << 20, 'x');

  struct Case {
    std::string id;
    bool relayed;
    bool closed_by_page;
  };
  // Two routes times two ways to end: the idle limit runs out, or the page closes while the write
  // is stuck.
  for (const auto& c : {Case{"direct-idle", false, false}, Case{"direct-closed", false, true},
                        Case{"relay-idle", true, false}, Case{"relay-closed", true, true}}) {
    SCOPED_TRACE(c.id);
    const Route route = c.relayed ? Route(RelayRoute{"127.0.0.1:1", std::nullopt, authorization})
                                  : Route(DirectRoute{deaf.address(), agent.fingerprint});
    Events events;
    ASSERT_TRUE(transport->open("main", c.id, route_of(route), events.sink()));
    if (c.relayed) {
      ASSERT_TRUE(send(*transport, c.id, frame(rpc::Hello{3, 1, "token", "desktop", "device"})));
      EXPECT_EQ(events.next(), kOpen);
      EXPECT_EQ(events.next(), message_json(frame(rpc::Welcome{3, 1, {}})));
    } else {
      EXPECT_EQ(events.next(), kOpen);
    }
    // The send has to succeed although the peer takes no more data, so it cannot depend on
    // delivery.
    ASSERT_TRUE(send(*transport, c.id, flood));
    if (c.closed_by_page) {
      // Past the point where the silent peer is asked, short of the limit (which, on a loaded
      // machine, may still come first).
      if (const auto early = events.next(700ms)) {
        // If the limit came first, the final event has just been taken from the queue. Going on to
        // until_ended would wait for a second one, so the pass ends here.
        EXPECT_EQ(*early, kEnded);
        continue;
      }
      transport->close("main", c.id);
    }
    EXPECT_TRUE(events.until_ended().empty());
  }
}

}  // namespace
}  // namespace orbivel_desktop::transport
