/*
 * Drives the bridge client against a scripted child process. A test builds a JSON script saying
 * how the fake adapter answers, spawns it, talks to it from a coroutine on the fixture's
 * io_context, and then checks replies, broadcast notifications or the lines the fake logged. Many
 * checks rest on order instead of waiting: what the adapter wrote before a reply has been routed
 * by the time that reply ends its request. Request ids count up from "1" for a new client, so a
 * script with an id written out depends on how many requests came before it.
 */
#include "harness/bridge_client.hpp"

#include <signal.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_adapter_fixture.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent::harness {
namespace {

using boost::asio::awaitable;
using testing::array;
using testing::object;
namespace json = support::json;

class BridgeClientTest : public testing::FakeAdapterTest {};

// Lets every handler queued before this one run.
awaitable<void> yield() {
  // The post puts the rest of the calling coroutine at the back of the io_context's queue. This
  // orders things only because the fixture runs that context on one thread, and it covers handlers
  // already queued, not those they queue in turn.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// One request whose outcome lands in `out` (set when it has ended).
awaitable<void> request_into(std::shared_ptr<BridgeClient> client, std::string method,
                             std::optional<support::async::WatchSender<bool>> dispatched,
                             std::optional<Reply>& out) {
  // `out` stays empty for as long as the request waits, so a test can tell "still waiting" from
  // "ended with an error". The client is held by value, which keeps it alive in a detached
  // coroutine; `out` is a reference and must outlive the request.
  out =
      co_await client->request_dispatched(std::move(method), json::Object{}, std::move(dispatched));
}

// Waits for the next notification with the given method, skipping others.
awaitable<json::Value> next_notification(support::async::BroadcastReceiver<Notification>& rx,
                                         std::string_view method) {
  for (;;) {
    auto got = co_await rx.receive();
    // A receive error, falling behind included, ends the search with a null value instead of
    // looping on.
    if (!got) co_return json::Value();
    const json::Value* m = (*got)->find("method");
    // The method may be missing or not a string, so both are ruled out before the comparison. The
    // message is copied out, and the result no longer depends on the receiver's shared one.
    if (m && m->if_string() && *m->if_string() == method) co_return **got;
  }
}

TEST_F(BridgeClientTest, RequestAndResponseLinesAreExactlyTheWireForm) {
  // Only list_models is scripted; the other requests here rely on the fake answering methods its
  // script does not mention.
  auto client = spawn(
      object({{"methods",
               object({{"list_models", object({{"result", object({{"models", array({})}})}})}})}}));
  // The captures live in the lambda object, not in the coroutine's frame. That temporary lasts
  // until the end of the full expression, and run() blocks until the coroutine has ended, so the
  // references stay valid. Storing the awaitable and running it in a later statement would leave
  // them dangling.
  run([&]() -> awaitable<void> {
    auto first = co_await client->request("list_models", json::Object{});
    // Checks inside the coroutines are EXPECT: an ASSERT macro contains a plain return, which a
    // coroutine cannot have.
    EXPECT_TRUE(first);
    // Built with workspacePath first, yet the expected line has reasoning first: members are
    // written in key order, whatever order they were given in.
    const json::Value create =
        object({{"workspacePath", "/w"}, {"reasoning", object({{"kind", "keep"}})}});
    auto second = co_await client->request("create_session", create);
    EXPECT_TRUE(second);
    const json::Value decision = object({{"decision", "allow_once"}});
    // Responses carry the id they are given and use up none of the client's own: after "7" and
    // "8", the next request is still "3".
    auto step1 = co_await client->respond("7", decision);
    EXPECT_TRUE(step1);
    auto step2 = co_await client->respond_error("8", -32601, "unknown method: foo");
    EXPECT_TRUE(step2);
    // A request after the responses proves they were read.
    auto step3 = co_await client->request("health", json::Object{});
    EXPECT_TRUE(step3);
  }());
  EXPECT_EQ(
      received(),
      (std::vector<std::string>{
          R"({"id":"1","jsonrpc":"2.0","method":"list_models","params":{}})",
          R"({"id":"2","jsonrpc":"2.0","method":"create_session","params":{"reasoning":{"kind":"keep"},"workspacePath":"/w"}})",
          R"({"id":"7","jsonrpc":"2.0","result":{"decision":"allow_once"}})",
          R"({"error":{"code":-32601,"message":"unknown method: foo"},"id":"8","jsonrpc":"2.0"})",
          R"({"id":"3","jsonrpc":"2.0","method":"health","params":{}})"}));
}

TEST_F(BridgeClientTest, RepliesBecomeResultsOrErrorTexts) {
  struct Case {
    const char* method;
    json::Value answer;
    support::Expected<json::Value, Error> expected;
  };
  // The order of the cases matters, since they are sent one after another as ids "1" to "6". A
  // case added before the last one would shift its id, and the reply written out there would no
  // longer match its request.
  std::vector<Case> cases;
  cases.push_back({"ok", object({{"result", 5}}), json::Value(5)});
  // A reply with neither result nor error is a success with a null value.
  cases.push_back({"bare", object({{"no_result", true}}), json::Value()});
  cases.push_back({"failed",
                   object({{"error", object({{"code", 3}, {"message", "no such model"}})}}),
                   support::unexpected(std::string("no such model"))});
  // The error member decides by being there: even null makes the reply a failure. With no message
  // to take from it, the text falls back to "adapter error".
  cases.push_back({"null_error", object({{"error", nullptr}}),
                   support::unexpected(std::string("adapter error"))});
  // A message that is not a string is treated like a missing one, not converted to "4".
  cases.push_back({"numeric_message", object({{"error", object({{"message", 4}})}}),
                   support::unexpected(std::string("adapter error"))});
  // The sixth request: its id is "6".
  cases.push_back(
      {"crlf",
       object({{"silent", true},
               {"after",
                array({object(
                    {{"do", "raw"},
                     {"text", "{\"id\":\"6\",\"jsonrpc\":\"2.0\",\"result\":\"cr\"}\r\n"}})})}}),
       json::Value("cr")});
  json::Object methods;
  for (const auto& c : cases) methods[c.method] = c.answer;
  // One client serves the whole table, so a reply handled wrongly would also disturb the cases
  // after it.
  auto client = spawn(object({{"methods", json::Value(std::move(methods))}}));
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto reply = co_await client->request(c.method, json::Object{});
      // Compared first, so that a success where an error was expected (or the reverse) is
      // reported; the two checks below run only when both sides agree.
      EXPECT_EQ(reply.has_value(), c.expected.has_value()) << c.method;
      if (reply && c.expected) {
        EXPECT_EQ(*reply, *c.expected) << c.method;
      }
      if (!reply && !c.expected) {
        EXPECT_EQ(reply.error().message, c.expected.error().message) << c.method;
      }
    }
  }());
}

