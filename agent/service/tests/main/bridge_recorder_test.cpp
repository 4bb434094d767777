/*
 * Checks what the bridge recorder leaves behind in a diagnostics recorder. Each test wraps a fresh
 * Recorder in a BridgeRecorder, feeds the wrapper plain strings, and reads the outcome back from
 * the Recorder as targets, events or pending operations. Operations also have a count inside the
 * bridge, so the second test compares both sides after opening and again after closing them.
 */
#include "main/bridge_recorder.hpp"

#include <gtest/gtest.h>

#include "diagnostics/kinds.hpp"

namespace orbivel_agent {
namespace {

using diagnostics::EventKind;
using diagnostics::State;

// A page that cannot be read comes back as an empty vector, so a caller has to check the size
// before it indexes or calls back(). One page of up to 500 events is requested, far more than
// these tests record.
std::vector<diagnostics::Event> all_events(const diagnostics::Recorder& recorder) {
  auto page = recorder.events(0, 500);
  return page ? page->events : std::vector<diagnostics::Event>{};
}

TEST(BridgeRecorderTest, AnAnnouncedAdapterIsATargetUntilItsStandardErrorEnds) {
  diagnostics::Recorder recorder;
  BridgeRecorder bridge(recorder);
  bridge.adapter_stderr_line("some ordinary log line", 4242);
  bridge.adapter_stderr_line(
      R"(ORBIVEL_DEBUG_ENDPOINT_V1 {"component":"adapter-codex","base_url":"http://127.0.0.1:43210/debug/v1"})",
      4242);
  // Two lines came from process 4242 but only the one with the endpoint prefix made a target. The
  // id joins "adapter-" to the number passed with the line; the component name in the JSON plays
  // no part in it.
  auto targets = recorder.targets();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->targets.size(), 1u);
  EXPECT_EQ(targets->targets[0].target_id, "adapter-4242");

  bridge.adapter_exited(4242);
  targets = recorder.targets();
  ASSERT_TRUE(targets);
  EXPECT_TRUE(targets->targets.empty());
  const auto events = all_events(recorder);
  // This must stop the test on failure, because back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, EventKind::AdapterExited);
  EXPECT_EQ(events.back().request_id, "adapter-4242");
  EXPECT_EQ(events.back().state, State::Disconnected);
}

TEST(BridgeRecorderTest, RequestsBecomeEventsAndOperationsThatCloseOnce) {
  diagnostics::Recorder recorder;
  BridgeRecorder bridge(recorder);

  bridge.event("bridge_request_started", "7", "writing", std::nullopt);
  bridge.event("bridge_request_failed", "7", "failed", "bridge_disconnected");
  bridge.event("no_such_kind", "8", "writing", std::nullopt);
  auto events = all_events(recorder);
  // Three reports give two events: the unknown kind is dropped without an error and leaves no
  // placeholder.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::BridgeRequestStarted);
  EXPECT_EQ(events[1].failure_code, diagnostics::FailureCode::BridgeDisconnected);

  const auto delivered =
      bridge.operation_started("ps-1", "t-1", "1", "writing", "bridge_request_started");
  const auto failed =
      bridge.operation_started("ps-1", std::nullopt, "2", "writing", "bridge_request_started");
  // Zero is the answer for a refused start, so a real operation must have another id.
  ASSERT_NE(delivered, 0u);
  ASSERT_NE(failed, 0u);
  EXPECT_EQ(bridge.open_operations(), 2u);
  auto pending = recorder.pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->operations.size(), 2u);

  // A state change keeps the operation open; the delivery and the failure below each close one,
  // taking the count from 2 to 0.
  bridge.operation_state(delivered, "waiting_for_provider");
  bridge.operation_delivered(delivered, "bridge_request_completed", "completed");
  bridge.operation_failed(failed, "provider_unavailable");
  // Later reports of a closed operation, and of one never opened, change nothing.
  bridge.operation_failed(delivered, "timeout");
  bridge.operation_state(0, "writing");
  EXPECT_EQ(bridge.open_operations(), 0u);
  pending = recorder.pending();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->operations.empty());

  // A state or kind the recorder does not know opens nothing.
  EXPECT_EQ(
      bridge.operation_started("ps-1", std::nullopt, "3", "thinking", "bridge_request_started"),
      0u);
  EXPECT_EQ(bridge.safe_identifier("ps-1"), "ps-1");
  // A refused text yields no identifier at all, not a shortened or masked one.
  EXPECT_EQ(bridge.safe_identifier("my token"), std::nullopt);
}

}  // namespace
}  // namespace orbivel_agent
