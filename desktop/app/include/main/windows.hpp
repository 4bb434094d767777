// The program's windows: the primary "main" and any number of "computer-<uuid>" windows on
// "/connect", their titles as the page reports them and the window identities the tray groups by.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace orbivel_desktop::main {

struct Parts;

class DesktopWindows {
 public:
  // Sets the web views' data directory, once.
  support::Result<void> initialize(std::filesystem::path storage);
  std::optional<std::filesystem::path> storage() const;

  void focus(std::string_view label);
  std::optional<std::string> last_focused() const;

  // Identity of the window: `computer_id` when not empty, else "window:" + the label.
  void record_identity(std::string_view label, std::string_view computer_id);
  std::map<std::string, std::string> identities() const;

  // Rebuilds the tray menu after a title change; the tray installs it. Nothing to rebuild
  // (success) until then.
  void set_tray_refresh(std::function<support::Result<void>()> refresh);
  support::Result<void> refresh_tray() const;

 private:
  mutable support::Mutex storage_mutex_;
  std::optional<std::filesystem::path> storage_ SUPPORT_GUARDED_BY(storage_mutex_);
  mutable support::Mutex focus_mutex_;
  std::optional<std::string> last_focused_ SUPPORT_GUARDED_BY(focus_mutex_);
  mutable support::Mutex identities_mutex_;
  std::map<std::string, std::string> identities_ SUPPORT_GUARDED_BY(identities_mutex_);
  mutable support::Mutex tray_mutex_;
  std::function<support::Result<void>()> refresh_ SUPPORT_GUARDED_BY(tray_mutex_);
};

namespace windows {

// The page's name for its window without control characters (U+0000-U+001F, U+007F-U+009F),
// cut to 100 scalar values, followed by " — Orbivel".
std::string window_title(std::string_view name);

// Builds the primary window ("main", the configured page) or a secondary one
// ("computer-<uuid>" on "/connect") of `parts`' context, in their windows' storage. Main thread.
support::Result<void> create(const Parts& parts, bool primary);

// Opens one more secondary window, serialised with the other holders of the update-operation
// lock; nothing once the quit has begun.
boost::asio::awaitable<void> request(Parts parts);

// Brings a window to the front; any thread; nothing when there is no such window.
void show(shell::App& app, std::string label);
// The most recently focused window, or any window when that one is gone.
void show_recent(shell::App& app, const DesktopWindows& windows);

// The body of "desktop_window_title" (main thread).
support::Result<void> desktop_window_title(DesktopWindows& windows, shell::Window& window,
                                           std::string_view name, std::string_view computer_id);

}  // namespace windows

}  // namespace orbivel_desktop::main
