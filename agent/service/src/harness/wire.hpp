// The bridge's line framing as the client uses it, with failures as their English texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "data_directory/error.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::harness {

// Compact JSON text plus LF; refused when the text would reach `limit` bytes.
support::Expected<std::string, Error> encode_frame(const support::json::Value& value,
                                                   std::size_t limit);
// One line without its LF.
support::Expected<support::json::Value, Error> decode_frame(std::string_view line,
                                                            std::size_t limit);

}  // namespace orbivel_agent::harness