// The waiting request has id "1". The script answers it with a numeric id 7, then with the unknown
// id "999", then with a message that has id "1" but also a method. The last one is a request by
// the adapter, since the method outweighs the matching id.
TEST_F(BridgeClientTest, RepliesToUnknownOrNumericIdsAreDroppedAndMethodsAreBroadcast) {
  const auto marker = object({{"do", "send"}, {"value", object({{"method", "marker"}})}});
  auto client = spawn(object(
      {{"methods",
        object({{"lost",
                 object({{"silent", true},
                         {"after",
                          array({object({{"do", "send"},
                                         {"value",
                                          object({{"id", 7}, {"jsonrpc", "2.0"}, {"result", 1}})}}),
                                 object({{"do", "send"},
                                         {"value", object({{"id", "999"}, {"result", 1}})}}),
                                 object({{"do", "send"},
                                         {"value", object({{"id", "$id"},
                                                           {"method", "request_approval"}})}}),
                                 marker})}})}})}}));
  // Subscribed before the request is sent, so that neither the approval request nor the marker can
  // pass unseen.
  auto rx = client->subscribe();
  run([&]() -> awaitable<void> {
    std::optional<Reply> lost;
    // Runs beside this coroutine, because the request is meant to stay unanswered while the
    // notifications are read.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          request_into(client, "lost", std::nullopt, lost), boost::asio::detached);
    // Lines are routed in order: the adapter request carrying our id came before the marker,
    // as did the two stray replies, and none of them completed the request.
    auto request = co_await next_notification(rx, "request_approval");
    EXPECT_EQ(*request.find("id"), json::Value("1"));
    co_await next_notification(rx, "marker");
    EXPECT_FALSE(lost.has_value());
    // Ends the request while `lost` still exists: the detached coroutine writes to it by
    // reference.
    client->fail_transport();
    co_await yield();  // the woken request runs first
    EXPECT_TRUE(lost && !*lost && lost->error().message == kConnectionClosed);
  }());
}

