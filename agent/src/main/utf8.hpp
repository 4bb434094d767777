// UTF-8 scalars, for checking arguments and cutting messages by characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbivel_agent::utf8 {

// The scalar starting at `i`, advancing `i` past it; nothing (and `i` past one byte) when the
// bytes there are not a well-formed sequence (overlong forms and surrogates are not).
std::optional<std::uint32_t> next_scalar(std::string_view text, std::size_t& i);

bool valid(std::string_view text);

void append(std::uint32_t scalar, std::string& out);

}  // namespace orbivel_agent::utf8
