#include "adapter_protocol/framing.hpp"

#include <cstring>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace adapter_protocol::framing {

namespace json = support::json;

support::Expected<std::string, BridgeError> finish_line(std::string text, bool written,
                                                        std::size_t limit) {
  if (!written) return support::unexpected(BridgeError::Unserializable);
  // Compact output of a value never holds a raw line break; this guards the one-line rule
  // against any writer that would.
  if (text.find_first_of("\n\r") != std::string::npos) {
    return support::unexpected(BridgeError::Unserializable);
  }
  if (text.size() >= limit) return support::unexpected(BridgeError::LimitExceeded);
  text.push_back('\n');
  return text;
}

support::Expected<std::string, BridgeError> encode_line(const json::Value& value,
                                                        std::size_t limit) {
  std::string text;
  bool written = json::write(value, text);
  return finish_line(std::move(text), written, limit);
}

support::Expected<json::Value, BridgeError> decode_line(std::string_view line, std::size_t limit) {
  // An over-long line is a framing fault on this side; LimitExceeded is the writer's.
  if (line.empty() || line.size() > limit) return support::unexpected(BridgeError::MalformedFrame);
  if (line.back() == '\n') line.remove_suffix(1);
  if (std::memchr(line.data(), '\n', line.size()) != nullptr) {
    return support::unexpected(BridgeError::MalformedFrame);
  }
  json::ParseOptions options;
  options.max_depth = 127;
  options.refuse_duplicate_keys = true;
  options.whitespace = json::Whitespace::no_line_feed;
  auto value = json::parse(line, options);
  if (!value) {
    return support::unexpected(value.error().kind == json::ErrorKind::duplicate_key
                                   ? BridgeError::DuplicateKey
                                   : BridgeError::MalformedJson);
  }
  return std::move(*value);
}

}  // namespace adapter_protocol::framing
