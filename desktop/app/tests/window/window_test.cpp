// The web platform the page relies on, in the desktop's real windows: the program's start-up,
// commands and packed page with its policy, a main and a computer window side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/credential_store.hpp"
#include "context/app_configuration.hpp"
#include "context/asset_table.hpp"
#include "main/page_assets.hpp"
#include "main/register_all.hpp"
#include "main/startup.hpp"
#include "main/windows.hpp"
#include "shell/app.hpp"
#include "shell/page_harness.hpp"

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace context = orbivel_desktop::context;
namespace account = orbivel_desktop::account;

namespace {

using shell::testing::js;
using shell::testing::page_seconds;

// The view names the page's address as soon as its load starts, while scripts still run in the
// blank document before it: the document itself must be the page, started far enough to have
// drawn its frame, or what a check sets up would vanish with the blank one.
bool wait_for_document(shell::Window& window) {
  return shell::pump_until(
      [&] {
        return window.uri().rfind("orbivel://app/", 0) == 0 &&
               js(window,
                  "return location.href.startsWith('orbivel://app/') && "
                  "document.readyState === 'complete' && "
                  "document.querySelector('.desktop-window') !== null;",
                  2) == "true";
      },
      page_seconds);
}

// Waits until `script` (an async function body) answers `expected` in `window`; the last answer.
std::string wait_for(shell::Window& window, const std::string& script,
                     const std::string& expected) {
  std::string answer;
  shell::pump_until(
      [&] {
        answer = js(window, script, 5);
        return answer == expected;
      },
      page_seconds);
  return answer;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orbivel-window-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    auto built = std::make_shared<const context::ApplicationContext>(
        context::build_context(context::embedded_assets()));

    main::Services services{std::make_shared<account::MemoryCredentialStore>(),
                            [](std::string_view) -> support::Result<void> { return {}; }};
    services.context.application_id = "app.orbivel.WindowTest";
    services.context.window = shell::WindowConfig{"main", "index.html", "Orbivel"};
    main::Startup startup;
    startup.assets = main::page_assets(built);
    startup.admission = main::page_admission(built);
    startup.data_directory = [dir = root_ / "desktop"] {
      return support::Result<std::filesystem::path>(dir);
    };
    app_ = std::make_unique<shell::App>(shell::AppSettings{services.context.application_id});
    parts_ = main::assemble(*app_, std::move(services));
    main::install(parts_, std::move(startup));
    auto started = app_->start();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(main::windows::create(parts_, false));
    for (const auto& label : app_->window_labels()) {
      shell::Window* window = app_->window(label);
      ASSERT_TRUE(wait_for_document(*window)) << label;
      (label == "main" ? main_ : computer_) = window;
    }
    ASSERT_NE(main_, nullptr);
    ASSERT_NE(computer_, nullptr);
  }

