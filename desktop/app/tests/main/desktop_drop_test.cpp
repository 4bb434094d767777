// Files dropped onto a real window: the page hears of the drop, reads the files once, and a
// reload ends what the drop allowed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main/desktop_commands.hpp"
#include "main/register_all.hpp"
#include "main/startup.hpp"
#include "shell/app.hpp"
#include "shell/page_harness.hpp"
#include "support/json/parse.hpp"

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
using shell::testing::js;
using shell::testing::wait_for_page;

namespace {

// Takes one window through the life of a file drop: the app starts on the test pages, the window
// is handed a drop, and the page is watched for the event and then asked for the bytes by script.
// The same read goes out three times: the first is answered, the second finds the grant used up,
// and the third follows a new drop and a reload that ends it. The steps share one window and one
// file, so their order matters.
TEST(DesktopDrop, TheDroppedFilesAreTheWindowsToReadOnceUntilItsPageReloads) {
  auto root = std::filesystem::temp_directory_path() /
              ("orbivel-desktop-drop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "data");
  auto file = (root / "dropped.md").string();
  std::ofstream(file) << "#";

  main::Services services;
  services.context.application_id = "app.orbivel.DesktopDrop";
  services.context.window = shell::WindowConfig{"main", "index.html", "Orbivel"};
  main::Startup startup;
  startup.assets = std::make_shared<shell::DirectoryAssetSource>(ORBIVEL_SHELL_TEST_PAGES);
  startup.data_directory = [dir = root / "data"] {
    return support::Result<std::filesystem::path>(dir);
  };
  auto app = std::make_unique<shell::App>(shell::AppSettings{services.context.application_id});
  main::DesktopCommandsSettings settings;
  settings.icon = orbivel_desktop::context::WindowIcon{1, 1, {}};
  // A 1 by 1 icon takes four bytes, one per channel. Static storage keeps them alive however long
  // the icon refers to them.
  static const std::uint8_t pixel[4] = {1, 2, 3, 4};
  settings.icon->rgba = pixel;
  settings.cache_directory = root / "cache";
  services.desktop = std::move(settings);
  main::install(main::assemble(*app, std::move(services)), std::move(startup));
  ASSERT_TRUE(app->start());
  shell::Window* window = app->window("main");
  ASSERT_TRUE(window && wait_for_page(*window));

  window->receive_drop({file}, 3, 4);
  // The event reaches the page asynchronously, so the script polls for up to 100 times 50 ms,
  // about five seconds.
  std::string event = js(*window,
                         "for (let i = 0; i < 100 && window.received.length === 0; i++)"
                         "  await new Promise((r) => setTimeout(r, 50));"
                         "return JSON.stringify(window.received);");
  // The page's string comes back encoded as JSON once more, hence the escaped quotes.
  EXPECT_EQ(event,
            "\"[{\\\"event\\\":\\\"desktop-window-drag-drop\\\",\\\"payload\\\":{\\\"paths\\\":"
            "[\\\"" +
                file + "\\\"],\\\"position\\\":{\\\"x\\\":3,\\\"y\\\":4}}}]\"");
  const std::string read =
      "try { return JSON.stringify(await invoke('desktop_read_dropped_files', {paths: ['" + file +
      "']})); } catch (e) { return 'rejected: ' + e.message; }";
  auto answer = [&] {
    auto parsed = support::json::parse(js(*window, read));
    return parsed && parsed->is_string() ? *parsed->if_string() : "unexpected";
  };
  // 35 is the code of '#', the file's only byte.
  EXPECT_EQ(answer(), R"([{"name":"dropped.md","mimeType":"text/markdown","bytes":[35]}])");
  EXPECT_EQ(
      answer(),
      R"(rejected: {"code":"drop.not_granted","message":"Drop these files onto the composer again."})");

  // A new drop grants the file again, so the refusal below can only come from the reload.
  window->receive_drop({file}, 0, 0);
  // Waiting for a higher page number keeps the old, already loaded page from passing for the new
  // one.
  const auto before = window->page();
  window->reload();
  ASSERT_TRUE(
      shell::pump_until([&] { return window->page() > before; }, shell::testing::page_seconds));
  ASSERT_TRUE(wait_for_page(*window));
  EXPECT_EQ(
      answer(),
      R"(rejected: {"code":"drop.not_granted","message":"Drop these files onto the composer again."})");

  app.reset();
  std::filesystem::remove_all(root);
}

}  // namespace
