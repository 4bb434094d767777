// After an installation the program ends: a desktop process (restart_child.cpp) installs a
// signed update from the release catalog stand-in through the page's commands, its event loop
// returns with the restart code, and the process exits within the bound although the
// installation's call never got its answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_release_catalog/release_catalog.hpp"
#include "host/child_process.hpp"
#include "shell/lifecycle.hpp"
#include "support/files/unique_fd.hpp"
#include "updates/catalog.hpp"

namespace orbivel_desktop::updates {
namespace {

namespace fs = std::filesystem;
using fake_catalog::Reply;
using namespace std::chrono_literals;

constexpr std::string_view kRunning = "0.4.10";

// Whether the process `pid` exited within `limit`; `said` gets what it wrote meanwhile. Its exit
// ends the wait, not the end of its output, which something it started could keep open.
bool exits_within(pid_t pid, int output, std::chrono::milliseconds limit, std::string& said) {
  support::files::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) return false;
  ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
  auto drain = [&] {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(output, chunk, sizeof chunk)) > 0)
      said.append(chunk, static_cast<std::size_t>(n));
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      drain();
      return false;
    }
    pollfd ready[2] = {{exited.get(), POLLIN, 0}, {output, POLLIN, 0}};
    if (::poll(ready, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    drain();
    if (ready[0].revents != 0) return true;
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UpdateRestart, TheProgramExitsAfterAnInstallationWithoutAnsweringIt) {
  const fs::path folder =
      fs::temp_directory_path() / ("orbivel-update-restart-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path installed = folder / "Orbivel.AppImage";
  std::ofstream(installed, std::ios::binary) << "old build";
  const fs::path authority = folder / "catalog.pem";

  fake_release_catalog::ReleaseCatalog catalog;
  fake_release_catalog::SigningKey key;
  std::ofstream(authority) << catalog.authority_pem();
  std::string build(100'000, 'n');
  build.replace(0, 10, "#!/bin/sh\n");
  const std::string filename = "Orbivel_0.5.0.AppImage";
  const std::string url = catalog.serve_installer("0.5.0", kBuildTarget, filename, build);
  Reply offer;
  offer.body = fake_release_catalog::updater_document(
      "0.5.0", "Fixes", kBuildTarget, url, key.release_signature_base64(build, "0.5.0", filename));
  // Asked once by the preparation and once more by the installation.
  catalog.updater(kBuildTarget, kRunning, {offer, offer});

  host::SpawnOptions options;
  options.program = RESTART_CHILD;
  options.args = {catalog.base_url(),
                  authority.string(),
                  key.public_key_base64(),
                  installed.string(),
                  std::string(kRunning),
                  "0.5.0",
                  filename};
  options.environment = host::process_environment();
  options.standard_output = host::Stream::pipe;
  auto child = host::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  auto output = child->take_stdout();

  // Far above a loaded run (a download, a TLS handshake or two, a GTK start-up).
  std::string said;
  ASSERT_TRUE(exits_within(child->pid(), output.get(), 120'000ms, said))
      << "the process did not exit after the installation; it said:\n"
      << said;
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << status->text() << "\n" << said;
  EXPECT_NE(said.find("prepared ok null"), std::string::npos) << said;
  EXPECT_NE(said.find("ended " + std::to_string(shell::restart_exit_code) + " answered=0"),
            std::string::npos)
      << said;
  EXPECT_EQ(read_file(installed), build);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace orbivel_desktop::updates