  void TearDown() override {
    // The app keeps the parts until its runtimes are joined; these copies go first.
    parts_ = {};
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::unique_ptr<shell::App> app_;
  main::Parts parts_;
  shell::Window* main_ = nullptr;
  shell::Window* computer_ = nullptr;
};

TEST_F(WindowTest, ThePolicyBlocksInlineCodeAndStorageIsSharedAcrossWindows) {
  // Inline script and handlers added after the start stay blocked by the served policy.
  js(*main_, R"(
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.append(script);
    const image = document.createElement('img');
    image.setAttribute('onerror', 'window.__handlerRan = true;');
    image.src = '/assets/missing-image.png';
    document.body.append(image);
    return null;)");
  EXPECT_EQ(wait_for(*main_, "return window.__violations.length >= 2;", "true"), "true");
  EXPECT_EQ(js(*main_, "return [window.__inlineRan === true, window.__handlerRan === true];"),
            "[false,false]");

  // A change in one window's storage is an event in the other's.
  js(*computer_, R"(
    window.__storage = [];
    window.addEventListener('storage', (e) => window.__storage.push(e.key + '=' + e.newValue));
    return null;)");
  js(*main_, "localStorage.setItem('orbivel-window-test', 'from main'); return null;");
  EXPECT_EQ(
      wait_for(*computer_, "return window.__storage;", R"(["orbivel-window-test=from main"])"),
      R"(["orbivel-window-test=from main"])");

  // A record IndexedDB keeps for one window is there for the other.
  const std::string open_database = R"(
    const open = () => new Promise((resolve, reject) => {
      const request = indexedDB.open('orbivel-window-test', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('records');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const done = (request) => new Promise((resolve, reject) => {
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const db = await open();)";
  EXPECT_EQ(js(*main_, open_database + R"(
    await done(db.transaction('records', 'readwrite').objectStore('records').put({n: 7}, 'k'));
    db.close();
    return 'written';)"),
            "\"written\"");
  EXPECT_EQ(js(*computer_, open_database + R"(
    const value = await done(db.transaction('records').objectStore('records').get('k'));
    db.close();
    return value;)"),
            R"({"n":7})");
}

TEST_F(WindowTest, CryptoWasmStreamingAndModalDialogsWork) {
  EXPECT_EQ(js(*main_, R"(
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');)"),
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  EXPECT_EQ(js(*main_, "return typeof crypto.randomUUID() === 'string' && isSecureContext;"),
            "true");

  EXPECT_EQ(js(*computer_, R"(
    const names = [];
    for (const name of ['libclient.wasm', 'orbivel_core.wasm']) {
      const module = await WebAssembly.compileStreaming(fetch('/assets/' + name));
      names.push(module instanceof WebAssembly.Module);
    }
    return names;)"),
            "[true,true]");

  EXPECT_EQ(js(*main_, R"(
    const dialog = document.createElement('dialog');
    dialog.innerText = 'check';
    document.body.append(dialog);
    dialog.showModal();
    const modal = dialog.open && dialog.matches(':modal');
    dialog.close('done');
    const answer = [modal, dialog.open, dialog.returnValue];
    dialog.remove();
    return answer;)"),
            R"([true,false,"done"])");
}

// The title bar's operations act on the window whose page called them, and only that page hears
// of its window: the real shell answers the page's built-in window commands.
TEST_F(WindowTest, TitleBarOperationsActOnTheCallingWindowAndOnlyItsPageHears) {
  const std::string listen = R"(
    window.__heard = [];
    const receive = window.__orbivelReceive;
    window.__orbivelReceive = (batch) => {
      for (const item of batch) {
        if (String(item?.event).startsWith('desktop-window-')) window.__heard.push(item.event + ' ' + JSON.stringify(item.payload));
      }
      return receive(batch);
    };
    return null;)";
  js(*main_, listen);
  js(*computer_, listen);
  auto closes = std::make_shared<std::vector<std::string>>();
  app_->add_window_hook([closes](shell::App&, shell::Window& window, shell::WindowEvent event) {
    if (event == shell::WindowEvent::close_requested) closes->push_back(window.label());
  });
  const auto call = [](const std::string& command) {
    return "try { return await window.webkit.messageHandlers.orbivel.postMessage({ cmd: '" +
           command + "', args: {} }); } catch (e) { return 'error: ' + e.message; }";
  };

  EXPECT_EQ(js(*computer_, call("plugin:window|scale_factor")), "\"1\"");
  // No button is held: the window is not hung on the pointer.
  EXPECT_EQ(js(*computer_, call("plugin:window|start_dragging")), "\"null\"");
  // Close is the window manager's close request: the window hook decides, the window stays.
  EXPECT_EQ(js(*computer_, call("plugin:window|close")), "\"null\"");
  EXPECT_TRUE(shell::pump_until([&] { return !closes->empty(); }, page_seconds));
  EXPECT_EQ(*closes, std::vector<std::string>{computer_->label()});
  EXPECT_TRUE(computer_->visible());
  EXPECT_EQ(js(*main_, call("plugin:window|set_size")),
            R"("error: {\"code\":\"refused\",\"message\":\"Command plugin:window|set_size )"
            R"(not allowed by ACL\"}")");

  // Focus moves from one window to the other: each page hears of its own window only, and last
  // of the change that is true now.
  main_->focus();
  ASSERT_TRUE(shell::pump_until([&] { return main_->focused().value_or(false); }, page_seconds));
  computer_->focus();
  const std::string last_heard =
      "return window.__heard.filter((e) => e.includes('focus')).at(-1) ?? null;";
  const std::string gained = R"("desktop-window-focus-changed {\"focused\":true}")";
  const std::string lost = R"("desktop-window-focus-changed {\"focused\":false}")";
  EXPECT_EQ(wait_for(*computer_, last_heard, gained), gained);
  EXPECT_EQ(wait_for(*main_, last_heard, lost), lost);
  EXPECT_TRUE(computer_->focused().value_or(false));
}

}  // namespace
