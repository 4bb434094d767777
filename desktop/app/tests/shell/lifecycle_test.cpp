// The tray, the menus, close requests and the orderly quit under a real X server and a private
// session bus, with a stand-in status-notifier watcher owning its name on that bus.
#include "shell/lifecycle.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/app.hpp"
#include "shell/page_harness.hpp"
#include "support/async/lock.hpp"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace shell = orbivel_desktop::shell;

namespace {

using shell::testing::page_seconds;

// Owns "org.kde.StatusNotifierWatcher" on the session bus while it lives, as a tray host does.
class StandInWatcher {
 public:
  StandInWatcher() {
    // The call returns before the bus has granted the name. The callback reports that later
    // through the main loop, so a test has to call wait() before it relies on the watcher.
    id_ = g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<StandInWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  // Giving the name back is how a test makes the tray host disappear: it lets the object go out of
  // scope.
  ~StandInWatcher() { g_bus_unown_name(id_); }
  bool wait() {
    return shell::pump_until([this] { return owned_.load(); }, page_seconds);
  }

 private:
  guint id_ = 0;
  std::atomic<bool> owned_ = false;
};

// Sees what a window manager is asked through the root window; there is none under the test's
// X server, so an iconify request shows only as the message that asks for it.
class RootWatcher {
 public:
  // A connection of its own has its own event queue, so reading events here takes none away from
  // GTK.
  RootWatcher() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    // Requests to a window manager are sent to the root window for clients that selected
    // substructure events. This mask can be held by many clients at once, so selecting it does not
    // make this client a window manager.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    // The selection must be in force on the server before a test closes a window, or the message
    // could be missed.
    XSync(display_, False);
  }
  ~RootWatcher() {
    if (display_) XCloseDisplay(display_);
  }
  // Check this before iconify_requested(), which uses the connection without looking.
  bool open() const { return display_ != nullptr; }
  // Whether a window asked to become iconic (ICCCM 4.1.4) since the last call.
  bool iconify_requested() {
    bool asked = false;
    // XNextEvent blocks on an empty queue, so XPending is asked first. The queue is drained to its
    // end even after a match; a message left behind would be reported by the next call.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      asked =
          asked || (event.type == ClientMessage && event.xclient.message_type == change_state_ &&
                    event.xclient.data.l[0] == 3 /* IconicState */);
    }
    return asked;
  }

 private:
  Display* display_;
  Atom change_state_ = 0;
};

shell::WindowIcon test_icon() {
  shell::WindowIcon icon;
  icon.width = 2;
  icon.height = 2;
  // Four bytes for each of the 2 x 2 pixels makes 16.
  icon.rgba = std::string(16, '\x7f');
  return icon;
}

// SetUp starts the application but builds no Lifecycle. A test first opens its windows and adjusts
// settings(), then calls make() and install() itself.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orbivel-lifecycle-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    static int fixtures = 0;
    app_ = std::make_unique<shell::App>(
        shell::AppSettings{"app.orbivel.LifecycleTest" + std::to_string(++fixtures)});
    app_->set_data_directory(dir_);
    app_->set_assets(std::make_shared<shell::DirectoryAssetSource>(ORBIVEL_SHELL_TEST_PAGES));
    ASSERT_TRUE(app_->start());
  }

  void TearDown() override {
    // The Lifecycle was built on a reference to the application, so it is let go first.
    lifecycle_.reset();
    app_.reset();
    // The web processes leave on their own time and may still be writing their caches here.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // This overload reports failure instead of throwing, so a file that appears during the
      // removal only leads to another try. After twenty tries 100 ms apart, about two seconds, the
      // directory is left behind without failing the test.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Answers null when the window could not be created, so callers assert on it before going on.
  shell::Window* window(const std::string& label, const std::string& title) {
    auto created = app_->create_window({label, "index.html", title});
    return created ? *created : nullptr;
  }

  shell::LifecycleSettings settings() {
    shell::LifecycleSettings s;
    s.icon = test_icon();
    // Under the test's directory, so TearDown removes the icons as well.
    s.icon_directory = dir_ / "icons";
    return s;
  }

  // The actions only write down that they were called, and events() reads the record back.
  // Identities are copied from the map at each call, so a test changes the menus by changing
  // identities_.
  void make(shell::LifecycleSettings s) {
    shell::MenuActions actions;
    actions.new_window = [this] { record("new window"); };
    actions.show_recent = [this] { record("show recent"); };
    actions.show = [this](std::string label) { record("show " + label); };
    actions.identities = [this] {
      std::lock_guard lock(mutex_);
      return identities_;
    };
    // The quit steps are left empty because no test of this fixture quits.
    lifecycle_ = std::make_shared<shell::Lifecycle>(*app_, std::move(s), std::move(actions),
                                                    shell::QuitSteps{});
  }

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Runs close_window as a task and waits for it.
  bool close(const std::string& label) {
    // True means that close_window ran to its end in time, not what it did with the window;
    // callers check visibility or the iconify message themselves.
    std::atomic<bool> done = false;
    auto task = [this, label, &done]() -> boost::asio::awaitable<void> {
      co_await lifecycle_->close_window(label);
      done = true;
    };
    app_->spawn(task());
    return shell::pump_until([&] { return done.load(); }, page_seconds);
  }

  std::filesystem::path dir_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<shell::Lifecycle> lifecycle_;
  std::mutex mutex_;
  std::map<std::string, std::string> identities_;
  std::vector<std::string> events_;
};

