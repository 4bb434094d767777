#include "test_build.hpp"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/log.hpp"

namespace orbivel_desktop::journey {
namespace {

// Served as a plain document (no policy of the page's: its handler is inline), so that it costs
// no more than any page would.
constexpr std::string_view kBlankPage =
    "<!doctype html><title>blank</title>"
    "<button type=\"button\" onclick=\"this.disabled = true\">Sign in</button>";

// Runs before the page's own scripts. WebAssembly's compile and instantiate calls and the page's
// calls to the shell are wrapped to time them; the click is a task of its own, tried again each
// task until the page answers it (the sign-in began: the button is disabled again).
constexpr std::string_view kLaunchProbe = R"js((() => {
  const SELECTOR = '.qz-welcome__secondary';
  const marks = { wasm: [] };
  const now = () => performance.now();
  for (const name of ['compile', 'instantiate', 'compileStreaming', 'instantiateStreaming']) {
    const original = WebAssembly[name];
    if (typeof original !== 'function') continue;
    WebAssembly[name] = function (...args) {
      const entry = { name, start: now() };
      marks.wasm.push(entry);
      const result = original.apply(this, args);
      result.then(() => { entry.end = now(); }, () => { entry.end = now(); entry.failed = true; });
      return result;
    };
  }
  // The page's calls to the shell, by command.
  marks.commands = [];
  const handler = window.webkit?.messageHandlers?.orbivel;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      const entry = { cmd: message?.cmd, start: now() };
      marks.commands.push(entry);
      const answer = post(message);
      Promise.resolve(answer).then(() => { entry.end = now(); }, () => { entry.end = now(); });
      return answer;
    };
  }
  const report = async () => {
    const [nav] = performance.getEntriesByType('navigation');
    const records = nav ? {
      document: nav.responseEnd, interactive: nav.domInteractive,
      contentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd,
    } : {};
    const resources = performance.getEntriesByType('resource').map((entry) => ({
      name: new URL(entry.name).pathname, start: entry.startTime, end: entry.responseEnd,
    }));
    const userMarks = performance.getEntriesByType('mark').map((entry) => [entry.name, entry.startTime]);
    const paints = Object.fromEntries(
      performance.getEntriesByType('paint').map((entry) => [entry.name, entry.startTime]));
    let program;
    try {
      program = await (await fetch('/launch-stamps.json')).json();
    } catch (error) {
      program = { error: String(error) };
    }
    console.log('orbivel-launch ' + JSON.stringify({
      origin: performance.timeOrigin, marks, records, resources, paints, userMarks, program,
    }));
  };
  let clicking = false;
  const click = () => {
    const button = document.querySelector(SELECTOR);
    button.click();
    if (button.disabled) {
      marks.interactive = now();
      // Work the page queued behind the click holds the main thread until then.
      setTimeout(() => {
        marks.settled = now();
        report();
      }, 0);
    } else {
      setTimeout(click, 0);
    }
  };
  const look = () => {
    const button = document.querySelector(SELECTOR);
    if (!button) return;
    marks.present ??= now();
    if (button.disabled || clicking) return;
    marks.enabled = now();
    clicking = true;
    observer.disconnect();
    setTimeout(click, 0);
  };
  const observer = new MutationObserver(look);
  observer.observe(document, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'],
  });
})();
)js";

constexpr std::string_view kProbeTag = "<script src=\"/launch-probe.js\"></script>";

double wall_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// When this process began, on the wall clock: the kernel keeps its start in clock ticks (10 ms)
// since boot. Nothing when /proc cannot tell.
std::optional<double> process_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string text;
  std::getline(in, text);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  // The fields after the command name start at the third; the start time is the 22nd.
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  if (!fields) return std::nullopt;
  const double ticks = std::strtod(field.c_str(), nullptr);
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double boot_ms =
      static_cast<double>(boot.tv_sec) * 1e3 + static_cast<double>(boot.tv_nsec) / 1e6;
  return wall_ms() - (boot_ms - ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

struct Stamps {
  std::mutex mutex;
  std::optional<double> process_start;
  std::vector<std::pair<std::string, double>> steps;
};

Stamps& stamps() {
  static Stamps kept;
  return kept;
}

std::string stamps_json() {
  Stamps& kept = stamps();
  std::lock_guard lock(kept.mutex);
  std::string out = "{\"processStart\":";
  out += kept.process_start ? fmt::format("{:.3f}", *kept.process_start) : "null";
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < kept.steps.size(); ++i) {
    if (i) out += ',';
    out +=
        fmt::format("{{\"step\":\"{}\",\"at\":{:.3f}}}", kept.steps[i].first, kept.steps[i].second);
  }
  return out + "]}";
}

bool probe_wanted() {
  const char* wanted = std::getenv("ORBIVEL_TEST_LAUNCH_PROBE");
  return wanted && std::string_view(wanted) == "1";
}

// The packed page, with what the test build serves beside it.
class TestPages final : public shell::AssetSource {
 public:
  explicit TestPages(std::shared_ptr<shell::AssetSource> page)
      : page_(std::move(page)), probe_(probe_wanted()) {}

  std::optional<shell::Asset> find(std::string_view path) const override {
    if (path == "/blank.html") return shell::Asset{"text/html", {}, kBlankPage, nullptr};
    if (path == "/launch-stamps.json") {
      auto body = std::make_shared<const std::string>(stamps_json());
      return shell::Asset{"application/json", {}, *body, body};
    }
    if (probe_ && path == "/launch-probe.js") {
      return shell::Asset{"text/javascript", {}, kLaunchProbe, nullptr};
    }
    auto found = page_->find(path);
    if (!probe_ || !found || found->mime_type != "text/html") return found;
    // First in the head, so it runs before any of the page's scripts.
    std::string document(found->bytes);
    const std::size_t head = document.find("<head>");
    if (head == std::string::npos) return found;
    document.insert(head + 6, kProbeTag);
    auto body = std::make_shared<const std::string>(std::move(document));
    found->bytes = *body;
    found->keep_alive = std::move(body);
    return found;
  }

 private:
  std::shared_ptr<shell::AssetSource> page_;
  bool probe_;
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
  startup.assets = std::make_shared<TestPages>(std::move(startup.assets));
  startup.step_done = stamp;
}

void stamp(std::string_view step) {
  const double at = wall_ms();
  Stamps& kept = stamps();
  std::lock_guard lock(kept.mutex);
  if (kept.steps.empty()) kept.process_start = process_start_ms();
  kept.steps.emplace_back(std::string(step), at);
}

void watch(shell::App& app) {
  // Added after every part's own setup (the lifecycle's menus and tray among them).
  app.add_setup_hook([](shell::App&) -> support::Result<void> {
    stamp("setup done");
    return {};
  });
  app.add_window_hook(
      [seen = false](shell::App&, shell::Window&, shell::WindowEvent event) mutable {
        if (event != shell::WindowEvent::page_load_started || seen) return;
        seen = true;
        stamp("load started");
      });
}

}  // namespace orbivel_desktop::journey
