/*
 * Reads the GTK clipboard as files, an image or text and turns it into content, with images
 * encoded as PNG. The read coroutine schedules a job on the GTK main thread, where a chain of
 * callbacks asks for URIs, then an image, then text, and stops at the first that has something.
 * The outcome returns through a oneshot channel, and the conversion then runs on the blocking
 * executor, away from the main thread. One timeout covers all these steps. Failures travel as
 * Error values, whose text is worded for the user.
 */
#include "shell/clipboard.hpp"

#include <png.h>

#include <limits>
#include <utility>

#include "shell/internal.hpp"
#include "support/async/offload.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_desktop::shell::clipboard {

namespace {

using Kind = Error::Kind;

Error error(Kind kind, std::string detail = {}, std::size_t limit = 0) {
  return Error{kind, std::move(detail), limit};
}

// False means the product did not fit, and out then holds a wrapped value that must not be used.
bool multiply(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// A zero width or height is refused along with overflow and too many pixels, so code after a
// successful call can rely on both being at least 1.
support::Expected<std::size_t, Error> pixel_count(std::size_t width, std::size_t height,
                                                  const ReadLimits& limits) {
  std::size_t count = 0;
  if (!multiply(width, height, count) || count == 0 || count > limits.max_pixels) {
    return support::unexpected(error(Kind::pixel_count, {}, limits.max_pixels));
  }
  return count;
}

// Gives -1 for anything but a hex digit, which is why callers test for >= 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the first argument is folded, so the second must already be lower case. The folding covers
// ASCII letters alone and does not depend on the locale.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The local path of one URI, or nothing when it does not name a local file.
std::optional<std::string> local_path(std::string_view uri) {
  // Only file: names a local file; trash:, smb: or http: paths would map onto unrelated local
  // files.
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || !equals_lower(uri.substr(0, colon), "file")) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 1);
  // The query and fragment are cut off before decoding, so an escaped %3F or %23 stays part of the
  // file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equals_lower(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // For "%20" the digits give 2 * 16 + 0 = 32, a space, and the index moves past both. An
    // incomplete or malformed escape, such as the end of "100%", is kept literally.
    if (c == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
        hex_value(rest[i + 2]) >= 0) {
      char decoded = static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      // A decoded separator or NUL would make another path than the one the URI names.
      if (decoded == '/' || decoded == '\0') return std::nullopt;
      path += decoded;
      i += 2;
    } else {
      path += c;
    }
  }
  return path;
}

}  // namespace

// The detail is shown for backend, schedule, processing and encode errors, and the limit for the
// file count, pixel count and image size. A new kind that should show either one must also be
// given it where the error is made.
std::string Error::text() const {
  switch (kind) {
    case Kind::backend:
      return "Clipboard backend failed: " + detail;
    case Kind::schedule:
      return "Could not schedule a clipboard read: " + detail;
    case Kind::processing:
      return "Clipboard processing failed: " + detail;
    case Kind::timed_out:
      return "Clipboard read timed out. Try copying and pasting again.";
    case Kind::interrupted:
      return "Clipboard read was interrupted.";
    case Kind::too_many_files:
      return "Select up to " + std::to_string(limit) + " files at a time.";
    case Kind::remote_url:
      return "Paste local files rather than remote URLs.";
    case Kind::pixel_count:
      return "Clipboard image must contain between 1 and " + std::to_string(limit) + " pixels.";
    case Kind::image_too_large:
      return "Clipboard image exceeds the " + std::to_string(limit) + " byte limit.";
    case Kind::invalid_pixels:
      return "Clipboard image has invalid or unsupported pixel data.";
    case Kind::encode:
      return "Could not encode clipboard image: " + detail;
  }
  return "Clipboard read failed.";
}

// All or nothing: a single URI without a local path refuses the whole list, so a paste is not
// silently cut short. Order and duplicates are kept.
support::Expected<std::vector<std::string>, Error> local_paths(
    const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    auto path = local_path(uri);
    if (!path) return support::unexpected(error(Kind::remote_url));
    paths.push_back(std::move(*path));
  }
  return paths;
}

