/*
 * Encodes RGBA pixels as a PNG held in a string. The same libpng call runs twice over one
 * description of the image, first without a buffer to learn the size, then into a string of that
 * size; if either fails, libpng's message becomes the error.
 */
#include "store/images/png_writer.hpp"

#include <png.h>

#include <cstring>

namespace orbivel_agent::store::images {

ImageResult<std::string> encode_png(const RgbaImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  const auto stride = static_cast<png_int_32>(image.width * 4);

  // The first call measures, the second writes.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), stride, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return support::unexpected(std::move(message));
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), stride,
                                 nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return support::unexpected(std::move(message));
  }
  // The second call stores the count it really wrote in size, so the string is cut to that.
  bytes.resize(size);
  return bytes;
}

}  // namespace orbivel_agent::store::images
