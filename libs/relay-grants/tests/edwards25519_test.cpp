/*
 * Checks the decoding and encoding of Edwards25519 points and the detection of small-order points.
 * Encodings go through decode, and where a point is expected, encode must give back the same 32
 * bytes before or alongside the small-order check. Expected answers come from fixed encodings,
 * from keys derived through the Ed25519 interface, and from a separate calculation with OpenSSL's
 * big numbers. An encoding holds y in little-endian order, with the sign of x in the top bit of
 * the last byte.
 */
#include "edwards25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>

#include "relay_grants/ed25519.hpp"
#include "test_support.hpp"

namespace orbivel_relay_grants::edwards25519 {
namespace {

using orbivel_relay_grants::testing::array_from_hex;
using Bytes32 = std::array<std::uint8_t, 32>;

// Handles y below 65536, as only two bytes are written. For example, 299 is 0x012b, giving the
// bytes 0x2b and 0x01.
Bytes32 encoding_of_y(unsigned y, bool sign) {
  Bytes32 e{};
  e[0] = static_cast<std::uint8_t>(y & 0xff);
  e[1] = static_cast<std::uint8_t>(y >> 8);
  if (sign) e[31] |= 0x80;
  return e;
}

// An independent answer from OpenSSL's big numbers: whether some x satisfies
// -x^2 + y^2 = 1 + d x^2 y^2, by Euler's criterion on (y^2 - 1) / (d y^2 + 1).
bool has_x_coordinate(unsigned y_value) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), d = bn(), t = bn(), y = bn(), u = bn(), v = bn(), e = bn(), one = bn();
  BN_one(one.get());
  // Builds p = 2^255 - 19: a new big number is zero, so setting bit 255 gives 2^255.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Negates the quotient modulo p, since p - d is congruent to -d.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  BN_set_word(y.get(), y_value);
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  // From here u is y^2 - 1 and v is d y^2 + 1, with t holding y^2 until the quotient u / v
  // replaces it.
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  // The exponent is (p - 1) / 2; p is odd, so the shift loses nothing.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  // The power is 1 for a nonzero square, 0 for zero and p - 1 for a non-square. Zero counts as a
  // success because x = 0 is a solution: y = 1 gives u = 0.
  return BN_is_zero(t.get()) || BN_is_one(t.get());
}

TEST(Edwards25519, DecodesKnownPointsAndWritesThemBack) {
  const char* points[] = {
      "5866666666666666666666666666666666666666666666666666666666666666",  // base point
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",  // RFC 8032 keys
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
      "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
  };
  for (const char* hex : points) {
    const auto encoding = array_from_hex<32>(hex);
    const auto point = decode(encoding);
    ASSERT_TRUE(point) << hex;
    EXPECT_EQ(encode(*point), encoding) << hex;
    EXPECT_FALSE(has_small_order(*point)) << hex;
  }
}

// Clamped scalars are never multiples of the group order, so a derived key cannot have small
// order, whichever random seed is drawn.
TEST(Edwards25519, DecodesEveryKeyOpenSslDerives) {
  for (int i = 0; i < 64; ++i) {
    const auto public_key = ed25519::derive_public_key(testing::random_seed()).value();
    const auto point = decode(public_key);
    ASSERT_TRUE(point);
    EXPECT_EQ(encode(*point), public_key);
    EXPECT_FALSE(has_small_order(*point));
  }
}

// Tries both signs for each y, since x and -x are both solutions unless x is 0. Going past 255
// also brings the second byte of the encoding into use.
TEST(Edwards25519, FindsTheSameCurvePointsAsEulersCriterion) {
  int on_curve = 0;
  for (unsigned y = 0; y < 300; ++y) {
    const bool expected = has_x_coordinate(y);
    on_curve += expected;
    // y = 1 gives x = 0, which has no negative form.
    EXPECT_EQ(decode(encoding_of_y(y, false)).has_value(), expected) << "y=" << y;
    EXPECT_EQ(decode(encoding_of_y(y, true)).has_value(), expected && y != 1) << "y=" << y;
  }
  // Roughly half of all y have a point; both outcomes must have been exercised.
  EXPECT_GT(on_curve, 100);
  EXPECT_LT(on_curve, 200);
}

// Accepting these would give one point several encodings, so that equal points could no longer be
// recognised by comparing bytes.
TEST(Edwards25519, RefusesNonCanonicalEncodings) {
  const char* encodings[] = {
      // y = p (that is, 0), p + 1 and 2^255 - 1: not reduced.
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // x = 0 with the sign bit set: y = 1 and y = p - 1.
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (const char* hex : encodings) EXPECT_FALSE(decode(array_from_hex<32>(hex))) << hex;
}

// Small order means an order dividing 8, and the curve has exactly eight such points. Neighbouring
// entries of order 4 and 8 differ only in the sign bit, as in 0x05 and 0x85. They are valid
// points, so decode has to accept them and leave the refusal to its caller.
TEST(Edwards25519, RecognisesEverySmallOrderPoint) {
  const char* encodings[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // order 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
  };
  for (const char* hex : encodings) {
    const auto encoding = array_from_hex<32>(hex);
    const auto point = decode(encoding);
    ASSERT_TRUE(point) << hex;
    EXPECT_EQ(encode(*point), encoding) << hex;
    EXPECT_TRUE(has_small_order(*point)) << hex;
  }
}

}  // namespace
}  // namespace orbivel_relay_grants::edwards25519
