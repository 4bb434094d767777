// The event ring and its paging.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "diagnostics/recorder.hpp"
#include "diagnostics/testing/held_state.hpp"

namespace diagnostics {
namespace {

Events page(const Recorder& recorder, std::uint64_t after, std::size_t limit,
            std::optional<std::string_view> session = std::nullopt) {
  auto result = recorder.events(after, limit, session);
  EXPECT_TRUE(result.has_value());
  return result.has_value() ? *result : Events{};
}

void record_events(const Recorder& recorder, int count, std::string_view session = "s1") {
  for (int i = 0; i < count; ++i) {
    recorder.event(EventKind::TurnStarted, {.session_id = session});
  }
}

TEST(RecorderEvents, FreshRecorderHasAnEmptyPage) {
  Recorder recorder;
  const Events events = page(recorder, 0, 100);
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(events.next_after, 0u);
  EXPECT_EQ(events.oldest_available, 0u);
  EXPECT_EQ(events.latest_available, 0u);
  EXPECT_FALSE(events.gap);
  EXPECT_FALSE(events.truncated);
}

TEST(RecorderEvents, KeepsGivenMembersAndDropsUnsafeOptionalIds) {
  Recorder recorder;
  recorder.event(EventKind::ProviderRequestFailed, {.session_id = "s1",
                                                    .turn_id = "my prompt",
                                                    .request_id = "r1",
                                                    .parent_request_id = "p/1",
                                                    .state = State::Failed,
                                                    .failure_code = FailureCode::Timeout,
                                                    .duration = std::chrono::microseconds(2999)});
  const Events events = page(recorder, 0, 10);
  ASSERT_EQ(events.events.size(), 1u);
  const Event& event = events.events[0];
  EXPECT_EQ(event.seq, 1u);
  EXPECT_EQ(event.kind, EventKind::ProviderRequestFailed);
  EXPECT_EQ(event.session_id, "s1");
  EXPECT_FALSE(event.turn_id.has_value());
  EXPECT_EQ(event.request_id, "r1");
  EXPECT_FALSE(event.parent_request_id.has_value());
  EXPECT_FALSE(event.diagnostic_id.has_value());
  EXPECT_EQ(event.state, State::Failed);
  EXPECT_EQ(event.failure_code, FailureCode::Timeout);
  EXPECT_EQ(event.duration_ms, 2u);
  EXPECT_EQ(event.at.size(), 24u);
}

TEST(RecorderEvents, RingKeepsTheNewestTenThousandAndReportsTheGap) {
  Recorder recorder;
  record_events(recorder, 10001);
  const Events events = page(recorder, 0, 500);
  EXPECT_EQ(events.oldest_available, 2u);
  EXPECT_EQ(events.latest_available, 10001u);
  EXPECT_TRUE(events.gap);
  EXPECT_TRUE(events.truncated);
  ASSERT_EQ(events.events.size(), 500u);
  EXPECT_EQ(events.events.front().seq, 2u);
  EXPECT_EQ(events.next_after, 501u);
  EXPECT_EQ(recorder.snapshot()->recorder.dropped_events, 1u);
  EXPECT_EQ(recorder.snapshot()->recorder.event_occupancy, 10000u);

  // A cursor just before the oldest held event is no gap.
  EXPECT_FALSE(page(recorder, 1, 1).gap);
}

TEST(RecorderEvents, CursorAtOrPastTheNewestGivesNothing) {
  Recorder recorder;
  record_events(recorder, 3);
  for (std::uint64_t after :
       {std::uint64_t{3}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
    const Events events = page(recorder, after, 10);
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(events.next_after, after);
    EXPECT_FALSE(events.gap);
    EXPECT_FALSE(events.truncated);
  }
}

TEST(RecorderEvents, TruncatedOnlyWhenMoreThanTheLimitMatch) {
  Recorder recorder;
  record_events(recorder, 5);
  EXPECT_FALSE(page(recorder, 0, 5).truncated);
  const Events events = page(recorder, 0, 4);
  EXPECT_TRUE(events.truncated);
  EXPECT_EQ(events.events.size(), 4u);
  EXPECT_EQ(events.next_after, 4u);
}

TEST(RecorderEvents, PagingWithNextAfterSeesEveryEventOnceInOrder) {
  Recorder recorder;
  record_events(recorder, 1234);
  std::uint64_t after = 0;
  std::uint64_t expected = 1;
  for (int pages = 0; pages < 10; ++pages) {
    const Events events = page(recorder, after, 500);
    for (const Event& event : events.events) EXPECT_EQ(event.seq, expected++);
    after = events.next_after;
  }
  EXPECT_EQ(expected, 1235u);
}

TEST(RecorderEvents, SessionFilterSelectsAndAnUnsafeFilterSelectsNothingOut) {
  Recorder recorder;
  record_events(recorder, 3, "s1");
  record_events(recorder, 2, "s2");
  recorder.event(EventKind::AdapterReady, {.request_id = "adapter-1"});

  const Events s2 = page(recorder, 0, 500, "s2");
  ASSERT_EQ(s2.events.size(), 2u);
  EXPECT_EQ(s2.events[0].seq, 4u);
  EXPECT_EQ(s2.next_after, 5u);
  EXPECT_EQ(page(recorder, 0, 500, "a/b").events.size(), 6u);
  EXPECT_EQ(page(recorder, 0, 500, "nobody").events.size(), 0u);
}

TEST(RecorderEvents, LimitOutOfRangeIsRefusedBeforeTheLockEvenWhenBusy) {
  Recorder recorder;
  test_support::HeldState held(recorder);
  for (std::size_t limit : {std::size_t{0}, std::size_t{501}}) {
    auto result = recorder.events(0, limit);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), QueryError::InvalidLimit);
  }
  auto busy = recorder.events(0, 500);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), QueryError::Busy);
}

}  // namespace
}  // namespace diagnostics
