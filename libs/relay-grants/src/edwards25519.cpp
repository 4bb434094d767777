/*
 * Does arithmetic modulo 2^255 - 19 and uses it to decode, encode and classify curve points. Field
 * elements stay loosely reduced between steps: additions and subtractions leave carries in the
 * limbs, multiplication brings them down, and pack gives the one fully reduced form. Comparisons,
 * zero tests and parity therefore go through pack.
 */
#include "edwards25519.hpp"

namespace orbivel_relay_grants::edwards25519 {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// Propagates the carries of every limb into the next; what leaves the top limb is worth 2^256,
// which is 38 modulo 2^255 - 19.
void carry(FieldElement& a) {
  for (int i = 0; i < 16; ++i) {
    // The shift rounds down, so negative limbs work as well: -1 gives a carry of -1 and leaves
    // 65535.
    const std::int64_t c = a[i] >> 16;
    a[i] -= c * 65536;
    if (i < 15) {
      a[i + 1] += c;
    } else {
      // This lands in limb 0 after that limb was handled, so one pass can leave it outside 16
      // bits; callers that need tighter limbs repeat the pass.
      a[0] += 38 * c;
    }
  }
}

// No carry is done here. The limbs have room in 64 bits for the short sums used in this code
// before mul reduces them.
FieldElement add(const FieldElement& a, const FieldElement& b) {
  FieldElement r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] + b[i];
  return r;
}

FieldElement sub(const FieldElement& a, const FieldElement& b) {
  FieldElement r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] - b[i];
  return r;
}

FieldElement mul(const FieldElement& a, const FieldElement& b) {
  std::array<std::int64_t, 31> t{};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  }
  FieldElement r;
  // Position i + 16 weighs 2^256 times position i, hence the factor 38. The product has 31
  // positions, so position 15 has no partner and the loop stops before it.
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  for (int i = 0; i < 16; ++i) r[i] = t[i];
  carry(r);
  carry(r);
  return r;
}

FieldElement square(const FieldElement& a) {
  return mul(a, a);
}

FieldElement small(std::int64_t value) {
  FieldElement r{};
  r[0] = value;
  carry(r);
  return r;
}

// a^e with the exponent given as 32 little-endian bytes.
FieldElement power(const FieldElement& a, const Bytes32& exponent) {
  // Square and multiply from the highest bit; leading zero bits merely square 1.
  FieldElement r = small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = square(r);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// Exponents 2^255 - 21 (inversion), 2^252 - 3 (the square root candidate) and 2^253 - 5.
Bytes32 exponent(std::uint8_t low, std::uint8_t high) {
  Bytes32 e;
  e.fill(0xff);
  // For example, 0xeb and 0x7f give 2^255 - 21, because 0xeb is 256 - 21 and the top byte lacks
  // bit 7.
  e[0] = low;
  e[31] = high;
  return e;
}

// By Fermat's little theorem a^(p-2) is the inverse of a; zero yields zero rather than an error.
FieldElement invert(const FieldElement& a) {
  return power(a, exponent(0xeb, 0x7f));
}

// The unique representative below 2^255 - 19, little-endian.
Bytes32 pack(const FieldElement& a) {
  FieldElement t = a;
  carry(t);
  carry(t);
  carry(t);
  // Fold bit 255 back in twice, which leaves a value below 2^255 and so below 2p.
  for (int round = 0; round < 2; ++round) {
    const std::int64_t top = t[15] >> 15;
    t[15] &= 0x7fff;
    t[0] += 19 * top;
    for (int i = 0; i < 15; ++i) {
      const std::int64_t c = t[i] >> 16;
      t[i] &= 0xffff;
      t[i + 1] += c;
    }
  }
  // Subtracts p limb by limb as a trial. A final borrow means t was already below p and stays;
  // otherwise the difference replaces it, so p itself packs as 32 zero bytes.
  FieldElement m;
  std::int64_t borrow = 0;
  for (int i = 0; i < 16; ++i) {
    const std::int64_t limb = i == 0 ? 0xffed : (i == 15 ? 0x7fff : 0xffff);
    m[i] = t[i] - limb - borrow;
    borrow = m[i] < 0 ? 1 : 0;
    if (borrow) m[i] += 65536;
  }
  if (!borrow) t = m;
  Bytes32 out;
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>((t[i] >> 8) & 0xff);
  }
  return out;
}

