// Session commands through the real hub to runtimes on the fake adapter, and their refusals.
#include <future>
#include <mutex>

#include "live_session_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

using harness::runtime::RuntimeCommand;

class SessionCommandsTest : public LiveSessionTest {
 protected:
  void SetUp() override {
    start({{"fake", scripted_adapter(dir.path(), "fake", adapter_methods("p1"))}});
  }
};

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

TEST_F(SessionCommandsTest, AfterTheAdapterDiesTheNextCommandRunsOnANewRuntime) {
  admit("device-1");
  add_session("s1");
  subscribe("device-1", "s1");
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  events_until_turn_settled("device-1");
  auto first = coordinator->runtime_for("s1");
  ASSERT_NE(first, nullptr);
  for (const auto& key : coordinator->pool().provider_keys("fake")) {
    auto bridge = coordinator->pool().take(key);
    ASSERT_NE(bridge, nullptr);
    bridge->client()->fail_transport();
  }
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn, "c2").status, rpc::ReplyStatus::Accepted);
  EXPECT_NE(coordinator->runtime_for("s1"), first);
  EXPECT_TRUE(first->is_retired());
  events_until_turn_settled("device-1");
}

TEST_F(SessionCommandsTest, RefusalsComeInTheirOrder) {
  add_session("live");
  add_session("trashed");
  coordinator->hub()->set_lifecycle("trashed", 100, 4'000'000'000);
  coordinator->hub()->register_session("no-row", hub::SummaryMeta(workspace_id, "fake", "T"));
  add_session("ghost", "ghost");
  auto managed = std::make_shared<FakeManagedAdapters>();
  const std::string other_agent = R"({"input":[],"expectedHarness":"other"})";
  const std::string ghost = "unknown or unready harness: ghost";
  struct Case {
    std::string session;
    std::string method;
    std::string payload;
    bool update_required;
    rpc::ReplyStatus status;
    std::string code;
    std::string message;
  };
  // Each row fails the check before its own only by the check it is about.
  const std::vector<Case> cases = {
      {"missing", "turn.start", kTurn, true, rpc::ReplyStatus::Rejected, "session.unknown",
       "unknown session"},
      {"live", "turn.start", kTurn, true, rpc::ReplyStatus::Rejected, "agent.update_required",
       "Update the Agent to version 9.0.0 or later to continue coding."},
      {"live", "turn.start", "not json", true, rpc::ReplyStatus::Rejected, "agent.update_required",
       "Update the Agent to version 9.0.0 or later to continue coding."},
      {"trashed", "turn.cancel", "{}", true, rpc::ReplyStatus::Rejected, "session.trashed", ""},
      {"trashed", "turn.start", other_agent, false, rpc::ReplyStatus::Rejected, "session.trashed",
       ""},
      {"ghost", "turn.start", other_agent, false, rpc::ReplyStatus::Rejected,
       "harness.selection_failed", "The session coding agent changed. Reload before sending."},
      {"ghost", "turn.start", kTurn, false, rpc::ReplyStatus::Rejected, ghost, ghost},
      {"no-row", "turn.cancel", "{}", false, rpc::ReplyStatus::Rejected, "session.unknown",
       "session.unknown"},
      {"live", "turn.start", kTurn, false, rpc::ReplyStatus::Accepted, "", ""},
  };
  for (const auto& c : cases) {
    managed->coding_refusal = c.update_required
                                  ? std::optional<std::string>(
                                        "Update the Agent to version 9.0.0 or later to continue "
                                        "coding.")
                                  : std::nullopt;
    coordinator->attach_managed_adapters(managed);
    const auto method =
        c.method == "turn.start" ? RuntimeCommand::turn_start : RuntimeCommand::turn_cancel;
    auto ack = coordinator->runtime_command(
        method, "device-1", rpc::Command{"c-" + c.session, c.method, c.payload, c.session});
    SCOPED_TRACE(c.session + " " + c.method + " " + c.payload);
    EXPECT_EQ(ack.status, c.status);
    EXPECT_EQ(ack.error ? ack.error->code : "", c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(ack.error ? ack.error->message : "", c.message);
    }
    EXPECT_EQ(ack.command_id, "c-" + c.session);
    EXPECT_EQ(ack.session_id, c.session);
  }
  EXPECT_FALSE(coordinator->has_session("trashed"));
  EXPECT_FALSE(coordinator->has_session("ghost"));

  // A turn accepted before the catalog moved on is confirmed, without reaching the runtime.
  managed->coding_refusal = "Update the Agent to version 9.0.0 or later to continue coding.";
  auto repeat = coordinator->runtime_command(RuntimeCommand::turn_start, "device-1",
                                             rpc::Command{"c-live", "turn.start", kTurn, "live"});
  EXPECT_EQ(repeat.status, rpc::ReplyStatus::Accepted);
  EXPECT_FALSE(repeat.error);
  auto unreadable =
      coordinator->runtime_command(RuntimeCommand::turn_start, "device-1",
                                   rpc::Command{"c-live", "turn.start", "not json", "live"});
  EXPECT_EQ(unreadable.error ? unreadable.error->code : "", "agent.update_required");

  coordinator->begin_shutdown();
  auto late = coordinator->runtime_command(RuntimeCommand::turn_cancel, "device-1",
                                           rpc::Command{"c9", "turn.cancel", "{}", "live"});
  EXPECT_EQ(late.status, rpc::ReplyStatus::Rejected);
  EXPECT_EQ(late.error ? late.error->code : "", "agent.shutting_down");
}

// A runtime that says when a command has looked it up (the coordinator asks whether it is retired
// before it hands it out).
class LookedUpRuntime : public FakeRuntime {
 public:
  bool is_retired() const override {
    const bool retired_now = FakeRuntime::is_retired();
    if (armed) std::call_once(once_, [this] { looked_up.set_value(); });
    return retired_now;
  }
  std::atomic<bool> armed{false};
  mutable std::promise<void> looked_up;

 private:
  mutable std::once_flag once_;
};

// A sign-in retires the session's runtime after a command was handed it and before the command
// reaches it (the sign-in holds the adapter gate for writing meanwhile): the command is refused
// for a retry, and the retired runtime never sees it.
TEST_F(SessionCommandsTest, ACommandWhoseRuntimeASignInRetiredIsAskedToRetry) {
  add_session("s1");
  auto runtime = std::make_shared<LookedUpRuntime>();
  coordinator->register_runtime("s1", SessionEntry{runtime, {"fake", "0000000000000000"}, nullptr});
  std::future<rpc::CommandAck> ack;
  {
    auto sign_in = coordinator->adapter_gate().write();
    runtime->armed = true;
    ack = std::async(std::launch::async, [this] {
      return coordinator->runtime_command(RuntimeCommand::turn_cancel, "device-1",
                                          rpc::Command{"c1", "turn.cancel", "{}", "s1"});
    });
    runtime->looked_up.get_future().wait();
    EXPECT_TRUE(coordinator->release_session_unlocked("s1"));
  }
  const rpc::CommandAck refused = ack.get();
  EXPECT_EQ(refused.status, rpc::ReplyStatus::Rejected);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "adapter.authentication_in_progress");
  EXPECT_EQ(refused.error->message, "Retry after authentication finishes.");
  EXPECT_TRUE(runtime->is_retired());
  EXPECT_EQ(runtime->commands.load(), 0);
}

