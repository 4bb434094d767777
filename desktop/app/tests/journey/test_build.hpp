// What the program's test build (orbivel-desktop-test) takes from its environment, so the journey
// tests drive the real program against stand-ins: WebKit's automation is allowed (a WebDriver
// session attaches to the main window), pairing invitations name the agent's listener when the
// computer has no network address of its own (the test's agent listens on loopback), and the
// hosted account is reached at a stand-in's address with its certificate authority in place of
// the system's trust, and the browser sign-in listens on any free port (journeys side by side
// would meet on the fixed one). Beside the packed page it serves a blank one, "/blank.html": one
// button whose click disables it, the start benchmark's baseline for what any page costs the
// window.
//
//   ORBIVEL_TEST_CONTROL_PLANE   the control plane's base address
//   ORBIVEL_TEST_TRUST           the PEM file of the authority that signs the stand-in
//   ORBIVEL_TEST_SOCKET_IDLE_MS  the page's sockets' liveness limit, in place of 10 s (optional)
//   ORBIVEL_TEST_LAUNCH_PROBE    "1": the launch benchmark's probe (below) is in the page
//
// The launch benchmark times the program from its own start to the welcome's first input, with
// no driver attached. The program notes, on the wall clock the page also reads, when it started
// (from /proc), when main() began and each start-up step ended ("/launch-stamps.json"). With the
// probe, every HTML document of the page loads "/launch-probe.js" first: it watches for the
// welcome's "Sign in" to be enabled, clicks it in a task of its own, and once the click has been
// answered writes one console line, "orbivel-launch <JSON>", with the page's own marks and
// records and the program's stamps (the test build writes the page's console to its output).
//
// The program as shipped is built without this file.
#pragma once

#include <string_view>

#include "main/register_all.hpp"
#include "main/startup.hpp"
#include "shell/app.hpp"

namespace orbivel_desktop::journey {

void apply(shell::AppSettings& settings);
void apply(main::Services& services);
void apply(main::Startup& startup);

// Notes that start-up step `step` has ended now. Safe from any thread.
void stamp(std::string_view step);
// Stamps the first page load the window starts.
void watch(shell::App& app);

}  // namespace orbivel_desktop::journey
