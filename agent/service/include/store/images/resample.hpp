// Scaling a decoded image to its preview: area averaging where a side shrinks, bilinear
// interpolation where it grows. Colours are averaged premultiplied by their alpha, so fully
// transparent pixels lend no colour to their neighbours.
#pragma once

#include <cstdint>

#include "store/images/image.hpp"

namespace orbivel_agent::store::images {

inline constexpr std::uint32_t kPreviewBox = 512;

// The size that fits `box` by `box` with the aspect ratio kept: the factor is the smaller of
// box/width and box/height, so small images grow as well; each side is rounded to the nearest
// integer and is at least 1. Neither side of `source` may be 0.
Dimensions preview_size(Dimensions source, std::uint32_t box = kPreviewBox);

// `source` scaled to `target`; both sides of each must be at least 1, and `target` may hold at
// most kPreviewBox * kPreviewBox pixels (the scaler keeps one accumulator per output pixel).
RgbaImage resample(const RgbaImage& source, Dimensions target);

}  // namespace orbivel_agent::store::images
