#include "test_build.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/log.hpp"

namespace orbivel_desktop::journey {
namespace {

// Served as a plain document (no policy of the page's: its handler is inline), so that it costs
// no more than any page would.
constexpr std::string_view kBlankPage =
    "<!doctype html><title>blank</title>"
    "<button type=\"button\" onclick=\"this.disabled = true\">Sign in</button>";

class WithBlankPage final : public shell::AssetSource {
 public:
  explicit WithBlankPage(std::shared_ptr<shell::AssetSource> page) : page_(std::move(page)) {}

  std::optional<shell::Asset> find(std::string_view path) const override {
    if (path == "/blank.html") return shell::Asset{"text/html", {}, kBlankPage, nullptr};
    return page_->find(path);
  }

 private:
  std::shared_ptr<shell::AssetSource> page_;
};

}  // namespace

void apply(shell::AppSettings& settings) {
  settings.automation_allowed = true;
}

void apply(main::Services& services) {
  // The test's agent listens on loopback only: its invitations name that listener.
  services.invite_on_listener = true;
  // The browser sign-in listens on any free port: on the program's fixed one, journeys (and the
  // sign-in tests) side by side would find it taken and never open the browser. The stand-in
  // follows whatever redirect address the sign-in names; the fixed port has a test of its own.
  services.sign_in.port = 0;
  // Another liveness limit of the page's sockets, for a journey that needs one (the program's
  // own is 10 s).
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
  services.hosted.trust_anchors_pem = pem;
  // The relay gateway lives at the control plane's address and is vouched for by the same
  // authority, as the program's build setting and compiled-in roots would have it.
  services.transport.gateway.base_address = plane;
  services.transport.gateway.trust_anchors_pem = std::move(pem);
}

void apply(main::Startup& startup) {
  startup.assets = std::make_shared<WithBlankPage>(std::move(startup.assets));
}

}  // namespace orbivel_desktop::journey
