// desktop_read_clipboard through the dispatcher, with this process owning the CLIPBOARD
// selection: the answer's three keys for files, an image and text.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "main/desktop_commands.hpp"
#include "main/dispatcher.hpp"
#include "main/parts.hpp"
#include "shell/app.hpp"
#include "support/json/write.hpp"

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;

namespace {

// Puts the desktop commands on a started application and lets the test own the clipboard they
// read. The test sets a selection on board_, and paste() sends one read through the dispatcher and
// pumps the main loop for its answer.
class DesktopClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.start());
    main::Parts parts;
    parts.app = &app_;
    parts.dispatcher = dispatcher_;
    parts.drops = drops_;
    parts.presentations = std::make_shared<shell::Presentations>();
    main::register_desktop_commands(parts, {});
    // gtk_clipboard_get works on the default display, so it is called only after the application
    // has started.
    board_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  }
  // A selection set with `this` as its data must not outlive the fixture, so ownership is given up
  // here.
  void TearDown() override { gtk_clipboard_clear(board_); }

  // Answers the command's JSON, or "error: " and the message as JSON text, so a failure shows up
  // in the caller's comparison. The pump's condition polls with a zero wait, because blocking in
  // it would stop the loop that the read depends on.
  std::string paste() {
    std::promise<main::Result> answer;
    auto future = answer.get_future();
    shell::Invocation call;
    call.command = "desktop_read_clipboard";
    call.args = support::json::Object{};
    call.window = "main";
    EXPECT_TRUE(
        dispatcher_->dispatch(call, [&](main::Result r) { answer.set_value(std::move(r)); }));
    // The read needs the main loop running.
    EXPECT_TRUE(shell::pump_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    auto result = future.get();
    return result
               ? *result
               : "error: " + support::json::to_text(support::json::Value(result.error().message));
  }

  shell::App app_{shell::AppSettings{"app.orbivel.DesktopClipboardTest"}};
  // Built from app_, so it must stay declared after it.
  std::shared_ptr<main::Dispatcher> dispatcher_ = std::make_shared<main::Dispatcher>(app_);
  std::shared_ptr<shell::FileDropAccess> drops_ = std::make_shared<shell::FileDropAccess>();
  GtkClipboard* board_ = nullptr;

 public:
  // What the selection owner's callback hands out.
  std::string uris_;
};

TEST_F(DesktopClipboardTest, FilesImageAndTextEachFillTheirOwnKey) {
  // The space becomes %20 in the URI, so the expected name matches only if the command decodes it.
  // The process id keeps parallel runs apart.
  auto file = std::filesystem::temp_directory_path() /
              ("orbivel clip " + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "ok";
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  uris_ = std::string(uri) + "\r\n";
  g_free(uri);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  // GTK asks for the data only when someone pastes, so the callback fetches uris_ through `self`
  // at that time; a local string could be gone by then.
  gtk_clipboard_set_with_data(
      board_, &target, 1,
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer self) {
        const std::string& uris = static_cast<DesktopClipboardTest*>(self)->uris_;
        // Format 8 means units of one byte, so the length is the byte count.
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(uris.data()),
                               static_cast<int>(uris.size()));
      },
      nullptr, this);
  EXPECT_EQ(paste(), "{\"files\":[{\"name\":\"" + file.filename().string() +
                         "\",\"mimeType\":\"text/plain\",\"bytes\":[111,107]}],\"image\":null,"
                         "\"text\":null}");
  std::filesystem::remove(file);

  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  gtk_clipboard_set_image(board_, pixbuf);
  g_object_unref(pixbuf);
  std::string image = paste();
  // These eight numbers are the PNG signature. Only the start is compared, since the bytes after
  // it depend on the encoder.
  EXPECT_EQ(image.rfind("{\"files\":[],\"image\":[137,80,78,71,13,10,26,10,", 0), 0u) << image;
  // The expected tail is 14 characters long, hence the offset.
  EXPECT_EQ(image.substr(image.size() - 14), "],\"text\":null}");

  gtk_clipboard_set_text(board_, "say \"hi\"", -1);
  EXPECT_EQ(paste(), R"({"files":[],"image":null,"text":"say \"hi\""})");
  // Without an owner the read still succeeds, with all three keys present and empty.
  gtk_clipboard_clear(board_);
  EXPECT_EQ(paste(), R"({"files":[],"image":null,"text":null})");
}

}  // namespace
