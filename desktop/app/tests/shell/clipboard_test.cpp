// Clipboard reads under a real X server: this process owns the CLIPBOARD selection through GTK
// for the offers, and a bare X client that never answers stands in for a hung owner.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "shell/app.hpp"
#include "shell/clipboard.hpp"
#include "shell/page_harness.hpp"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace shell = orbivel_desktop::shell;
namespace clipboard = shell::clipboard;

namespace {

using Result = support::Expected<clipboard::Content, clipboard::Error>;

// Each test makes an offer through board_ and then calls read(), which pumps the main loop on the
// test's own thread. This process owns the selection, so that same loop has to serve the request:
// blocking here instead of pumping would leave the read without its answer.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives every fixture in the process its own application id, ClipboardTest1, then
    // ClipboardTest2 and so on.
    static int fixtures = 0;
    app_ = std::make_unique<shell::App>(
        shell::AppSettings{"app.orbivel.ClipboardTest" + std::to_string(++fixtures)});
    ASSERT_TRUE(app_->start());
    board_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  }
  void TearDown() override {
    // The offer carries a pointer to this fixture, so it is withdrawn before the fixture goes; a
    // later request would otherwise call into a destroyed object.
    gtk_clipboard_clear(board_);
    app_.reset();
  }

  // Runs the coroutine to its end and hands back its result. The 60 second wait is longer than the
  // default read timeout of ten, so a timeout comes back as the read's own error. If nothing comes
  // back at all, the expectation fails and the caller gets an interrupted error to go on with.
  Result read(clipboard::ReadLimits limits = {}) {
    // Shared with the task, so a read that ends after the wait has given up still writes to live
    // memory.
    auto result = std::make_shared<std::optional<Result>>();
    // Everything the coroutine needs is passed as a parameter and kept in its frame. Captures
    // would live in the lambda object, which is gone once read() returns.
    auto task = [](shell::App& app, clipboard::ReadLimits limits,
                   std::shared_ptr<std::optional<Result>> out) -> boost::asio::awaitable<void> {
      // The read uses this to put jobs on the main thread. A refused post becomes an error, so the
      // read is told that its job will not run.
      clipboard::Schedule schedule = [&app](std::function<void()> job) -> support::Result<void> {
        if (!app.post_to_main(std::move(job))) {
          return support::fail("app.ended", "The application has ended");
        }
        return {};
      };
      *out = co_await clipboard::read(schedule, limits, app.blocking_executor());
    };
    app_->spawn(task(*app_, limits, result));
    EXPECT_TRUE(shell::pump_until([&] { return result->has_value(); }, 60));
    return result->value_or(
        support::unexpected(clipboard::Error{clipboard::Error::Kind::interrupted}));
  }

  // Offers a URI list and text, as a file manager or a browser does.
  void offer_uris(std::string uris) {
    // The callback below runs when somebody asks for the data, not when the offer is made, so the
    // text has to outlive this call.
    uris_ = std::move(uris);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    // The numbers 1 and 2 come back as `info` in the callback and tell a request for URIs from one
    // for text.
    gtk_target_list_add_uri_targets(list, 1);
    gtk_target_list_add_text_targets(list, 2);
    int count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_clipboard_set_with_data(
        board_, targets, static_cast<guint>(count),
        [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer self) {
          const std::string& uris = static_cast<ClipboardTest*>(self)->uris_;
          if (info == 1) {
            // The 8 is the size of a unit in bits, so the length counts bytes and needs no
            // terminator.
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(uris.data()),
                                   static_cast<int>(uris.size()));
          } else {
            gtk_selection_data_set_text(data, "also text", -1);
          }
        },
        nullptr, this);
    // GTK keeps its own list of the targets, so both can be freed as soon as the offer stands.
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
  }

  std::unique_ptr<shell::App> app_;
  GtkClipboard* board_ = nullptr;
  std::string uris_;
};

