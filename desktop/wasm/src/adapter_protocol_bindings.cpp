// Adapter bridge framing and records for the front end.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <string>

#include "adapter_protocol/attachment.hpp"
#include "adapter_protocol/error.hpp"
#include "adapter_protocol/framing.hpp"
#include "result.hpp"

namespace orbivel_wasm {
namespace {

namespace framing = adapter_protocol::framing;

// One received line decoded with the given limit, then written back as encode_line writes it
// (compact, keys in byte order, ending with LF).
emscripten::val bridge_decode_line(const std::string& line, std::uint32_t limit) {
  auto value = framing::decode_line(line, limit);
  if (!value) return failed(std::string(adapter_protocol::error::message(value.error())));
  auto encoded = framing::encode_line(*value, limit);
  if (!encoded) return failed(std::string(adapter_protocol::error::message(encoded.error())));
  return ok(emscripten::val(*encoded));
}

bool is_image_mime_type(const std::string& mime_type) {
  return adapter_protocol::capabilities::is_image_mime_type(mime_type);
}

EMSCRIPTEN_BINDINGS(orbivel_adapter_protocol) {
  emscripten::function("bridgeDecodeLine", &bridge_decode_line);
  emscripten::function("isImageMimeType", &is_image_mime_type);
}

}  // namespace
}  // namespace orbivel_wasm
