// Test images made by the image libraries' own encoders, so no binary fixture is kept in the
// tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/images/image.hpp"

namespace orbivel_agent::store::images::fixtures {

// Every pixel the same colour.
RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a = 255);

std::string png(const RgbaImage& image, bool interlaced = false);
// A 1-bit grayscale PNG of zeros: cheap to make and to store at any size.
std::string png_bilevel(std::uint32_t width, std::uint32_t height);
std::string jpeg(const RgbaImage& image, int quality = 90, bool progressive = false);
std::string jpeg_cmyk(std::uint32_t width, std::uint32_t height, std::uint8_t c, std::uint8_t m,
                      std::uint8_t y, std::uint8_t k);
// A GIF whose logical screen is screen_width by screen_height holding the frames at (0, 0);
// palette index 0 is transparent when `transparent` is set.
struct GifFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t index = 1;  // every pixel's palette index; the palette is black, red, green, blue
};
std::string gif(std::uint32_t screen_width, std::uint32_t screen_height,
                const std::vector<GifFrame>& frames, bool transparent = false,
                bool interlaced = false);
std::string webp_lossy(const RgbaImage& image);
std::string webp_lossless(const RgbaImage& image);
std::string webp_animated(const std::vector<RgbaImage>& frames);

void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orbivel_agent::store::images::fixtures
