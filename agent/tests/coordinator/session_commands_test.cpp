// Session commands through the real hub to runtimes on the fake adapter, and their refusals.
#include <condition_variable>
#include <fstream>

#include "coordinator_fixture.hpp"
#include "store/session_rows.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

using namespace std::chrono_literals;
namespace hub = agent_protocol_core::multi::hub;

// Builds a JSON object from a braced list, which lets nested replies be written inline. If a key
// is repeated, the last value wins.
json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

// Wakes the test whenever the hub queues something.
class SignalWaker : public hub::Waker {
 public:
  void wake(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex);
    ++wakes;
    cv.notify_all();
  }
  // Public because the test locks it and waits on the condition variable itself.
  std::mutex mutex;
  std::condition_variable cv;
  // The waiting side looks for a change in this count, so a spurious wake-up of the condition
  // variable does not end its wait.
  int wakes = 0;
};

// Connects the real hub and coordinator to a fake adapter program whose answers come from a JSON
// script. Tests add sessions, subscribe a device, send commands through the hub and then read what
// the hub queued for that device.
class SessionCommandsTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    const auto script = dir.path() / "script.json";
    // Builds an item notification. Its provider session id "p1" is the one the scripted
    // create_session hands out, so the two must be changed together.
    auto item = [](const char* id, const char* kind, const char* status) {
      return obj(
          {{"do", "send"},
           {"value",
            obj({{"jsonrpc", "2.0"},
                 {"method", "item"},
                 {"params",
                  obj({{"providerSessionId", "p1"},
                       {"turnId", "$params.turnId"},
                       {"item", obj({{"id", id}, {"kind", kind}, {"status", status}})}})}})}});
    };
    json::Object methods;
    methods["create_session"] =
        obj({{"result", obj({{"providerSessionId", "p1"},
                             {"state", obj({{"schemaVersion", 1}, {"bytes", "s"}})},
                             {"models", json::Array{}}})}});
    methods["list_models"] = obj({{"result", obj({{"models", json::Array{}}})}});
    methods["start_turn"] = obj({{"result", obj({{"stopReason", "end_turn"}})},
                                 {"before", json::Array{item("m1", "message", "completed")}}});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before its path goes into the configuration.
    std::ofstream(script) << json::to_text(obj({{"methods", json::Value(std::move(methods))}}));
    harness::HarnessConfig config;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {script.string()};
    config.working_directory = dir.path().string();
    config.harness = "fake";
    config.default_workspace = dir.path().string();
    config.ready = true;
    build({{"fake", config}});
    // Makes the coordinator the hub's delegate, so the tests can go through the hub's own entry
    // point as a device would.
    coordinator->hub()->set_delegate(coordinator);
    coordinator->hub()->set_waker(waker);
  }

  // A usable session needs both halves, the stored row and the hub's registration.
  // RefusalsComeInTheirOrder leaves out the row on purpose for "no-row" and expects
  // session.unknown.
  void add_session(const std::string& id) {
    ASSERT_TRUE(store::save_session_meta(*store_, id, "W", "fake", "T"));
    coordinator->hub()->register_session(id, hub::SummaryMeta("W", "fake", "T"));
  }

  void subscribe(const std::string& key, const std::string& session) {
    rpc::Subscribe subscribe{"sub-" + session, rpc::SessionSubscription{session, std::nullopt}};
    // The replies are dropped, so a refused subscription would show only later, when the expected
    // events do not arrive.
    coordinator->hub()->handle(key, env(std::move(subscribe)));
  }

  // The default id suits a single command in a session. A second one needs an id of its own,
  // because a repeated id is taken for the same command.
  rpc::CommandAck send(const std::string& key, const std::string& session, std::string method,
                       std::string payload, std::string id = "c1") {
    auto replies = coordinator->hub()->handle(
        key, env(rpc::Command{std::move(id), std::move(method), std::move(payload), session}));
    EXPECT_EQ(replies.size(), 1u);
    // EXPECT_EQ does not stop the helper, so this guards front() on an empty list; the caller then
    // checks a default ack.
    if (replies.empty()) return {};
    return std::get<rpc::CommandAck>(*replies.front().body);
  }

  // The session's stored events delivered to the device, until one is a settled turn.
  std::vector<rpc::Event> events_until_turn_settled(const std::string& key) {
    std::vector<rpc::Event> events;
    // Fixed once for the whole loop, so a steady stream of wake-ups cannot stretch the wait beyond
    // 20 seconds. When time runs out the test is marked as failed and the events collected so far
    // are returned.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto drained = coordinator->hub()->take_outbound(key);
      for (auto& envelope : drained.envelopes) {
        if (!envelope.body) continue;
        if (auto* event = std::get_if<rpc::Event>(&*envelope.body)) {
          // Stored before the check below, so the settled turn is the last event in the result.
          // That check searches the payload as plain text and so relies on JSON written without
          // spaces after the colons.
          events.push_back(*event);
          // The fake adapter offers no permission policy, so its turns settle as failed.
          if (event->payload.find("\"kind\":\"turn\"") != std::string::npos &&
              event->payload.find("\"status\":\"running\"") == std::string::npos) {
            return events;
          }
        }
      }
      std::unique_lock lock(waker->mutex);
      const int seen = waker->wakes;
      if (!waker->cv.wait_until(lock, deadline, [&] { return waker->wakes != seen; })) {
        ADD_FAILURE() << "no settled turn reached the device";
        return events;
      }
    }
  }

  std::shared_ptr<SignalWaker> waker = std::make_shared<SignalWaker>();
};

