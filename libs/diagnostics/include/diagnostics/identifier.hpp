// The identifier rule. Everything the recorder keeps and the endpoint serves is an identifier,
// state, kind, code or time: an identifier is admitted only when it is a short token that cannot
// carry user content or a secret by accident, which is why texts that contain words such as
// "prompt", "token" or "path" are refused even when they are well-formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr std::size_t kMaxIdentifierBytes = 256;

// True when the text is 1 to 256 bytes of ASCII letters, digits, ".", "_" and "-", and its
// lowercased copy contains none of the refused words.
bool is_safe_identifier(std::string_view text);

// The text itself, letter case unchanged, when it is a safe identifier; nothing otherwise.
std::optional<std::string> safe_identifier(std::string_view text);

}  // namespace diagnostics