// A device that creates a session and sends its first turn at once, from another connection
// racing the creation, has that turn accepted and sees it run: the session is known to the hub
// only once its runtime and relay are in place.
TEST_F(SessionCommandsTest, TheFirstCommandOfABrandNewSessionIsNeverLost) {
  admit("device-1");
  for (int round = 0; round < 5; ++round) {
    const std::string session = "new-" + std::to_string(round);
    std::promise<rpc::AgentCommandAck> created;
    std::thread creator([&] {
      auto replies =
          request(rpc::AgentCommand{"create-" + session, "session.create",
                                    R"({"session_id":")" + session + R"(","workspace_id":")" +
                                        workspace_id + R"(","harness":"fake"})"});
      created.set_value(std::get<rpc::AgentCommandAck>(*replies.at(0).body));
    });
    // The device subscribes the moment the hub knows the session (while the creation may still
    // be finishing) and sends its turn at once.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      rpc::Subscribe subscribe{"sub-" + session, rpc::SessionSubscription{session, std::nullopt}};
      if (!coordinator->hub()->handle("device-1", env(std::move(subscribe))).empty()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    auto ack = send("device-1", session, "turn.start", kTurn, "first");
    creator.join();
    auto create_ack = created.get_future().get();
    EXPECT_EQ(create_ack.status, rpc::ReplyStatus::Accepted)
        << (create_ack.error ? create_ack.error->message : "");
    ASSERT_EQ(ack.status, rpc::ReplyStatus::Accepted)
        << (ack.error ? ack.error->code + ": " + ack.error->message : "");
    auto events = events_until_turn_settled("device-1");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().session_id, session);
  }
}

