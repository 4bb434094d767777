/*
 * Checks the crypto helpers: SHA-256 in one call, streamed and against a second implementation in
 * the encoding library, then random bytes and UUIDs, then the wiping of secrets. Digests and
 * random values come back as results that can fail, so they are asserted before they are
 * dereferenced.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/crypto/random.hpp"
#include "support/crypto/sha256.hpp"
#include "support/crypto/wipe.hpp"
#include "support/encoding/hex.hpp"

namespace support::crypto {
namespace {

using encoding::hex_encode;

TEST(CryptoSha256, OneShotAndStreamingMatchTheStandardVectors) {
  auto empty = sha256(std::string_view(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex_encode(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto abc = sha256(std::string_view("abc"));
  ASSERT_TRUE(abc);
  EXPECT_EQ(hex_encode(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256Stream stream;
  const std::string piece(1000, 'a');
  // A thousand pieces of 1000 bytes make the million-letter vector. A piece is 15 blocks of 64
  // bytes and 40 over, so the stream has to carry leftovers between updates.
  for (int i = 0; i < 1000; ++i) stream.update(piece);
  auto million = stream.finish();
  ASSERT_TRUE(million);
  EXPECT_EQ(hex_encode(*million),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The stream starts over after finish.
  stream.update(std::string_view("abc"));
  auto again = stream.finish();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *abc);
}

// The portable implementation must give OpenSSL's digest for every length around the block and
// padding boundaries, fed in pieces split at random points.
TEST(CryptoSha256, PortableImplementationAgreesAcrossBoundaries) {
  // The fixed seed gives the same data and the same splits on each run, so a failing length can be
  // reproduced.
  std::mt19937 random(7);
  // This range takes in the padding edge at 55 and 56 bytes, where the length field stops fitting
  // in the last block, and the same edge several blocks on.
  for (std::size_t length = 0; length <= 300; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    encoding::Sha256 portable;
    for (std::size_t at = 0; at < length;) {
      // The draw is 0 to 69, so a piece may be empty or longer than a block, and the minimum stops
      // it at the end of the data. An empty piece leaves the position unchanged and the loop draws
      // again.
      std::size_t piece = std::min<std::size_t>(length - at, random() % 70);
      portable.update(std::string_view(data).substr(at, piece));
      at += piece;
    }
    auto expected = sha256(data);
    ASSERT_TRUE(expected);
    EXPECT_EQ(portable.finish(), *expected) << "length " << length;
    EXPECT_EQ(encoding::sha256(data), *expected) << "length " << length;
  }
}

TEST(CryptoRandom, FillsAndDiffers) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(random_bytes(0));

  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto uuid = random_uuid();
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->version(), 4);
    // The top two bits of byte 8 are the UUID variant and must be binary 10: 0xc0 selects them,
    // 0x80 is the wanted value.
    EXPECT_EQ(uuid->bytes[8] & 0xc0, 0x80);
    EXPECT_TRUE(encoding::is_canonical_uuid(uuid->to_string()));
    seen.insert(uuid->to_string());
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(CryptoWipe, ClearsBytesAndText) {
  std::vector<std::uint8_t> key(32, 0xab);
  // A wiped vector keeps its 32 elements, now zero, while the wiped string below ends up empty.
  wipe(key);
  EXPECT_EQ(key, std::vector<std::uint8_t>(32, 0));

  std::string token = "qzl1.0123456789abcdef0123456789abcdef";
  wipe(token);
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(token.find_first_not_of('\0', 0), std::string::npos);

  SecretBytes secret(std::vector<std::uint8_t>(16, 0x5a));
  SecretBytes moved = std::move(secret);
  // A move must leave the source empty, so that one object holds the secret.
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(moved.size(), 16u);
  EXPECT_EQ(moved.span()[15], 0x5a);
}

}  // namespace
}  // namespace support::crypto
