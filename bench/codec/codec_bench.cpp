// Frame round trips (encode then decode) through our codec and, in the same run, the same work
// through libprotobuf: a 200-byte StreamChunk envelope and a 32 KiB Event envelope. The
// allocs_per_encode counter counts heap allocations made by one encode.
//
// Then the measure alone of a small Event envelope, as the hub measures every envelope it queues:
// the envelope's own count, the table walk that counts any message, and libprotobuf's.
//
// Then decodes alone of frames with one long repeated field, 100,000 and 1,000,000 elements: a
// Subscribe naming that many workspaces (small strings) and a session snapshot carrying that
// many Events. Each side decodes into a fresh message and frees it inside the timed loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/framing.hpp"
#include "proto/orbivel/rpc.pb.h"

namespace rpc = agent_protocol_contracts::rpc;
namespace framing = agent_protocol_core::framing;

// Counting replacements of the global allocation functions. g++ cannot see that they pair
// malloc with free and warns where it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Plain, not atomic: the benchmarks run on one thread, and an atomic add would weigh on the
// allocation-heavy side of each comparison.
std::uint64_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

const std::string kSessionId = "5f0c2a8e-3b7d-4c1e-9a6f-2d8b7e4c1a90";

rpc::Envelope chunk_envelope() {
  rpc::StreamChunk chunk;
  chunk.stream_id = "turn-7:assistant";
  chunk.seq = 1234;
  chunk.kind = "assistant.delta";
  chunk.payload = std::string(120, 'x');
  chunk.session_id = kSessionId;
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, chunk};
}

rpc::Envelope event_envelope() {
  rpc::Event event;
  event.seq = 98765;
  event.event_id = kSessionId + ":98765";
  event.kind = "item.completed";
  event.command_id = "cmd-42";
  event.payload = std::string(32 * 1024, 'y');
  event.session_id = kSessionId;
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, event};
}

// The same envelope as libprotobuf's message, by way of its bytes.
orbivel::rpc::Envelope oracle_copy(const rpc::Envelope& envelope) {
  std::vector<std::uint8_t> bytes;
  rpc::encode(envelope, bytes);
  orbivel::rpc::Envelope copy;
  copy.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return copy;
}

void count_encode_allocations(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocs_per_encode"] = static_cast<double>(allocations);
}

void ours_round_trip(benchmark::State& state, const rpc::Envelope& envelope) {
  const std::uint64_t before = g_allocations;
  auto probe = framing::encode(envelope);
  count_encode_allocations(state, g_allocations - before);
  state.counters["frame_bytes"] = static_cast<double>(probe->size());
  for (auto _ : state) {
    auto frame = framing::encode(envelope);
    auto back = framing::decode(*frame);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * probe->size()));
}

// libprotobuf framed the same way: measure, one buffer of 1 + length, family byte, message.
std::string oracle_frame(const orbivel::rpc::Envelope& envelope) {
  const std::size_t length = envelope.ByteSizeLong();
  std::string frame(1 + length, '\0');
  frame[0] = 1;
  envelope.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(frame.data()) + 1);
  return frame;
}

void oracle_round_trip(benchmark::State& state, const rpc::Envelope& ours) {
  const orbivel::rpc::Envelope envelope = oracle_copy(ours);
  const std::uint64_t before = g_allocations;
  const std::string probe = oracle_frame(envelope);
  count_encode_allocations(state, g_allocations - before);
  for (auto _ : state) {
    const std::string frame = oracle_frame(envelope);
    orbivel::rpc::Envelope back;
    back.ParseFromArray(frame.data() + 1, static_cast<int>(frame.size() - 1));
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * probe.size()));
}

void BM_StreamChunk_Ours(benchmark::State& state) {
  ours_round_trip(state, chunk_envelope());
}
void BM_StreamChunk_Libprotobuf(benchmark::State& state) {
  oracle_round_trip(state, chunk_envelope());
}
void BM_Event32K_Ours(benchmark::State& state) {
  ours_round_trip(state, event_envelope());
}
void BM_Event32K_Libprotobuf(benchmark::State& state) {
  oracle_round_trip(state, event_envelope());
}

// A relayed event as the store gives it back: short texts, a payload of a few hundred bytes.
rpc::Envelope small_event_envelope() {
  rpc::Event event;
  event.seq = 4321;
  event.event_id = kSessionId + ":4321";
  event.kind = "harness.item";
  event.payload = std::string(300, 'z');
  event.session_id = kSessionId;
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, event};
}