TEST_F(BridgeClientTest, OverLongLinesAreSkippedAndReadingGoesOn) {
  // Four lines precede the reply: one a byte over the limit, one that is not JSON, one with a
  // duplicate member, and one of exactly the limit. The first three must be dropped without
  // closing the connection.
  auto client = spawn(object(
      {{"methods",
        object(
            {{"ping",
              object(
                  {{"result", "pong"},
                   {"before",
                    array({object({{"do", "line_of"}, {"bytes", settings.line_limit + 1}}),
                           object({{"do", "raw"},
                                   {"text", "{not json\n{\"method\":\"a\",\"method\":\"b\"}\n"}}),
                           object({{"do", "line_of"}, {"bytes", settings.line_limit}})})}})}})}}));
  auto rx = client->subscribe();
  run([&]() -> awaitable<void> {
    auto reply = co_await client->request("ping", json::Object{});
    EXPECT_EQ(reply.value_or(json::Value()), json::Value("pong"));
    // Only the line of exactly the limit came through.
    auto padded = rx.try_receive();
    EXPECT_TRUE(padded && *padded);
    if (padded && *padded) {
      // The text around the params string takes 33 bytes of the line, so this number is tied to
      // the form the fake gives its line_of lines.
      EXPECT_EQ((**padded)->find("params")->if_string()->size(), settings.line_limit - 33);
    }
    // Nothing else is queued, so neither the malformed line nor the one with two methods was
    // broadcast.
    EXPECT_FALSE(rx.try_receive().has_value());
  }());
}

TEST_F(BridgeClientTest, InvalidUtf8ClosesTheTransport) {
  // Unlike a line that is merely not JSON, bytes that are not UTF-8 end the connection. The script
  // gives them in hex, as a JSON string could not carry them.
  auto client = spawn(object(
      {{"methods",
        object({{"ping",
                 object({{"silent", true},
                         {"after",
                          array({object({{"do", "raw"},
                                         {"hex", "7b226d6574686f64223a2261ff227d0a"}})})}})}})}}));
  run([&]() -> awaitable<void> {
    auto reply = co_await client->request("ping", json::Object{});
    EXPECT_EQ(reply.error().message, kConnectionClosed);
    EXPECT_TRUE(client->is_closed());
    // A request on a closed client fails at once with the same text as the one that was waiting.
    auto later = co_await client->request("ping", json::Object{});
    EXPECT_EQ(later.error().message, kConnectionClosed);
  }());
  EXPECT_EQ(received().size(), 1u);  // the refused request was never written
}

TEST_F(BridgeClientTest, LastLineWithoutLineFeedIsStillRead) {
  // The fake exits right after an unterminated reply. The end of the stream has to complete that
  // line before waiting requests are failed, or this one would end with the closed-connection
  // error instead of 5.
  auto client = spawn(object(
      {{"methods",
        object(
            {{"ping",
              object({{"silent", true},
                      {"after",
                       array({object({{"do", "raw"},
                                      {"text", "{\"id\":\"1\",\"jsonrpc\":\"2.0\",\"result\":5}"}}),
                              object({{"do", "exit"}, {"code", 0}})})}})}})}}));
  run([&]() -> awaitable<void> {
    auto reply = co_await client->request("ping", json::Object{});
    EXPECT_EQ(reply.value_or(json::Value()), json::Value(5));
  }());
}

