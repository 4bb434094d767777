// What the system clipboard holds, for a paste into the page: local files (read by the caller
// with the dropped-file rules), else an image re-encoded as PNG, else text.
//
// GTK may only be used on the main thread, so a read asks its caller to schedule the clipboard
// request there; pixel conversion and PNG encoding run on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"
#include "support/expected.hpp"

namespace orbivel_desktop::shell::clipboard {

struct ReadLimits {
  std::size_t max_files = 10;
  std::size_t max_pixels = 40'000'000;
  std::size_t max_image_bytes = 20 * 1024 * 1024;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

struct Error {
  enum class Kind {
    backend,
    schedule,
    processing,
    timed_out,
    interrupted,
    too_many_files,
    remote_url,
    pixel_count,
    image_too_large,
    invalid_pixels,
    encode,
  };
  Kind kind;
  std::string detail;     // backend, schedule, processing, encode
  std::size_t limit = 0;  // too_many_files, pixel_count, image_too_large

  // The sentence the page shows.
  std::string text() const;
};

// 8-bit samples, rows top to bottom, channels R, G, B(, A).
struct Pixels {
  // The pixel buffer (shared with its owner, not copied) and its length.
  std::shared_ptr<const std::uint8_t> data;
  std::size_t size = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t rowstride = 0;
  std::size_t channels = 0;

  // The PNG of these pixels (alpha 255 for 3 channels), within the limits.
  support::Expected<std::string, Error> encode(const ReadLimits& limits) const;
};

// What the main thread hands over: the local paths of a URI list, an image, or text (absent
// when the clipboard offers none).
struct Files {
  std::vector<std::string> paths;
};
struct Text {
  std::optional<std::string> text;
};
using Selection = std::variant<Files, Pixels, Text>;

struct Empty {};
struct Png {
  std::string bytes;
};
using Content = std::variant<Empty, std::string, Files, Png>;

// The local paths of a URI list: only "file:" URIs without a host or with the host localhost,
// each segment percent-decoded. Anything else makes the whole list remote_url.
support::Expected<std::vector<std::string>, Error> local_paths(
    const std::vector<std::string>& uris);

// width x height RGBA pixels as a PNG within the limits.
support::Expected<std::string, Error> encode_rgba(std::size_t width, std::size_t height,
                                                  std::string_view rgba, const ReadLimits& limits);

// Turns what the main thread saw into the read's content (blocking work).
support::Expected<Content, Error> convert(Selection selection, const ReadLimits& limits);

// Runs a job on the main thread; the failure when it cannot (its message becomes the schedule
// error's detail).
using Schedule = std::function<support::Result<void>(std::function<void()>)>;

// One read of the CLIPBOARD selection, bounded by `limits.timeout`. `blocking` runs the
// conversion.
boost::asio::awaitable<support::Expected<Content, Error>> read(
    Schedule schedule, ReadLimits limits, boost::asio::any_io_executor blocking);

}  // namespace orbivel_desktop::shell::clipboard
