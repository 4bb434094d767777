/*
 * Prepares the app's start and reacts to what happens to its windows. install only stores hooks;
 * setup runs later from the setup hook, finds the data directory, makes it private, gives it to
 * the windows and then creates the first of them. Window events cancel what a page had under way,
 * at once or in spawned coroutines.
 */
#include "main/startup.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "main/agent_commands.hpp"
#include "main/windows.hpp"
#include "supervisor/discovery.hpp"
#include "support/files/directory.hpp"

namespace orbivel_desktop::main {

namespace {

using DataDirectory = support::Result<std::filesystem::path>;

// The desktop data directory, with the main thread blocked until it is known: nothing may
// happen before the windows' storage is.
DataDirectory lookup_data_directory(shell::App& app, const Startup& startup) {
  // Both branches refer to this promise and to the arguments by reference, which holds because the
  // function does not return before future.get() does. The work must not need the main thread,
  // which is blocked here.
  std::promise<DataDirectory> promise;
  auto future = promise.get_future();
  if (startup.data_directory) {
    boost::asio::post(app.blocking_executor(),
                      [&] { promise.set_value(startup.data_directory()); });
    return future.get();
  }
  boost::asio::co_spawn(
      app.executor(),
      [&promise]() -> boost::asio::awaitable<void> {
        auto found = co_await supervisor::desktop_data_directory(application_directories());
        promise.set_value(std::move(found));
      },
      [&promise](std::exception_ptr error) {
        // A lookup that throws never reaches set_value above, so the failure is set here;
        // otherwise get() would wait forever.
        if (error) {
          promise.set_value(support::fail("storage.lookup", "The Agent storage lookup failed"));
        }
      });
  return future.get();
}

// A window's work that ends with its page: the sign-in it started, its pairing invitation, then
// its sockets and transfers, strictly in that order.
boost::asio::awaitable<void> end_window_work(Parts parts, std::string label) {
  // parts and label are the coroutine's own copies, since the window may be destroyed while it
  // waits.
  co_await parts.accounts->cancel_window(label);
  co_await parts.pairings->cancel_window(label);
  parts.sockets->close_matching(label);
}

boost::asio::awaitable<void> withdraw_invitation(std::shared_ptr<pairing::PairingState> pairings,
                                                 std::string label) {
  co_await pairings->cancel_window(label);
}

void window_event(const Parts& parts, shell::Window& window, shell::WindowEvent event) {
  shell::App& app = *parts.app;
  switch (event) {
    case shell::WindowEvent::focus_gained:
      parts.windows->focus(window.label());
      break;
    case shell::WindowEvent::close_requested:
      // A close request withdraws just the invitation; the sign-in and sockets last until the
      // window is destroyed.
      app.spawn(withdraw_invitation(parts.pairings, window.label()));
      if (parts.lifecycle) app.spawn(parts.lifecycle->close_window(window.label()));
      break;
    // A new page load ends the old page's work just as destruction does, so a reload starts with
    // nothing left over.
    case shell::WindowEvent::page_load_started:
    case shell::WindowEvent::destroyed:
      parts.drops->revoke(window.label());
      parts.presentations->cancel_window(window.label());
      app.spawn(end_window_work(parts, window.label()));
      break;
  }
}

}  // namespace

support::Result<void> setup(const Parts& parts, const Startup& startup) {
  auto directory = lookup_data_directory(*parts.app, startup);
  if (!directory) return support::fail("storage.lookup", std::move(directory).error().message);
  std::filesystem::path path = *directory;
  // A local context gets its own folder, so "desktop" becomes "desktop/local" and the two kinds of
  // data stay apart.
  if (parts.context->local()) path /= "local";
  if (auto made = support::files::create_private_directory(path); !made) {
    return support::fail("storage.private_directory", made.error().message);
  }
  // Storage comes before creation: a failure here returns before a window exists.
  if (auto set = parts.windows->initialize(path); !set) return set;
  return windows::create(parts, true);
}

void install(const Parts& parts, Startup startup) {
  shell::App& app = *parts.app;
  app.set_assets(startup.assets);
  app.set_admission(startup.admission);
  app.set_dialogs(shell::native_dialogs(app));
  // The hooks outlive this call, so they hold copies of parts and startup rather than references.
  app.set_setup_hook([parts, startup](shell::App&) { return setup(parts, startup); });
  app.set_second_launch_hook([parts](shell::App& a) { a.spawn(windows::request(parts)); });
  app.set_window_hook([parts](shell::App&, shell::Window& window, shell::WindowEvent event) {
    window_event(parts, window, event);
  });
}

}  // namespace orbivel_desktop::main
