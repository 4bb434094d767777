#include "harness/wire.hpp"

#include "adapter_protocol/error.hpp"
#include "adapter_protocol/framing.hpp"

namespace orbivel_agent::harness {

support::Expected<std::string, Error> encode_frame(const support::json::Value& value,
                                                   std::size_t limit) {
  auto line = adapter_protocol::framing::encode_line(value, limit);
  if (!line)
    return support::unexpected(std::string(adapter_protocol::error::message(line.error())));
  return std::move(*line);
}

support::Expected<support::json::Value, Error> decode_frame(std::string_view line,
                                                            std::size_t limit) {
  auto value = adapter_protocol::framing::decode_line(line, limit);
  if (!value)
    return support::unexpected(std::string(adapter_protocol::error::message(value.error())));
  return std::move(*value);
}

}  // namespace orbivel_agent::harness
