/*
 * Exercises check_turn_attachments, which compares the files of one turn with an adapter's
 * declared limits. Each test starts from the small declaration built here, changes at most a few
 * fields, and passes files through a helper that reduces the answer to either no breach or the
 * breach found. The limits are tiny so that a case can sit exactly on a bound or one past it,
 * while the overflow tests raise them to the top of the integer range.
 */
#include "adapter_protocol/attachment_limits.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace adapter_protocol::capabilities {
namespace {

using Breach = AttachmentLimitBreach;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

AttachmentCapabilities declaration() {
  AttachmentCapabilities caps;
  caps.supported = true;
  caps.mime_types = {"text/plain", "image/png"};
  caps.max_count = 3;
  caps.max_total_bytes = 100;
  caps.max_file_bytes = 60;
  caps.max_image_pixels = 12;
  caps.image_only_turns = true;
  return caps;
}

AttachmentRef file(std::uint64_t size, std::string mime = "text/plain",
                   std::optional<std::uint32_t> width = {},
                   std::optional<std::uint32_t> height = {}) {
  return {"att", "f", std::move(mime), size, width, height};
}

// Turns the success case into nullopt, so accepted and refused turns can be compared with the same
// EXPECT_EQ; text says whether the turn also carries text input.
std::optional<Breach> breach(const AttachmentCapabilities& caps,
                             const std::vector<AttachmentRef>& files, bool text = true) {
  auto result = check_turn_attachments(caps, files, text);
  if (result) return std::nullopt;
  return result.error();
}

TEST(AttachmentLimits, EveryLimitIsInclusive) {
  const auto caps = declaration();
  EXPECT_EQ(breach(caps, {file(1), file(1), file(1)}), std::nullopt);
  EXPECT_EQ(breach(caps, {file(1), file(1), file(1), file(1)}), Breach::too_many);
  EXPECT_EQ(breach(caps, {file(60)}), std::nullopt);
  EXPECT_EQ(breach(caps, {file(61)}), Breach::file_too_large);
  EXPECT_EQ(breach(caps, {file(50), file(50)}), std::nullopt);
  // The sum is 101 against a total of 100, while both files stay under the 60-byte file limit.
  EXPECT_EQ(breach(caps, {file(50), file(51)}), Breach::total_too_large);
  EXPECT_EQ(breach(caps, {file(1, "image/png", 3, 4)}), std::nullopt);
  // The limit is on the product, not on a side: 3 x 4 = 12 fits, 13 x 1 = 13 does not.
  EXPECT_EQ(breach(caps, {file(1, "image/png", 13, 1)}), Breach::image_too_large);
}

TEST(AttachmentLimits, AnOverflowingSumIsOverEveryTotal) {
  auto caps = declaration();
  caps.max_file_bytes = kMax;
  caps.max_total_bytes = kMax;
  EXPECT_EQ(breach(caps, {file(kMax)}), std::nullopt);
  EXPECT_EQ(breach(caps, {file(kMax - 1), file(1)}), std::nullopt);
  EXPECT_EQ(breach(caps, {file(kMax), file(1)}), Breach::total_too_large);
  // Each size is 2^63, so a plain 64-bit sum would wrap to 0 and look as if it fitted.
  EXPECT_EQ(breach(caps, {file(kMax / 2 + 1), file(kMax / 2 + 1)}), Breach::total_too_large);
}

TEST(AttachmentLimits, PixelsNeedBothDimensionsAndUseA64BitProduct) {
  auto caps = declaration();
  // With one dimension missing there is no product to compare, so 1000 passes even though the
  // limit is 12.
  EXPECT_EQ(breach(caps, {file(1, "image/png", 1000, std::nullopt)}), std::nullopt);
  EXPECT_EQ(breach(caps, {file(1, "image/png", std::nullopt, 1000)}), std::nullopt);
  // The product of two 32-bit maxima still fits in 64 bits; in 32 bits it would wrap to 1 and pass
  // the lowered limit below.
  caps.max_image_pixels = std::uint64_t{0xFFFFFFFF} * 0xFFFFFFFF;
  EXPECT_EQ(breach(caps, {file(1, "image/png", 0xFFFFFFFF, 0xFFFFFFFF)}), std::nullopt);
  caps.max_image_pixels -= 1;
  EXPECT_EQ(breach(caps, {file(1, "image/png", 0xFFFFFFFF, 0xFFFFFFFF)}), Breach::image_too_large);
}

TEST(AttachmentLimits, MimeTypesMatchExactly) {
  EXPECT_EQ(breach(declaration(), {file(1, "TEXT/PLAIN")}), Breach::mime_type);
  EXPECT_EQ(breach(declaration(), {file(1, "text/plain ")}), Breach::mime_type);
}

TEST(AttachmentLimits, TurnsWithoutTextNeedImageOnlyImages) {
  auto caps = declaration();
  EXPECT_EQ(breach(caps, {file(1, "image/png")}, false), std::nullopt);
  // One text file among the images is enough to make the turn need text.
  EXPECT_EQ(breach(caps, {file(1, "image/png"), file(1)}, false), Breach::needs_text_input);
  caps.image_only_turns = false;
  EXPECT_EQ(breach(caps, {file(1, "image/png")}, false), Breach::needs_text_input);
  EXPECT_EQ(breach(caps, {file(1, "image/png")}, true), std::nullopt);
}

TEST(AttachmentLimits, AnUnsupportedDeclarationRefusesEverything) {
  auto caps = declaration();
  caps.supported = false;
  EXPECT_EQ(breach(caps, {file(1)}), Breach::unsupported);
}

}  // namespace
}  // namespace adapter_protocol::capabilities