using Items = std::vector<shell::MenuItem>;
// A default-made item stands for the line between the entries and Quit.
const shell::MenuItem separator{};
const shell::MenuItem quit{"orbivel-quit", "Quit Orbivel"};

TEST_F(LifecycleTest, TheTrayListsOneWindowPerComputerAndTheWindowsMenuListsAll) {
  // Created out of order on purpose, since both menus are expected in label order.
  ASSERT_TRUE(window("main", "Main"));
  ASSERT_TRUE(window("computer-b", "B"));
  ASSERT_TRUE(window("computer-a", "A"));
  ASSERT_TRUE(window("computer-c", "C"));
  make(settings());
  ASSERT_TRUE(lifecycle_->install());
  const Items all = {{"orbivel-window:computer-a", "A"},
                     {"orbivel-window:computer-b", "B"},
                     {"orbivel-window:computer-c", "C"},
                     {"orbivel-window:main", "Main"}};
  EXPECT_EQ(lifecycle_->windows_menu(), all);
  // Before any page reported, one entry: the first window in label order.
  EXPECT_EQ(*lifecycle_->client_menu(), (Items{all[0], separator, quit}));

  // The three computer windows share the identity pc-1, so the tray keeps only the first label,
  // computer-a. Main has an identity of its own and gets a second entry. The windows menu does not
  // merge and still lists all four.
  identities_ = {{"computer-a", "pc-1"},
                 {"computer-b", "pc-1"},
                 {"computer-c", "pc-1"},
                 {"main", "window:main"}};
  ASSERT_TRUE(lifecycle_->refresh_tray());
  EXPECT_EQ(*lifecycle_->client_menu(), (Items{all[0], all[3], separator, quit}));
  EXPECT_EQ(lifecycle_->windows_menu(), all);

  // Once any page has reported, windows that never did are left out.
  identities_.erase("main");
  // No refresh_tray() comes between the change and this check, so client_menu() has to work out
  // its entries anew on the call.
  EXPECT_EQ(*lifecycle_->client_menu(), (Items{all[0], separator, quit}));
}

TEST_F(LifecycleTest, MenuItemsActByTheirId) {
  ASSERT_TRUE(window("main", "Main"));
  make(settings());
  ASSERT_TRUE(lifecycle_->install());
  // Three of these act. "orbivel-window:nobody" has the right form but names no window,
  // "orbivel-window" lacks the colon and label, and the last id is unknown; these must be ignored
  // without a record.
  for (const char* id : {"orbivel-new-window", "orbivel-show", "orbivel-window:main",
                         "orbivel-window:nobody", "orbivel-window", "something-else"}) {
    lifecycle_->menu_event(id);
  }
  // Read without pumping the loop, so menu_event() has to run its action before it returns.
  EXPECT_EQ(events(), (std::vector<std::string>{"new window", "show recent", "show main"}));
}

