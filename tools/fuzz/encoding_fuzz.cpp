// Hex, Base64 (both alphabets) and UUID text. Each decoder accepts exactly one spelling per
// value where the encoding is canonical, so decode-then-encode gives the input back, and
// encode-then-decode gives the bytes back; hex is read in either case and written in lowercase.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "support/encoding/base64.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/uuid.hpp"

namespace enc = support::encoding;

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, and bytes above 0x7F can be negative as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void hex(std::string_view input) {
  const std::vector<std::uint8_t> bytes(input.begin(), input.end());
  const std::string text = enc::hex_encode(input);
  FUZZ_CHECK(text.size() == 2 * input.size() && enc::is_lower_hex(text));
  auto back = enc::hex_decode(text);
  FUZZ_CHECK(back && *back == bytes);

  auto decoded = enc::hex_decode(input);
  if (!decoded) {
    // The position may equal the length, which lets an error point just past the last character.
    FUZZ_CHECK(decoded.error().position <= input.size());
    return;
  }
  // Hex is read in both cases, so the result is compared in lowercase: "0A" decodes to one byte
  // and comes back as "0a".
  FUZZ_CHECK(enc::hex_encode(enc::ByteView(decoded->data(), decoded->size())) == lowercase(input));
  FUZZ_CHECK(enc::is_lower_hex(input) == (lowercase(input) == input));
}

template <auto encode, auto decode>
void base64(std::string_view input) {
  const std::vector<std::uint8_t> bytes(input.begin(), input.end());
  const std::string text = encode(enc::ByteView(bytes.data(), bytes.size()));
  auto back = decode(text);
  FUZZ_CHECK(back && *back == bytes);

  auto decoded = decode(input);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().position <= input.size());
    return;
  }
  // The exact input must come back, so a decoder that ignored non-zero spare bits would fail:
  // standard "Zh==" read as "f" would be written again as "Zg==".
  FUZZ_CHECK(encode(enc::ByteView(decoded->data(), decoded->size())) == input);
}

void uuid(std::string_view input) {
  const auto parsed = enc::Uuid::parse(input);
  // Text called canonical must parse and print as itself; other spellings may still parse.
  FUZZ_CHECK(!enc::is_canonical_uuid(input) || (parsed && parsed->to_string() == input));
  if (!parsed) return;
  const std::string canonical = parsed->to_string();
  FUZZ_CHECK(canonical.size() == 36 && enc::is_canonical_uuid(canonical));
  FUZZ_CHECK(enc::Uuid::parse(canonical) == parsed);
  // Offset 24 starts the last 12 digits, after groups of 8, 4, 4 and 4 and their hyphens. They
  // must stand unbroken in the input, in either case.
  FUZZ_CHECK(lowercase(input).find(std::string_view(canonical).substr(24)) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orbivel_fuzz::as_text(data, size);
  hex(input);
  // The cast picks the signature that takes a ByteView, since an auto template parameter can't be
  // deduced from an overloaded name.
  base64<static_cast<std::string (*)(enc::ByteView)>(enc::base64_encode), enc::base64_decode>(
      input);
  base64<static_cast<std::string (*)(enc::ByteView)>(enc::base64url_encode), enc::base64url_decode>(
      input);
  uuid(input);
  return 0;
}
