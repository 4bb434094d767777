// History paging and previews on their largest inputs, beside one compact write of the same
// values in the same run (the least work either can do: a page measures every row it examines
// by writing it, a preview measures the clipped body).
//
// - page_from_rows over 201 previewed rows of about 4 KiB each (the most a store passes);
// - preview of a 4 MiB item whose body is text (a command's output) or structure (results);
// - reading the whole detail of a 4 MiB item chunk by chunk, rendered once versus per chunk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent_protocol_core/history/detail.hpp"
#include "agent_protocol_core/history/page.hpp"
#include "agent_protocol_core/history/preview.hpp"
#include "support/json/write.hpp"

namespace {

namespace history = agent_protocol_core::history;
namespace json = support::json;

// A command item of about 4 KiB: presentation, command line and an output of short lines.
history::HistoryItem row(std::uint64_t seq) {
  json::Array lines;
  std::size_t bytes = 0;
  for (int i = 0; bytes < 3800; ++i) {
    std::string line = "src/module_" + std::to_string(i) + ".rs:12: warning: unused \"x\"";
    bytes += line.size() + 3;
    lines.push_back(std::move(line));
  }
  json::Object body;
  body.emplace("command", "cargo build --release");
  body.emplace("exitCode", 0);
  body.emplace("lines", json::Value(std::move(lines)));
  json::Object item;
  item.emplace("id", "cmd-" + std::to_string(seq));
  item.emplace("kind", "command");
  item.emplace("status", "completed");
  item.emplace("presentation", json::Object{{"category", "command"}, {"title", "Build"}});
  item.emplace("body", json::Value(std::move(body)));
  return history::HistoryItem{seq, seq + 1, json::Value(std::move(item)), true};
}

std::vector<history::HistoryItem> rows() {
  std::vector<history::HistoryItem> out;
  for (std::uint64_t seq = 1000; out.size() < history::kCandidateRows; --seq) {
    out.push_back(row(seq));
  }
  return out;
}

void BM_PageFromRows(benchmark::State& state) {
  const std::vector<history::HistoryItem> source = rows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<history::HistoryItem> copy = source;
    state.ResumeTiming();
    auto page = history::page_from_rows("session", 5000, history::kFirstPageBound, std::move(copy),
                                        {}, history::kFirstPageTurnLimit);
    benchmark::DoNotOptimize(page);
    state.PauseTiming();
    page = support::unexpected(std::string());
    state.ResumeTiming();
  }
  for (const auto& r : source) bytes += json::write_text(r).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PageFromRows)->Unit(benchmark::kMicrosecond);

void BM_BaselineWriteRows(benchmark::State& state) {
  const std::vector<history::HistoryItem> source = rows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& r : source) {
      std::string text = json::write_text(r);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BaselineWriteRows)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kItemBytes = 4 * 1048576;

// A finished command whose output is 4 MiB of text with the escapes terminals produce.
json::Value text_item() {
  std::string output;
  const std::string line = "   Compiling caf\xC3\xA9 v0.1.0 (\"/src\")\t\xE2\x80\x94 ok\n";
  while (output.size() + line.size() < kItemBytes) output += line;
  json::Object body;
  body.emplace("command", "cargo build");
  body.emplace("output", std::move(output));
  json::Object item;
  item.emplace("id", "cmd-1");
  item.emplace("kind", "command");
  item.emplace("status", "completed");
  item.emplace("body", json::Value(std::move(body)));
  return json::Value(std::move(item));
}

// A finished tool call whose body is 4 MiB of small result objects.
json::Value structure_item() {
  json::Array results;
  std::size_t bytes = 0;
  for (std::uint64_t i = 0; bytes < kItemBytes; ++i) {
    json::Object entry;
    entry.emplace("path", "src/module_" + std::to_string(i) + ".rs");
    entry.emplace("line", i % 997);
    entry.emplace("text", "let value = compute(input);");
    bytes += 72;
    results.push_back(json::Value(std::move(entry)));
  }
  json::Object item;
  item.emplace("id", "tool-1");
  item.emplace("kind", "tool");
  item.emplace("status", "completed");
  item.emplace("body", json::Object{{"results", json::Value(std::move(results))}});
  return json::Value(std::move(item));
}

template <json::Value (*Make)()>
void BM_Preview(benchmark::State& state) {
  const json::Value source = Make();
  for (auto _ : state) {
    state.PauseTiming();
    json::Value copy = source;
    state.ResumeTiming();
    history::HistoryItem shown = history::preview(1, 2, std::move(copy));
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * json::to_text(source).size()));
}
BENCHMARK(BM_Preview<text_item>)->Name("BM_Preview/text_4MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview<structure_item>)
    ->Name("BM_Preview/structure_4MiB")
    ->Unit(benchmark::kMillisecond);

template <json::Value (*Make)()>
void BM_BaselineWriteItem(benchmark::State& state) {
  const json::Value source = Make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(source);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BaselineWriteItem<text_item>)
    ->Name("BM_BaselineWriteItem/text_4MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineWriteItem<structure_item>)
    ->Name("BM_BaselineWriteItem/structure_4MiB")
    ->Unit(benchmark::kMillisecond);

history::DetailRequest at(std::uint64_t offset) {
  return history::DetailRequest{"session", "item", 9, offset};
}

// Every chunk of the detail, each from the version itself (what a store without a text cache
// does per query).
template <json::Value (*Make)()>
void BM_DetailEveryChunkFromVersion(benchmark::State& state) {
  const json::Value version = Make();
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (std::uint64_t offset = 0;;) {
      auto chunk = history::detail_chunk(at(offset), version);
      ++chunks;
      if (!chunk || !chunk->next_offset) break;
      offset = *chunk->next_offset;
    }
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_DetailEveryChunkFromVersion<text_item>)
    ->Name("BM_DetailEveryChunkFromVersion/text_4MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailEveryChunkFromVersion<structure_item>)
    ->Name("BM_DetailEveryChunkFromVersion/structure_4MiB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The same chunks cut from the text rendered once and held in the cache.
template <json::Value (*Make)()>
void BM_DetailEveryChunkCached(benchmark::State& state) {
  const json::Value version = Make();
  for (auto _ : state) {
    history::DetailTextCache cache;
    const history::DetailTextCache::Key key{"session", "item", 2};
    for (std::uint64_t offset = 0;;) {
      auto text = cache.find(key);
      if (!text) text = cache.insert(key, history::detail_text(version));
      auto chunk = history::detail_chunk_from_text(at(offset), *text);
      if (!chunk || !chunk->next_offset) break;
      offset = *chunk->next_offset;
    }
  }
}
BENCHMARK(BM_DetailEveryChunkCached<text_item>)
    ->Name("BM_DetailEveryChunkCached/text_4MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailEveryChunkCached<structure_item>)
    ->Name("BM_DetailEveryChunkCached/structure_4MiB")
    ->Unit(benchmark::kMillisecond);

}  // namespace
