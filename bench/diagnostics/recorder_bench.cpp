// The recorder's hot reporting paths, as the harness and bridge client call them.
//
// BM_RecordEvent runs with 1 and 4 threads writing into one recorder at once; its counters say
// what share of the writes landed in the ring and what share found the lock busy and were
// skipped (the recorder never waits). The baseline, BM_WaitingRingPush, does the same event
// into the same bounded ring under a lock that waits: the cost a recorder that blocked its
// callers would have.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "diagnostics/identifier.hpp"
#include "diagnostics/recorder.hpp"
#include "diagnostics/timestamp.hpp"

namespace {

using diagnostics::EventKind;
using diagnostics::Recorder;
using diagnostics::State;

const diagnostics::EventFields kFields{
    .session_id = "session-1",
    .turn_id = "turn-7",
    .request_id = "request-42",
    .state = State::Completed,
    .duration = std::chrono::milliseconds(12),
};

Recorder& shared_recorder() {
  static Recorder recorder;
  return recorder;
}

std::uint64_t latest_seq(const Recorder& recorder) {
  auto page = recorder.events(std::numeric_limits<std::uint64_t>::max(), 1);
  return page ? page->latest_available : 0;
}

void BM_RecordEvent(benchmark::State& state) {
  Recorder& recorder = shared_recorder();
  const std::uint64_t first = state.thread_index() == 0 ? latest_seq(recorder) : 0;
  for (auto _ : state) {
    recorder.event(EventKind::BridgeRequestCompleted, kFields);
  }
  if (state.thread_index() == 0) {
    // Every thread has left its loop here, so the ring holds all that was recorded.
    const double writes = static_cast<double>(state.iterations()) * state.threads();
    const double recorded = static_cast<double>(latest_seq(recorder) - first);
    state.counters["recorded_share"] = recorded / writes;
    state.counters["skipped_share"] = 1.0 - recorded / writes;
  }
}
BENCHMARK(BM_RecordEvent)->Threads(1)->Threads(4)->UseRealTime();

// The same event, built the same way, pushed under a lock that waits.
struct WaitingRing {
  std::mutex mutex;
  std::deque<diagnostics::Event> events;
  std::uint64_t next_seq = 1;
};

void BM_WaitingRingPush(benchmark::State& state) {
  static WaitingRing ring;
  for (auto _ : state) {
    diagnostics::Event event;
    event.kind = EventKind::BridgeRequestCompleted;
    event.session_id = diagnostics::safe_identifier(*kFields.session_id);
    event.turn_id = diagnostics::safe_identifier(*kFields.turn_id);
    event.request_id = diagnostics::safe_identifier(*kFields.request_id);
    event.state = kFields.state;
    event.duration_ms = 12;
    std::lock_guard<std::mutex> lock(ring.mutex);
    event.seq = ring.next_seq++;
    if (ring.events.size() >= diagnostics::kEventCapacity) ring.events.pop_front();
    event.at = diagnostics::utc_timestamp_now();
    ring.events.push_back(std::move(event));
  }
}
BENCHMARK(BM_WaitingRingPush)->Threads(1)->Threads(4)->UseRealTime();

// Moving an open operation's state: one atomic store, no lock.
void BM_OperationState(benchmark::State& state) {
  Recorder& recorder = shared_recorder();
  static std::optional<diagnostics::OperationHandle> handle;
  if (state.thread_index() == 0 && !handle) {
    handle = recorder.operation_started("session-1", std::nullopt, "request-1", std::nullopt,
                                        State::Writing, EventKind::BridgeRequestStarted);
  }
  for (auto _ : state) {
    if (handle) recorder.operation_state(*handle, State::WaitingForProvider);
  }
}
BENCHMARK(BM_OperationState)->Threads(1);

}  // namespace
