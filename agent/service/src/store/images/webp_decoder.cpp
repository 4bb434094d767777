// WebP through libwebp; animated files through its demuxer's animation decoder, which yields
// the first frame composed on the canvas. libwebp takes no allocator, so each decode is
// admitted only when its output, the file's bytes and the decoder's working memory for the
// kind of file (estimated from the header's features) fit the budget.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <new>

#include "store/images/decoders.hpp"

namespace orbivel_agent::store::images::decoders {
namespace {

// Upper bound on what webp_dimensions reads, since the features sit at the front of the file and
// the pixel data is not needed for them.
constexpr std::size_t kHeaderBytes = 64 * 1024;

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP decoder was given an invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "WebP bitstream is invalid";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP file uses an unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP decoding was suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP file is truncated";
    default:
      return "WebP decoding failed";
  }
}

// Allocates the whole limit first and then shrinks to what arrived, so a file shorter than the
// limit succeeds with fewer bytes. Reading starts at the stream's current position.
ImageResult<std::vector<std::uint8_t>> read_up_to(std::FILE* file, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(limit);
  } catch (const std::bad_alloc&) {
    return support::unexpected(std::string("Out of memory"));
  }
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  if (std::ferror(file)) return support::unexpected(orbivel_agent::system_error(errno));
  bytes.resize(got);
  return bytes;
}

// Takes the length by seeking to the end, so the stream must be seekable. Bytes appended after the
// length is taken are not read.
ImageResult<std::vector<std::uint8_t>> read_all(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0)
    return support::unexpected(orbivel_agent::system_error(errno));
  const long length = std::ftell(file);
  if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    return support::unexpected(orbivel_agent::system_error(errno));
  }
  return read_up_to(file, static_cast<std::size_t>(length));
}

// Working memory beyond the output: lossless and mixed files keep a 32-bit pixel per pixel,
// lossy ones an alpha plane; the animation decoder keeps two canvases and decodes each frame
// into a buffer of its own.
std::uint64_t working_bytes(const WebPBitstreamFeatures& features, std::uint64_t pixels) {
  // Format 1 is lossy. For 1000x500, or 500,000 pixels, an opaque lossy file adds 0 bytes, one
  // with alpha 500,000 and any other 2,000,000; animation adds another 6,000,000 on top.
  std::uint64_t bytes = features.format == 1 ? (features.has_alpha ? pixels : 0) : pixels * 4;
  if (features.has_animation) bytes += pixels * 8 + pixels * 4;
  return bytes;
}

// Decodes straight into the pixels of `image`, which the caller must already have sized to width *
// height * 4. The image comes in by value and is handed back on success, so no second output
// buffer is needed.
ImageResult<RgbaImage> decode_still(const std::vector<std::uint8_t>& data, RgbaImage image) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    return support::unexpected(std::string("libwebp version mismatch"));
  config.output.colorspace = MODE_RGBA;
  // Marks the buffer as the caller's: libwebp writes within the given stride and size instead of
  // allocating its own output, and WebPFreeDecBuffer leaves these pixels alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image.width * 4);
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  // Runs before the status is tested, so success and failure both release what libwebp attached to
  // the output.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return support::unexpected(status_text(status));
  return image;
}

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Composes only the first frame, then copies it into the presized `image`. The decoder refers to
// the bytes in `data` without copying them, so `data` has to outlive it.
ImageResult<RgbaImage> decode_first_frame(const std::vector<std::uint8_t>& data, RgbaImage image) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options))
    return support::unexpected(std::string("libwebp version mismatch"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData bytes{data.data(), data.size()};
  // Owned from the moment it is created, so each early return below deletes the decoder.
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(
      WebPAnimDecoderNew(&bytes, &options));
  if (!decoder) return support::unexpected(std::string("WebP animation is invalid"));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) {
    return support::unexpected(std::string("WebP animation is invalid"));
  }
  // The copy below takes its length from `image`, not from the canvas, so the two must agree
  // exactly or it would read the wrong number of bytes.
  if (info.canvas_width != image.width || info.canvas_height != image.height) {
    return support::unexpected(std::string(kImageLargerThanHeader));
  }
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
    return support::unexpected(std::string("WebP animation frame is invalid"));
  }
  // The canvas belongs to the decoder and goes away with it on return, hence the copy.
  std::memcpy(image.pixels.data(), canvas, image.pixels.size());
  return image;
}

}  // namespace

ImageResult<Dimensions> webp_dimensions(std::FILE* file) {
  auto head = read_up_to(file, kHeaderBytes);
  SUPPORT_RETURN_IF_ERROR(head);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(head->data(), head->size(), &features);
  if (status != VP8_STATUS_OK) return support::unexpected(status_text(status));
  return Dimensions{static_cast<std::uint32_t>(features.width),
                    static_cast<std::uint32_t>(features.height)};
}

// Reads the whole file, then checks the header's size and the budget before allocating the output,
// so an oversized image is refused before any pixel memory is taken for it.
ImageResult<RgbaImage> decode_webp(std::FILE* file, const DecodeLimits& limits) {
  auto data = read_all(file);
  SUPPORT_RETURN_IF_ERROR(data);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data->data(), data->size(), &features);
  if (status != VP8_STATUS_OK) return support::unexpected(status_text(status));
  const Dimensions size{static_cast<std::uint32_t>(features.width),
                        static_cast<std::uint32_t>(features.height)};
  if (!within_header(size, limits)) return support::unexpected(std::string(kImageLargerThanHeader));
  // The third argument is the memory needed besides the output. A 200,000-byte lossless still of
  // 1000x500 passes 200,000 + 2,000,000 = 2,200,000.
  if (!fits_decode_budget(size, limits, data->size() + working_bytes(features, size.pixels()))) {
    return support::unexpected(std::string(kImageTooLargeToDecode));
  }
  RgbaImage image{size.width, size.height, {}};
  try {
    image.pixels.resize(size.pixels() * 4);
  } catch (const std::bad_alloc&) {
    return support::unexpected(std::string("Out of memory"));
  }
  // WebPDecode does not accept animated files, so they take the demuxer's path. The pixels are
  // moved rather than copied, which keeps one output buffer alive as the budget assumed.
  if (features.has_animation) return decode_first_frame(*data, std::move(image));
  return decode_still(*data, std::move(image));
}

}  // namespace orbivel_agent::store::images::decoders
