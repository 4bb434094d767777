// Adapter bridge records for the front end.
#include <emscripten/bind.h>

#include <string>

#include "adapter_protocol/attachment.hpp"

namespace orbivel_wasm {
namespace {

bool is_image_mime_type(const std::string& mime_type) {
  return adapter_protocol::capabilities::is_image_mime_type(mime_type);
}

EMSCRIPTEN_BINDINGS(orbivel_adapter_protocol) {
  emscripten::function("isImageMimeType", &is_image_mime_type);
}

}  // namespace
}  // namespace orbivel_wasm