// The shutdown ends every relay before it returns, that of a runtime something still holds (a
// query in flight, say) included: none is left to run on the I/O executor once that goes. No
// runtime starts afterwards.
TEST_F(SessionCommandsTest, ShutdownEndsEveryRelayBeforeItReturns) {
  admit("device-1");
  for (const std::string session : {"s1", "s2", "s3"}) {
    add_session(session);
    subscribe("device-1", session);
    ASSERT_EQ(send("device-1", session, "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
    events_until_turn_settled("device-1");
  }
  auto held = coordinator->runtime_for("s1");
  ASSERT_NE(held, nullptr);
  coordinator->shutdown();
  EXPECT_TRUE(held->is_retired());
  // The relays held the hub; only the coordinator does now.
  EXPECT_EQ(coordinator->hub().use_count(), 1);
  auto late = coordinator->ensure_runtime("s2");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "session.runtime_unavailable");
  EXPECT_TRUE(coordinator->pool().provider_keys("fake").empty());
}

// With the agent's recorder attached, a runtime records its session there.
TEST_F(SessionCommandsTest, ARuntimeRecordsItsSessionInTheAttachedRecorder) {
  diagnostics::Recorder recorder;
  coordinator->attach_diagnostics(recorder);
  admit("device-1");
  add_session("s1");
  subscribe("device-1", "s1");
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  events_until_turn_settled("device-1");
  // The recorder never waits for its lock: a read that meets a runtime's write comes back empty
  // and is asked again.
  std::optional<diagnostics::Snapshot> snapshot;
  ASSERT_TRUE(eventually([&] { return (snapshot = recorder.snapshot("s1")).has_value(); }));
  ASSERT_EQ(snapshot->sessions.size(), 1u);
  EXPECT_EQ(snapshot->sessions[0].session_id, "s1");
  std::optional<diagnostics::Events> events;
  ASSERT_TRUE(eventually([&] {
    auto page = recorder.events(0, 100, "s1");
    if (page) events = std::move(*page);
    return page.has_value();
  }));
  EXPECT_FALSE(events->events.empty());
}

// The hub hands a device's own event out as it stores it; the relay of the session's runtime,
// reading the log after its cursor, must not hand it out again.
TEST_F(SessionCommandsTest, ADevicesOwnEventReachesItOnceWhileARuntimeRelays) {
  admit("device-1");
  add_session("s1");
  subscribe("device-1", "s1");
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  auto events = events_until_turn_settled("device-1");
  ASSERT_EQ(send("device-1", "s1", "event.append", R"({"note":1})", "own").status,
            rpc::ReplyStatus::Accepted);
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn, "c2").status, rpc::ReplyStatus::Accepted);
  auto later = events_until_turn_settled("device-1");
  events.insert(events.end(), later.begin(), later.end());
  std::map<std::uint64_t, int> copies;
  for (const auto& event : events) ++copies[event.seq];
  for (const auto& [seq, count] : copies) EXPECT_EQ(count, 1) << "seq " << seq;
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].seq, events[i - 1].seq);
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
