#include "test_build.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/log.hpp"

namespace orbivel_desktop::journey {

void apply(shell::AppSettings& settings) {
  settings.automation_allowed = true;
}

void apply(main::Services& services) {
  // The test's agent listens on loopback only: its invitations name that listener.
  services.invite_on_listener = true;
  // A shorter liveness limit of the page's sockets, so that a journey need not stop the window
  // for the program's 40 s to see them taken for dead.
  if (const char* idle = std::getenv("ORBIVEL_TEST_SOCKET_IDLE_MS")) {
    const long ms = std::strtol(idle, nullptr, 10);
    if (ms > 0) services.transport.idle_limit = std::chrono::milliseconds(ms);
  }
  const char* plane = std::getenv("ORBIVEL_TEST_CONTROL_PLANE");
  const char* trust = std::getenv("ORBIVEL_TEST_TRUST");
  if (!plane || !trust) return;
  std::ifstream in(trust, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) {
    // A stand-in nobody can reach is better than production's address in a test.
    support::log::line("orbivel-desktop-test: cannot read {}", trust);
    std::exit(1);
  }
  services.hosted.base_url = plane;
  services.hosted.trust_anchors_pem = std::move(pem);
}

}  // namespace orbivel_desktop::journey
