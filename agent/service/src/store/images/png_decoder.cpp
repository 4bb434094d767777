// PNG through libpng's full read interface rather than its simplified one: only the full
// interface lets the decoder set user limits and its own allocator, which is how every byte
// libpng allocates for itself is counted against the decode budget.
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "store/images/decoders.hpp"

namespace orbivel_agent::store::images::decoders {
namespace {

// libpng's allocations, with the size kept in front of each block so that frees can be
// counted too. A request past the budget answers null, which libpng reports as out of memory.
struct Budget {
  std::uint64_t limit = 0;
  std::uint64_t in_use = 0;
};

constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  if (size > budget->limit - budget->in_use) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->in_use += size;
  return block + kBlockHeader;
}

void budget_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  budget->in_use -= size;
  std::free(block);
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Budget budget;
  char message[256] = "";

  ~Reader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void on_error(png_structp png, png_const_charp text) {
  auto* reader = static_cast<Reader*>(png_get_error_ptr(png));
  std::snprintf(reader->message, sizeof reader->message, "%s", text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The set-up of a reader; `budget` bounds libpng's own allocations.
bool open_reader(Reader& reader, std::FILE* file, std::uint64_t budget) {
  reader.budget.limit = budget;
  reader.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning,
                                        &reader.budget, budget_malloc, budget_free);
  if (reader.png == nullptr) {
    std::snprintf(reader.message, sizeof reader.message, "%s", "libpng could not start");
    return false;
  }
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) {
    std::snprintf(reader.message, sizeof reader.message, "%s", "Out of memory");
    return false;
  }
  png_init_io(reader.png, file);
  return true;
}

// The functions that call setjmp hold nothing with a destructor, so a longjmp out of libpng
// skips no clean-up.
bool read_info(Reader& reader, std::uint32_t max_width, std::uint32_t max_height) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_set_user_limits(reader.png, max_width, max_height);
  png_read_info(reader.png, reader.info);
  return true;
}

// Every colour type, bit depth and interlace becomes 8-bit RGBA rows.
bool set_rgba_output(Reader& reader) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_set_expand(reader.png);
  png_set_strip_16(reader.png);
  png_set_gray_to_rgb(reader.png);
  png_set_add_alpha(reader.png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  return true;
}

bool read_rows(Reader& reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_read_image(reader.png, rows);
  return true;
}

constexpr std::uint32_t kPngMaxSide = 0x7fffffff;

}  // namespace

ImageResult<Dimensions> png_dimensions(std::FILE* file) {
  Reader reader;
  if (!open_reader(reader, file, DecodeLimits{}.max_bytes) ||
      !read_info(reader, kPngMaxSide, kPngMaxSide)) {
    return support::unexpected(std::string(reader.message));
  }
  return Dimensions{png_get_image_width(reader.png, reader.info),
                    png_get_image_height(reader.png, reader.info)};
}

ImageResult<RgbaImage> decode_png(std::FILE* file, const DecodeLimits& limits) {
  Reader reader;
  if (!open_reader(reader, file, limits.max_bytes) ||
      !read_info(reader, limits.max_width, limits.max_height)) {
    return support::unexpected(std::string(reader.message));
  }
  const Dimensions size{png_get_image_width(reader.png, reader.info),
                        png_get_image_height(reader.png, reader.info)};
  if (!within_header(size, limits)) return support::unexpected(std::string(kImageLargerThanHeader));
  // The output and its row table come out of the same budget as libpng's own blocks.
  const std::uint64_t row_table = std::uint64_t{size.height} * sizeof(png_bytep);
  if (!fits_decode_budget(size, limits, reader.budget.in_use + row_table)) {
    return support::unexpected(std::string(kImageTooLargeToDecode));
  }
  reader.budget.limit -= size.pixels() * 4 + row_table;
  if (!set_rgba_output(reader)) return support::unexpected(std::string(reader.message));
  if (png_get_rowbytes(reader.png, reader.info) != std::size_t{size.width} * 4) {
    return support::unexpected(std::string("PNG rows did not convert to RGBA"));
  }

  RgbaImage image{size.width, size.height, {}};
  std::vector<png_bytep> rows;
  try {
    image.pixels.resize(size.pixels() * 4);
    rows.resize(size.height);
  } catch (const std::bad_alloc&) {
    return support::unexpected(std::string("Out of memory"));
  }
  for (std::uint32_t y = 0; y < size.height; ++y) {
    rows[y] = image.pixels.data() + std::size_t{y} * size.width * 4;
  }
  if (!read_rows(reader, rows.data())) return support::unexpected(std::string(reader.message));
  return image;
}

}  // namespace orbivel_agent::store::images::decoders
