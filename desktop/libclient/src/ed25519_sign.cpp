/*
 * Computes Ed25519 signatures and public keys from a 32-byte seed. expand hashes the seed into a
 * secret scalar and a nonce prefix, times_base multiplies the curve's base point by a scalar, and
 * encode turns the resulting point into 32 bytes. sign combines two such multiplications with
 * hashes reduced modulo the group order. Field values are 16 limbs, least significant first, that
 * may be temporarily oversized or negative; mul brings them back near 16 bits and pack makes them
 * unique.
 */
#include "ed25519_sign.hpp"

#include <cstring>

namespace libclient::ed25519 {
namespace {

// --- SHA-512 (FIPS 180-4) ----------------------------------------------------------------------

constexpr std::uint64_t kRound[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

constexpr std::uint64_t kInitial[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// n must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
std::uint64_t rotr(std::uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

// Good for one message: finish pads through the same state, so the object can't be used again
// afterwards.
class Sha512 {
 public:
  void update(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      block_[filled_++] = b;
      // A full block is compressed at once, so filled_ is between 0 and 127 whenever update
      // returns.
      if (filled_ == block_.size()) {
        compress();
        filled_ = 0;
      }
    }
    length_ += bytes.size();
  }

  Sha512Digest finish() {
    // The length is taken before padding because update counts the padding bytes too. For a 3-byte
    // message it is 24 bits; the 0x80 marker lands at index 3, zeros run up to index 112, and the
    // 16 length bytes complete the block. If the marker ends up past index 112, the zeros run on
    // through a further block.
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t one = 0x80;
    update({&one, 1});
    const std::uint8_t zero = 0;
    while (filled_ != 112) update({&zero, 1});
    // A 128-bit length whose upper half is zero for any message we can hold.
    std::uint8_t tail[16] = {};
    for (int i = 0; i < 8; ++i) tail[15 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    update(tail);
    Sha512Digest out{};
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j)
        out[8 * i + j] = static_cast<std::uint8_t>(state_[i] >> (56 - 8 * j));
    }
    return out;
  }

 private:
  void compress() {
    std::uint64_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // Bytes are read most significant first, as the standard demands, whatever the byte order of
      // the machine.
      for (int j = 0; j < 8; ++j) w[i] = (w[i] << 8) | block_[8 * i + j];
    }
    // Each later word is mixed from the words 2, 7, 15 and 16 places before it.
    for (int i = 16; i < 80; ++i) {
      const std::uint64_t s0 = rotr(w[i - 15], 1) ^ rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
      const std::uint64_t s1 = rotr(w[i - 2], 19) ^ rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint64_t v[8];
    std::memcpy(v, state_, sizeof v);
    for (int i = 0; i < 80; ++i) {
      const std::uint64_t s1 = rotr(v[4], 14) ^ rotr(v[4], 18) ^ rotr(v[4], 41);
      const std::uint64_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint64_t t1 = v[7] + s1 + ch + kRound[i] + w[i];
      const std::uint64_t s0 = rotr(v[0], 28) ^ rotr(v[0], 34) ^ rotr(v[0], 39);
      const std::uint64_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint64_t t2 = s0 + maj;
      // The words move up from the top down, so that each is read before it is overwritten.
      v[7] = v[6];
      v[6] = v[5];
      v[5] = v[4];
      v[4] = v[3] + t1;
      v[3] = v[2];
      v[2] = v[1];
      v[1] = v[0];
      v[0] = t1 + t2;
    }
    // Adding the previous state back keeps the block step from being run in reverse.
    for (int i = 0; i < 8; ++i) state_[i] += v[i];
  }

  std::uint64_t state_[8] = {kInitial[0], kInitial[1], kInitial[2], kInitial[3],
                             kInitial[4], kInitial[5], kInitial[6], kInitial[7]};
  std::array<std::uint8_t, 128> block_{};
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;
};

// --- The field GF(2^255 - 19), 16 limbs of 16 bits held in signed 64-bit words ----------------

using Field = std::array<std::int64_t, 16>;

constexpr Field kZero{};
constexpr Field kOne{1};
// 2d, where d = -121665/121666 is the curve's constant.
constexpr Field kD2{0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0,
                    0xd130, 0xeef3, 0x80f2, 0x198e, 0xfce7, 0x56df, 0xd9dc, 0x2406};
// The base point's coordinates.
constexpr Field kBaseX{0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c,
                       0xdc5c, 0xfdd6, 0xe231, 0xc0a4, 0x53fe, 0xcd6e, 0x36d3, 0x2169};
constexpr Field kBaseY{0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                       0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666};

// Moves what exceeds 16 bits into the next limb. Adding 65536 first and taking 1 off the carry
// handles small negative limbs: -1 becomes 65535 and the next limb loses 1. The carry out of limb
// 15 weighs 2^256, which equals 38 modulo p, so it re-enters limb 0 times 38.
void carry(Field& o) {
  for (int i = 0; i < 16; ++i) {
    o[i] += std::int64_t{1} << 16;
    const std::int64_t c = o[i] >> 16;
    if (i < 15) {
      o[i + 1] += c - 1;
    } else {
      o[0] += 38 * (c - 1);
    }
    o[i] -= c * 65536;
  }
}

// Swaps p and q when bit is 1, in constant time: the scalar is secret.
void select(Field& p, Field& q, std::int64_t bit) {
  // A bit of 1 gives a mask of all ones and 0 gives zero, so the same instructions run in both
  // cases.
  const std::int64_t mask = ~(bit - 1);
  for (int i = 0; i < 16; ++i) {
    const std::int64_t t = mask & (p[i] ^ q[i]);
    p[i] ^= t;
    q[i] ^= t;
  }
}

// Produces the one canonical form, least significant byte first. After three carries the limbs are
// in range but the value may still be p or more, so p is subtracted up to twice.
std::array<std::uint8_t, 32> pack(const Field& n) {
  Field t = n;
  carry(t);
  carry(t);
  carry(t);
  for (int round = 0; round < 2; ++round) {
    Field m{};
    m[0] = t[0] - 0xffed;
    for (int i = 1; i < 15; ++i) {
      m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
      m[i - 1] &= 0xffff;
    }
    m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
    // A borrow out of the top limb means that t was already below p. The difference is then
    // dropped, and otherwise it replaces t, again without a branch on the value.
    const std::int64_t borrow = (m[15] >> 16) & 1;
    m[14] &= 0xffff;
    select(t, m, 1 - borrow);
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(t[i] >> 8);
  }
  return out;
}

// Does not carry. The slightly larger limbs are fine as input to mul, whose 64-bit columns have
// ample room.
Field add(const Field& a, const Field& b) {
  Field o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] + b[i];
  return o;
}

// Limbs may come out negative, which is why they are signed.
Field sub(const Field& a, const Field& b) {
  Field o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] - b[i];
  return o;
}

Field mul(const Field& a, const Field& b) {
  std::int64_t t[31] = {};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  }
  // Columns 16 to 30 weigh 2^256 more than columns 0 to 14, so they fold down times 38. The second
  // carry is needed because the first can push a large amount back into limb 0.
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  Field o;
  for (int i = 0; i < 16; ++i) o[i] = t[i];
  carry(o);
  carry(o);
  return o;
}