bool equal(const FieldElement& a, const FieldElement& b) {
  return pack(a) == pack(b);
}

bool is_zero(const FieldElement& a) {
  return pack(a) == Bytes32{};
}

int parity(const FieldElement& a) {
  return pack(a)[0] & 1;
}

// The curve constant d is -121665/121666, computed on first use and then shared.
const FieldElement& curve_d() {
  static const FieldElement d = mul(small(-121665), invert(small(121666)));
  return d;
}

// 2 is not a square modulo p, so 2^((p-1)/4) squares to -1; that exponent is 2^253 - 5.
const FieldElement& sqrt_minus_one() {
  static const FieldElement i = power(small(2), exponent(0xfb, 0x1f));
  return i;
}

// Ignores the sign bit. A y of p or more needs byte 31 to be 0x7f, bytes 30 to 1 to be 0xff and
// byte 0 to be at least 0xed, which leaves just 19 refused values.
bool is_canonical(const Bytes32& encoding) {
  if ((encoding[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (encoding[i] != 0xff) return true;
  }
  return encoding[0] < 0xed;
}

// The doubling formulas need only X, Y and Z of the input, but T is still filled in for the
// result.
Point double_point(const Point& p) {
  const FieldElement a = square(p.x);
  const FieldElement b = square(p.y);
  const FieldElement zz = square(p.z);
  const FieldElement c = add(zz, zz);
  const FieldElement h = add(a, b);
  const FieldElement e = sub(h, square(add(p.x, p.y)));
  const FieldElement g = sub(a, b);
  const FieldElement f = add(c, g);
  return Point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

}  // namespace

std::optional<Point> decode(const Bytes32& encoding) {
  if (!is_canonical(encoding)) return std::nullopt;
  const int sign = encoding[31] >> 7;
  FieldElement y;
  for (int i = 0; i < 16; ++i) y[i] = encoding[2 * i] | (encoding[2 * i + 1] << 8);
  y[15] &= 0x7fff;

  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1; the candidate root is u v^3 (u v^7)^((p-5)/8).
  const FieldElement one = small(1);
  const FieldElement y2 = square(y);
  const FieldElement u = sub(y2, one);
  const FieldElement v = add(mul(curve_d(), y2), one);
  const FieldElement v3 = mul(square(v), v);
  const FieldElement v7 = mul(square(v3), v);
  FieldElement x = mul(mul(u, v3), power(mul(u, v7), exponent(0xfd, 0x0f)));
  const FieldElement vx2 = mul(v, square(x));
  if (equal(vx2, u)) {
    // x is a root already.
  } else if (equal(vx2, sub(FieldElement{}, u))) {
    // Here x^2 is -u/v, and multiplying x by the square root of -1 flips that sign.
    x = mul(x, sqrt_minus_one());
  } else {
    return std::nullopt;
  }
  if (is_zero(x) && sign == 1) return std::nullopt;
  // p is odd, so negating a nonzero x changes its parity; the sign bit thus picks one of the two
  // roots.
  if (parity(x) != sign) x = sub(FieldElement{}, x);
  return Point{x, y, one, mul(x, y)};
}

// Three doublings give [8]P. The neutral element is x = 0, y = 1, which in projective form means X
// = 0 and Y = Z.
bool has_small_order(const Point& point) {
  const Point p8 = double_point(double_point(double_point(point)));
  return is_zero(p8.x) && equal(p8.y, p8.z);
}

Bytes32 encode(const Point& point) {
  const FieldElement z_inverse = invert(point.z);
  Bytes32 out = pack(mul(point.y, z_inverse));
  out[31] |= static_cast<std::uint8_t>(parity(mul(point.x, z_inverse)) << 7);
  return out;
}

}  // namespace orbivel_relay_grants::edwards25519
