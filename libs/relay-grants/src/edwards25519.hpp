// The few edwards25519 point checks that strict signature verification needs and OpenSSL does not
// expose: decoding a compressed point exactly as RFC 8032 section 5.1.3 prescribes, and telling
// whether a point has small order. Nothing here is secret, so nothing needs to run in constant
// time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orbivel_relay_grants::edwards25519 {

// An element of the field of integers modulo 2^255 - 19, as 16 signed limbs of 16 bits.
using FieldElement = std::array<std::int64_t, 16>;

// A point in extended coordinates (X : Y : Z : T) with x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  FieldElement x;
  FieldElement y;
  FieldElement z;
  FieldElement t;
};

// Decodes a 32-byte compressed point. Refuses a y coordinate that is not below 2^255 - 19, a y for
// which no x exists, and the encoding of x = 0 with the sign bit set.
std::optional<Point> decode(const std::array<std::uint8_t, 32>& encoding);

// Whether [8]P is the neutral element, i.e. P lies in the torsion subgroup of order 1, 2, 4 or 8.
bool has_small_order(const Point& point);

// Writes a point back in compressed form; decode(encode(P)) gives P.
std::array<std::uint8_t, 32> encode(const Point& point);

}  // namespace orbivel_relay_grants::edwards25519