// a^(p-2) by the addition chain of p - 2 = 2^255 - 21.
Field invert(const Field& a) {
  Field c = a;
  for (int i = 253; i >= 0; --i) {
    c = mul(c, c);
    // The exponent has ones in all positions from 254 down except 4 and 2. The starting value
    // covers bit 254. An input of zero gives zero.
    if (i != 2 && i != 4) c = mul(c, a);
  }
  return c;
}

// --- Points in extended coordinates ----------------------------------------------------------

using Point = std::array<Field, 4>;

// Points hold X, Y, Z and T, with T equal to XY/Z. The formula also holds for doubling and for the
// neutral point, so the ladder needs no special cases. The reads of p finish before it is first
// written.
void add_point(Point& p, const Point& q) {
  const Field a = mul(sub(p[1], p[0]), sub(q[1], q[0]));
  const Field b = mul(add(p[0], p[1]), add(q[0], q[1]));
  const Field c = mul(mul(p[3], q[3]), kD2);
  Field d = mul(p[2], q[2]);
  d = add(d, d);
  const Field e = sub(b, a);
  const Field f = sub(d, c);
  const Field g = add(d, c);
  const Field h = add(b, a);
  p[0] = mul(e, f);
  p[1] = mul(h, g);
  p[2] = mul(g, f);
  p[3] = mul(e, h);
}

void swap_points(Point& p, Point& q, std::int64_t bit) {
  for (int i = 0; i < 4; ++i) select(p[i], q[i], bit);
}

std::array<std::uint8_t, 32> encode(const Point& p) {
  const Field zi = invert(p[2]);
  const Field x = mul(p[0], zi);
  const Field y = mul(p[1], zi);
  auto out = pack(y);
  // y is below 2^255, so the top bit of the last byte is free to carry the parity of x.
  out[31] ^= static_cast<std::uint8_t>((pack(x)[0] & 1) << 7);
  return out;
}

