// A top-level window showing the page: a GtkWindow holding a WebKitWebView. Created and used on
// the main thread only (App::run_on_main reaches it from elsewhere).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace orbivel_desktop::shell {

struct WindowConfig {
  std::string label;
  // A page of the app origin: "index.html", "/connect", ... ("orbivel://app/" is prepended).
  std::string page;
  std::string title;
  int width = 1280;
  int height = 850;
  int min_width = 800;
  int min_height = 600;
};

// The page's own notifications about its window, sent to that window's page only.
inline constexpr std::string_view window_resized_event =
    "desktop-window-resized";  // {width, height}
inline constexpr std::string_view window_focus_event = "desktop-window-focus-changed";  // {focused}

// Window events the shell reports to the App's window hook, on the main thread.
enum class WindowEvent {
  page_load_started,  // first load, reload or navigation: the old page's channels are dead
  focus_gained,
  close_requested,  // the window is never closed by this: the hook decides what happens
  destroyed,
};

class Outbox;

class Window {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;

  support::Result<bool> maximized() const;
  support::Result<bool> fullscreen() const;
  support::Result<bool> focused() const;
  support::Result<bool> minimized() const;
  std::string title() const;
  support::Result<void> set_title(const std::string& title);
  // Hides the application menu bar of this window (it has none of its own today).
  support::Result<void> hide_menu();

  void show();
  void hide();
  void unminimize();
  void minimize();
  void focus();
  bool visible() const;

  // The page's own title bar acts through these and minimize(). Each fails with the window
  // system's text when the window cannot take the request.
  // Maximized windows are restored, others maximized, as the window manager reports them now.
  support::Result<void> toggle_maximize();
  // The same request as the window manager's close button: the window hook decides what follows.
  support::Result<void> request_close();
  // Lets the window manager move the window with the pointer until the primary button is
  // released. A button already released (a quick click) starts nothing.
  support::Result<void> start_dragging();
  // Device pixels per logical pixel.
  support::Result<int> scale_factor() const;

  // The current page's generation: it changes whenever a page starts loading.
  std::uint64_t page() const;
  // The URI of the page shown now ("" before the first load).
  std::string uri() const;
  void load_uri(const std::string& uri);
  void reload();
  // Shows `html` as if it came from `base_uri` (tests use it for pages of other origins).
  void load_html(const std::string& html, const std::string& base_uri);

  // Runs `script` in the page; `done` gets the result as JSON text, or the error text.
  void evaluate(const std::string& script, std::function<void(support::Result<std::string>)> done);

  // Files dropped onto the window: the App's drop hook, then the page's "desktop-window-drag-drop"
  // event with the paths and the drop position.
  void receive_drop(const std::vector<std::string>& paths, int x, int y);

  std::shared_ptr<Outbox> outbox() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbivel_desktop::shell
