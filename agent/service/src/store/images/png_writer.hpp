// Writing a preview as PNG with libpng's simplified write interface.
#pragma once

#include <string>

#include "store/images/image.hpp"

namespace orbivel_agent::store::images {

// The PNG encoding of `image` (8-bit RGBA, default compression).
ImageResult<std::string> encode_png(const RgbaImage& image);

}  // namespace orbivel_agent::store::images
