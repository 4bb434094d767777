// The clipboard's platform-neutral half: URI lists to local paths, pixels to PNG, the limits.
#include <gtest/gtest.h>
#include <png.h>

#include "shell/clipboard.hpp"

namespace clipboard = orbivel_desktop::shell::clipboard;

namespace {

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

// Expands a PNG to four bytes per pixel whatever its colour type, so tests can compare plain RGBA.
// On failure the result is 0 by 0 with no bytes, which fails the size or pixel checks of the
// caller.
Decoded decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  // The format has to be set before the buffer is sized, as PNG_IMAGE_SIZE is worked out from it:
  // 2x2 in RGBA needs 16 bytes.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

clipboard::Pixels pixels(std::string bytes, std::size_t width, std::size_t height,
                         std::size_t rowstride, std::size_t channels) {
  auto owned = std::make_shared<std::string>(std::move(bytes));
  clipboard::Pixels p;
  // The pointer shares ownership of the string but points at its bytes, so the buffer lives as
  // long as any copy of it.
  p.data = std::shared_ptr<const std::uint8_t>(
      owned, reinterpret_cast<const std::uint8_t*>(owned->data()));
  // The size is the true byte count, independent of the stated dimensions, so a test can describe
  // an image that its buffer does not hold.
  p.size = owned->size();
  p.width = width;
  p.height = height;
  p.rowstride = rowstride;
  p.channels = channels;
  return p;
}

// Success becomes "png", so an image that should have been refused shows up as a plain text
// mismatch.
std::string text_of(const support::Expected<std::string, clipboard::Error>& result) {
  return result ? "png" : result.error().text();
}

TEST(ClipboardPaths, OnlyLocalFileUrisBecomePaths) {
  // Scheme and host are matched without regard to case. The last entry shows that paths are raw
  // bytes and need not be valid UTF-8.
  const std::pair<const char*, const char*> local[] = {
      {"file:///tmp/x", "/tmp/x"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE://LocalHost/tmp/a%20b.txt", "/tmp/a b.txt"},
      {"file:///tmp/caf%C3%A9", "/tmp/caf\xc3\xa9"},
      {"file:///tmp/%ff", "/tmp/\xff"},
  };
  for (const auto& [uri, path] : local) {
    auto paths = clipboard::local_paths({uri});
    ASSERT_TRUE(paths) << uri;
    EXPECT_EQ(paths->at(0), path) << uri;
  }
  // Each of these follows a good URI in the list, so one bad entry must refuse the whole paste.
  // The last one hides a slash in an escape, which would change the path's structure once decoded.
  const char* remote[] = {"https://example.com/a.png", "file://host/tmp/x", "trash:///x",
                          "smb://server/share/x",      "file:relative",     "/tmp/plain-path",
                          "file:///tmp/a%2Fb"};
  for (const char* uri : remote) {
    auto paths = clipboard::local_paths({"file:///tmp/ok", uri});
    ASSERT_FALSE(paths) << uri;
    EXPECT_EQ(paths.error().text(), "Paste local files rather than remote URLs.");
  }
}

TEST(ClipboardImages, RgbGetsFullAlphaAndRowPaddingIsSkipped) {
  // 2x2 RGB with two bytes of padding per row; the last row may be short.
  std::string bytes = "\x01\x02\x03\x04\x05\x06PP\x07\x08\x09\x0a\x0b\x0c";
  // With a row stride of 8, the second row starts at byte 8 and needs 2 * 3 = 6 bytes, so 14 bytes
  // are enough, not 2 * 8 = 16.
  auto png = pixels(bytes, 2, 2, 8, 3).encode({});
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  Decoded image = decode(*png);
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.rgba, std::string("\x01\x02\x03\xff\x04\x05\x06\xff\x07\x08\x09\xff"
                                    "\x0a\x0b\x0c\xff"));

  // The length is given because the fourth byte is zero and would otherwise end the string.
  std::string rgba("\x10\x20\x30\x00\x40\x50\x60\x80", 8);
  png = pixels(rgba, 2, 1, 8, 4).encode({});
  ASSERT_TRUE(png);
  EXPECT_EQ(decode(*png).rgba, rgba);  // alpha kept as it is
}

TEST(ClipboardImages, LimitsAndBadPixelsAreRefused) {
  clipboard::ReadLimits limits;
  // The buffers here are empty, yet the message is about the pixel count, so that check comes
  // before the one on the data.
  EXPECT_EQ(text_of(pixels("", 40'000'001, 1, 0, 4).encode(limits)),
            "Clipboard image must contain between 1 and 40000000 pixels.");
  EXPECT_EQ(text_of(pixels("", 0, 5, 0, 4).encode(limits)),
            "Clipboard image must contain between 1 and 40000000 pixels.");
  EXPECT_EQ(text_of(pixels("", SIZE_MAX, 2, 0, 4).encode(limits)),
            "Clipboard image must contain between 1 and 40000000 pixels.");
  const char* invalid = "Clipboard image has invalid or unsupported pixel data.";
  EXPECT_EQ(text_of(pixels(std::string(8, 'x'), 2, 1, 4, 2).encode(limits)), invalid);
  // A row of two RGB pixels takes 6 bytes, so a stride of 5 would make rows overlap.
  EXPECT_EQ(text_of(pixels(std::string(8, 'x'), 2, 1, 5, 3).encode(limits)), invalid);
  EXPECT_EQ(text_of(pixels(std::string(7, 'x'), 2, 1, 8, 4).encode(limits)), invalid);
  // Two rows would need SIZE_MAX + 8 bytes, which wraps around to 7 and would seem to fit in 8, so
  // the sum must be guarded against overflow.
  EXPECT_EQ(text_of(pixels(std::string(8, 'x'), 2, 2, SIZE_MAX, 4).encode(limits)), invalid);
  EXPECT_EQ(text_of(clipboard::encode_rgba(2, 1, "short", limits)), invalid);

  // The limit applies to the encoded file: the 8 raw bytes are below 20, but a PNG's signature and
  // header chunk alone take 33.
  limits.max_image_bytes = 20;
  EXPECT_EQ(text_of(clipboard::encode_rgba(2, 1, std::string(8, 'x'), limits)),
            "Clipboard image exceeds the 20 byte limit.");
  EXPECT_EQ((clipboard::Error{clipboard::Error::Kind::image_too_large, {}, 20971520}.text()),
            "Clipboard image exceeds the 20971520 byte limit.");
}

TEST(ClipboardContent, TooManyFilesAndTextAreConvertedAsTheyCame) {
  clipboard::Files eleven;
  eleven.paths.assign(11, "/tmp/x");
  auto converted = clipboard::convert(eleven, {});
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().text(), "Select up to 10 files at a time.");
  // Text that is present but empty stays an empty string, while a Text without a value becomes
  // Empty.
  converted = clipboard::convert(clipboard::Text{""}, {});
  ASSERT_TRUE(converted);
  EXPECT_EQ(std::get<std::string>(*converted), "");
  converted = clipboard::convert(clipboard::Text{}, {});
  ASSERT_TRUE(converted);
  EXPECT_TRUE(std::holds_alternative<clipboard::Empty>(*converted));
}

}  // namespace
