/*
 * Runs the desktop shell on a GApplication, from registration to the orderly end of its thread
 * pools. start() registers and activates, the first activation runs the setup hooks, run() drives
 * the main loop until exit(), and the destructor closes pages and joins the pools. Coroutines run
 * on the async pool and blocking work on a second one; both come back to the main loop through
 * post_to_main(). The window map belongs to the main thread, while detached pages are guarded by
 * detached_mutex. Events reach both kinds of page through their outboxes.
 */
#include <glib-unix.h>

#include <chrono>
#include <csignal>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "shell/internal.hpp"
#include "support/async/end_waits.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace orbivel_desktop::shell {

namespace {

// Puts the std::function on the heap, because a GLib callback receives only a plain pointer.
struct MainJob {
  std::function<void()> job;
};

// Runs once and must not delete the job: GLib calls delete_main_job when it drops the source,
// which also covers a source removed before it ever ran.
gboolean run_main_job(gpointer data) {
  auto* job = static_cast<MainJob*>(data);
  job->job();
  return G_SOURCE_REMOVE;
}

void delete_main_job(gpointer data) {
  delete static_cast<MainJob*>(data);
}

void on_startup(GApplication*, gpointer data) {
  // The application holds itself while it runs: it has no window to keep it alive during setup,
  // and windows hidden to the background must not end it either.
  auto* impl = static_cast<App::Impl*>(data);
  // Paired with the single release in exit().
  g_application_hold(G_APPLICATION(impl->gtk));
}

// The first activation sets the program up; later ones, such as a second launch forwarded by
// GApplication, go to the second-launch hook.
void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (!impl->activated) {
    // Set before the hooks run, so an activation that arrives while a hook turns the main loop
    // does not start setup again.
    impl->activated = true;
    support::Result<void> done;
    if (impl->setup_hook) done = impl->setup_hook(*impl->self);
    // The first failure stops the remaining hooks.
    for (std::size_t i = 0; done && i < impl->more_setup_hooks.size(); ++i) {
      done = impl->more_setup_hooks[i](*impl->self);
    }
    if (!done) {
      // Kept for start(), which returns it, and for run(), which then reports 1.
      impl->setup_error = done.error();
      support::log::write_line(done.error().message);
      impl->self->exit(1);
    }
    return;
  }
  if (impl->second_launch_hook) impl->second_launch_hook(*impl->self);
}

// GLib calls this from the main loop, not inside the signal handler, so ordinary code may run
// here. The source stays installed because the exit hook may refuse, and a later signal must still
// be heard.
gboolean on_terminate_signal(gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  impl->self->request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// May be called from any thread. Default priority, rather than the lower idle one, keeps jobs from
// waiting behind redraws.
void queue_on_main(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, new MainJob{std::move(job)}, delete_main_job);
}

App::App(AppSettings settings) : impl_(std::make_unique<Impl>(this, std::move(settings))) {
  // The page must not be able to bring the program down by closing a pipe on it.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->gtk =
      gtk_application_new(impl_->settings.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // The handlers get a raw pointer to Impl, so gtk must be released before impl_ goes, as the
  // destructor does.
  g_signal_connect(impl_->gtk, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->gtk, "activate", G_CALLBACK(on_activate), impl_.get());
}

// The order of the steps is the point here: pages, then waiting coroutines, then the pools, then
// the GTK objects.
App::~App() {
  impl_->ended = true;
  // Windows go first: their pages may still hold replies that post to the pools.
  for (auto& [label, window] : impl_->windows) {
    if (window->impl().outbox) window->impl().outbox->close();
    if (window->impl().window) {
      // Comes before the destroy, which emits signals of its own.
      detach_signals(window->impl());
      gtk_widget_destroy(GTK_WIDGET(window->impl().window));
    }
  }
  impl_->windows.clear();
  {
    // The pools are still running at this point, so the detached pages need their lock even during
    // teardown.
    support::MutexLock lock(impl_->detached_mutex);
    for (auto& [page, detached] : impl_->detached) detached.outbox->close();
    impl_->detached.clear();
  }
  // Before the sweep: a task still busy now that then waits for the end must find it has come,
  // as the sweep ends only the waits parked by then.
  impl_->going.send(true);
  // Coroutines parked on a primitive whose owner goes only with what the app keeps, after this
  // join, would hold the pool forever: the loop has ended, so their waits end as cancelled.
  support::async::end_waits(impl_->async_pool);
  impl_->async_pool.join();
  // Joined second, because a coroutine on the async pool may still wait for work it handed to this
  // one; the other way round that work would never run and the async join would hang.
  impl_->blocking_pool.join();
  if (impl_->context) g_object_unref(impl_->context);
  g_object_unref(impl_->gtk);
}

// Kept objects go with Impl, after the destructor has joined the pools, so tasks may use them
// right up to their end.
void App::keep(std::shared_ptr<const void> object) {
  impl_->kept.push_back(std::move(object));
}

boost::asio::any_io_executor App::executor() const {
  return impl_->async_pool.get_executor();
}

boost::asio::any_io_executor App::blocking_executor() const {
  return impl_->blocking_pool.get_executor();
}

// Each call makes a new strand: the steps of one task never overlap, while separate tasks can run
// in parallel.
boost::asio::any_io_executor App::task_executor() const {
  return boost::asio::make_strand(impl_->async_pool);
}

// An exception ends only its own task and is logged here, as nobody awaits the result.
void App::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(task_executor(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      support::log::write_line(std::string("Task failed: ") + e.what());
    } catch (...) {
      support::log::write_line("Task failed");
    }
  });
}

