/*
 * Encodes small in-memory images as PNG, JPEG, GIF and WebP and returns the file bytes as strings.
 * Pixels are RGBA, four bytes each in rows without padding, except for the bilevel PNG, the CMYK
 * JPEG and the palette-based GIF. PNG and GIF output is appended to a string through a callback,
 * while the JPEG and WebP encoders allocate a buffer that is copied and then released. Most
 * library calls depend on their order, since headers, defaults and trailers are written or set by
 * particular steps.
 */
#include "store/images/fixtures.hpp"

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <jpeglib.h>

namespace orbivel_agent::store::images::fixtures {
namespace {

// libpng hands over the output in pieces; the io pointer is the string that write_png registered.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
// Has to exist although it does nothing: given a null flush function, libpng would fall back to
// one that treats the io pointer as a FILE.
void png_flush(png_structp) {}
// libpng requires that its error handler doesn't return, hence the throw.
[[noreturn]] void png_fail(png_structp, png_const_charp message) {
  throw std::runtime_error(message);
}

// Test code only: libpng is told to throw, which works through its frames on this platform
// and keeps the fixture short.
std::string write_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour,
                      bool interlaced, const std::vector<const std::uint8_t*>& rows_in) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_flush);
  // libpng refuses more than 1,000,000 pixels a side by default, and png_bilevel is used with a
  // width of 40,000,001.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, bit_depth, colour,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  // libpng takes non-const row pointers but only reads the rows when writing.
  for (auto* row : rows_in) rows.push_back(const_cast<png_bytep>(row));
  // Takes the table of all rows at once because an interlaced image goes over them several times,
  // once for each pass.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a) {
  // Widened before multiplying: 40,000 x 40,000 x 4 is 6.4 billion and would wrap in 32 bits.
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

std::string png(const RgbaImage& image, bool interlaced) {
  std::vector<const std::uint8_t*> rows;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows.push_back(image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  return write_png(image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, interlaced, rows);
}

std::string png_bilevel(std::uint32_t width, std::uint32_t height) {
  // One bit a pixel, rounded up to whole bytes: a width of 37 gives 44 / 8 = 5 bytes.
  const std::vector<std::uint8_t> row((width + 7) / 8, 0);
  // All rows point to the same buffer, so an 8000 x 5000 image needs 1000 bytes of pixels plus the
  // pointer table.
  const std::vector<const std::uint8_t*> rows(height, row.data());
  return write_png(width, height, 1, PNG_COLOR_TYPE_GRAY, false, rows);
}

namespace {

struct JpegErrors {
  jpeg_error_mgr base;
};
// Replaces libjpeg's default handler, which would end the whole process. Like that one it must not
// return.
[[noreturn]] void jpeg_fail(j_common_ptr) {
  throw std::runtime_error("jpeg fixture failed");
}

std::string compress(std::uint32_t width, std::uint32_t height, int components, J_COLOR_SPACE space,
                     const std::vector<std::uint8_t>& pixels, int quality, bool progressive) {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  // Set before jpeg_create_compress, which already reports its own errors through it.
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpeg_fail;
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, the library allocates one and enlarges it as needed. The pointer
  // and size are final only after jpeg_finish_compress, and the caller has to free the buffer.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = space;
  // Picks its defaults from in_color_space, so that must be set already. Quality and progression
  // come afterwards, since this call would reset them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(pixels.data() + std::size_t{info.next_scanline} * width * components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

std::string jpeg(const RgbaImage& image, int quality, bool progressive) {
  // The extended RGBA input skips the fourth byte, so alpha is lost in the JPEG.
  return compress(image.width, image.height, 4, JCS_EXT_RGBA, image.pixels, quality, progressive);
}

std::string jpeg_cmyk(std::uint32_t width, std::uint32_t height, std::uint8_t c, std::uint8_t m,
                      std::uint8_t y, std::uint8_t k) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = c;
    pixels[i + 1] = m;
    pixels[i + 2] = y;
    pixels[i + 3] = k;
  }
  // The four values are stored as given, without inverting them; a test's expected colour depends
  // on that.
  return compress(width, height, 4, JCS_CMYK, pixels, 95, false);
}

namespace {

int gif_append(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  // Returning the full length tells giflib that everything was written; less would count as a
  // write error.
  return length;
}

}  // namespace

std::string gif(std::uint32_t screen_width, std::uint32_t screen_height,
                const std::vector<GifFrame>& frames, bool transparent, bool interlaced) {
  std::string out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, gif_append, &error);
  if (file == nullptr) throw std::runtime_error("EGifOpen failed");
  const GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* palette = GifMakeMapObject(4, colours);
  // Selects GIF89a, the version that has the graphics control blocks written before each frame.
  EGifSetGifVersion(file, true);
  if (EGifPutScreenDesc(file, static_cast<int>(screen_width), static_cast<int>(screen_height), 2, 0,
                        palette) == GIF_ERROR) {
    throw std::runtime_error("EGifPutScreenDesc failed");
  }
  for (const GifFrame& frame : frames) {
    GraphicsControlBlock control{};
    control.TransparentColor = transparent ? 0 : NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    // The null colour map makes the frame use the global palette.
    EGifPutImageDesc(file, 0, 0, static_cast<int>(frame.width), static_cast<int>(frame.height),
                     interlaced, nullptr);
    // One line serves every row. For an interlaced frame giflib expects rows in interlaced order,
    // and with identical rows plain order gives the same image.
    std::vector<GifPixelType> line(frame.width, frame.index);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      EGifPutLine(file, line.data(), static_cast<int>(frame.width));
    }
  }
  // Writes the trailer, so the string is complete only from here on.
  EGifCloseFile(file, &error);
  // giflib works with its own copy of the palette, so this one is released separately.
  GifFreeMapObject(palette);
  return out;
}

std::string webp_lossy(const RgbaImage& image) {
  std::uint8_t* output = nullptr;
  // The stride is in bytes, hence width times 4. The result belongs to libwebp's allocator and
  // goes back through WebPFree.
  const std::size_t size = WebPEncodeRGBA(image.pixels.data(), static_cast<int>(image.width),
                                          static_cast<int>(image.height),
                                          static_cast<int>(image.width * 4), 90, &output);
  std::string out(reinterpret_cast<char*>(output), size);
  WebPFree(output);
  return out;
}

std::string webp_lossless(const RgbaImage& image) {
  std::uint8_t* output = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(
      image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.width * 4), &output);
  std::string out(reinterpret_cast<char*>(output), size);
  WebPFree(output);
  return out;
}

// Needs at least one frame, and all frames of the first one's size, because that size sets the
// canvas and the row stride for each import.
std::string webp_animated(const std::vector<RgbaImage>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  const int width = static_cast<int>(frames.front().width);
  const int height = static_cast<int>(frames.front().height);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  int timestamp = 0;
  for (const RgbaImage& frame : frames) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Lossless coding works on ARGB pixels, so the picture must be told before the import fills
    // it.
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    WebPPictureImportRGBA(&picture, frame.pixels.data(), width * 4);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame marks the end and gives the last frame its duration: two frames start at 0 and
  // 100 ms and the animation ends at 200.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open as well as a failed write, since a stream that didn't open is already in
  // a failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace orbivel_agent::store::images::fixtures
