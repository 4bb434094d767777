// Text rules of request heads: which bytes are text, and what counts as white space between
// and around tokens (every Unicode White_Space character, not only ASCII).
#pragma once

#include <string_view>
#include <vector>

namespace orbivel_agent::lan {

bool is_valid_utf8(std::string_view text);

// Both take valid UTF-8.
std::string_view trim_whitespace(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace orbivel_agent::lan