support::Expected<std::string, Error> encode_rgba(std::size_t width, std::size_t height,
                                                  std::string_view rgba, const ReadLimits& limits) {
  auto count = pixel_count(width, height, limits);
  if (!count) return support::unexpected(count.error());
  constexpr std::size_t max_u32 = std::numeric_limits<std::uint32_t>::max();
  // The bound of 2^62 comes first because 2^62 * 4 would wrap to 0 in 64 bits and could match an
  // empty buffer. The side checks keep the casts to png_uint_32 below from cutting off high bits.
  if (*count >= (std::size_t{1} << 62) || rgba.size() != *count * 4 || width > max_u32 ||
      height > max_u32) {
    return support::unexpected(error(Kind::invalid_pixels));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the encoded size and stores it in size. The row
  // stride of 0 means rows are packed without padding, as the length check above requires.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return support::unexpected(error(Kind::encode, message));
  }
  // Checked before the output buffer is allocated, so an oversized result costs no memory for its
  // bytes.
  if (size > limits.max_image_bytes) {
    png_image_free(&image);
    return support::unexpected(error(Kind::image_too_large, {}, limits.max_image_bytes));
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return support::unexpected(error(Kind::encode, message));
  }
  png_image_free(&image);
  // The second call sets size to the bytes really written, so any spare room at the end is
  // dropped.
  png.resize(size);
  return png;
}

support::Expected<std::string, Error> Pixels::encode(const ReadLimits& limits) const {
  auto count = pixel_count(width, height, limits);
  if (!count) return support::unexpected(count.error());
  std::size_t row_bytes = 0;
  std::size_t span = 0;
  std::size_t needed = 0;
  // The last row needs only its pixels, not its padding. With 3 channels, width 5, height 2 and a
  // stride of 16, 15 + 16 = 31 bytes are enough, not 32. The pixel count above has ruled out
  // height 0, so height - 1 cannot wrap.
  bool valid = (channels == 3 || channels == 4) && multiply(width, channels, row_bytes) &&
               multiply(rowstride, height - 1, span) &&
               !__builtin_add_overflow(row_bytes, span, &needed) && rowstride >= row_bytes &&
               size >= needed && data != nullptr && *count < (std::size_t{1} << 62);
  if (!valid) return support::unexpected(error(Kind::invalid_pixels));
  // Repacks the rows without padding and gives three-channel pixels an opaque alpha of 255, which
  // is the layout encode_rgba expects.
  std::string rgba(*count * 4, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(rgba.data());
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data.get() + y * rowstride;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = row + x * channels;
      *out++ = pixel[0];
      *out++ = pixel[1];
      *out++ = pixel[2];
      *out++ = channels == 4 ? pixel[3] : 255;
    }
  }
  return encode_rgba(width, height, rgba, limits);
}

// Runs on the blocking executor, so it must not touch GTK widgets or the clipboard. Missing text
// becomes Empty, while an empty string that is present stays text.
support::Expected<Content, Error> convert(Selection selection, const ReadLimits& limits) {
  if (auto* files = std::get_if<Files>(&selection)) {
    if (files->paths.size() > limits.max_files) {
      return support::unexpected(error(Kind::too_many_files, {}, limits.max_files));
    }
    return Content(std::move(*files));
  }
  if (auto* pixels = std::get_if<Pixels>(&selection)) {
    auto png = pixels->encode(limits);
    if (!png) return support::unexpected(png.error());
    return Content(Png{std::move(*png)});
  }
  auto& text = std::get<Text>(selection);
  if (!text.text) return Content(Empty{});
  return Content(std::move(*text.text));
}

// ---- the main thread's request chain ----

namespace {

using Outcome = support::Expected<Selection, Error>;
using Sender = support::async::OneshotSender<Outcome>;

// Carried as a raw pointer through the GTK callbacks. Each callback either hands it to the next
// request or ends the chain with send, which frees it, so it must not be used after send.
struct Request {
  Sender sender;
};

void send(Request* request, Outcome outcome) {
  request->sender.send(std::move(outcome));
  delete request;
}

// Last step of the chain, so it answers even when there is no text. The text is copied because GTK
// owns it only for the length of the callback.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* request = static_cast<Request*>(data);
  send(request, Selection(Text{text ? std::optional<std::string>(text) : std::nullopt}));
}