TEST_F(BridgeClientTest, AdapterThatStopsReadingFailsTheWriteAfterTheLimit) {
  auto client = spawn(object(
      {{"methods",
        object({{"wait", object({{"silent", true},
                                 {"after", array({object({{"do", "stop_reading"}})})}})}})}}));
  run([&]() -> awaitable<void> {
    std::optional<Reply> waiting;
    // Turns true once the "wait" line is written. Waiting for it makes sure that the request is
    // pending before the pipe is filled.
    support::async::WatchSender<bool> sent(false);
    auto watch = sent.subscribe();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          request_into(client, "wait", std::move(sent), waiting),
                          boost::asio::detached);
    (void)co_await watch.wait_for([](bool v) { return v; });
    // Far more than a pipe holds, so the write cannot finish.
    std::string big(1 << 20, 'x');
    // The fixture sets the write limit to 300 ms, so the 1,048,576 characters fail quickly. The
    // writer learns that its write failed, while the request already waiting learns that the
    // connection closed.
    auto written = co_await client->respond("1", big);
    EXPECT_EQ(written.error().message, kWriteFailed);
    EXPECT_TRUE(client->is_closed());
    co_await yield();  // the woken request runs first
    EXPECT_TRUE(waiting && !*waiting && waiting->error().message == kConnectionClosed);
    // A response on a closed client reports a failed write, where a request would report the
    // closed connection.
    auto after_close = co_await client->respond("2", 1);
    EXPECT_EQ(after_close.error().message, kWriteFailed);
  }());
}

TEST_F(BridgeClientTest, DispatchSignalTurnsTrueOnlyOnceTheLineIsWritten) {
  auto client = spawn(object({}));
  run([&]() -> awaitable<void> {
    support::async::WatchSender<bool> sent(false);
    auto watch = sent.subscribe();
    // The sender is moved into the call and the test keeps only the receiver, whose last value
    // stays readable afterwards.
    auto step4 = co_await client->request_dispatched("ping", json::Object{}, std::move(sent));
    EXPECT_TRUE(step4);
    EXPECT_TRUE(watch.get());
    client->fail_transport();
    support::async::WatchSender<bool> refused(false);
    auto refused_watch = refused.subscribe();
    auto step5 = co_await client->request_dispatched("ping", json::Object{}, std::move(refused));
    EXPECT_FALSE(step5);
    // A refused request drops its sender without ever sending true, so the wait ends with
    // `closed`. If the client held on to the sender, this line would hang until the fixture's
    // limit.
    auto seen = co_await refused_watch.wait_for([](bool v) { return v; });
    EXPECT_EQ(seen.error(), support::async::WaitError::closed);
    EXPECT_FALSE(refused_watch.get());
  }());
}

