// serve_asset decompresses its asset again for every request. Beside it, in the same run: the
// same bytes read uncompressed from a file (page cache warm), which is what keeping the page
// beside the program would cost, and a copy from memory, the floor of any answer.
//
// The assets are those the build embedded plus stand-ins of the shipped page's sizes (a script
// bundle of 472,682 bytes of real JavaScript, modules of 4,319,753 and 573,135 bytes of machine
// code), packed as asset-pack packs them: quality 11, a 22-bit window.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/app_configuration.hpp"
#include "context/asset_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctx = orbivel_desktop::context;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Real text to the given size: the JavaScript sources Debian ships for Node.
std::string javascript(std::size_t size) {
  std::string out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator("/usr/share/nodejs", error);
       !error && it != fs::recursive_directory_iterator() && out.size() < size;
       it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == ".js") out += read_file(it->path());
  }
  while (out.size() < size)
    out += "export function f" + std::to_string(out.size()) + "() { return 1; }\n";
  out.resize(size);
  return out;
}

// Machine code to the given size, from a large library of the system.
std::string machine_code(std::size_t offset, std::size_t size) {
  std::string code = read_file("/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0");
  if (code.size() < offset + size) code = javascript(offset + size);
  return code.substr(offset, size);
}

std::vector<std::uint8_t> compress(const std::string& input) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, input.size(),
                        reinterpret_cast<const std::uint8_t*>(input.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct Fixture {
  std::deque<std::string> keys;
  std::deque<std::vector<std::uint8_t>> streams;
  std::vector<ctx::AssetEntry> entries;
  std::vector<std::string> contents;
  std::vector<fs::path> files;
  fs::path folder;
  ctx::ApplicationContext context;

  void add(std::string key, std::string content, std::span<const std::uint8_t> stored) {
    keys.push_back(std::move(key));
    entries.push_back({keys.back(), stored, content.size()});
    files.push_back(folder / std::to_string(files.size()));
    std::ofstream(files.back(), std::ios::binary) << content;
    contents.push_back(std::move(content));
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    f->folder = fs::temp_directory_path() / ("bench-assets-" + std::to_string(getpid()));
    fs::create_directories(f->folder);
    const ctx::AssetTable& embedded = ctx::embedded_assets();
    for (const ctx::AssetEntry& entry : embedded.assets()) {
      const auto content = embedded.get(entry.key);
      f->add(std::string(entry.key), std::string(content->begin(), content->end()), entry.stored);
    }
    const std::pair<std::string, std::string> stand_ins[] = {
        {"/stand-in/bundle.js", javascript(472682)},
        {"/stand-in/libclient.wasm", machine_code(1 << 20, 4319753)},
        {"/stand-in/core.wasm", machine_code(8 << 20, 573135)},
    };
    for (const auto& [key, content] : stand_ins) {
      f->streams.push_back(compress(content));
      f->add(key, content, f->streams.back());
    }
    f->context =
        ctx::build_context(ctx::AssetTable(f->entries, embedded.global_script_hashes(), {}));
    return f;
  }();
  return *f;
}

void serve(benchmark::State& state, std::size_t i) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto response = ctx::serve_asset(f.context, f.keys[i]);
    benchmark::DoNotOptimize(response->body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.contents[i].size()));
  state.counters["stored"] = static_cast<double>(f.entries[i].stored.size());
}

void read_uncompressed(benchmark::State& state, std::size_t i) {
  const Fixture& f = fixture();
  const std::size_t size = f.contents[i].size();
  for (auto _ : state) {
    std::vector<std::uint8_t> body(size);
    const int fd = open(f.files[i].c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = read(fd, body.data() + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void copy_from_memory(benchmark::State& state, std::size_t i) {
  const std::string& content = fixture().contents[i];
  for (auto _ : state) {
    std::vector<std::uint8_t> body(content.size());
    std::memcpy(body.data(), content.data(), content.size());
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture& f = fixture();
  for (std::size_t i = 0; i < f.keys.size(); ++i) {
    const std::string& key = f.keys[i];
    benchmark::RegisterBenchmark(("serve_asset" + key).c_str(), serve, i)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("read_file" + key).c_str(), read_uncompressed, i)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("copy_memory" + key).c_str(), copy_from_memory, i)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(f.folder, ignored);
  return 0;
}
