/*
 * Checks that a UUID is read from each of its accepted spellings, written back in one canonical
 * spelling, and built from random bytes. Parsing is lenient about case, braces and the URN prefix,
 * while is_canonical_uuid accepts just the form that to_string writes.
 */
#include "support/encoding/uuid.hpp"

#include <gtest/gtest.h>

namespace support::encoding {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryStandardFormAndWritesTheCanonicalOne) {
  const std::string forms[] = {
      kCanonical,
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const std::string& form : forms) {
    auto uuid = Uuid::parse(form);
    ASSERT_TRUE(uuid) << form;
    EXPECT_EQ(uuid->to_string(), kCanonical);
    EXPECT_EQ(uuid->version(), 4);
  }
  // Bytes follow the order of the text: the first pair of digits is byte 0 and the last is byte
  // 15, with no field swapped.
  EXPECT_EQ(Uuid::parse(kCanonical)->bytes[0], 0x67);
  EXPECT_EQ(Uuid::parse(kCanonical)->bytes[15], 0xc8);
}

TEST(Uuid, RefusesMalformedText) {
  // Several entries have the length of a valid form, so length alone cannot decide: the misspelt
  // URN prefix with one extra digit comes to 45 characters, as the right form does. A leading plus
  // sign must not pass as part of a number.
  const std::string bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // one digit short
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // one digit long
      "67e5504410b1-426f-9247-bb680e5fe0c8-",    // hyphens misplaced
      "67e55044-10b1-426f-9247_bb680e5fe0c8",    // wrong separator
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not a digit
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // unbalanced brace (37)
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // other brackets
      "urn:uid:67e55044-10b1-426f-9247-bb680e5fe0c8a",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",  // the URN form is hyphenated
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const std::string& text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, CanonicalCheckAcceptsOnlyTheLowercaseHyphenatedForm) {
  EXPECT_TRUE(is_canonical_uuid(kCanonical));
  // These three all parse to the same UUID as kCanonical; the check judges the spelling, not the
  // value.
  EXPECT_FALSE(is_canonical_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"));
  EXPECT_FALSE(is_canonical_uuid("67e5504410b1426f9247bb680e5fe0c8"));
  EXPECT_FALSE(is_canonical_uuid("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
}

TEST(Uuid, RandomBytesBecomeAVersionFourUuid) {
  std::array<std::uint8_t, 16> random;
  // All ones and then all zeros show which bits are forced. The top four bits of byte 6 become 4,
  // giving 4f and 40, and the top two bits of byte 8 become binary 10, giving bf and 80. The other
  // bits stay as given.
  random.fill(0xff);
  Uuid uuid = Uuid::from_random_bytes(random);
  EXPECT_EQ(uuid.to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  random.fill(0);
  EXPECT_EQ(Uuid::from_random_bytes(random).to_string(), "00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_FALSE(uuid.is_nil());
}

}  // namespace
}  // namespace support::encoding