// The reader hands a reply to its requester wherever that one runs: on the reader's own
// context, on a strand of it, or on a pool of other threads. A request whose wait is cut off
// leaves nothing behind: its late reply is dropped and the next request gets its own.
TEST_F(BridgeClientTest, RepliesReachRequestersOnAnyExecutorAndAbandonedWaitsDropTheirs) {
  // The numbers below hang together: the wait is cut off at 20 ms, the reply is due at about 1000
  // ms, the 800 ms bound tells the two apart, and the sleep of 1100 ms outlasts the reply.
  auto client = spawn(object({{"methods", object({{"slow", object({{"delay_ms", 1000}})}})}}));
  boost::asio::thread_pool pool(2);
  const auto strand = boost::asio::make_strand(io);
  const std::vector<std::pair<const char*, boost::asio::any_io_executor>> requesters = {
      {"reader's context", io.get_executor()}, {"strand", strand}, {"pool", pool.get_executor()}};
  run([&]() -> awaitable<void> {
    for (const auto& [name, executor] : requesters) {
      // The client comes in as a parameter, not a capture, so the coroutine's own frame holds it
      // while it runs on another executor.
      auto asked = [](std::shared_ptr<BridgeClient> c) -> awaitable<std::vector<bool>> {
        std::vector<bool> got;
        for (int i = 0; i < 3; ++i) {
          auto reply = co_await c->request("ping", json::Object{});
          got.push_back(reply.has_value());
        }
        co_return got;
      };
      auto task = asked(client);
      // The requests run on `executor`, while this coroutine waits on io, which must keep running
      // to read their replies.
      auto got =
          co_await boost::asio::co_spawn(executor, std::move(task), boost::asio::use_awaitable);
      EXPECT_EQ(got, (std::vector<bool>{true, true, true})) << name;
    }
    const auto asked_at = std::chrono::steady_clock::now();
    auto cut_off = co_await support::async::with_timeout(client->request("slow", json::Object{}),
                                                         std::chrono::milliseconds(20));
    EXPECT_FALSE(cut_off);
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::milliseconds(800))
        << "the cut-off wait held on until the reply";
    auto before_reply = co_await client->request("ping", json::Object{});
    EXPECT_TRUE(before_reply);
    co_await support::async::sleep_for(std::chrono::milliseconds(1100));  // the late reply came
    auto after_reply = co_await client->request("ping", json::Object{});
    EXPECT_TRUE(after_reply);
  }());
  // Lets the pool finish its work; its destructor alone would stop it first.
  pool.join();
}

