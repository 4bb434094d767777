/*
 * Converts between bytes and base64 text in two variants, standard with "=" padding and URL-safe
 * without. Both share one encoder and one decoder, driven by an Alphabet table built at compile
 * time. Decoding is strict: line breaks, spaces, wrong lengths and symbols of the other variant
 * are errors that carry a position.
 */
#include "support/encoding/base64.hpp"

#include <array>

namespace support::encoding {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Alphabet {
  const char* symbols;
  std::array<std::int8_t, 256> values;  // -1 for bytes outside the alphabet
  bool padded;
};

constexpr Alphabet make_alphabet(const char* symbols, bool padded) {
  Alphabet a{symbols, {}, padded};
  // Zero is the value of the first symbol, so bytes outside the alphabet need a different mark.
  for (auto& v : a.values) v = -1;
  for (int i = 0; i < 64; ++i)
    a.values[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  return a;
}

constexpr Alphabet kStandardAlphabet = make_alphabet(kStandard, true);
// Since "=" is not in the table, padded text is refused here, by its length or as an invalid
// character.
constexpr Alphabet kUrlSafeAlphabet = make_alphabet(kUrlSafe, false);

std::string encode(ByteView bytes, const Alphabet& alphabet) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without padding this
  // is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, which
    // is "TWFu".
    std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += alphabet.symbols[n >> 18];
    out += alphabet.symbols[(n >> 12) & 63];
    out += alphabet.symbols[(n >> 6) & 63];
    out += alphabet.symbols[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero. A lone 4D gives the indexes 19 and 16, so "TQ", then "==" if
  // padded.
  std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
  out += alphabet.symbols[n >> 18];
  out += alphabet.symbols[(n >> 12) & 63];
  if (rest == 2) out += alphabet.symbols[(n >> 6) & 63];
  if (alphabet.padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

Base64Error error_at(std::size_t position, std::string what) {
  return Base64Error{position, what + " at position " + std::to_string(position)};
}

Expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text,
                                                        const Alphabet& alphabet) {
  // The symbols that carry data, and how the text must end after them.
  std::size_t symbols = text.size();
  if (alphabet.padded) {
    if (text.size() % 4 != 0) {
      // Points at the start of the unfinished group: for 6 characters, position 4.
      return unexpected(error_at(text.size() - text.size() % 4, "Incomplete base64 group"));
    }
    // At most two "=" end the last group.
    while (symbols > 0 && symbols + 2 > text.size() && text[symbols - 1] == '=') --symbols;
  } else if (text.size() % 4 == 1) {
    // One symbol left over holds just 6 bits, too few for a byte; two or three left over are fine.
    return unexpected(error_at(text.size() - 1, "Incomplete base64 group"));
  }

  std::vector<std::uint8_t> out;
  // The 2 covers an unfinished last group: 7 symbols give 5 bytes, and 7 / 4 * 3 + 2 is 5.
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    std::int8_t value = alphabet.values[static_cast<unsigned char>(text[i])];
    if (value < 0) return unexpected(error_at(i, "Invalid base64 character"));
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Keeps the bits not yet written, at most 6 of them, so bits cannot overflow on long text.
      // For "TR==" the value 17 leaves 0001 here, which the check after the loop refuses.
      bits &= (1u << bit_count) - 1;
    }
  }
  // A last symbol whose unused low bits are set would decode to the same bytes as its canonical
  // twin; refusing it keeps one text per byte string.
  if (bits != 0) return unexpected(error_at(symbols - 1, "Non-zero trailing bits"));
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  return encode(bytes, kStandardAlphabet);
}
std::string base64url_encode(ByteView bytes) {
  return encode(bytes, kUrlSafeAlphabet);
}

Expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandardAlphabet);
}

Expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeAlphabet);
}

}  // namespace support::encoding
