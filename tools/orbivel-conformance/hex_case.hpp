// Reading a case line that spells bytes in hex, for the subcommands whose cases are byte
// strings (bridge-line, frame).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.hpp"

namespace orbivel_conformance {

// The bytes the line spells (blanks around it and a CR before its LF ignored), or, for a line
// that is not hex, the answer to print: "error <hex_decode's message>".
support::Expected<std::vector<std::uint8_t>, std::string> hex_case(std::string_view line);

}  // namespace orbivel_conformance
