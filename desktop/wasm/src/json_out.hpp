// Compact JSON written in the order of the calls, for results that cross into the page's
// script. Numbers there are doubles: one above 2^53 would arrive changed, so a result holding
// one is replaced by the failure as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_wasm {

inline constexpr std::string_view kResultNumberTooLarge =
    "The agent sent a number above 2^53, which the page cannot hold.";

class JsonOut {
 public:
  JsonOut() : writer_(text_) {}

  void key(std::string_view k) { writer_.key(k); }
  void null() { writer_.null(); }
  void boolean(bool b) { writer_.boolean(b); }
  void number(std::uint64_t n) {
    if (n > (std::uint64_t{1} << 53)) too_large_ = true;
    writer_.number(n);
  }
  void number(std::int64_t n) { writer_.number(n); }
  void text(std::string_view s) { writer_.string(s); }
  void value(const support::json::Value& v) { writer_.value(v); }
  void begin_object() { writer_.begin_object(); }
  void end_object() { writer_.end_object(); }
  void begin_array() { writer_.begin_array(); }
  void end_array() { writer_.end_array(); }

  void text(std::string_view k, std::string_view s) {
    key(k);
    text(s);
  }
  void number(std::string_view k, std::uint64_t n) {
    key(k);
    number(n);
  }
  void number(std::string_view k, std::int64_t n) {
    key(k);
    number(n);
  }
  void boolean(std::string_view k, bool b) {
    key(k);
    boolean(b);
  }

  std::string take() && {
    if (too_large_) {
      std::string failure = "{\"error\":";
      support::json::write_string(kResultNumberTooLarge, failure);
      failure += '}';
      return failure;
    }
    return std::move(text_);
  }

 private:
  std::string text_;
  support::json::TextWriter writer_;
  bool too_large_ = false;
};

}  // namespace orbivel_wasm
