// The values the attachment image pipeline passes between its steps: what the leading bytes
// of a file say it is, the size its header declares, the limits a decode runs under and the
// decoded pixels.
//
// Every failure is the agent's error value whose text is that of the facility that failed (the
// image library, the file system) or one of the fixed sentences below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_directory/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::store::images {

template <typename T>
using ImageResult = support::Expected<T, orbivel_agent::Error>;

// Formats told apart by their signature. Only the first four are decoded; the others are
// recognised so that, say, a BMP sent as "image/png" is refused as a mismatch rather than as
// an unknown format.
enum class Format { png, jpeg, gif, webp, bmp, tiff, ico, pnm, qoi, iso_media };

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
  bool operator==(const Dimensions&) const = default;
};

// The decoder may produce an image no larger than the header promised and may allocate no
// more than `max_bytes` for it, output included. When `enough` is set, a decoder that can
// scale while it decodes (JPEG's DCT scaling) may deliver a smaller image whose sides are
// still at least those: a preview needs no more, and it costs a fraction of the memory.
struct DecodeLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_bytes = 268'435'456;
  Dimensions enough{};
};

// 8-bit RGBA, not premultiplied, rows packed without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr std::string_view kImageTooLargeToDecode =
    "image needs more memory to decode than the decoder may use";
inline constexpr std::string_view kImageLargerThanHeader =
    "decoded image is larger than its header declared";

inline bool within_header(Dimensions dimensions, const DecodeLimits& limits) {
  return dimensions.width <= limits.max_width && dimensions.height <= limits.max_height;
}

// Whether a decode of `dimensions` may allocate its RGBA output plus `extra` working bytes
// within `limits`; checked before anything is allocated.
inline bool fits_decode_budget(Dimensions dimensions, const DecodeLimits& limits,
                               std::uint64_t extra = 0) {
  const std::uint64_t output = dimensions.pixels() * 4;  // cannot overflow: both below 2^32
  return output <= limits.max_bytes && extra <= limits.max_bytes - output;
}

}  // namespace orbivel_agent::store::images