const std::string kTurn = R"({"input":[{"type":"text","text":"hi"}]})";

// Neighbouring events must differ by exactly one in seq, which rules out gaps, duplicates and
// reordering at once: 3, 4, 5 passes, while 3, 5 or 3, 3 fails. The starting number is left open.
TEST_F(SessionCommandsTest, TurnStartThroughTheHubStreamsEachStoredEventOnceAndInOrder) {
  admit("device-1");
  add_session("s1");
  subscribe("device-1", "s1");
  auto ack = send("device-1", "s1", "turn.start", kTurn);
  ASSERT_EQ(ack.status, rpc::ReplyStatus::Accepted) << (ack.error ? ack.error->message : "");
  auto events = events_until_turn_settled("device-1");
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);
  }
  EXPECT_TRUE(coordinator->has_session("s1"));
}

// Breaks the adapter's connection between two turns and checks that the second command is accepted
// on a different runtime while the first one is retired.
TEST_F(SessionCommandsTest, AfterTheAdapterDiesTheNextCommandRunsOnANewRuntime) {
  admit("device-1");
  add_session("s1");
  subscribe("device-1", "s1");
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  // Lets the first turn finish, so the failure below hits an idle runtime and not a running turn.
  events_until_turn_settled("device-1");
  // Kept so that the old runtime can be compared with its replacement and asked whether it was
  // retired.
  auto first = coordinator->runtime_for("s1");
  ASSERT_NE(first, nullptr);
  for (const auto& key : coordinator->pool().provider_keys("fake")) {
    auto bridge = coordinator->pool().take(key);
    ASSERT_NE(bridge, nullptr);
    // Fails the connection on the client side, which stands in for the death of the adapter.
    bridge->client()->fail_transport();
  }
  // Uses a new id, since "c1" was already accepted for this session and would count as a repeat
  // instead of starting a turn.
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn, "c2").status, rpc::ReplyStatus::Accepted);
  EXPECT_NE(coordinator->runtime_for("s1"), first);
  EXPECT_TRUE(first->is_retired());
  events_until_turn_settled("device-1");
}

// Checks which refusal wins when several could apply. A missing session is unknown and a trashed
// one is trashed even while an update is required. For a live session the update is the reason
// given, and without it the turn is accepted.
TEST_F(SessionCommandsTest, RefusalsComeInTheirOrder) {
  add_session("live");
  add_session("trashed");
  coordinator->hub()->set_lifecycle("trashed", 100, 4'000'000'000);
  // Known to the hub but without a stored row, which still has to be reported as session.unknown.
  coordinator->hub()->register_session("no-row", hub::SummaryMeta("W", "fake", "T"));
  auto managed = std::make_shared<FakeManagedAdapters>();
  struct Case {
    std::string session;
    std::string method;
    bool update_required;
    rpc::ReplyStatus status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"missing", "turn.start", true, rpc::ReplyStatus::Rejected, "session.unknown"},
      {"live", "turn.start", true, rpc::ReplyStatus::Rejected, "agent.update_required"},
      {"trashed", "turn.cancel", true, rpc::ReplyStatus::Rejected, "session.trashed"},
      {"trashed", "turn.start", false, rpc::ReplyStatus::Rejected, "session.trashed"},
      {"no-row", "turn.cancel", false, rpc::ReplyStatus::Rejected, "session.unknown"},
      {"live", "turn.start", false, rpc::ReplyStatus::Accepted, ""},
  };
  for (const auto& c : cases) {
    // All cases share one object, so the refusal is set or cleared on each pass; otherwise it
    // would carry over into the next case.
    managed->coding_refusal = c.update_required
                                  ? std::optional<std::string>(
                                        "Update the Agent to version 9.0.0 or later to continue "
                                        "coding.")
                                  : std::nullopt;
    coordinator->attach_managed_adapters(managed);
    // The id comes from the session name, so both "live" rows use "c-live". The first is refused
    // for the update and the last is accepted, which shows that a refusal does not use up the id.
    auto ack = coordinator->handle(c.session, "device-1",
                                   rpc::Command{"c-" + c.session, c.method, kTurn, c.session});
    EXPECT_EQ(ack.status, c.status) << c.session << " " << c.method;
    EXPECT_EQ(ack.error ? ack.error->code : "", c.code) << c.session << " " << c.method;
    EXPECT_EQ(ack.session_id, c.session);
  }
  // A turn accepted before the catalog moved on is confirmed.
  managed->coding_refusal = "Update the Agent to version 9.0.0 or later to continue coding.";
  // Repeats the "c-live" command accepted by the last row. The refusal is active again and would
  // stop a new turn, so the earlier acceptance has to take precedence.
  auto repeat =
      coordinator->handle("live", "device-1", rpc::Command{"c-live", "turn.start", kTurn, "live"});
  EXPECT_EQ(repeat.status, rpc::ReplyStatus::Accepted);
  EXPECT_FALSE(repeat.error);

  // Comes last because the coordinator stays shut down. A session command is then told so with an
  // error code, whereas the agent queries in the routing tests get an empty list.
  coordinator->begin_shutdown();
  auto late =
      coordinator->handle("live", "device-1", rpc::Command{"c9", "turn.cancel", "{}", "live"});
  EXPECT_EQ(late.error ? late.error->code : "", "agent.shutting_down");
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
