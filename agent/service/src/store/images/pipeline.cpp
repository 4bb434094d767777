/*
 * Turns an image file on disk into a PNG preview, and also reports which format its leading bytes
 * match and what dimensions its header gives. Each entry point that takes a path opens the file
 * afresh and passes the stream to a decoder picked by format. A preview runs through target size,
 * gate permit, signature check, decode, resample and encode, and a failing step ends it with an
 * error text.
 */
#include "store/images/pipeline.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "store/images/decoders.hpp"
#include "store/images/format.hpp"
#include "store/images/png_writer.hpp"
#include "store/images/resample.hpp"

namespace orbivel_agent::store::images {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

ImageResult<File> open_file(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) return support::unexpected(orbivel_agent::system_error(errno));
  return file;
}

// Tests the error flag before rewinding, because rewind clears it. The rewind puts the stream back
// at byte 0 for a decoder that follows. A file shorter than the signature is no error: only the
// bytes that arrived are matched.
ImageResult<std::optional<Format>> sniff_open(std::FILE* file) {
  std::array<std::uint8_t, kSignatureBytes> head{};
  const std::size_t got = std::fread(head.data(), 1, head.size(), file);
  if (std::ferror(file)) return support::unexpected(orbivel_agent::system_error(errno));
  std::rewind(file);
  return sniff(std::span<const std::uint8_t>(head.data(), got));
}

constexpr std::string_view kNotDecodable = "image format cannot be decoded";

}  // namespace

// Must agree with the cases of the two switches below, which answer kNotDecodable for other
// formats.
bool decodable(Format format) {
  return format == Format::png || format == Format::jpeg || format == Format::gif ||
         format == Format::webp;
}

ImageResult<std::optional<Format>> sniff_file(const std::filesystem::path& path) {
  auto file = open_file(path);
  SUPPORT_RETURN_IF_ERROR(file);
  return sniff_open(file->get());
}

ImageResult<Dimensions> read_dimensions(const std::filesystem::path& path, Format format) {
  auto file = open_file(path);
  SUPPORT_RETURN_IF_ERROR(file);
  switch (format) {
    case Format::png:
      return decoders::png_dimensions(file->get());
    case Format::jpeg:
      return decoders::jpeg_dimensions(file->get());
    case Format::gif:
      return decoders::gif_dimensions(file->get());
    case Format::webp:
      return decoders::webp_dimensions(file->get());
    default:
      return support::unexpected(std::string(kNotDecodable));
  }
}

// Checks the signature on the same open stream that is then decoded, so a file replaced since its
// format was recorded does not reach the wrong decoder. An unrecognised signature is an empty
// optional, which differs from every format and fails here too.
ImageResult<RgbaImage> decode_first_image(const std::filesystem::path& path, Format format,
                                          const DecodeLimits& limits) {
  auto file = open_file(path);
  SUPPORT_RETURN_IF_ERROR(file);
  auto found = sniff_open(file->get());
  SUPPORT_RETURN_IF_ERROR(found);
  if (*found != format)
    return support::unexpected(std::string("image format changed while it was read"));
  switch (format) {
    case Format::png:
      return decoders::decode_png(file->get(), limits);
    case Format::jpeg:
      return decoders::decode_jpeg(file->get(), limits);
    case Format::gif:
      return decoders::decode_gif(file->get(), limits);
    case Format::webp:
      return decoders::decode_webp(file->get(), limits);
    default:
      return support::unexpected(std::string(kNotDecodable));
  }
}

ImageResult<std::string> make_preview(const std::filesystem::path& path, Format format,
                                      Dimensions header, DecodeGate& gate) {
  // preview_size divides by both sides, so zero has to be turned away first.
  if (header.width == 0 || header.height == 0) {
    return support::unexpected(std::string("image has no pixels"));
  }
  const Dimensions target = preview_size(header);
  // The permit stays in scope until the function returns, so it covers resampling and encoding as
  // well as the decode.
  const DecodeGate::Permit permit = gate.acquire();
  // Passing the target as the size that is enough lets the JPEG decoder scale down early: for a
  // 4000x3000 header and a 400x300 target, one eighth gives 500x375, which still reaches it.
  auto decoded = decode_first_image(
      path, format, {header.width, header.height, DecodeLimits{}.max_bytes, target});
  SUPPORT_RETURN_IF_ERROR(decoded);
  if (decoded->width == 0 || decoded->height == 0) {
    return support::unexpected(std::string("image has no pixels"));
  }
  // The preview's size follows the header (the attachment's recorded size); the decode is
  // never larger than that, and may be smaller where the decoder scaled on the way.
  const RgbaImage preview = resample(*decoded, target);
  decoded->pixels = {};
  return encode_png(preview);
}

}  // namespace orbivel_agent::store::images