// [s]B, a ladder with the same steps whatever the scalar.
Point times_base(const std::uint8_t* s) {
  // p starts as the neutral point and q as the base point B, and q stays exactly B ahead of p.
  // Reading the bits 1, 0, 1 takes p through B, 2B and 5B.
  Point p{kZero, kOne, kOne, kZero};
  Point q{kBaseX, kBaseY, kOne, mul(kBaseX, kBaseY)};
  for (int i = 255; i >= 0; --i) {
    const std::int64_t bit = (s[i / 8] >> (i & 7)) & 1;
    swap_points(p, q, bit);
    add_point(q, p);
    Point twice = p;
    add_point(p, twice);
    swap_points(p, q, bit);
  }
  return p;
}

// --- Scalars modulo the group order L -----------------------------------------------------------

constexpr std::int64_t kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Reduces a number given as 64 byte-weighted columns modulo L and writes 32 bytes, least
// significant first. Columns may be larger than a byte, and x is used up as working space.
void reduce_into(std::uint8_t* r, std::int64_t x[64]) {
  for (int i = 63; i >= 32; --i) {
    std::int64_t c = 0;
    int j = i - 32;
    for (; j < i - 12; ++j) {
      // Clears column i by subtracting 16 times x[i] times L, shifted down 32 places. The top byte
      // of L cancels x[i] itself, so just the low part is subtracted, plus four more columns for
      // its carries.
      x[j] += c - 16 * x[i] * kOrder[j - (i - 32)];
      // Rounding to nearest keeps the digits small and signed: 200 becomes -56 with a carry of 1.
      c = (x[j] + 128) >> 8;
      x[j] -= c * 256;
    }
    x[j] += c;
    x[i] = 0;
  }
  std::int64_t c = 0;
  for (int j = 0; j < 32; ++j) {
    // The bits of x[31] above the lowest four estimate how many times L still fits. The
    // subtraction may overshoot; c then ends as -1 and the next loop adds L back once.
    x[j] += c - (x[31] >> 4) * kOrder[j];
    c = x[j] >> 8;
    x[j] &= 255;
  }
  for (int j = 0; j < 32; ++j) x[j] -= c * kOrder[j];
  for (int i = 0; i < 32; ++i) {
    x[i + 1] += x[i] >> 8;
    r[i] = static_cast<std::uint8_t>(x[i] & 255);
  }
}

std::array<std::uint8_t, 32> reduce(const Sha512Digest& digest) {
  std::int64_t x[64];
  for (int i = 0; i < 64; ++i) x[i] = digest[i];
  std::array<std::uint8_t, 32> r{};
  reduce_into(r.data(), x);
  return r;
}

// The first 32 bytes become the scalar: its low three bits are cleared, making it a multiple of 8,
// bit 255 is cleared and bit 254 set. The last 32 bytes are left as hashed and serve as the nonce
// prefix.
Sha512Digest expand(const Seed& seed) {
  Sha512Digest d = sha512(seed);
  d[0] &= 248;
  d[31] &= 127;
  d[31] |= 64;
  return d;
}

}  // namespace

// Hashes the parts as one continuous message without joining them in memory. Empty parts add
// nothing.
Sha512Digest sha512(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                    std::span<const std::uint8_t> c) {
  Sha512 h;
  h.update(a);
  h.update(b);
  h.update(c);
  return h.finish();
}

PublicKey public_key(const Seed& seed) {
  Sha512Digest d = expand(seed);
  PublicKey out = encode(times_base(d.data()));
  std::memset(d.data(), 0, d.size());
  return out;
}

Signature sign(const Seed& seed, std::span<const std::uint8_t> message) {
  Sha512Digest d = expand(seed);
  const PublicKey a = encode(times_base(d.data()));
  // The nonce depends on the secret half of d and the message alone, so the same input gives the
  // same signature and no random source is needed.
  const auto r = reduce(sha512(std::span(d).subspan(32, 32), message));
  Signature out{};
  const auto big_r = encode(times_base(r.data()));
  std::memcpy(out.data(), big_r.data(), 32);
  // Binds the nonce point, the public key and the message together, in the order that a verifier
  // hashes them.
  const auto h = reduce(sha512(big_r, a, message));
  // Forms r + h times the secret scalar in byte columns. The highest index is 62, and a column
  // stays below about 2.1 million, well within what reduce_into can carry.
  std::int64_t x[64] = {};
  for (int i = 0; i < 32; ++i) x[i] = r[i];
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 32; ++j) x[i + j] += h[i] * static_cast<std::int64_t>(d[j]);
  }
  reduce_into(out.data() + 32, x);
  std::memset(d.data(), 0, d.size());
  return out;
}

}  // namespace libclient::ed25519
