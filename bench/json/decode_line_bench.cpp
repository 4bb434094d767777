// decode_line on the lines an adapter sends most (a small content notification) and on the
// largest line the bridge accepts (4 MiB), beside Boost.JSON parsing the same bytes in the same
// run. decode_line does more: duplicate keys refused at every depth, an exact depth budget,
// correctly rounded doubles, UTF-8 checked, objects ordered by key.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <string>

#include "adapter_protocol/framing.hpp"
#include "adapter_protocol/grammar.hpp"
#include "adapter_protocol/wire.hpp"

namespace {

namespace framing = adapter_protocol::framing;

// A content notification padded to exactly 200 bytes, LF included.
std::string content_line() {
  std::string head =
      R"({"jsonrpc":"2.0","method":"content","params":{"providerSessionId":"ps-5d1c7e2a-93b4-4f0e-8c61-0a9b2d4e6f13","turnId":"turn-0042","itemId":"msg-0007","delta":")";
  std::string tail = "\"}}\n";
  std::string text = "Here is the change you asked for: ";
  while (head.size() + text.size() + tail.size() < 200) text.push_back('x');
  return head + text + tail;
}

// A content notification whose delta is about 4 MiB of text with the escapes a model writes.
std::string big_delta_line() {
  std::string head =
      R"({"jsonrpc":"2.0","method":"content","params":{"providerSessionId":"ps-1","turnId":"t","itemId":"i","delta":")";
  std::string tail = "\"}}\n";
  const std::string chunk =
      R"(fn main() {\n    println!(\"h\u00e9llo, w\u00f6rld\");\n\tlet x = 42; // caf\u00e9 \u2014 ok\n}\n)";
  std::string delta;
  while (head.size() + delta.size() + chunk.size() + tail.size() < framing::kBridgeLineLimit) {
    delta += chunk;
  }
  return head + delta + tail;
}

// An item notification whose body is about 4 MiB of small objects: structure rather than text.
std::string big_structure_line() {
  std::string head =
      R"({"jsonrpc":"2.0","method":"item","params":{"providerSessionId":"ps-1","turnId":"t","item":{"id":"tool-1","kind":"tool","status":"completed","body":{"results":[)";
  std::string tail = "]}}}}\n";
  std::string body;
  for (std::uint64_t i = 0;; ++i) {
    std::string entry = R"({"path":"src/module_)" + std::to_string(i) + R"(.rs","line":)" +
                        std::to_string(i * 7 % 1000) + R"(,"score":0.)" +
                        std::to_string(i % 97 + 1) + R"(,"ok":true,"tags":["a","b"]})";
    if (head.size() + body.size() + entry.size() + 1 + tail.size() >= framing::kBridgeLineLimit) {
      break;
    }
    if (i) body.push_back(',');
    body += entry;
  }
  return head + body + tail;
}

void run_decode(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto v = framing::decode_line(line, framing::kBridgeLineLimit);
    if (!v) state.SkipWithError("decode_line failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void run_boost(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec) state.SkipWithError("boost::json::parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

const std::string& content() {
  static const std::string line = content_line();
  return line;
}
const std::string& big_delta() {
  static const std::string line = big_delta_line();
  return line;
}
const std::string& big_structure() {
  static const std::string line = big_structure_line();
  return line;
}

void BM_DecodeLine_Content200(benchmark::State& s) {
  run_decode(s, content());
}
void BM_BoostJson_Content200(benchmark::State& s) {
  run_boost(s, content());
}
void BM_DecodeLine_Text4MiB(benchmark::State& s) {
  run_decode(s, big_delta());
}
void BM_BoostJson_Text4MiB(benchmark::State& s) {
  run_boost(s, big_delta());
}
void BM_DecodeLine_Structure4MiB(benchmark::State& s) {
  run_decode(s, big_structure());
}
void BM_BoostJson_Structure4MiB(benchmark::State& s) {
  run_boost(s, big_structure());
}

// The whole path of an item line: framing, then the record read.
void BM_DecodeItemNotification(benchmark::State& state) {
  const std::string line =
      R"({"providerSessionId":"ps-1","turnId":"t-1","item":{"id":"cmd-3","kind":"command","status":"running","presentation":{"category":"command","title":"cargo test"},"body":{"command":"cargo test","cwd":"/src"}}})"
      "\n";
  for (auto _ : state) {
    auto n = framing::decode_line_as<adapter_protocol::wire::ItemNotification>(
        line, framing::kBridgeLineLimit);
    benchmark::DoNotOptimize(n);
  }
}

void BM_GrammarObserve(benchmark::State& state) {
  using adapter_protocol::grammar::GrammarEvent;
  adapter_protocol::grammar::GrammarTracker tracker;
  const std::string scope = "5d1c7e2a-93b4-4f0e-8c61-0a9b2d4e6f13";
  tracker.observe(scope, GrammarEvent{GrammarEvent::Kind::ItemOpened, "msg-0007"});
  const GrammarEvent delta{GrammarEvent::Kind::ItemDelta, "msg-0007"};
  for (auto _ : state) benchmark::DoNotOptimize(tracker.observe(scope, delta));
}

BENCHMARK(BM_DecodeLine_Content200);
BENCHMARK(BM_BoostJson_Content200);
BENCHMARK(BM_DecodeLine_Text4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJson_Text4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLine_Structure4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJson_Structure4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeItemNotification);
BENCHMARK(BM_GrammarObserve);

}  // namespace
