// Bridge line framing: each line holds one compact JSON value and ends with one LF.
//
// Both functions are pure and take the line limit as a parameter; nothing on the wire
// negotiates it, and the agent passes kBridgeLineLimit in both directions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "adapter_protocol/error.hpp"
#include "support/expected.hpp"
#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace adapter_protocol::framing {

inline constexpr std::size_t kBridgeLineLimit = 4'194'304;

// The line for an already written compact text: refuses a text holding LF or CR
// (Unserializable) and a text of `limit` bytes or more (LimitExceeded), so the line with its
// LF is at most `limit` bytes.
support::Expected<std::string, BridgeError> finish_line(std::string text, bool written,
                                                        std::size_t limit);

// A JSON value, its objects with keys in byte order.
support::Expected<std::string, BridgeError> encode_line(const support::json::Value& value,
                                                        std::size_t limit);

// A record written straight to text, in its declaration order.
template <typename T>
support::Expected<std::string, BridgeError> encode_line(const T& record, std::size_t limit) {
  std::string text;
  support::json::TextWriter w(text);
  support::json::write(record, w);
  return finish_line(std::move(text), w.ok(), limit);
}

// One received line, with or without its final LF. An empty line, one longer than `limit`
// and one with an LF before its last byte are MalformedFrame; a CR before the LF is white
// space. The JSON is read strictly: at most 127 nested arrays and objects, only white space
// after the value, and an object that repeats a key at any depth (keys compared after their
// escapes are decoded) is DuplicateKey; any other fault is MalformedJson.
support::Expected<support::json::Value, BridgeError> decode_line(std::string_view line,
                                                                 std::size_t limit);

// decode_line, then the value read as `T`; a value that does not read is MalformedJson.
template <typename T>
support::Expected<T, BridgeError> decode_line_as(std::string_view line, std::size_t limit) {
  auto value = decode_line(line, limit);
  if (!value) return support::unexpected(value.error());
  auto record = support::json::read<T>(*value);
  if (!record) return support::unexpected(BridgeError::MalformedJson);
  return std::move(*record);
}

}  // namespace adapter_protocol::framing
