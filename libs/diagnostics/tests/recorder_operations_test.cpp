// Open operations and approvals: diagnostic ids, provider bindings, the first outcome wins, and
// lazy collection of terminal results.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "diagnostics/outcome.hpp"
#include "diagnostics/recorder.hpp"

namespace diagnostics {
namespace {

std::vector<Event> all_events(const Recorder& recorder) {
  auto page = recorder.events(0, 500);
  EXPECT_TRUE(page.has_value());
  return page.has_value() ? page->events : std::vector<Event>{};
}

std::optional<OperationHandle> start(const Recorder& recorder, std::string_view session,
                                     std::string_view request) {
  return recorder.operation_started(session, "t1", request, std::nullopt, State::Writing,
                                    EventKind::BridgeRequestStarted);
}

TEST(TerminalOutcome, EncodesAndRefusesUnknownFieldValues) {
  const TerminalOutcome failed{EventKind::BridgeRequestFailed, State::Failed,
                               FailureCode::BridgeDisconnected};
  EXPECT_EQ(failed.encode(), (1ull << 63) | (6ull << 16) | (8ull << 8) | 2ull);
  EXPECT_EQ(TerminalOutcome::decode(failed.encode()), failed);
  const TerminalOutcome delivered{EventKind::BridgeRequestCompleted, State::Completed,
                                  std::nullopt};
  EXPECT_EQ(TerminalOutcome::decode(delivered.encode() | (0x1234ull << 24)), delivered);

  for (std::uint64_t word : std::initializer_list<std::uint64_t>{
           0, (6ull << 16) | (8ull << 8), (1ull << 63) | (17ull << 16), (1ull << 63) | (12ull << 8),
           (1ull << 63) | 7ull}) {
    EXPECT_FALSE(TerminalOutcome::decode(word).has_value()) << word;
  }
}

TEST(RecorderOperations, DiagnosticIdsAreSharedByOperationsAndApprovals) {
  Recorder recorder;
  ASSERT_TRUE(start(recorder, "s1", "r1"));
  ASSERT_TRUE(recorder.approval_requested("s1", std::nullopt, "a1", ApprovalKind::FileChange));
  const auto pending = recorder.pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->operations.size(), 1u);
  EXPECT_EQ(pending->operations[0].diagnostic_id, "diagnostic-1");
  ASSERT_EQ(pending->approvals.size(), 1u);
  EXPECT_EQ(pending->approvals[0].diagnostic_id, "diagnostic-2");
  EXPECT_EQ(pending->approvals[0].kind, ApprovalKind::FileChange);

  const auto events = all_events(recorder);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::BridgeRequestStarted);
  EXPECT_EQ(events[0].diagnostic_id, "diagnostic-1");
  EXPECT_EQ(events[0].state, State::Writing);
  EXPECT_EQ(events[1].kind, EventKind::ApprovalRequested);
  EXPECT_EQ(events[1].request_id, "a1");
  EXPECT_EQ(events[1].state, State::AwaitingApproval);
}

TEST(RecorderOperations, ProviderSessionTextResolvesOnlyOnceBound) {
  Recorder recorder;
  ASSERT_TRUE(start(recorder, "p1", "r1"));
  recorder.bind_provider_session("s1", "p1");
  ASSERT_TRUE(start(recorder, "p1", "r2"));

  const auto pending = recorder.pending();
  ASSERT_EQ(pending->operations.size(), 2u);
  EXPECT_EQ(pending->operations[0].session_id, "p1");
  EXPECT_FALSE(pending->operations[0].provider_session_id.has_value());
  EXPECT_EQ(pending->operations[1].session_id, "s1");
  EXPECT_EQ(pending->operations[1].provider_session_id, "p1");
  EXPECT_EQ(all_events(recorder).back().session_id, "s1");
}

TEST(RecorderOperations, RequiredIdsMustPassTheRule) {
  Recorder recorder;
  EXPECT_FALSE(start(recorder, "my secret", "r1"));
  EXPECT_FALSE(start(recorder, "s1", "request-path"));
  EXPECT_FALSE(recorder.approval_requested("s1", std::nullopt, "", ApprovalKind::Other));
  EXPECT_TRUE(all_events(recorder).empty());
  EXPECT_EQ(recorder.snapshot()->recorder.dropped_events, 0u);
}