TEST_F(ClipboardTest, AUriListGivesLocalPathsAndARemoteUrlIsRefusedDespiteText) {
  // Covers both local forms, an empty host and "localhost". The escape %20 has to come back as a
  // space and the CRLF must not end up in a path.
  offer_uris("file:///tmp/a%20b.txt\r\nfile://localhost/tmp/c\r\n");
  auto result = read();
  ASSERT_TRUE(result) << result.error().text();
  auto* files = std::get_if<clipboard::Files>(&*result);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));

  // The same offer still has "also text" to give, so an error here shows that a remote URL does
  // not fall back to the text.
  offer_uris("https://example.com/picture.png\r\n");
  result = read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Paste local files rather than remote URLs.");
}

TEST_F(ClipboardTest, AnRgbImageComesBackAsPngWithFullAlpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  // The fill is read as RRGGBBAA: red 0x20, green 0x40, blue 0x60, alpha 0. The pixbuf has no
  // alpha channel, so that last byte is dropped and the 0xff checked below comes from the
  // conversion.
  gdk_pixbuf_fill(pixbuf, 0x20406000);
  gtk_clipboard_set_image(board_, pixbuf);
  g_object_unref(pixbuf);
  auto result = read();
  ASSERT_TRUE(result) << result.error().text();
  auto* png = std::get_if<clipboard::Png>(&*result);
  ASSERT_TRUE(png);
  // The stream borrows the bytes without copying or freeing them, so `result` must stay unchanged
  // until the decoding is done.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      png->bytes.data(), static_cast<gssize>(png->bytes.size()), nullptr);
  GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(gdk_pixbuf_get_width(decoded), 3);
  EXPECT_EQ(gdk_pixbuf_get_height(decoded), 2);
  // The loop steps four bytes a pixel; with three channels it would compare the wrong bytes and
  // run past the last row, so the test stops here.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(decoded), 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(decoded);
  int stride = gdk_pixbuf_get_rowstride(decoded);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Rows start `stride` bytes apart, which may include padding; pixel x=2, y=1 lies at stride
      // + 8.
      const guchar* p = pixels + y * stride + x * 4;
      EXPECT_EQ(p[0], 0x20);
      EXPECT_EQ(p[1], 0x40);
      EXPECT_EQ(p[2], 0x60);
      EXPECT_EQ(p[3], 0xff);
    }
  }
  g_object_unref(decoded);
}

TEST_F(ClipboardTest, TextEmptyTextAndNothingAtAll) {
  gtk_clipboard_set_text(board_, "pasted", -1);
  auto result = read();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(std::get<std::string>(*result), "pasted");

  // An offer of empty text is still content, a string of length zero. The Empty alternative is for
  // a clipboard without an owner, as after the clear below.
  gtk_clipboard_set_text(board_, "", -1);
  result = read();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(std::get<std::string>(*result), "");

  gtk_clipboard_clear(board_);
  result = read();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(std::holds_alternative<clipboard::Empty>(*result));
}

TEST_F(ClipboardTest, AnOwnerThatNeverAnswersTimesOutAtTheLimit) {
  // Ten seconds unless told otherwise; the case below waits one.
  EXPECT_EQ(clipboard::ReadLimits{}.timeout, std::chrono::seconds(10));
  // A second X client takes the selection and never reads its requests.
  Display* silent = XOpenDisplay(nullptr);
  ASSERT_TRUE(silent);
  ::Window owner = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), owner, CurrentTime);
  // Waits until the server has handled the change of owner. The request could otherwise still sit
  // in Xlib's buffer when the read starts, and the read would not meet the silent owner.
  XSync(silent, False);
  clipboard::ReadLimits limits;
  limits.timeout = std::chrono::seconds(1);
  auto started = std::chrono::steady_clock::now();
  auto result = read(limits);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Clipboard read timed out. Try copying and pasting again.");
  // A shorter time would mean that the read failed at once and never waited for the owner.
  EXPECT_GE(took, limits.timeout);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the limit given is the one that applies";
  // Closing the connection destroys the window and gives up the selection, so it has to stay open
  // until the read is over.
  XCloseDisplay(silent);
}

}  // namespace
