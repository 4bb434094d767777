// Encodings and SHA-256 for the front end. Byte strings cross the boundary as Uint8Array.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <string>
#include <vector>

#include "result.hpp"
#include "support/encoding/base64.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/encoding/uuid.hpp"

namespace orbivel_wasm {
namespace {

using emscripten::val;
namespace encoding = support::encoding;

// Copies the elements into memory owned by the module, so the result no longer depends on the
// script's array.
std::vector<std::uint8_t> bytes_of(const val& array) {
  return emscripten::convertJSArrayToNumberVector<std::uint8_t>(array);
}

val to_uint8_array(const std::vector<std::uint8_t>& bytes) {
  // Allocated before the view below is made: a view points straight into the module's memory and
  // becomes invalid if that memory grows.
  val array = val::global("Uint8Array").new_(bytes.size());
  // set copies the bytes at once, so the returned array stays valid after the vector is gone.
  array.call<void>("set", val(emscripten::typed_memory_view(bytes.size(), bytes.data())));
  return array;
}

std::string sha256_hex(const val& bytes) {
  return encoding::sha256_hex(bytes_of(bytes));
}

// UTF-8 text is hashed as its bytes, which is how digests of compact JSON are made.
std::string sha256_hex_text(const std::string& text) {
  return encoding::sha256_hex(text);
}

// Encoding has no failure to report and returns plain text; the decoders return an ok or failed
// result, so the script must check which one it got.
std::string hex_encode(const val& bytes) {
  return encoding::hex_encode(bytes_of(bytes));
}

val hex_decode(const std::string& text) {
  auto bytes = encoding::hex_decode(text);
  if (!bytes) return failed(bytes.error().message);
  return ok(to_uint8_array(*bytes));
}

std::string base64_encode(const val& bytes) {
  return encoding::base64_encode(bytes_of(bytes));
}
// The base64url alphabet has - and _ where base64 has + and /, so each text needs its matching
// decoder.
std::string base64url_encode(const val& bytes) {
  return encoding::base64url_encode(bytes_of(bytes));
}

val base64_decode(const std::string& text) {
  auto bytes = encoding::base64_decode(text);
  if (!bytes) return failed(bytes.error().message);
  return ok(to_uint8_array(*bytes));
}

val base64url_decode(const std::string& text) {
  auto bytes = encoding::base64url_decode(text);
  if (!bytes) return failed(bytes.error().message);
  return ok(to_uint8_array(*bytes));
}

// The canonical form of a UUID text in any standard form.
val uuid_canonical(const std::string& text) {
  // Parsing and printing again gives equal UUIDs equal text, whichever accepted form they came in.
  auto uuid = encoding::Uuid::parse(text);
  if (!uuid) return failed("invalid UUID");
  return ok(val(uuid->to_string()));
}

// The quoted names are what the script calls, so renaming one breaks its callers. Hashing has two
// entries because bytes and text arrive as different argument types.
EMSCRIPTEN_BINDINGS(orbivel_encoding) {
  emscripten::function("sha256Hex", &sha256_hex);
  emscripten::function("sha256HexText", &sha256_hex_text);
  emscripten::function("hexEncode", &hex_encode);
  emscripten::function("hexDecode", &hex_decode);
  emscripten::function("base64Encode", &base64_encode);
  emscripten::function("base64urlEncode", &base64url_encode);
  emscripten::function("base64Decode", &base64_decode);
  emscripten::function("base64urlDecode", &base64url_decode);
  emscripten::function("uuidCanonical", &uuid_canonical);
}

}  // namespace
}  // namespace orbivel_wasm
