// Keeps the program alive in the background and ends it in order: the application menu, the
// tray icon and its menu, what a window's close request does, and the orderly quit that every
// exit request of the shell turns into.
//
// The program's other parts are reached through callables, so this stays independent of them:
// the menus' actions, the windows' identities and the steps of the quit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"
#include "support/expected.hpp"

namespace orbivel_desktop::shell {

// The shell's restart request leaves at once, without the orderly quit.
inline constexpr int restart_exit_code = 2147483647;

inline constexpr std::string_view menu_new_window = "orbivel-new-window";
inline constexpr std::string_view menu_show = "orbivel-show";
inline constexpr std::string_view menu_quit = "orbivel-quit";
inline constexpr std::string_view menu_window_prefix = "orbivel-window:";

struct MenuItem {
  std::string id;  // empty for a separator
  std::string label;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The steps of the quit, in order; an absent one is skipped.
struct QuitSteps {
  // Waits for the update-operation lock and sets the closing flag it guards; what it answers
  // holds the lock until the quit has finished.
  std::function<boost::asio::awaitable<std::shared_ptr<void>>()> hold_operation;
  std::function<boost::asio::awaitable<void>()> cancel_sign_in;
  std::function<boost::asio::awaitable<void>()> cancel_pairing;
  // Stops the local agent in order; the error text when it could not.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> stop_agent;
  std::function<boost::asio::awaitable<void>()> close_transport;
};

struct MenuActions {
  std::function<void()> new_window;
  std::function<void()> show_recent;
  std::function<void(std::string label)> show;
  // Window label -> identity, for the pages that reported one.
  std::function<std::map<std::string, std::string>()> identities;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // 8-bit RGBA rows
};

struct LifecycleSettings {
  // Becomes the default window icon; without it (and without one set earlier) install fails.
  std::optional<WindowIcon> icon;
  // Where the tray icon's PNG is written for the indicator.
  std::filesystem::path icon_directory;
  // Tried in order with dlopen.
  std::vector<std::string> indicator_libraries = {"libayatana-appindicator3.so.1",
                                                  "libappindicator3.so.1"};
  std::chrono::milliseconds tray_check = std::chrono::milliseconds(500);
};

class Lifecycle : public std::enable_shared_from_this<Lifecycle> {
 public:
  Lifecycle(App& app, LifecycleSettings settings, MenuActions actions, QuitSteps steps);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Main thread, once, from the setup hook: the menus, the default icon, the tray (its failure
  // is written to standard error and the program goes on without one), and the exit hook.
  support::Result<void> install();
  // The tray menu's items as they are now.
  support::Result<std::vector<MenuItem>> client_menu() const;
  // The Windows submenu's items as they are now.
  std::vector<MenuItem> windows_menu() const;
  // Rebuilds the Windows submenu and the tray menu (main thread).
  support::Result<void> refresh_tray();
  // Activation of a menu item by its id (main thread).
  void menu_event(std::string_view id);
  // A window's close request: hidden when a tray shows, else minimized; never closed.
  boost::asio::awaitable<void> close_window(std::string label);
  // Whether a status-notifier host owns its name on the session bus now (blocking, bounded).
  bool tray_host_available() const;
  // The exit hook's answer: true lets the exit through.
  bool exit_requested(int code);
  // The orderly quit; the program exits with status 0 at its end.
  boost::asio::awaitable<void> request_quit();

  bool tray_installed() const { return tray_installed_; }
  bool quit_requested() const { return quit_requested_; }
  bool exit_allowed() const { return exit_allowed_; }

  struct Impl;

 private:
  App& app_;
  LifecycleSettings settings_;
  MenuActions actions_;
  QuitSteps steps_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> exit_allowed_{false};
  std::atomic<bool> tray_installed_{false};
};

}  // namespace orbivel_desktop::shell
