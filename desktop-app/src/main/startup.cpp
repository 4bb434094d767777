#include "main/startup.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "account/account.hpp"
#include "main/agent_commands.hpp"
#include "main/update_state.hpp"
#include "main/window_operations.hpp"
#include "main/windows.hpp"
#include "pairing/pairing.hpp"
#include "shell/file_drop.hpp"
#include "shell/lifecycle.hpp"
#include "shell/presentations.hpp"
#include "supervisor/discovery.hpp"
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

namespace {

using DataDirectory = support::Expected<std::filesystem::path, std::string>;

// The desktop data directory, with the main thread blocked until it is known: nothing may
// happen before the windows' storage is.
DataDirectory lookup_data_directory(shell::App& app, const Startup& startup) {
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
        if (!found) {
          promise.set_value(support::unexpected(std::move(found).error().message));
        } else {
          promise.set_value(std::move(*found));
        }
      },
      [&promise](std::exception_ptr error) {
        if (error) {
          promise.set_value(support::unexpected(std::string("The Agent storage lookup failed")));
        }
      });
  return future.get();
}

// A window's work that ends with its page: the sign-in it started, its pairing invitation, then
// its sockets and transfers, strictly in that order.
boost::asio::awaitable<void> end_window_work(shell::App& app, std::string label) {
  if (auto accounts = app.state<account::AccountState>()) co_await accounts->cancel_window(label);
  if (auto pairings = app.state<pairing::PairingState>()) co_await pairings->cancel_window(label);
  if (auto sockets = app.state<transport::Transport>()) sockets->close_matching(label);
}

boost::asio::awaitable<void> withdraw_invitation(shell::App& app, std::string label) {
  if (auto pairings = app.state<pairing::PairingState>()) co_await pairings->cancel_window(label);
}

void window_event(shell::App& app, shell::Window& window, shell::WindowEvent event) {
  switch (event) {
    case shell::WindowEvent::focus_gained:
      if (auto desktop = app.state<DesktopWindows>()) desktop->focus(window.label());
      break;
    case shell::WindowEvent::close_requested:
      app.spawn(withdraw_invitation(app, window.label()));
      if (auto lifecycle = app.state<shell::Lifecycle>()) {
        app.spawn(lifecycle->close_window(window.label()));
      }
      break;
    case shell::WindowEvent::page_load_started:
    case shell::WindowEvent::destroyed:
      if (auto drops = app.state<shell::FileDropAccess>()) drops->revoke(window.label());
      if (auto presentations = app.state<shell::Presentations>()) {
        presentations->cancel_window(window.label());
      }
      app.spawn(end_window_work(app, window.label()));
      break;
  }
}

}  // namespace

support::Expected<void, std::string> setup(shell::App& app, const Startup& startup) {
  auto directory = lookup_data_directory(app, startup);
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
  app.set_window_hook(window_event);
  return dispatcher;
}

}  // namespace orbivel_desktop::main
