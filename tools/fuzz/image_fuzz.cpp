// Attachment images: the format sniffer and the bounded first-image decoders, fed from memory
// through fmemopen so that a run is fast enough to reach large sizes and progressive JPEGs.
//
// The first byte picks the limits, the rest is the file:
//   bits 0-3  the decode budget, 16 KiB shifted left by up to 10 (16 MiB);
//   bit 4     ask for a smaller image (`enough` a third of each side), which JPEG may scale to;
//   bit 5     limits one pixel narrower than the header, which every decoder must refuse.
// Invariants: the sniffer reads no more than its signature bytes; a decode keeps within the
// limits (sides, budget) and gives the header's size exactly unless it was allowed to scale,
// and then no less than it was asked for; the preview scaler gives the size it was asked for.
// PNG chunk checksums are set right before decoding, so that mutations of a chunk (the header's
// size, say) reach the decoder instead of stopping at the checksum.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "check.hpp"
#include "store/images/decoders.hpp"
#include "store/images/format.hpp"
#include "store/images/image.hpp"
#include "store/images/pipeline.hpp"
#include "store/images/resample.hpp"

namespace images = orbivel_agent::store::images;
namespace decoders = orbivel_agent::store::images::decoders;

namespace {

struct Closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Memory = std::unique_ptr<std::FILE, Closer>;

Memory open_memory(std::vector<std::uint8_t>& bytes) {
  return Memory(fmemopen(bytes.data(), bytes.size(), "rb"));
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void fix_png_checksums(std::vector<std::uint8_t>& png) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint64_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) return;
    const std::size_t typed = at + 4;
    const uLong crc = crc32(crc32(0, nullptr, 0), &png[typed], static_cast<uInt>(length + 4));
    std::uint8_t* out = &png[typed + 4 + length];
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at = typed + 8 + length;
  }
}

images::ImageResult<images::Dimensions> dimensions(images::Format format, std::FILE* file) {
  switch (format) {
    case images::Format::png:
      return decoders::png_dimensions(file);
    case images::Format::jpeg:
      return decoders::jpeg_dimensions(file);
    case images::Format::gif:
      return decoders::gif_dimensions(file);
    default:
      return decoders::webp_dimensions(file);
  }
}

images::ImageResult<images::RgbaImage> decode(images::Format format, std::FILE* file,
                                              const images::DecodeLimits& limits) {
  switch (format) {
    case images::Format::png:
      return decoders::decode_png(file, limits);
    case images::Format::jpeg:
      return decoders::decode_jpeg(file, limits);
    case images::Format::gif:
      return decoders::decode_gif(file, limits);
    default:
      return decoders::decode_webp(file, limits);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> file(data + 1, data + size);

  const auto format = images::sniff(file);
  const std::size_t head = std::min(file.size(), images::kSignatureBytes);
  FUZZ_CHECK(images::sniff(std::span(file).first(head)) == format);
  if (!format || !images::decodable(*format)) return 0;
  if (*format == images::Format::png) fix_png_checksums(file);

  images::ImageResult<images::Dimensions> header = [&] {
    Memory memory = open_memory(file);
    FUZZ_CHECK(memory);
    return dimensions(*format, memory.get());
  }();
  if (!header) return 0;

  images::DecodeLimits limits;
  limits.max_bytes = std::uint64_t{16384} << std::min(mode & 0x0f, 10);
  limits.max_width = header->width;
  limits.max_height = header->height;
  const bool scaled = (mode & 0x10) != 0;
  const bool narrower = (mode & 0x20) != 0 && header->width > 0;
  if (scaled) limits.enough = {std::max(header->width / 3, 1u), std::max(header->height / 3, 1u)};
  if (narrower) limits.max_width -= 1;

  Memory memory = open_memory(file);
  FUZZ_CHECK(memory);
  const auto image = decode(*format, memory.get(), limits);
  if (!image) return 0;
  FUZZ_CHECK(!narrower);
  FUZZ_CHECK(image->width <= limits.max_width && image->height <= limits.max_height);
  FUZZ_CHECK(image->pixels.size() == std::uint64_t{image->width} * image->height * 4);
  FUZZ_CHECK(image->pixels.size() <= limits.max_bytes);
  if (!scaled) {
    FUZZ_CHECK(image->width == header->width && image->height == header->height);
  } else {
    FUZZ_CHECK(image->width >= limits.enough.width && image->height >= limits.enough.height);
  }

  if (image->width == 0 || image->height == 0) return 0;
  const images::Dimensions target = images::preview_size(*header);
  const images::RgbaImage preview = images::resample(*image, target);
  FUZZ_CHECK(preview.width == target.width && preview.height == target.height);
  FUZZ_CHECK(preview.pixels.size() == std::uint64_t{target.width} * target.height * 4);
  return 0;
}
