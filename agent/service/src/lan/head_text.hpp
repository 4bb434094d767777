// Text rules of request heads (their bytes are checked with support/encoding/utf8.hpp): what counts
// as white space between and around tokens (every Unicode White_Space character, not only ASCII).
#pragma once

#include <string_view>
#include <vector>

namespace orbivel_agent::lan {

// Both take valid UTF-8.
std::string_view trim_whitespace(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace orbivel_agent::lan