Outcome pixels_of(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return support::unexpected(error(Kind::invalid_pixels));
  }
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (channels != 3 && channels != 4) return support::unexpected(error(Kind::invalid_pixels));
  // This reference belongs to the caller, and the deleter below gives it back. It keeps the pixels
  // valid after the callback has returned; GBytes counts references atomically, so the last
  // release may happen on another thread.
  GBytes* bytes = gdk_pixbuf_read_pixel_bytes(pixbuf);
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  Pixels pixels;
  // The buffer stays the pixbuf's; it is released when the conversion is done with it.
  pixels.data =
      std::shared_ptr<const std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                          [bytes](const std::uint8_t*) { g_bytes_unref(bytes); });
  pixels.size = size;
  // Negative values become huge and fail the checks of the conversion.
  pixels.width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
  pixels.height = static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf));
  pixels.rowstride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  pixels.channels = static_cast<std::size_t>(channels);
  return Selection(std::move(pixels));
}

void on_image(GtkClipboard* clipboard, GdkPixbuf* pixbuf, gpointer data) {
  auto* request = static_cast<Request*>(data);
  // No image is not an error: the same request moves on to the text step, still unanswered and not
  // freed.
  if (!pixbuf) {
    gtk_clipboard_request_text(clipboard, on_text, request);
    return;
  }
  send(request, pixels_of(pixbuf));
}

void on_uris(GtkClipboard* clipboard, gchar** uris, gpointer data) {
  auto* request = static_cast<Request*>(data);
  // Only a missing or empty list moves on to the image. Once there is one URI the chain ends here,
  // even with an error, so a remote URL is reported rather than pasted as text.
  if (!uris || !uris[0]) {
    gtk_clipboard_request_image(clipboard, on_image, request);
    return;
  }
  std::vector<std::string> list;
  for (gchar** uri = uris; *uri; ++uri) list.emplace_back(*uri);
  auto paths = local_paths(list);
  if (!paths) {
    send(request, support::unexpected(paths.error()));
    return;
  }
  send(request, Selection(Files{std::move(*paths)}));
}

// Main thread: starts the chain uris -> image -> text.
void request_selection(Sender sender) {
  auto* request = new Request{std::move(sender)};
  // GTK may be used only with a display and from the thread that owns the default main context.
  // The request already exists, so this failure reaches the waiting coroutine through send like
  // any other outcome.
  if (!gdk_display_get_default() || !g_main_context_is_owner(g_main_context_default())) {
    send(request,
         support::unexpected(
             error(Kind::backend, "Schedule clipboard reads on the initialized GTK main thread.")));
    return;
  }
  gtk_clipboard_request_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_uris, request);
}

boost::asio::awaitable<support::Expected<Content, Error>> read_unbounded(
    Schedule schedule, ReadLimits limits, boost::asio::any_io_executor blocking) {
  auto [sender, receiver] = support::async::make_oneshot<Outcome>();
  // Copies of the scheduled closure share this one sender, which is moved out when the job runs,
  // so the job must run at most once.
  auto slot = std::make_shared<Sender>(std::move(sender));
  auto scheduled = schedule([slot] { request_selection(std::move(*slot)); });
  if (!scheduled) co_return support::unexpected(error(Kind::schedule, scheduled.error().message));
  auto received = co_await receiver.receive();
  // Two layers are unpacked: here the channel closed without an outcome, while on the next line
  // the chain answered with an error of its own.
  if (!received) co_return support::unexpected(error(Kind::interrupted));
  if (!*received) co_return support::unexpected(received->error());
  // Named, not a temporary of the co_await: g++ 12 would destroy such a closure twice.
  auto conversion = [selection = std::move(**received), limits]() mutable {
    return convert(std::move(selection), limits);
  };
  // Exceptions thrown by the conversion, such as a failed allocation, become a processing error
  // instead of leaving the coroutine.
  try {
    co_return co_await support::async::offload(blocking, std::move(conversion));
  } catch (const std::exception& e) {
    co_return support::unexpected(error(Kind::processing, e.what()));
  }
}

}  // namespace

// The timeout spans scheduling, the clipboard owner's answers and the conversion. GTK callbacks
// still pending after a timeout keep their Request and free it once they answer.
boost::asio::awaitable<support::Expected<Content, Error>> read(
    Schedule schedule, ReadLimits limits, boost::asio::any_io_executor blocking) {
  auto limit = limits.timeout;
  auto result = co_await support::async::with_timeout(
      read_unbounded(std::move(schedule), limits, blocking), limit);
  if (!result) co_return support::unexpected(error(Kind::timed_out));
  co_return std::move(*result);
}

}  // namespace orbivel_desktop::shell::clipboard
