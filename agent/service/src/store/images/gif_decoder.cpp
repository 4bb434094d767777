// GIF through giflib, record by record: the first image is decoded line by line onto a
// canvas of the logical screen's size and the rest of the file is never read. Reading the
// whole file into memory (DGifSlurp) would decode every frame of an animation first.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <new>

#include "store/images/decoders.hpp"

namespace orbivel_agent::store::images::decoders {
namespace {

// Read callback for giflib, which passes the FILE given to DGifOpen back in UserData. At the end
// of the file the count is smaller than requested, which giflib treats as a read error.
int read_from_file(GifFileType* gif, GifByteType* buffer, int length) {
  auto* file = static_cast<std::FILE*>(gif->UserData);
  return static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(length), file));
}

// GifErrorString returns null for a code it does not know, and a std::string must not be built
// from null.
std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? std::string(text) : std::string("GIF decoding failed");
}

// Owns the giflib handle but not the FILE, which stays with the caller. If opening fails, get()
// returns null and last_error() falls back to the code that DGifOpen stored, as there is no handle
// to ask.
class Gif {
 public:
  // DGifOpen already reads the header and the logical screen descriptor, so the canvas size is
  // available right after construction.
  explicit Gif(std::FILE* file) { gif_ = DGifOpen(file, read_from_file, &error_); }
  ~Gif() {
    int ignored = 0;
    if (gif_ != nullptr) DGifCloseFile(gif_, &ignored);
  }
  Gif(const Gif&) = delete;
  Gif& operator=(const Gif&) = delete;

  GifFileType* get() const { return gif_; }
  std::string last_error() const { return gif_error(gif_ != nullptr ? gif_->Error : error_); }

 private:
  GifFileType* gif_ = nullptr;
  int error_ = 0;
};

// Lines of an interlaced image arrive in four passes.
constexpr std::array<int, 4> kPassStart{0, 4, 2, 1};
constexpr std::array<int, 4> kPassStep{8, 8, 4, 2};

// Draws the image whose descriptor DGifGetImageDesc has just read onto the canvas passed in, and
// returns that canvas. The frame may be smaller than the canvas or reach beyond it.
ImageResult<RgbaImage> decode_first_frame(GifFileType* gif, RgbaImage image,
                                          int transparent_index) {
  const GifImageDesc& frame = gif->Image;
  // The frame's own colour map takes precedence over the global one of the file.
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr) return support::unexpected(std::string("GIF image has no colour map"));

  std::vector<GifPixelType> line;
  try {
    line.resize(static_cast<std::size_t>(frame.Width));
  } catch (const std::bad_alloc&) {
    return support::unexpected(std::string("Out of memory"));
  }
  // A line or pixel outside the canvas is skipped here, after it has been read: giflib delivers
  // the lines in sequence, so none can be left out of the reading.
  auto compose = [&](int y) {
    const long canvas_y = long{frame.Top} + y;
    if (canvas_y < 0 || canvas_y >= long{image.height}) return;
    for (int x = 0; x < frame.Width; ++x) {
      const long canvas_x = long{frame.Left} + x;
      if (canvas_x < 0 || canvas_x >= long{image.width}) continue;
      const int index = line[static_cast<std::size_t>(x)];
      // Skipped pixels keep the canvas value of zero and so stay transparent. The second test also
      // keeps the index within the colour map.
      if (index == transparent_index || index >= colours->ColorCount) continue;
      const GifColorType& colour = colours->Colors[index];
      // Four bytes per pixel, row by row: with a width of 10, the pixel at x 3 and y 2 starts at
      // byte (2 * 10 + 3) * 4 = 92.
      std::uint8_t* p =
          image.pixels.data() + (std::size_t(canvas_y) * image.width + std::size_t(canvas_x)) * 4;
      p[0] = colour.Red;
      p[1] = colour.Green;
      p[2] = colour.Blue;
      p[3] = 0xff;
    }
  };
  auto read_line = [&](int y) -> bool {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
    compose(y);
    return true;
  };
  if (frame.Interlace) {
    for (std::size_t pass = 0; pass < kPassStart.size(); ++pass) {
      for (int y = kPassStart[pass]; y < frame.Height; y += kPassStep[pass]) {
        if (!read_line(y)) return support::unexpected(gif_error(gif->Error));
      }
    }
  } else {
    for (int y = 0; y < frame.Height; ++y) {
      if (!read_line(y)) return support::unexpected(gif_error(gif->Error));
    }
  }
  return image;
}

}  // namespace

// Reports the logical screen, not the first frame, because that is the size of the canvas
// decode_gif returns.
ImageResult<Dimensions> gif_dimensions(std::FILE* file) {
  Gif gif(file);
  if (gif.get() == nullptr) return support::unexpected(gif.last_error());
  return Dimensions{static_cast<std::uint32_t>(std::max(gif.get()->SWidth, 0)),
                    static_cast<std::uint32_t>(std::max(gif.get()->SHeight, 0))};
}

ImageResult<RgbaImage> decode_gif(std::FILE* file, const DecodeLimits& limits) {
  Gif gif(file);
  if (gif.get() == nullptr) return support::unexpected(gif.last_error());
  const Dimensions size{static_cast<std::uint32_t>(std::max(gif.get()->SWidth, 0)),
                        static_cast<std::uint32_t>(std::max(gif.get()->SHeight, 0))};
  // Both size checks run before the canvas is allocated, so the dimensions a file claims cannot by
  // themselves cause a huge allocation.
  if (!within_header(size, limits)) return support::unexpected(std::string(kImageLargerThanHeader));
  if (!fits_decode_budget(size, limits)) {
    return support::unexpected(std::string(kImageTooLargeToDecode));
  }
  RgbaImage image{size.width, size.height, {}};
  try {
    image.pixels.assign(size.pixels() * 4, 0);  // uncovered canvas stays transparent
  } catch (const std::bad_alloc&) {
    return support::unexpected(std::string("Out of memory"));
  }

  // The transparent index comes from a graphics control extension ahead of the image, so it is
  // carried across loop rounds. The initial value is -1, which no pixel index equals.
  int transparent_index = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      return support::unexpected(gif.last_error());
    }
    switch (type) {
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
          return support::unexpected(gif.last_error());
        }
        // giflib puts the number of data bytes in block[0] and the data after it, and the control
        // data takes four bytes. If the conversion fails, the previous index stays in force.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
          GraphicsControlBlock control{};
          if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
            transparent_index = control.TransparentColor;
          }
        }
        // The remaining sub-blocks must be read to the end, or the next DGifGetRecordType would
        // take extension data for a record type.
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
            return support::unexpected(gif.last_error());
          }
        }
        break;
      }
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return support::unexpected(gif.last_error());
        // Returns with the first image, so the loop goes round again only after extensions.
        return decode_first_frame(gif.get(), std::move(image), transparent_index);
      case TERMINATE_RECORD_TYPE:
        return support::unexpected(std::string("GIF file holds no image"));
      default:
        return support::unexpected(std::string("GIF record of an unknown type"));
    }
  }
}

}  // namespace orbivel_agent::store::images::decoders
