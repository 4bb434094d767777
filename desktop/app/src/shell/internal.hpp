// The shell's own pieces behind its public headers; only the shell's sources see GTK here.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shell/app.hpp"
#include "support/async/watch.hpp"
#include "support/mutex.hpp"

namespace orbivel_desktop::shell {

// Queues a function for the default main context; it always runs from the loop, never inline.
void queue_on_main(std::function<void()> job);

// What one window's page gets back: channel items and events, flushed as one script per idle.
// Pushes come from any thread; the flush and the page changes happen on the main thread.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(WebKitWebView* view) : view_(view) {}
  // A page outside any window: each batch goes to `deliver` as its JSON array text, on the main
  // thread, instead of into a web view. `page` is the page's fixed number.
  Outbox(std::function<void(std::string batch)> deliver, std::uint64_t page)
      : page_(page), deliver_(std::move(deliver)), view_(nullptr) {}

  // Queues one item for page `page` (0: whatever page is shown, as for events). False when that
  // page is no longer shown or the window is gone.
  bool push(std::uint64_t page, std::string item);
  std::uint64_t page();
  // A new page started loading: everything queued for the old one is dropped.
  void next_page();
  // The window is gone: later pushes fail.
  void close();
  // Items queued and not yet flushed (tests watch memory with it).
  std::size_t pending();

 private:
  // Queues one flush for the next idle of the main loop; the caller has set `scheduled_`.
  void schedule_flush();
  void flush();

  support::Mutex mutex_;
  std::uint64_t page_ SUPPORT_GUARDED_BY(mutex_) = 1;
  std::vector<std::string> items_ SUPPORT_GUARDED_BY(mutex_);
  bool scheduled_ SUPPORT_GUARDED_BY(mutex_) = false;
  bool closed_ SUPPORT_GUARDED_BY(mutex_) = false;
  std::function<void(std::string)> deliver_ SUPPORT_GUARDED_BY(mutex_);
  WebKitWebView* view_;  // main thread only; null once the window is gone
};

struct Reply::State {
  using Answer = Reply::Answer;
  // Delivers the answer to the page; runs on the main thread.
  std::function<void(Answer)> deliver;
  std::atomic<bool> answered{false};

  void answer(Answer a);
  ~State();
};

struct Window::Impl {
  App::Impl* app = nullptr;
  std::string label;
  // A window outside the window system (App::create_detached_window): no GtkWindow and no view;
  // its pages are the detached pages of its label, and its state is kept here.
  bool detached = false;
  bool detached_maximized = false;
  std::string detached_title;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Outbox> outbox;
  // Set by load_html so the policy lets that one page of another origin through (tests).
  std::string allowed_foreign_uri;
  // A drop is under way: the data that arrives next is the dropped files, not a drag's preview.
  bool dropping = false;
  // What the page was last told of its window, so that moves and repeats tell it nothing.
  int width = 0;
  int height = 0;
  GdkWindowState shown_state = static_cast<GdkWindowState>(0);
};

struct App::Impl {
  App* self = nullptr;
  AppSettings settings;
  GtkApplication* gtk = nullptr;
  WebKitWebContext* context = nullptr;
  std::filesystem::path data_directory;
  boost::asio::thread_pool async_pool;
  boost::asio::thread_pool blocking_pool;

  // Released only once the pools have been joined (see ~App).
  std::vector<std::shared_ptr<const void>> kept;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

  // Pages outside any window, by their number: the label of the window each stands in for.
  struct DetachedPage {
    std::string label;
    std::shared_ptr<Outbox> outbox;
  };
  support::Mutex detached_mutex;
  std::map<std::uint64_t, DetachedPage> detached SUPPORT_GUARDED_BY(detached_mutex);
  // Far above any window's page generation, so a number names one page only.
  std::uint64_t next_detached SUPPORT_GUARDED_BY(detached_mutex) = std::uint64_t{1} << 40;

  std::function<support::Result<void>(App&)> setup_hook;
  std::vector<std::function<support::Result<void>(App&)>> more_setup_hooks;
  std::function<void(App&)> second_launch_hook;
  std::function<void(App&, Window&, WindowEvent)> window_hook;
  std::vector<std::function<void(App&, Window&, WindowEvent)>> more_window_hooks;
  std::function<void(App&, Window&, const std::vector<std::string>&)> drop_hook;
  std::function<bool(App&, int)> exit_hook;
  CommandHandler handler;
  Admission admission;
  std::shared_ptr<AssetSource> assets;
  std::shared_ptr<Dialogs> dialogs;

  bool activated = false;
  bool quitting = false;
  std::optional<support::Error> setup_error;
  int exit_code = 0;
  std::atomic<bool> ended{false};
  // Set once, as the application goes (App::until_ended).
  support::async::WatchSender<bool> going{false};

  Impl(App* app, AppSettings s)
      : self(app),
        settings(std::move(s)),
        async_pool(settings.async_threads),
        blocking_pool(settings.blocking_threads) {}

  WebKitWebContext* web_context();
  void window_event(Window::Impl& window, WindowEvent event);
  // One item for every detached page standing in for window `label`.
  void push_detached(std::string_view label, const std::string& item);
};

// Disconnects the shell's signal handlers of one window (before it is destroyed or freed).
void detach_signals(Window::Impl& window);

// The origin ("scheme://host[:port]") of a URI, or "" when it has none.
std::string origin_of(const char* uri);

// A call from the page of `window`: where it came from filled in from the window, then
// App::invoke.
void invoke_from(Window::Impl& window, Invocation call, Reply reply);

void serve_asset(App::Impl& app, WebKitURISchemeRequest* request);
void serve_ipc(App::Impl& app, WebKitURISchemeRequest* request);

}  // namespace orbivel_desktop::shell
