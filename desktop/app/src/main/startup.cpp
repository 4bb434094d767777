/*
 * Wires up the application's start: install puts its hooks into the shell and begins the search
 * for the data directory early, and setup later waits for that answer, prepares private storage
 * and opens the primary window. The search runs on another executor and meets setup in a shared
 * future held by DataDirectoryLookup. Storage has to be initialized before the first window is
 * created. After that, window events update the focus record or end the work that belonged to a
 * window's page.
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

using DataDirectory = DataDirectoryLookup::Answer;

// Starts the lookup of the desktop data directory (the agent's `paths` query, a child process)
// on the runtimes; the answer comes through the future. A test's lookup runs on the blocking pool.
std::shared_future<DataDirectory> start_lookup(shell::App& app,
                                               const std::function<DataDirectory()>& test_lookup) {
  // Shared because the coroutine and its completion handler both need the promise, and
  // std::promise can't be copied.
  auto promise = std::make_shared<std::promise<DataDirectory>>();
  std::shared_future<DataDirectory> future = promise->get_future().share();
  if (test_lookup) {
    boost::asio::post(app.blocking_executor(),
                      [promise, test_lookup] { promise->set_value(test_lookup()); });
    return future;
  }
  boost::asio::co_spawn(
      app.task_executor(),
      [promise]() -> boost::asio::awaitable<void> {
        auto found = co_await supervisor::desktop_data_directory(application_directories());
        promise->set_value(std::move(found));
      },
      [promise](std::exception_ptr error) {
        // An exception that escapes the coroutine becomes a failed answer here, so the waiting
        // setup has an error to return. After a normal finish the value is already set, and
        // setting it a second time would throw.
        if (error) {
          promise->set_value(support::fail("storage.lookup", "The Agent storage lookup failed"));
        }
      });
  return future;
}

// A window's work that ends with its page: the sign-in it started, its pairing invitation, then
// its sockets and transfers, strictly in that order.
boost::asio::awaitable<void> end_window_work(Parts parts, std::string label) {
  co_await parts.accounts->cancel_window(label);
  co_await parts.pairings->cancel_window(label);
  parts.sockets->close_matching(label);
}

boost::asio::awaitable<void> withdraw_invitation(std::shared_ptr<pairing::PairingState> pairings,
                                                 std::string label) {
  co_await pairings->cancel_window(label);
}

// A close request withdraws the invitation and informs the lifecycle, but leaves sockets and
// sign-in alone. A page load that starts is handled like destruction, because the window keeps its
// label while the old page's work has to end.
void window_event(const Parts& parts, shell::Window& window, shell::WindowEvent event) {
  shell::App& app = *parts.app;
  switch (event) {
    case shell::WindowEvent::focus_gained:
      parts.windows->focus(window.label());
      break;
    case shell::WindowEvent::close_requested:
      app.spawn(withdraw_invitation(parts.pairings, window.label()));
      if (parts.lifecycle) app.spawn(parts.lifecycle->close_window(window.label()));
      break;
    case shell::WindowEvent::page_load_started:
    case shell::WindowEvent::destroyed:
      parts.drops->revoke(window.label());
      parts.presentations->cancel_window(window.label());
      app.spawn(end_window_work(parts, window.label()));
      break;
  }
}

void step_done(const Startup& startup, std::string_view step) {
  if (startup.step_done) startup.step_done(step);
}

}  // namespace

DataDirectoryLookup::DataDirectoryLookup(std::function<std::shared_future<Answer>()> start)
    : start_(std::move(start)) {}

void DataDirectoryLookup::start() {
  // call_once lets the early start in install and the one in get share a single lookup, and orders
  // the write of answer_ before get reads it.
  std::call_once(started_, [this] { answer_ = start_(); });
}

DataDirectoryLookup::Answer DataDirectoryLookup::get() {
  start();
  return answer_.get();
}

support::Result<void> setup(const Parts& parts, const Startup& startup,
                            DataDirectoryLookup& lookup) {
  step_done(startup, "setup began");
  // Blocks the calling thread until the lookup has answered.
  DataDirectory directory = lookup.get();
  step_done(startup, "data directory");
  if (!directory) return support::fail("storage.lookup", std::move(directory).error().message);
  std::filesystem::path path = *directory;
  // A local run keeps its data one level down: /data/app becomes /data/app/local.
  if (parts.context->local()) path /= "local";
  if (auto made = support::files::create_private_directory(path); !made) {
    return support::fail("storage.private_directory", made.error().message);
  }
  // Has to precede create, which refuses to open a window without storage. Storage can be set
  // once, so a second setup would stop here.
  if (auto set = parts.windows->initialize(path); !set) return set;
  auto created = windows::create(parts, true);
  step_done(startup, "window created");
  return created;
}

void install(const Parts& parts, Startup startup) {
  shell::App& app = *parts.app;
  app.set_assets(startup.assets);
  app.set_admission(startup.admission);
  app.set_dialogs(shell::native_dialogs(app));
  auto lookup = std::make_shared<DataDirectoryLookup>(
      [&app, test_lookup = startup.data_directory] { return start_lookup(app, test_lookup); });
  // With another instance running, no query is begun at this point; should setup run all the same,
  // its get starts the lookup then.
  if (!app.instance_running()) lookup->start();
  app.set_setup_hook(
      [parts, startup, lookup](shell::App&) { return setup(parts, startup, *lookup); });
  app.set_second_launch_hook([parts](shell::App& a) { a.spawn(windows::request(parts)); });
  app.set_window_hook([parts](shell::App&, shell::Window& window, shell::WindowEvent event) {
    window_event(parts, window, event);
  });
}

}  // namespace orbivel_desktop::main
