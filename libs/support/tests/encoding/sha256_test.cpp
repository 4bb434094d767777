/*
 * Checks SHA-256 against published digests, in one call and in pieces, and a string comparison
 * that looks at contents and length. The streaming test hashes two messages with one object, which
 * works because finish resets it.
 */
#include "support/encoding/sha256.hpp"

#include <gtest/gtest.h>

#include "support/encoding/constant_time.hpp"
#include "support/encoding/hex.hpp"

namespace support::encoding {
namespace {

// FIPS 180-4 example vectors.
TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long, so the padding byte and the 8-byte length no longer fit in its
  // 64-byte block and the padding runs into a second one.
  EXPECT_EQ(
      sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamsAMillionAsInPieces) {
  Sha256 hash;
  const std::string piece(1000, 'a');
  for (int i = 0; i < 1000; ++i) hash.update(piece);
  EXPECT_EQ(hex_encode(hash.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The object starts over after finish.
  hash.update(std::string_view("abc"));
  EXPECT_EQ(hex_encode(hash.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConstantTime, ComparesContentsAndLengths) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_TRUE(constant_time_equal("", ""));
  // The difference is tried in the last byte, in the first byte and in the length alone. Only the
  // answers are checked here, not the time taken.
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("Secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secret1"));
}

}  // namespace
}  // namespace support::encoding
