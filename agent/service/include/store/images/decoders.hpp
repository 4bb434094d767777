// One reader per decoded format, over a stream positioned at its first byte: a file, or memory
// opened with fmemopen. Each reads the header's size without decoding pixels, or decodes the
// first image to RGBA under the limits: the output must fit `max_bytes` together with the
// decoder's own working memory, and an image larger than the header's size is refused. The
// pipeline (pipeline.hpp) is what the store calls; these are the steps it is made of.
#pragma once

#include <cstdio>

#include "store/images/image.hpp"

namespace orbivel_agent::store::images::decoders {

ImageResult<Dimensions> png_dimensions(std::FILE* file);
ImageResult<RgbaImage> decode_png(std::FILE* file, const DecodeLimits& limits);

ImageResult<Dimensions> jpeg_dimensions(std::FILE* file);
ImageResult<RgbaImage> decode_jpeg(std::FILE* file, const DecodeLimits& limits);

ImageResult<Dimensions> gif_dimensions(std::FILE* file);
ImageResult<RgbaImage> decode_gif(std::FILE* file, const DecodeLimits& limits);

ImageResult<Dimensions> webp_dimensions(std::FILE* file);
ImageResult<RgbaImage> decode_webp(std::FILE* file, const DecodeLimits& limits);

}  // namespace orbivel_agent::store::images::decoders
