// JPEG through libjpeg-turbo's jpeglib.h interface. The library's large working buffer is the
// whole-image coefficient buffer of a progressive or multi-scan file; it is counted with the
// output before decoding starts, and max_memory_to_use is set to what remains of the budget
// (which newer releases of the library also enforce themselves).
#include <csetjmp>
#include <cstdio>
#include <new>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "store/images/decoders.hpp"

namespace orbivel_agent::store::images::decoders {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

void on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not failures and go nowhere

struct Reader {
  jpeg_decompress_struct info{};
  ErrorManager errors;
  bool created = false;

  Reader() {
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    errors.base.output_message = on_message;
  }
  ~Reader() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// The functions that call setjmp hold nothing with a destructor, so a longjmp out of the
// library skips no clean-up.
bool read_header(Reader& reader, std::FILE* file) {
  if (setjmp(reader.errors.jump)) return false;
  jpeg_create_decompress(&reader.info);
  reader.created = true;
  jpeg_stdio_src(&reader.info, file);
  jpeg_read_header(&reader.info, TRUE);
  return true;
}

// Chooses the output: RGBA (CMYK for CMYK files, converted per row), scaled by the smallest
// eighth whose sides still reach `enough`, and works out its size.
bool set_output(Reader& reader, Dimensions enough) {
  if (setjmp(reader.errors.jump)) return false;
  const bool cmyk =
      reader.info.jpeg_color_space == JCS_CMYK || reader.info.jpeg_color_space == JCS_YCCK;
  reader.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  reader.info.scale_num = 8;
  reader.info.scale_denom = 8;
  if (enough.width > 0 && enough.height > 0) {
    for (unsigned eighths = 1; eighths < 8; ++eighths) {
      const std::uint64_t width = (std::uint64_t{reader.info.image_width} * eighths + 7) / 8;
      const std::uint64_t height = (std::uint64_t{reader.info.image_height} * eighths + 7) / 8;
      if (width >= enough.width && height >= enough.height) {
        reader.info.scale_num = eighths;
        break;
      }
    }
  }
  jpeg_calc_output_dimensions(&reader.info);
  return true;
}

bool start(Reader& reader, long max_memory) {
  if (setjmp(reader.errors.jump)) return false;
  reader.info.mem->max_memory_to_use = max_memory;
  jpeg_start_decompress(&reader.info);
  return true;
}

// Adobe writes CMYK inverted (as most files are); RGB is each channel times K.
void cmyk_to_rgba(JSAMPROW row, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    JSAMPLE* p = row + std::size_t{x} * 4;
    const unsigned k = p[3];
    p[0] = static_cast<JSAMPLE>((p[0] * k + 127) / 255);
    p[1] = static_cast<JSAMPLE>((p[1] * k + 127) / 255);
    p[2] = static_cast<JSAMPLE>((p[2] * k + 127) / 255);
    p[3] = 0xff;
  }
}

bool read_rows(Reader& reader, RgbaImage& image) {
  if (setjmp(reader.errors.jump)) return false;
  const bool cmyk = reader.info.out_color_space == JCS_CMYK;
  while (reader.info.output_scanline < reader.info.output_height) {
    JSAMPROW row = image.pixels.data() + std::size_t{reader.info.output_scanline} * image.width * 4;
    jpeg_read_scanlines(&reader.info, &row, 1);
    if (cmyk) cmyk_to_rgba(row, image.width);
  }
  jpeg_finish_decompress(&reader.info);
  return true;
}

// The coefficient buffer of every component, with room for each component's sampling factors
// to round its blocks up, and a margin for the rows the library keeps per component.
std::uint64_t working_bytes(const jpeg_decompress_struct& info) {
  const bool whole_image = info.progressive_mode || info.comps_in_scan < info.num_components;
  std::uint64_t bytes = std::uint64_t{info.image_width} * 4 * 64;
  for (int i = 0; whole_image && i < info.num_components; ++i) {
    const jpeg_component_info& component = info.comp_info[i];
    bytes += (std::uint64_t{component.width_in_blocks} + component.h_samp_factor) *
             (std::uint64_t{component.height_in_blocks} + component.v_samp_factor) * DCTSIZE2 *
             sizeof(JCOEF);
  }
  return bytes;
}

}  // namespace

ImageResult<Dimensions> jpeg_dimensions(std::FILE* file) {
  Reader reader;
  if (!read_header(reader, file)) return support::unexpected(std::string(reader.errors.message));
  return Dimensions{reader.info.image_width, reader.info.image_height};
}

ImageResult<RgbaImage> decode_jpeg(std::FILE* file, const DecodeLimits& limits) {
  Reader reader;
  if (!read_header(reader, file)) return support::unexpected(std::string(reader.errors.message));
  if (!within_header({reader.info.image_width, reader.info.image_height}, limits)) {
    return support::unexpected(std::string(kImageLargerThanHeader));
  }
  if (!set_output(reader, limits.enough)) {
    return support::unexpected(std::string(reader.errors.message));
  }
  const Dimensions size{reader.info.output_width, reader.info.output_height};
  if (!fits_decode_budget(size, limits, working_bytes(reader.info))) {
    return support::unexpected(std::string(kImageTooLargeToDecode));
  }
  const std::uint64_t working = limits.max_bytes - size.pixels() * 4;
  if (!start(reader, static_cast<long>(working))) {
    return support::unexpected(std::string(reader.errors.message));
  }
  if (reader.info.output_width != size.width || reader.info.output_height != size.height ||
      reader.info.output_components != 4) {
    return support::unexpected(std::string("JPEG output did not convert to RGBA"));
  }
  RgbaImage image{size.width, size.height, {}};
  try {
    image.pixels.resize(size.pixels() * 4);
  } catch (const std::bad_alloc&) {
    return support::unexpected(std::string("Out of memory"));
  }
  if (!read_rows(reader, image)) return support::unexpected(std::string(reader.errors.message));
  return image;
}

}  // namespace orbivel_agent::store::images::decoders