TEST_F(LifecycleTest, CloseHidesWhileATrayHostRunsAndMinimizesOtherwise) {
  shell::Window* main = window("main", "Main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(shell::testing::wait_for_page(*main));
  make(settings());
  ASSERT_TRUE(lifecycle_->install());
  ASSERT_TRUE(lifecycle_->tray_installed());
  // Watches from before the first close, so that a minimize request sent while the window should
  // merely hide would be caught.
  RootWatcher root;
  ASSERT_TRUE(root.open());
  {
    // The scope is the life of the tray host: at its end the name is given up and the second half
    // of the test begins.
    StandInWatcher watcher;
    ASSERT_TRUE(watcher.wait());
    EXPECT_TRUE(lifecycle_->tray_host_available());
    ASSERT_TRUE(close("main"));
    EXPECT_FALSE(main->visible());
    // The label is still listed, so closing hid the window and did not destroy it.
    EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
  }
  main->show();
  // The condition is never true, so this simply runs the loop for 0.2 seconds and gives a stray
  // request time to arrive.
  shell::pump_until([] { return false; }, 0.2);
  EXPECT_FALSE(root.iconify_requested()) << "hidden, not minimized";
  // News that the name is gone comes over the bus with a delay. A close before it arrived would
  // still hide the window.
  ASSERT_TRUE(shell::pump_until([&] { return !lifecycle_->tray_host_available(); }, page_seconds));
  ASSERT_TRUE(close("main"));
  // Still counted as visible, because no window manager acts on the request; the message to the
  // root window is the proof of minimizing.
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(shell::pump_until([&] { return root.iconify_requested(); }, page_seconds));
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
}

TEST_F(LifecycleTest, WithoutTheIndicatorLibraryThereIsNoTrayAndCloseMinimizes) {
  shell::Window* main = window("main", "Main");
  ASSERT_TRUE(main);
  auto s = settings();
  // A name that cannot be loaded stands for a system without the library. The install still has to
  // succeed, with only a line on stderr.
  s.indicator_libraries = {"libno-such-indicator.so.1"};
  make(s);
  // With a tray host running, the minimizing below can only come from the missing tray icon.
  StandInWatcher watcher;
  ASSERT_TRUE(watcher.wait());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(lifecycle_->install());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Finding the text at position 0 means that the output starts with it; what follows the library
  // name is left open.
  EXPECT_EQ(err.rfind("Orbivel tray unavailable: libno-such-indicator.so.1", 0), 0u) << err;
  EXPECT_FALSE(lifecycle_->tray_installed());
  ASSERT_TRUE(close("main"));
  EXPECT_TRUE(main->visible());
}

// The run, start to end: the quit's steps in order, once, and exit status 0 even when the agent
// does not stop cleanly.
TEST(LifecycleQuit, EveryExitRequestEndsInOneOrderlyQuitAndStatusZero) {
  auto dir =
      std::filesystem::temp_directory_path() / ("orbivel-quit-test-" + std::to_string(::getpid()));
  shell::App app(shell::AppSettings{"app.orbivel.LifecycleQuit"});
  std::mutex mutex;
  std::vector<std::string> steps;
  // Locked because the steps are coroutines and need not run on the test's thread.
  auto step = [&](std::string name) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(name));
  };
  shell::QuitSteps quit_steps;
  quit_steps.hold_operation = [&]() -> boost::asio::awaitable<std::shared_ptr<void>> {
    step("lock");
    // A shared_ptr runs its deleter even when the pointer is null, once the last copy goes.
    // "unlock" therefore marks the moment the quit lets go of the operation.
    co_return std::shared_ptr<void>(nullptr, [&](void*) { step("unlock"); });
  };
  quit_steps.cancel_sign_in = [&]() -> boost::asio::awaitable<void> {
    step("sign-in");
    co_return;
  };
  quit_steps.cancel_pairing = [&]() -> boost::asio::awaitable<void> {
    step("pairing");
    co_return;
  };
  quit_steps.stop_agent = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    step("agent");
    // A returned text is a complaint, not a stop: "transport" still follows, the text goes to
    // stderr and the exit status stays 0.
    co_return "the Agent ignored its shutdown record";
  };
  quit_steps.close_transport = [&]() -> boost::asio::awaitable<void> {
    step("transport");
    co_return;
  };
  std::shared_ptr<shell::Lifecycle> lifecycle;
  app.set_setup_hook([&](shell::App& a) -> support::Result<void> {
    shell::LifecycleSettings s;
    s.icon = test_icon();
    s.icon_directory = dir;
    lifecycle = std::make_shared<shell::Lifecycle>(a, s, shell::MenuActions{}, quit_steps);
    if (auto installed = lifecycle->install(); !installed) return installed;
    // Four requests pile up during setup: the restart code, the Quit item twice and exit code 3.
    // One run of the steps has to answer them all, and run() returns 0 rather than any code asked
    // for.
    EXPECT_TRUE(lifecycle->exit_requested(shell::restart_exit_code));
    lifecycle->menu_event("orbivel-quit");
    lifecycle->menu_event("orbivel-quit");
    a.request_exit(3);
    return {};
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.run(), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not finish Agent shutdown: the Agent ignored its shutdown record\n"),
            std::string::npos)
      << err;
  // "unlock" comes last, so the operation is held across all the other steps.
  EXPECT_EQ(steps, (std::vector<std::string>{"lock", "sign-in", "pairing", "agent", "transport",
                                             "unlock"}));
  EXPECT_TRUE(lifecycle->exit_allowed());
  lifecycle.reset();
  std::filesystem::remove_all(dir);
}

