// A 20 MiB attachment across the page<->shell bridge of a real window: the page posts it to the
// ipc scheme as a raw body (as an upload's content goes), and takes it back as a raw answer (as a
// download comes), beside a plain fetch of the same bytes from the app scheme in the same page
// and run. Wall time in the page per way, the shell's resident memory around each.
//   with-display bench_desktop_ipc [rounds]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "page_harness.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"

namespace shell = orbivel_desktop::shell;
using shell::testing::js;
using shell::testing::wait_for_page;

namespace {

constexpr std::size_t kSize = 20'971'520;

long rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

std::string content() {
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto folder =
      std::filesystem::temp_directory_path() / ("orbivel-ipc-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "pages");
  std::ofstream(folder / "pages" / "index.html")
      << "<!doctype html><title>bench</title><script>window.invoke = () => 0;</script>";
  const std::string bytes = content();
  std::ofstream(folder / "pages" / "big.bin", std::ios::binary) << bytes;

  long peak = 0;
  shell::App app(shell::AppSettings{"app.orbivel.IpcBench"});
  app.set_data_directory(folder / "data");
  app.set_assets(std::make_shared<shell::DirectoryAssetSource>(folder / "pages"));
  app.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    peak = std::max(peak, rss_mib());
    if (call.command == "sink") {
      reply.resolve(std::to_string(call.body ? call.body->bytes.size() : 0));
    } else if (call.command == "source") {
      reply.resolve_bytes(bytes, "application/octet-stream");
    } else {
      return false;
    }
    return true;
  });
  if (!app.start()) return 1;
  auto window = app.create_window({"main", "index.html", "Bench"});
  if (!window || !wait_for_page(**window)) {
    std::fprintf(stderr, "no page\n");
    return 1;
  }
  const std::string script =
      "const size = " + std::to_string(kSize) +
      ";"
      "const bytes = new Uint8Array(size);"
      "for (let i = 0; i < size; i += 1) bytes[i] = 97 + (i % 26);"
      "let t = performance.now();"
      "const sunk = await (await fetch('ipc://localhost/sink', {method: 'POST', body: bytes,"
      " headers: {'Orbivel-Args': '{}'}})).text();"
      "const up = performance.now() - t;"
      "t = performance.now();"
      "const back = new Uint8Array(await (await fetch('ipc://localhost/source',"
      " {method: 'POST', body: ''})).arrayBuffer());"
      "const down = performance.now() - t;"
      "t = performance.now();"
      "const plain = new Uint8Array(await (await fetch('/big.bin')).arrayBuffer());"
      "const get = performance.now() - t;"
      "if (Number(sunk) !== size || back.length !== size || plain.length !== size) return 'short';"
      "return [up, down, get].map((ms) => ms.toFixed(0)).join(' ');";
  std::printf("%zu bytes; page ms: up down plain-get; shell RSS MiB\n", kSize);
  for (int round = 0; round < rounds; ++round) {
    const long before = rss_mib();
    peak = before;
    const std::string times = js(**window, script, 120);
    std::printf("round %d: %s  RSS %ld -> peak %ld MiB\n", round, times.c_str(), before,
                std::max(peak, rss_mib()));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
