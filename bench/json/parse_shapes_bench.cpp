// support::json::parse on documents of 1, 4 and 16 MiB in the shapes that stress a parser in
// different places, each beside Boost.JSON parsing the same bytes in the same run:
//
//   SmallObjects  an array of small objects (the shape of tool results)
//   WideObjects   an array of objects of 10,000 keys each, keys in no particular order
//   OneObject     one object whose key count grows with the document
//   Nested        an array of values nested to the depth limit, objects and arrays in turn
//   Text          one long string with the escapes a model writes
//
// Both sides free the parsed value inside the timed loop; each parses once untimed first, so
// that a first run's page faults do not count. Ours also refuses repeated keys at
// every depth, keeps integers exact and orders every object by key; Boost.JSON is given the
// same depth budget and otherwise its defaults.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "support/json/parse.hpp"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A fixed permutation of 0..n-1 (multiplication by a number prime to n), so that keys arrive
// out of order but the document is the same on every run.
std::vector<std::size_t> scrambled(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::size_t step = 7919;
  while (n % step == 0 || step % n == 0) ++step;
  for (std::size_t i = 0; i < n; ++i) order[i] = (i * step + 13) % n;
  return order;
}

std::string key(std::size_t i) {
  return "field_" + std::to_string(i);
}

std::string small_objects(std::size_t bytes) {
  std::string out = "[";
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    if (i) out.push_back(',');
    out += R"({"path":"src/module_)" + std::to_string(i) + R"(.rs","line":)" +
           std::to_string(i * 7 % 1000) + R"(,"score":0.)" + std::to_string(i % 97 + 1) +
           R"(,"ok":true,"tags":["a","b"]})";
  }
  return out + "]";
}

std::string wide_objects(std::size_t bytes) {
  constexpr std::size_t kKeys = 10000;
  const std::vector<std::size_t> order = scrambled(kKeys);
  std::string out = "[";
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    if (n) out.push_back(',');
    out.push_back('{');
    for (std::size_t i = 0; i < kKeys; ++i) {
      if (i) out.push_back(',');
      out += "\"" + key(order[i]) + "\":" + std::to_string(order[i] + n);
    }
    out.push_back('}');
  }
  return out + "]";
}

std::string one_object(std::size_t bytes) {
  // About 20 bytes a member: count first, then write them scrambled.
  const std::size_t keys = bytes / 20;
  const std::vector<std::size_t> order = scrambled(keys);
  std::string out = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) out.push_back(',');
    out += "\"" + key(order[i]) + "\":" + std::to_string(order[i] % 100000);
  }
  return out + "}";
}

// 126 levels below the outer array: the parser's whole budget of 127.
std::string nested(std::size_t bytes) {
  std::string open;
  std::string close;
  for (int level = 0; level < 126; ++level) {
    if (level % 2 == 0) {
      open += R"({"k":1,"v":)";
      close.insert(0, "}");
    } else {
      open += "[true,";
      close.insert(0, "]");
    }
  }
  const std::string one = open + "\"leaf\"" + close;
  std::string out = "[";
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    if (n) out.push_back(',');
    out += one;
  }
  return out + "]";
}

std::string text(std::size_t bytes) {
  const std::string chunk =
      R"(fn main() {\n    println!(\"h\u00e9llo, w\u00f6rld\");\n\tlet x = 42; // caf\u00e9 \u2014 ok\n}\n)";
  std::string out = "\"";
  while (out.size() < bytes) out += chunk;
  return out + "\"";
}

enum Shape { kSmallObjects, kWideObjects, kOneObject, kNested, kText };

const std::string& document(Shape shape, std::size_t mib) {
  static std::string cache[5][17];
  std::string& doc = cache[shape][mib];
  if (doc.empty()) {
    const std::size_t bytes = mib * kMiB;
    switch (shape) {
      case kSmallObjects:
        doc = small_objects(bytes);
        break;
      case kWideObjects:
        doc = wide_objects(bytes);
        break;
      case kOneObject:
        doc = one_object(bytes);
        break;
      case kNested:
        doc = nested(bytes);
        break;
      case kText:
        doc = text(bytes);
        break;
    }
  }
  return doc;
}

// Milliseconds per MiB of input, the figure that stays flat when the cost is linear.
void report(benchmark::State& state, const std::string& doc) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["ms_per_MiB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(doc.size()) / kMiB / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ours(benchmark::State& state, Shape shape) {
  const std::string& doc = document(shape, static_cast<std::size_t>(state.range(0)));
  benchmark::DoNotOptimize(support::json::parse(doc));  // the heap grown before timing
  for (auto _ : state) {
    auto v = support::json::parse(doc);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  report(state, doc);
}

void boost_json(benchmark::State& state, Shape shape) {
  const std::string& doc = document(shape, static_cast<std::size_t>(state.range(0)));
  boost::json::parse_options options;
  options.max_depth = 127;
  {
    boost::json::error_code ec;
    benchmark::DoNotOptimize(boost::json::parse(doc, ec, {}, options));
  }
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(doc, ec, {}, options);
    if (ec) state.SkipWithError(ec.message().c_str());
    benchmark::DoNotOptimize(v);
  }
  report(state, doc);
}

#define SHAPE(name, shape)                                                                   \
  void BM_Parse_##name##_Ours(benchmark::State& s) {                                         \
    ours(s, shape);                                                                          \
  }                                                                                          \
  void BM_Parse_##name##_BoostJson(benchmark::State& s) {                                    \
    boost_json(s, shape);                                                                    \
  }                                                                                          \
  BENCHMARK(BM_Parse_##name##_Ours)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_Parse_##name##_BoostJson)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)

SHAPE(SmallObjects, kSmallObjects);
SHAPE(WideObjects, kWideObjects);
SHAPE(OneObject, kOneObject);
SHAPE(Nested, kNested);
SHAPE(Text, kText);

}  // namespace
