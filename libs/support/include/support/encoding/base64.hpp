// Base64 (RFC 4648): the standard alphabet with "=" padding (section 4) and the URL-safe
// alphabet without padding (section 5).
//
// Decoding is strict: only the canonical encoding of some bytes is accepted, so one byte string
// has exactly one text. Unused trailing bits must be zero; no white space, no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/encoding/bytes.hpp"
#include "support/expected.hpp"

namespace support::encoding {

struct Base64Error {
  std::size_t position = 0;  // zero-based index of the first character that cannot be
                             // accepted (the text's length when it ends too early)
  std::string message;
};

std::string base64_encode(ByteView bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(as_bytes(bytes));
}
std::string base64url_encode(ByteView bytes);
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(as_bytes(bytes));
}

Expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);
Expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace support::encoding