// False means the job was dropped because the loop has ended. True means it was queued, not that
// it has run.
bool App::post_to_main(std::function<void()> job) {
  if (impl_->ended) return false;
  queue_on_main(std::move(job));
  return true;
}

// Resumes when the destructor sends true, not when run() returns; a caller that comes after the
// send finds the value already set.
boost::asio::awaitable<void> App::until_ended() {
  auto going = impl_->going.subscribe();
  (void)co_await going.wait_for([](bool gone) { return gone; });
}

// Replaces the earlier hook, while add_setup_hook() appends. This one runs before the added ones
// whatever the order of the calls, and all must be in place before start().
void App::set_setup_hook(std::function<support::Result<void>(App&)> hook) {
  impl_->setup_hook = std::move(hook);
}
void App::add_setup_hook(std::function<support::Result<void>(App&)> hook) {
  impl_->more_setup_hooks.push_back(std::move(hook));
}
void App::set_second_launch_hook(std::function<void(App&)> hook) {
  impl_->second_launch_hook = std::move(hook);
}
void App::set_window_hook(std::function<void(App&, Window&, WindowEvent)> hook) {
  impl_->window_hook = std::move(hook);
}
void App::add_window_hook(std::function<void(App&, Window&, WindowEvent)> hook) {
  impl_->more_window_hooks.push_back(std::move(hook));
}
void App::set_drop_hook(std::function<void(App&, Window&, const std::vector<std::string>&)> hook) {
  impl_->drop_hook = std::move(hook);
}
// Returning false makes request_exit() give up; exit() does not ask.
void App::set_exit_hook(std::function<bool(App&, int)> hook) {
  impl_->exit_hook = std::move(hook);
}
void App::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
}
void App::set_admission(Admission admission) {
  impl_->admission = std::move(admission);
}
void App::set_assets(std::shared_ptr<AssetSource> assets) {
  impl_->assets = std::move(assets);
}
void App::set_dialogs(std::shared_ptr<Dialogs> dialogs) {
  impl_->dialogs = std::move(dialogs);
}
std::shared_ptr<Dialogs> App::dialogs() const {
  return impl_->dialogs;
}

void App::set_data_directory(std::filesystem::path directory) {
  impl_->data_directory = std::move(directory);
}

// The map owns the window, so use the pointer on the main thread and do not keep it past the
// window's removal.
Window* App::window(std::string_view label) const {
  auto found = impl_->windows.find(label);
  return found == impl_->windows.end() ? nullptr : found->second.get();
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl_->windows) labels.push_back(label);
  return labels;
}

// Writes the text once on the calling thread, so the payload may go after the call. An event
// "ready" with payload 1 becomes {"event":"ready","payload":1}.
void App::emit(std::string_view event, const support::json::Value& payload) {
  std::string item = "{\"event\":";
  support::json::write_string(event, item);
  item += ",\"payload\":";
  support::json::write(payload, item);
  item += '}';
  // Windows are only added and removed on the main thread; events from elsewhere hop there.
  post_to_main([impl = impl_.get(), item = std::move(item)] {
    for (auto& [label, window] : impl->windows) window->impl().outbox->push(0, item);
    support::MutexLock lock(impl->detached_mutex);
    for (auto& [page, detached] : impl->detached) detached.outbox->push(0, item);
  });
}

