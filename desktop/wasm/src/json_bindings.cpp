// The strict JSON layer for the front end: parse a text with the system's rules and write it
// back in compact form with keys in byte order.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <string>

#include "result.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_wasm {
namespace {

emscripten::val json_normalize(const std::string& text) {
  auto value = support::json::parse(text);
  if (!value) return failed(value.error().message());
  return ok(emscripten::val(support::json::to_text(*value)));
}

EMSCRIPTEN_BINDINGS(orbivel_json) {
  emscripten::function("jsonNormalize", &json_normalize);
}

}  // namespace
}  // namespace orbivel_wasm