// A task still waiting on a primitive of the managed state when the loop ends: the state goes
// only after the runtime is joined, so without the wait ended the program would never end.
TEST(LifecycleQuit, TheProgramEndsWithATaskStillWaitingOnItsState) {
  // The guard is declared after the lock, so it is destroyed first and never releases a lock that
  // is already gone.
  struct Held {
    support::async::AsyncLock lock;
    std::optional<support::async::AsyncLock::Guard> guard;
  };
  auto app = std::make_unique<shell::App>(shell::AppSettings{"app.orbivel.LifecycleWaiting"});
  auto held = std::make_shared<Held>();
  // Taken before the application runs and kept, so the task's lock() below cannot succeed and has
  // to wait.
  held->guard = held->lock.try_lock();
  app->keep(held);
  std::atomic<bool> waiting{false};
  std::atomic<bool> cancelled{false};
  app->set_setup_hook([&](shell::App& a) -> support::Result<void> {
    // The lambda captures nothing and may go at once; the coroutine's frame holds its own share of
    // the state, which keeps the lock alive for as long as the task waits on it.
    a.spawn([](std::shared_ptr<Held> state, std::atomic<bool>& waiting,
               std::atomic<bool>& cancelled) -> boost::asio::awaitable<void> {
      waiting = true;
      auto guard = co_await state->lock.lock();
      // Only a wait ended by cancellation counts. Getting the guard, or any other error, leaves
      // the flag false.
      cancelled = !guard && guard.error() == support::async::WaitError::cancelled;
    }(held, waiting, cancelled));
    a.post_to_main([&a, &waiting] {
      // The task parks right after it says so.
      while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The flag is set just before the wait begins, so seeing it is not enough; the pause gives
      // the task time to reach lock() before the exit is asked for.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      a.request_exit(0);
    });
    return {};
  });
  EXPECT_EQ(app->run(), 0);
  std::atomic<bool> ended{false};
  // Started after run() has returned, so it times only the teardown: 600 rounds of 50 ms, about 30
  // seconds.
  std::thread watchdog([&ended] {
    for (int n = 0; n < 600 && !ended; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) {
      std::fprintf(stderr, "The application did not end: its runtime still waits\n");
      // Ends the process without running destructors, since an ordinary exit could hang on the
      // same wait.
      std::_Exit(1);
    }
  });
  // The step under test: it returns only if the waiting task is ended.
  app.reset();
  ended = true;
  watchdog.join();
  // Read only after the application is gone, when its runtime has been joined and the task can no
  // longer change the flag.
  EXPECT_TRUE(cancelled);
}

}  // namespace
