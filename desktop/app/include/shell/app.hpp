// The application: one GtkApplication per user (a second launch only activates the running
// one), the asynchronous runtime and the blocking pool, what the program keeps alive, the windows
// on one shared web context, and the hooks that the program installs.
//
// Threads: GTK, WebKit, windows and hooks live on the main thread. Command bodies and tasks run
// on the asynchronous runtime; blocking work (files, dialogs' waits, child processes) goes to the
// blocking pool. `run_on_main` brings work back to the main thread.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shell/assets.hpp"
#include "shell/dialogs.hpp"
#include "shell/ipc.hpp"
#include "shell/window.hpp"
#include "support/async/oneshot.hpp"
#include "support/error.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::shell {

struct AppSettings {
  // Reverse-domain name; also the single-instance name on the session bus.
  std::string application_id;
  std::size_t async_threads = 2;
  std::size_t blocking_threads = 4;
  // Allow WebKit's automation (WebDriver) sessions; test builds only.
  bool automation_allowed = false;
};

class App {
 public:
  struct Impl;
  explicit App(AppSettings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- lifetime ----
  // Keeps `object` until the runtimes have been joined at the end, so that a task still running
  // then never outlives what it works with. Before the event loop runs.
  void keep(std::shared_ptr<const void> object);

  // ---- runtimes ----
  // The asynchronous runtime's pool itself: for parts that make strands of their own from it.
  // Nothing is started on it directly (see task_executor).
  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking_executor() const;
  // A new strand of the asynchronous runtime, for one top-level task. A task runs wholly on one
  // strand, with the timers and operations it starts from its own executor: a race in it (a
  // parallel group, a time limit) cancels its losing arms from the winner's completion, which
  // touches an arm safely only when nothing of that arm runs on another thread at the time.
  boost::asio::any_io_executor task_executor() const;
  // Starts a task on a strand of its own (task_executor); an exception that escapes it is
  // written to standard error and dropped.
  void spawn(boost::asio::awaitable<void> task);
  // Queues `job` for the main thread. False when the application has ended.
  bool post_to_main(std::function<void()> job);
  // Answers once the application is going: its loop has returned and its windows are gone, so
  // that no page is left to hear what a task answers after it. The end is a state: a wait that
  // starts after it answers at once. For a task whose answer must not come before then.
  boost::asio::awaitable<void> until_ended();
  // Runs `job` on the main thread and answers its result; nothing when it could not run there
  // (the application ended first).
  template <typename F, typename R = std::invoke_result_t<F&>>
  boost::asio::awaitable<std::optional<R>> run_on_main(F job) {
    auto [sender, receiver] = support::async::make_oneshot<R>();
    auto slot = std::make_shared<support::async::OneshotSender<R>>(std::move(sender));
    auto work = std::make_shared<F>(std::move(job));
    if (!post_to_main([slot, work] { slot->send((*work)()); })) co_return std::nullopt;
    auto result = co_await receiver.receive();
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
  }

  // ---- hooks (install before run) ----
  // Runs once on the main thread when the primary instance starts; an error ends the run (the
  // text goes to standard error and run() answers 1).
  void set_setup_hook(std::function<support::Result<void>(App&)> hook);
  // Another part's setup, run after the setup hook succeeded, in the order added; its error ends
  // the run as the setup hook's does.
  void add_setup_hook(std::function<support::Result<void>(App&)> hook);
  // A later launch of the program reached this instance.
  void set_second_launch_hook(std::function<void(App&)> hook);
  void set_window_hook(std::function<void(App&, Window&, WindowEvent)> hook);
  // Another part's hook on the same events, run after the window hook in the order added.
  void add_window_hook(std::function<void(App&, Window&, WindowEvent)> hook);
  // Files dropped onto a window (the drop itself, not a drag passing over it), before the page
  // hears of them.
  void set_drop_hook(std::function<void(App&, Window&, const std::vector<std::string>&)> hook);
  // Asked for every exit request with the code; true lets the exit go ahead.
  void set_exit_hook(std::function<bool(App&, int code)> hook);
  void set_command_handler(CommandHandler handler);
  void set_admission(Admission admission);
  void set_assets(std::shared_ptr<AssetSource> assets);
  void set_dialogs(std::shared_ptr<Dialogs> dialogs);
  std::shared_ptr<Dialogs> dialogs() const;

  // ---- calls from pages (main thread) ----
  // The one way a page's call reaches a command. The window's script messages, its ipc: requests
  // and the test bridge's socket each fill in where the call came from (window, origin, page) and
  // hand it here; nothing else runs a command for a page. A page outside app_origin is refused
  // ("Command <name> not allowed by ACL"), then the admission is asked, then the command handler
  // takes the call; a name the handler does not know is answered "Command <name> not found".
  void invoke(Invocation call, Reply reply);

  // ---- windows (main thread) ----
  // Where the shared web context keeps its data; fixed once the first window exists.
  void set_data_directory(std::filesystem::path directory);
  support::Result<Window*> create_window(const WindowConfig& config);
  Window* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // An event to every window's page; safe from any thread.
  void emit(std::string_view event, const support::json::Value& payload);
  // A channel to the page `page` of window `window` (as in an Invocation); invalid (sends fail)
  // when that window is gone.
  Channel channel(std::string_view window, std::uint64_t page, std::uint32_t id) const;
  // The same for any channel id of that page, made later from any thread: the window is looked
  // up here, on the main thread.
  std::function<Channel(std::uint32_t id)> channels(std::string_view window,
                                                    std::uint64_t page) const;

  // A window outside the window system, for a program that shows its pages elsewhere (the test
  // bridge). It is listed and looked up as any window and answers the same operations: it is
  // always shown and focused, keeps its title and maximized state itself, and tells what it does
  // to its page (a maximize: "desktop-window-resized" with the configured size) as a window does,
  // to every detached page opened for its label. It shows no page of its own.
  support::Result<Window*> create_detached_window(const WindowConfig& config);

  // A page shown outside any window (a test program's socket to a browser), standing in for the
  // page of window `label`. Answers its page number, for its Invocations: their channels and
  // every event reach `deliver` as a window's page gets them, in order and batched per idle of
  // the main loop, each batch as the JSON text of its array. Safe from any thread; `deliver`
  // runs on the main thread.
  std::uint64_t open_detached_page(std::string label,
                                   std::function<void(std::string batch)> deliver);
  // That page is gone: what was queued for it is dropped and its channels' sends fail.
  void close_detached_page(std::uint64_t page);

  // ---- running ----
  // The program's event loop: answers the exit code.
  int run();
  // Starts the instance without running the loop (tests then iterate the main context). An
  // error when the single-instance name could not be registered or the setup hook failed.
  support::Result<void> start();
  // Whether another process already holds this application id (start() then only activated
  // it).
  bool remote() const;
  // Whether another process holds this application id now, before this one registers: a
  // launch that will only activate that instance need not start what the first window needs.
  // A question to the session bus; false without one (this process will then be the only one).
  bool instance_running() const;
  // Passes through the exit hook, then ends the event loop with `code`.
  void request_exit(int code);
  // Ends the event loop with `code` without asking.
  void exit(int code);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Iterates the main context until `done()` holds or `seconds` pass; answers `done()`. For tests
// and for the few places that must wait on the main thread.
bool pump_until(const std::function<bool()>& done, double seconds);

}  // namespace orbivel_desktop::shell
