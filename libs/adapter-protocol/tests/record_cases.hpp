// Helpers for the record tests: read JSON text the way a record's users do and describe the
// outcome as "ok <written back>" or "error <message>", so cases read as one table row each.
// A test file takes them all with `using namespace testing;` inside adapter_protocol.
#pragma once

#include <string>
#include <string_view>

#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace adapter_protocol::testing {

namespace json = support::json;

// One row of a case table: the JSON text and the outcome the helpers below describe.
struct Case {
  const char* input;
  const char* expected;
};

// As the bridge does: the line is decoded into a value first, then read as the record. The
// record is written back as a value would be sent (keys in byte order).
template <typename T>
std::string from_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse error " + value.error().message();
  auto record = json::read<T>(*value);
  if (!record) return "error " + record.error().message();
  return "ok " + json::to_text(json::to_value(*record));
}

// As stored payloads and client payloads are read; written back in declaration order.
template <typename T>
std::string from_text(std::string_view text) {
  auto record = json::read_text<T>(text);
  if (!record) return "error " + record.error().message();
  return "ok " + json::write_text(*record);
}

// From a value, written back in declaration order.
template <typename T>
std::string from_value_as_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse error " + value.error().message();
  auto record = json::read<T>(*value);
  if (!record) return "error " + record.error().message();
  return "ok " + json::write_text(*record);
}

}  // namespace adapter_protocol::testing
