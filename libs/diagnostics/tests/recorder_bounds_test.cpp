// Sessions, bindings, targets, the shared snapshot budget, and what callers see while the state
// is held elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diagnostics/recorder.hpp"
#include "diagnostics/testing/held_state.hpp"

namespace diagnostics {
namespace {

TargetRecord target(std::string id, std::string base_url,
                    Component component = Component::AdapterCodex) {
  TargetRecord record;
  record.target_id = std::move(id);
  record.component = component;
  record.base_url = std::move(base_url);
  record.last_seen_at = "passed-in";
  return record;
}

TEST(RecorderSessions, ReplacingKeepsTheProviderBindingAndRefreshesTheRest) {
  Recorder recorder;
  recorder.bind_provider_session("s0", "p0");  // no record yet: binding only
  recorder.set_session("s0", State::Starting);
  recorder.set_session("s1", State::Starting, "t1", Component::AdapterCursor);
  recorder.bind_provider_session("s1", "p1");
  recorder.set_session("s1", State::Ready);

  const auto snapshot = recorder.snapshot();
  ASSERT_EQ(snapshot->sessions.size(), 2u);
  EXPECT_FALSE(snapshot->sessions[0].provider_session_id.has_value());
  const SessionRecord& s1 = snapshot->sessions[1];
  EXPECT_EQ(s1.state, State::Ready);
  EXPECT_FALSE(s1.active_turn_id.has_value());
  EXPECT_FALSE(s1.adapter.has_value());
  EXPECT_EQ(s1.provider_session_id, "p1");
  EXPECT_EQ(s1.updated_at.size(), 24u);
  EXPECT_TRUE(recorder.events(0, 10)->events.empty()) << "sessions record no events";
}

TEST(RecorderSessions, NewKeysBeyondFiveHundredAreRefusedAndCounted) {
  Recorder recorder;
  for (int i = 0; i < 500; ++i) {
    recorder.set_session("s" + std::to_string(i), State::Ready);
    recorder.bind_provider_session("s" + std::to_string(i), "p" + std::to_string(i));
  }
  recorder.set_session("s500", State::Ready);
  recorder.set_session("s1", State::Completed);  // a known key is still replaced
  recorder.bind_provider_session("s1", "p500");
  recorder.bind_provider_session("s2", "p1");    // rebinding a known provider id is allowed
  recorder.set_session("bad/id", State::Ready);  // refused by the rule, not counted

  const auto snapshot = recorder.snapshot();
  EXPECT_EQ(snapshot->recorder.session_count, 500u);
  EXPECT_EQ(snapshot->recorder.dropped_events, 2u);
  EXPECT_EQ(snapshot->sessions[1].state, State::Completed);  // "s1" sorts second
  EXPECT_EQ(snapshot->sessions[1].provider_session_id, "p1");
}

TEST(RecorderTargets, OnlyAdapterEndpointsOnLoopbackAreKept) {
  Recorder recorder;
  recorder.set_target(target("adapter-1", "http://127.0.0.1:4000/debug/v1"));
  recorder.set_target(target("adapter-2", "http://[::1]:4000/debug/v1"));
  recorder.set_target(target("adapter-3", "http://127.0.0.1:4000/debug/v1", Component::Agent));
  recorder.set_target(target("adapter-4", "http://localhost:4000/debug/v1"));
  recorder.set_target(target("adapter-5", "http://127.0.0.2:4000/debug/v1"));
  recorder.set_target(target("adapter-6", ""));
  recorder.set_target(target("adapter-7", "http://127.0.0.1:4/" + std::string(240, 'x')));
  recorder.set_target(target("adapter-8", "https://127.0.0.1:4000/debug/v1"));
  recorder.set_target(target("secret-9", "http://127.0.0.1:4000/debug/v1"));
  recorder.set_target(target("adapter-10", "http://127.0.0.1:4000@example.com/debug/v1"));
  recorder.set_target(target("adapter-11", "http://127.0.0.1:4000/debug/v1?auth=abc"));
  recorder.set_target(target("adapter-12", "http://127.0.0.1:/debug/v1"));

  auto targets = recorder.targets();
  ASSERT_EQ(targets->targets.size(), 2u);
  EXPECT_EQ(targets->targets[0].target_id, "adapter-1");
  EXPECT_NE(targets->targets[0].last_seen_at, "passed-in");
  EXPECT_EQ(targets->targets[1].base_url, "http://[::1]:4000/debug/v1");
  EXPECT_EQ(recorder.snapshot()->recorder.dropped_events, 0u) << "ignored targets are not counted";

  recorder.set_target(target("adapter-1", "http://127.0.0.1:5000/debug/v1"));
  recorder.remove_target("adapter-2");
  recorder.remove_target("adapter-404");
  targets = recorder.targets();
  ASSERT_EQ(targets->targets.size(), 1u);
  EXPECT_EQ(targets->targets[0].base_url, "http://127.0.0.1:5000/debug/v1");
  EXPECT_FALSE(targets->truncated);
}

TEST(RecorderQueries, PendingListsFiveHundredOfEach) {
  Recorder recorder;
  for (int i = 0; i < 500; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE(recorder.operation_started("s" + std::to_string(i % 2), std::nullopt, "r" + id,
                                           std::nullopt, State::Queued,
                                           EventKind::BridgeRequestStarted));
    ASSERT_TRUE(recorder.approval_requested("s1", std::nullopt, "a" + id, ApprovalKind::Other));
  }
  const auto all = recorder.pending();
  EXPECT_EQ(all->operations.size(), 500u);
  EXPECT_EQ(all->approvals.size(), 500u);
  EXPECT_FALSE(all->truncated);
  // Listed in text order of the diagnostic id.
  EXPECT_EQ(all->operations[0].diagnostic_id, "diagnostic-1");
  EXPECT_EQ(all->operations[1].diagnostic_id, "diagnostic-101");

  const auto s0 = recorder.pending("s0");
  EXPECT_EQ(s0->operations.size(), 250u);
  EXPECT_TRUE(s0->approvals.empty());
}

TEST(RecorderQueries, SnapshotSharesOneBudgetInOrder) {
  Recorder recorder;
  for (int i = 0; i < 300; ++i) {
    const std::string id = std::to_string(i);
    recorder.set_session("s" + id, State::Ready);
    ASSERT_TRUE(recorder.operation_started("s" + id, std::nullopt, "r", std::nullopt,
                                           State::Writing, EventKind::BridgeRequestStarted));
    ASSERT_TRUE(recorder.approval_requested("s" + id, std::nullopt, "a", ApprovalKind::Other));
  }
  const auto all = recorder.snapshot();
  EXPECT_EQ(all->sessions.size(), 300u);
  EXPECT_EQ(all->operations.size(), 200u);
  EXPECT_TRUE(all->approvals.empty());
  EXPECT_EQ(all->included_records, 500u);
  EXPECT_EQ(all->total_records, 900u);
  EXPECT_TRUE(all->truncated);
  EXPECT_EQ(all->recorder.pending_operation_count, 300u);
  EXPECT_EQ(all->recorder.pending_approval_count, 300u);

  const auto one = recorder.snapshot("s7");
  EXPECT_EQ(one->sessions.size(), 1u);
  EXPECT_EQ(one->operations.size(), 1u);
  EXPECT_EQ(one->approvals.size(), 1u);
  EXPECT_EQ(one->total_records, 3u);
  EXPECT_FALSE(one->truncated);
  EXPECT_EQ(one->recorder.session_count, 300u) << "stats are never filtered";

  EXPECT_EQ(recorder.snapshot("a/b")->total_records, 900u) << "an unsafe filter filters nothing";
}

TEST(RecorderQueries, FreshSnapshotIsEmpty) {
  Recorder recorder;
  const auto snapshot = recorder.snapshot();
  EXPECT_TRUE(snapshot->sessions.empty());
  EXPECT_EQ(snapshot->included_records, 0u);
  EXPECT_EQ(snapshot->total_records, 0u);
  EXPECT_FALSE(snapshot->truncated);
  EXPECT_EQ(snapshot->recorder.event_capacity, 10000u);
  EXPECT_EQ(snapshot->recorder.dropped_events, 0u);
}

TEST(RecorderBusy, WritesAreSkippedAndCountedQueriesReportBusy) {
  Recorder recorder;
  auto handle = recorder.operation_started("s1", std::nullopt, "r1", std::nullopt, State::Writing,
                                           EventKind::BridgeRequestStarted);
  ASSERT_TRUE(handle);
  {
    test_support::HeldState held(recorder);
    recorder.set_session("s1", State::Ready);
    recorder.event(EventKind::TurnStarted);
    EXPECT_FALSE(recorder.operation_started("s1", std::nullopt, "r2", std::nullopt, State::Writing,
                                            EventKind::BridgeRequestStarted));
    EXPECT_FALSE(recorder.approval_requested("s1", std::nullopt, "a1", ApprovalKind::Other));
    // Closing needs no lock.
    recorder.operation_delivered(*handle, EventKind::BridgeRequestCompleted, State::Completed);
    EXPECT_FALSE(recorder.pending());
    EXPECT_FALSE(recorder.targets());
    EXPECT_FALSE(recorder.snapshot());
    EXPECT_LT(recorder.uptime_ms(), 60000u);  // never busy
  }
  const auto snapshot = recorder.snapshot();
  EXPECT_EQ(snapshot->recorder.dropped_events, 4u) << "busy queries are not counted";
  EXPECT_TRUE(snapshot->sessions.empty());
  const auto events = recorder.events(0, 10);
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events[1].kind, EventKind::BridgeRequestCompleted);
  EXPECT_EQ(events->events[1].diagnostic_id, "diagnostic-1");
}

TEST(RecorderConcurrency, WritersAndReadersKeepTheRingGapFreeAndCountEveryWrite) {
  Recorder recorder;
  constexpr int kThreads = 4;
  constexpr int kWrites = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&recorder, t] {
      const std::string session = "s" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        recorder.event(EventKind::TurnStarted, {.session_id = session});
        if (auto handle =
                recorder.operation_started(session, std::nullopt, "r", std::nullopt, State::Writing,
                                           EventKind::BridgeRequestStarted)) {
          recorder.operation_delivered(*handle, EventKind::BridgeRequestCompleted,
                                       State::Completed);
        }
        (void)recorder.pending();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Every write either landed in the ring (evicting one when full) or was counted as skipped.
  const auto events = recorder.events(0, 500);
  ASSERT_TRUE(events);
  const auto snapshot = recorder.snapshot();
  EXPECT_TRUE(snapshot->operations.empty());
  EXPECT_EQ(events->latest_available - events->oldest_available + 1,
            snapshot->recorder.event_occupancy);
  for (std::size_t i = 1; i < events->events.size(); ++i) {
    EXPECT_EQ(events->events[i].seq, events->events[i - 1].seq + 1);
  }
}

}  // namespace
}  // namespace diagnostics
