/*
 * Checks both base64 forms, the standard one with required padding and the URL-safe one without.
 * The decoders must give back the encoded bytes and refuse text the encoder would not write, and
 * the standard decoder also reports where the fault lies.
 */
#include "support/encoding/base64.hpp"

#include <gtest/gtest.h>

namespace support::encoding {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// RFC 4648 section 10.
TEST(Base64, StandardVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(text_of(*back), plain);
  }
}

TEST(Base64, UrlSafeAlphabetWithoutPadding) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, the two symbols in which
  // the alphabets differ. The lone fourth byte brings in the padding.
  const std::string bytes = "\xfb\xff\xbf?";
  EXPECT_EQ(base64_encode(bytes), "+/+/Pw==");
  EXPECT_EQ(base64url_encode(bytes), "-_-_Pw");
  auto back = base64url_decode("-_-_Pw");
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), bytes);
  // Ten groups of three bytes give 40 symbols, and the two bytes left over give 3 more with no
  // padding.
  EXPECT_EQ(base64url_encode(std::string(32, '\0')).size(), 43u);
}

TEST(Base64, RefusesNonCanonicalText) {
  // The number is the expected position, which for an incomplete group is where the group starts.
  // In "Zh==" the h stands for 100001, and its low four bits must be zero because one byte fills
  // only eight of the twelve bits.
  const std::pair<std::string, std::size_t> standard[] = {
      {"Zg", 0},        // padding missing
      {"Zg=", 0},       // incomplete group
      {"Zh==", 1},      // unused bits set
      {"Zg==Zg==", 2},  // padding inside
      {"Z===", 1},      // a lone symbol cannot hold a byte
      {"Zm9v\n", 4},    // no line breaks
      {"-_-_", 0},      // URL-safe symbols
  };
  for (const auto& [text, position] : standard) {
    auto result = base64_decode(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().position, position) << text;
    EXPECT_NE(result.error().message.find("at position " + std::to_string(position)),
              std::string::npos)
        << result.error().message;
  }
  const std::string url_safe[] = {"Zg==", "Z", "Zh", "+/+/", "Zm9v Yg"};
  for (const std::string& text : url_safe) EXPECT_FALSE(base64url_decode(text)) << text;
}

}  // namespace
}  // namespace support::encoding