Channel App::channel(std::string_view window, std::uint64_t page, std::uint32_t id) const {
  return channels(window, page)(id);
}

// Looks the outbox up once and returns a function that shares it, so later calls touch neither map
// and outlive the window.
std::function<Channel(std::uint32_t)> App::channels(std::string_view window,
                                                    std::uint64_t page) const {
  std::shared_ptr<Outbox> outbox;
  bool detached_page = false;
  {
    support::MutexLock lock(impl_->detached_mutex);
    auto detached = impl_->detached.find(page);
    if (detached != impl_->detached.end()) {
      detached_page = true;
      // A detached page under another label gives empty channels and does not fall back to a
      // window: with page 7 opened as "a", asking for "b" and 7 finds nothing.
      if (detached->second.label == window) outbox = detached->second.outbox;
    }
  }
  if (!detached_page) {
    if (auto* found = this->window(window)) outbox = found->impl().outbox;
  }
  return [outbox = std::move(outbox), page](std::uint32_t id) {
    return outbox ? Channel(outbox, page, id) : Channel();
  };
}

std::uint64_t App::open_detached_page(std::string label,
                                      std::function<void(std::string batch)> deliver) {
  support::MutexLock lock(impl_->detached_mutex);
  // Counted under the lock, so simultaneous opens get different numbers, and a closed page's
  // number is not handed out again.
  const std::uint64_t page = impl_->next_detached++;
  impl_->detached.emplace(
      page,
      Impl::DetachedPage{std::move(label), std::make_shared<Outbox>(std::move(deliver), page)});
  return page;
}

// Closing an unknown or already closed page does nothing. The outbox is closed after the lock is
// released, so close() never runs under detached_mutex.
void App::close_detached_page(std::uint64_t page) {
  std::shared_ptr<Outbox> outbox;
  {
    support::MutexLock lock(impl_->detached_mutex);
    auto found = impl_->detached.find(page);
    if (found == impl_->detached.end()) return;
    outbox = std::move(found->second.outbox);
    impl_->detached.erase(found);
  }
  outbox->close();
}

support::Result<void> App::start() {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->gtk), nullptr, &error)) {
    std::string text = error ? error->message : "Could not register the application";
    if (error) g_error_free(error);
    return support::fail("app.register_failed", text);
  }
  // In the primary instance this runs on_activate before returning, so setup_error is settled on
  // the next line. In a remote instance the activation goes to the primary and no setup happens
  // here.
  g_application_activate(G_APPLICATION(impl_->gtk));
  if (impl_->setup_error) return support::fail(*impl_->setup_error);
  return {};
}

// Asks the session bus whether the application id has an owner. Call it before start(), since
// registering makes this process the owner; false can also mean that the bus gave no answer.
bool App::instance_running() const {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The same connection the registration uses after this; a bus that does not answer in time
  // leaves the answer to the registration.
  constexpr int timeout_ms = 2000;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", impl_->settings.application_id.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// Has meaning only after start() has registered the application.
bool App::remote() const {
  return g_application_get_is_remote(G_APPLICATION(impl_->gtk));
}

int App::run() {
  g_unix_signal_add(SIGTERM, on_terminate_signal, impl_.get());
  g_unix_signal_add(SIGINT, on_terminate_signal, impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->gtk), 0, nullptr);
  impl_->ended = true;
  // A setup error outranks everything else; after that a non-zero status from GLib wins over the
  // code given to exit().
  if (impl_->setup_error) return 1;
  return status != 0 ? status : impl_->exit_code;
}

void App::request_exit(int code) {
  if (impl_->exit_hook && !impl_->exit_hook(*this, code)) return;
  exit(code);
}

void App::exit(int code) {
  impl_->exit_code = code;
  // A repeated call only updates the code: exit(0) followed by exit(3) makes run() return 3, but
  // the hold is released once.
  if (impl_->quitting) return;
  impl_->quitting = true;
  g_application_release(G_APPLICATION(impl_->gtk));
  g_application_quit(G_APPLICATION(impl_->gtk));
}

// Turns the default main context until done() holds. The condition is tested before the deadline,
// so one already met returns true even with zero seconds; a slow callback can overrun the limit.
bool pump_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A short timeout keeps the deadline honoured when nothing happens in the loop.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // Needed when another source woke the loop first: the tick is then still attached, and without
    // this one would pile up per turn.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace orbivel_desktop::shell
