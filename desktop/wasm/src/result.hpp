// Results handed to JavaScript: {ok: true, value} or {ok: false, error: "<message>"}. A C++
// exception that escaped into JavaScript would arrive as a bare number, so none is thrown.
#pragma once

#include <emscripten/val.h>

#include <string>

namespace orbivel_wasm {

inline emscripten::val ok(const emscripten::val& value) {
  emscripten::val result = emscripten::val::object();
  result.set("ok", true);
  result.set("value", value);
  return result;
}

inline emscripten::val failed(const std::string& message) {
  emscripten::val result = emscripten::val::object();
  result.set("ok", false);
  result.set("error", message);
  return result;
}

}  // namespace orbivel_wasm
