#include "main/startup.hpp"

#include <future>

#include <boost/asio/post.hpp>

#include "account/account.hpp"
#include "main/update_state.hpp"
#include "main/window_operations.hpp"
#include "main/windows.hpp"
#include "support/files/directory.hpp"
#include "support/json/write.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::main {

Result window_state(shell::Window& window) {
  auto maximized = window.maximized();
  if (!maximized) return failure(maximized.error());
  auto fullscreen = window.fullscreen();
  if (!fullscreen) return failure(fullscreen.error());
  auto focused = window.focused();
  if (!focused) return failure(focused.error());
  return window_state_text(*maximized, *fullscreen, *focused);
}

std::string window_state_text(bool maximized, bool fullscreen, bool focused) {
  std::string text;
  support::json::TextWriter out(text);
  out.begin_object();
  out.key("platform");
  out.string("linux");
  out.key("maximized");
  out.boolean(maximized);
  out.key("fullscreen");
  out.boolean(fullscreen);
  out.key("focused");
  out.boolean(focused);
  out.end_object();
  return text;
}

support::Expected<void, std::string> setup(shell::App& app, const Startup& startup) {
  if (!startup.data_directory) {
    return support::unexpected(std::string("The desktop data directory is unknown."));
  }
  // The event loop does not run while the lookup runs: nothing may happen before the windows'
  // storage is known.
  std::promise<support::Expected<std::filesystem::path, std::string>> promise;
  auto future = promise.get_future();
  boost::asio::post(app.blocking_executor(), [&] { promise.set_value(startup.data_directory()); });
  auto directory = future.get();
  if (!directory) return support::unexpected(directory.error());
  std::filesystem::path path = *directory;
  if (startup.context.local()) path /= "local";
  if (auto made = support::files::create_private_directory(path); !made) {
    return support::unexpected(made.error().message);
  }
  auto desktop = app.state<DesktopWindows>();
  if (auto set = desktop->initialize(path); !set) return set;
  return windows::create(app, true);
}

std::shared_ptr<Dispatcher> install(shell::App& app, Startup startup) {
  app.manage(std::make_shared<UpdateState>());
  app.manage(std::make_shared<DesktopContext>(startup.context));
  app.manage(std::make_shared<DesktopWindows>());

  auto dispatcher = std::make_shared<Dispatcher>(app);
  // The shell's handler refers to it; the app keeps it as long as itself.
  app.manage(dispatcher);
  dispatcher->set_sync("desktop_window_state", [](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    return window_state(*window);
  });
  register_window_operations(*dispatcher);
  dispatcher->set_sync("desktop_window_title", [](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    auto done = windows::desktop_window_title(*call.app, *window, call.args.string("name"),
                                              call.args.string("computerId"));
    if (!done) return failure(done.error());
    return ok_null();
  });

  app.set_assets(startup.assets);
  app.set_admission(startup.admission);
  app.set_dialogs(shell::native_dialogs(app));
  app.set_command_handler(dispatcher->handler());
  app.set_setup_hook([startup](shell::App& a) { return setup(a, startup); });
  app.set_second_launch_hook([](shell::App& a) { a.spawn(windows::request(a)); });
  app.set_window_hook([](shell::App& a, shell::Window& window, shell::WindowEvent event) {
    switch (event) {
      case shell::WindowEvent::focus_gained:
        if (auto desktop = a.state<DesktopWindows>()) desktop->focus(window.label());
        break;
      case shell::WindowEvent::close_requested:
        // The lifecycle decides: hidden to the tray, or minimized without one.
        break;
      case shell::WindowEvent::page_load_started:
      case shell::WindowEvent::destroyed:
        // A sign-in this page started ends with the page.
        if (auto accounts = a.state<account::AccountState>()) {
          a.spawn(accounts->cancel_window(window.label()));
        }
        // So do its sockets and transfers.
        if (auto sockets = a.state<transport::Transport>()) sockets->close_matching(window.label());
        break;
    }
  });
  return dispatcher;
}

}  // namespace orbivel_desktop::main