TEST_F(BridgeClientTest, ChildSeesOnlyItsStandardStreamsInItsOwnGroup) {
  const auto script = object({{"default", object({{"dump", true}})}});
  struct Case {
    std::optional<std::string> debug_address;
    const char* expected;  // R_DEBUG_ADDRESS in the child; nullptr: unset
  };
  // The variable is set in the agent's environment and in the map passed to spawn, yet neither
  // value may reach the child. With an address in the config the child sees that one; without it
  // the variable is absent.
  for (const Case& c : {Case{"127.0.0.1:0", "127.0.0.1:0"}, Case{std::nullopt, nullptr}}) {
    AdapterConfig config = fake(script);
    config.debug_address = c.debug_address;
    ::setenv("R_DEBUG_ADDRESS", "from-agent", 1);
    auto client = BridgeClient::spawn_with_environment(
        io.get_executor(), config, {{"R_DEBUG_ADDRESS", "from-map"}, {"FAKE_EXTRA", "1"}},
        settings);
    ::unsetenv("R_DEBUG_ADDRESS");
    ASSERT_TRUE(client);
    const auto dump = run((*client)->request("dump", json::Object{}));
    ASSERT_TRUE(dump);
    EXPECT_EQ(*dump->find("fds"), array({0, 1, 2}));
    const json::Value& env = *dump->find("env");
    EXPECT_EQ(*env.find("FAKE_EXTRA"), json::Value("1"));
    if (c.expected) {
      EXPECT_EQ(*env.find("R_DEBUG_ADDRESS"), json::Value(c.expected));
    } else {
      EXPECT_EQ(env.find("R_DEBUG_ADDRESS"), nullptr);
    }
    EXPECT_TRUE(env.find("PATH"));  // the agent's environment is inherited
    EXPECT_EQ(*dump->find("pid"), json::Value((*client)->pid()));
    // A group id equal to the pid means that the child leads its own process group.
    EXPECT_EQ(*dump->find("pgid"), *dump->find("pid"));
    // An ignored signal stays ignored across exec, so the agent's own setting would be passed on
    // if the spawn did not restore the default.
    EXPECT_EQ(*dump->find("sigpipe_default"), json::Value(true));
    EXPECT_EQ(*dump->find("cwd"), json::Value(dir().string()));
    EXPECT_EQ(*dump->find("argv"), array({ORBIVEL_FAKE_ADAPTER, config.args[0]}));
  }
  // The agent itself ignores SIGPIPE from the first spawn on.
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  // With the signal ignored, writing to an adapter that has gone returns an error instead of
  // killing the agent.
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

// An adapter that answers "ping" after `count` "content" notifications.
json::Value flooding_ping(int count) {
  // Without an id the message is a notification, so it goes to subscribers and observers and
  // matches no request.
  const json::Value note = object({{"jsonrpc", "2.0"}, {"method", "content"}});
  return object(
      {{"methods", object({{"ping", object({{"result", 1},
                                            {"before", array({object({{"do", "flood"},
                                                                      {"count", count},
                                                                      {"value", note}})})}})}})}});
}

TEST_F(BridgeClientTest, SubscriberThatFallsBehindLearnsHowManyItMissed) {
  auto client = spawn(flooding_ping(1500));
  // The receiver is not read while the flood comes in, so it overflows for certain, provided the
  // capacity is below 1500.
  auto rx = client->subscribe();
  auto reply = run(client->request("ping", json::Object{}));
  ASSERT_TRUE(reply);
  // Replies are routed after every line before them, so the whole flood has been broadcast.
  auto lag = rx.try_receive();
  ASSERT_TRUE(lag && !*lag);
  EXPECT_EQ(lag->error().kind, support::async::BroadcastError::Kind::lagged);
  // The oldest messages are the ones lost. With a capacity of 1000, say, the first receive reports
  // 500 missed and the following ones return the 1000 kept. The reply has no method and does not
  // count.
  EXPECT_EQ(lag->error().missed, 1500u - settings.notification_capacity);
  // A second lag report would add nothing here, so the sum would come out short and the test would
  // fail.
  std::size_t kept = 0;
  while (auto got = rx.try_receive()) kept += got->has_value();
  EXPECT_EQ(kept, settings.notification_capacity);
}

// Observers are called with every message that has a method, before anything the adapter wrote
// after it is routed (so before the reply here), also with what a lagging subscriber loses; one
// that answers false is called no more.
TEST_F(BridgeClientTest, ObserversSeeEveryMessageBeforeWhatFollowsUntilTheyAnswerFalse) {
  auto client = spawn(flooding_ping(1500));
  std::atomic<int> all = 0;
  std::atomic<int> ten = 0;
  client->observe([&](const json::Value& message) {
    const json::Value* method = message.find("method");
    if (method && method->if_string() && *method->if_string() == "content") ++all;
    return true;
  });
  // The pre-increment gives 1 to 9 for the first nine calls, which answer true; the tenth gives 10
  // and answers false. A further call would push the count past 10.
  client->observe([&](const json::Value&) { return ++ten < 10; });
  ASSERT_TRUE(run(client->request("ping", json::Object{})));
  // More than the broadcast channel keeps, so observers are not fed from that channel.
  EXPECT_EQ(all.load(), 1500);
  EXPECT_EQ(ten.load(), 10);
}

TEST_F(BridgeClientTest, AdapterThatGoesAwayFailsWaitingRequests) {
  for (const char* how : {"crash", "close_stdout", "exit"}) {
    // The stop_reading step matters after close_stdout, where the process lives on: the client
    // must notice the loss from the closed output alone.
    auto client = spawn(object(
        {{"methods",
          object({{"ping", object({{"silent", true},
                                   {"after", array({object({{"do", how}}),
                                                    object({{"do", "stop_reading"}})})}})}})}}));
    auto reply = run(client->request("ping", json::Object{}));
    EXPECT_TRUE(!reply && reply.error().message == kConnectionClosed) << how;
    EXPECT_TRUE(client->is_closed()) << how;
    // Shutdown has to finish on a client that is already closed, whether or not the process is
    // still there; run() throws if it does not.
    run(client->shutdown());
  }
}

TEST_F(BridgeClientTest, SpawnFailureNamesTheProgram) {
  AdapterConfig config;
  config.program = "/nonexistent/adapter";
  // A program that cannot be started is reported by the spawn itself, as an error and not as a
  // client that fails later.
  auto client = BridgeClient::spawn_with_environment(io.get_executor(), config, {}, settings);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message,
            "failed to spawn /nonexistent/adapter: No such file or directory");
}

}  // namespace
}  // namespace orbivel_agent::harness
