// UTF-8 text as Unicode scalar values, for rules that count or classify characters rather than
// bytes. Overlong forms, surrogates, code points above U+10FFFF and truncated sequences are not
// well formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::encoding {

// The scalar that starts at byte `i`, advancing `i` past it; nothing, with `i` one byte further,
// when the bytes there are not a well-formed sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view text);

// The bytes with every ill-formed sequence replaced by U+FFFD, for text that comes from outside
// as bytes (file names, paths). A maximal prefix of a valid sequence counts as one.
std::string lossy_utf8(std::string_view bytes);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace support::encoding
