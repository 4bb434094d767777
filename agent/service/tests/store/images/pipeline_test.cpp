/*
 * Follows an image through the pipeline: its format is told from the first bytes, its size read
 * from the header, its first image decoded to RGBA within limits, then scaled and written as a PNG
 * preview. Each stage is tested by itself before make_preview runs them together, with inputs
 * encoded by the fixtures. Expected pixels are exact where the encoding is lossless and carry a
 * tolerance where it isn't. The last test holds the permits of a DecodeGate to show that a preview
 * waits for one and gives it back.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "store/images/fixtures.hpp"
#include "store/images/format.hpp"
#include "store/images/pipeline.hpp"
#include "store/images/resample.hpp"

namespace orbivel_agent::store::images {
namespace {

namespace fs = std::filesystem;

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("orbivel-images-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Calls with the default name overwrite the same file, so a path returned earlier then leads to
  // the new bytes. Loops are fine with that because they finish one case before writing the next.
  fs::path file(const std::string& bytes, const std::string& name = "image") {
    const fs::path path = dir_ / name;
    fixtures::write_file(path, bytes);
    return path;
  }

  fs::path dir_;
};

std::optional<Format> sniff_text(std::string_view bytes) {
  return sniff(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Sniff, TellsFormatsByTheirSignatureOnly) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside the signatures; a plain C string would end at the
  // first one. The AVIF head is split in two literals because the "f" of "ftyp" would otherwise be
  // read as part of the hex escape.
  const struct {
    std::string_view head;
    std::optional<Format> format;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0"sv, Format::png},
      {"\x89PNG\r\n\x1a"sv, std::nullopt},  // a signature cut short
      {"\xff\xd8\xff\xe0"sv, Format::jpeg},
      {"GIF87a"sv, Format::gif},
      {"GIF89a\x01\0"sv, Format::gif},
      {"GIF88a"sv, std::nullopt},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, Format::webp},
      {"RIFF\x10\0\0\0WAVEfmt "sv, std::nullopt},
      {"BM\x36\0\0\0"sv, Format::bmp},
      {"II*\0\x08\0\0\0"sv, Format::tiff},
      {"MM\0*\0\0\0\x08"sv, Format::tiff},
      {"\0\0\1\0\1\0"sv, Format::ico},
      {"\0\0\2\0\1\0"sv, Format::ico},
      {"P6\n3 2\n255\n"sv, Format::pnm},
      {"P1 3 2"sv, Format::pnm},
      {"P8\n"sv, std::nullopt},
      {"qoif\0\0\0\1"sv, Format::qoi},
      {"\0\0\0\x18"
       "ftypavif"sv,
       Format::iso_media},
      {"hello"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the binary bytes, so a failure message stays readable.
    EXPECT_EQ(sniff_text(c.head), c.format) << ::testing::PrintToString(std::string(c.head));
  }
}

TEST_F(ImageFiles, HeadersGiveTheDeclaredSize) {
  const RgbaImage image = fixtures::solid(37, 21, 10, 20, 30);
  const struct {
    Format format;
    std::string bytes;
  } cases[] = {
      {Format::png, fixtures::png(image)},
      {Format::jpeg, fixtures::jpeg(image)},
      {Format::gif, fixtures::gif(37, 21, {{5, 5, 1}})},
      {Format::webp, fixtures::webp_lossy(image)},
      {Format::webp, fixtures::webp_lossless(image)},
      {Format::webp, fixtures::webp_animated({image, image})},
  };
  for (const auto& c : cases) {
    const fs::path path = file(c.bytes);
    EXPECT_EQ(sniff_file(path).value(), c.format);
    auto size = read_dimensions(path, c.format);
    ASSERT_TRUE(size) << size.error().message;
    // The GIF case has a 5 x 5 frame on a 37 x 21 screen, so it shows that the logical screen
    // counts and not the first frame. The animated WebP likewise reports its canvas.
    EXPECT_EQ(*size, (Dimensions{37, 21}));
  }
}

// The header of a PNG far beyond any limit is read without touching its pixels.
TEST_F(ImageFiles, OversizedHeaderIsReadWithoutDecoding) {
  // The single row packs to 5,000,001 bytes of zeros before compression, which keeps the file
  // small. The size is reported and not refused: reading dimensions applies no limit.
  auto size = read_dimensions(file(fixtures::png_bilevel(40'000'001, 1)), Format::png);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(size->pixels(), 40'000'001u);
}

TEST_F(ImageFiles, DamagedFilesFailWithTheLibrarysText) {
  const std::string png = fixtures::png(fixtures::solid(8, 8, 1, 2, 3));
  const std::string jpeg = fixtures::jpeg(fixtures::solid(8, 8, 1, 2, 3));
  // Dropping 20 bytes from the PNG takes its 12-byte end chunk and cuts into the image data, while
  // keeping only 20 stops inside the header chunk. The WebP string gives its length, 18, because
  // it contains zero bytes.
  const struct {
    Format format;
    std::string bytes;
  } cases[] = {
      {Format::png, png.substr(0, png.size() - 20)},
      {Format::png, png.substr(0, 20)},
      {Format::jpeg, jpeg.substr(0, 40)},
      {Format::gif, "GIF89a\x01"},
      {Format::webp, std::string("RIFF\x10\0\0\0WEBPVP8 \0\0", 18)},
  };
  for (const auto& c : cases) {
    auto decoded = decode_first_image(file(c.bytes), c.format, {8, 8});
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().message.empty());
  }
}

void expect_pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::array<int, 4> rgba,
                  int tolerance = 0) {
  // Rows have no padding: in a 16 x 12 image pixel (15, 11) starts at (11 x 16 + 15) x 4 = 764,
  // the last four of 768 bytes. The coordinates must lie inside the image, as they aren't checked.
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(p[c], rgba[c], tolerance) << "channel " << c << " at " << x << "," << y;
  }
}

TEST_F(ImageFiles, EachFormatDecodesItsFirstImageToRgba) {
  const RgbaImage red = fixtures::solid(16, 12, 250, 10, 10);
  const RgbaImage blue = fixtures::solid(16, 12, 0, 0, 255);
  const RgbaImage clear = fixtures::solid(16, 12, 0, 200, 0, 100);
  const struct {
    std::string name;
    Format format;
    std::string bytes;
    // The CMYK result comes from multiplying each ink value by K and dividing by 255: 255 x 200 /
    // 255 = 200 and 128 x 200 / 255 = 100. A stored 255 thus means no ink.
    std::array<int, 4> pixel;
    // Zero for lossless encodings; JPEG and lossy WebP may shift a channel by a few steps.
    int tolerance;
  } cases[] = {
      {"png", Format::png, fixtures::png(red), {250, 10, 10, 255}, 0},
      {"png with alpha", Format::png, fixtures::png(clear), {0, 200, 0, 100}, 0},
      {"interlaced png", Format::png, fixtures::png(red, true), {250, 10, 10, 255}, 0},
      {"bilevel png", Format::png, fixtures::png_bilevel(16, 12), {0, 0, 0, 255}, 0},
      {"jpeg", Format::jpeg, fixtures::jpeg(red), {250, 10, 10, 255}, 6},
      {"progressive jpeg", Format::jpeg, fixtures::jpeg(red, 90, true), {250, 10, 10, 255}, 6},
      {"cmyk jpeg",
       Format::jpeg,
       fixtures::jpeg_cmyk(16, 12, 255, 128, 255, 200),
       {200, 100, 200, 255},
       3},
      {"gif, first of two frames",
       Format::gif,
       fixtures::gif(16, 12, {{16, 12, 1}, {16, 12, 3}}),
       {255, 0, 0, 255},
       0},
      {"interlaced gif",
       Format::gif,
       fixtures::gif(16, 12, {{16, 12, 2}}, false, true),
       {0, 255, 0, 255},
       0},
      {"gif, transparent index",
       Format::gif,
       fixtures::gif(16, 12, {{16, 12, 0}}, true),
       {0, 0, 0, 0},
       0},
      {"lossy webp", Format::webp, fixtures::webp_lossy(red), {250, 10, 10, 255}, 8},
      {"lossless webp", Format::webp, fixtures::webp_lossless(clear), {0, 200, 0, 100}, 0},
      {"animated webp, first frame",
       Format::webp,
       fixtures::webp_animated({blue, red}),
       {0, 0, 255, 255},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_first_image(file(c.bytes), c.format, {16, 12});
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->width, 16u);
    ASSERT_EQ(decoded->height, 12u);
    expect_pixel(*decoded, 0, 0, c.pixel, c.tolerance);
    // The corner opposite the first pixel, so a decode that stops early or misplaces its rows
    // shows up.
    expect_pixel(*decoded, 15, 11, c.pixel, c.tolerance);
  }
}

TEST_F(ImageFiles, GifCanvasOutsideTheFirstFrameIsTransparent) {
  auto decoded =
      decode_first_image(file(fixtures::gif(10, 10, {{4, 3, 1}})), Format::gif, {10, 10});
  ASSERT_TRUE(decoded) << decoded.error().message;
  // (3, 2) is the last pixel of the 4 x 3 frame; the next two checks are its neighbours just to
  // the right and just below.
  expect_pixel(*decoded, 3, 2, {255, 0, 0, 255});
  expect_pixel(*decoded, 4, 2, {0, 0, 0, 0});
  expect_pixel(*decoded, 3, 3, {0, 0, 0, 0});
}

// A decode may neither exceed the size it was promised nor allocate past its budget.
TEST_F(ImageFiles, DecodesStayWithinTheirLimits) {
  const RgbaImage image = fixtures::solid(64, 64, 1, 2, 3);
  const struct {
    Format format;
    std::string bytes;
  } cases[] = {
      {Format::png, fixtures::png(image)},
      {Format::jpeg, fixtures::jpeg(image, 90, true)},
      {Format::gif, fixtures::gif(64, 64, {{64, 64, 1}})},
      {Format::webp, fixtures::webp_lossless(image)},
      {Format::webp, fixtures::webp_animated({image})},
  };
  for (const auto& c : cases) {
    const fs::path path = file(c.bytes);
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_TRUE(decode_first_image(path, c.format, {64, 64}));
    // One pixel less than the real width, and then the height, is enough for a refusal: the
    // promised size is a bound and the image isn't cropped to it.
    EXPECT_FALSE(decode_first_image(path, c.format, {63, 64}));
    EXPECT_FALSE(decode_first_image(path, c.format, {64, 63}));
    // The output alone fits, the decoder's working memory does not.
    auto starved = decode_first_image(path, c.format, {64, 64, 64 * 64 * 4 + 512});
    // The budget is 16,384 bytes of output plus 512. For GIF the outcome is left open; the other
    // decoders must fail.
    if (c.format != Format::gif) {
      EXPECT_FALSE(starved);
    }
    // One byte less than the RGBA output itself, which no format can meet.
    EXPECT_FALSE(decode_first_image(path, c.format, {64, 64, 64 * 64 * 4 - 1}));
  }
}

// A JPEG may decode at a scale of eighths, never below what was asked for.
TEST_F(ImageFiles, JpegDecodesScaledWhenASmallerImageIsEnough) {
  const fs::path path = file(fixtures::jpeg(fixtures::solid(800, 600, 30, 60, 90)));
  const struct {
    // The smallest scale that reaches both sides is taken. For 101 x 75 one eighth gives a width
    // of 100, too little, so two eighths give 200 x 150; for 512 x 384 five eighths give 500, so
    // six give 600 x 450. A request of 0 x 0 means full size.
    Dimensions enough, decoded;
  } cases[] = {
      {{0, 0}, {800, 600}},     {{100, 75}, {100, 75}},   {{101, 75}, {200, 150}},
      {{512, 384}, {600, 450}}, {{800, 600}, {800, 600}},
  };
  for (const auto& c : cases) {
    auto decoded =
        decode_first_image(path, Format::jpeg, {800, 600, DecodeLimits{}.max_bytes, c.enough});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ((Dimensions{decoded->width, decoded->height}), c.decoded);
    expect_pixel(*decoded, 0, 0, {30, 60, 90, 255}, 4);
  }
}

TEST(PreviewSize, FitsTheBoxAndRoundsEachSide) {
  // The longer side becomes 512, also for images that have to grow. The other is rounded: 3 x 1
  // gives 170.67, so 171. It never drops below 1: for 1 x 40,000,000 the width would round to 0.
  const struct {
    Dimensions source;
    Dimensions preview;
  } cases[] = {
      {{100, 50}, {512, 256}},     {{4000, 3000}, {512, 384}}, {{512, 512}, {512, 512}},
      {{1, 1}, {512, 512}},        {{3, 1}, {512, 171}},       {{1000, 1}, {512, 1}},
      {{1, 40'000'000}, {1, 512}}, {{8000, 5000}, {512, 320}}, {{513, 100}, {512, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_size(c.source), c.preview) << c.source.width << "x" << c.source.height;
  }
}

TEST(Resample, AveragesAreasWhenShrinkingAndInterpolatesWhenGrowing) {
  RgbaImage stripes{4, 1, {0, 0, 0, 255, 0, 0, 0, 255, 200, 200, 200, 255, 200, 200, 200, 255}};
  const RgbaImage half = resample(stripes, {2, 1});
  expect_pixel(half, 0, 0, {0, 0, 0, 255});
  expect_pixel(half, 1, 0, {200, 200, 200, 255});
  const RgbaImage third = resample(stripes, {3, 1});  // windows of 4/3 pixels
  // The middle window runs from 1.33 to 2.67 and covers equal parts of black and 200, hence 100.
  expect_pixel(third, 1, 0, {100, 100, 100, 255});

  RgbaImage pair{2, 1, {0, 0, 0, 255, 100, 100, 100, 255}};
  // Pixel centres are mapped back to the source: target 1 falls at 1.5 / 2 - 0.5 = 0.25, giving
  // 25, and target 2 at 0.75, giving 75. The outer two fall beyond the end centres and take the
  // edge pixels' values.
  const RgbaImage grown = resample(pair, {4, 1});
  expect_pixel(grown, 0, 0, {0, 0, 0, 255});
  expect_pixel(grown, 1, 0, {25, 25, 25, 255});
  expect_pixel(grown, 2, 0, {75, 75, 75, 255});
  expect_pixel(grown, 3, 0, {100, 100, 100, 255});

  // A uniform image must stay uniform up to the far corner, which holds only if the weights of
  // each target pixel add up to one.
  const RgbaImage solid = resample(fixtures::solid(7, 5, 9, 99, 199, 255), {512, 366});
  expect_pixel(solid, 0, 0, {9, 99, 199, 255});
  expect_pixel(solid, 511, 365, {9, 99, 199, 255});
}

TEST(Resample, TransparentPixelsLendNoColour) {
  RgbaImage image{2, 1, {255, 0, 0, 255, 0, 255, 0, 0}};
  const RgbaImage one = resample(image, {1, 1});
  // Alpha averages to 127.5 and rounds to 128. Colour is weighted by alpha, so the invisible green
  // adds nothing and red stays at 255 instead of being halved.
  expect_pixel(one, 0, 0, {255, 0, 0, 128});
}

// Reads previews back with libpng's simplified interface and not with the pipeline's own decoder,
// so a mistake shared by its writing and reading can't cancel out.
RgbaImage read_png_bytes(const std::string& bytes) {
  png_image image;
  // libpng needs the struct zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  // Has to come before PNG_IMAGE_SIZE, which works out the buffer size from the chosen format.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr));
  return out;
}

TEST_F(ImageFiles, PreviewIsAPngOfTheFittedSize) {
  auto preview = make_preview(file(fixtures::jpeg(fixtures::solid(100, 50, 0, 0, 250))),
                              Format::jpeg, {100, 50});
  ASSERT_TRUE(preview) << preview.error().message;
  const RgbaImage decoded = read_png_bytes(*preview);
  // The 100 x 50 source is enlarged by 5.12 to fill the box.
  EXPECT_EQ(decoded.width, 512u);
  EXPECT_EQ(decoded.height, 256u);
  expect_pixel(decoded, 300, 100, {0, 0, 250, 255}, 6);
}

// The largest image accepted decodes within the allocation limit.
TEST_F(ImageFiles, FortyMegapixelPngGetsAPreview) {
  // As RGBA this image takes 8000 x 5000 x 4 = 160,000,000 bytes, although the file is tiny.
  auto preview = make_preview(file(fixtures::png_bilevel(8000, 5000)), Format::png, {8000, 5000});
  ASSERT_TRUE(preview) << preview.error().message;
  const RgbaImage decoded = read_png_bytes(*preview);
  EXPECT_EQ(decoded.width, 512u);
  EXPECT_EQ(decoded.height, 320u);
}

TEST_F(ImageFiles, DecodesWaitForAPermitOfTheGate) {
  DecodeGate gate(2);
  std::optional<DecodeGate::Permit> first = gate.try_acquire();
  std::optional<DecodeGate::Permit> second = gate.try_acquire();
  ASSERT_TRUE(first && second);
  // try_acquire returns at once with nothing when both permits are taken; it doesn't wait.
  EXPECT_FALSE(gate.try_acquire());

  const fs::path path = file(fixtures::png(fixtures::solid(4, 4, 1, 1, 1)));
  std::optional<ImageResult<std::string>> result;
  std::thread decode([&] { result = make_preview(path, Format::png, {4, 4}, gate); });
  // Returns once the decode thread is queued at the gate. Without it the next check could pass
  // merely because the thread hadn't started yet.
  gate.wait_for_waiters(1);
  EXPECT_FALSE(result.has_value());  // still waiting: both permits are held
  // Frees one permit, which lets the waiting decode run.
  first.reset();
  // Joined before result is read again, since the other thread writes it.
  decode.join();
  ASSERT_TRUE(result && *result);
  // second is still held, so the permit found here has to be the one the decode used.
  EXPECT_TRUE(gate.try_acquire());  // the decode gave its permit back
}

}  // namespace
}  // namespace orbivel_agent::store::images