void BM_MeasureEvent_Ours(benchmark::State& state) {
  const rpc::Envelope envelope = small_event_envelope();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&envelope);
    benchmark::DoNotOptimize(rpc::encoded_length(envelope));
  }
}
void BM_MeasureEvent_TableWalk(benchmark::State& state) {
  const rpc::Envelope envelope = small_event_envelope();
  const auto& desc = rpc::descriptor(std::type_identity<rpc::Envelope>{});
  for (auto _ : state) {
    benchmark::DoNotOptimize(&envelope);
    benchmark::DoNotOptimize(agent_protocol_contracts::wire::encoded_length(desc, &envelope));
  }
}
void BM_MeasureEvent_Libprotobuf(benchmark::State& state) {
  const orbivel::rpc::Envelope envelope = oracle_copy(small_event_envelope());
  for (auto _ : state) {
    benchmark::DoNotOptimize(&envelope);
    benchmark::DoNotOptimize(envelope.ByteSizeLong());
  }
}

rpc::Envelope workspaces_envelope(std::size_t count) {
  rpc::SessionsListSubscription list;
  list.workspace_ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) list.workspace_ids.push_back("ws-" + std::to_string(i));
  rpc::Subscribe subscribe;
  subscribe.subscription_id = "sub-1";
  subscribe.target = rpc::subscribe::Target(std::move(list));
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(subscribe)};
}

rpc::Envelope snapshot_envelope(std::size_t count) {
  rpc::Snapshot snapshot;
  snapshot.cursor = count;
  snapshot.events.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    rpc::Event event;
    event.seq = i + 1;
    event.event_id = "e:" + std::to_string(i + 1);
    event.kind = "app.event";
    event.payload = "{\"n\":" + std::to_string(i) + "}";
    event.session_id = "session-1";
    snapshot.events.push_back(std::move(event));
  }
  rpc::Subscribed subscribed;
  subscribed.subscription_id = "sub-1";
  subscribed.content =
      rpc::subscribed::Content(rpc::SessionResume{rpc::session_resume::Body(std::move(snapshot))});
  subscribed.role = "controller";
  return rpc::Envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, std::move(subscribed)};
}

// Frames are built once per shape and size and kept for the run.
const std::vector<std::uint8_t>& repeated_frame(bool events, std::size_t count) {
  static std::vector<std::uint8_t> frames[2][2];
  std::vector<std::uint8_t>& frame = frames[events ? 1 : 0][count > 100000 ? 1 : 0];
  if (frame.empty()) {
    frame = *framing::encode(events ? snapshot_envelope(count) : workspaces_envelope(count));
  }
  return frame;
}

void ours_decode(benchmark::State& state, bool events) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t>& frame = repeated_frame(events, count);
  for (auto _ : state) {
    auto back = framing::decode(std::span<const std::uint8_t>(frame));
    if (!back) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["ns_per_element"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void oracle_decode(benchmark::State& state, bool events) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t>& frame = repeated_frame(events, count);
  for (auto _ : state) {
    orbivel::rpc::Envelope back;
    if (!back.ParseFromArray(frame.data() + 1, static_cast<int>(frame.size() - 1))) {
      state.SkipWithError("ParseFromArray failed");
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["ns_per_element"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeRepeatedStrings_Ours(benchmark::State& state) {
  ours_decode(state, false);
}
void BM_DecodeRepeatedStrings_Libprotobuf(benchmark::State& state) {
  oracle_decode(state, false);
}
void BM_DecodeRepeatedEvents_Ours(benchmark::State& state) {
  ours_decode(state, true);
}
void BM_DecodeRepeatedEvents_Libprotobuf(benchmark::State& state) {
  oracle_decode(state, true);
}

BENCHMARK(BM_StreamChunk_Ours);
BENCHMARK(BM_StreamChunk_Libprotobuf);
BENCHMARK(BM_Event32K_Ours);
BENCHMARK(BM_Event32K_Libprotobuf);
BENCHMARK(BM_MeasureEvent_Ours);
BENCHMARK(BM_MeasureEvent_TableWalk);
BENCHMARK(BM_MeasureEvent_Libprotobuf);
BENCHMARK(BM_DecodeRepeatedStrings_Ours)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRepeatedStrings_Libprotobuf)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRepeatedEvents_Ours)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRepeatedEvents_Libprotobuf)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