TEST(RecorderOperations, FirstOutcomeWinsAndIsCollectedByTheNextCall) {
  Recorder recorder;
  auto handle = start(recorder, "s1", "r1");
  ASSERT_TRUE(handle);
  recorder.operation_state(*handle, State::WaitingForProvider);
  EXPECT_EQ(recorder.pending()->operations.at(0).state, State::WaitingForProvider);

  recorder.operation_delivered(*handle, EventKind::BridgeRequestCompleted, State::Completed);
  recorder.operation_failed(*handle, FailureCode::BridgeDisconnected);
  recorder.operation_state(*handle, State::Queued);
  recorder.event(EventKind::TurnCompleted, {.session_id = "s1"});

  const auto events = all_events(recorder);
  ASSERT_EQ(events.size(), 3u);
  const Event& completion = events[1];
  EXPECT_EQ(completion.kind, EventKind::BridgeRequestCompleted);
  EXPECT_EQ(completion.state, State::Completed);
  EXPECT_FALSE(completion.failure_code.has_value());
  EXPECT_EQ(completion.session_id, "s1");
  EXPECT_EQ(completion.turn_id, "t1");
  EXPECT_EQ(completion.request_id, "r1");
  EXPECT_EQ(completion.diagnostic_id, "diagnostic-1");
  EXPECT_TRUE(completion.duration_ms.has_value());
  EXPECT_EQ(events[2].kind, EventKind::TurnCompleted) << "collected results come first";
  EXPECT_TRUE(recorder.pending()->operations.empty());
}

TEST(RecorderOperations, FailureAndApprovalOutcomesCarryTheirCodes) {
  Recorder recorder;
  auto operation = start(recorder, "s1", "r1");
  auto approval = recorder.approval_requested("s1", "t1", "a1", ApprovalKind::ToolExecution);
  auto resolved = recorder.approval_requested("s1", "t1", "a2", ApprovalKind::ToolExecution);
  ASSERT_TRUE(operation && approval && resolved);
  recorder.operation_failed(*operation, FailureCode::BridgeDisconnected);
  recorder.approval_failed(*approval, FailureCode::Cancelled);
  recorder.approval_resolved(*approval);
  recorder.approval_resolved(*resolved);

  const auto pending = recorder.pending();
  EXPECT_TRUE(pending->operations.empty());
  EXPECT_TRUE(pending->approvals.empty());
  const auto events = all_events(recorder);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3].kind, EventKind::BridgeRequestFailed);
  EXPECT_EQ(events[3].state, State::Failed);
  EXPECT_EQ(events[3].failure_code, FailureCode::BridgeDisconnected);
  EXPECT_EQ(events[4].kind, EventKind::ApprovalResolved);
  EXPECT_EQ(events[4].request_id, "a1");
  EXPECT_EQ(events[4].state, State::Failed);
  EXPECT_EQ(events[4].failure_code, FailureCode::Cancelled);
  EXPECT_EQ(events[5].request_id, "a2");
  EXPECT_EQ(events[5].state, State::Completed);
  EXPECT_FALSE(events[5].parent_request_id.has_value());
}

TEST(RecorderOperations, FiveHundredOpenOperationsRefuseMoreUntilOneCloses) {
  Recorder recorder;
  std::vector<OperationHandle> handles;
  for (int i = 0; i < 500; ++i) {
    auto handle = start(recorder, "s1", "r" + std::to_string(i));
    ASSERT_TRUE(handle);
    handles.push_back(*handle);
  }
  EXPECT_FALSE(start(recorder, "s1", "r500"));
  const auto after_refusal = recorder.snapshot()->recorder;
  EXPECT_EQ(after_refusal.dropped_events, 1u);
  EXPECT_EQ(all_events(recorder).size(), 500u) << "a refused start records no event";

  recorder.operation_failed(handles[7], FailureCode::Timeout);
  ASSERT_TRUE(start(recorder, "s1", "r501"));
  // The refused start drew no diagnostic id.
  EXPECT_EQ(recorder.events(500, 10)->events.back().diagnostic_id, "diagnostic-501");
}

TEST(RecorderOperations, DroppedHandleLeavesTheRecordOpen) {
  Recorder recorder;
  { auto handle = start(recorder, "s1", "r1"); }
  recorder.event(EventKind::TurnStarted);
  EXPECT_EQ(recorder.pending()->operations.size(), 1u);
}

}  // namespace
}  // namespace diagnostics
