/*
 * Creates desktop windows, brings them to the front and keeps the records they share: storage
 * path, last focused label, identities and the tray callback, each under its own mutex. Storage
 * must be initialized before create can succeed. A further window goes through request, which
 * takes the update lock, creates the window on the main thread and falls back to showing an
 * existing one on failure. Titles set by a page also update the identities and then the tray.
 */
#include "main/windows.hpp"

#include <fmt/format.h>

#include "main/parts.hpp"
#include "support/crypto/random.hpp"
#include "support/encoding/utf8.hpp"
#include "support/log.hpp"

namespace orbivel_desktop::main {

// Counted in Unicode scalars, not bytes: a hundred characters of three bytes each keep all 300
// bytes.
constexpr std::size_t max_title_scalars = 100;

support::Result<void> DesktopWindows::initialize(std::filesystem::path storage) {
  support::MutexLock lock(storage_mutex_);
  if (storage_) return support::fail("window.storage", "Window storage is already initialized.");
  storage_ = std::move(storage);
  return {};
}

std::optional<std::filesystem::path> DesktopWindows::storage() const {
  support::MutexLock lock(storage_mutex_);
  return storage_;
}

void DesktopWindows::focus(std::string_view label) {
  support::MutexLock lock(focus_mutex_);
  last_focused_ = std::string(label);
}

std::optional<std::string> DesktopWindows::last_focused() const {
  support::MutexLock lock(focus_mutex_);
  return last_focused_;
}

void DesktopWindows::record_identity(std::string_view label, std::string_view computer_id) {
  support::MutexLock lock(identities_mutex_);
  // A window with no computer gets a key of its own, so label "main" with an empty id is recorded
  // as "window:main". A later call for the same label replaces the entry.
  identities_[std::string(label)] =
      computer_id.empty() ? "window:" + std::string(label) : std::string(computer_id);
}

std::map<std::string, std::string> DesktopWindows::identities() const {
  support::MutexLock lock(identities_mutex_);
  return identities_;
}

void DesktopWindows::set_tray_refresh(std::function<support::Result<void>()> refresh) {
  support::MutexLock lock(tray_mutex_);
  refresh_ = std::move(refresh);
}

support::Result<void> DesktopWindows::refresh_tray() const {
  std::function<support::Result<void>()> refresh;
  {
    support::MutexLock lock(tray_mutex_);
    // The callback is copied under the lock and run after its release, so it may itself reach
    // set_tray_refresh or refresh_tray without deadlock.
    refresh = refresh_;
  }
  // Before a callback is set there is nothing to refresh, which counts as success.
  if (!refresh) return {};
  return refresh();
}

namespace windows {

std::string window_title(std::string_view name) {
  std::string cleaned;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < max_title_scalars;) {
    std::size_t start = i;
    auto scalar = support::encoding::next_scalar(name, i);
    // The page sends JSON strings, which are valid UTF-8; a stray byte is dropped like a
    // control character rather than passed to the window system.
    if (!scalar) continue;
    // Drops the C0 controls, DEL and the C1 controls without counting them towards the limit:
    // "A\tB" becomes "AB" and uses two of the hundred. The suffix is added afterwards and isn't
    // counted either.
    if (*scalar <= 0x1F || (*scalar >= 0x7F && *scalar <= 0x9F)) continue;
    cleaned.append(name.substr(start, i - start));
    ++kept;
  }
  return cleaned + " \u2014 Orbivel";
}

support::Result<void> create(const Parts& parts, bool primary) {
  shell::App& app = *parts.app;
  const auto& desktop = parts.windows;
  const auto& context = parts.context;
  auto storage = desktop ? desktop->storage() : std::nullopt;
  if (!storage) return support::fail("window.storage", "Window storage is not ready.");
  if (!context || !context->window) {
    return support::fail("window.configuration", "Window configuration is missing.");
  }
  shell::WindowConfig config = *context->window;
  if (context->local()) config.title += " (Local)";
  if (!primary) {
    auto uuid = support::crypto::random_uuid();
    if (!uuid) return support::fail("window.label", "Could not make a window label");
    // A random UUID keeps the labels of further windows apart; focus, identities and window
    // lookups all go by label.
    config.label = "computer-" + uuid->to_string();
    config.page = "/connect";
  }
  app.set_data_directory(*storage);
  auto window = app.create_window(config);
  if (!window) return support::fail(std::move(window).error());
  if (!primary) {
    if (auto hidden = (*window)->hide_menu(); !hidden)
      return support::fail(std::move(hidden).error());
  }
  // Records the new window as last focused at once, without waiting for a focus event.
  desktop->focus(config.label);
  return {};
}

boost::asio::awaitable<void> request(Parts parts) {
  // The guard lives until the coroutine ends, so the window is created while the update operation
  // lock is held. closing is read after the lock is obtained, as it may have changed during the
  // wait.
  auto guard = co_await parts.updates->operation.lock();
  if (!guard) co_return;
  if (parts.updates->closing) co_return;
  // Named apart from the co_await: g++ 12 destroys a closure made inside one twice.
  auto open = [parts]() -> support::Result<void> {
    auto result = create(parts, false);
    (void)parts.windows->refresh_tray();
    return result;
  };
  auto created = co_await parts.app->run_on_main(std::move(open));
  // Two layers: the outer result tells whether the main thread ran the closure, the inner one
  // whether create succeeded.
  if (!created) co_return;
  if (!*created) {
    support::log::line("Could not open another Orbivel window: {}", created->error().message);
    show_recent(*parts.app, *parts.windows);
  }
}

void show(shell::App& app, std::string label) {
  // Carries the label and not a pointer, since the window may be gone when the main thread gets to
  // this.
  app.post_to_main([&app, label = std::move(label)] {
    shell::Window* window = app.window(label);
    if (!window) return;
    if (auto minimized = window->minimized(); minimized && *minimized) window->hide();
    window->show();
    window->unminimize();
    window->focus();
  });
}

void show_recent(shell::App& app, const DesktopWindows& windows) {
  std::optional<std::string> recent = windows.last_focused();
  app.post_to_main([&app, recent = std::move(recent)] {
    auto labels = app.window_labels();
    if (labels.empty()) return;
    std::string chosen = labels.front();
    // The remembered label may belong to a closed window, so it is used only if the window still
    // exists; otherwise the first label in the list is shown.
    if (recent && app.window(*recent)) chosen = *recent;
    show(app, chosen);
  });
}

support::Result<void> desktop_window_title(DesktopWindows& windows, shell::Window& window,
                                           std::string_view name, std::string_view computer_id) {
  if (auto set = window.set_title(window_title(name)); !set) return set;
  // Recorded before the refresh, so a tray callback that reads the identities sees the new one. If
  // setting the title fails, neither step runs.
  windows.record_identity(window.label(), computer_id);
  return windows.refresh_tray();
}

}  // namespace windows

}  // namespace orbivel_desktop::main
